"""Calls that an upload's callback makes into the accessor on the mass-storage bus, against the simulated
mass-storage drives (sim.msc_drive, two of them) in a fixture tree of their own.

At a report of an upload of the first drive (Init, Progress, Reboot) the callback reads, reads a text,
writes or asks the state of that drive ("own") or of the second drive ("other"). The table and the verdict
are support.upload_callback_calls: the call answers success or a clear error, never a failure of the
drive's files, and the upload answers, reports and leaves both drives as the same upload without the call.
Each pairing runs in a program of its own (exit_support.run_pairings).

Beside them: a drive that restarted into its bootloader behind its connected device is rebooted from there
by a reboot, which answers success only when the drive restarted; also when its volume came back under
another mount path.

CORVANE_UPLOAD_CALLS chooses the pairings: empty, a few (DEFAULT_PAIRINGS); "all", every one (41); else a
regular expression over the names msc/upload/report/call/target and msc/restarted into its bootloader. The
simulator needs fanotify permission events (root, as CI has)."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python", "tests"))

from exit_support import assert_pairings  # noqa: E402
from msc_exit import MscSimulator  # noqa: E402
from support import failed_upload  # noqa: E402
from support import upload_callback_calls as calls  # noqa: E402

UPLOADS = ("firmware", "strix")
# A Strix program is written in the firmware, without a reboot.
REPORTS_OF = {"strix": ("Init", "Progress")}
DEFAULT_PAIRINGS = ["msc/firmware/Progress/read/own", "msc/firmware/Reboot/text read/own",
                    "msc/firmware/Progress/state/other", "msc/strix/Progress/write/own",
                    "msc/restarted into its bootloader"]
# The device numbers under which a scan reports the simulator's two drives.
DRIVES = (2 * 65536 + 1005, 3 * 65536 + 1005)
PAIRING_TIMEOUT_S = 120


def names(chosen):
    from support.upload_calls_lab import choose
    return choose("msc", UPLOADS, chosen, DEFAULT_PAIRINGS, left=False, restarted=True, reports_of=REPORTS_OF)


class MscUploadCalls(unittest.TestCase):
    def test_a_call_from_an_upload_report_leaves_the_upload_and_the_drives_as_they_were(self):
        cases = names(os.environ.get("CORVANE_UPLOAD_CALLS", ""))
        self.assertTrue(cases, "CORVANE_UPLOAD_CALLS chooses no pairing")
        with tempfile.TemporaryDirectory(prefix="corvane-msc-calls-") as folder, MscSimulator(self, folder) as sim:
            assert_pairings(self, f"import sys; sys.path.insert(0, {HERE!r}); import msc_upload_calls as t; "
                            "t.pairing_child()", cases, PAIRING_TIMEOUT_S,
                            env=dict(sim.env, CORVANE_MSC_CONTROL=os.path.join(folder, "control.sock")))

    def test_a_drive_that_came_back_under_another_mount_path_is_found_by_its_key(self):
        # Every restart mounts the volume under a new path: the drive that restarted into its bootloader
        # behind its connected device is no longer where the device's id says, and its reboot finds it.
        case = "msc/restarted into its bootloader"
        with tempfile.TemporaryDirectory(prefix="corvane-msc-calls-") as folder, \
                MscSimulator(self, folder, ("--new-mount-after-reboot",)) as sim:
            assert_pairings(self, f"import sys; sys.path.insert(0, {HERE!r}); import msc_upload_calls as t; "
                            "t.pairing_child()", [case], PAIRING_TIMEOUT_S,
                            env=dict(sim.env, CORVANE_MSC_CONTROL=os.path.join(folder, "control.sock")))


def pairing_child():
    import corvane_python_3_12 as corvane
    from support.upload_calls_lab import BusLab, run_pairings_child

    class Lab(BusLab):
        """The simulator's two drives on the mass-storage bus, opened once for all pairings: the first is
        uploaded, the second is the other."""

        def __init__(self):
            super().__init__()
            opened = self.accessor.openBusHardwareWithProtocol(self.bus, corvane.BusHardwareOptions())
            assert not opened.hasError(), opened.getError()

        def find_bus(self, listed):
            return next(b for b in listed if b.getProtocol() == "MSC")

        def control(self, op, **kw):
            from sim.control import ControlClient
            client = ControlClient(os.environ["CORVANE_MSC_CONTROL"])
            try:
                return client(op, **kw)
            finally:
                client.close()

        def mode(self):
            """The first drive's mode as the host finds it: its volume leaves at a restart and comes back
            after the drive's mode changed, and until the simulator says it is back the drive is "rebooting"
            (a call made in between finds no drive: a real drive away from the bus is not there either)."""
            drive = self.control("state")["drives"][0]
            return drive["mode"] if drive["present"] else "rebooting"

        def reboots(self):
            return self.control("state")["drives"][0]["reboots"]

        def reboot_drive(self, bootloader):
            self.control("reboot", bootloader=bootloader)

        def set_bootloader_version(self, version):
            """The simulated mass-storage drive has no bootloader version to choose."""

        def firmware_running(self):
            return self.wait_for_mode("firmware")

        def open(self):
            """The bus stays open: the drives as a scan finds them."""
            found = self.accessor.scanDevices(self.bus, None)
            if found.hasError():
                return f"scanning: {found.getError()}"
            ids = {d.getDeviceId(): d for d in found.getResult()}
            if any(number not in ids for number in DRIVES):
                return f"the scan found {sorted(ids)}"
            return [ids[number] for number in DRIVES]

        def release(self):
            for handle in self.handles:
                self.accessor.disconnectDevice(handle)
                self.accessor.removeDevice(handle)
            self.handles = []

        def firmware(self, handle):
            product_code = self.accessor.readNumber(handle, corvane.OdIndex(0x1018, 2))
            if product_code.hasError():
                return f"reading the product code: {product_code.getError()}"
            return failed_upload.sized_firmware_image(4096, product_code.getResult(), slots=True)

    run_pairings_child(Lab)


if __name__ == "__main__":
    unittest.main()
