"""The accessor's and the sampler's flat functions without a drive: argument rules, answers that come
back as results, the service objects and the sampler's records."""

import os
import tempfile
import unittest

from binding_support import BindingTestCase, RecordingTransfer, corvane, in_method, native, null_reference

HANDLE = "crv::DeviceHandle const"
BYTES = "std::vector< uint8_t,std::allocator< uint8_t > > const &"


class AccessorArgumentsTest(BindingTestCase):
    def setUp(self):
        self.accessor = corvane.getCorvaneAccessor()
        self.stale = corvane.DeviceHandle()

    def test_handles(self):
        self.assertRaisesText(ValueError, null_reference("CorvaneAccessor_getDeviceVendorId", 2, HANDLE),
                              self.accessor.getDeviceVendorId, None)
        self.assertRaisesText(TypeError, in_method("CorvaneAccessor_getDeviceVendorId", 2, HANDLE),
                              self.accessor.getDeviceVendorId, 5)
        result = self.accessor.getDeviceVendorId(self.stale)
        self.assertEqual((result.getErrorCode(), result.getError()),
                         (corvane.CrvErrorCode_InvalidArguments, "Invalid device handle"))
        self.assertRaisesText(ValueError, null_reference("CorvaneAccessor_addDevice", 2, "crv::DeviceId const &"),
                              self.accessor.addDevice, None)

    def test_logging_level(self):
        self.accessor.setLoggingLevel(99)
        self.accessor.setLoggingLevel(corvane.LogLevel_Warning)
        text = in_method("CorvaneAccessor_setLoggingLevel", 2, "crv::LogLevel")
        self.assertRaisesText(OverflowError, text, self.accessor.setLoggingLevel, 2 ** 31)
        self.assertRaisesText(TypeError, text, self.accessor.setLoggingLevel, 2.0)

    def test_bus_answers(self):
        bus = corvane.BusHardwareId("Network Adapter", "MODBUS TCP", "nonexistent0", "nothing")
        self.assertFalse(self.accessor.isBusHardwareOpen(bus))
        self.assertEqual(self.accessor.getProtocolSpecificAccessor(bus).getErrorCode(),
                         corvane.CrvErrorCode_OperationNotSupported)
        self.assertTrue(self.accessor.scanDevices(bus, None).hasError())
        self.assertRaisesText(ValueError, null_reference("CorvaneAccessor_setBusState", 3, "std::string const &"),
                              self.accessor.setBusState, bus, None)
        self.assertRaisesText(ValueError, null_reference("CorvaneAccessor_openBusHardwareWithProtocol", 3,
                                                         "crv::BusHardwareOptions const &"),
                              self.accessor.openBusHardwareWithProtocol, bus, None)
        with self.assertRaises(TypeError):
            native.CorvaneAccessor_getDeviceIds(self.accessor, 1)

    def test_number_arguments(self):
        index = corvane.OdIndex(0x2500, 1)
        self.assertRaisesText(OverflowError, in_method("CorvaneAccessor_writeNumber", 3, "int64_t"),
                              self.accessor.writeNumber, self.stale, 2 ** 63, index, 8)
        self.assertRaisesText(OverflowError, in_method("CorvaneAccessor_writeNumber", 5, "unsigned int"),
                              self.accessor.writeNumber, self.stale, 1, index, -1)
        self.assertRaisesText(OverflowError, in_method("CorvaneAccessor_readNumberArray", 3, "uint16_t"),
                              self.accessor.readNumberArray, self.stale, 65536)
        self.assertTrue(self.accessor.readNumberArray(self.stale, 65535).hasError())
        self.assertRaisesText(TypeError, "CorvaneAccessor_readNumber expected 3 arguments, got 2",
                              native.CorvaneAccessor_readNumber, self.accessor, self.stale)

    def test_byte_arguments(self):
        index = corvane.OdIndex(0x2501, 0)
        for data in (b"\x01", [1, 2], (), range(3), bytearray(2)):
            self.assertEqual(self.accessor.writeBytes(self.stale, data, index).getError(), "Invalid device handle")
        for bad in ([1, 256], [-1], "ab", 3, {1, 2}, [1.0]):
            with self.subTest(bad=bad):
                self.assertRaisesText(TypeError, in_method("CorvaneAccessor_writeBytes", 3, BYTES),
                                      self.accessor.writeBytes, self.stale, bad, index)
        self.assertRaisesText(ValueError, null_reference("CorvaneAccessor_writeBytes", 3, BYTES),
                              self.accessor.writeBytes, self.stale, None, index)
        self.assertRaisesText(TypeError, in_method("CorvaneAccessor_uploadBootloaderFirmware", 4, BYTES),
                              self.accessor.uploadBootloaderFirmware, self.stale, b"", "x", None)
        self.assertRaisesText(TypeError, in_method("CorvaneAccessor_uploadStrix", 4, "crv::CrvDataTransferCallback *"),
                              self.accessor.uploadStrix, self.stale, b"", lambda *a: corvane.ResultVoid())

    def test_file_uploads_report_the_files_before_the_handle(self):
        with tempfile.NamedTemporaryFile(suffix=".bin") as firmware:
            firmware.write(b"\x00" * 16)
            firmware.flush()
            stages = RecordingTransfer()
            missing = "/nonexistent/bootloader.bin"
            result = self.accessor.uploadBootloaderFirmwareFromFile(self.stale, missing, firmware.name, stages)
            self.assertEqual(stages.reports, [(corvane.DataTransferInfo_FileOpen, 0),
                                              (corvane.DataTransferInfo_FileOpen, 1)])
            self.assertEqual((result.getErrorCode(), result.getError()),
                             (corvane.CrvErrorCode_ResourceUnavailable, f"Error while opening file {missing}"))
        self.assertEqual(self.accessor.uploadStrixFromFile(self.stale, "/nonexistent", None).getError(),
                         "Invalid device handle")
        self.assertEqual(self.accessor.uploadFirmware(self.stale, b"\x00", None).getError(), "Invalid device handle")

    def test_file_uploads_take_only_regular_files(self):
        # A FIFO without a writer, a device without end and a folder are refused at once (605), before the
        # handle is looked at; none of them holds up the caller.
        with tempfile.TemporaryDirectory() as folder:
            fifo = os.path.join(folder, "fifo")
            os.mkfifo(fifo)
            for path in (fifo, "/dev/zero", folder):
                for upload in (lambda p: self.accessor.uploadFirmwareFromFile(self.stale, p, None),
                               lambda p: self.accessor.uploadBootloaderFromFile(self.stale, p, None),
                               lambda p: self.accessor.uploadBootloaderFirmwareFromFile(self.stale, p, p, None)):
                    with self.subTest(path=path):
                        result = upload(path)
                        self.assertEqual((result.getErrorCode(), result.getError()),
                                         (corvane.CrvErrorCode_ResourceUnavailable, f"Error while opening file {path}"))

    def test_dictionary_operations(self):
        first, second = self.accessor.getObjectDictionaryLibrary(), self.accessor.getObjectDictionaryLibrary()
        self.assertEqual(first.this, second.this)
        self.assertFalse(first.thisown)
        self.assertRaisesText(ValueError, null_reference("CorvaneAccessor_assignObjectDictionary", 3,
                                                         "crv::ObjectDictionary const &"),
                              self.accessor.assignObjectDictionary, self.stale, None)
        for result in (self.accessor.assignObjectDictionary(self.stale, corvane.ObjectDictionary()),
                       self.accessor.autoAssignObjectDictionary(self.stale, ""),
                       self.accessor.getAssignedObjectDictionary(self.stale)):
            self.assertTrue(result.hasError())

    def test_service_objects(self):
        first, second = self.accessor.getSamplerInterface(), self.accessor.getSamplerInterface()
        self.assertEqual(first.this, second.this)
        self.assertFalse(first.thisown)
        native.delete_SamplerInterface(first)
        native.delete_CorvaneAccessor(self.accessor)
        self.assertTrue(second.getData(self.stale).hasError())
        self.assertFalse(corvane.getCorvaneAccessor().getDeviceIds().hasError())


class SamplerTest(BindingTestCase):
    def setUp(self):
        self.sampler = corvane.getCorvaneAccessor().getSamplerInterface()

    def test_configuration_defaults(self):
        config = corvane.SamplerConfiguration()
        self.assertEqual((config.version, config.mode, config.usingSoftwareImplementation,
                          config.usingNewFWSamplerImplementation, config.periodMilliseconds,
                          config.durationMilliseconds, config.preTriggerNumberOfSamples, len(config.trackedAddresses)),
                         (16777216, 0, False, False, 0, 0, 0, 0))
        for trigger in (config.startTrigger, config.stopTrigger):
            self.assertEqual((trigger.condition, trigger.address.getIndex(), trigger.address.getSubIndex(),
                              trigger.value), (0, 0, 0, 0))

    def test_narrow_members_and_ranges(self):
        config = corvane.SamplerConfiguration()
        config.mode = 258
        self.assertEqual(config.mode, 2)
        config.startTrigger.condition = -1
        self.assertEqual(config.startTrigger.condition, 255)
        self.assertRaisesText(OverflowError, in_method("SamplerConfiguration_mode_set", 2, "crv::SamplerMode"),
                              setattr, config, "mode", 2 ** 31)
        config.periodMilliseconds = 65535
        for bad in (65536, -1):
            self.assertRaisesText(OverflowError, in_method("SamplerConfiguration_periodMilliseconds_set", 2, "uint16_t"),
                                  setattr, config, "periodMilliseconds", bad)
        value = corvane.SampledValue()
        value.value = -2 ** 63
        value.value = 2 ** 63 - 1
        value.collectTimeMsec = 2 ** 64 - 1
        self.assertRaisesText(OverflowError, in_method("SampledValue_collectTimeMsec_set", 2, "uint64_t"),
                              setattr, value, "collectTimeMsec", -1)

    def test_members_in_place_and_copied(self):
        config = corvane.SamplerConfiguration()
        config.trackedAddresses.append(corvane.OdIndex(0x2400, 1))
        self.assertEqual(len(config.trackedAddresses), 1)
        separate = corvane.OdIndexVector()
        separate.append(corvane.OdIndex(0x2400, 2))
        config.trackedAddresses = separate
        separate.append(corvane.OdIndex(0x2400, 3))
        self.assertEqual([a.getSubIndex() for a in config.trackedAddresses], [2])
        config.startTrigger.value = 9
        self.assertEqual(config.startTrigger.value, 9)
        trigger = corvane.SamplerTrigger()
        trigger.value = 4
        config.stopTrigger = trigger
        trigger.value = 5
        self.assertEqual(config.stopTrigger.value, 4)

    def test_operations_answer_results(self):
        stale = corvane.DeviceHandle()
        config = corvane.SamplerConfiguration()
        for _ in range(13):
            config.trackedAddresses.append(corvane.OdIndex(0x2400, 1))
        self.assertTrue(self.sampler.configure(stale, config).hasError())
        self.assertTrue(self.sampler.start(stale, None, 0).hasError())
        data = self.sampler.getData(stale)
        self.assertTrue(data.hasError())
        self.assertEqual(len(data.getResult()), 0)
        for operation in (self.sampler.stop, self.sampler.getState, self.sampler.getLastError):
            self.assertTrue(operation(stale).hasError())

    def test_argument_errors(self):
        stale = corvane.DeviceHandle()
        self.assertRaisesText(ValueError, null_reference("SamplerInterface_getState", 2, HANDLE),
                              self.sampler.getState, None)
        self.assertRaisesText(ValueError, null_reference("SamplerInterface_configure", 3,
                                                         "crv::SamplerConfiguration const &"),
                              self.sampler.configure, stale, None)
        self.assertRaisesText(TypeError, in_method("SamplerInterface_start", 3, "crv::SamplerNotify *"),
                              self.sampler.start, stale, lambda *a: None, 0)
        self.assertRaisesText(OverflowError, in_method("SamplerInterface_start", 4, "int64_t"),
                              self.sampler.start, stale, None, 2 ** 63)

    def test_a_refused_start_does_not_keep_the_notification_object(self):
        import gc
        import weakref

        class Notify(corvane.SamplerNotify):
            def notify(self, *args):
                pass

        notify = Notify()
        alive = weakref.ref(notify)
        self.assertTrue(self.sampler.start(corvane.DeviceHandle(), notify, 1).hasError())
        del notify
        gc.collect()
        self.assertIsNone(alive())


if __name__ == "__main__":
    unittest.main()
