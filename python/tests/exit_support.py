"""Runs exit_with_open_bus.py (a program that ends with its bus open, its device connected, a sampler
running and a scan in progress) and checks that the process ended cleanly. Used by the plug-ins'
end-to-end tests under tests/."""

from __future__ import annotations

import ipaddress
import os
import subprocess
import sys
import time
import unittest

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exit_with_open_bus.py")
FATAL = ("terminate called", "Fatal Python error", "Segmentation fault", "Aborted", "Traceback")
# What the sanitizers print when they find something (the sanitizer build preloads AddressSanitizer and
# UBSan into the interpreter); a report fails the run whatever the exit status.
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "runtime error:", "UndefinedBehaviorSanitizer", "LeakSanitizer",
                     "ThreadSanitizer", "MemorySanitizer")


def child_command(protocol: str, device: int, *extra: str) -> list[str]:
    return [sys.executable, CHILD, "--protocol", protocol, "--device", str(device), *extra]


# What the program prints as it gets there, with a scan in flight and with busy threads (--busy).
STEPS = ("open", "connected", "sampling", "scanning")
BUSY_STEPS = ("open", "connected", "sampling", "busy")


def check_clean_exit(test: unittest.TestCase, done: subprocess.CompletedProcess, steps=STEPS) -> None:
    output = done.stdout + done.stderr
    test.assertEqual(done.returncode, 0, output[-5000:])
    steps = list(steps)
    # The plug-ins' console log shares the standard output; a step printed while the plug-ins' threads log
    # goes to the standard error (the console log flushes only its errors at once: the rest leaves its
    # buffer when that fills, in the middle of a line).
    said = [line for line in done.stdout.splitlines() + done.stderr.splitlines() if line in steps]
    test.assertEqual(said, steps, output[-5000:])
    for fatal in FATAL + SANITIZER_REPORTS:
        test.assertNotIn(fatal, output, output[-5000:])


# What the program prints last as the interpreter ends, before the modules' exit handlers begin the end of
# the process: "ending at T", T on the system's monotonic clock (time.monotonic here too).
END_MARK = "ending at "
# How long a process may take from the interpreter's end to its exit with work in flight. The end stops
# the plug-ins' work within one exchange of it; the core would wait 2 s for a call that went on. A wide
# bound (the interpreter's and the sanitizers' own teardown count too), not a measure of speed.
END_TO_EXIT_S = 1.0


def run_timed(run, command: list[str]) -> tuple[subprocess.CompletedProcess, float | None]:
    """Runs the program with run(command) and answers its completed process and the seconds from the
    interpreter's end (its END_MARK line) to the moment the process was seen gone; None without the line."""
    done = run(command)
    exited = time.monotonic()
    ended = [line[len(END_MARK):] for line in done.stdout.splitlines() if line.startswith(END_MARK)]
    return done, (exited - float(ended[-1])) if ended else None


def check_ended_in_time(test: unittest.TestCase, done: subprocess.CompletedProcess, seconds: float | None,
                        bound: float = END_TO_EXIT_S) -> None:
    output = done.stdout + done.stderr
    test.assertIsNotNone(seconds, "the program did not say when the interpreter ended: " + output[-5000:])
    test.assertLess(seconds, bound, f"the process ended {seconds:.2f} s after the interpreter: " + output[-5000:])


# The program ends once with a scan that reports (stopped at its next report when the interpreter ends),
# once with a silent scan (still running in its thread while the process ends) and once with a silent scan
# that begins while the process ends.
SCANS = ((), ("--silent-scan",), ("--scan-at-exit",))


def run_each_scan(test: unittest.TestCase, run, command: list[str]) -> None:
    for scan in SCANS:
        with test.subTest(scan=scan):
            check_clean_exit(test, run(command + list(scan)))


# The simulated drives' switch that makes them answer every HTTP request 100 ms late: with the patient REST
# time-outs a scan over four of them is still testing drives for seconds after the program has ended. The
# sampler then reads every 500 ms: one that reads without a pause would hold the bus nearly all the time,
# and the scan would wait for its turn instead of running.
LATE_DRIVES = ("--fault", "delay:-1:100")
LATE_DRIVES_PROGRAM = ("--period-ms", "500")


def lab_command(lab, protocol: str, options: dict[str, str] | None = None, program_args: tuple[str, ...] = ()) -> list[str]:
    """The program against the lab's first drive, on the lab's network adapter, opened with the options."""
    device = int(ipaddress.IPv4Address(lab.drive_ips[0]))
    extra = [f"--option={name}={value}" for name, value in (options or {}).items()]
    return child_command(protocol, device, "--specifier", lab.host_if, "--tracked", "0x2400:5", *extra, *program_args)


def run_in_lab(test: unittest.TestCase, protocol: str, drives: int = 2, options: dict[str, str] | None = None,
               sim_args: tuple[str, ...] = (), program_args: tuple[str, ...] = ()) -> None:
    """In a private network with `drives` simulated drives (sim.netns, started with sim_args): the first
    drive is connected and sampled, the scan runs over all of them while the program ends. The bus is
    opened with the options; program_args go to the program."""
    from sim.netns import NetLab
    with NetLab(drives=drives) as lab:
        lab.start_sims(*sim_args)
        command = lab_command(lab, protocol, options, program_args)
        run_each_scan(test, lambda c: lab.run(c, check=False, timeout=300), command)
