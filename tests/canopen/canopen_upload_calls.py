"""Calls that an upload's callback makes into the accessor, from Python over CANopen through the KW USB-CAN
adapter (its line protocol on a pseudo-terminal of the simulator, found through a fixture tree of device
nodes and sysfs), against two simulated CANopen drives on one simulated CAN bus.

At a report of an upload of node 1 (Init, Progress, Reboot) the callback reads, reads a text, writes or asks
the state of that node ("own") or of node 2 ("other"). The table and the verdict are
support.upload_callback_calls: the call answers success or a clear error, never a failure of the wire, and
the upload answers, reports and leaves both drives as the same upload without the call. The drive's
bootloader answers SDOs on the bus, and the upload's blocks go through its objects. Beside them: a node left
in its bootloader is found there by a connect (ConnectedBootloader), and a reboot or a new upload brings it
back into its firmware; a node that restarted into its bootloader behind its connected device is rebooted
from there by a reboot, which answers success only when the node restarted.

CORVANE_CANOPEN_UPLOAD_CALLS chooses the pairings: empty, a few (DEFAULT_PAIRINGS); "all", every pairing
(72 and the node left in its bootloader, some seven minutes: by hand); else a regular expression over the
names canopen/upload/report/call/target, canopen/left in its bootloader and canopen/restarted into its
bootloader ("canopen/blocks/Progress/.*")."""

from __future__ import annotations

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python", "tests"))
sys.path.insert(0, os.path.join(HERE, ".."))

from exit_support import assert_pairings  # noqa: E402
from sim.process import SimProcess  # noqa: E402

NODES = (1, 2)
UPLOADS = ("file", "blocks", "strix")
DEFAULT_PAIRINGS = ["canopen/blocks/Progress/read/own", "canopen/blocks/Progress/state/other",
                    "canopen/left in its bootloader", "canopen/restarted into its bootloader"]
PAIRING_TIMEOUT_S = 240


def names(chosen: str) -> list[str]:
    from support.upload_calls_lab import choose
    return choose("canopen", UPLOADS, chosen, DEFAULT_PAIRINGS, restarted=True)


class CanOpenUploadCalls(unittest.TestCase):
    def test_a_call_from_an_upload_report_leaves_the_upload_and_the_bus_as_they_were(self):
        from canopen_e2e import make_fixture
        cases = names(os.environ.get("CORVANE_CANOPEN_UPLOAD_CALLS", ""))
        self.assertTrue(cases, "CORVANE_CANOPEN_UPLOAD_CALLS chooses no pairing")
        sim = SimProcess("--can-nodes", ",".join(map(str, NODES)), "--can-kw", "--sampler", "none",
                         "--reboot-time", "0.3")
        self.addCleanup(sim.stop)
        folder = tempfile.TemporaryDirectory(prefix="corvane-can-calls-")
        self.addCleanup(folder.cleanup)
        port = make_fixture(os.path.join(folder.name, "root"), sim.pty_kw)
        assert_pairings(self, CHILD, cases, PAIRING_TIMEOUT_S,
                        env=dict(CORVANE_TEST_DEV=os.path.join(folder.name, "root/dev"),
                                 CORVANE_TEST_SYS=os.path.join(folder.name, "root/sys"),
                                 CORVANE_CAN_LAB_PORT=port, CORVANE_CAN_LAB_CONTROL=sim.last("control")))


# The program of the pairings (exit_support.run_pairings runs it in python/tests).
CHILD = (f"import sys; sys.path[:0] = [{HERE!r}, {os.path.dirname(HERE)!r}]; "
         "import canopen_upload_calls as t; t.pairing_child()")


def pairing_child():
    from support.upload_calls_lab import BusLab, run_pairings_child

    class CanBus(BusLab):
        """The KW adapter's bus with nodes 1 and 2."""

        OPTIONS = {"can adapter baud rate": "1000k"}

        def __init__(self):
            from sim.control import ControlClient
            self.control = ControlClient(os.environ["CORVANE_CAN_LAB_CONTROL"])
            super().__init__()

        def find_bus(self, listed):
            port = os.environ["CORVANE_CAN_LAB_PORT"]
            return next(b for b in listed if b.getProtocol() == "CANopen" and b.getHardwareSpecifier() == port)

        def device_ids(self):
            return [self.corvane.DeviceId(self.bus, node, "") for node in NODES]

        def mode(self):
            return self.control("state")["drives"][str(NODES[0])]["mode"]

        def reboots(self):
            return self.control("state")["drives"][str(NODES[0])]["reboots"]

        def set_bootloader_version(self, version):
            self.control("identity", bootloader_version=version, drive=NODES[0])

        def reboot_drive(self, bootloader):
            self.control("reboot", bootloader=bootloader, drive=NODES[0])

    run_pairings_child(CanBus)


if __name__ == "__main__":
    unittest.main()
