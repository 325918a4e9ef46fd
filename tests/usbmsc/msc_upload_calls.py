"""Calls that an upload's callback makes into the accessor on the mass-storage bus, against the simulated
mass-storage drives (sim.msc_drive, two of them) in a fixture tree of their own.

At a report of an upload of the first drive (Init, Progress, Reboot) the callback reads, reads a text,
writes or asks the state of that drive ("own") or of the second drive ("other"). The table and the verdict
are support.upload_callback_calls: the call answers success or a clear error, never a failure of the
drive's files, and the upload answers, reports and leaves both drives as the same upload without the call.
Each pairing runs in a program of its own (exit_support.run_pairings).

CORVANE_UPLOAD_CALLS chooses the pairings: empty, a few (DEFAULT_PAIRINGS); "all", every one (40); else a
regular expression over the names msc/upload/report/call/target. The simulator needs fanotify permission
events (root, as CI has)."""

import json
import os
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python", "tests"))

from exit_support import run_pairings  # noqa: E402
from msc_exit import MscSimulator  # noqa: E402
from support import failed_upload  # noqa: E402
from support import upload_callback_calls as calls  # noqa: E402

UPLOADS = ("firmware", "strix")
# A Strix program is written in the firmware, without a reboot.
REPORTS_OF = {"strix": ("Init", "Progress")}
DEFAULT_PAIRINGS = ["msc/firmware/Progress/read/own", "msc/firmware/Reboot/text read/own",
                    "msc/firmware/Progress/state/other", "msc/strix/Progress/write/own"]
# The device numbers under which a scan reports the simulator's two drives.
DRIVES = (2 * 65536 + 1005, 3 * 65536 + 1005)
PAIRING_TIMEOUT_S = 120


def names(chosen):
    return calls.names(("msc",), UPLOADS, chosen, DEFAULT_PAIRINGS, reports_of=REPORTS_OF)


class MscUploadCalls(unittest.TestCase):
    def test_a_call_from_an_upload_report_leaves_the_upload_and_the_drives_as_they_were(self):
        cases = names(os.environ.get("CORVANE_UPLOAD_CALLS", ""))
        self.assertTrue(cases, "CORVANE_UPLOAD_CALLS chooses no pairing")
        with tempfile.TemporaryDirectory(prefix="corvane-msc-calls-") as folder, MscSimulator(self, folder) as sim:
            saved = dict(os.environ)
            os.environ.update(sim.env, CORVANE_MSC_CONTROL=os.path.join(folder, "control.sock"))
            try:
                outcomes = run_pairings(f"import sys; sys.path.insert(0, {HERE!r}); import msc_upload_calls as t; "
                                        "t.pairing_child()", cases, PAIRING_TIMEOUT_S, say=True)
            finally:
                os.environ.clear()
                os.environ.update(saved)
        for case in cases:
            with self.subTest(case=case):
                self.assertEqual(outcomes[case], [])


class Lab:
    """The simulator's two drives on the mass-storage bus: the first is uploaded, the second is the other."""

    def __init__(self, accessor, bus):
        self.accessor, self.bus = accessor, bus
        self.undisturbed = {}

    def control(self, op, **kw):
        from sim.control import ControlClient
        client = ControlClient(os.environ["CORVANE_MSC_CONTROL"])
        try:
            return client(op, **kw)
        finally:
            client.close()

    def mode(self):
        return self.control("state")["drives"][0]["mode"]

    def firmware_running(self):
        deadline = time.monotonic() + 30
        while self.mode() != "firmware":
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def upload(self, upload, call=None, report=None, target=None):
        """One upload of the first drive, with both drives added and connected for it (and removed after it);
        answers its Outcome, or a text when the lab could not get that far."""
        accessor = self.accessor
        if not self.firmware_running():
            return "the drive does not run its firmware"
        found = accessor.scanDevices(self.bus, None)
        if found.hasError():
            return f"scanning: {found.getError()}"
        ids = {d.getDeviceId(): d for d in found.getResult()}
        if any(number not in ids for number in DRIVES):
            return f"the scan found {sorted(ids)}"
        handles = []
        try:
            for number in DRIVES:
                added = accessor.addDevice(ids[number])
                if added.hasError():
                    return f"adding {number}: {added.getError()}"
                handles.append(added.getResult())
                connected = accessor.connectDevice(handles[-1])
                if connected.hasError():
                    return f"connecting {number}: {connected.getError()}"
            own, other = handles
            import corvane_python_3_12 as corvane
            product_code = accessor.readNumber(own, corvane.OdIndex(0x1018, 2))
            if product_code.hasError():
                return f"reading the product code: {product_code.getError()}"
            image = failed_upload.sized_firmware_image(4096, product_code.getResult(), slots=True)

            def run(callback):
                if upload == "strix":
                    return accessor.uploadStrix(own, bytes((i * 7) & 0xFF for i in range(2500)), callback)
                return accessor.uploadFirmware(own, image, callback)

            return calls.run_upload(accessor, own, run, call, report, {"own": own, "other": other}.get(target),
                                    mode=self.mode, other=other)
        finally:
            for handle in handles:
                accessor.disconnectDevice(handle)
                accessor.removeDevice(handle)

    def pairing(self, case):
        _, upload, report, call, target = case.split("/")
        if upload not in self.undisturbed:
            self.undisturbed[upload] = self.upload(upload)
        undisturbed = self.undisturbed[upload]
        if isinstance(undisturbed, str):
            return [f"without a call: {undisturbed}"]
        disturbed = self.upload(upload, call, report, target)
        if isinstance(disturbed, str):
            return [disturbed]
        return calls.verdict(undisturbed, disturbed, call, target)


def pairing_child():
    """The program of the pairings: runs the pairings named in its arguments one after the other and prints
    on the standard error, before each, BEGIN and its name, and after it, PAIRING and a JSON object."""
    import corvane_python_3_12 as corvane
    accessor = corvane.getCorvaneAccessor()
    accessor.setLoggingLevel(corvane.LogLevel_Warning)
    listed = accessor.listAvailableBusHardware()
    assert not listed.hasError(), listed.getError()
    bus = next(b for b in listed.getResult() if b.getProtocol() == "MSC")
    opened = accessor.openBusHardwareWithProtocol(bus, corvane.BusHardwareOptions())
    assert not opened.hasError(), opened.getError()
    lab = Lab(accessor, bus)
    for case in sys.argv[1:]:
        began = time.monotonic()
        print("BEGIN " + case, file=sys.stderr, flush=True)
        problems = lab.pairing(case)
        print("PAIRING " + json.dumps({"case": case, "problems": problems,
                                       "seconds": round(time.monotonic() - began, 1)}), file=sys.stderr, flush=True)


if __name__ == "__main__":
    unittest.main()
