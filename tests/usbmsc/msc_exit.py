"""A process that ends with the mass-storage bus open, a drive connected, a sampler running and a scan in
progress ends cleanly (exit status 0), against the simulated mass-storage drives (sim.msc_drive) in a
fixture tree of their own, which the plug-in reads through the test hooks; so does one that ends with a
byte read of the 65,535-byte object (254 element exchanges through the drive's files) in flight, the core's
end never giving up its wait; and so do ones that end at a random moment inside a Strix upload or a
firmware upload (exit_support.MSC_UPLOADS), which must not answer Success after the end began. The simulator
needs fanotify permission events (root, as CI has)."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python", "tests"))

from exit_support import (LARGE_READ, MSC_STOPPED, MSC_UPLOADS, USB_TRACE, check_read_in_flight_ended,  # noqa: E402
                          check_work_in_flight_ended, child_command, run_each_scan, run_timed)

FIRST_DRIVE = 2 * 65536 + 1005    # the device number under which a scan reports the simulator's first drive


COMMAND = child_command("MSC", FIRST_DRIVE, "--from-scan", "--tracked", "0x2500:4")


class MscSimulator:
    """The simulated drives in a fixture tree under folder, for the duration of a with block; env is the
    environment that points the plug-ins at the tree. extra: further options of the simulator."""

    def __init__(self, test: unittest.TestCase, folder: str, extra: tuple[str, ...] = ()):
        self.test = test
        self.folder = folder
        self.extra = extra
        self.env: dict[str, str] = {}

    def __enter__(self) -> "MscSimulator":
        self.sim = subprocess.Popen([sys.executable, "-m", "sim.msc_drive", "--root", os.path.join(self.folder, "tree"),
                                     "--control", os.path.join(self.folder, "control.sock"), "--drives", "2",
                                     "--duration", "600", *self.extra],
                                    cwd=os.path.join(HERE, ".."), stdout=subprocess.PIPE, text=True)
        try:
            tree = None
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                line = self.sim.stdout.readline()
                self.test.assertTrue(line, "the simulated drives ended before they were ready")
                word, _, rest = line.strip().partition(" ")
                self.test.assertNotEqual(word, "unavailable", rest)
                if word == "root":
                    tree = rest
                if word == "ready":
                    break
            self.test.assertIsNotNone(tree)
        except BaseException:
            self.__exit__()
            raise
        self.env = dict(os.environ, CORVANE_TEST_SYS=f"{tree}/sys", CORVANE_TEST_DEV=f"{tree}/dev",
                        CORVANE_TEST_PROC=f"{tree}/proc", CORVANE_TEST_LOCK_FOLDER=f"{tree}/lock")
        return self

    def __exit__(self, *exc) -> None:
        self.sim.terminate()
        try:
            self.sim.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.sim.kill()
            self.sim.wait()
        self.sim.stdout.close()


class MscExit(unittest.TestCase):
    def test_a_process_ends_cleanly_with_everything_open(self):
        with tempfile.TemporaryDirectory(prefix="corvane-msc-exit-") as folder, MscSimulator(self, folder) as sim:
            run_each_scan(self, lambda c: subprocess.run(c, env=sim.env, capture_output=True, text=True, timeout=300),
                          COMMAND)

    def test_a_read_in_flight_ends_with_the_process(self):
        # The byte read of the 65,535-byte object goes element by element, each an exchange through the
        # drive's files: the end stops it at its next element.
        with tempfile.TemporaryDirectory(prefix="corvane-msc-exit-") as folder, MscSimulator(self, folder) as sim:
            done, exited = run_timed(COMMAND + list(LARGE_READ) + list(USB_TRACE), sim.env, 300)
            check_read_in_flight_ended(self, done, exited, MSC_STOPPED)

    def test_an_upload_ends_with_the_process_at_a_random_moment(self):
        # Each upload against drives of its own: a firmware upload that the end stopped leaves the drive in
        # its bootloader.
        for upload in MSC_UPLOADS:
            with self.subTest(upload=upload), tempfile.TemporaryDirectory(prefix="corvane-msc-exit-") as folder, \
                    MscSimulator(self, folder) as sim:
                done, exited = run_timed(COMMAND + list(upload) + list(USB_TRACE), sim.env, 300)
                check_work_in_flight_ended(self, done, exited)


if __name__ == "__main__":
    unittest.main()
