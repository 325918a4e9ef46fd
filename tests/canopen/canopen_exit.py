"""A process that ends with a CANopen bus open (PEAK adapter, through the test build of its driver
library), a node connected, a sampler running and a scan in progress ends cleanly (exit status 0),
against simulated CANopen drives; so does one that ends with a long transfer in flight, which the end stops
at its next SDO exchange, and one that ends with a reboot of the node in flight, the core's end never giving
up its wait; work that returned after the end began never answers Success. The plug-in's clock runs at a
tenth of real time (exit_support.CANOPEN_CLOCK), so that a simulator starved on a busy machine still answers
the connect's reads; no verdict rests on how long the end takes in real time. Run by CTest with the driver
stand-ins on the loader's path."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "tests"))

from exit_support import (CANOPEN_CLOCK, CANOPEN_TRACE, CANOPEN_TRANSFERS, REBOOT, canopen_stopped,  # noqa: E402
                          check_read_in_flight_ended, check_work_in_flight_ended, child_command, run_each_scan,
                          run_timed)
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
                        CORVANE_PCAN_TEARDOWN_MS="300", **CANOPEN_CLOCK)

    def test_a_process_ends_cleanly_with_everything_open(self):
        run_each_scan(self, lambda c: subprocess.run(c, env=self.env, capture_output=True, text=True, timeout=300),
                      COMMAND)

    def test_a_transfer_in_flight_ends_with_the_process(self):
        # A read of the 65,535-byte object and a 1 MB write, each on a daemon thread and inside the plug-in
        # (it has logged through the callback) when the interpreter ends: the plug-in says that the end
        # stopped the transfer's SDO exchange, and the call returns within the core's wait for a call in
        # flight, which a transfer that ran on (seconds more) would outlast.
        for transfer in CANOPEN_TRANSFERS:
            with self.subTest(transfer=transfer):
                done, exited = run_timed(COMMAND + list(transfer) + list(CANOPEN_TRACE), self.env, 300)
                check_read_in_flight_ended(self, done, exited, canopen_stopped(transfer))

    def test_a_reboot_in_flight_ends_with_the_process(self):
        # The node stays away for 5 s after its reboot, longer than the core's end waits for a call.
        done, exited = run_timed(COMMAND + list(REBOOT) + list(CANOPEN_TRACE), self.env, 300)
        check_work_in_flight_ended(self, done, exited)


if __name__ == "__main__":
    unittest.main()
