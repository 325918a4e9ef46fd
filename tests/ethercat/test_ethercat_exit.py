"""A process that ends with an EtherCAT bus open in OPERATIONAL (the network's threads exchanging process
data), a drive connected, a sampler running and a scan in progress ends cleanly, against the simulated slave
segment on a veth pair in a private network namespace; and with a 1 MB write in flight on a daemon thread
and the plug-in's log at Trace through a logging callback, it ends with the process; so
too with a reboot of the drive or a change of the bus's state in flight, the core's end
never giving up its wait. Work that returned after the end began never answers Success.

Run by CTest outside a lab, this module starts itself again under `python3.12 -m sim.ethercat_lab`; inside
the lab (CORVANE_ECAT_INTERFACE in the environment) it runs the exit program once for each ending."""

from __future__ import annotations

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "tests"))

from exit_support import REBOOT, check_work_in_flight_ended, child_command, run_each_scan, run_timed  # noqa: E402
from support.python_lab import ethercat_rerun_case, load_tests_of  # noqa: E402

LAB = os.environ.get("CORVANE_ECAT_INTERFACE")
# How long the slaves take to follow a state request while a change is left in flight (the simulator's
# longest), and their usual few milliseconds after it.
SLOW_TRANSITION_MS = 2000
USUAL_TRANSITION_MS = 3

InPrivateNetwork = ethercat_rerun_case(__file__, "drive,drive,io")
# How long a rebooted drive may take to come back on the segment (it stays away for 5 s).
DRIVE_BACK_S = 30


def wait_until_present(test: unittest.TestCase, control) -> None:
    """Returns once every slave of the segment is on the line again, as the simulator says."""
    deadline = time.monotonic() + DRIVE_BACK_S
    while not all(slave["present"] for slave in control("state")["slaves"]):
        test.assertLess(time.monotonic(), deadline, f"a slave stayed away for {DRIVE_BACK_S} s")
        time.sleep(0.1)


class EtherCATExit(unittest.TestCase):
    def test_a_process_ends_cleanly_with_everything_open(self) -> None:
        command = child_command("EtherCAT", 1, "--specifier", LAB, "--tracked", "0x2500:2",
                                "--option", "Network Firmware State=OPERATIONAL")
        run_each_scan(self, lambda c: subprocess.run(c, capture_output=True, text=True, timeout=300), command)

    def test_a_write_in_flight_ends_with_the_process(self) -> None:
        # 1 MB into the drive's domain object: thousands of CoE segments, seconds on the segment, in flight
        # when the interpreter ends; the end stops it at its next segment.
        command = child_command("EtherCAT", 1, "--specifier", LAB, "--tracked", "0x2500:2",
                                "--option", "Network Firmware State=OPERATIONAL",
                                "--transfer", f"write:0x2501:0:{1 << 20}", "--trace-log", "CorvaneEtherCAT")
        done, exited = run_timed(command, dict(os.environ), 300)
        check_work_in_flight_ended(self, done, exited)

    def test_a_reboot_or_a_state_change_in_flight_ends_with_the_process(self) -> None:
        from sim.control import ControlClient
        operational = ("--option", "Network Firmware State=OPERATIONAL")
        # The reboot of a drive that stays away for 5 s; the change from PRE-OPERATIONAL to OPERATIONAL
        # of slaves that take 2 s for each step.
        cases = (("reboot", (*operational, *REBOOT), USUAL_TRANSITION_MS),
                 ("state change", ("--work", "state:OPERATIONAL"), SLOW_TRANSITION_MS))
        control = ControlClient(os.environ["CORVANE_ECAT_CONTROL"])
        try:
            for name, work, transition_ms in cases:
                with self.subTest(work=name):
                    control("transition", ms=transition_ms)
                    command = child_command("EtherCAT", 1, "--specifier", LAB, "--tracked", "0x2500:2", *work,
                                            "--trace-log", "CorvaneEtherCAT")
                    done, exited = run_timed(command, dict(os.environ), 300)
                    check_work_in_flight_ended(self, done, exited)
                    wait_until_present(self, control)
        finally:
            control("transition", ms=USUAL_TRANSITION_MS)
            control.close()


load_tests = load_tests_of(LAB is not None, EtherCATExit, InPrivateNetwork)

if __name__ == "__main__":
    unittest.main()
