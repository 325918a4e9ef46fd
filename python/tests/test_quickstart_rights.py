"""The quickstart program on a machine where it may not open raw sockets (not root, no CAP_NET_RAW): the
scan finds nothing and the program says why, and naming the drive with --drive needs no such right.

Each case runs examples/quickstart.py with CAP_NET_RAW dropped (setpriv) in a private network with one
simulated drive."""

import os
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

from sim.netns import NetLab

QUICKSTART = Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"
WITHOUT_RAW_SOCKETS = ["setpriv", "--inh-caps=-net_raw", "--bounding-set=-net_raw", "--"]


class QuickstartWithoutRawSockets(unittest.TestCase):
    def setUp(self) -> None:
        if os.geteuid() != 0:
            self.skipTest("private networks need root")
        self.assertIsNotNone(shutil.which("setpriv"), "setpriv (util-linux) is missing")

    def test_cases(self) -> None:
        with NetLab(drives=1) as lab:
            lab.start_sims()
            cases = [
                # arguments, exit status, what the output must say
                ([], 1, "which this program may not open: run it as root or give python3.12 CAP_NET_RAW"),
                (["--drive", lab.drive_ips[0]], 0, "disconnected and closed"),
            ]
            for args, status, text in cases:
                with self.subTest(args=args):
                    done = lab.run([*WITHOUT_RAW_SOCKETS, sys.executable, str(QUICKSTART), *args],
                                   check=False, stderr=subprocess.STDOUT, capture_output=False,
                                   stdout=subprocess.PIPE, timeout=300)
                    self.assertEqual(done.returncode, status, done.stdout)
                    self.assertIn(text, done.stdout)


if __name__ == "__main__":
    unittest.main()
