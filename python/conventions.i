// The rules that every flat function shares: argument conversion and its error texts, text encoding,
// ownership of what is returned, the interpreter lock and native exceptions.

// The interpreter lock around native calls and callbacks. Once the interpreter has begun to shut down,
// Python ends a thread other than its own that takes the lock back (a daemon thread returning from a
// native call) with a forced unwind (pthread_exit), which must run through every frame up to the thread's
// start. Such an unwind is ended by std::terminate when it meets a frame that may not throw (a noexcept
// function, or a destructor that runs during another unwind), and when a frame swallows it. So:
// - a region without the lock (ALLOW) catches whatever unwinds out of it: a C++ exception takes the lock
//   back there, outside any destructor, and goes on to the wrapper's translation; the forced unwind of a
//   thread that the interpreter ends goes on without taking the lock again (it ended the thread at that
//   very step, or the thread does not own it);
// - the guards' destructors may throw (the thread's end may start in them) and give back only what they
//   hold: a block whose thread was ended inside it (by Python code it ran, which let the lock go and took
//   it back) does not own the lock any more and releases nothing.
// - a thread whose end is unwinding and asks for the lock again (a destructor on the way lets a Python
//   reference go) is kept where it is until the process ends: a second end could not unwind through the
//   first; so is every thread that asks for the lock through the blocks (LockBlock: the directors, the
//   run time's references, the relays) once the interpreter ends it: it may be inside such an unwind
//   without knowing (the interpreter ended it in the Python code of a callback);
// - destroy functions keep the lock (releasesLock below).
// Once the interpreter is gone (the process runs its exit handlers), a thread that asks for the lock
// through the thread-state functions would read the freed interpreter: the guards end such a thread as
// Python would have ended it, before they ask.
%begin %{
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <atomic>
#include <chrono>
#include <exception>
#include <string_view>
#include <thread>
#include <pythread.h>
#define SWIG_PYTHON_NO_USE_GIL
#define SWIG_PYTHON_THREAD_BEGIN_BLOCK corvane::binding::LockBlock _swig_thread_block
#define SWIG_PYTHON_THREAD_END_BLOCK _swig_thread_block.end()
#define SWIG_PYTHON_THREAD_BEGIN_ALLOW                                                                      \
    corvane::binding::LockAllow _swig_thread_allow(corvane::binding::releasesLock(__func__));                 \
    try {
#define SWIG_PYTHON_THREAD_END_ALLOW                                                                        \
    } catch (...) {                                                                                            \
        _swig_thread_allow.endUnwinding();                                                                     \
        throw;                                                                                                 \
    }                                                                                                          \
    _swig_thread_allow.end()
// The run time's attach function (<Class>_swiginit) is wrapped by a checked one (header below).
#define SWIG_Python_InitShadowInstance corvaneRuntimeInitShadowInstance
// The run time marks a proxy class as modified each time it makes a proxy of that class for a returned
// object (its only call of PyType_Modified, after giving the new proxy its `this`). Setting an attribute
// of an instance changes nothing of its class; marking the class modified threw away the interpreter's
// attribute caches and specialised code for that class and its subclasses on every returned result, so
// each later method call on a result looked its name up through the class hierarchy again. Within the
// run time (up to the header below) the call does nothing.
#define PyType_Modified(type) ((void)(type))
namespace corvane::binding {

// True while a forced unwind (the end of the thread) is being handled in a catch (...): it is no C++
// exception and has no exception object, which every C++ exception has.
inline bool threadIsEnding() {
    return !std::current_exception();
}

// The thread that shuts the interpreter down (it runs the exit functions, the shut-down hook among them);
// 0 until the hook ran.
inline std::atomic<unsigned long>& shutDownThread() {
    static std::atomic<unsigned long> ident{0};
    return ident;
}

// True once the interpreter shuts down or is gone, on any thread but the one that shuts it down: taking the
// lock there ends the thread (or reads what is freed).
inline bool interpreterEndsThisThread() {
    if (Py_IsInitialized()) {
        return false;
    }
    unsigned long const ending = shutDownThread().load();
    return ending != 0 && ending != PyThread_get_thread_ident();
}

// Set while this thread asks for the lock, and left set when the interpreter ends the thread there: a
// thread whose end is unwinding may meet a destructor that asks for the lock again (a Python reference let
// go during the unwind), where a second end could not unwind through the first. Such a thread stays where
// it is until the process ends, as it would have waited for a lock that never came back.
inline thread_local bool endingThread = false;

[[noreturn]] inline void keepThread() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

// Asks for the lock through `ask`. Once the interpreter ends this thread, a thread that is ending already is
// kept; otherwise `endThread` says whether it is ended here (a wrapper taking the lock back, which only
// Python's frames lie above) or kept: a native thread's call into Python (a callback, a notification) may
// be asked for the lock anywhere, also by a destructor that the unwinding of the thread's end runs (the
// interpreter ended the thread inside the Python code of the call), where a second end cannot unwind.
template <typename Ask>
inline auto askForLock(Ask&& ask, bool endThread) {
    if (endingThread) {
        keepThread();
    }
    endingThread = true;
    if (interpreterEndsThisThread()) {
        if (!endThread) {
            keepThread();
        }
        PyThread_exit_thread();
    }
    auto answer = ask();
    endingThread = false;
    return answer;
}

// Takes the lock as PyGILState_Ensure does. (No thread that the interpreter ends holds the lock: the
// shutting-down thread held it when the shut-down began, and from then on no other thread gets it.) Once
// the interpreter ends this thread it asks nothing of it: the thread stays where it is.
inline PyGILState_STATE ensureLock() {
    return askForLock([] { return PyGILState_Ensure(); }, false);
}

class LockBlock {
public:
    LockBlock() : state(ensureLock()) {}
    ~LockBlock() noexcept(false) {
        // Reached with the block still held only when unwinding: a thread that the interpreter ended in
        // the block does not own the lock any more. (A thread that owns it cannot see the shut-down begin.)
        if (held && interpreterEndsThisThread()) {
            held = false;
        }
        end();
    }
    LockBlock(LockBlock const&) = delete;
    LockBlock& operator=(LockBlock const&) = delete;
    void end() {
        if (held) {
            held = false;
            PyGILState_Release(state);
        }
    }
private:
    bool held = true;
    PyGILState_STATE state;
};

// Whether the wrapper named `function` gives the lock up around its native call. A destroy function keeps
// it: the interpreter's deallocation calls it, also from a native destructor that lets a Python object go
// (an iterator's container, a director's object), and a thread that the interpreter ended on asking for the
// lock back there could not unwind through that destructor. Freeing a native object waits for no other
// thread.
constexpr bool releasesLock(std::string_view function) {
    return function.substr(0, 13) != "_wrap_delete_";
}

class LockAllow {
public:
    explicit LockAllow(bool release) : released(release), save(release ? PyEval_SaveThread() : nullptr) {}
    // Reached with the lock still released only when a jump left the region: takes it back.
    ~LockAllow() noexcept(false) { end(); }
    LockAllow(LockAllow const&) = delete;
    LockAllow& operator=(LockAllow const&) = delete;
    // Takes the lock back; the thread may be ended here, the region is done either way.
    void end() {
        if (released) {
            released = false;
            askForLock(
                [this] {
                    PyEval_RestoreThread(save);
                    return true;
                },
                true);
        }
    }
    // In a catch (...) of what unwinds out of the region: the lock back for a C++ exception, nothing for
    // the end of the thread.
    void endUnwinding() {
        if (threadIsEnding()) {
            released = false;
            return;
        }
        end();
    }
private:
    bool released;
    PyThreadState* save;
};
}  // namespace corvane::binding
%}

%{
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
%}

// Texts come back as str decoded from UTF-8 with "surrogateescape", whatever their length: the run time's
// own conversion hands texts of 2 GiB and more out as a pointer object to the native bytes, which would
// dangle as soon as the native text is gone.
%fragment(SWIG_From_frag(std::string), "header") {
SWIGINTERNINLINE PyObject* SWIG_From_std_string(const std::string& text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
}
}

// No native exception reaches the interpreter: the interpreter lock is taken back by the wrapper's lock
// guard while the exception unwinds, then the exception becomes a Python exception. A length that no
// container can have (a count beyond its largest size) is MemoryError, as for a list, with our text. A
// Python exception raised inside a callback travels back as the director's exception and is raised as it
// was, also when a layer in between turned the native exception into a result.
%exception {
  try {
    $action
    if (PyErr_Occurred()) {
      SWIG_fail;
    }
  } catch (Swig::DirectorException& e) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    SWIG_fail;
  } catch (std::bad_alloc&) {
    SWIG_exception_fail(SWIG_MemoryError, "out of memory in '$symname'");
  } catch (std::length_error&) {
    SWIG_exception_fail(SWIG_MemoryError, "length beyond what a container can hold in '$symname'");
  } catch (std::out_of_range& e) {
    SWIG_exception_fail(SWIG_IndexError, e.what());
  } catch (std::invalid_argument& e) {
    SWIG_exception_fail(SWIG_ValueError, e.what());
  } catch (std::exception& e) {
    SWIG_exception_fail(SWIG_RuntimeError, e.what());
  } catch (...) {
    // A thread that Python ends while it waits for the interpreter lock at shut-down unwinds through here
    // (a forced unwind, which must go on). It is no C++ exception, so it has no exception object: a catch
    // by reference of abi::__forced_unwind binds that reference to a null object (what UBSan reports);
    // every C++ exception has an object, the forced unwind alone none.
    if (corvane::binding::threadIsEnding()) {
      throw;
    }
    SWIG_exception_fail(SWIG_RuntimeError, "unknown native exception in '$symname'");
  }
}

// The containers' iterator class (swig::SwigPyIterator) is declared by the library files below: the
// exception handling above and the standard exceptions' translation (std::invalid_argument a ValueError)
// are set first so that its methods have them too. Its steps by a count go through checked helpers
// (containers.i): a count of -2^63 is no negation that overflows, and the copy that `+` and `-` make is
// freed when the step fails. Its arithmetic raises what went wrong (StopIteration beyond an end, ValueError
// for an iterator of another container) instead of answering NotImplemented; == and != keep Python's rule
// and answer False and True for an iterator of another container.
%include <std_except.i>
%nopythonmaybecall swig::SwigPyIterator::operator +;
%nopythonmaybecall swig::SwigPyIterator::operator -;
%nopythonmaybecall swig::SwigPyIterator::operator +=;
%nopythonmaybecall swig::SwigPyIterator::operator -=;
%feature("action") swig::SwigPyIterator::advance "result = corvane::binding::advanceIterator(*arg1, arg2);";
%feature("action") swig::SwigPyIterator::operator += "result = corvane::binding::advanceIterator(*arg1, arg2);";
%feature("action") swig::SwigPyIterator::operator -= "result = corvane::binding::retreatIterator(*arg1, arg2);";
%feature("action") swig::SwigPyIterator::operator +(ptrdiff_t n) const "result = corvane::binding::advancedCopy(*arg1, arg2);";
%feature("action") swig::SwigPyIterator::operator -(ptrdiff_t n) const "result = corvane::binding::retreatedCopy(*arg1, arg2);";

%include <stdint.i>
%include <std_string.i>
%include <std_vector.i>
%include <std_map.i>
%include <std_array.i>
%include <exception.i>

// Assignment operators are not part of any Python class.
%ignore *::operator=;

%header %{
namespace corvane::binding {

// Setters of data members keep the run time's behaviour for a None object (nothing is set), and a disown
// function given None has no object to hand over (it returns None); every other method refuses None as
// its object instead of calling into a null object.
constexpr bool allowsNoneSelf(std::string_view function) {
    return (function.size() > 4 && function.substr(function.size() - 4) == "_set") ||
           function.substr(0, 7) == "disown_";
}

// The destroy functions destroy only what the pointer object owns: a proxy of an object that the native
// side keeps (the accessor, a library dictionary, a constant record, a view into a result) is left alone,
// so that a direct delete_<Class> call can never free it. The ownership flag of the pointer object through
// which the object is found is cleared either way.
SWIGINTERN int convertSelfForDelete(PyObject* object, void** address, swig_type_info* type) {
    *address = nullptr;
    int status = SWIG_ConvertPtr(object, address, type, 0);
    if (!SWIG_IsOK(status) || *address == nullptr) {
        return status;
    }
    SwigPyObject* pointer = SWIG_Python_GetSwigThis(object);
    bool owned = false;
    for (SwigPyObject* link = pointer; link != nullptr; link = reinterpret_cast<SwigPyObject*>(link->next)) {
        if (link->ty == type || SWIG_TypeCheck(link->ty->name, type) != nullptr) {
            owned = (link->own & SWIG_POINTER_OWN) != 0;
            break;
        }
    }
    status = SWIG_ConvertPtr(object, address, type, SWIG_POINTER_DISOWN);
    if (!owned) {
        *address = nullptr;
    }
    return status;
}

}  // namespace corvane::binding

// <Class>_swiginit attaches only a pointer object: anything else raises the TypeError of the chain
// ("Attempt to append a non SwigPyObject"), whether or not the proxy has a pointer object already. The
// run time's own function would crash on a proxy that has one, and would make a proxy whose `this` leads
// nowhere (or back to itself) on one that has none.
SWIGINTERN PyObject* corvaneInitShadowInstance(PyObject* args) {
    PyObject* given[2];
    if (!SWIG_Python_UnpackTuple(args, "swiginit", 2, 2, given)) {
        return nullptr;
    }
    if (!SwigPyObject_Check(given[1])) {
        PyErr_SetString(PyExc_TypeError, "Attempt to append a non SwigPyObject");
        return nullptr;
    }
    return corvaneRuntimeInitShadowInstance(args);
}
#undef SWIG_Python_InitShadowInstance
#define SWIG_Python_InitShadowInstance corvaneInitShadowInstance
#undef PyType_Modified
%}

// The name under which every proxy keeps its pointer object, `this`, is set on each returned proxy and
// looked up on every argument. The run time makes it as a plain string; setting an attribute by a name that
// is not interned looks the name up in the interpreter's table of interned strings each time, and finding
// it among an object's attributes compares its characters. Interned once here, both are a pointer compare.
%init %{
  SWIG_This();
  PyUnicode_InternInPlace(&Swig_This_global);
%}

// The object (`self`, argument 1) of every method and destroy function.
%typemap(in, noblock=1) SWIGTYPE *self (void *argp = 0, int res = 0) {
  if ($disown) {
    res = corvane::binding::convertSelfForDelete($input, &argp, $descriptor);
  } else {
    res = SWIG_ConvertPtr($input, &argp, $descriptor, %convertptr_flags);
  }
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (!argp && !($disown) && !corvane::binding::allowsNoneSelf("$symname")) {
    %argument_fail(SWIG_ValueError, "$type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(argp, $ltype);
}
%typemap(check) SWIGTYPE *self ""

// A record- or container-typed data member is set from a pointer: None would make the setter read
// through a null pointer, so it is refused and the member keeps its value. The callback parameters take
// None (no callback) and are exempt.
%typemap(check, noblock=1) SWIGTYPE * {
  if (!$1) {
    %argument_nullref("$type", $symname, $argnum);
  }
}
%typemap(check) SWIGPY_SLICEOBJECT * ""

// Handles and object indices are passed by value; the texts name them as constant values.
%define CORVANE_BY_VALUE(TYPE)
%typemap(in, noblock=1) TYPE (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $&descriptor, %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "TYPE const", $symname, $argnum);
  }
  if (!argp) {
    %argument_nullref("TYPE const", $symname, $argnum);
  }
  $1 = *(%reinterpret_cast(argp, TYPE *));
}
%apply TYPE { TYPE const };
%enddef
CORVANE_BY_VALUE(crv::DeviceHandle)
CORVANE_BY_VALUE(crv::OdIndex)
