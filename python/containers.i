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
        const int converted = descriptor ? ::SWIG_ConvertPtr(obj, (void**)&p, descriptor, 0) : SWIG_ERROR;
        if (SWIG_IsOK(converted)) {
            if (seq) *seq = p;
            return SWIG_OLDOBJ;
        }
        // A view whose vector element is gone is reported as such (views.i).
        return converted == kViewGone ? converted : SWIG_ERROR;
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

// Slices, positions and iterators follow Python's list rules and never reach outside the container.
//
// A slice argument is unpacked while the interpreter lock is held, before anything is touched: its bounds
// are clamped as a list clamps them (a bound beyond the 64-bit range included), a bound that is no integer
// raises the list's TypeError and a zero step its ValueError. The slice methods then work on those bounds.
//
// An iterator names a position of one container (an index, counted from the end for the reverse ones), not
// a native iterator: it stays valid while the container changes, reads nothing outside it (StopIteration at
// either end, also from value()), and erase and insert take it only as a position of that same container
// (ValueError otherwise). It holds the container's proxy, so the container lives as long as the iterator;
// a container that lies in a vector element is found again at each step, as its views find it (views.i).
%fragment("CorvaneCheckedContainers", "header", fragment="SwigPyIterator", fragment="SwigPySequence_Base",
          fragment="StdTraits") {
#include <algorithm>
#include <cstdio>
#include <iterator>

// The position of an index (negative ones count from the end), for every class (their difference type is
// ptrdiff_t). The run time's own negates a negative index, which overflows for -2^63.
namespace swig {
template <>
inline size_t check_index<std::ptrdiff_t>(std::ptrdiff_t i, size_t size, bool insert) {
    if (i < 0) {
        const size_t back = static_cast<size_t>(-(i + 1)) + 1;
        if (back <= size) {
            return size - back;
        }
    } else if (static_cast<size_t>(i) < size || (insert && static_cast<size_t>(i) == size)) {
        return static_cast<size_t>(i);
    }
    throw std::out_of_range("index out of range");
}
}  // namespace swig

namespace corvane::binding {

struct SliceSpan {
    Py_ssize_t start = 0;
    Py_ssize_t stop = 0;
    Py_ssize_t step = 1;
    Py_ssize_t length = 0;
};

// Under the interpreter lock: false with the list's exception set when the slice has a bound that is no
// integer or a zero step.
SWIGINTERN bool unpackSlice(PyObject* slice, size_t size, SliceSpan& span) {
    if (PySlice_Unpack(slice, &span.start, &span.stop, &span.step) < 0) {
        return false;
    }
    span.length = PySlice_AdjustIndices(static_cast<Py_ssize_t>(size), &span.start, &span.stop, span.step);
    return true;
}

// The two-bound forms (__getslice__, __setslice__, __delslice__) clamp both bounds into the container.
template <class Difference>
SliceSpan boundsSpan(size_t size, Difference first, Difference last) {
    const auto clamp = [size](Difference bound) {
        return bound < 0 ? Py_ssize_t{0}
                         : static_cast<Py_ssize_t>(std::min(static_cast<size_t>(bound), size));
    };
    SliceSpan span;
    span.start = clamp(first);
    span.stop = std::max(span.start, clamp(last));
    span.length = span.stop - span.start;
    return span;
}

template <class Container>
struct FixedSize : std::false_type {};
template <class T, size_t N>
struct FixedSize<std::array<T, N>> : std::true_type {};

template <class Container>
Container* getSlice(const Container& container, const SliceSpan& span) {
    if constexpr (FixedSize<Container>::value) {
        if (static_cast<size_t>(span.length) != container.size() || (span.step != 1 && span.step != -1)) {
            throw std::invalid_argument("std::array object only supports getting a slice that is the size of the array");
        }
        auto* part = new Container();
        if (span.step == 1) {
            std::copy(container.begin(), container.end(), part->begin());
        } else {
            std::copy(container.rbegin(), container.rend(), part->begin());
        }
        return part;
    } else {
        auto* part = new Container();
        part->reserve(static_cast<size_t>(span.length));
        for (Py_ssize_t i = 0; i < span.length; ++i) {
            part->push_back(container[static_cast<size_t>(span.start + i * span.step)]);
        }
        return part;
    }
}

template <class Container>
void setSlice(Container& container, const SliceSpan& span, const Container& values) {
    if (&values == &container) {
        const Container copy(values);
        setSlice(container, span, copy);
        return;
    }
    if constexpr (FixedSize<Container>::value) {
        if (static_cast<size_t>(span.length) != container.size() || (span.step != 1 && span.step != -1)) {
            throw std::invalid_argument("std::array object only supports setting a slice that is the size of the array");
        }
        if (span.step == 1) {
            std::copy(values.begin(), values.end(), container.begin());
        } else {
            std::copy(values.rbegin(), values.rend(), container.begin());
        }
    } else if (span.step == 1) {
        const auto first = container.begin() + span.start;
        container.insert(container.erase(first, first + span.length), values.begin(), values.end());
    } else {
        if (values.size() != static_cast<size_t>(span.length)) {
            char text[128];
            std::snprintf(text, sizeof text, "attempt to assign sequence of size %lu to extended slice of size %lu",
                          static_cast<unsigned long>(values.size()), static_cast<unsigned long>(span.length));
            throw std::invalid_argument(text);
        }
        for (Py_ssize_t i = 0; i < span.length; ++i) {
            container[static_cast<size_t>(span.start + i * span.step)] = values[static_cast<size_t>(i)];
        }
    }
}

template <class Container>
void deleteSlice(Container& container, const SliceSpan& span) {
    if constexpr (FixedSize<Container>::value) {
        (void)container;
        (void)span;
        throw std::invalid_argument("std::array object does not support item deletion");
    } else if (span.length > 0) {
        // The selected positions in ascending order, then the kept elements moved together once.
        const Py_ssize_t step = span.step > 0 ? span.step : -span.step;
        const Py_ssize_t lowest = span.step > 0 ? span.start : span.start + (span.length - 1) * span.step;
        size_t kept = static_cast<size_t>(lowest);
        for (size_t i = static_cast<size_t>(lowest); i < container.size(); ++i) {
            const Py_ssize_t offset = static_cast<Py_ssize_t>(i) - lowest;
            if (offset % step == 0 && offset / step < span.length) {
                continue;
            }
            container[kept++] = std::move(container[i]);
        }
        container.erase(container.begin() + static_cast<std::ptrdiff_t>(kept), container.end());
    }
}

// The element shown at a position: the element itself, or for the maps' key and value iterators one half.
struct WholeElement {
    template <class Element>
    PyObject* operator()(const Element& element) const { return swig::from(element); }
};
struct KeyOfElement {
    template <class Element>
    PyObject* operator()(const Element& element) const { return swig::from(element.first); }
};
struct ValueOfElement {
    template <class Element>
    PyObject* operator()(const Element& element) const { return swig::from(element.second); }
};

class PositionIteratorBase : public swig::SwigPyIterator {
public:
    // The container whose position this is, as the address of the native container.
    virtual const void* containerAddress() const = 0;
    virtual size_t positionIn() const = 0;
    virtual bool reverse() const = 0;

protected:
    explicit PositionIteratorBase(PyObject* owner) : swig::SwigPyIterator(owner) {}
};

// The pointer object of `owner`, the proxy of the container at `container`, when it is a view pointer
// (views.i): the container then lies in a vector element and is found again at each use. Null otherwise.
SWIGINTERN swig::SwigPtr_PyObject followedContainer(PyObject* owner, const void* container) {
    LockBlock lock;
    SwigPyObject* pointer = owner != nullptr ? SWIG_Python_GetSwigThis(owner) : nullptr;
    if (pointer != nullptr && isViewPointer(pointer) && pointer->ptr == container) {
        return swig::SwigPtr_PyObject(reinterpret_cast<PyObject*>(pointer));
    }
    return swig::SwigPtr_PyObject();
}

template <class Container, bool Reverse, class Show = WholeElement>
class PositionIterator : public PositionIteratorBase {
public:
    PositionIterator(Container* container, size_t position, PyObject* owner)
        : PositionIteratorBase(owner), fixed(container), follow(followedContainer(owner, container)),
          position(position) {}

    PyObject* value() const override {
        Container* container = current();
        if (position >= container->size()) {
            throw swig::stop_iteration();
        }
        LockBlock lock;
        if constexpr (Reverse) {
            return Show()(*std::next(container->rbegin(), static_cast<std::ptrdiff_t>(position)));
        } else {
            return Show()(*std::next(container->begin(), static_cast<std::ptrdiff_t>(position)));
        }
    }

    swig::SwigPyIterator* incr(size_t n = 1) override {
        const size_t size = current()->size();
        if (position > size || n > size - position) {
            throw swig::stop_iteration();
        }
        position += n;
        return this;
    }

    swig::SwigPyIterator* decr(size_t n = 1) override {
        if (n > position) {
            throw swig::stop_iteration();
        }
        position -= n;
        return this;
    }

    ptrdiff_t distance(const swig::SwigPyIterator& other) const override {
        return static_cast<ptrdiff_t>(sameContainer(other).positionIn()) - static_cast<ptrdiff_t>(position);
    }

    bool equal(const swig::SwigPyIterator& other) const override {
        return sameContainer(other).positionIn() == position;
    }

    swig::SwigPyIterator* copy() const override { return new PositionIterator(*this); }
    const void* containerAddress() const override { return place(); }
    size_t positionIn() const override { return position; }
    bool reverse() const override { return Reverse; }

private:
    // Where the container is now; null once the vector element that it lies in is gone.
    Container* place() const {
        return follow ? static_cast<Container*>(currentPlace(reinterpret_cast<SwigPyObject*>(
                            static_cast<PyObject*>(follow))))
                      : fixed;
    }

    Container* current() const {
        Container* container = place();
        if (container == nullptr) {
            throw std::out_of_range("the vector no longer has the element that this iterator's container lies in");
        }
        return container;
    }

    const PositionIteratorBase& sameContainer(const swig::SwigPyIterator& other) const {
        const auto* checked = dynamic_cast<const PositionIteratorBase*>(&other);
        if (checked == nullptr || checked->containerAddress() != current() || checked->reverse() != Reverse) {
            throw std::invalid_argument("the iterators do not walk the same container in the same direction");
        }
        return *checked;
    }

    Container* fixed;
    swig::SwigPtr_PyObject follow;
    size_t position;
};

// The iterator over the whole container that iteration uses (`iterator`, `key_iterator`, `value_iterator`).
template <class Show = WholeElement, class Container>
swig::SwigPyIterator* iterateFrom(Container* container, PyObject* owner) {
    return new PositionIterator<Container, false, Show>(container, 0, owner);
}

// A native iterator that an operation answers, as the position iterator of that place.
template <class Container>
swig::SwigPyIterator* iteratorAt(Container* container, typename Container::iterator const& place, PyObject* owner) {
    return new PositionIterator<Container, false>(
        container, static_cast<size_t>(std::distance(container->begin(), place)), owner);
}
template <class Container>
swig::SwigPyIterator* iteratorAt(Container* container, typename Container::reverse_iterator const& place,
                                 PyObject* owner) {
    return new PositionIterator<Container, true>(
        container, static_cast<size_t>(std::distance(container->rbegin(), place)), owner);
}

// A vector's erase needs an element where its insert takes the end too; both name the place `pos`.
constexpr bool erases(std::string_view function) {
    return function.size() > 6 && function.substr(function.size() - 6) == "_erase";
}

// Under the interpreter lock: the native place of an iterator argument of `container`'s erase or insert,
// or false with ValueError set when it is no forward iterator of this container, lies outside it, or is
// the end where an element is needed.
template <class Container>
bool placeIn(Container* container, swig::SwigPyIterator* iterator, bool element,
             typename Container::iterator& place, size_t& position) {
    const auto* checked = dynamic_cast<const PositionIteratorBase*>(iterator);
    if (checked == nullptr || checked->containerAddress() != container || checked->reverse()) {
        PyErr_SetString(PyExc_ValueError, "the iterator is not a forward iterator of this container");
        return false;
    }
    position = checked->positionIn();
    if (position > container->size() || (element && position == container->size())) {
        PyErr_SetString(PyExc_ValueError,
                        element ? "the iterator is not at an element of this container"
                                : "the iterator is outside this container");
        return false;
    }
    place = std::next(container->begin(), static_cast<std::ptrdiff_t>(position));
    return true;
}

// The steps of SwigPyIterator by a count: the magnitude of a negative count is taken without overflow,
// and a copy that cannot step is freed.
SWIGINTERN swig::SwigPyIterator* advanceIterator(swig::SwigPyIterator& iterator, ptrdiff_t n) {
    if (n >= 0) {
        return iterator.incr(static_cast<size_t>(n));
    }
    return iterator.decr(static_cast<size_t>(-(n + 1)) + 1);
}
SWIGINTERN swig::SwigPyIterator* retreatIterator(swig::SwigPyIterator& iterator, ptrdiff_t n) {
    if (n >= 0) {
        return iterator.decr(static_cast<size_t>(n));
    }
    return iterator.incr(static_cast<size_t>(-(n + 1)) + 1);
}
SWIGINTERN swig::SwigPyIterator* advancedCopy(swig::SwigPyIterator const& iterator, ptrdiff_t n) {
    std::unique_ptr<swig::SwigPyIterator> moved(iterator.copy());
    advanceIterator(*moved, n);
    return moved.release();
}
SWIGINTERN swig::SwigPyIterator* retreatedCopy(swig::SwigPyIterator const& iterator, ptrdiff_t n) {
    std::unique_ptr<swig::SwigPyIterator> moved(iterator.copy());
    retreatIterator(*moved, n);
    return moved.release();
}

}  // namespace corvane::binding
}
%fragment("CorvaneCheckedContainers");

// The slice methods of every sequence class (the unpacked bounds are the slice argument's `span2`). A
// method that takes a sequence is named with its parameter's type as SWIG resolves it (`RESOLVED`: int64_t
// is `long` with SWIGWORDSIZE64, uint8_t `unsigned char`).
%typemap(in, noblock=1) PySliceObject *slice (corvane::binding::SliceSpan span) {
  if (!PySlice_Check($input)) {
    %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
  }
  $1 = (PySliceObject *)$input;
  if (!corvane::binding::unpackSlice($input, arg1->size(), span)) {
    SWIG_fail;
  }
}
%define CORVANE_SLICES(SEQUENCE, RESOLVED...)
%feature("action") SEQUENCE::__getitem__(PySliceObject *slice) "result = corvane::binding::getSlice(*arg1, span2);";
%feature("action") SEQUENCE::__setitem__(PySliceObject *slice, RESOLVED const &v) "corvane::binding::setSlice(*arg1, span2, *arg3);";
%feature("action") SEQUENCE::__setitem__(PySliceObject *slice) "corvane::binding::deleteSlice(*arg1, span2);";
%feature("action") SEQUENCE::__delitem__(PySliceObject *slice) "corvane::binding::deleteSlice(*arg1, span2);";
%feature("action") SEQUENCE::__getslice__ "result = corvane::binding::getSlice(*arg1, corvane::binding::boundsSpan(arg1->size(), arg2, arg3));";
%feature("action") SEQUENCE::__setslice__(difference_type i, difference_type j) "corvane::binding::deleteSlice(*arg1, corvane::binding::boundsSpan(arg1->size(), arg2, arg3));";
%feature("action") SEQUENCE::__setslice__(difference_type i, difference_type j, RESOLVED const &v) "corvane::binding::setSlice(*arg1, corvane::binding::boundsSpan(arg1->size(), arg2, arg3), *arg4);";
%feature("action") SEQUENCE::__delslice__ "corvane::binding::deleteSlice(*arg1, corvane::binding::boundsSpan(arg1->size(), arg2, arg3));";
%enddef

// Iterators handed out and taken by the methods of one container class.
%define CORVANE_ITERATOR_ARGUMENT(NAME, ELEMENT, CONTAINER...)
%typemap(in, noblock=1) CONTAINER::iterator NAME (swig::SwigPyIterator *iter = 0, int res = 0, size_t position = 0) {
  res = SWIG_ConvertPtr($input, %as_voidptrptr(&iter), swig::SwigPyIterator::descriptor(), 0);
  if (!SWIG_IsOK(res) || !iter) {
    %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
  }
  {
    CONTAINER::iterator place;
    if (!corvane::binding::placeIn(arg1, iter, ELEMENT, place, position)) {
      SWIG_fail;
    }
    $1 = place;
  }
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_ITERATOR, noblock=1) CONTAINER::iterator NAME {
  {
    swig::SwigPyIterator *iter = 0;
    $1 = SWIG_IsOK(SWIG_ConvertPtr($input, %as_voidptrptr(&iter), swig::SwigPyIterator::descriptor(), 0)) && iter;
  }
}
%enddef
%define CORVANE_ITERATORS(CONTAINER...)
CORVANE_ITERATOR_ARGUMENT(pos, corvane::binding::erases("$symname"), %arg(CONTAINER))
CORVANE_ITERATOR_ARGUMENT(position, true, %arg(CONTAINER))
CORVANE_ITERATOR_ARGUMENT(first, false, %arg(CONTAINER))
CORVANE_ITERATOR_ARGUMENT(last, false, %arg(CONTAINER))
// A range runs forward: its first position is not behind its last (`position2` is the first's).
%typemap(check, noblock=1) CONTAINER::iterator last {
  if (position2 > position3) {
    PyErr_SetString(PyExc_ValueError, "the range's first iterator is behind its last");
    SWIG_fail;
  }
}
%typemap(out, noblock=1) CONTAINER::iterator begin, CONTAINER::iterator end, CONTAINER::iterator erase,
                         CONTAINER::iterator insert, CONTAINER::iterator find, CONTAINER::iterator lower_bound,
                         CONTAINER::iterator upper_bound, CONTAINER::reverse_iterator rbegin,
                         CONTAINER::reverse_iterator rend {
  $result = SWIG_NewPointerObj(corvane::binding::iteratorAt(arg1, *&$1, $self), swig::SwigPyIterator::descriptor(), SWIG_POINTER_OWN);
}
%feature("action") CONTAINER::iterator(PyObject **PYTHON_SELF) "result = corvane::binding::iterateFrom(arg1, *arg2);";
%enddef
%define CORVANE_VECTOR(NAME, ELEMENT, RESOLVED)
CORVANE_SLICES(std::vector<ELEMENT>, std::vector< RESOLVED,std::allocator< RESOLVED > >)
CORVANE_ITERATORS(std::vector<ELEMENT>)
%template(NAME) std::vector<ELEMENT>;
%enddef
%define CORVANE_MAP(NAME, CONTAINER...)
CORVANE_ITERATORS(%arg(CONTAINER))
%feature("action") CONTAINER::key_iterator(PyObject **PYTHON_SELF) "result = corvane::binding::iterateFrom<corvane::binding::KeyOfElement>(arg1, *arg2);";
%feature("action") CONTAINER::value_iterator(PyObject **PYTHON_SELF) "result = corvane::binding::iterateFrom<corvane::binding::ValueOfElement>(arg1, *arg2);";
%template(NAME) CONTAINER;
%enddef

// Only the number vectors are made from a count of zeros or resized; the vectors of records are not. An
// element of a vector of records comes back as a view of the element at its position (views.i).
%define CORVANE_RECORD_VECTOR(TYPE)
%feature("ignore") std::vector< TYPE >::vector(size_type size);
%feature("ignore") std::vector< TYPE >::resize(size_type size);
%feature("ignore") std::vector< TYPE >::resize(size_type new_size, const value_type& x);
%typemap(out, noblock=1) std::vector< TYPE >::value_type const &__getitem__,
                         std::vector< TYPE >::value_type const &front,
                         std::vector< TYPE >::value_type const &back {
  $result = corvane::binding::elementView(swig_obj[0], arg1, $1, $descriptor);
}
%typemap(ret) std::vector< TYPE >::value_type const &__getitem__, std::vector< TYPE >::value_type const &front,
              std::vector< TYPE >::value_type const &back ""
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

CORVANE_VECTOR(IntVector, int64_t, long)
CORVANE_VECTOR(ByteVector, uint8_t, unsigned char)
CORVANE_VECTOR(BusHWIdVector, crv::BusHardwareId, crv::BusHardwareId)
CORVANE_VECTOR(DeviceIdVector, crv::DeviceId, crv::DeviceId)
CORVANE_VECTOR(OdIndexVector, crv::OdIndex, crv::OdIndex)
CORVANE_VECTOR(ProfinetDeviceVector, crv::ProfinetDevice, crv::ProfinetDevice)
CORVANE_VECTOR(SampleDataVector, crv::SampleData, crv::SampleData)
CORVANE_VECTOR(SampledValueVector, crv::SampledValue, crv::SampledValue)
CORVANE_SLICES(%arg(std::array<uint8_t, 6>), std::array< unsigned char,6 >)
CORVANE_ITERATORS(std::array<uint8_t, 6>)
%template(MacAddress) std::array<uint8_t, 6>;
CORVANE_MAP(StringIntMap, std::map<std::string, int>)
CORVANE_MAP(StringStringMap, std::map<std::string, std::string>)
