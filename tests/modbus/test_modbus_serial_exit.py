"""A process that ends with a read of the simulated drive's 65,535-byte object in flight on a daemon thread,
over Modbus RTU on a serial line or over the virtual COM port of the USB bus (simulated drives on
pseudo-terminals, found through fixture trees of device nodes and sysfs), ends cleanly, the core's end never
giving up its wait: the end abandons the frame in flight and closes the port (the plug-in says so on its
log, which the program shows at Trace). The program runs twice on one line; the second run may find the
tail of an answer that the first run's end left there, drops it with a warning and ends as cleanly. So
does a process that ends at a random moment inside a write or an upload (a Strix program over the RTU
line, a firmware image over the virtual COM port; exit_stress.py runs each work on both, one run after
another on a line), which must not answer Success after the end began; each on a line of its own.

The drive answers a request that the end cut off after the program has ended. The next program on the
line, started as the first one exits or already running (its plug-ins loaded) and opening the line the
moment the first one has exited, must not take that answer for its own: its first exchanges (the
connection's, a read) succeed, though it may find the answer on the line and warn of garbage.
CORVANE_NEXT_RUNS sets the pairs of programs per way (a long series by
hand)."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "tests"))

from exit_support import (LARGE_READ, SERIAL_ABANDONED, SERIAL_FIRMWARE, SERIAL_STRIX,  # noqa: E402
                          SERIAL_WRITE, TRANSFER_STEPS, VCP_SIM, check_clean_exit, check_read_in_flight_ended,
                          check_work_in_flight_ended, rtu_command, rtu_fixture, run_timed, vcp_command,
                          vcp_fixture, work_answer)
from sim.process import SimProcess  # noqa: E402


# Two runs on one line: the second one's first requests meet whatever the first one's end left behind.
RUNS = 2
# The next program after one that the end cut inside SERIAL_WRITE: it connects the drive, reads a small
# object and ends once the answer has come (the end delay only bounds the wait for it).
NEXT_WORK = ("--transfer", "read:0x1018:1", "--end-delay", "5000")
NEXT_RUNS = int(os.environ.get("CORVANE_NEXT_RUNS") or "2")
# The drives answer those writes late (the RTU line's one after the request's own time on the line, up to
# 150 ms): after the first program has exited, as the next one, started then, opens the line.
NEXT_LATE = int(os.environ.get("CORVANE_NEXT_LATE_MS") or "400")
NEXT_RTU_SIM = ("--pty-rtu", "--sampler", "none", "--fault", f"delay:-1:{NEXT_LATE}:0x2501")
NEXT_VCP_SIM = ("--pty-ol", "1", "--sampler", "none", "--fault", f"delay:-1:{NEXT_LATE}:0x2501")
# How long a program may take to start, or to run.
START_WAIT_S = 120
RUN_WAIT_S = 300


# The program's "ending <time>" line (the plug-ins' console log may have left part of a record in front).
ENDING = re.compile(r"ending \d+\.\d+$")


class Program:
    """A program whose output threads collect as it comes, so that the test can act when it says "waiting"
    (with --open-on-line: its plug-ins are loaded, and it opens the bus when told) or "ending <time>" (its
    interpreter has ended: the process exits next)."""

    def __init__(self, command: list[str], env: dict[str, str], open_on_line: bool = False):
        self.child = subprocess.Popen(command + (["--open-on-line"] if open_on_line else []), env=env,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True)
        self.out: list[str] = []
        self.err: list[str] = []
        self.waiting = threading.Event()
        self.ending = threading.Event()
        self.readers = [threading.Thread(target=self.collect, args=(self.child.stdout, self.out), daemon=True),
                        threading.Thread(target=self.collect, args=(self.child.stderr, self.err), daemon=True)]
        for reader in self.readers:
            reader.start()

    def collect(self, stream, lines: list[str]) -> None:
        for line in stream:
            lines.append(line)
            text = line.rstrip("\n")
            if text.endswith("waiting"):
                self.waiting.set()
            if ENDING.search(text):
                self.ending.set()

    def open(self) -> None:
        self.child.stdin.write("open\n")
        self.child.stdin.flush()

    def finish(self, timeout: float) -> tuple[subprocess.CompletedProcess, float]:
        """The program's output and exit status once it has exited (killed after `timeout`), and the
        time.monotonic() at which it had."""
        try:
            self.child.wait(timeout)
        except subprocess.TimeoutExpired:
            self.child.kill()
            self.child.wait()
        exited = time.monotonic()
        for reader in self.readers:
            reader.join(10)
        for stream in (self.child.stdin, self.child.stdout, self.child.stderr):
            stream.close()
        return subprocess.CompletedProcess(self.child.args, self.child.returncode, "".join(self.out),
                                           "".join(self.err)), exited


class ModbusSerialExit(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="corvane-serial-exit-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def rtu_line(self, name: str, sim_args: tuple[str, ...] = ("--pty-rtu", "--sampler", "none")):
        """A simulated drive on an RTU line of its own: the command for the work on it, and its environment."""
        sim = SimProcess(*sim_args)
        self.addCleanup(sim.stop)
        env, port = rtu_fixture(os.path.join(self.folder, name), sim.pty_rtu)
        return (lambda work: rtu_command(port, work)), env

    def vcp_line(self, name: str, sim_args: tuple[str, ...] = VCP_SIM):
        sim = SimProcess(*sim_args)
        self.addCleanup(sim.stop)
        return vcp_command, vcp_fixture(os.path.join(self.folder, name), sim.pty_ol_path(0))

    def run_on_lines(self, line, upload: tuple[str, ...]) -> None:
        """The read ended at its first log record, twice on one line; then the write and the upload, each
        on a line of its own, at a random moment."""
        command, env = line("read")
        for run in range(RUNS):
            with self.subTest(run=run):
                done, exited = run_timed(command(LARGE_READ), dict(os.environ, **env), 300)
                check_read_in_flight_ended(self, done, exited, SERIAL_ABANDONED, after_cut=run > 0)
        for work in (SERIAL_WRITE, upload):
            with self.subTest(work=work):
                command, env = line(work[1].partition(":")[0])
                done, exited = run_timed(command(work), dict(os.environ, **env), 300)
                check_work_in_flight_ended(self, done, exited)

    def run_next_programs(self, line) -> None:
        """NEXT_RUNS times each: a program that the end cuts inside SERIAL_WRITE, then the next program on
        the same line, started once the first has said that it is ending, or already running and opening
        the line once the first has exited. Every failure of a next program is collected and reported
        together, with their count per way."""
        command, line_env = line("next")
        env = dict(os.environ, **line_env)
        failed: dict[str, list[str]] = {"started as the first exits": [], "already running": []}
        for run in range(NEXT_RUNS):
            for way in failed:
                running = way == "already running"
                programs = []
                try:
                    if running:
                        programs.append(Program(command(NEXT_WORK), env, open_on_line=True))
                        if not programs[0].waiting.wait(START_WAIT_S):
                            self.fail("the next program did not get ready")
                    first = Program(command(SERIAL_WRITE), env)
                    programs.append(first)
                    if not running:
                        first.ending.wait(RUN_WAIT_S)
                        programs.append(Program(command(NEXT_WORK), env))
                    done, exited = first.finish(RUN_WAIT_S)
                    following = programs[0] if running else programs[-1]
                    if running:
                        following.open()
                    opened = time.monotonic() - exited
                    next_done, _ = following.finish(RUN_WAIT_S)
                finally:
                    for program in programs:
                        if program.child.poll() is None:
                            program.child.kill()
                            program.finish(10)
                with self.subTest(run=run, way=way):
                    check_work_in_flight_ended(self, done, exited, after_cut=True)
                try:
                    check_clean_exit(self, next_done, TRANSFER_STEPS, after_cut=True)
                    answer = work_answer(self, next_done)[1]
                    self.assertEqual(answer, "Success", next_done.stdout[-3000:])
                except AssertionError as failure:
                    moment = f", opened {opened * 1000:.1f} ms after the exit" if running else ""
                    failed[way].append(f"run {run}{moment}: {failure}")
        for way, failures in failed.items():
            print(f"next program {way}: {len(failures)} of {NEXT_RUNS} failed", file=sys.stderr)
        failures = [f"{way}, {failure}" for way, failures in failed.items() for failure in failures]
        self.assertEqual(failures, [], "\n\n".join(failures[:3]))

    def test_the_next_program_on_an_rtu_line_takes_no_answer_to_a_cut_request(self):
        self.run_next_programs(lambda name: self.rtu_line(name, NEXT_RTU_SIM))

    def test_the_next_program_on_a_vcp_takes_no_answer_to_a_cut_request(self):
        self.run_next_programs(lambda name: self.vcp_line(name, NEXT_VCP_SIM))

    def test_an_rtu_read_or_write_or_upload_in_flight_ends_with_the_process(self):
        self.run_on_lines(self.rtu_line, SERIAL_STRIX)

    def test_a_vcp_read_or_write_or_upload_in_flight_ends_with_the_process(self):
        self.run_on_lines(self.vcp_line, SERIAL_FIRMWARE)

if __name__ == "__main__":
    unittest.main()
