// The accessor: CorvaneAccessor, its sampler interface and the free function getCorvaneAccessor.

%{
#include <chrono>
#include <mutex>

#include "common/logger.hpp"
#include "core/corvane_accessor.hpp"
#include "core/corvane_accessor_core.hpp"
%}

%header %{
namespace corvane::binding {

// Bytes for the accessor's byte parameters: a ByteVector object is used in place; an object with the
// buffer protocol and unsigned bytes (bytes, bytearray, memoryview of bytes) is copied in one step; any
// other sequence that is no proxy is converted item by item, each item an int from 0 to 255. SWIG_OK: `target` holds the
// bytes (or `inPlace` points to the ByteVector); anything else is the failure status.
SWIGINTERN int convertBytes(PyObject* object, swig_type_info* vectorType, std::vector<uint8_t>& target,
                            std::vector<uint8_t>** inPlace) {
    *inPlace = nullptr;
    void* address = nullptr;
    if (object == Py_None) {
        return SWIG_ERROR;
    }
    const int converted = SWIG_ConvertPtr(object, &address, vectorType, SWIG_POINTER_NO_NULL);
    if (SWIG_IsOK(converted)) {
        *inPlace = static_cast<std::vector<uint8_t>*>(address);
        return SWIG_OK;
    }
    if (converted == kViewGone) {
        return converted;
    }
    // A proxy of any other class (an IntVector among them) is no byte sequence, whatever its items.
    if (SWIG_Python_GetSwigThis(object) != nullptr) {
        return SWIG_TypeError;
    }
    if (PyObject_CheckBuffer(object)) {
        Py_buffer view;
        if (PyObject_GetBuffer(object, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
            const bool bytesFormat = view.format == nullptr || std::string_view(view.format) == "B";
            if (bytesFormat && view.itemsize == 1) {
                const auto* begin = static_cast<const uint8_t*>(view.buf);
                int status = SWIG_OK;
                try {
                    target.assign(begin, begin + view.len);
                } catch (std::bad_alloc&) {
                    status = SWIG_MemoryError;
                }
                PyBuffer_Release(&view);
                return status;
            }
            PyBuffer_Release(&view);
        } else {
            PyErr_Clear();
        }
    }
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        return SWIG_TypeError;
    }
    // The items are collected once through the sequence's own iteration: a length that claims more than
    // memory can hold raises MemoryError at once, one that claims more items than there are stops at the
    // real end. Every allocation failure is MemoryError, never an exception past the wrapper.
    PyObject* items = PySequence_Fast(object, "not a sequence");
    if (items == nullptr) {
        const bool noMemory = PyErr_ExceptionMatches(PyExc_MemoryError);
        PyErr_Clear();
        return noMemory ? SWIG_MemoryError : SWIG_TypeError;
    }
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(items);
    PyObject** item = PySequence_Fast_ITEMS(items);
    int status = SWIG_OK;
    try {
        target.clear();
        target.reserve(static_cast<size_t>(size));
        for (Py_ssize_t position = 0; position < size && SWIG_IsOK(status); ++position) {
            unsigned char value = 0;
            status = SWIG_IsOK(SWIG_AsVal_unsigned_SS_char(item[position], &value)) ? SWIG_OK : SWIG_TypeError;
            target.push_back(value);
        }
    } catch (std::bad_alloc&) {
        status = SWIG_MemoryError;
    }
    Py_DECREF(items);
    if (!SWIG_IsOK(status)) {
        target.clear();
        target.shrink_to_fit();
    }
    return status;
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

// The logging callback goes to the core through a logging relay of its own (callbacks.i), which holds the
// Python object until the core lets go of it (the callback is unset or replaced); None unsets.
%header %{
namespace corvane::binding {

// Both with the interpreter lock released.
SWIGINTERN void unsetLoggingCallback(crv::CorvaneAccessor& accessor) {
    accessor.unsetLoggingCallback();
}

SWIGINTERN void setLoggingCallback(crv::CorvaneAccessor& accessor, crv::CrvLoggingCallback* callback,
                                   crv::LogModule const& module, PyObject* owner) {
    if (callback == nullptr) {
        unsetLoggingCallback(accessor);
        return;
    }
    LoggingRelay* relay = nullptr;
    {
        SWIG_PYTHON_THREAD_BEGIN_BLOCK;
        relay = new LoggingRelay(callback, owner);
        SWIG_PYTHON_THREAD_END_BLOCK;
    }
    try {
        accessor.setLoggingCallback(relay, module);
    } catch (...) {
        relay->callReturned();
        throw;
    }
    relay->callReturned();
}

// How long the shut-down hook hands the records still queued over to the logging callback.
constexpr std::chrono::milliseconds kLogDeliveryAtExit{500};

// Run by atexit before the interpreter shuts down: no callback but the logging callback is called from then
// on, the accessor's end of the process begins (CorvaneAccessorCore::endOfProcess): calls from then on are
// refused, the work in flight stops at its next step, and the samplers that may still notify are stopped
// once the call in flight has returned (waited for a bounded time); then the records still queued for the
// logging callback are handed over (kLogDeliveryAtExit at most), the logging relays close and the callback
// is unset without waiting for a call of it in progress (the end lets its delivery thread go; what is
// queued still is dropped), and the relay calls into Python that began before and do not hold the
// interpreter lock yet are waited for (a bounded time too), so that no native thread waits for an
// interpreter that is gone. A call that holds the lock is the interpreter's thread like any other, whatever
// its Python code does: nothing waits for it, and once the interpreter ends it, it asks nothing of it any
// more (conventions.i). The end begins first: nothing the callbacks still hold delays it.
SWIGINTERN PyObject* closeCallbacks(PyObject*, PyObject*) {
    shutDownThread().store(PyThread_get_thread_ident());
    callbacksClosed().store(true);
    Py_BEGIN_ALLOW_THREADS
    crv::CorvaneAccessor* accessor = getCorvaneAccessor();
    static_cast<crv::CorvaneAccessorCore*>(accessor)->endOfProcess();
    if (!cvlog::deliverQueuedRecords(kLogDeliveryAtExit)) {
        crv::processEnd::traceWaitGaveUp("the logging records still queued", kLogDeliveryAtExit);
    }
    loggingClosed().store(true);
    accessor->unsetLoggingCallback();
    waitForRelayCalls();
    Py_END_ALLOW_THREADS
    // One at a time, each taken out of the registry first: forgetting an object may run Python code, which
    // may let another thread's relay leave the registry and be freed meanwhile.
    std::set<NotifyRelay*>& relays = notifyRelays();
    while (!relays.empty()) {
        NotifyRelay* relay = *relays.begin();
        relays.erase(relays.begin());
        relay->held.forget();
    }
    Py_RETURN_NONE;
}

SWIGINTERN PyMethodDef* closeCallbacksMethod() {
    static PyMethodDef method = {"_corvane_close_callbacks", closeCallbacks, METH_NOARGS, nullptr};
    return &method;
}

}  // namespace corvane::binding
%}

%init %{
  {
    PyObject* hook = PyCFunction_New(corvane::binding::closeCallbacksMethod(), nullptr);
    PyObject* atexitModule = hook != nullptr ? PyImport_ImportModule("atexit") : nullptr;
    PyObject* registered = atexitModule != nullptr ? PyObject_CallMethod(atexitModule, "register", "O", hook) : nullptr;
    if (registered == nullptr) {
      PyErr_Clear();
    }
    Py_XDECREF(registered);
    Py_XDECREF(atexitModule);
    Py_XDECREF(hook);
  }
%}

%feature("action") crv::CorvaneAccessor::setLoggingCallback {
  corvane::binding::setLoggingCallback(*arg1, arg2, *arg3, swig_obj[1]);
}
%feature("action") crv::CorvaneAccessor::unsetLoggingCallback {
  corvane::binding::unsetLoggingCallback(*arg1);
}

// Scan and upload callbacks reach the native side through a relay that lives for the call (callbacks.i).
// A Python exception that the callback raised on the calling thread is raised once the call has come back,
// in place of its result.
%define CORVANE_CALL_RELAY(TYPE, RELAY)
%typemap(in, noblock=1) TYPE * (void *argp = 0, int res = 0, RELAY relay) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, 0);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  relay.attach(%reinterpret_cast(argp, $ltype), $input);
  $1 = relay.pointer();
}
%typemap(argout, noblock=1) TYPE * {
  if (relay$argnum.raiseKept()) {
    Py_XDECREF($result);
    $result = 0;
    SWIG_fail;
  }
}
%enddef
CORVANE_CALL_RELAY(crv::CrvScanBusCallback, corvane::binding::ScanRelay)
CORVANE_CALL_RELAY(crv::CrvDataTransferCallback, corvane::binding::TransferRelay)

%nodefaultctor crv::CorvaneAccessor;
%ignore crv::CorvaneAccessorEx;
%include "core/corvane_accessor.hpp"

%typemap(in) crv::CrvScanBusCallback *;
%typemap(in) crv::CrvDataTransferCallback *;
%typemap(argout) crv::CrvScanBusCallback *;
%typemap(argout) crv::CrvDataTransferCallback *;

%typemap(in) std::vector<uint8_t> const &;
%typemap(typecheck) std::vector<uint8_t> const &;
