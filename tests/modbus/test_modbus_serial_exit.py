"""A process that ends with a read of the simulated drive's 65,535-byte object in flight on a daemon thread,
over Modbus RTU on a serial line or over the virtual COM port of the USB bus (simulated drives on
pseudo-terminals, found through fixture trees of device nodes and sysfs), ends cleanly within a second of
the interpreter's end: the end abandons the frame in flight and closes the port (the plug-in says so on its
log, which the program shows at Trace). The program runs twice on one line; the second run finds no
garbage on it (the first run's end left the tail of an answer there)."""

from __future__ import annotations

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "tests"))

from exit_support import (SERIAL_ABANDONED, check_read_in_flight_ended, rtu_command, rtu_fixture,  # noqa: E402
                          run_timed, vcp_command, vcp_fixture)
from sim.process import SimProcess  # noqa: E402

# Two runs on one line: the second one's first requests meet whatever the first one's end left behind.
RUNS = 2


class ModbusSerialExit(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="corvane-serial-exit-")
        self.addCleanup(folder.cleanup)
        self.root = os.path.join(folder.name, "root")

    def run_twice(self, command: list[str], env: dict[str, str]) -> None:
        for run in range(RUNS):
            with self.subTest(run=run):
                done, exited = run_timed(command, dict(os.environ, **env), 300)
                check_read_in_flight_ended(self, done, exited, SERIAL_ABANDONED)

    def test_an_rtu_read_in_flight_ends_with_the_process(self):
        sim = SimProcess("--pty-rtu", "--sampler", "none")
        self.addCleanup(sim.stop)
        env, port = rtu_fixture(self.root, sim.pty_rtu)
        self.run_twice(rtu_command(port), env)

    def test_a_vcp_read_in_flight_ends_with_the_process(self):
        sim = SimProcess("--pty-ol", "1", "--sampler", "none")
        self.addCleanup(sim.stop)
        self.run_twice(vcp_command(), vcp_fixture(self.root, sim.pty_ol_path(0)))


if __name__ == "__main__":
    unittest.main()
