"""The accessor from Python against the simulated drive over Modbus TCP, in a private network.

Run by CTest outside a lab, this module starts itself again under `python3.12 -m sim.netns --drives 1`
(which makes the network, starts the drive and removes both again) and passes when that run passes.
Inside the lab (CORVANE_LAB_* in the environment) it runs the tests themselves."""

import ipaddress
import os
import threading
import time
import unittest
import weakref

import gc

from binding_support import BindingTestCase, corvane, in_method, native, ok, wait_until
from support.python_lab import LabBusTestCase, load_tests_of, rerun_in_lab, scan_until_found

LAB = os.environ.get("CORVANE_LAB_INTERFACE")
PLUGIN = os.path.join(os.path.dirname(native.__file__), "libcorvanem_modbus.so")

NUMBERS = 0x2500
BYTES = 0x2501
TEXT = 0x2502
ARRAY = 0x2520
LIVE = 0x2400


class Scan(corvane.CrvScanBusCallback):
    def __init__(self, stop_at=None, fail=None):
        super().__init__()
        self.reports = []
        self.stop_at = stop_at
        self.fail = fail

    def callback(self, info, devices, data):
        self.reports.append((info, [d.getDeviceId() for d in devices], data))
        if self.fail is not None and info == self.fail:
            raise LookupError("scan callback failed")
        if self.stop_at is not None and info == self.stop_at:
            return corvane.ResultVoid(corvane.CrvErrorCode_OperationAborted, "stopped by the application")
        return corvane.ResultVoid()


class Transfer(corvane.CrvDataTransferCallback):
    def __init__(self, stop_at_percent=None):
        super().__init__()
        self.reports = []
        self.stop_at_percent = stop_at_percent

    def callback(self, info, data):
        self.reports.append((info, data))
        if (self.stop_at_percent is not None and info == corvane.DataTransferInfo_Progress
                and data >= self.stop_at_percent):
            return corvane.ResultVoid(corvane.CrvErrorCode_OperationAborted, "upload stopped by the application")
        return corvane.ResultVoid()


class InPrivateNetwork(unittest.TestCase):
    def test_everything_in_a_private_network(self):
        self.assertTrue(os.path.exists(PLUGIN), f"the Modbus TCP plug-in is not built: {PLUGIN}")
        if os.geteuid() != 0:
            self.skipTest("private networks need root")
        rerun_in_lab(self, __file__, ["sim.netns", "--drives", "1"])


class AccessorOverModbusTcp(LabBusTestCase, BindingTestCase):
    INTERFACE = LAB
    PROTOCOL = corvane.BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.drive_ip = os.environ["CORVANE_LAB_DRIVE_IPS"].split(",")[0]
        cls.drive = corvane.DeviceId(cls.bus, int(ipaddress.IPv4Address(cls.drive_ip)), "drive")

    def connect(self):
        return self.connect_device(self.drive)

    # --- bus, scan, devices -----------------------------------------------------------------------

    def test_bus_hardware(self):
        self.assertTrue(self.accessor.isBusHardwareOpen(self.bus))
        self.assertFalse(self.accessor.isBusHardwareOpen(corvane.BusHardwareId("x", "y", "z", "n")))
        self.assertEqual(self.accessor.getProtocolSpecificAccessor(self.bus).getErrorCode(),
                         corvane.CrvErrorCode_OperationNotSupported)

    def test_scan_reports_and_finds_the_drive(self):
        def scan_once():
            scan = Scan()
            found = ok(self, self.accessor.scanDevices(self.bus, scan))
            infos = [info for info, _, _ in scan.reports]
            self.assertEqual(infos[0], corvane.BusScanInfo_Start)
            self.assertEqual(infos[-1], corvane.BusScanInfo_Finished)
            self.assertIn(corvane.BusScanInfo_Progress, infos)
            return found

        found = scan_until_found(self, scan_once, [self.drive.getDeviceId()])
        self.assertEqual(found[0].getDescription(), "Corvane SimDrive")
        # Without a callback the scan finds the same.
        scan_until_found(self, lambda: ok(self, self.accessor.scanDevices(self.bus, None)), [self.drive.getDeviceId()])

    def test_a_callback_aborts_the_scan(self):
        scan = Scan(stop_at=corvane.BusScanInfo_Start)
        result = self.accessor.scanDevices(self.bus, scan)
        self.assertEqual(result.getErrorCode(), corvane.CrvErrorCode_OperationAborted)
        self.assertNotIn(corvane.BusScanInfo_Progress, [info for info, _, _ in scan.reports])
        # Stopped at its first progress report, the scan reports no further progress.
        scan = Scan(stop_at=corvane.BusScanInfo_Progress)
        self.accessor.scanDevices(self.bus, scan)
        self.assertEqual([info for info, _, _ in scan.reports].count(corvane.BusScanInfo_Progress), 1)

    def test_an_exception_in_the_scan_callback_reaches_the_caller(self):
        scan = Scan(fail=corvane.BusScanInfo_Progress)
        with self.assertRaises(LookupError):
            self.accessor.scanDevices(self.bus, scan)
        # The raise refused its report: the scan stopped there and called the callback no more.
        self.assertEqual([info for info, _, _ in scan.reports][-1], corvane.BusScanInfo_Progress)
        scan_until_found(self, lambda: ok(self, self.accessor.scanDevices(self.bus, None)), [self.drive.getDeviceId()])

    def test_device_table_identity_and_states(self):
        handle = self.connect()
        self.assertEqual(ok(self, self.accessor.getDeviceId(handle)).getDeviceId(), self.drive.getDeviceId())
        self.assertEqual(len(ok(self, self.accessor.getDeviceIds())), 1)
        self.assertEqual(ok(self, self.accessor.getDeviceName(handle)), "Corvane SimDrive")
        self.assertEqual(ok(self, self.accessor.getDeviceVendorId(handle)), 985)
        self.assertEqual(ok(self, self.accessor.getDeviceProductCode(handle)), 0x00C0A5E1)
        self.assertEqual(ok(self, self.accessor.getDeviceFirmwareBuildId(handle)), "FW-SIM-1.0.0")
        self.assertEqual(ok(self, self.accessor.getDeviceSerialNumber(handle)), "SIMNET00000")
        self.assertTrue(ok(self, self.accessor.getDeviceHardwareVersion(handle)).startswith("W005"))
        for getter in (self.accessor.getDeviceBootloaderBuildId, self.accessor.getDeviceUid,
                       self.accessor.getDeviceBootloaderVersion, self.accessor.getDeviceHardwareGroup,
                       self.accessor.getDeviceState):
            with self.subTest(getter=getter.__name__):
                getter(handle)   # answers a result, whatever the drive holds
        self.assertEqual(ok(self, self.accessor.getConnectionState(handle)), corvane.DeviceConnectionStateInfo_Connected)
        self.assertEqual(ok(self, self.accessor.checkConnectionState(handle)), corvane.DeviceConnectionStateInfo_Connected)
        ok(self, self.accessor.disconnectDevice(handle))
        self.assertEqual(ok(self, self.accessor.getConnectionState(handle)), corvane.DeviceConnectionStateInfo_Disconnected)
        ok(self, self.accessor.removeDevice(handle))
        self.handles.remove(handle)
        stale = self.accessor.getDeviceVendorId(handle)
        self.assertEqual((stale.getErrorCode(), stale.getError()),
                         (corvane.CrvErrorCode_InvalidArguments, "Invalid device handle"))

    def test_reboot_and_reconnect(self):
        handle = self.connect()
        ok(self, self.accessor.rebootDevice(handle))
        self.assertEqual(ok(self, self.accessor.getDeviceVendorId(handle)), 985)

    # --- objects ----------------------------------------------------------------------------------

    def test_numbers(self):
        handle = self.connect()
        cases = [(1, 8, 255), (2, 16, 65535), (4, 32, 4294967295), (5, 8, -128), (6, 16, -32768), (8, 32, -2147483648)]
        for sub, bits, value in cases:
            with self.subTest(sub=sub, value=value):
                ok(self, self.accessor.writeNumber(handle, value, corvane.OdIndex(NUMBERS, sub), bits))
                # Without a dictionary the core reads the raw bits.
                self.assertEqual(ok(self, self.accessor.readNumber(handle, corvane.OdIndex(NUMBERS, sub))),
                                 value & ((1 << bits) - 1))
        for value, bits, text in ((256, 8, "Invalid value"), (-129, 8, "Invalid value"), (1, 24, "Invalid bit length")):
            with self.subTest(value=value, bits=bits):
                refused = self.accessor.writeNumber(handle, value, corvane.OdIndex(NUMBERS, 1), bits)
                self.assertEqual((refused.getErrorCode(), refused.getError()), (corvane.CrvErrorCode_InvalidArguments, text))
        self.assertRaisesText(OverflowError, in_method("CorvaneAccessor_writeNumber", 3, "int64_t"),
                              self.accessor.writeNumber, handle, 2 ** 63, corvane.OdIndex(NUMBERS, 1), 8)
        missing = self.accessor.readNumber(handle, corvane.OdIndex(0x2FFF, 0))
        self.assertTrue(missing.hasError())

    def test_bytes_strings_and_arrays(self):
        handle = self.connect()
        index = corvane.OdIndex(BYTES, 0)
        vector = corvane.ByteVector()
        for b in (1, 2, 3):
            vector.append(b)
        for data in (b"\x01\x02\x03", [1, 2, 3], (1, 2, 3), bytearray(b"\x01\x02\x03"), vector):
            with self.subTest(data=type(data).__name__):
                ok(self, self.accessor.writeBytes(handle, data, index))
                self.assertEqual(list(ok(self, self.accessor.readBytes(handle, index))), [1, 2, 3])
        large = bytes(range(256)) * 8
        ok(self, self.accessor.writeBytes(handle, large, index))
        self.assertEqual(bytes(ok(self, self.accessor.readBytes(handle, index))), large)
        for bad in ([1, 256], "ab", 5):
            self.assertRaisesText(TypeError, in_method("CorvaneAccessor_writeBytes", 3,
                                                       "std::vector< uint8_t,std::allocator< uint8_t > > const &"),
                                  self.accessor.writeBytes, handle, bad, index)
        ok(self, self.accessor.writeBytes(handle, "Grüße".encode(), corvane.OdIndex(TEXT, 0)))
        self.assertEqual(ok(self, self.accessor.readString(handle, corvane.OdIndex(TEXT, 0))), "Grüße")
        array = ok(self, self.accessor.readNumberArray(handle, ARRAY))
        self.assertIn(10, list(array))
        self.assertRaisesText(OverflowError, in_method("CorvaneAccessor_readNumberArray", 3, "uint16_t"),
                              self.accessor.readNumberArray, handle, 65536)

    def test_uploads_with_progress_and_abort(self):
        handle = self.connect()
        program = bytes((i * 7) & 0xFF for i in range(3000))
        progress = Transfer()
        ok(self, self.accessor.uploadStrix(handle, program, progress))
        self.assertEqual(progress.reports[-1][0], corvane.DataTransferInfo_Finished)
        percents = [data for info, data in progress.reports if info == corvane.DataTransferInfo_Progress]
        self.assertEqual(percents, sorted(percents))
        self.assertEqual(percents[-1], 100)
        self.assertEqual(ok(self, self.accessor.uploadStrix(handle, list(program[:100]), None)), None)

        stopping = Transfer(stop_at_percent=1)
        stopped = self.accessor.uploadStrix(handle, program, stopping)
        self.assertEqual((stopped.getErrorCode(), stopped.getError()),
                         (corvane.CrvErrorCode_OperationAborted, "upload stopped by the application"))
        self.assertNotIn(corvane.DataTransferInfo_Finished, [info for info, _ in stopping.reports[:-1]])
        # The drive is usable after the aborted upload.
        self.assertEqual(ok(self, self.accessor.getDeviceVendorId(handle)), 985)

    def test_a_raise_in_an_upload_callback_refuses_that_report_alone(self):
        """A raise is the refusal of its report, and of no later one: raised at the bootloader image's Finished
        report, whose answer the upload does not look at, the firmware image still follows, as it does after
        a refusal there; the exception reaches the caller."""
        from sim import constants
        from sim.control import ControlClient
        from support.failed_upload import IMAGE_HARDWARE_GROUP, firmware_image

        bootloader = firmware_image(constants.DEFAULT_HARDWARE_GROUP, 1, IMAGE_HARDWARE_GROUP)
        firmware = firmware_image(constants.DEFAULT_PRODUCT_CODE, 2)

        class AtFinished(corvane.CrvDataTransferCallback):
            def __init__(self, raises):
                super().__init__()
                self.raises = raises
                self.reports = []

            def callback(self, info, data):
                self.reports.append(info)
                if info == corvane.DataTransferInfo_Finished and self.reports.count(info) == 1:
                    if self.raises:
                        raise LookupError("the callback gave up")
                    return corvane.ResultVoid(corvane.CrvErrorCode_OperationAborted, "refused")
                return corvane.ResultVoid()

        def drive():
            client = ControlClient(os.environ["CORVANE_LAB_CONTROLS"].split(",")[0])
            try:
                return next(iter(client("state")["drives"].values()))
            finally:
                client.close()

        handle = self.connect()

        def run(raises):
            before = drive()
            callback = AtFinished(raises)
            if raises:
                with self.assertRaises(LookupError):
                    self.accessor.uploadBootloaderFirmware(handle, bootloader, firmware, callback)
            else:
                ok(self, self.accessor.uploadBootloaderFirmware(handle, bootloader, firmware, callback))
            after = drive()
            self.assertEqual(ok(self, self.accessor.getConnectionState(handle)),
                             corvane.DeviceConnectionStateInfo_Connected)
            self.assertEqual(after["mode"], "firmware")
            taken = after["bootloader_commands"][len(before["bootloader_commands"]):]
            return callback.reports, taken, after["reboots"] - before["reboots"]

        refused_reports, refused_taken, refused_reboots = run(False)
        raised_reports, raised_taken, raised_reboots = run(True)
        at = refused_reports.index(corvane.DataTransferInfo_Finished) + 1
        self.assertEqual(raised_reports, refused_reports[:at], "the callback was called after it raised")
        self.assertEqual(raised_taken, refused_taken, "the drive took other commands after the raise")
        self.assertEqual(raised_reboots, refused_reboots)
        self.assertEqual(refused_taken.count(constants.CMD_DATA_1K), 3, "the firmware image did not follow")

    def test_file_uploads(self):
        handle = self.connect()
        missing = "/nonexistent/corvane.strix"
        progress = Transfer()
        result = self.accessor.uploadFirmwareFromFile(handle, missing, progress)
        self.assertEqual((result.getErrorCode(), result.getError()),
                         (corvane.CrvErrorCode_ResourceUnavailable, f"Error while opening file {missing}"))
        self.assertEqual(progress.reports, [(corvane.DataTransferInfo_FileOpen, 0)])
        for upload in (self.accessor.uploadBootloaderFromFile, self.accessor.uploadStrixFromFile):
            self.assertTrue(upload(handle, missing, None).hasError())
        self.assertTrue(self.accessor.uploadBootloaderFirmwareFromFile(handle, missing, missing, None).hasError())

    # --- services ---------------------------------------------------------------------------------

    def test_dictionaries_of_a_device(self):
        handle = self.connect()
        before = ok(self, self.accessor.getAssignedObjectDictionary(handle))
        refused = self.accessor.assignObjectDictionary(handle, corvane.ObjectDictionary())
        self.assertEqual(refused.getErrorCode(), corvane.CrvErrorCode_GeneralError)
        after = ok(self, self.accessor.getAssignedObjectDictionary(handle))
        self.assertEqual(after.getDeviceHandle().getResult().toString(), handle.toString())
        self.assertEqual(before.this, after.this)
        self.accessor.autoAssignObjectDictionary(handle, "")   # answers a result, whatever it finds

    def test_service_objects_are_one_each(self):
        first, second = self.accessor.getSamplerInterface(), self.accessor.getSamplerInterface()
        self.assertEqual(first.this, second.this)
        self.assertFalse(first.thisown)

    def test_sampler_with_a_notification_object(self):
        # The run waits for its start trigger (0x2400:04 above 0) while the test lets its own reference to
        # the notification object go: the binding keeps it for the run. Once the run has delivered its final
        # report (and a call that finds the run over has returned) the binding lets go of it.
        handle = self.connect()
        sampler = self.accessor.getSamplerInterface()
        ok(self, self.accessor.writeNumber(handle, 0, corvane.OdIndex(LIVE, 4), 32))
        config = corvane.SamplerConfiguration()
        config.usingSoftwareImplementation = True
        config.periodMilliseconds = 10
        config.durationMilliseconds = 100
        config.startTrigger.condition = corvane.SamplerTriggerCondition_TC_GREATER
        config.startTrigger.address = corvane.OdIndex(LIVE, 4)
        config.startTrigger.value = 0
        config.trackedAddresses.append(corvane.OdIndex(LIVE, 1))
        config.trackedAddresses.append(corvane.OdIndex(LIVE, 2))
        configured = sampler.configure(handle, config)
        if configured.hasError():
            self.skipTest(f"the sampler does not sample this drive: {configured.getError()}")
        reports = []
        states = []
        final = threading.Event()

        class Notify(corvane.SamplerNotify):
            def notify(self, last_error, state, data, application_data):
                states.append(state)
                reports.append((application_data, threading.get_native_id(),
                                [[v.value for v in row.sampledValues] for row in data]))
                if state in (corvane.SamplerState_Completed, corvane.SamplerState_Failed,
                             corvane.SamplerState_Cancelled):
                    final.set()

        notify = Notify()
        alive = weakref.ref(notify)
        ok(self, sampler.start(handle, notify, -7))
        del notify
        gc.collect()
        self.assertEqual(ok(self, sampler.getState(handle)), corvane.SamplerState_Ready)
        self.assertIsNotNone(alive(), "the binding let go of a notification object of a running sampler")
        ok(self, self.accessor.writeNumber(handle, 1, corvane.OdIndex(LIVE, 4), 32))
        self.assertTrue(final.wait(60), f"no final report; states {states}")
        self.assertEqual(ok(self, sampler.getState(handle)), corvane.SamplerState_Completed)
        gc.collect()
        self.assertIsNone(alive(), "the binding kept the notification object after the run's final report")
        data = ok(self, sampler.getData(handle))
        sampler.stop(handle)
        self.assertTrue(any(rows for _, _, rows in reports))
        self.assertEqual(len(data), 0, "the data went to the notification object")
        self.assertEqual(states.count(corvane.SamplerState_Completed), 1)
        self.assertTrue(all(app == -7 for app, _, _ in reports))
        self.assertFalse(sampler.getLastError(handle).hasError())
        removed = sampler.getData(corvane.DeviceHandle())
        self.assertTrue(removed.hasError())

    # --- a logging callback that takes the device away -------------------------------------------

    def connections_to_the_drive(self):
        """The established TCP connections in this network to the drive's Modbus port."""
        wanted = f"{int.from_bytes(ipaddress.IPv4Address(self.drive_ip).packed, 'little'):08X}:{502:04X}"
        with open("/proc/net/tcp") as table:
            rows = [line.split() for line in table.readlines()[1:]]
        return sum(1 for row in rows if row[2] == wanted and row[3] == "01")

    def test_a_logging_callback_that_takes_the_device_away_at_a_record_of_a_call(self):
        # The callback disconnects or removes the device when it gets a frame's record of a read, or the
        # reboot's "rebooting" record. It gets it on a thread of its own, never inside the call (its
        # disconnection or removal waits until the call has returned), so the call answers as without the
        # callback, and the device stays as the callback left it: a disconnected one says so and reads
        # nothing, a removed one is gone with its connection.
        number = corvane.OdIndex(NUMBERS, 1)
        cases = [(record, act) for record in ("Sending Frame via TCP stream", "rebooting")
                 for act in ("disconnect", "remove")]
        for record, act in cases:
            with self.subTest(record=record, act=act):
                handle = self.connect()
                try:
                    self.take_the_device_away(handle, number, record, act)
                finally:
                    self.release_device(handle)
                    self.handles.remove(handle)

    def take_the_device_away(self, handle, number, record, act):
        expected = ok(self, self.accessor.readNumber(handle, number))
        acted = []
        accessor = self.accessor
        caller = threading.get_native_id()

        class TakesItAway(corvane.CrvLoggingCallback):
            def callback(self, message, line, logger, level, time_ms, thread_id):
                if acted or not message.startswith(record):
                    return
                on_caller = threading.get_native_id() == caller
                call = accessor.disconnectDevice if act == "disconnect" else accessor.removeDevice
                acted.append((on_caller, call(handle).getErrorCode()))

        self.accessor.setLoggingLevel(corvane.LogLevel_Trace)
        self.accessor.setLoggingCallback(TakesItAway(), corvane.LogModule_CorvaneModbus)
        try:
            if record == "rebooting":
                ok(self, self.accessor.rebootDevice(handle))
            else:
                self.assertEqual(ok(self, self.accessor.readNumber(handle, number)), expected)
            self.assertTrue(wait_until(lambda: acted), "the callback got no such record")
        finally:
            self.accessor.unsetLoggingCallback()
            self.accessor.setLoggingLevel(corvane.LogLevel_Warning)
        self.assertEqual(acted, [(False, corvane.CrvErrorCode_Success)])
        if act == "disconnect":
            self.assertEqual(ok(self, self.accessor.getConnectionState(handle)),
                             corvane.DeviceConnectionStateInfo_Disconnected)
            self.assertTrue(self.accessor.readNumber(handle, number).hasError())
            ok(self, self.accessor.removeDevice(handle))
        else:
            stale = self.accessor.readNumber(handle, number)
            self.assertEqual((stale.getErrorCode(), stale.getError()),
                             (corvane.CrvErrorCode_InvalidArguments, "Invalid device handle"))
        self.assertTrue(wait_until(lambda: self.connections_to_the_drive() == 0),
                        f"{self.connections_to_the_drive()} connections to the drive left open")
        # The drive is there for the next one.
        self.assertEqual(ok(self, self.accessor.readNumber(self.connect(), number)), expected)
        self.release_device(self.handles.pop())

    # --- threads ----------------------------------------------------------------------------------

    def test_logging_callback_of_the_plugin(self):
        # The plug-in's records reach the callback of the plug-in's module, on whichever thread logs them.
        records = []

        class Records(corvane.CrvLoggingCallback):
            def callback(self, message, line, logger, level, time_ms, thread_id):
                records.append((logger, threading.get_native_id()))

        self.accessor.setLoggingLevel(corvane.LogLevel_Trace)
        self.accessor.setLoggingCallback(Records(), corvane.LogModule_CorvaneModbus)
        try:
            handle = self.connect()
            self.accessor.scanDevices(self.bus, None)
            self.accessor.readNumber(handle, corvane.OdIndex(NUMBERS, 1))
            self.assertTrue(wait_until(lambda: records))
        finally:
            self.accessor.unsetLoggingCallback()
            self.accessor.setLoggingLevel(corvane.LogLevel_Warning)
        self.assertTrue(all(logger != "corvane_core" for logger, _ in records), set(l for l, _ in records))


    def test_several_python_threads_at_once(self):
        handle = self.connect()
        errors = []

        def work(sub):
            try:
                index = corvane.OdIndex(NUMBERS, sub)
                for i in range(30):
                    written = self.accessor.writeNumber(handle, i, index, 8)
                    read = self.accessor.readNumber(handle, index)
                    if written.hasError() or read.hasError() or read.getResult() != i:
                        errors.append((sub, i, written.getError(), read.getError(), read.getResult()))
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        def scan():
            try:
                for _ in range(2):
                    self.accessor.scanDevices(self.bus, Scan())
            except Exception as e:  # pragma: no cover
                errors.append(e)

        threads = [threading.Thread(target=work, args=(sub,)) for sub in (1, 5)] + [threading.Thread(target=scan)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        self.assertFalse(any(t.is_alive() for t in threads))
        self.assertEqual(errors, [])


# Outside the lab only the test that makes it runs, inside it only the tests against it.
load_tests = load_tests_of(bool(LAB), AccessorOverModbusTcp, InPrivateNetwork)


if __name__ == "__main__":
    unittest.main()
