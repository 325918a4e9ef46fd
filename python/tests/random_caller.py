"""Several Python threads making random calls on simulated drives over Modbus TCP and REST at once: reads,
writes, state queries, sampler configure/start/stop, scans, disconnects and reconnects, and closing and
reopening a bus; the samplers' notifications call back into the accessor and (unless left out) stop their
own sampler or another one and disconnect their own device. Every call answers a result or an error
result; the run fails on a Python exception from a call, an error of a class that no call here should
meet (UNEXPECTED), an exception left in a callback, a thread that does not finish (the watchdog), a crash
or a sanitizer report. It prints a tally of calls and outcomes.

Run by CTest (as root, in a private network of its own from sim.netns), or by hand for longer:
    random_caller.py [--seconds S] [--threads N] [--seed N] [--runs N] [--calm] [--calls N]
    CORVANE_RANDOM_SECONDS, _THREADS, _SEED, _RUNS, _CALLS, _CALM=1 do the same for CTest;
    CORVANE_RANDOM_LOG_DIR keeps each run's whole output there (run-<seed>.log).
--calm leaves out the callbacks that stop samplers and disconnect their device. A run prints its seed;
the same seed makes each thread choose the same calls (their order between threads still varies)."""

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
# The error codes that no call here should answer: a fault of the library, not of the call's moment.
# GeneralError is the answer to connecting a connected device, disconnecting a disconnected one, a device
# state that a bus does not have, closing or scanning a bus that another thread closed, and a Modbus TCP
# connection check whose quick read went unanswered ("Not supported": it then asks the bootloader, which
# TCP does not offer); for any other call it is unexpected.
UNEXPECTED = {1: "GeneralError", 606: "OutOfMemory"}
GENERAL_ERROR_CALLS = ("connect", "disconnect", "device state", "bus close", "scan", "check connection")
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

    def count(self, call: str, outcome: str, wrong: str | None = None) -> None:
        with self.lock:
            self.outcomes[(call, outcome)] += 1
            if wrong is not None and len(self.unexpected) < 50:
                self.unexpected.append(wrong)

    def calls(self) -> int:
        with self.lock:
            return sum(n for (call, _), n in self.outcomes.items() if call not in ("notify", "log"))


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

    def any_handle(rng: random.Random):
        with world_lock:
            every = [h for hs in handles.values() for h in hs]
        return rng.choice(every) if every else corvane.DeviceHandle()

    calm = args.calm

    class Notify(corvane.SamplerNotify):
        """Counts what it receives; now and then calls back into the accessor, stops a sampler or drops
        its device."""

        def __init__(self, handle, seed: int) -> None:
            super().__init__()
            self.handle = handle
            self.rng = random.Random(seed)

        def notify(self, last_error, state, data, application_data):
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
        index = corvane.OdIndex(*(NUMBER if rng.random() < 0.5 else LIVE))
        record("read", lambda: accessor.readNumber(any_handle(rng), index))

    def call_write(rng):
        record("write", lambda: accessor.writeNumber(any_handle(rng), rng.randrange(256), corvane.OdIndex(*NUMBER), 8))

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
        handle = any_handle(rng)
        record("sampler start", lambda: sampler.start(handle, Notify(handle, rng.randrange(1 << 30)), 1))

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

    def call_logging(rng):
        if rng.random() < 0.5:
            record("logging set", lambda: accessor.setLoggingCallback(Log(), corvane.LogModule_CorvaneModbus))
        else:
            record("logging unset", accessor.unsetLoggingCallback)

    calls = ((call_logging, 1), (call_read, 20), (call_write, 10), (call_state, 12), (call_configure, 8),
             (call_start, 8), (call_stop, 6), (call_sampler_state, 6), (call_scan, 2), (call_disconnect, 3),
             (call_connect, 5), (call_bus_cycle, 1))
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
    faulthandler.cancel_dump_traceback_later()

    with tally.lock:
        outcomes = sorted(tally.outcomes.items())
        unexpected = list(tally.unexpected)
    print(f"random caller: {tally.calls()} calls, "
          f"{sum(n for (c, _), n in outcomes if c == 'notify')} notifications", flush=True)
    for (call, outcome), n in outcomes:
        print(f"tally {call}: {outcome} {n}")
    for wrong in unexpected:
        print(f"unexpected: {wrong}")
    print("random caller: " + ("clean" if not unexpected else f"{len(unexpected)} unexpected"), flush=True)
    return 0 if not unexpected else 1


class RandomCaller(unittest.TestCase):
    def test_random_calls_over_modbus_tcp_and_rest(self) -> None:
        if os.geteuid() != 0:
            self.skipTest("needs root for the private network")
        from sim.netns import NetLab
        runs = int(setting("CORVANE_RANDOM_RUNS", "1"))
        seed = int(setting("CORVANE_RANDOM_SEED", str(random.randrange(1 << 31))))
        seconds = float(setting("CORVANE_RANDOM_SECONDS", "15"))
        child = [sys.executable, HERE, "--child", "--seconds", str(seconds),
                 "--threads", setting("CORVANE_RANDOM_THREADS", "7"),
                 "--calls", setting("CORVANE_RANDOM_CALLS", "1000000")]
        if setting("CORVANE_RANDOM_CALM", "0") == "1":
            child.append("--calm")
        with NetLab(drives=2, network="10.77.40.0") as lab:
            lab.start_sims()
            for run in range(runs):
                with self.subTest(run=run, seed=seed + run):
                    done = lab.run(child + ["--seed", str(seed + run)], check=False,
                                   timeout=seconds + FINISH_S + RUN_TIMEOUT_S)
                    log_dir = setting("CORVANE_RANDOM_LOG_DIR", "")
                    if log_dir:
                        with open(os.path.join(log_dir, f"run-{seed + run}.log"), "w") as log:
                            log.write(f"status {done.returncode}\n{done.stdout}\n{done.stderr}")
                    # The tally names error codes (OperationAborted): only the rest is searched for fatal texts.
                    output = "\n".join(line for line in (done.stdout + done.stderr).splitlines()
                                        if not line.startswith("tally "))
                    summary = [line for line in done.stdout.splitlines()
                               if line.startswith(("random caller:", "tally ", "unexpected:"))]
                    print("\n".join(summary), file=sys.stderr)
                    self.assertEqual(done.returncode, 0, output[-8000:])
                    self.assertIn("random caller: clean", summary, output[-8000:])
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
