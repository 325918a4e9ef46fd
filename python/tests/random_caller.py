"""Several Python threads making random calls on simulated drives over Modbus TCP and REST at once: reads,
writes, state queries, sampler configure/start/stop, scans, disconnects and reconnects, adding back the
drives that are gone, and closing and reopening a bus; the samplers' notifications call back into the
accessor and (unless left out) stop their own sampler or another one, disconnect or remove their own
device, or close its bus. Every call answers a result or an error result; the run fails on a Python
exception from a call, an error of a class that no call here should meet (UNEXPECTED), an exception left
in a callback, a thread that does not finish (the watchdog), a crash or a sanitizer report; and when a
call that must succeed in the mix never did (a read, a write, a sampler start: MUST_SUCCEED) or a run that
started delivered no report by the end. It prints a tally of calls and outcomes.

Run by CTest (as root, in a private network of its own from sim.netns), or by hand for longer:
    random_caller.py [--seconds S] [--threads N] [--seed N] [--runs N] [--calm] [--calls N]
    CORVANE_RANDOM_SECONDS, _THREADS, _SEED, _RUNS, _CALLS, _CALM=1 do the same for CTest;
    CORVANE_RANDOM_LOG_DIR keeps each run's whole output there (run-<seed>.log).
--calm leaves out the callbacks that stop or restart samplers, drop or reboot their device or close its bus. A run prints its
seed; the same seed makes each thread choose the same calls (their order between threads still varies).
--faulty (for the test of the verdict itself) points the reads and writes at an object that the drives do
not have, and gives each run a notification object that drops its reports: the run must fail."""

from __future__ import annotations

import argparse
import collections
import faulthandler
import ipaddress
import os
import random
import subprocess
import sys
import threading
import time
import unittest

from exit_stress import RUN_TIMEOUT_S, setting
from exit_support import FATAL, SANITIZER_REPORTS

HERE = os.path.abspath(__file__)
# The objects of the simulated drives that the calls use: a writable 8-bit number and a live value.
NUMBER = (0x2500, 1)
LIVE = (0x2400, 5)
# An object that the simulated drives do not have (--faulty).
MISSING = (0x2FFE, 7)
# The calls that must succeed at least once in a run: a connected drive with no disconnection in flight
# answers reads and writes, and a configured sampler that is stopped starts, often enough in the mix.
MUST_SUCCEED = ("read", "write", "sampler start")
# How long the end waits, at most, for the runs that started to deliver their first report (a guard
# against a hang only: by then every run has been stopped or has ended).
REPORT_WAIT_S = 60
# With --faulty no report is ever counted: the wait is cut short.
FAULTY_REPORT_WAIT_S = 1
# The error codes that no call here should answer: a fault of the library, not of the call's moment.
# GeneralError is the answer to connecting a connected device, disconnecting a disconnected one, a device
# state that a bus does not have, closing or scanning a bus that another thread closed, and a Modbus TCP
# connection check whose quick read went unanswered ("Not supported": it then asks the bootloader, which
# TCP does not offer); for any other call it is unexpected.
UNEXPECTED = {1: "GeneralError", 606: "OutOfMemory"}
GENERAL_ERROR_CALLS = ("connect", "disconnect", "device state", "bus close", "scan", "check connection")
# Once a notification has rebooted a drive, another handle's transfer with that drive may find the drive's
# Modbus TCP connection closed under it: the transfer answers GeneralError with the transport's words.
REBOOT_CUT_TEXTS = ("Unable to receive data from DeviceId", "Unable to send message to DeviceId")
ERROR_NAMES = {0: "Success", 1: "GeneralError", 100: "BusUnavailable", 200: "CommunicationError",
               300: "ProtocolError", 400: "ODDoesNotExist", 401: "ODInvalidAccess", 402: "ODTypeMismatch",
               500: "OperationAborted", 600: "OperationNotSupported", 601: "InvalidOperation",
               602: "InvalidArguments", 603: "AccessDenied", 604: "ResourceNotFound", 605: "ResourceUnavailable",
               606: "OutOfMemory", 607: "TimeoutError"}
PROTOCOLS = ("MODBUS TCP", "RESTful API")
# REST exchanges that a busy, sanitized machine still completes, without waiting for long on a stopped one.
REST_OPTIONS = {"RESTful Connect Timeout": "2000", "RESTful Request Timeout": "2000",
                "RESTful Response Timeout": "2000"}
# How long the threads may take to finish their last call once the time is up, before the watchdog.
FINISH_S = 120


class Tally:
    """Outcomes by call, and what went wrong; shared by every thread."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.outcomes: collections.Counter = collections.Counter()
        self.unexpected: list[str] = []
        self.rebooted = False  # a notification has rebooted a drive
        # The notification objects of the runs that started, and how many reports each received.
        self.started: list = []
        self.reported = threading.Condition(self.lock)

    def count(self, call: str, outcome: str, wrong: str | None = None) -> None:
        with self.lock:
            self.outcomes[(call, outcome)] += 1
            if wrong is not None and len(self.unexpected) < 50:
                self.unexpected.append(wrong)

    def calls(self) -> int:
        with self.lock:
            return sum(n for (call, _), n in self.outcomes.items() if call not in ("notify", "log"))

    def wait_for_reports(self, seconds: float) -> int:
        """Waits until every run that started has delivered a report, at most `seconds`; answers how many
        have not."""
        deadline = time.monotonic() + seconds
        with self.reported:
            while True:
                silent = sum(1 for notify in self.started if notify.reports == 0)
                left = deadline - time.monotonic()
                if silent == 0 or left <= 0:
                    return silent
                self.reported.wait(left)


def verdict(outcomes: collections.Counter, unexpected: list[str], silent_runs: int) -> list[str]:
    """What went wrong in a run: the unexpected outcomes, each call of MUST_SUCCEED that never succeeded,
    and the runs that started and delivered no report."""
    wrong = list(unexpected)
    for call in MUST_SUCCEED:
        if outcomes[(call, "ok")] == 0:
            answers = ", ".join(f"{outcome} {n}" for (c, outcome), n in sorted(outcomes.items()) if c == call)
            wrong.append(f"{call} never succeeded ({answers or 'never made'})")
    if silent_runs:
        wrong.append(f"{silent_runs} started runs delivered no report")
    return wrong


def run_child(args: argparse.Namespace) -> int:
    import corvane_python_3_12 as corvane

    tally = Tally()

    def record(call: str, do):
        """Makes the call and counts its outcome; answers the result (None when it raised)."""
        try:
            result = do()
        except Exception as error:  # noqa: BLE001 - every exception from a call is a fault here
            tally.count(call, f"raised {type(error).__name__}", f"{call} raised {type(error).__name__}: {error}")
            return None
        if result is None or not hasattr(result, "hasError") or not result.hasError():
            tally.count(call, "ok")
            return result
        code = result.getErrorCode()
        name = ERROR_NAMES.get(code, str(code))
        expected = code not in UNEXPECTED or (code == 1 and call.endswith(GENERAL_ERROR_CALLS))
        if code == 1 and tally.rebooted and any(text in result.getError() for text in REBOOT_CUT_TEXTS):
            expected = True
        tally.count(call, name, None if expected else f"{call}: {name}: {result.getError()}")
        return result

    def unraisable(info) -> None:
        tally.count("notify", f"raised {info.exc_type.__name__}", f"in a callback: {info.exc_type.__name__}: "
                    f"{info.exc_value}")

    sys.unraisablehook = unraisable

    accessor = corvane.getCorvaneAccessor()
    sampler = accessor.getSamplerInterface()

    class Log(corvane.CrvLoggingCallback):
        """Counts the Modbus plug-in's messages, which it sends from its own threads too."""

        def callback(self, message, line, logger, level, time_ms, thread_id):
            tally.count("log", f"level {level}")

    # Errors only: the calls here make many, and the console shares the standard output.
    accessor.setLoggingLevel(corvane.LogLevel_Error)
    interface = os.environ["CORVANE_LAB_INTERFACE"]
    drives = [int(ipaddress.IPv4Address(ip)) for ip in os.environ["CORVANE_LAB_DRIVE_IPS"].split(",")]
    listed = accessor.listAvailableBusHardware().getResult()
    buses = {p: next(b for b in listed if b.getProtocol() == p and b.getHardwareSpecifier() == interface)
             for p in PROTOCOLS}

    world_lock = threading.Lock()
    handles: dict[str, list] = {p: [] for p in PROTOCOLS}
    faulty = args.faulty
    number = MISSING if faulty else NUMBER
    live = MISSING if faulty else LIVE

    def open_bus(protocol: str, call: str) -> None:
        """Opens the bus (it may be open already) and adds and connects its drives again."""
        options = corvane.BusHardwareOptions()
        for name, value in (REST_OPTIONS if protocol == "RESTful API" else {}).items():
            options.addOption(name, value)
        record(call + " open", lambda: accessor.openBusHardwareWithProtocol(buses[protocol], options))
        added = []
        for number in drives:
            result = record(call + " add", lambda: accessor.addDevice(corvane.DeviceId(buses[protocol], number, "")))
            if result is not None and not result.hasError():
                handle = result.getResult()
                added.append(handle)
                record(call + " connect", lambda: accessor.connectDevice(handle))
        with world_lock:
            handles[protocol] = added or handles[protocol]

    def restore(protocol: str) -> None:
        """Adds and connects again the drives of the bus that a notification or a close took away, or opens
        the bus again when it is closed."""
        if not accessor.isBusHardwareOpen(buses[protocol]):
            open_bus(protocol, "restore")
            return
        with world_lock:
            current = list(handles[protocol])
        kept = [h for h in current if not accessor.getDeviceId(h).hasError()]
        present = {accessor.getDeviceId(h).getResult().getDeviceId() for h in kept}
        added = []
        for number in drives:
            if number in present:
                continue
            result = record("restore add", lambda: accessor.addDevice(corvane.DeviceId(buses[protocol], number, "")))
            if result is not None and not result.hasError():
                handle = result.getResult()
                added.append(handle)
                record("restore connect", lambda: accessor.connectDevice(handle))
        with world_lock:
            # Handles that another thread put in meanwhile stay.
            others = [h for h in handles[protocol] if all(h is not c for c in current)]
            handles[protocol] = kept + added + others

    def any_handle(rng: random.Random):
        with world_lock:
            every = [h for hs in handles.values() for h in hs]
        return rng.choice(every) if every else corvane.DeviceHandle()

    calm = args.calm

    class Notify(corvane.SamplerNotify):
        """Counts what it receives; now and then calls back into the accessor, stops a sampler, drops its
        device or closes its bus."""

        def __init__(self, handle, protocol: str, seed: int) -> None:
            super().__init__()
            self.handle = handle
            self.protocol = protocol
            self.rng = random.Random(seed)
            self.reports = 0

        def notify(self, last_error, state, data, application_data):
            if faulty:
                return  # a report lost on its way: what the verdict must catch
            with tally.reported:
                self.reports += 1
                tally.reported.notify_all()
            tally.count("notify", f"state {state}")
            roll = self.rng.random()
            if roll < 0.05:
                record("notify read", lambda: accessor.readNumber(self.handle, corvane.OdIndex(*LIVE)))
            elif roll < 0.08:
                record("notify state", lambda: sampler.getState(self.handle))
            elif calm:
                return
            elif roll < 0.10:
                record("notify stop own", lambda: sampler.stop(self.handle))
            elif roll < 0.11:
                record("notify stop other", lambda: sampler.stop(any_handle(self.rng)))
            elif roll < 0.115:
                record("notify disconnect", lambda: accessor.disconnectDevice(self.handle))
            elif roll < 0.125:
                record("notify remove", lambda: accessor.removeDevice(self.handle))
            elif roll < 0.13:
                record("notify bus close", lambda: accessor.closeBusHardware(buses[self.protocol]))
            elif roll < 0.14:
                # A new run of its own sampler, whose reports go to a new object: it too must report.
                record("notify restart configure", lambda: sampler.configure(self.handle, configuration(self.rng)))
                notify = Notify(self.handle, self.protocol, self.rng.randrange(1 << 30))
                result = record("notify restart start", lambda: sampler.start(self.handle, notify, 2))
                if result is not None and not result.hasError():
                    with tally.lock:
                        tally.started.append(notify)
            elif roll < 0.142:
                # Rare: a reboot holds the core lock for about 3 s.
                tally.rebooted = True
                record("notify reboot", lambda: accessor.rebootDevice(self.handle))

    class Scan(corvane.CrvScanBusCallback):
        """Lets the scan run, or stops it at a report."""

        def __init__(self, stop_at: int | None) -> None:
            super().__init__()
            self.stop_at = stop_at
            self.reports = 0

        def callback(self, info, devices, data):
            self.reports += 1
            if self.stop_at is not None and self.reports >= self.stop_at:
                return corvane.ResultVoid(corvane.CrvErrorCode_OperationAborted, 0, "stopped by the random caller")
            return corvane.ResultVoid()

    def configuration(rng: random.Random):
        config = corvane.SamplerConfiguration()
        config.usingSoftwareImplementation = True
        config.mode = rng.choice((corvane.SamplerMode_Normal, corvane.SamplerMode_Repetitive,
                                  corvane.SamplerMode_Continuous))
        config.periodMilliseconds = rng.choice((5, 10, 20))
        config.durationMilliseconds = rng.choice((50, 200, 1000))
        config.trackedAddresses.append(corvane.OdIndex(*LIVE))
        config.startTrigger.condition = corvane.SamplerTriggerCondition_TC_TRUE
        return config

    # The calls, with their weights.
    def call_read(rng):
        index = corvane.OdIndex(*(number if rng.random() < 0.5 else live))
        record("read", lambda: accessor.readNumber(any_handle(rng), index))

    def call_write(rng):
        record("write", lambda: accessor.writeNumber(any_handle(rng), rng.randrange(256), corvane.OdIndex(*number), 8))

    def call_state(rng):
        handle = any_handle(rng)
        name, method = rng.choice((("connection state", accessor.getConnectionState),
                                   ("check connection", accessor.checkConnectionState),
                                   ("device state", accessor.getDeviceState),
                                   ("device name", accessor.getDeviceName)))
        record(name, lambda: method(handle))

    def call_configure(rng):
        record("sampler configure", lambda: sampler.configure(any_handle(rng), configuration(rng)))

    def call_start(rng):
        with world_lock:
            every = [(h, p) for p, hs in handles.items() for h in hs]
        handle, protocol = rng.choice(every) if every else (corvane.DeviceHandle(), PROTOCOLS[0])
        notify = Notify(handle, protocol, rng.randrange(1 << 30))
        result = record("sampler start", lambda: sampler.start(handle, notify, 1))
        if result is not None and not result.hasError():
            with tally.lock:
                tally.started.append(notify)

    def call_stop(rng):
        record("sampler stop", lambda: sampler.stop(any_handle(rng)))

    def call_sampler_state(rng):
        handle = any_handle(rng)
        if rng.random() < 0.5:
            record("sampler state", lambda: sampler.getState(handle))
        else:
            record("sampler data", lambda: sampler.getData(handle))

    def call_scan(rng):
        protocol = rng.choice(PROTOCOLS)
        stop_at = rng.choice((None, 1, 2))
        record("scan", lambda: accessor.scanDevices(buses[protocol], Scan(stop_at)))

    def call_disconnect(rng):
        record("disconnect", lambda: accessor.disconnectDevice(any_handle(rng)))

    def call_connect(rng):
        record("connect", lambda: accessor.connectDevice(any_handle(rng)))

    def call_bus_cycle(rng):
        protocol = rng.choice(PROTOCOLS)
        record("bus close", lambda: accessor.closeBusHardware(buses[protocol]))
        open_bus(protocol, "bus reopen")

    def call_restore(rng):
        restore(rng.choice(PROTOCOLS))

    def call_logging(rng):
        if rng.random() < 0.5:
            record("logging set", lambda: accessor.setLoggingCallback(Log(), corvane.LogModule_CorvaneModbus))
        else:
            record("logging unset", accessor.unsetLoggingCallback)

    calls = ((call_logging, 1), (call_read, 20), (call_write, 10), (call_state, 12), (call_configure, 8),
             (call_start, 8), (call_stop, 6), (call_sampler_state, 6), (call_scan, 2), (call_disconnect, 3),
             (call_connect, 5), (call_bus_cycle, 1), (call_restore, 3))
    functions = [f for f, _ in calls]
    weights = [w for _, w in calls]

    for protocol in PROTOCOLS:
        open_bus(protocol, "setup")
    print(f"random caller: seed {args.seed}, {args.threads} threads, {args.seconds} s, "
          f"{'calm' if calm else 'full'} callbacks", flush=True)

    deadline = time.monotonic() + args.seconds
    per_thread = max(1, args.calls // args.threads)
    # A thread that has not finished FINISH_S after the time is up hangs: every thread's stack is printed
    # and the process ends with status 1.
    faulthandler.dump_traceback_later(args.seconds + FINISH_S, exit=True)

    def worker(index: int) -> None:
        rng = random.Random(f"{args.seed}:{index}")
        for _ in range(per_thread):
            if time.monotonic() >= deadline:
                break
            rng.choices(functions, weights)[0](rng)

    threads = [threading.Thread(target=worker, args=(i,), name=f"caller {i}") for i in range(args.threads)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for protocol in PROTOCOLS:
        with world_lock:
            current = list(handles[protocol])
        for handle in current:
            record("end sampler stop", lambda: sampler.stop(handle))
        record("end bus close", lambda: accessor.closeBusHardware(buses[protocol]))
    # Every run has been stopped now, by the end's stops and closes or by a drop before: each that
    # started delivers its final report at the latest.
    silent = tally.wait_for_reports(FAULTY_REPORT_WAIT_S if faulty else REPORT_WAIT_S)
    faulthandler.cancel_dump_traceback_later()

    with tally.lock:
        counted = collections.Counter(tally.outcomes)
        unexpected = list(tally.unexpected)
        started = len(tally.started)
    outcomes = sorted(counted.items())
    print(f"random caller: {tally.calls()} calls, {started} runs started, "
          f"{sum(n for (c, _), n in outcomes if c == 'notify')} notifications", flush=True)
    for (call, outcome), n in outcomes:
        print(f"tally {call}: {outcome} {n}")
    wrong = verdict(counted, unexpected, silent)
    for line in wrong:
        print(f"unexpected: {line}")
    print("random caller: " + ("clean" if not wrong else f"{len(wrong)} unexpected"), flush=True)
    return 0 if not wrong else 1


class RandomCaller(unittest.TestCase):
    lab = None

    @classmethod
    def setUpClass(cls) -> None:
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root for the private network")
        from sim.netns import NetLab
        cls.lab = NetLab(drives=2, network="10.77.40.0")
        cls.lab.__enter__()
        try:
            cls.lab.start_sims()
        except BaseException:
            cls.lab.__exit__(*sys.exc_info())
            raise

    @classmethod
    def tearDownClass(cls) -> None:
        if cls.lab is not None:
            cls.lab.__exit__(None, None, None)

    def run_child(self, seed: int, seconds: float, *options: str):
        """Runs one child; answers it, its output without the tally, and its summary lines."""
        child = [sys.executable, HERE, "--child", "--seconds", str(seconds), "--seed", str(seed), *options]
        done = self.lab.run(child, check=False, timeout=seconds + FINISH_S + REPORT_WAIT_S + RUN_TIMEOUT_S)
        # The tally names error codes (OperationAborted): only the rest is searched for fatal texts.
        output = "\n".join(line for line in (done.stdout + done.stderr).splitlines() if not line.startswith("tally "))
        summary = [line for line in done.stdout.splitlines()
                   if line.startswith(("random caller:", "tally ", "unexpected:"))]
        return done, output, summary

    def test_random_calls_over_modbus_tcp_and_rest(self) -> None:
        runs = int(setting("CORVANE_RANDOM_RUNS", "1"))
        seed = int(setting("CORVANE_RANDOM_SEED", str(random.randrange(1 << 31))))
        seconds = float(setting("CORVANE_RANDOM_SECONDS", "15"))
        options = ["--threads", setting("CORVANE_RANDOM_THREADS", "7"),
                   "--calls", setting("CORVANE_RANDOM_CALLS", "1000000")]
        if setting("CORVANE_RANDOM_CALM", "0") == "1":
            options.append("--calm")
        for run in range(runs):
            with self.subTest(run=run, seed=seed + run):
                done, output, summary = self.run_child(seed + run, seconds, *options)
                log_dir = setting("CORVANE_RANDOM_LOG_DIR", "")
                if log_dir:
                    with open(os.path.join(log_dir, f"run-{seed + run}.log"), "w") as log:
                        log.write(f"status {done.returncode}\n{done.stdout}\n{done.stderr}")
                print("\n".join(summary), file=sys.stderr)
                self.assertEqual(done.returncode, 0, output[-8000:])
                self.assertIn("random caller: clean", summary, output[-8000:])
                for fatal in FATAL + SANITIZER_REPORTS:
                    self.assertNotIn(fatal, output, output[-8000:])

    def test_the_verdict_fails_when_reads_and_writes_answer_errors_and_runs_report_nothing(self) -> None:
        # A short run with every read and write answering an error (an object the drives do not have) and
        # every run's reports dropped: the caller must not call it clean.
        done, output, summary = self.run_child(int(setting("CORVANE_RANDOM_SEED", "1")),
                                               float(setting("CORVANE_RANDOM_FAULTY_SECONDS", "2")),
                                               "--threads", "3", "--faulty")
        self.assertEqual(done.returncode, 1, output[-8000:])
        self.assertNotIn("random caller: clean", summary, output[-8000:])
        self.assertRegex(output, r"unexpected: read never succeeded \(.*ODDoesNotExist", output[-8000:])
        self.assertRegex(output, r"unexpected: write never succeeded \(.*ODDoesNotExist", output[-8000:])
        self.assertRegex(output, r"unexpected: [1-9][0-9]* started runs delivered no report", output[-8000:])
        self.assertNotIn("sampler start never succeeded", output, output[-8000:])
        for fatal in FATAL + SANITIZER_REPORTS:
            self.assertNotIn(fatal, output, output[-8000:])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--seconds", type=float)
    parser.add_argument("--threads", type=int)
    parser.add_argument("--seed", type=int)
    parser.add_argument("--runs", type=int)
    parser.add_argument("--calls", type=int)
    parser.add_argument("--calm", action="store_true")
    parser.add_argument("--faulty", action="store_true", help=argparse.SUPPRESS)
    args, rest = parser.parse_known_args()
    if args.child:
        args.seconds = args.seconds if args.seconds is not None else 15.0
        args.threads = args.threads or 7
        args.calls = args.calls or 1000000
        sys.exit(run_child(args))
    for name, value in (("CORVANE_RANDOM_SECONDS", args.seconds), ("CORVANE_RANDOM_THREADS", args.threads),
                        ("CORVANE_RANDOM_SEED", args.seed), ("CORVANE_RANDOM_RUNS", args.runs),
                        ("CORVANE_RANDOM_CALLS", args.calls), ("CORVANE_RANDOM_CALM", "1" if args.calm else None)):
        if value is not None:
            os.environ[name] = str(value)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
