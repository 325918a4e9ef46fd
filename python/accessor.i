// The accessor: CorvaneAccessor, its sampler interface and the free function getCorvaneAccessor.

%{
#include "common/sampler_interface.hpp"
#include "core/corvane_accessor.hpp"
%}

%header %{
namespace corvane::binding {

// Bytes for the accessor's byte parameters: a ByteVector object is used in place; an object with the
// buffer protocol and unsigned bytes (bytes, bytearray, memoryview of bytes) is copied in one step; any
// other sequence is converted item by item, each item an int from 0 to 255. SWIG_OK: `target` holds the
// bytes (or `inPlace` points to the ByteVector); anything else is the failure status.
SWIGINTERN int convertBytes(PyObject* object, swig_type_info* vectorType, std::vector<uint8_t>& target,
                            std::vector<uint8_t>** inPlace) {
    *inPlace = nullptr;
    void* address = nullptr;
    if (object == Py_None) {
        return SWIG_ERROR;
    }
    if (SWIG_IsOK(SWIG_ConvertPtr(object, &address, vectorType, SWIG_POINTER_NO_NULL))) {
        *inPlace = static_cast<std::vector<uint8_t>*>(address);
        return SWIG_OK;
    }
    if (PyObject_CheckBuffer(object)) {
        Py_buffer view;
        if (PyObject_GetBuffer(object, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
            const bool bytesFormat = view.format == nullptr || std::string_view(view.format) == "B";
            if (bytesFormat && view.itemsize == 1) {
                const auto* begin = static_cast<const uint8_t*>(view.buf);
                target.assign(begin, begin + view.len);
                PyBuffer_Release(&view);
                return SWIG_OK;
            }
            PyBuffer_Release(&view);
        } else {
            PyErr_Clear();
        }
    }
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        return SWIG_TypeError;
    }
    const Py_ssize_t size = PySequence_Size(object);
    if (size < 0) {
        PyErr_Clear();
        return SWIG_TypeError;
    }
    target.clear();
    target.reserve(static_cast<size_t>(size));
    for (Py_ssize_t position = 0; position < size; ++position) {
        PyObject* item = PySequence_GetItem(object, position);
        if (item == nullptr) {
            PyErr_Clear();
            return SWIG_TypeError;
        }
        unsigned char value = 0;
        const int status = SWIG_AsVal_unsigned_SS_char(item, &value);
        Py_DECREF(item);
        if (!SWIG_IsOK(status)) {
            return SWIG_TypeError;
        }
        target.push_back(value);
    }
    return SWIG_OK;
}

}  // namespace corvane::binding
%}

%fragment("SWIG_AsVal_unsigned_SS_char");

%typemap(in, noblock=1) std::vector<uint8_t> const & (std::vector<uint8_t> bytes, std::vector<uint8_t> *inPlace = 0, int res = 0) {
  if ($input == Py_None) {
    %argument_nullref("$type", $symname, $argnum);
  }
  res = corvane::binding::convertBytes($input, $descriptor, bytes, &inPlace);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  $1 = inPlace ? inPlace : &bytes;
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_POINTER, noblock=1) std::vector<uint8_t> const & {
  {
    std::vector<uint8_t> probe;
    std::vector<uint8_t> *probeInPlace = 0;
    $1 = SWIG_IsOK(corvane::binding::convertBytes($input, $descriptor, probe, &probeInPlace)) ? 1 : 0;
  }
}

%nodefaultctor crv::CorvaneAccessor;
%ignore crv::CorvaneAccessorEx;
%include "common/sampler_interface.hpp"
%include "core/corvane_accessor.hpp"

%typemap(in) std::vector<uint8_t> const &;
%typemap(typecheck) std::vector<uint8_t> const &;
