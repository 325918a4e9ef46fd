"""The EtherCAT plug-in from Python through the real extension module, against the simulated slave segment
on a veth pair in a private network namespace: list and open the bus, scan, connect, identity, numbers,
bus states up to OP with process data running, and a Strix program upload with progress.

Run by CTest outside a lab, this module starts itself again under
`python3.12 -m sim.ethercat_lab --slaves drive,drive,io` and passes when that run passes. Inside the lab
(CORVANE_ECAT_INTERFACE in the environment) it runs the tests."""

from __future__ import annotations

import os
import unittest

from support.python_lab import LabBusTestCase, ethercat_rerun_case, load_tests_of

LAB = os.environ.get("CORVANE_ECAT_INTERFACE")
NUMBERS = 0x2500


InPrivateNetwork = ethercat_rerun_case(__file__, "drive,drive,io")


class EtherCATFromPython(LabBusTestCase):
    # The lab is ready only once its slaves answer, so the first detection finds them all.
    INTERFACE = LAB
    PROTOCOL = "EtherCAT"

    def connect(self, position: int):
        return self.connect_device(self.corvane.DeviceId(self.bus, position, "drive"))

    def test_scan_lists_the_slaves_with_their_names(self) -> None:
        corvane = self.corvane

        class Scan(corvane.CrvScanBusCallback):
            def __init__(self):
                super().__init__()
                self.reports = []

            def callback(self, info, devices, data):
                self.reports.append((info, data))
                return corvane.ResultVoid()

        scan = Scan()
        found = self.ok(self.accessor.scanDevices(self.bus, scan))
        self.assertEqual([d.getDeviceId() for d in found], [1, 2, 3])
        self.assertEqual(found[0].getDescription(), "Corvane SimDrive")
        self.assertEqual(found[2].getDescription(), "")  # the I/O terminal has no mailbox
        self.assertTrue(all(d.getExtraStringId() for d in found))
        self.assertEqual([d for i, d in scan.reports if i == corvane.BusScanInfo_Progress], [33, 66, 100])
        self.assertEqual(scan.reports[-1][0], corvane.BusScanInfo_Finished)

    def test_identity_objects_and_states_up_to_op(self) -> None:
        corvane = self.corvane
        handle = self.connect(1)
        self.assertEqual(self.ok(self.accessor.getDeviceName(handle)), "Corvane SimDrive")
        self.assertEqual(self.ok(self.accessor.getDeviceVendorId(handle)), 985)
        self.assertEqual(self.ok(self.accessor.getDeviceState(handle)), "PRE-OPERATIONAL")
        for sub, bits, value in ((1, 8, 0x5A), (2, 16, 0x1234), (4, 32, 0xCAFEBABE)):
            self.ok(self.accessor.writeNumber(handle, value, corvane.OdIndex(NUMBERS, sub), bits))
            self.assertEqual(self.ok(self.accessor.readNumber(handle, corvane.OdIndex(NUMBERS, sub))), value)
        missing = self.accessor.readNumber(handle, corvane.OdIndex(0x5FFF, 0))
        self.assertEqual(missing.getErrorCode(), corvane.CrvErrorCode_ODDoesNotExist)
        self.assertEqual(self.accessor.setBusState(self.bus, "OP").getErrorCode(),
                         corvane.CrvErrorCode_InvalidArguments)
        for state in ("SAFE-OPERATIONAL", "OPERATIONAL"):
            self.ok(self.accessor.setBusState(self.bus, state))
            self.assertEqual(self.ok(self.accessor.getDeviceState(handle)), state)
        self.assertEqual(self.ok(self.accessor.readNumber(handle, corvane.OdIndex(NUMBERS, 2))), 0x1234)
        self.ok(self.accessor.setBusState(self.bus, "PRE-OPERATIONAL"))

    def test_strix_upload_with_progress(self) -> None:
        corvane = self.corvane

        class Transfer(corvane.CrvDataTransferCallback):
            def __init__(self):
                super().__init__()
                self.infos = []

            def callback(self, info, data):
                self.infos.append(info)
                return corvane.ResultVoid()

        handle = self.connect(2)
        transfer = Transfer()
        self.ok(self.accessor.uploadStrix(handle, bytes(range(256)) * 4, transfer))
        self.assertEqual(transfer.infos[0], corvane.DataTransferInfo_Init)
        self.assertIn(corvane.DataTransferInfo_Progress, transfer.infos)
        self.assertIn(corvane.DataTransferInfo_Reboot, transfer.infos)
        self.assertIn(corvane.DataTransferInfo_Finished, transfer.infos)
        self.assertEqual(self.ok(self.accessor.getDeviceName(handle)), "Corvane SimDrive")


# Outside the lab only the test that makes it runs, inside it only the tests against it.
load_tests = load_tests_of(bool(LAB), EtherCATFromPython, InPrivateNetwork)


if __name__ == "__main__":
    unittest.main()
