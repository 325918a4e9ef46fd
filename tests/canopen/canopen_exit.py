"""A process that ends with a CANopen bus open (PEAK adapter, through the test build of its driver
library), a node connected, a sampler running and a scan in progress ends cleanly (exit status 0),
against simulated CANopen drives; so does one that ends with a long transfer in flight, within a second of
the interpreter's end, and one that ends with a reboot of the node in flight, the core's end never giving up
its wait; work that returned after the end began never answers Success. Run by CTest with the driver
stand-ins on the loader's path."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "tests"))

from exit_support import (CANOPEN_TRACE, CANOPEN_TRANSFERS, REBOOT, check_work_in_flight_ended,  # noqa: E402
                          child_command, run_each_scan, run_timed)
from sim.process import SimProcess  # noqa: E402

STANDINS = os.environ.get("CORVANE_STANDIN_DIR", "")
COMMAND = child_command("CANopen", 1, "--bus-name", "PEAK (IPEH-002021 PCAN_USBBUS1)",
                        "--option", "can adapter baud rate=500k",
                        "--option", "peak adapter bus number=81", "--tracked", "0x2500:1")


class CanOpenExit(unittest.TestCase):
    def setUp(self):
        self.assertTrue(STANDINS and STANDINS in os.environ.get("LD_LIBRARY_PATH", ""),
                        "needs the driver stand-ins on LD_LIBRARY_PATH (run through CTest)")
        folder = tempfile.TemporaryDirectory(prefix="corvane-can-exit-")
        self.addCleanup(folder.cleanup)
        socket_path = os.path.join(folder.name, "bus.sock")
        sim = SimProcess("--can-nodes", "1,2", "--can-socket", socket_path, "--sampler", "none")
        self.addCleanup(sim.stop)
        # The driver library lingers 300 ms in its teardown at exit: a plug-in thread that still calls it
        # then ends the process (the stand-in aborts), which a bare race would rarely show.
        self.env = dict(os.environ, CORVANE_CAN_SIM_SOCKET=socket_path, CORVANE_PCAN_CHANNELS="81",
                        CORVANE_PCAN_TEARDOWN_MS="300")

    def test_a_process_ends_cleanly_with_everything_open(self):
        run_each_scan(self, lambda c: subprocess.run(c, env=self.env, capture_output=True, text=True, timeout=300),
                      COMMAND)

    def test_a_transfer_in_flight_ends_with_the_process(self):
        # A read of the 65,535-byte object and a 1 MB write, each on a daemon thread and inside the plug-in
        # (it has logged through the callback) when the interpreter ends: the end stops it at its next
        # segment, so the process is gone well before the core's 2 s wait for a call in flight would end.
        for transfer in CANOPEN_TRANSFERS:
            with self.subTest(transfer=transfer):
                done, exited = run_timed(COMMAND + list(transfer) + list(CANOPEN_TRACE), self.env, 300)
                check_work_in_flight_ended(self, done, exited)

    def test_a_reboot_in_flight_ends_with_the_process(self):
        # The node stays away for 5 s after its reboot, longer than the core's end waits for a call.
        done, exited = run_timed(COMMAND + list(REBOOT) + list(CANOPEN_TRACE), self.env, 300)
        check_work_in_flight_ended(self, done, exited)


if __name__ == "__main__":
    unittest.main()
