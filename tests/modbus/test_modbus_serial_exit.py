"""A process that ends with a read of the simulated drive's 65,535-byte object in flight on a daemon thread,
over Modbus RTU on a serial line or over the virtual COM port of the USB bus (simulated drives on
pseudo-terminals, found through fixture trees of device nodes and sysfs), ends cleanly within a second of
the interpreter's end: the end abandons the frame in flight and closes the port (the plug-in says so on its
log, which the program shows at Trace). The program runs twice on one line; the second run finds no
garbage on it (the first run's end left the tail of an answer there). So does a process that ends at a
random moment inside a write or an upload (a Strix program over the RTU line, a firmware image over the
virtual COM port; exit_stress.py runs each work on both, one run after another on a line), which must not
answer Success after the end began; each on a line of its own."""

from __future__ import annotations

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "tests"))

from exit_support import (LARGE_READ, SERIAL_ABANDONED, SERIAL_FIRMWARE, SERIAL_STRIX,  # noqa: E402
                          SERIAL_WRITE, VCP_SIM, check_read_in_flight_ended, check_work_in_flight_ended,
                          rtu_command, rtu_fixture, run_timed, vcp_command, vcp_fixture)
from sim.process import SimProcess  # noqa: E402


# Two runs on one line: the second one's first requests meet whatever the first one's end left behind.
RUNS = 2


class ModbusSerialExit(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="corvane-serial-exit-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def rtu_line(self, name: str):
        """A simulated drive on an RTU line of its own: the command for the work on it, and its environment."""
        sim = SimProcess("--pty-rtu", "--sampler", "none")
        self.addCleanup(sim.stop)
        env, port = rtu_fixture(os.path.join(self.folder, name), sim.pty_rtu)
        return (lambda work: rtu_command(port, work)), env

    def vcp_line(self, name: str):
        sim = SimProcess(*VCP_SIM)
        self.addCleanup(sim.stop)
        return vcp_command, vcp_fixture(os.path.join(self.folder, name), sim.pty_ol_path(0))

    def run_on_lines(self, line, upload: tuple[str, ...]) -> None:
        """The read ended at its first log record, twice on one line; then the write and the upload, each
        on a line of its own, at a random moment."""
        command, env = line("read")
        for run in range(RUNS):
            with self.subTest(run=run):
                done, exited = run_timed(command(LARGE_READ), dict(os.environ, **env), 300)
                check_read_in_flight_ended(self, done, exited, SERIAL_ABANDONED)
        for work in (SERIAL_WRITE, upload):
            with self.subTest(work=work):
                command, env = line(work[1].partition(":")[0])
                done, exited = run_timed(command(work), dict(os.environ, **env), 300)
                check_work_in_flight_ended(self, done, exited)

    def test_an_rtu_read_or_write_or_upload_in_flight_ends_with_the_process(self):
        self.run_on_lines(self.rtu_line, SERIAL_STRIX)

    def test_a_vcp_read_or_write_or_upload_in_flight_ends_with_the_process(self):
        self.run_on_lines(self.vcp_line, SERIAL_FIRMWARE)

if __name__ == "__main__":
    unittest.main()
