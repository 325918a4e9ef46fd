"""The rules every flat function shares: argument counts, error texts, integer ranges, truth values, text
encoding, ownership and the handling of None and of native exceptions."""

import subprocess
import sys
import textwrap
import threading
import unittest

from binding_support import BindingTestCase, corvane, in_method, native, null_reference, overload_text


class ArgumentCountTest(BindingTestCase):
    def test_counted_functions_name_themselves_and_count_self(self):
        accessor = corvane.getCorvaneAccessor()
        a = corvane.BusHardwareId()
        cases = [
            (native.CorvaneAccessor_setLoggingLevel, (accessor, 1, 2),
             "CorvaneAccessor_setLoggingLevel expected 2 arguments, got 3"),
            (native.CorvaneAccessor_setLoggingLevel, (accessor,),
             "CorvaneAccessor_setLoggingLevel expected 2 arguments, got 1"),
            (native.BusHardwareId_equals, (a,), "BusHardwareId_equals expected 2 arguments, got 1"),
            (native.BusHardwareOptions_addOption, (corvane.BusHardwareOptions(), "a"),
             "BusHardwareOptions_addOption expected 3 arguments, got 2"),
        ]
        for function, arguments, text in cases:
            with self.subTest(function=function.__name__, count=len(arguments)):
                self.assertRaisesText(TypeError, text, function, *arguments)

    def test_overload_count_message_is_extended_by_the_overload_text(self):
        text = ("new_OdIndex expected at most 2 arguments, got 3\nAdditional information:\n"
                + overload_text("new_OdIndex", "crv::OdIndex::OdIndex(uint16_t,uint8_t)", "crv::OdIndex::OdIndex()"))
        self.assertRaisesText(TypeError, text, corvane.OdIndex, 1, 2, 3)

    def test_one_argument_functions_are_counted_by_the_interpreter(self):
        with self.assertRaises(TypeError):
            native.OdIndex_toString()
        with self.assertRaises(TypeError):
            native.new_DeviceHandle(1)


class ObjectArgumentTest(BindingTestCase):
    def test_by_value_handle_and_index(self):
        accessor = corvane.getCorvaneAccessor()
        handle_type = "crv::DeviceHandle const"
        self.assertRaisesText(ValueError, null_reference("CorvaneAccessor_connectDevice", 2, handle_type),
                              accessor.connectDevice, None)
        self.assertRaisesText(TypeError, in_method("CorvaneAccessor_connectDevice", 2, handle_type),
                              accessor.connectDevice, 5)
        self.assertRaisesText(TypeError, in_method("CorvaneAccessor_rebootDevice", 2, handle_type),
                              accessor.rebootDevice, corvane.OdIndex())
        self.assertRaisesText(TypeError, in_method("CorvaneAccessor_readNumber", 3, "crv::OdIndex const"),
                              accessor.readNumber, corvane.DeviceHandle(), 5)

    def test_reference_argument_refuses_none_and_other_classes(self):
        a = corvane.BusHardwareId("a", "b", "c", "d")
        self.assertRaisesText(ValueError, null_reference("BusHardwareId_equals", 2, "crv::BusHardwareId const &"),
                              a.equals, None)
        self.assertRaisesText(TypeError, in_method("BusHardwareId_equals", 2, "crv::BusHardwareId const &"),
                              a.equals, corvane.DeviceId())

    def test_none_as_object_raises_instead_of_calling_a_null_object(self):
        cases = [
            (native.OdIndex_toString, "crv::OdIndex const *"),
            (native.Result_hasError, "crv::Result const *"),
            (native.ResultInt_getResult, "crv::ResultInt const *"),
            (native.CanOpenNmtState_STOPPED_get, "crv::CanOpenNmtState *"),
            (native.DeviceId_getExtraId, "crv::DeviceId const *"),
        ]
        for function, native_type in cases:
            with self.subTest(function=function.__name__):
                self.assertRaisesText(ValueError, in_method(function.__name__, 1, native_type), function, None)
        self.assertRaisesText(ValueError, in_method("CorvaneAccessor_getDeviceIds", 1, "crv::CorvaneAccessor *"),
                              native.CorvaneAccessor_getDeviceIds, None)

    def test_setter_with_none_as_object_sets_nothing(self):
        self.assertIsNone(native.SampledValue_value_set(None, 5))

    def test_delete_with_none_does_nothing(self):
        for function in (native.delete_ResultInt, native.delete_CanBus, native.delete_OdIndex,
                         native.delete_LogModuleConverter, native.delete_CorvaneAccessor):
            with self.subTest(function=function.__name__):
                self.assertIsNone(function(None))

    def test_delete_of_the_wrong_class(self):
        self.assertRaisesText(TypeError, in_method("delete_ResultVoid", 1, "crv::ResultVoid *"),
                              native.delete_ResultVoid, corvane.ResultInt(5))

    def test_callback_parameter_takes_none(self):
        accessor = corvane.getCorvaneAccessor()
        result = accessor.scanDevices(corvane.BusHardwareId("no", "such", "bus", "x"), None)
        self.assertTrue(result.hasError())


class IntegerAndTruthValueTest(BindingTestCase):
    def test_ranges_per_native_type(self):
        config = corvane.SamplerConfiguration()
        value = corvane.SampledValue()
        bytes_ = corvane.ByteVector()
        # (function, arguments before the value, native type in the text, accepted values, refused values)
        cases = [
            (native.ByteVector_append, (bytes_,), "std::vector< unsigned char >::value_type",
             [0, 255, True], [256, -1, 2 ** 32]),
            (native.SamplerConfiguration_periodMilliseconds_set, (config,), "uint16_t",
             [0, 65535], [65536, -1]),
            (native.SamplerConfiguration_durationMilliseconds_set, (config,), "uint32_t",
             [0, 4294967295], [4294967296, -1]),
            (native.SampledValue_value_set, (value,), "int64_t",
             [-2 ** 63, 2 ** 63 - 1], [2 ** 63, -2 ** 63 - 1]),
            (native.SampledValue_collectTimeMsec_set, (value,), "uint64_t",
             [0, 2 ** 64 - 1], [2 ** 64, -1]),
            (native.LogLevelConverter_toString, (), "crv::LogLevel",
             [-2 ** 31, 2 ** 31 - 1, 99], [2 ** 31, -2 ** 31 - 1]),
            (native.OdTypesHelper_isDeftypeIndex, (), "uint16_t", [0, 65535], [70000, -1]),
            (native.OdTypesHelper_uintToObjectCode, (), "unsigned int", [0, 4294967295], [2 ** 32, -1]),
        ]
        for function, before, native_type, accepted, refused in cases:
            argument = len(before) + 1
            text = in_method(function.__name__, argument, native_type)
            for number in accepted:
                with self.subTest(function=function.__name__, value=number):
                    function(*before, number)
            for number in refused:
                with self.subTest(function=function.__name__, value=number):
                    self.assertRaisesText(OverflowError, text, function, *before, number)
            for other in (1.0, "1", None):
                with self.subTest(function=function.__name__, value=other):
                    self.assertRaisesText(TypeError, text, function, *before, other)

    def test_enumeration_takes_bool_and_unlisted_values(self):
        self.assertEqual(corvane.LogLevelConverter.toString(True), "Debug")
        self.assertEqual(corvane.LogLevelConverter.toString(99), "Unkown log level")

    def test_bool_is_strict(self):
        config = corvane.SamplerConfiguration()
        text = in_method("SamplerConfiguration_usingSoftwareImplementation_set", 2, "bool")
        for refused in (1, 0, None, 1.0):
            with self.subTest(value=refused):
                self.assertRaisesText(TypeError, text, native.SamplerConfiguration_usingSoftwareImplementation_set,
                                      config, refused)
        config.usingSoftwareImplementation = True
        self.assertIs(config.usingSoftwareImplementation, True)


class TextTest(BindingTestCase):
    def test_text_arguments(self):
        options = corvane.BusHardwareOptions()
        text = in_method("BusHardwareOptions_addOption", 2, "std::string const &")
        for refused in ("a\ud800b", b"bytes", 5):
            with self.subTest(value=refused):
                self.assertRaisesText(TypeError, text, options.addOption, refused, "v")
        self.assertRaisesText(ValueError, null_reference("BusHardwareOptions_addOption", 3, "std::string const &"),
                              options.addOption, "name", None)
        self.assertEqual(options.getOptions().size(), 0)

    def test_embedded_nul_and_non_ascii_cross_whole(self):
        bus_id = corvane.BusHardwareId("a\0b", "\u00e9\u20ac", "c", "\U0001f600")
        self.assertEqual(bus_id.getBusHardware(), "a\0b")
        self.assertEqual(bus_id.getProtocol(), "\u00e9\u20ac")
        self.assertEqual(bus_id.getName(), "\U0001f600")

    def test_by_value_text_refuses_none_with_type_error(self):
        self.assertRaisesText(TypeError, in_method("OdTypesHelper_stringToObjectEntryDatatype", 1, "std::string"),
                              native.OdTypesHelper_stringToObjectEntryDatatype, None)


class OwnershipTest(BindingTestCase):
    def test_returned_results_and_constructed_objects_are_owned(self):
        accessor = corvane.getCorvaneAccessor()
        self.assertFalse(accessor.thisown)
        self.assertTrue(accessor.getDeviceIds().thisown)
        self.assertTrue(corvane.OdIndex().thisown)
        self.assertTrue(native.new_OdIndex().own())
        self.assertFalse(corvane.cvar.busHwOptionsDefaults.thisown)

    def test_explicit_delete_clears_ownership_so_the_object_is_destroyed_once(self):
        result = corvane.ResultInt(5)
        native.delete_ResultInt(result)
        self.assertFalse(result.thisown)
        del result  # finalising the proxy destroys nothing a second time

    def test_deleting_what_python_does_not_own_is_refused_quietly(self):
        accessor = corvane.getCorvaneAccessor()
        native.delete_CorvaneAccessor(accessor)
        self.assertFalse(accessor.getDeviceIds().hasError())
        defaults = corvane.cvar.busHwOptionsDefaults
        native.delete_CanBus(defaults.canBus)
        native.delete_BusHwOptionsDefault(defaults)
        self.assertEqual(corvane.cvar.busHwOptionsDefaults.canBus.BAUD_RATE_OPTIONS_NAME, "can adapter baud rate")
        device = corvane.DeviceId(corvane.BusHardwareId(), 1, "d", corvane.ByteVector([1, 2]), "")
        native.delete_ByteVector(device.getExtraId())
        self.assertEqual(list(device.getExtraId()), [1, 2])

    def test_record_members_refuse_none_and_keep_their_value(self):
        config = corvane.SamplerConfiguration()
        config.trackedAddresses = corvane.OdIndexVector([corvane.OdIndex(0x6040, 0)])
        self.assertRaisesText(ValueError, null_reference("SamplerConfiguration_trackedAddresses_set", 2,
                                                          "std::vector< crv::OdIndex,std::allocator< crv::OdIndex > > *"),
                              setattr, config, "trackedAddresses", None)
        self.assertEqual(config.trackedAddresses.size(), 1)
        data = corvane.SampleData()
        with self.assertRaises(ValueError):
            data.sampledValues = None
        with self.assertRaises(ValueError):
            config.startTrigger = None


class NativeExceptionTest(BindingTestCase):
    def test_native_exception_becomes_a_python_exception(self):
        vector = corvane.IntVector()
        with self.assertRaises((MemoryError, RuntimeError, ValueError)):
            vector.reserve(2 ** 62)
        vector.append(1)  # the interpreter lock was given back: the module still works
        self.assertEqual(list(vector), [1])


class ThreadTest(BindingTestCase):
    def test_several_threads_inside_native_calls(self):
        """Every native call gives the interpreter lock up and takes it back; threads that call in at
        once must neither deadlock nor touch Python objects without the lock."""
        accessor = corvane.getCorvaneAccessor()
        failures = []

        def work(seed):
            try:
                for n in range(300):
                    index = corvane.OdIndex((seed * 1000 + n) % 65536, n % 256)
                    assert index.toString().startswith("0x")
                    assert accessor.getDeviceIds().getResult().empty()
                    result = accessor.getProtocolSpecificAccessor(corvane.BusHardwareId("a", "b", "c", str(n)))
                    assert result.getErrorCode() == 600
                    assert list(corvane.ByteVector(bytes([n % 256]))) == [n % 256]
            except Exception as error:  # reported below, in the main thread
                failures.append(error)

        threads = [threading.Thread(target=work, args=(seed,)) for seed in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
        self.assertFalse(any(thread.is_alive() for thread in threads))
        self.assertEqual(failures, [])

    def test_other_threads_run_while_a_call_waits_in_native_code(self):
        # A scan's callback runs under the core lock: one that waits on one thread keeps the lock taken
        # until a counting thread lets it go. Meanwhile the main thread calls into the core and waits for
        # that lock in native code. The counting thread runs and lets the holder go only if that wait gave
        # the interpreter lock up; otherwise nothing can move (run apart: the test fails by its time-out).
        out = subprocess.run([sys.executable, "-c", textwrap.dedent("""
            import threading, time
            import corvane_python_3_12 as corvane
            accessor = corvane.getCorvaneAccessor()
            inside, go, calling = threading.Event(), threading.Event(), threading.Event()
            class Hold(corvane.CrvScanBusCallback):
                def callback(self, info, devices, data):
                    if not inside.is_set():
                        inside.set()
                        go.wait(60)
                    return corvane.ResultVoid()
            bus = next(b for b in accessor.listAvailableBusHardware().getResult()
                       if b.getProtocol() == corvane.BUS_HARDWARE_ID_PROTOCOL_MSC)
            assert not accessor.openBusHardwareWithProtocol(bus, corvane.BusHardwareOptions()).hasError()
            holder = threading.Thread(target=lambda: accessor.scanDevices(bus, Hold()))
            holder.start()
            inside.wait(60)
            counted = [0]
            def count():
                calling.wait(60)
                time.sleep(0.3)  # the main thread is in its call by now
                while counted[0] < 2000:
                    counted[0] += 1
                    time.sleep(0)
                go.set()
            counter = threading.Thread(target=count)
            counter.start()
            before = counted[0]  # read before the counter may start, however late this thread runs
            calling.set()
            accessor.getDeviceIds()
            print("counted", before, counted[0], go.is_set())
            holder.join(60)
            counter.join(60)
        """)], capture_output=True, text=True, errors="replace", timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        counted = [line for line in out.stdout.splitlines() if line.startswith("counted ")]
        _, before, after, released = counted[-1].split()
        self.assertEqual((int(before), int(after), released), (0, 2000, "True"))


if __name__ == "__main__":
    unittest.main()
