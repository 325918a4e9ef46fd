"""A process that ends with an EtherCAT bus open in OPERATIONAL (the network's threads exchanging process
data), a drive connected, a sampler running and a scan in progress ends cleanly, against the simulated slave
segment on a veth pair in a private network namespace; and with a 1 MB write in flight on a daemon thread
and the plug-in's log at Trace through a logging callback, it ends within END_TO_EXIT_S of the
interpreter's end.

Run by CTest outside a lab, this module starts itself again under `python3.12 -m sim.ethercat_lab`; inside
the lab (CORVANE_ECAT_INTERFACE in the environment) it runs the exit program once for each ending."""

from __future__ import annotations

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "tests"))

from exit_support import SCANS, check_clean_exit, check_ended_in_time, child_command, run_each_scan, run_timed  # noqa: E402
from support.python_lab import ethercat_rerun_case, load_tests_of  # noqa: E402

LAB = os.environ.get("CORVANE_ECAT_INTERFACE")

InPrivateNetwork = ethercat_rerun_case(__file__, "drive,drive,io")


class EtherCATExit(unittest.TestCase):
    def test_a_process_ends_cleanly_with_everything_open(self) -> None:
        command = child_command("EtherCAT", 1, "--specifier", LAB, "--tracked", "0x2500:2",
                                "--option", "Network Firmware State=OPERATIONAL")
        run_each_scan(self, lambda c: subprocess.run(c, capture_output=True, text=True, timeout=300), command)

    def test_a_write_in_flight_ends_with_the_process(self) -> None:
        # 1 MB into the drive's domain object: thousands of CoE segments, seconds on the segment, in flight
        # when the interpreter ends; the end stops it at its next segment. The write and a scan take turns
        # at the bus, and a scan that reports holds the program until it has begun, that is until the write
        # is over: the write is in flight at the end beside a silent scan or one begun at the end.
        command = child_command("EtherCAT", 1, "--specifier", LAB, "--tracked", "0x2500:2",
                                "--option", "Network Firmware State=OPERATIONAL",
                                "--write-in-flight", f"0x2501:0:{1024 * 1024}", "--trace-log", "CorvaneEtherCAT")
        for scan in (s for s in SCANS if s):
            with self.subTest(scan=scan):
                done, seconds = run_timed(
                    lambda c: subprocess.run(c, capture_output=True, text=True, timeout=300), command + list(scan))
                check_clean_exit(self, done)
                self.assertIn("writing", done.stdout.splitlines())
                check_ended_in_time(self, done, seconds)


load_tests = load_tests_of(LAB is not None, EtherCATExit, InPrivateNetwork)

if __name__ == "__main__":
    unittest.main()
