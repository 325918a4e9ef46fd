"""Calls that an upload's callback makes into the accessor, from Python over Modbus RTU on a serial line and
over the virtual COM port of the USB bus (simulated drives on pseudo-terminals, found through fixture trees
of device nodes and sysfs).

At a report of an upload of the first drive (Init, Progress, Reboot) the callback reads, reads a text, writes
or asks the state of that drive ("own") or of the second drive of the bus ("other": on the RTU line, or on
another virtual COM port of the USB bus). The
table and the verdict are support.upload_callback_calls: the call answers success or a clear error, never a
failure of the wire, and the upload answers, reports and leaves both drives as the same upload without the
call. The RTU drive's bootloader answers object access on the line, and the upload's blocks go through its
objects; the virtual COM port's bootloader answers only command blocks in OL frames. The pairings of a bus
run in a program of their own (exit_support.run_pairings).

Beside them: a drive that was left in its bootloader is found there by a connect (ConnectedBootloader), as
the connection check finds it, and a reboot or a new upload brings it back into its firmware; and a drive
that restarted into its bootloader behind its connected device is rebooted from there by a reboot, which
answers success only when the drive restarted.

CORVANE_SERIAL_UPLOAD_CALLS chooses the pairings: empty, a few (DEFAULT_PAIRINGS); "all", every pairing of
both buses (144 and the two drives left in their bootloaders, some twenty minutes: by hand); else a
regular expression over the names bus/upload/report/call/target, bus/left in its bootloader and
bus/restarted into its bootloader ("rtu/blocks/Progress/.*", "vcp/left.*")."""

from __future__ import annotations

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python", "tests"))
sys.path.insert(0, os.path.join(HERE, ".."))

from exit_support import assert_pairings, rtu_fixture, vcp_fixture  # noqa: E402
from sim.process import SimProcess  # noqa: E402

# The buses: RTU with two drives on its line (slave addresses 1 and 2), the USB bus with two drives, each on
# a virtual COM port of its own.
BUSES = ("rtu", "vcp")
UPLOADS = ("file", "blocks", "strix")
# A read over RTU, whose bootloader answers it, and one over the virtual COM port, whose bootloader would
# leave it unanswered on the line; each drive left in its bootloader (found by an object read on RTU, by the
# bootloader's version query on the virtual COM port).
DEFAULT_PAIRINGS = ["rtu/blocks/Progress/read/own", "rtu/left in its bootloader", "rtu/restarted into its bootloader",
                    "vcp/blocks/Progress/text read/own", "vcp/left in its bootloader",
                    "vcp/restarted into its bootloader"]
SIM_ARGS = {"rtu": ("--pty-rtu", "--rtu-addresses", "1,2", "--sampler", "none", "--reboot-time", "0.3"),
            "vcp": ("--pty-ol", "2", "--sampler", "none", "--reboot-time", "0.3")}
# How long one pairing may take in its program: a block upload over RTU waits some seconds for the drive's
# bootloader to settle (its connection check), the first pairing of a bus and upload runs it twice.
PAIRING_TIMEOUT_S = 240


def names(chosen: str) -> list[str]:
    from support.upload_calls_lab import choose
    return [case for bus in BUSES for case in choose(bus, UPLOADS, chosen, DEFAULT_PAIRINGS, restarted=True)]


class SerialUploadCalls(unittest.TestCase):
    def test_a_call_from_an_upload_report_leaves_the_upload_and_the_line_as_they_were(self):
        cases = names(os.environ.get("CORVANE_SERIAL_UPLOAD_CALLS", ""))
        self.assertTrue(cases, "CORVANE_SERIAL_UPLOAD_CALLS chooses no pairing")
        for bus in BUSES:
            chosen = [case for case in cases if case.startswith(bus + "/")]
            if chosen:
                self.run_on_line(bus, chosen)

    def run_on_line(self, bus: str, cases: list[str]) -> None:
        """Runs the cases in programs against the simulated drives of the bus on a pseudo-terminal, found
        through a fixture tree."""
        sim = SimProcess(*SIM_ARGS[bus])
        self.addCleanup(sim.stop)
        folder = tempfile.TemporaryDirectory(prefix=f"corvane-{bus}-calls-")
        self.addCleanup(folder.cleanup)
        if bus == "rtu":
            env, port = rtu_fixture(folder.name, sim.pty_rtu)
        else:
            env, port = vcp_fixture(folder.name, sim.pty_ol_path(0), sim.pty_ol_path(1)), "UsbRoot0"
        env.update(CORVANE_SERIAL_LAB_BUS=bus, CORVANE_SERIAL_LAB_PORT=port,
                   CORVANE_SERIAL_LAB_CONTROL=sim.last("control"))
        assert_pairings(self, CHILD, cases, PAIRING_TIMEOUT_S, env=env)


# The program of the pairings (exit_support.run_pairings runs it in python/tests).
CHILD = (f"import sys; sys.path[:0] = [{HERE!r}, {os.path.dirname(HERE)!r}]; "
         "import test_modbus_serial_upload_calls as t; t.pairing_child()")


def pairing_child():
    from support.upload_calls_lab import BusLab, run_pairings_child

    class Line(BusLab):
        """The bus of the lab with its two drives: the RTU line, or the USB bus (the drive on its first port
        first)."""

        BUS = os.environ["CORVANE_SERIAL_LAB_BUS"]
        OPTIONS = {"serial baud rate": "115200", "serial parity": "even"} if BUS == "rtu" else {}

        def __init__(self):
            from sim.control import ControlClient
            self.control = ControlClient(os.environ["CORVANE_SERIAL_LAB_CONTROL"])
            super().__init__()

        def find_bus(self, listed):
            protocol = "MODBUS RTU" if self.BUS == "rtu" else "MODBUS VCP"
            port = os.environ["CORVANE_SERIAL_LAB_PORT"]
            return next(b for b in listed if b.getProtocol() == protocol and b.getHardwareSpecifier() == port)

        def device_ids(self):
            if self.BUS == "rtu":
                return [self.corvane.DeviceId(self.bus, address, f"drive{address}") for address in (1, 2)]
            found = self.accessor.scanDevices(self.bus, None)
            if found.hasError() or found.getResult().size() != 2:
                return f"the scan of the USB bus answered {found.getError()} {found.getResult().size()} drive(s)"
            return sorted(found.getResult(), key=lambda device: device.getDeviceId())

        def first_drive(self):
            drives = self.control("state")["drives"]
            return drives["1"] if self.BUS == "rtu" else next(iter(drives.values()))

        def mode(self):
            return self.first_drive()["mode"]

        def reboots(self):
            return self.first_drive()["reboots"]

        def set_bootloader_version(self, version):
            self.control("identity", bootloader_version=version)

        def reboot_drive(self, bootloader):
            self.control("reboot", bootloader=bootloader)

    run_pairings_child(Line)


if __name__ == "__main__":
    unittest.main()
