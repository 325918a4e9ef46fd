// The container classes. They come last, so that the parameters of the classes declared before take
// container objects only; their own constructors and methods take any Python sequence or mapping whose
// items convert.

%{
#include <array>
#include <map>
#include <string>
#include <vector>
%}

// A vector or array made from a Python sequence (constructors, slice assignment, a container argument)
// takes the items that the sequence really has: they are collected once, through the sequence's own
// iteration, so a length that claims more than memory can hold raises MemoryError and one that claims
// more items than there are stops at the real end, instead of a loop over the claimed length with the
// interpreter lock held. An item that does not convert fails the conversion, as before.
%fragment("CorvaneVectorFromSequence", "header", fragment="StdVectorTraits", fragment="StdArrayTraits") {
namespace corvane::binding {

// `Store` adds the converted items to a new native container: store(container, items, count) throws
// std::invalid_argument (wrong count) or what swig::as throws (an item that does not convert).
template <class Seq, class T, class Store>
int sequenceAsPtr(PyObject* obj, Seq** seq, Store&& store) {
    if (obj == Py_None || SWIG_Python_GetSwigThis(obj)) {
        Seq* p = nullptr;
        swig_type_info* descriptor = swig::type_info<Seq>();
        if (descriptor && SWIG_IsOK(::SWIG_ConvertPtr(obj, (void**)&p, descriptor, 0))) {
            if (seq) *seq = p;
            return SWIG_OLDOBJ;
        }
        return SWIG_ERROR;
    }
    if (!PySequence_Check(obj)) {
        return SWIG_ERROR;
    }
    swig::SwigVar_PyObject items = PySequence_Fast(obj, "not a sequence");
    if (!items) {
        const bool noMemory = PyErr_ExceptionMatches(PyExc_MemoryError);
        if (!seq) PyErr_Clear();
        return noMemory ? SWIG_MemoryError : SWIG_ERROR;
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(static_cast<PyObject*>(items));
    PyObject** item = PySequence_Fast_ITEMS(static_cast<PyObject*>(items));
    try {
        std::unique_ptr<Seq> made(new Seq());
        if (!seq) {
            for (Py_ssize_t i = 0; i < count; ++i) {
                if (!swig::check<T>(item[i])) return SWIG_ERROR;
            }
            return store.fits(count) ? SWIG_OK : SWIG_ERROR;
        }
        store(*made, item, count);
        *seq = made.release();
        return SWIG_NEWOBJ;
    } catch (std::bad_alloc&) {
        if (seq) {
            PyErr_NoMemory();
        }
        return SWIG_MemoryError;
    } catch (std::exception& e) {
        if (seq && !PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, e.what());
        return SWIG_ERROR;
    }
}

template <class T>
struct StoreInVector {
    bool fits(Py_ssize_t) const { return true; }
    void operator()(std::vector<T>& target, PyObject** item, Py_ssize_t count) const {
        target.reserve(static_cast<size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) target.push_back(swig::as<T>(item[i]));
    }
};

template <class T, size_t N>
struct StoreInArray {
    bool fits(Py_ssize_t count) const { return static_cast<size_t>(count) == N; }
    void operator()(std::array<T, N>& target, PyObject** item, Py_ssize_t count) const {
        if (static_cast<size_t>(count) < N) throw std::invalid_argument("std::array cannot be expanded in size");
        if (static_cast<size_t>(count) > N) throw std::invalid_argument("std::array cannot be reduced in size");
        for (size_t i = 0; i < N; ++i) target[i] = swig::as<T>(item[i]);
    }
};

}  // namespace corvane::binding

namespace swig {
template <class T>
struct traits_asptr_stdseq<std::vector<T>, T> {
    static int asptr(PyObject* obj, std::vector<T>** seq) {
        return corvane::binding::sequenceAsPtr<std::vector<T>, T>(obj, seq, corvane::binding::StoreInVector<T>());
    }
};
template <class T, size_t N>
struct traits_asptr_stdseq<std::array<T, N>, T> {
    static int asptr(PyObject* obj, std::array<T, N>** seq) {
        return corvane::binding::sequenceAsPtr<std::array<T, N>, T>(obj, seq, corvane::binding::StoreInArray<T, N>());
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
%template(ProfinetDeviceVector) std::vector<crv::ProfinetDevice>;
%template(SampleDataVector) std::vector<crv::SampleData>;
%template(SampledValueVector) std::vector<crv::SampledValue>;
%template(MacAddress) std::array<uint8_t, 6>;
%template(StringIntMap) std::map<std::string, int>;
%template(StringStringMap) std::map<std::string, std::string>;
