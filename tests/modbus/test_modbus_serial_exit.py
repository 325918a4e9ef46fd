"""A process that ends with a read of the simulated drive's 65,535-byte object in flight on a daemon thread,
over Modbus RTU on a serial line or over the virtual COM port of the USB bus (simulated drives on
pseudo-terminals, found through fixture trees of device nodes and sysfs), ends cleanly within a second of
the interpreter's end: the end abandons the frame in flight and closes the port (the plug-in says so on its
log, which the program shows at Trace). So does one that ends at a random moment inside a write or an
upload (a Strix program over the RTU line, a firmware image over the virtual COM port; exit_stress.py runs
each work on both), which must not answer Success after the end began. The runs follow one another on one
line: each run after the first finds no garbage on it (an end leaves the tail of an answer there); the
firmware upload, which leaves the drive in its bootloader, comes last."""

from __future__ import annotations

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "tests"))

from exit_support import (LARGE_READ, SERIAL_ABANDONED, SERIAL_FIRMWARE, SERIAL_STRIX, SERIAL_WRITE, VCP_SIM,  # noqa: E402
                          check_read_in_flight_ended, check_work_in_flight_ended, rtu_command, rtu_fixture, run_timed,
                          vcp_command, vcp_fixture)
from sim.process import SimProcess  # noqa: E402


class ModbusSerialExit(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="corvane-serial-exit-")
        self.addCleanup(folder.cleanup)
        self.root = os.path.join(folder.name, "root")

    def run_in_turn(self, command, env: dict[str, str], upload: tuple[str, ...]) -> None:
        """The read ended at its first log record, then the write and the upload at a random moment."""
        for work in (LARGE_READ, SERIAL_WRITE, upload):
            with self.subTest(work=work):
                done, exited = run_timed(command(work), dict(os.environ, **env), 300)
                if work == LARGE_READ:
                    check_read_in_flight_ended(self, done, exited, SERIAL_ABANDONED)
                else:
                    check_work_in_flight_ended(self, done, exited)

    def test_an_rtu_read_or_write_or_upload_in_flight_ends_with_the_process(self):
        sim = SimProcess("--pty-rtu", "--sampler", "none")
        self.addCleanup(sim.stop)
        env, port = rtu_fixture(self.root, sim.pty_rtu)
        self.run_in_turn(lambda work: rtu_command(port, work), env, SERIAL_STRIX)

    def test_a_vcp_read_or_write_or_upload_in_flight_ends_with_the_process(self):
        sim = SimProcess(*VCP_SIM)
        self.addCleanup(sim.stop)
        self.run_in_turn(vcp_command, vcp_fixture(self.root, sim.pty_ol_path(0)), SERIAL_FIRMWARE)

if __name__ == "__main__":
    unittest.main()
