"""A process that ends with a CANopen bus open (PEAK adapter, through the test build of its driver
library), a node connected, a sampler running and a scan in progress ends cleanly (exit status 0),
against simulated CANopen drives. Run by CTest with the driver stand-ins on the loader's path."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "tests"))

from exit_support import child_command, run_each_scan  # noqa: E402
from sim.process import SimProcess  # noqa: E402

STANDINS = os.environ.get("CORVANE_STANDIN_DIR", "")


class CanOpenExit(unittest.TestCase):
    def test_a_process_ends_cleanly_with_everything_open(self):
        self.assertTrue(STANDINS and STANDINS in os.environ.get("LD_LIBRARY_PATH", ""),
                        "needs the driver stand-ins on LD_LIBRARY_PATH (run through CTest)")
        import subprocess
        with tempfile.TemporaryDirectory(prefix="corvane-can-exit-") as folder:
            socket_path = os.path.join(folder, "bus.sock")
            sim = SimProcess("--can-nodes", "1,2", "--can-socket", socket_path, "--sampler", "none")
            try:
                # The driver library lingers 300 ms in its teardown at exit: a plug-in thread that still
                # calls it then ends the process (the stand-in aborts), which a bare race would rarely show.
                env = dict(os.environ, CORVANE_CAN_SIM_SOCKET=socket_path, CORVANE_PCAN_CHANNELS="81",
                           CORVANE_PCAN_TEARDOWN_MS="300")
                command = child_command("CANopen", 1, "--bus-name", "PEAK (IPEH-002021 PCAN_USBBUS1)",
                                        "--option", "can adapter baud rate=500k",
                                        "--option", "peak adapter bus number=81", "--tracked", "0x2500:1")
                run_each_scan(self, lambda c: subprocess.run(c, env=env, capture_output=True, text=True, timeout=300),
                              command)
            finally:
                sim.stop()


if __name__ == "__main__":
    unittest.main()
