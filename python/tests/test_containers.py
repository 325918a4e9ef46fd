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
