"""The REST plug-in from Python through the real extension module, against a simulated drive in a
private network: list and open the bus, scan, connect, identity, numbers, texts and bytes, a Strix
program upload with progress, and a reboot.

Run by CTest outside a lab, this module starts itself again under `python3.12 -m sim.netns --drives 1`
and passes when that run passes. Inside the lab (CORVANE_LAB_* in the environment) it runs the tests."""

from __future__ import annotations

import ipaddress
import os
import unittest

from support.python_lab import PATIENT_REST_OPTIONS, LabBusTestCase, load_tests_of, rerun_in_lab, scan_until_found

LAB = os.environ.get("CORVANE_LAB_INTERFACE")
OUT = os.environ.get("CORVANE_OUTPUT_DIR", "")
PLUGIN = os.path.join(OUT, "libcorvanem_restful-api.so")

NUMBERS = 0x2500
BYTES = 0x2501
TEXT = 0x2502


class InPrivateNetwork(unittest.TestCase):
    def test_everything_in_a_private_network(self) -> None:
        for built in (PLUGIN, os.path.join(OUT, "corvane_python_3_12.py")):
            self.assertTrue(os.path.exists(built), f"not built: {built}")
        if os.geteuid() != 0:
            self.skipTest("private networks need root")
        rerun_in_lab(self, __file__, ["sim.netns", "--drives", "1"])


class RestFromPython(LabBusTestCase):
    INTERFACE = LAB
    PROTOCOL = staticmethod(lambda corvane: corvane.BUS_HARDWARE_ID_PROTOCOL_RESTFULL_API)
    OPTIONS = PATIENT_REST_OPTIONS

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        cls.drive_ip = os.environ["CORVANE_LAB_DRIVE_IPS"].split(",")[0]
        cls.drive_mac = bytes.fromhex(os.environ["CORVANE_LAB_DRIVE_MACS"].split(",")[0].replace(":", ""))

    def connect(self):
        return self.connect_device(self.corvane.DeviceId(self.bus, int(ipaddress.IPv4Address(self.drive_ip)), "drive"))

    def test_scan_finds_the_drive_with_its_name_and_mac(self) -> None:
        corvane = self.corvane

        class Scan(corvane.CrvScanBusCallback):
            def __init__(self):
                super().__init__()
                self.infos = []

            def callback(self, info, devices, data):
                self.infos.append(info)
                return corvane.ResultVoid()

        def scan_once():
            scan = Scan()
            found = self.ok(self.accessor.scanDevices(self.bus, scan))
            self.assertEqual(scan.infos[0], corvane.BusScanInfo_Start)
            self.assertEqual(scan.infos[-1], corvane.BusScanInfo_Finished)
            return found

        found = scan_until_found(self, scan_once, [int(ipaddress.IPv4Address(self.drive_ip))])
        self.assertEqual(found[0].getDescription(), "Corvane SimDrive")
        self.assertEqual(bytes(found[0].getExtraId()), self.drive_mac)

    def test_identity_and_objects(self) -> None:
        corvane = self.corvane
        handle = self.connect()
        self.assertEqual(self.ok(self.accessor.getDeviceName(handle)), "Corvane SimDrive")
        self.assertEqual(self.ok(self.accessor.getDeviceVendorId(handle)), 985)
        self.assertEqual(self.ok(self.accessor.getDeviceSerialNumber(handle)), "SIMNET00000")
        for sub, bits, value in ((1, 8, 0x5A), (2, 16, 0x1234), (4, 32, 0xCAFEBABE)):
            self.ok(self.accessor.writeNumber(handle, value, corvane.OdIndex(NUMBERS, sub), bits))
            self.assertEqual(self.ok(self.accessor.readNumber(handle, corvane.OdIndex(NUMBERS, sub))), value)
        self.ok(self.accessor.writeBytes(handle, b"from python", corvane.OdIndex(TEXT, 0)))
        self.assertEqual(self.ok(self.accessor.readString(handle, corvane.OdIndex(TEXT, 0))), "from python")
        data = bytes(range(200))
        self.ok(self.accessor.writeBytes(handle, data, corvane.OdIndex(BYTES, 0)))
        self.assertEqual(bytes(self.ok(self.accessor.readBytes(handle, corvane.OdIndex(BYTES, 0)))), data)
        missing = self.accessor.readNumber(handle, corvane.OdIndex(0x7777, 0))
        self.assertEqual(missing.getErrorCode(), corvane.CrvErrorCode_ODDoesNotExist)

    def test_strix_upload_with_progress_and_reboot(self) -> None:
        corvane = self.corvane

        class Transfer(corvane.CrvDataTransferCallback):
            def __init__(self):
                super().__init__()
                self.reports = []

            def callback(self, info, data):
                self.reports.append((info, data))
                return corvane.ResultVoid()

        handle = self.connect()
        transfer = Transfer()
        self.ok(self.accessor.uploadStrix(handle, bytes(range(256)) * 4, transfer))
        infos = [info for info, _ in transfer.reports]
        self.assertEqual(infos[0], corvane.DataTransferInfo_Init)
        self.assertIn(corvane.DataTransferInfo_Reboot, infos)
        self.assertEqual([d for i, d in transfer.reports if i == corvane.DataTransferInfo_Progress], [50, 100])
        self.assertEqual(infos[-1], corvane.DataTransferInfo_Finished)
        self.ok(self.accessor.rebootDevice(handle))
        self.assertEqual(self.ok(self.accessor.getConnectionState(handle)), corvane.DeviceConnectionStateInfo_Connected)

    def test_a_raise_in_an_upload_callback_does_what_its_refusal_does(self) -> None:
        """At every report of a firmware upload to a drive that takes files, a raise is that report's refusal
        and no more: a portion's report, whose answer the upload does not look at, is followed by the reboot
        that a refusal there gets. Against a callback that refuses that report alone the drive takes as many
        requests and reboots, stays in its firmware and the device connected; the exception reaches the
        caller, and the callback hears nothing after it raised. Each report costs two uploads with a reboot:
        by default only the last portion's report is tried, with CORVANE_RAISE_REPORTS=all every report."""
        from sim import constants
        from sim.control import ControlClient
        from support.failed_upload import firmware_image

        corvane = self.corvane
        image = firmware_image(constants.DEFAULT_PRODUCT_CODE, 1)

        class Door(corvane.CrvDataTransferCallback):
            def __init__(self, at, raises):
                super().__init__()
                self.at = at
                self.raises = raises
                self.reports = []

            def callback(self, info, data):
                self.reports.append((info, data))
                if len(self.reports) != self.at:
                    return corvane.ResultVoid()
                if self.raises:
                    raise LookupError("the callback gave up")
                return corvane.ResultVoid(corvane.CrvErrorCode_OperationAborted, "refused")

        def control(op, **kw):
            client = ControlClient(os.environ["CORVANE_LAB_CONTROLS"].split(",")[0])
            try:
                return client(op, **kw)
            finally:
                client.close()

        def drive():
            return next(iter(control("state")["drives"].values()))

        def run(at, raises):
            before = drive()
            door = Door(at, raises)
            raised = None
            try:
                self.accessor.uploadFirmware(handle, image, door)
            except LookupError as exc:
                raised = exc
            after = drive()
            left = {"requests": after["requests"] - before["requests"], "reboots": after["reboots"] - before["reboots"],
                    "mode": after["mode"], "state": self.ok(self.accessor.getConnectionState(handle))}
            return door.reports, raised, left

        handle = self.connect()
        control("identity", bootloader_version=0x00050000)
        try:
            whole, _, _ = run(0, False)
            self.assertGreaterEqual(len(whole), 4, whole)
            progress = [n for n, (info, _) in enumerate(whole, 1) if info == corvane.DataTransferInfo_Progress]
            self.assertTrue(progress, whole)
            every = os.environ.get("CORVANE_RAISE_REPORTS") == "all"
            for at in range(1, len(whole) + 1) if every else progress[-1:]:
                with self.subTest(report=whole[at - 1]):
                    refused_reports, refused_raise, refused = run(at, False)
                    raised_reports, raised, left = run(at, True)
                    self.assertIsNone(refused_raise)
                    self.assertIsInstance(raised, LookupError, "the exception did not reach the caller")
                    self.assertEqual(raised_reports, refused_reports[:at], "the callback was called after it raised")
                    self.assertEqual(left, refused, "the raise left the drive otherwise than the refusal")
                    self.assertEqual(left["mode"], "firmware")
                    self.assertEqual(left["state"], corvane.DeviceConnectionStateInfo_Connected)
        finally:
            control("identity", bootloader_version=constants.DEFAULT_BOOTLOADER_VERSION)

# Outside the lab only the test that makes it runs, inside it only the tests against it.
load_tests = load_tests_of(bool(LAB), RestFromPython, InPrivateNetwork)


if __name__ == "__main__":
    unittest.main()
