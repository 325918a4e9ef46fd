// The container classes. They come last, so that the parameters of the classes declared before take
// container objects only; their own constructors and methods take any Python sequence or mapping whose
// items convert.

%{
#include <array>
#include <map>
#include <string>
#include <vector>
%}

// A vector made from a Python sequence (constructors, slice assignment, a container argument) takes the
// items that the sequence really has: they are collected once, through the sequence's own iteration, so a
// length that claims more than memory can hold raises MemoryError and one that claims more items than
// there are stops at the real end, instead of a loop over the claimed length with the interpreter lock
// held. An item that does not convert fails the conversion, as before.
%fragment("CorvaneVectorFromSequence", "header", fragment="StdVectorTraits") {
namespace swig {
template <class T>
struct traits_asptr_stdseq<std::vector<T>, T> {
    typedef std::vector<T> sequence;

    static int asptr(PyObject* obj, sequence** seq) {
        if (obj == Py_None || SWIG_Python_GetSwigThis(obj)) {
            sequence* p = nullptr;
            swig_type_info* descriptor = swig::type_info<sequence>();
            if (descriptor && SWIG_IsOK(::SWIG_ConvertPtr(obj, (void**)&p, descriptor, 0))) {
                if (seq) *seq = p;
                return SWIG_OLDOBJ;
            }
            return SWIG_ERROR;
        }
        if (!PySequence_Check(obj)) {
            return SWIG_ERROR;
        }
        SwigVar_PyObject items = PySequence_Fast(obj, "not a sequence");
        if (!items) {
            const bool noMemory = PyErr_ExceptionMatches(PyExc_MemoryError);
            if (!seq) PyErr_Clear();
            return noMemory ? SWIG_MemoryError : SWIG_ERROR;
        }
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(static_cast<PyObject*>(items));
        PyObject** item = PySequence_Fast_ITEMS(static_cast<PyObject*>(items));
        if (!seq) {
            for (Py_ssize_t i = 0; i < count; ++i) {
                if (!swig::check<T>(item[i])) return SWIG_ERROR;
            }
            return SWIG_OK;
        }
        try {
            std::unique_ptr<sequence> made(new sequence());
            made->reserve(static_cast<size_t>(count));
            for (Py_ssize_t i = 0; i < count; ++i) {
                made->push_back(swig::as<T>(item[i]));
            }
            *seq = made.release();
            return SWIG_NEWOBJ;
        } catch (std::bad_alloc&) {
            PyErr_NoMemory();
            return SWIG_MemoryError;
        } catch (std::exception& e) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, e.what());
            return SWIG_ERROR;
        }
    }
};
}  // namespace swig
}
%fragment("CorvaneVectorFromSequence");
%{
#include <memory>
%}

// Only the number vectors are made from a count of zeros or resized; the vectors of records are not.
%define CORVANE_RECORD_VECTOR(TYPE)
%feature("ignore") std::vector< TYPE >::vector(size_type size);
%feature("ignore") std::vector< TYPE >::resize(size_type size);
%feature("ignore") std::vector< TYPE >::resize(size_type new_size, const value_type& x);
%enddef
CORVANE_RECORD_VECTOR(crv::BusHardwareId)
CORVANE_RECORD_VECTOR(crv::DeviceId)
CORVANE_RECORD_VECTOR(crv::OdIndex)
CORVANE_RECORD_VECTOR(crv::ProfinetDevice)
CORVANE_RECORD_VECTOR(crv::SampleData)
CORVANE_RECORD_VECTOR(crv::SampledValue)

// The native front, back and pop_back have no defined behaviour on an empty vector (a read before the
// buffer, a size that wraps round); here an empty vector answers IndexError.
%define CORVANE_EMPTY_GUARD(METHOD, TEXT)
%exception std::vector::METHOD {
  if (arg1->empty()) {
    SWIG_exception_fail(SWIG_IndexError, TEXT);
  }
  $action
}
%enddef
CORVANE_EMPTY_GUARD(front, "front of empty container")
CORVANE_EMPTY_GUARD(back, "back of empty container")
CORVANE_EMPTY_GUARD(pop_back, "pop_back from empty container")

%template(IntVector) std::vector<int64_t>;
%template(ByteVector) std::vector<uint8_t>;
%template(BusHWIdVector) std::vector<crv::BusHardwareId>;
%template(DeviceIdVector) std::vector<crv::DeviceId>;
%template(OdIndexVector) std::vector<crv::OdIndex>;
#if defined(CORVANE_WITH_PROFINET)
%template(ProfinetDeviceVector) std::vector<crv::ProfinetDevice>;
#endif
%template(SampleDataVector) std::vector<crv::SampleData>;
%template(SampledValueVector) std::vector<crv::SampledValue>;
%template(MacAddress) std::array<uint8_t, 6>;
%template(StringIntMap) std::map<std::string, int>;
%template(StringStringMap) std::map<std::string, std::string>;
