"""A process that ends with the mass-storage bus open, a drive connected, a sampler running and a scan in
progress ends cleanly (exit status 0), against the simulated mass-storage drives (sim.msc_drive) in a
fixture tree of their own, which the plug-in reads through the test hooks. The simulator needs fanotify
permission events (root, as CI has)."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python", "tests"))

from exit_support import child_command, run_each_scan  # noqa: E402

FIRST_DRIVE = 2 * 65536 + 1005    # the device number under which a scan reports the simulator's first drive


class MscExit(unittest.TestCase):
    def test_a_process_ends_cleanly_with_everything_open(self):
        with tempfile.TemporaryDirectory(prefix="corvane-msc-exit-") as folder:
            sim = subprocess.Popen([sys.executable, "-m", "sim.msc_drive", "--root", os.path.join(folder, "tree"),
                                    "--control", os.path.join(folder, "control.sock"), "--drives", "2",
                                    "--duration", "600"],
                                   cwd=os.path.join(HERE, ".."), stdout=subprocess.PIPE, text=True)
            try:
                tree = None
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    line = sim.stdout.readline()
                    self.assertTrue(line, "the simulated drives ended before they were ready")
                    word, _, rest = line.strip().partition(" ")
                    self.assertNotEqual(word, "unavailable", rest)
                    if word == "root":
                        tree = rest
                    if word == "ready":
                        break
                self.assertIsNotNone(tree)
                env = dict(os.environ, CORVANE_TEST_SYS=f"{tree}/sys", CORVANE_TEST_DEV=f"{tree}/dev",
                           CORVANE_TEST_PROC=f"{tree}/proc", CORVANE_TEST_LOCK_FOLDER=f"{tree}/lock")
                run_each_scan(self, lambda c: subprocess.run(c, env=env, capture_output=True, text=True, timeout=300),
                              child_command("MSC", FIRST_DRIVE, "--from-scan", "--tracked", "0x2500:4"))
            finally:
                sim.terminate()
                try:
                    sim.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    sim.kill()
                    sim.wait()


if __name__ == "__main__":
    unittest.main()
