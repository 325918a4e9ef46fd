// Views: proxies of objects that lie inside another native object (a member of a record, an element of
// a vector, the payload of a result, the extra id of a DeviceId). A view does not own its object and never
// destroys it; it holds the proxy of the object that it lies in, its owner, as its attribute
// __swig_container, so that the owner, and with it the view's object, lives as long as the view.
//
// An object inside a vector element moves when the vector moves its elements (it grows beyond its
// capacity, or swaps its buffer with another vector) and is gone once the vector is shorter than its
// position; a member of such an element, and everything inside that member, moves and goes with it. The
// pointer object of such a view (a view pointer) keeps the way to its object instead of an address: the
// element at a position (counted from the front) of the owner's vector, or the member at an offset inside
// the owner's object, starting from the owner's pointer object, which it holds. Each time the view is
// used, its object is found again that way, so the view reads and writes the element that is at its
// position now. When the vector no longer has that position, every use of the view raises IndexError
// ("... the vector no longer has the element that this object is or lies in"), wherever it is used, and
// nothing is read.

// The run time's pointer conversion is renamed here and wrapped below: every conversion of an argument
// after the run time finds a view's object first.
%begin %{
#define SWIG_Python_ConvertPtrAndOwn corvaneRuntimeConvertPtrAndOwn
%}

%runtime %{
#include <cstddef>

namespace corvane::binding {

// What a conversion answers for a view whose object is gone; the run time has no code of this value. It
// counts as a match when overloads are told apart, so that the chosen form reports it.
constexpr int kViewGone = -300;
constexpr const char* kViewGoneText = "the vector no longer has the element that this object is or lies in";

// From an owner's object to the view's object; null when the object is gone.
using Locate = void* (*)(void* owner, std::size_t step);

SWIGINTERN void* memberAt(void* owner, std::size_t offset) {
    return static_cast<char*>(owner) + offset;
}

template <class Vector>
void* elementAt(void* owner, std::size_t position) {
    auto* vector = static_cast<Vector*>(owner);
    return position < vector->size() ? static_cast<void*>(vector->data() + position) : nullptr;
}

// A pointer object that finds its object through its owner's pointer object. Its type is named like the
// pointer objects' own type, so that it passes every pointer-object test; it inherits their methods.
struct ViewPointer {
    SwigPyObject pointer;
    PyObject* owner;  // the owner's pointer object, held
    Locate locate;
    std::size_t step;
};

// A view never destroys its object, whatever a program set its ownership flag to: the object belongs to
// the owner. The owner is let go only after the base's dealloc is done with the pointer object.
SWIGINTERN void viewPointerDealloc(PyObject* object) {
    auto* view = reinterpret_cast<ViewPointer*>(object);
    PyObject* owner = view->owner;
    view->pointer.own = 0;
    SwigPyObject_dealloc(object);
    Py_XDECREF(owner);
}

static PyTypeObject viewPointerTypeObject = {PyVarObject_HEAD_INIT(nullptr, 0)};

SWIGINTERN PyTypeObject* viewPointerType() {
    static PyTypeObject* const type = []() -> PyTypeObject* {
        viewPointerTypeObject.tp_name = "SwigPyObject";
        viewPointerTypeObject.tp_basicsize = sizeof(ViewPointer);
        viewPointerTypeObject.tp_dealloc = viewPointerDealloc;
        viewPointerTypeObject.tp_flags = Py_TPFLAGS_DEFAULT;
        viewPointerTypeObject.tp_doc = "Swig object carries a C/C++ instance pointer";
        viewPointerTypeObject.tp_base = SwigPyObject_type();
        return PyType_Ready(&viewPointerTypeObject) == 0 ? &viewPointerTypeObject : nullptr;
    }();
    return type;
}

SWIGINTERN bool isViewPointer(SwigPyObject const* pointer) {
    return Py_TYPE(pointer) == &viewPointerTypeObject;
}

// Where the object of `pointer` is now, or null when it is gone. It reads only what never changes after a
// pointer object is made and the native objects themselves, so it may run without the interpreter lock.
SWIGINTERN void* currentPlace(SwigPyObject const* pointer) {
    if (!isViewPointer(pointer)) {
        return pointer->ptr;
    }
    auto const* view = reinterpret_cast<ViewPointer const*>(pointer);
    void* owner = currentPlace(reinterpret_cast<SwigPyObject const*>(view->owner));
    return owner != nullptr ? view->locate(owner, view->step) : nullptr;
}

// The conversion of every argument: a view pointer's address is brought up to date first (null while its
// object is gone), then the run time converts the pointer object, found once.
SWIGINTERN int convertPtrAndOwn(PyObject* object, void** address, swig_type_info* type, int flags, int* own) {
    if (object != nullptr && object != Py_None && (flags & SWIG_POINTER_IMPLICIT_CONV) == 0) {
        SwigPyObject* pointer = SWIG_Python_GetSwigThis(object);
        int status = pointer != nullptr ? SWIG_OK : SWIG_ERROR;
        if (pointer != nullptr && isViewPointer(pointer)) {
            pointer->ptr = currentPlace(pointer);
            status = pointer->ptr != nullptr ? SWIG_OK : kViewGone;
        }
        if (!SWIG_IsOK(status)) {
            if (own != nullptr) {
                *own = 0;
            }
            return status;
        }
        object = reinterpret_cast<PyObject*>(pointer);
    }
    return corvaneRuntimeConvertPtrAndOwn(object, address, type, flags, own);
}

// Every argument error goes through here: a view whose object is gone raises IndexError with the
// argument's text and ours.
SWIGINTERN void raiseError(int code, const char* text) {
    if (code == kViewGone) {
        SWIG_PYTHON_THREAD_BEGIN_BLOCK;
        PyErr_Format(PyExc_IndexError, "%s: %s", text, kViewGoneText);
        SWIG_PYTHON_THREAD_END_BLOCK;
        return;
    }
    SWIG_Python_SetErrorMsg(SWIG_Python_ErrorType(code), text);
}

}  // namespace corvane::binding

#undef SWIG_Python_ConvertPtrAndOwn
#define SWIG_Python_ConvertPtrAndOwn corvane::binding::convertPtrAndOwn
#undef SWIG_Error
#define SWIG_Error(code, msg) corvane::binding::raiseError(code, msg)
#undef SWIG_CheckState
#define SWIG_CheckState(r) ((SWIG_IsOK(r) || (r) == corvane::binding::kViewGone) ? 1 : 0)
%}

%header %{
namespace corvane::binding {

SWIGINTERN PyObject* ownerAttributeName() {
    static PyObject* const name = PyUnicode_InternFromString("__swig_container");
    return name;
}

// Ties a proxy to the Python object that keeps its object alive.
SWIGINTERN void holdOwner(PyObject* view, PyObject* owner) {
    if (view == nullptr || owner == nullptr || view == Py_None) {
        return;
    }
    if (PyObject_SetAttr(view, ownerAttributeName(), owner) < 0) {
        PyErr_Clear();
    }
}

// As holdOwner, taking over the reference to a new owner (which may be null: nothing is held then).
SWIGINTERN void holdNewOwner(PyObject* view, PyObject* owner) {
    if (owner == nullptr) {
        PyErr_Clear();
        return;
    }
    holdOwner(view, owner);
    Py_DECREF(owner);
}

// The owner that `proxy` holds, new reference, or null.
SWIGINTERN PyObject* heldOwner(PyObject* proxy) {
    PyObject* owner = PyObject_GetAttr(proxy, ownerAttributeName());
    if (owner == nullptr) {
        PyErr_Clear();
    }
    return owner;
}

// The view of `place`, an object of `type` inside the object at `ownerPlace` of the proxy `owner`
// (argument 1 of the call that answers it). `follows`: whether the object can move, and the view finds it
// through `locate` and `step` at each use; a member of an object that can move can move too.
SWIGINTERN PyObject* newView(PyObject* owner, void const* ownerPlace, void const* place, swig_type_info* type,
                             Locate locate, std::size_t step, bool follows) {
    SwigPyObject* from = SWIG_Python_GetSwigThis(owner);
    follows = from != nullptr && from->ptr == ownerPlace && (follows || isViewPointer(from));
    PyObject* view = nullptr;
    if (!follows) {
        view = SWIG_NewPointerObj(const_cast<void*>(place), type, 0);
    } else if (PyTypeObject* pointerType = viewPointerType()) {
        auto* pointer = PyObject_New(ViewPointer, pointerType);
        if (pointer == nullptr) {
            return nullptr;
        }
        pointer->pointer.ptr = const_cast<void*>(place);
        pointer->pointer.ty = type;
        pointer->pointer.own = 0;
        pointer->pointer.next = nullptr;
        Py_INCREF(from);
        pointer->owner = reinterpret_cast<PyObject*>(from);
        pointer->locate = locate;
        pointer->step = step;
        view = reinterpret_cast<PyObject*>(pointer);
        auto* data = static_cast<SwigPyClientData*>(type->clientdata);
        if (data != nullptr) {
            view = SWIG_Python_NewShadowInstance(data, view);
            Py_DECREF(pointer);
        }
    }
    holdOwner(view, owner);
    return view;
}

// A member of argument 1's object (a record's member, a result's payload, a DeviceId's extra id).
SWIGINTERN PyObject* memberView(PyObject* owner, void const* ownerPlace, void const* place, swig_type_info* type) {
    const auto offset = static_cast<std::size_t>(static_cast<char const*>(place) - static_cast<char const*>(ownerPlace));
    return newView(owner, ownerPlace, place, type, memberAt, offset, false);
}

// An element of the vector of argument 1.
template <class Vector>
PyObject* elementView(PyObject* owner, Vector const* vector, typename Vector::value_type const* place,
                      swig_type_info* type) {
    const auto position = static_cast<std::size_t>(place - vector->data());
    return newView(owner, vector, place, type, elementAt<Vector>, position, true);
}

}  // namespace corvane::binding
%}

// A data member that is a record or a container comes back as a view into its record.
%define CORVANE_MEMBER_VIEW(TYPE, NAME)
%typemap(out, noblock=1) TYPE *NAME {
  $result = corvane::binding::memberView(swig_obj[0], arg1, $1, $descriptor);
}
%enddef
// A method that answers a reference to a part of its object, as a view into that object.
%define CORVANE_PART_VIEW(TYPE, METHOD)
%typemap(out, noblock=1) TYPE const &METHOD {
  $result = corvane::binding::memberView(swig_obj[0], arg1, $1, $descriptor);
}
%enddef
