"""The container classes: sequences, slices, iterators, element views, MacAddress and the maps."""

import os
import subprocess
import sys
import unittest

from binding_support import BindingTestCase, corvane, in_method, overload_text

NUMBER_VECTORS = (corvane.IntVector, corvane.ByteVector)
RECORD_VECTORS = ((corvane.BusHWIdVector, corvane.BusHardwareId), (corvane.DeviceIdVector, corvane.DeviceId),
                  (corvane.OdIndexVector, corvane.OdIndex), (corvane.ProfinetDeviceVector, corvane.ProfinetDevice),
                  (corvane.SampleDataVector, corvane.SampleData),
                  (corvane.SampledValueVector, corvane.SampledValue))
BYTES_TYPE = "std::vector< uint8_t,std::allocator< uint8_t > > const &"


def run_isolated(test, code):
    """Runs `code` in a fresh interpreter with the module: a crash or a hang there fails the test instead
    of ending or stalling the test process. Answers the standard output."""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ))
    test.assertEqual(done.returncode, 0, done.stdout + done.stderr)
    return done.stdout


class SequenceTest(BindingTestCase):
    def test_indexing_and_slices(self):
        vector = corvane.IntVector([1, 2, 3, 4, 5])
        self.assertEqual(vector[-1], 5)
        self.assertRaisesText(IndexError, "index out of range", vector.__getitem__, 5)
        part = vector[1:4]
        self.assertIsInstance(part, corvane.IntVector)
        self.assertEqual(list(part), [2, 3, 4])
        self.assertEqual(list(vector[::2]), [1, 3, 5])
        self.assertRaisesText(ValueError, "slice step cannot be zero", vector.__getitem__, slice(None, None, 0))
        del vector[0]
        self.assertEqual(list(vector), [2, 3, 4, 5])

    def test_slice_assignment(self):
        data = corvane.ByteVector([1, 2, 3])
        data[1:2] = [9, 9, 9, 9, 9]
        self.assertEqual(len(data), 7)
        numbers = corvane.IntVector([1, 2, 3, 4])
        self.assertRaisesText(ValueError, "attempt to assign sequence of size 3 to extended slice of size 2",
                              numbers.__setitem__, slice(None, None, 2), [7, 8, 9])
        numbers[::2] = [7, 8]
        self.assertEqual(list(numbers), [7, 2, 8, 4])

    def test_pop_and_element_errors(self):
        devices = corvane.DeviceIdVector()
        self.assertRaisesText(IndexError, "pop from empty container", devices.pop)
        data = corvane.ByteVector()
        text = in_method("ByteVector_append", 2, "std::vector< unsigned char >::value_type")
        self.assertRaisesText(OverflowError, text, data.append, 256)
        self.assertRaisesText(TypeError, text, data.append, "1")
        with self.assertRaises(TypeError):
            corvane.ByteVector([1, 256])

    def test_an_empty_vector_answers_index_error(self):
        vectors = NUMBER_VECTORS + tuple(vector for vector, _ in RECORD_VECTORS)
        for vector in vectors:
            for method, text in (("front", "front of empty container"), ("back", "back of empty container"),
                                 ("pop_back", "pop_back from empty container")):
                with self.subTest(vector=vector.__name__, method=method):
                    self.assertRaisesText(IndexError, text, getattr(vector(), method))
        # The size stays right after a refused pop_back: the next push_back makes one element.
        data = corvane.ByteVector()
        self.assertRaises(IndexError, data.pop_back)
        data.push_back(5)
        self.assertEqual((len(data), data.front(), data.back()), (1, 5, 5))
        devices = corvane.DeviceIdVector([corvane.DeviceId()])
        self.assertEqual(devices.back().getDeviceId(), 0)
        devices.pop_back()
        self.assertRaises(IndexError, devices.back)

    def test_only_the_number_vectors_take_a_count_or_resize(self):
        for vector in NUMBER_VECTORS:
            with self.subTest(vector=vector.__name__):
                made = vector(3)
                self.assertEqual(list(made), [0, 0, 0])
                made.resize(5)
                made.resize(6, 7)
                self.assertEqual(list(made), [0, 0, 0, 0, 0, 7])
        for vector, element in RECORD_VECTORS:
            with self.subTest(vector=vector.__name__):
                self.assertFalse(hasattr(vector, "resize"))
                with self.assertRaises(TypeError) as refused:
                    vector(3)
                self.assertIn(f"Wrong number or type of arguments for overloaded function 'new_{vector.__name__}'",
                              str(refused.exception))
                self.assertNotIn("::size_type)\n", str(refused.exception))
                self.assertEqual(len(vector(2, element())), 2)

    def test_a_length_beyond_what_a_vector_holds_is_memory_error(self):
        numbers = corvane.IntVector([1, 2])
        indices = corvane.OdIndexVector([corvane.OdIndex(1, 2)])
        data = corvane.ByteVector([3])
        calls = (
            ("new_IntVector", lambda: corvane.IntVector(2 ** 63)),
            ("IntVector_resize", lambda: numbers.resize(2 ** 62)),
            ("IntVector_reserve", lambda: numbers.reserve(2 ** 62)),
            ("IntVector_insert", lambda: numbers.insert(numbers.begin(), 2 ** 62, 7)),
            ("new_IntVector", lambda: corvane.IntVector(2 ** 62, 7)),
            ("IntVector_resize", lambda: numbers.resize(2 ** 62, 7)),
            ("IntVector_assign", lambda: numbers.assign(2 ** 62, 7)),
            ("new_ByteVector", lambda: corvane.ByteVector(2 ** 63)),
            ("ByteVector_reserve", lambda: data.reserve(2 ** 64 - 1)),
            ("new_OdIndexVector", lambda: corvane.OdIndexVector(2 ** 62, corvane.OdIndex())),
            ("OdIndexVector_reserve", lambda: indices.reserve(2 ** 62)),
            ("OdIndexVector_insert", lambda: indices.insert(indices.end(), 2 ** 62, corvane.OdIndex())),
            ("OdIndexVector_assign", lambda: indices.assign(2 ** 62, corvane.OdIndex())),
        )
        for name, call in calls:
            with self.subTest(name):
                self.assertRaisesText(MemoryError, f"length beyond what a container can hold in '{name}'", call)
        self.assertEqual((list(numbers), [(i.getIndex(), i.getSubIndex()) for i in indices], list(data)),
                         ([1, 2], [(1, 2)], [3]))

    def test_a_sequence_is_taken_up_to_its_real_end(self):
        class ClaimsTen:
            def __len__(self):
                return 10

            def __getitem__(self, position):
                if position < 3:
                    return 7
                raise IndexError(position)

        self.assertEqual(list(corvane.ByteVector(ClaimsTen())), [7, 7, 7])
        self.assertEqual(list(corvane.IntVector(ClaimsTen())), [7, 7, 7])
        # Six bytes claimed, three there: no MacAddress.
        ClaimsTen.__len__ = lambda self: 6
        self.assertRaises(TypeError, corvane.MacAddress, ClaimsTen())
        # A length that no memory holds is refused at once, with the interpreter free again; without end
        # the constructor would loop over it with the interpreter lock held.
        out = run_isolated(self, """
import sys
import corvane_python_3_12 as corvane
class Endless:
    def __len__(self):
        return sys.maxsize
    def __getitem__(self, position):
        return 0
for vector in (corvane.ByteVector, corvane.IntVector, corvane.DeviceIdVector, corvane.MacAddress):
    try:
        vector(Endless())
    except (TypeError, MemoryError) as refused:
        print(type(refused).__name__)
""")
        self.assertEqual(out.split(), ["TypeError"] * 4)

    def test_overload_and_element_texts_spell_the_native_types(self):
        text = overload_text("IntVector___getitem__", "std::vector< int64_t >::__getitem__(SWIGPY_SLICEOBJECT *)",
                             "std::vector< int64_t >::__getitem__(std::vector< long long >::difference_type) const")
        self.assertRaisesText(TypeError, text, corvane.IntVector().__getitem__, "x")
        self.assertRaisesText(OverflowError, in_method("IntVector_append", 2, "std::vector< long long >::value_type"),
                              corvane.IntVector().append, 2 ** 63)

    def test_iteration(self):
        vector = corvane.IntVector(range(3))
        iterator = vector.iterator()
        self.assertEqual([next(iterator) for _ in range(3)], [0, 1, 2])
        with self.assertRaises(StopIteration):
            next(iterator)
        self.assertEqual(list(reversed(list(vector))), [2, 1, 0])
        self.assertTrue(vector)
        self.assertFalse(corvane.IntVector())

    def test_element_views_hold_their_container(self):
        values = corvane.SampledValueVector([corvane.SampledValue(), corvane.SampledValue()])
        element = values[0]
        self.assertFalse(element.thisown)
        self.assertIs(getattr(element, "__swig_container"), values)
        element.value = 42
        self.assertEqual(values[0].value, 42)
        copy = values.pop()
        copy.value = 7
        self.assertEqual(values[0].value, 42)
        for item in values:
            item.value = 9
        self.assertEqual(values[0].value, 42)
        del values
        self.assertEqual(element.value, 42)



def _record(cls, **fields):
    record = cls()
    for name, value in fields.items():
        setattr(record, name, value)
    return record


# Each sequence class with a maker of its k-th distinct element and the reading that tells elements apart.
SEQUENCES = (
    (corvane.IntVector, lambda k: k - 2 ** 40, lambda e: e),
    (corvane.ByteVector, lambda k: k + 10, lambda e: e),
    (corvane.BusHWIdVector, lambda k: corvane.BusHardwareId("bus", "protocol", f"port{k}", f"name{k}"),
     lambda e: e.getHardwareSpecifier()),
    (corvane.DeviceIdVector, lambda k: corvane.DeviceId(corvane.BusHardwareId(), k, f"drive{k}"),
     lambda e: e.getDeviceId()),
    (corvane.OdIndexVector, lambda k: corvane.OdIndex(0x2000 + k, k), lambda e: e.getIndex()),
    (corvane.ProfinetDeviceVector, lambda k: _record(corvane.ProfinetDevice, deviceName=f"device{k}"),
     lambda e: e.deviceName),
    (corvane.SampleDataVector, lambda k: _record(corvane.SampleData, iterationNumber=k), lambda e: e.iterationNumber),
    (corvane.SampledValueVector, lambda k: _record(corvane.SampledValue, value=k), lambda e: e.value),
)
BIG = 2 ** 63
# Bounds beyond the 64-bit range, at its edge, beyond the length and inside it, with every kind of step.
SLICES = [slice(start, stop, step)
          for start, stop in ((BIG, None), (None, BIG), (-BIG - 1, None), (None, -BIG - 1), (2 ** 62, None),
                              (BIG - 1, -BIG), (2 ** 100, -2 ** 100), (None, None), (1, 3), (-2, None), (3, 1),
                              (-1, -4))
          for step in (None, 1, 2, -1, -2, BIG, -BIG, BIG - 1, -BIG - 1)]
REFUSED_SLICES = (slice("a", None), slice(None, 1.0), slice(None, None, "x"), slice(None, None, 0))


class ListRulesTest(BindingTestCase):
    """Every sequence class answers indexing and slices as a list does, or raises the list's exception."""

    def assertLikeList(self, operation, cls, make, read, size=5):
        """Runs `operation` on a list and on a container of `size` elements: both raise the same exception
        with the same text, or both answer the same and hold the same elements afterwards."""
        items = [make(k) for k in range(size)]
        reference = list(range(size))
        container = cls(items)
        try:
            expected = operation(reference, lambda k: k)
        except Exception as refused:  # the list's answer; the container's must be the same
            with self.assertRaises(type(refused)) as caught:
                operation(container, make)
            # The one text of the containers' own is that of an index outside them.
            text = "index out of range" if isinstance(refused, IndexError) else str(refused)
            self.assertEqual(str(caught.exception), text)
            self.assertEqual([read(e) for e in container], [read(make(k)) for k in reference])
            return
        answer = operation(container, make)
        if expected is None:
            self.assertIsNone(answer)
        elif isinstance(expected, list):
            self.assertIsInstance(answer, cls)
            self.assertEqual([read(e) for e in answer], [read(make(k)) for k in expected])
        else:
            self.assertEqual(read(answer), read(make(expected)))
        self.assertEqual([read(e) for e in container], [read(make(k)) for k in reference])

    def test_slices(self):
        for cls, make, read in SEQUENCES:
            for part in SLICES + list(REFUSED_SLICES):
                with self.subTest(cls=cls.__name__, slice=part):
                    self.assertLikeList(lambda seq, mk: seq[part], cls, make, read)
                    self.assertLikeList(lambda seq, mk: seq.__delitem__(part), cls, make, read)
                    self.assertLikeList(lambda seq, mk: seq.__setitem__(part, type(seq)([mk(7), mk(8)])), cls, make,
                                        read)
                    # An extended slice takes exactly as many elements as it selects.
                    try:
                        count = len(range(5)[part])
                    except (TypeError, ValueError):
                        count = 1
                    self.assertLikeList(lambda seq, mk: seq.__setitem__(part, type(seq)([mk(9)] * count)), cls, make,
                                        read)
            with self.subTest(cls=cls.__name__, empty=True):
                self.assertLikeList(lambda seq, mk: seq[BIG:], cls, make, read, size=0)
                self.assertLikeList(lambda seq, mk: seq.__delitem__(slice(-BIG - 1, None, BIG)), cls, make, read,
                                    size=0)

    def test_indices_and_two_bound_forms(self):
        for cls, make, read in SEQUENCES:
            with self.subTest(cls=cls.__name__):
                for index in (0, 4, -1, -5, 5, -6, BIG - 1, -BIG):
                    self.assertLikeList(lambda seq, mk: seq[index], cls, make, read)
                    self.assertLikeList(lambda seq, mk: seq.__delitem__(index), cls, make, read)
                # The two-bound forms clamp both bounds into the container.
                container = cls([make(k) for k in range(5)])
                for first, last, expected in ((1, 3, [1, 2]), (3, 1, []), (5, 10, []), (-BIG, BIG - 1, [0, 1, 2, 3, 4]),
                                              (-3, 2, [0, 1])):
                    self.assertEqual([read(e) for e in container.__getslice__(first, last)],
                                     [read(make(k)) for k in expected])
                container.__setslice__(BIG - 1, BIG - 1, cls([make(5)]))
                container.__delslice__(-BIG, 1)
                container.__setslice__(1, 3)
                self.assertEqual([read(e) for e in container], [read(make(k)) for k in (1, 4, 5)])

    def test_slice_assignment_of_the_container_itself(self):
        vector = corvane.IntVector([1, 2, 3])
        vector[1:2] = vector
        self.assertEqual(list(vector), [1, 1, 2, 3, 3])
        vector[::-1] = vector
        self.assertEqual(list(vector), [3, 3, 2, 1, 1])

    def test_mac_address_slices(self):
        mac = corvane.MacAddress([1, 2, 3, 4, 5, 6])
        self.assertEqual(list(mac[-BIG - 1:BIG]), [1, 2, 3, 4, 5, 6])
        self.assertEqual(list(mac[::-1]), [6, 5, 4, 3, 2, 1])
        for part in (slice(BIG, None), slice(None, -BIG - 1), slice(None, None, BIG), slice(1, None)):
            with self.subTest(slice=part):
                self.assertRaisesText(ValueError, "std::array object only supports getting a slice that is the size "
                                      "of the array", mac.__getitem__, part)
                self.assertRaisesText(ValueError, "std::array object does not support item deletion",
                                      mac.__delitem__, part)
                self.assertRaisesText(ValueError, "std::array object only supports setting a slice that is the size "
                                      "of the array", mac.__setitem__, part, corvane.MacAddress())
        self.assertEqual(list(mac), [1, 2, 3, 4, 5, 6])
        # A list of another length is no MacAddress at all.
        for values in ([1, 2, 3], list(range(7))):
            with self.subTest(values=values):
                self.assertRaises(TypeError, mac.__setitem__, slice(None), values)
        self.assertEqual(list(mac), [1, 2, 3, 4, 5, 6])
        mac[::-1] = corvane.MacAddress([1, 2, 3, 4, 5, 6])
        self.assertEqual(list(mac), [6, 5, 4, 3, 2, 1])
        self.assertRaises(TypeError, mac.__getitem__, slice("a", None))


# The containers with their iterators: the sequences, and the two maps with a key as element maker.
MAPS = ((corvane.StringIntMap, lambda k: k), (corvane.StringStringMap, lambda k: f"value{k}"))


def containers_of_two():
    """(name, a container of two, another of its class, the elements in order)."""
    for cls, make, read in SEQUENCES:
        yield cls.__name__, cls([make(0), make(1)]), cls([make(0), make(1)]), read, [read(make(0)), read(make(1))]
    for cls, value in MAPS:
        pairs = {f"key{k}": value(k) for k in range(2)}
        yield cls.__name__, cls(pairs), cls(pairs), (lambda e: e), list(pairs.items())


class IteratorTest(BindingTestCase):
    """Iterators stay within their container, and erase and insert take positions of that container only."""

    def test_ends_of_empty_containers(self):
        for cls in [cls for cls, _, _ in SEQUENCES] + [cls for cls, _ in MAPS]:
            with self.subTest(cls=cls.__name__):
                empty = cls()
                for make in (empty.begin, empty.end, empty.rbegin, empty.rend):
                    iterator = make()
                    self.assertRaises(StopIteration, iterator.value)
                    self.assertRaises(StopIteration, iterator.incr)
                    self.assertRaises(StopIteration, iterator.decr)
                    self.assertEqual(list(iterator), [])

    def test_walks_stop_at_either_end(self):
        for name, container, other, read, elements in containers_of_two():
            with self.subTest(cls=name):
                self.assertEqual([read(e) for e in container.begin()], elements)
                self.assertEqual([read(e) for e in container.rbegin()], elements[::-1])
                self.assertRaises(StopIteration, container.end().value)
                self.assertRaises(StopIteration, container.rend().value)
                self.assertRaises(StopIteration, container.rend().incr)
                self.assertRaises(StopIteration, container.begin().decr)
                self.assertRaises(StopIteration, container.begin().incr, 3)
                self.assertEqual(read(container.end().previous()), elements[1])
                backwards = container.rend()
                self.assertEqual([read(backwards.previous()), read(backwards.previous())], elements)
                self.assertRaises(StopIteration, backwards.previous)
                # Counts at the edges of the 64-bit range answer StopIteration.
                for step in (lambda it: it + (BIG - 1), lambda it: it - (BIG - 1), lambda it: it - (-BIG),
                             lambda it: it + (-BIG), lambda it: it.advance(-BIG), lambda it: it.incr(2 ** 64 - 1)):
                    self.assertRaises(StopIteration, step, container.begin())
                moved = container.begin()
                moved += 1
                self.assertEqual(read(moved.value()), elements[1])
                self.assertEqual(moved - container.begin(), 1)
                self.assertEqual(container.begin().distance(container.end()), 2)
                self.assertTrue(container.end() == container.begin() + 2)

    def test_iterators_of_other_containers(self):
        for name, container, other, read, elements in containers_of_two():
            with self.subTest(cls=name):
                foreign = (other.begin(), container.rbegin(), corvane.IntVector([1]).begin(),
                           corvane.StringIntMap({"a": 1}).begin())
                for iterator in foreign:
                    self.assertFalse(container.begin() == iterator)
                    self.assertTrue(container.begin() != iterator)
                    self.assertRaises(ValueError, container.begin().distance, iterator)
                    self.assertRaises(ValueError, container.begin().__sub__, iterator)
                    self.assertRaises(ValueError, container.erase, iterator)
                    self.assertRaises(ValueError, container.erase, iterator, container.end())
                    self.assertRaises(ValueError, container.erase, container.begin(), iterator)
                    if hasattr(container, "insert"):
                        self.assertRaises(ValueError, container.insert, iterator, container[0])
                        self.assertRaises(ValueError, container.insert, iterator, 2, container[0])
                # The end is no element; a range runs forward.
                self.assertRaisesText(ValueError, "the iterator is not at an element of this container",
                                      container.erase, container.end())
                self.assertRaisesText(ValueError, "the range's first iterator is behind its last",
                                      container.erase, container.end(), container.begin())
                self.assertEqual([read(e) for e in container.begin()], elements)

    def test_erase_and_insert_at_positions_of_the_container(self):
        for cls, make, read in SEQUENCES:
            with self.subTest(cls=cls.__name__):
                vector = cls([make(k) for k in range(4)])
                after = vector.erase(vector.begin() + 1)
                self.assertEqual(read(after.value()), read(make(2)))
                vector.insert(vector.end(), make(7))
                vector.insert(vector.begin(), 2, make(8))
                self.assertEqual([read(e) for e in vector], [read(make(k)) for k in (8, 8, 0, 2, 3, 7)])
                vector.erase(vector.begin() + 2, vector.end())
                self.assertEqual(len(vector), 2)
                vector.erase(vector.begin(), vector.end())
                self.assertEqual(len(vector), 0)
        mapping = corvane.StringIntMap({"a": 1, "b": 2, "c": 3})
        self.assertEqual(mapping.find("b").value(), ("b", 2))
        self.assertRaises(StopIteration, mapping.find("missing").value)
        mapping.erase(mapping.find("b"))
        mapping.erase(mapping.lower_bound("c"), mapping.end())
        self.assertEqual(mapping.asdict(), {"a": 1})

    def test_an_iterator_outlives_changes_of_its_container(self):
        vector = corvane.IntVector([1, 2, 3, 4])
        iterator, last = vector.begin(), vector.end() - 1
        for number in range(1000):  # moves the elements
            vector.append(number)
        self.assertEqual((iterator.value(), last.value()), (1, 4))
        del vector[1:]
        self.assertRaises(StopIteration, last.value)
        self.assertRaisesText(ValueError, "the iterator is outside this container", vector.insert, last, 5)
        # Deleting while iterating visits the positions that a list's iteration visits.
        seen, container = [], corvane.IntVector([1, 2, 3, 4])
        for item in container:
            seen.append(item)
            del container[0]
        self.assertEqual(seen, [1, 3])
        mapping = corvane.StringStringMap({"a": "1", "b": "2"})
        keys = iter(mapping)
        mapping.clear()
        self.assertEqual(list(keys), [])
        # An iterator keeps its container alive.
        iterator = corvane.IntVector([5, 6]).begin()
        self.assertEqual(list(iterator), [5, 6])

    def test_map_iteration_answers_as_a_dict(self):
        for cls, value in MAPS:
            with self.subTest(cls=cls.__name__):
                pairs = {f"key{k}": value(k) for k in (3, 1, 2)}
                mapping, reference = cls(pairs), dict(sorted(pairs.items()))
                self.assertEqual(list(mapping), list(reference))
                self.assertEqual(list(mapping.key_iterator()), list(reference.keys()))
                self.assertEqual(list(mapping.value_iterator()), list(reference.values()))
                self.assertEqual(list(mapping.iterator()), list(reference.items()))
                self.assertEqual(list(mapping.rbegin()), list(reference.items())[::-1])


class MacAddressTest(BindingTestCase):
    def test_fixed_length(self):
        mac = corvane.MacAddress()
        self.assertEqual(list(mac), [0] * 6)
        self.assertRaisesText(ValueError, "std::array object does not support item deletion", mac.__delitem__, 0)
        mac[:] = [1, 2, 3, 4, 5, 6]
        self.assertEqual(list(mac), [1, 2, 3, 4, 5, 6])
        mac.fill(255)
        self.assertEqual(list(mac), [255] * 6)
        with self.assertRaises(ValueError):
            mac[0:2]
        with self.assertRaises(TypeError):
            corvane.MacAddress([1, 2, 3])


class MapTest(BindingTestCase):
    def test_string_map(self):
        mapping = corvane.StringStringMap({"b": "2", "a": "1"})
        self.assertEqual(mapping.keys(), ["a", "b"])
        self.assertEqual(mapping.asdict(), {"a": "1", "b": "2"})
        self.assertRaisesText(IndexError, "key not found", mapping.__getitem__, "missing")
        mapping.__setitem__("missing")
        self.assertTrue("a" in mapping)
        self.assertEqual(mapping.count("a"), 1)
        del mapping["a"]
        self.assertEqual(mapping.items(), [("b", "2")])

    def test_int_map(self):
        mapping = corvane.StringIntMap({"x": -5})
        mapping["y"] = 2 ** 31 - 1
        self.assertEqual(mapping.asdict(), {"x": -5, "y": 2 ** 31 - 1})
        with self.assertRaises(TypeError):
            mapping["z"] = 2 ** 31


class AccessorBytesTest(BindingTestCase):
    def test_byte_parameters_take_sequences_and_buffers(self):
        accessor = corvane.getCorvaneAccessor()
        handle, index = corvane.DeviceHandle(), corvane.OdIndex(0x2000, 1)
        for data in (b"\x01\x02", bytearray(b"\x01"), [1, 2], (3,), range(4), memoryview(b"ab"),
                     corvane.ByteVector([1])):
            with self.subTest(data=type(data).__name__):
                result = accessor.writeBytes(handle, data, index)
                self.assertEqual(result.getErrorCode(), 602)
        text = in_method("CorvaneAccessor_writeBytes", 3, "std::vector< uint8_t,std::allocator< uint8_t > > const &")
        for refused in ([1, 256], "text", 5, [1.0], memoryview(b"abcd").cast("I")):
            with self.subTest(refused=refused):
                self.assertRaisesText(TypeError, text, accessor.writeBytes, handle, refused, index)
        with self.assertRaises(ValueError):
            accessor.writeBytes(handle, None, index)

    def test_byte_parameters_refuse_other_containers(self):
        accessor = corvane.getCorvaneAccessor()
        handle, index = corvane.DeviceHandle(), corvane.OdIndex(0x2000, 1)
        for refused in (corvane.IntVector([1, 2]), corvane.OdIndex(1, 2), corvane.MacAddress()):
            with self.subTest(refused=type(refused).__name__):
                self.assertRaisesText(TypeError, in_method("CorvaneAccessor_writeBytes", 3, BYTES_TYPE),
                                      accessor.writeBytes, handle, refused, index)
                self.assertRaisesText(TypeError, in_method("CorvaneAccessor_uploadStrix", 3, BYTES_TYPE),
                                      accessor.uploadStrix, handle, refused, None)

    def test_byte_parameters_answer_memory_error_for_what_cannot_fit(self):
        # Run apart: before the mend the reservation aborted the interpreter.
        out = run_isolated(self, """
import sys
import corvane_python_3_12 as corvane
class Endless:
    def __len__(self):
        return sys.maxsize
    def __getitem__(self, position):
        return 0
accessor = corvane.getCorvaneAccessor()
handle, index = corvane.DeviceHandle(), corvane.OdIndex(0x2000, 1)
calls = (
    ("CorvaneAccessor_writeBytes", 3, lambda data: accessor.writeBytes(handle, data, index)),
    ("CorvaneAccessor_uploadFirmware", 3, lambda data: accessor.uploadFirmware(handle, data, None)),
    ("CorvaneAccessor_uploadBootloader", 3, lambda data: accessor.uploadBootloader(handle, data, None)),
    ("CorvaneAccessor_uploadBootloaderFirmware", 3, lambda data: accessor.uploadBootloaderFirmware(handle, data, b"", None)),
    ("CorvaneAccessor_uploadBootloaderFirmware", 4, lambda data: accessor.uploadBootloaderFirmware(handle, b"", data, None)),
    ("CorvaneAccessor_uploadStrix", 3, lambda data: accessor.uploadStrix(handle, data, None)),
)
for name, argument, call in calls:
    for data in (range(2 ** 40), range(2 ** 62), Endless()):
        try:
            call(data)
            print("accepted", name)
        except MemoryError as refused:
            print(str(refused) == f"in method '{name}', argument {argument} of type 'std::vector< uint8_t,std::allocator< uint8_t > > const &'")
""")
        self.assertEqual(out.split(), ["True"] * 18)


if __name__ == "__main__":
    unittest.main()
