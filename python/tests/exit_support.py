"""Runs exit_with_open_bus.py (a program that ends with its bus open, its device connected, a sampler
running and a scan in progress) and checks that the process ended cleanly. Used by the plug-ins'
end-to-end tests under tests/."""

from __future__ import annotations

import ipaddress
import json
import os
import re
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


def run_pairings(child_code: str, cases: list[str], case_timeout_s: float, say: bool = False) -> dict[str, list[str]]:
    """Runs the pairings in programs that run `child_code` (Python, in this folder) with the cases left as
    their arguments, a new one for those left after a program that ended early; answers for each case what
    went wrong (an empty list when nothing did). The child says "BEGIN <case>" on its standard error as a
    case begins and "PAIRING <json: case, problems, seconds>" as it ends. A program that ends during a case,
    or a sanitizer report made during it, fails that case with the end of the output. With `say`, each
    case's outcome is printed as it comes."""
    here = os.path.dirname(os.path.abspath(__file__))
    outcomes: dict[str, list[str]] = {}
    remaining = list(cases)
    while remaining:
        done = subprocess.run([sys.executable, "-c", child_code, *remaining], cwd=here, capture_output=True,
                              text=True, errors="replace", timeout=case_timeout_s * len(remaining))
        current, reports = None, []
        for line in done.stderr.splitlines():
            if line.startswith("BEGIN "):
                current, reports = line[len("BEGIN "):], []
            elif line.startswith("PAIRING "):
                result = json.loads(line[len("PAIRING "):])
                outcomes[result["case"]] = reports + result["problems"]
                if say:
                    print(f"{result['case']}: {result['seconds']} s, {result['problems'] or 'as it should'}",
                          file=sys.stderr, flush=True)
                current = None
            elif current is not None and any(report in line for report in SANITIZER_REPORTS):
                reports.append(line)
        if current is None and done.returncode != 0:
            current = next((case for case in remaining if case not in outcomes), None)
        if current is not None:
            outcomes[current] = reports + [f"the program ended with status {done.returncode} during this pairing:\n"
                                           + done.stderr[-4000:] + "\n" + done.stdout[-2000:]]
        left = [case for case in remaining if case not in outcomes]
        if len(left) == len(remaining):
            for case in left:
                outcomes[case] = [f"the program ran no pairing (status {done.returncode}):\n" + done.stderr[-4000:]]
            left = []
        remaining = left
    return outcomes


def pairings_child(pairing) -> None:
    """The program's side of run_pairings: runs pairing(case), which answers what went wrong, for each case
    named in its arguments one after the other and prints on the standard error, before each, BEGIN and its
    name, and after it, PAIRING and a JSON object: the case, what went wrong and how long it took."""
    for case in sys.argv[1:]:
        began = time.monotonic()
        print("BEGIN " + case, file=sys.stderr, flush=True)
        problems = pairing(case)
        print("PAIRING " + json.dumps({"case": case, "problems": problems,
                                       "seconds": round(time.monotonic() - began, 1)}), file=sys.stderr, flush=True)

def assert_pairings(test: unittest.TestCase, child_code: str, cases: list[str], case_timeout_s: float,
                    env: dict[str, str] | None = None) -> None:
    """Runs the pairings (run_pairings, each outcome said as it comes) with `env` added to the environment of
    their programs, and asserts for each case, in a subtest of its own, that nothing went wrong."""
    saved = dict(os.environ)
    os.environ.update(env or {})
    try:
        outcomes = run_pairings(child_code, cases, case_timeout_s, say=True)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    for case in cases:
        with test.subTest(case=case):
            test.assertEqual(outcomes[case], [])

class PairingChecks:
    """What a pairing of the child programs of run_pairings shares: its problems (`self.problems`, set by the
    pairing), the answer of a call, and the simulated drive's control in the lab (CORVANE_LAB_CONTROLS)."""

    problems: list[str]

    def expect(self, condition, text):
        if not condition:
            self.problems.append(text)

    @staticmethod
    def answer(result):
        return result.getErrorCode(), result.getError()

    def control(self, op, **kw):
        from sim.control import ControlClient
        client = ControlClient(os.environ["CORVANE_LAB_CONTROLS"].split(",")[0])
        try:
            return client(op, **kw)
        finally:
            client.close()


def child_command(protocol: str, device: int, *extra: str) -> list[str]:
    return [sys.executable, CHILD, "--protocol", protocol, "--device", str(device), *extra]


# What the program prints as it gets there: with a scan in flight, with busy threads (--busy) and with a
# transfer in flight (--transfer) in place of the scan.
STEPS = ("open", "connected", "sampling", "scanning")
BUSY_STEPS = ("open", "connected", "sampling", "busy")
TRANSFER_STEPS = ("open", "connected", "sampling", "transferring")


# What the core logs when its end gave up waiting for a call inside a plug-in (the call then runs on while
# the exit destroys static objects): the plug-ins' work must have returned at the end's stop before that.
END_WAIT_GAVE_UP = "The end of the process gave up waiting for a call inside a plug-in"
# What the serial adapter logs when bytes wait on the line before a request or as it opens the line: at a
# run's start, the tail of an answer that the previous run's end cut off and left behind.
SERIAL_GARBAGE = "Found garbage (unexpected data) in serial port buffer"


def check_clean_exit(test: unittest.TestCase, done: subprocess.CompletedProcess, steps=STEPS,
                     after_cut: bool = False, call_held: bool = False) -> None:
    """The program exited cleanly and said its steps. With after_cut, it ran on a serial line on which an
    earlier program's end had cut an answer off: it may find the rest of that answer there and warn of
    garbage; otherwise the line holds none. With call_held, a callback of the program held a call up inside
    a plug-in (an upload's or a scan's) when it ended: the core's wait for that call may give up."""
    output = done.stdout + done.stderr
    test.assertEqual(done.returncode, 0, output[-5000:])
    if not call_held:
        test.assertNotIn(END_WAIT_GAVE_UP, output, "the core's exit wait gave up:\n" + output[-5000:])
    if not after_cut:
        test.assertNotIn(SERIAL_GARBAGE, output, output[-5000:])
    steps = list(steps)
    # The plug-ins' console log shares the standard output; a step printed while the plug-ins' threads log
    # goes to the standard error (the console log flushes only its errors at once: the rest leaves its
    # buffer when that fills, in the middle of a line).
    said = [line for line in done.stdout.splitlines() + done.stderr.splitlines() if line in steps]
    test.assertEqual(said, steps, output[-5000:])
    for fatal in FATAL + SANITIZER_REPORTS:
        test.assertNotIn(fatal, output, output[-5000:])


# The transfers that the CANopen exit tests leave in flight: a read of the simulated drive's 65,535-byte
# object (about 2.7 s over the PEAK stand-in) and a 1 MB write to its byte object (refused by the drive only
# after 65,535 bytes).
CANOPEN_TRANSFERS = (("--transfer", "read:0x251A:0"), ("--transfer", f"write:0x2501:0:{1 << 20}"))
# The CANopen module's log at Trace through a logging callback, as the transfers run.
CANOPEN_TRACE = ("--trace-log", "CorvaneCANopen")
# The CANopen exit programs' framework clock runs at a tenth of real time, as in the CANopen end-to-end test:
# the SDO answer's 302 ms and the adapter's waits last ten times as long in real time, so that a simulator
# starved on a busy machine still answers the connect's reads within them. The end's stop of an exchange
# does not wait for that clock.
CANOPEN_CLOCK = {"CORVANE_TEST_CLOCK_SCALE": "0.1"}


def canopen_stopped(transfer: tuple[str, str]) -> str:
    """What the CANopen plug-in logs when the end stops an SDO exchange of the transfer (one of
    CANOPEN_TRANSFERS): before a request or segment goes out, or while its answer is awaited."""
    _, index, sub, *_ = transfer[1].split(":")
    return f"The SDO access to 0x{int(index, 0):04X}:0x{int(sub, 0):02X} was stopped: the process is ending"


# A read of the simulated drive's 65,535-byte object in flight at the end, with the plug-in's log at Trace
# through a logging callback: over Modbus RTU (about 274 requests, each answer a few hundred bytes at the
# line's 19,200 baud), over the USB bus's virtual COM port, and over the mass-storage bus (254 element
# exchanges through the drive's files).
LARGE_READ = ("--transfer", "read:0x251A:0")
MODBUS_TRACE = ("--trace-log", "CorvaneModbus")
USB_TRACE = ("--trace-log", "CorvaneUSB")


def _write(root: str, relative: str, text: str) -> None:
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text + "\n")


# Uploads of a 1 MB Strix program and firmware image.
STRIX_UPLOAD = ("--work", f"upload:strix:{1 << 20}")
FIRMWARE_UPLOAD = ("--work", f"upload:firmware:{1 << 20}")
UPLOADS = (STRIX_UPLOAD, FIRMWARE_UPLOAD)


def random_end(bound_ms: int) -> tuple[str, ...]:
    """The program's end at a random moment inside its work: a delay after the work's first log record,
    drawn by the program from 0 to bound_ms and said on its output ("end delay MS", which --end-delay MS
    gives again)."""
    return ("--end-delay", f"random:{bound_ms}")


# The work that the serial exit tests end at a random moment inside, each within the bound given: a write
# of 65,535 bytes to the simulated drive's byte object (about 35 s at 19,200 baud on the RTU line; on the
# virtual COM port, with the drive answering those writes 10 ms late (VCP_SIM), 4.4 s), and a Strix program
# and a firmware image of 1 MB (10 s or more; the firmware upload's first 2.1 s activate the bootloader,
# its blocks follow). A firmware upload that the end stopped leaves the drive in its bootloader.
SERIAL_WRITE = ("--transfer", "write:0x2501:0:65535", *random_end(1000))
SERIAL_STRIX = (*STRIX_UPLOAD, *random_end(1500))
SERIAL_FIRMWARE = (*FIRMWARE_UPLOAD, *random_end(4000))
SERIAL_WORK = (SERIAL_WRITE, SERIAL_STRIX, SERIAL_FIRMWARE)
# The simulated drive on a virtual COM port, as the serial exit tests run it.
VCP_SIM = ("--pty-ol", "1", "--sampler", "none", "--fault", "delay:-1:10:0x2501")
# The uploads that the mass-storage exit tests end at a random moment inside, with the end's bound of each:
# a 1 MB Strix program (the program file, 2.5 s settling pauses before and after it: 5.3 s) and an 8 MB
# firmware image (2.1 s until the bootloader runs, 1.2 s of image file, 2 s for the reboot back).
MSC_UPLOADS = ((*STRIX_UPLOAD, *random_end(4000)),
               ("--work", f"upload:firmware:{8 << 20}", *random_end(3500)))


def rtu_fixture(root: str, terminal: str) -> tuple[dict[str, str], str]:
    """A fixture tree in which the simulator's RTU pseudo-terminal is the serial port ttyS0 (an on-board
    port with an id); answers the environment that points the plug-ins at it and the port's path."""
    _write(root, "sys/class/tty/ttyS0/device/id", "PNP0501")
    os.makedirs(os.path.join(root, "dev"), exist_ok=True)
    os.makedirs(os.path.join(root, "lock"), exist_ok=True)
    port = os.path.join(root, "dev/ttyS0")
    os.symlink(terminal, port)
    env = {"CORVANE_TEST_DEV": os.path.join(root, "dev"), "CORVANE_TEST_SYS": os.path.join(root, "sys"),
           "CORVANE_TEST_LOCK_FOLDER": os.path.join(root, "lock")}
    return env, port


# The drive on the USB bus's virtual COM port, as a scan reports it (bus 1, device 4, port 1 of hub 1-1).
VCP_DRIVE = (1 << 16) | 1004


def vcp_fixture(root: str, terminal: str, *more: str) -> dict[str, str]:
    """A fixture tree in which the simulator's OL pseudo-terminal is the virtual COM port ttyACM0 of one of
    the maker's drives on port 1 of hub 1-1 (and each of `more` the port ttyACM<n> of another drive on port
    n + 1); answers the environment that points the plug-ins at it."""
    hub = "sys/devices/pci0000:00/usb1/1-1"
    _write(root, hub + "/busnum", "1")
    _write(root, hub + "/devnum", "4")
    os.makedirs(os.path.join(root, "dev"), exist_ok=True)
    for n, path in enumerate((terminal, *more)):
        device = hub + f"/1-1.{n + 1}"
        interface = device + f"/1-1.{n + 1}:1.0"
        for name, value in (("idVendor", "5e3b"), ("idProduct", "0005"), ("devpath", f"1.{n + 1}"),
                            ("manufacturer", "Ostrel"), ("product", "Drive"), ("serial", f"EXIT{n + 1}")):
            _write(root, device + "/" + name, value)
        os.makedirs(os.path.join(root, interface, "tty", f"ttyACM{n}"))
        os.makedirs(os.path.join(root, f"sys/class/tty/ttyACM{n}"))
        os.symlink(os.path.join(root, interface), os.path.join(root, f"sys/class/tty/ttyACM{n}/device"))
        os.symlink(path, os.path.join(root, f"dev/ttyACM{n}"))
    _write(root, "proc/mounts", "")
    os.makedirs(os.path.join(root, "lock"), exist_ok=True)
    return {variable: os.path.join(root, sub) for variable, sub in
            (("CORVANE_TEST_SYS", "sys"), ("CORVANE_TEST_DEV", "dev"), ("CORVANE_TEST_PROC", "proc"),
             ("CORVANE_TEST_LOCK_FOLDER", "lock"))}


def rtu_command(port: str, work: tuple[str, ...] = LARGE_READ) -> list[str]:
    return child_command("MODBUS RTU", 1, "--specifier", port, "--option", "serial baud rate=19200",
                         "--option", "serial parity=even", *work, *MODBUS_TRACE)


def vcp_command(work: tuple[str, ...] = LARGE_READ) -> list[str]:
    return child_command("MODBUS VCP", VCP_DRIVE, "--specifier", "UsbRoot0", "--from-scan", *work, *MODBUS_TRACE)


# What the plug-ins log (at debug level, on the console at Trace) when the end of the process stops a serial
# exchange or a mass-storage command: the read in flight met the end inside the plug-in, rather than
# running on to an answer that nobody takes. A mass-storage command meets it while it waits for the answer
# ("... stops the command ...") or before its record goes to the drive ("... stops the write of ...").
SERIAL_ABANDONED = "The end of the process abandons the exchange on"
MSC_STOPPED = "The end of the process stops the "


# The line of the program's work that has returned: "answer at <time>: <answer>" (searched for in each line:
# the plug-ins' console log may have left part of a record in front of it).
ANSWER = re.compile(r"answer at (\d+\.\d+): (.*)")


def work_answer(test: unittest.TestCase, done: subprocess.CompletedProcess) -> tuple[float, str]:
    """The moment at which the program's work returned (on the clock of its "ending" line) and its answer
    ("Success" or "error <code>: <text>"), wherever the line lies in the output."""
    answers = [ANSWER.search(line) for line in done.stdout.splitlines()]
    answers = [(float(found.group(1)), found.group(2)) for found in answers if found]
    test.assertEqual(len(answers), 1, "the work did not say its answer once:\n" + done.stdout[-3000:])
    return answers[0]


def check_work_in_flight_ended(test: unittest.TestCase, done: subprocess.CompletedProcess, exited: float,
                               after_cut: bool = False) -> float:
    """The program ended cleanly with its work (--transfer or --work) inside the plug-in when the
    interpreter ended, the core's end never giving up its wait for the call (check_clean_exit), and the
    work, returned after the end began, did not answer Success; answers the seconds from the end to the
    exit, a figure to report. The verdict holds no bound on those seconds: a busy machine stretches the
    interpreter's and the libraries' teardown after the end at will, while a work that ran on instead of
    stopping shows in the core's wait, which says when it gave up, or in its answer.

    The work's time is read once its thread runs Python again after the call: at most the interpreter's
    switch interval after the return while the end's first exit handler holds the interpreter lock, so a
    work that returned just before the end may show a time just after it. The end's delays are drawn well
    inside the work. after_cut as for check_clean_exit."""
    check_clean_exit(test, done, TRANSFER_STEPS, after_cut)
    lines = done.stdout.splitlines()
    # The delay of an end at a random moment, to run it again.
    delay = "".join(f" ({line})" for line in lines if line.startswith("end delay "))
    test.assertTrue("in flight" in lines, f"the work had returned before the end{delay}:\n" + done.stdout[-3000:])
    ended_at = float(ending_line(test, done))
    returned, answer = work_answer(test, done)
    if returned > ended_at and answer == "Success":
        test.fail(f"the work answered Success {returned - ended_at:.3f} s after the end began{delay}:\n"
                  + done.stdout[-3000:])
    return exited - ended_at


def check_read_in_flight_ended(test: unittest.TestCase, done: subprocess.CompletedProcess, exited: float,
                               stopped: str, after_cut: bool = False) -> float:
    """As check_work_in_flight_ended, and the plug-in said `stopped` (the transfer met the end's stop)."""
    ended = check_work_in_flight_ended(test, done, exited, after_cut)
    test.assertIn(stopped, done.stdout, "the transfer was not stopped by the end:\n" + done.stdout[-3000:])
    return ended


def run_timed(command: list[str], env: dict[str, str], timeout: float) -> tuple[subprocess.CompletedProcess, float]:
    """Runs the program; also answers the time.monotonic() at which it had ended (its output closed and
    its exit status collected)."""
    with subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as child:
        try:
            stdout, stderr = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            raise
        exited = time.monotonic()
    return subprocess.CompletedProcess(command, child.returncode, stdout, stderr), exited


def ending_line(test: unittest.TestCase, done: subprocess.CompletedProcess) -> str:
    """The time of the program's "ending" line: when the interpreter began to end (time.monotonic())."""
    ends = [line.split()[1] for line in done.stdout.splitlines() if line.startswith("ending ")]
    test.assertTrue(ends, "the program never said that it was ending:\n" + (done.stdout + done.stderr)[-5000:])
    return ends[-1]


def end_to_exit(test: unittest.TestCase, done: subprocess.CompletedProcess, exited: float) -> float:
    """The seconds from the interpreter's end (the program's "ending" line) to the process's exit."""
    return exited - float(ending_line(test, done))


# What a test build says on the standard error for each bounded wait of the end that ran its whole time,
# with CORVANE_TEST_EXIT_WAITS set: the wait and its bound.
EXIT_WAITS = {"CORVANE_TEST_EXIT_WAITS": "1"}
EXIT_WAIT_GAVE_UP = re.compile(r"^exit wait gave up: (.+) \((\d+) ms\)$")


def exit_waits_given_up(done: subprocess.CompletedProcess) -> list[tuple[str, int]]:
    """The bounded waits of the end that ran their whole time, as the program said them (EXIT_WAITS)."""
    return [(found.group(1), int(found.group(2))) for found in map(EXIT_WAIT_GAVE_UP.match, done.stderr.splitlines())
            if found]


def check_end_waited_at_most(test: unittest.TestCase, done: subprocess.CompletedProcess, exited: float,
                             bound_ms: int) -> None:
    """The waits of the end that ran their whole time (the program ran with EXIT_WAITS) took `bound_ms` at
    most together: whatever the program's threads still did, no wait added its time to another's. Their
    times are the waits' own bounds, not a clock read on a busy machine; the seconds from the program's end
    to the exit are said only with a failure."""
    given_up = exit_waits_given_up(done)
    test.assertLessEqual(sum(ms for _, ms in given_up), bound_ms,
                         f"the end waited {given_up}; the exit came {end_to_exit(test, done, exited):.2f} s "
                         "after the program's end:\n" + (done.stdout + done.stderr)[-5000:])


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


# The work that the lab exit tests leave in flight: an upload of a 1 MB Strix program or firmware image (a
# thousand blocks or more to the simulated drive, UPLOADS above), and a reboot of a drive that stays away
# for 5 s (its reboot time, 0x2800:2 in milliseconds, written first), longer than the core's end waits for
# a call.
REBOOT = ("--write", "0x2800:2:32:5000", "--work", "reboot")


def run_work_in_lab(test: unittest.TestCase, protocol: str, work: tuple[str, ...], trace: str,
                    options: dict[str, str] | None = None, sim_args: tuple[str, ...] = (),
                    stop_answer: bool = False) -> float:
    """In a private network with one simulated drive (started with sim_args), the program connects the
    drive, samples it and ends with the work in flight, the module `trace` (a LogModule_ name) at Trace;
    checks the end as check_work_in_flight_ended does (with stop_answer as check_work_stopped_by_the_end
    does) and answers the seconds from the interpreter's end to the exit."""
    from sim.netns import NetLab
    with NetLab(drives=1) as lab:
        lab.start_sims(*sim_args)
        command = lab_command(lab, protocol, options, (*work, "--trace-log", trace))
        env = dict(os.environ)
        env.update(lab.environment())
        done, exited = run_timed(["ip", "netns", "exec", lab.host_ns, *command], env, 300)
        if stop_answer:
            return check_work_stopped_by_the_end(test, done, exited)
        return check_work_in_flight_ended(test, done, exited)


# The answer of work that the end of the process stopped (OperationAborted, as the program says it).
STOPPED_ANSWER = "error 500: The process is ending: the operation was stopped."


def check_work_stopped_by_the_end(test: unittest.TestCase, done: subprocess.CompletedProcess, exited: float,
                                  after_cut: bool = False) -> float:
    """As check_work_in_flight_ended, and work that returned after the end began answered the end's stop
    (STOPPED_ANSWER), not another error."""
    ended = check_work_in_flight_ended(test, done, exited, after_cut)
    returned, answer = work_answer(test, done)
    if returned > float(ending_line(test, done)):
        delay = "".join(f" ({line})" for line in done.stdout.splitlines() if line.startswith("end delay "))
        test.assertEqual(answer, STOPPED_ANSWER, f"the work did not answer the end's stop{delay}")
    return ended


# Work that the network exit tests cut at a random moment inside it, with a drive that answers at once and
# one that answers each request of the work a few milliseconds late (the simulated drive's delay fault on
# the work's object only), each kind as (name, the program's work, the simulated drive's arguments); the
# end's bounds lie well inside the work. Over Modbus TCP: a write of 65,535 bytes to the byte object and a
# read of the 65,535-byte object (273 and 274 requests: about 0.2 s at once, over 1 s 3 ms late); by hand
# (exit_stress.py) also a firmware upload of 1 MB ended in its first 2.3 s: the bootloader's activation,
# the handshake with it over the UDP link and, on a quick machine, its first blocks. Its timeline depends
# on the machine.
# Over REST: a write of 512 bytes and a read of the 65,535-byte object, one request each, answered 15 ms
# late, and a Strix program of 1 MB in portions (about 17 s) to a drive that answers at once.
MODBUS_TCP_CUTS = (
    ("write at once", ("--transfer", "write:0x2501:0:65535", *random_end(60)), ()),
    ("write 3 ms late", ("--transfer", "write:0x2501:0:65535", *random_end(600)), ("--fault", "delay:-1:3:0x2501")),
    ("read at once", ("--transfer", "read:0x251A:0", *random_end(40)), ()),
    ("read 3 ms late", ("--transfer", "read:0x251A:0", *random_end(600)), ("--fault", "delay:-1:3:0x251A")),
)
MODBUS_TCP_UPLOAD_CUTS = (("firmware upload", (*FIRMWARE_UPLOAD, *random_end(2300)), ()),)
REST_CUTS = (
    ("write 15 ms late", ("--transfer", "write:0x2501:0:512", *random_end(5)), ("--fault", "delay:-1:15:0x2501")),
    ("read 15 ms late", ("--transfer", "read:0x251A:0", *random_end(5)), ("--fault", "delay:-1:15:0x251A")),
    ("Strix program in portions", (*STRIX_UPLOAD, *random_end(3000)), ()),
)
# Runs of each kind in the exit tests; exit_stress.py runs many ("modbus-cut", "rest-cut").
CUT_RUNS = 2
