"""A program that ends with everything still open: the bus it opened, the device it connected, a sampler
running on that device and a bus scan running in another thread. It returns from its last line without
closing anything; the process must end on its own with exit status 0.

The tests of each plug-in run it against their simulated drives:
    exit_with_open_bus.py --protocol P [--bus-name N | --specifier S] --device ID [--option NAME=VALUE ...]
                          [--tracked INDEX:SUB] [--period-ms MS] [--from-scan]
                          [--silent-scan | --scan-at-exit | --busy | --transfer SPEC | --work SPEC]
                          [--end-delay MS | --end-delay random:MAX_MS]
                          [--write INDEX:SUB:BITS:VALUE ...] [--trace-log MODULE] [--open-on-line]
                          [--held-at-exit notify|log|upload|scan:compute|sleep|block] [--calls-at-exit]
It prints "open", "connected", "sampling" and "scanning" as it gets there (each line in one write, so that
the plug-ins' console log on the same output never splits it), and "ending <time>" (the system's monotonic
clock, as Python's time.monotonic reads it) when the interpreter begins to end.

    --busy
        daemon threads loop on calls of every kind (busy_calls); it says "busy" (on the standard error) in
        place of "scanning" once each has returned from some: the interpreter then ends while they are
        inside those calls. A call that raises fails the run (its traceback is printed); an error result is
        an answer like any other
    --transfer read:INDEX:SUB | write:INDEX:SUB:SIZE
        a transfer on a daemon thread (a byte read, or a write of SIZE bytes) in place of the scan: it says
        "transferring" instead of "scanning" and ends once the transfer is inside the plug-in (with
        --trace-log, once the transfer's thread has logged; else after a moment); "in flight" follows
        "ending" when the transfer had not returned when the interpreter began to end. When the transfer
        returns, its thread says "answer at <time>: Success" or "answer at <time>: error <code>: <text>",
        the time read on the clock of "ending" as soon as the thread runs Python again; where that is after
        the end began, the line may come before "ending" or after it. The last exit handler waits for a
        transfer still under way to say its answer (the core's end has waited for the call by then, so only
        the interpreter lock keeps it), bounded by ANSWER_WAIT_S against a hang
    --work upload:firmware:SIZE | upload:strix:SIZE | reboot | state:STATE
        like --transfer, for an upload of about SIZE bytes (a firmware image of bootloader blocks for the
        device's product code, in slots of 512 bytes over the mass-storage bus, or a Strix program), a
        reboot of the device, or a change of the bus to STATE (e.g. OPERATIONAL)
    --end-delay MS | random:MAX_MS
        with --transfer or --work: the interpreter ends MS milliseconds after the moment it would end
        otherwise (the work's first log record, or the moment without --trace-log), or earlier when the
        work returns; random:MAX_MS draws the delay from 0 to MAX_MS. Says "end delay <MS>" (the delay used,
        which --end-delay <MS> gives again) before it waits
    --write INDEX:SUB:BITS:VALUE
        a number written to the device once it is connected, e.g. how long the simulated drives stay away
        when they reboot (0x2800:2, in milliseconds)
    --trace-log MODULE
        that module's log (a LogModule_ name, e.g. CorvaneCANopen) at Trace through a logging callback
    --open-on-line
        once the listing has loaded the plug-ins, it says "waiting" and opens the bus only when a line
        comes on its standard input (within OPEN_WAIT_S): a program already running that opens a line
        the moment another program has ended
    --held-at-exit notify|log|upload|scan:compute|sleep|block
        in place of the scan, the sampler's notification (notify), the logging callback of --trace-log
        (log), or the progress callback of a Strix upload (upload) or of a scan (scan) that a daemon thread
        begins after "sampling": once it is called after "sampling", it computes without end, sleeps for
        HELD_SLEEP_S or waits for what never comes; the program says "held" once that call has begun, and
        the interpreter ends while it runs
    --calls-at-exit
        the last exit handler, which runs after the module's own, makes a call of each kind of
        CALLS_AT_EXIT and says "at exit <name>: <answer>" for each as it returns: "error <code>: <text>", or
        for a call without a result what it returned"""

import argparse
import atexit
import os
import random
import select
import sys
import threading
import time

# What the end of the interpreter saw, said by the last exit handler (registered before the module's own,
# so it runs after that one): printing earlier would let a thread that logs through the callback take the
# interpreter lock for long stretches while the end waits for it.
at_end_seen = []
# How long the last exit handler waits, at most, for a transfer still under way to say its answer: a bound
# against a hang only. By then the core's end has waited for the call in flight to return (or logged that it
# gave up, which fails the run), so the thread waits only for the interpreter lock, which the join lets go,
# and for a turn on the processor, which a busy machine may keep from it for a while.
ANSWER_WAIT_S = 60.0
# How long --open-on-line waits for its line.
OPEN_WAIT_S = 300
# How long a callback of --held-at-exit sleeps: longer than the end waits for anything.
HELD_SLEEP_S = 5.0
# Set by main with --held-at-exit: the door ("notify", "log", "upload" or "scan") and what its call does.
held_door, held_does = None, None
held_entered = threading.Event()
# Set by main with --calls-at-exit: (accessor, bus, handle) for the calls of the last exit handler.
calls_at_exit = None


def hold_if_asked(door):
    """In a callback of `door`: with --held-at-exit for it, once the program sampled, does what it asks."""
    if held_door != door or not sampling.is_set():
        return
    held_entered.set()
    if held_does == "compute":
        while True:
            sum(range(1000))
    elif held_does == "sleep":
        time.sleep(HELD_SLEEP_S)
    else:
        threading.Event().wait()


sampling = threading.Event()


class LetsTheLockGoAtTheEnd:
    """Kept by the module with --held-at-exit: the interpreter's end destroys it after it began to end the
    other threads, and it lets the interpreter lock go meanwhile, so that a callback that computes takes the
    lock then and is ended inside its Python code."""

    def __del__(self):
        for _ in range(20):
            time.sleep(0.005)


def say_at_end():
    for thread in transfers:
        thread.join(ANSWER_WAIT_S)
    for line in at_end_seen:
        say(line)
    if calls_at_exit:
        call_at_exit(*calls_at_exit)


atexit.register(say_at_end)

import corvane_python_3_12 as corvane  # noqa: E402
from support.failed_upload import sized_firmware_image  # noqa: E402


def say(line):
    """Prints the line with one write: the plug-ins' console log shares the standard output, and a line
    written in pieces could be cut by one of its records."""
    sys.stdout.flush()
    os.write(sys.stdout.fileno(), (line + "\n").encode())


def ok(result, what):
    if result.hasError():
        sys.exit(f"{what}: {result.getError()}")
    return result.getResult() if hasattr(result, "getResult") else None


class Notify(corvane.SamplerNotify):
    def notify(self, last_error, state, data, application_data):
        hold_if_asked("notify")


class Records(corvane.CrvLoggingCallback):
    """Sets `seen` once a record comes from the thread whose native id is `watched`."""

    def __init__(self):
        super().__init__()
        self.watched = None
        self.seen = threading.Event()

    def callback(self, message, line, logger, level, time_ms, thread_id):
        if thread_id == self.watched:
            self.seen.set()
        hold_if_asked("log")


class Scan(corvane.CrvScanBusCallback):
    def __init__(self):
        super().__init__()
        self.started = threading.Event()

    def callback(self, info, devices, data):
        self.started.set()
        hold_if_asked("scan")
        return corvane.ResultVoid()


class Stages(corvane.CrvDataTransferCallback):
    def callback(self, info, data):
        hold_if_asked("upload")
        return corvane.ResultVoid()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--protocol", required=True)
    parser.add_argument("--bus-name")
    parser.add_argument("--specifier")
    parser.add_argument("--device", type=int, required=True)
    parser.add_argument("--option", action="append", default=[])
    parser.add_argument("--tracked", default="0x1018:1")
    parser.add_argument("--period-ms", type=int, default=10,
                        help="the sampler's period; drives slower than it leave the scan little room for the bus")
    parser.add_argument("--from-scan", action="store_true", help="add the device as a first scan finds it")
    parser.add_argument("--silent-scan", action="store_true",
                        help="scan without a callback: nothing stops it when the interpreter ends")
    parser.add_argument("--scan-at-exit", action="store_true",
                        help="begin a silent scan on another thread once the interpreter has begun to end")
    parser.add_argument("--busy", action="store_true",
                        help="end while daemon threads loop on calls of every kind instead of a single scan")
    parser.add_argument("--transfer", help="read:INDEX:SUB or write:INDEX:SUB:SIZE, in flight at the end")
    parser.add_argument("--work", help="upload:firmware|strix:SIZE, reboot or state:STATE, in flight at the end")
    parser.add_argument("--end-delay", help="MS or random:MAX_MS: the end that long after the work's first record")
    parser.add_argument("--write", action="append", default=[], help="INDEX:SUB:BITS:VALUE written once connected")
    parser.add_argument("--trace-log", help="a module (LogModule_ name) logged at Trace through a callback")
    parser.add_argument("--open-on-line", action="store_true", help="open the bus when a line comes on stdin")
    parser.add_argument("--held-at-exit", help="notify|log:compute|sleep|block: that callback runs at the end")
    parser.add_argument("--calls-at-exit", action="store_true",
                        help="the last exit handler makes a call of each kind and says their answers")
    args = parser.parse_args()
    # Registered after the module's own exit handler, so it runs first: the moment the interpreter ends.
    atexit.register(at_end)

    accessor = corvane.getCorvaneAccessor()
    buses = [bus for bus in ok(accessor.listAvailableBusHardware(), "listing")
             if bus.getProtocol() == args.protocol
             and (args.bus_name is None or bus.getName() == args.bus_name)
             and (args.specifier is None or bus.getHardwareSpecifier() == args.specifier)]
    if not buses:
        sys.exit("the bus hardware is not offered")
    # Once the listing has loaded the plug-ins, which take the level and the callback then.
    global records
    records = Records()
    if args.trace_log:
        accessor.setLoggingLevel(corvane.LogLevel_Trace)
        accessor.setLoggingCallback(records, getattr(corvane, "LogModule_" + args.trace_log))
    bus = buses[0]
    if args.open_on_line:
        say("waiting")
        if not select.select([sys.stdin], [], [], OPEN_WAIT_S)[0] or not sys.stdin.readline():
            sys.exit("no line came to open the bus on")
    options = corvane.BusHardwareOptions()
    for option in args.option:
        name, _, value = option.partition("=")
        options.addOption(name, value)
    ok(accessor.openBusHardwareWithProtocol(bus, options), "open")
    say("open")

    device = corvane.DeviceId(bus, args.device, "drive")
    if args.from_scan:
        found = [d for d in ok(accessor.scanDevices(bus, None), "first scan") if d.getDeviceId() == args.device]
        if not found:
            sys.exit("the first scan did not find the device")
        device = found[0]
    handle = ok(accessor.addDevice(device), "add")
    ok(accessor.connectDevice(handle), "connect")
    if args.calls_at_exit:
        global calls_at_exit
        calls_at_exit = (accessor, bus, handle)
    for written in args.write:
        index, sub, bits, value = (int(part, 0) for part in written.split(":"))
        ok(accessor.writeNumber(handle, value, corvane.OdIndex(index, sub), bits), f"writing {written}")
    say("connected")

    # Kept by the module (the process's globals) until the end: the sampler calls it from its own thread.
    global notify, scan
    index, _, sub = args.tracked.partition(":")
    config = corvane.SamplerConfiguration()
    config.usingSoftwareImplementation = True
    config.mode = corvane.SamplerMode_Normal
    config.periodMilliseconds = args.period_ms
    config.durationMilliseconds = 600000
    config.trackedAddresses.append(corvane.OdIndex(int(index, 0), int(sub, 0)))
    config.startTrigger.condition = corvane.SamplerTriggerCondition_TC_TRUE
    sampler = accessor.getSamplerInterface()
    ok(sampler.configure(handle, config), "sampler configuration")
    notify = Notify()
    global held_door, held_does
    if args.held_at_exit:
        held_door, _, held_does = args.held_at_exit.partition(":")
        global last
        last = LetsTheLockGoAtTheEnd()
    ok(sampler.start(handle, notify, 1), "sampler start")
    sampling.set()
    say("sampling")

    if args.held_at_exit:
        held_call = {"upload": lambda: accessor.uploadStrix(handle, bytes(i & 0xFF for i in range(4096)), Stages()),
                     "scan": lambda: accessor.scanDevices(bus, Scan())}.get(held_door)
        if held_call is not None:
            threading.Thread(target=held_call, daemon=True).start()
        if not held_entered.wait(60):
            sys.exit(f"the {held_door} callback was not called")
        say("held")
        return

    if args.busy:
        start_busy_threads(accessor, bus, handle, config)
        # On the standard error: the busy threads' log fills the standard output meanwhile.
        print("busy", file=sys.stderr, flush=True)
        return

    if args.transfer or args.work:
        say("transferring")
        start_transfer(accessor, bus, handle, args.transfer or args.work, bool(args.trace_log), args.end_delay)
        return
    if args.end_delay:
        sys.exit("--end-delay needs --transfer or --work")

    if args.scan_at_exit:
        scan_at_exit(accessor, bus)
        say("scanning")
        return

    scan = Scan()
    threading.Thread(target=accessor.scanDevices, args=(bus, None if args.silent_scan else scan), daemon=True).start()
    if args.silent_scan:
        # Nothing reports the start of a silent scan; a moment is enough for it to be under way.
        scan.started.wait(0.2)
    elif not scan.started.wait(60):
        sys.exit("the scan did not start")
    say("scanning")


# A writable number of the simulated drives (8 bits at sub-index 1), on every bus.
WRITTEN = (0x2500, 1)
# How many calls each busy thread makes before the program may end.
WARM_UP_CALLS = 2


class CallingNotify(corvane.SamplerNotify):
    """Calls back into the accessor from the sampler's thread on each notification."""

    def __init__(self, accessor, handle):
        super().__init__()
        self.accessor = accessor
        self.handle = handle

    def notify(self, last_error, state, data, application_data):
        self.accessor.getConnectionState(self.handle)


class CountingLog(corvane.CrvLoggingCallback):
    def __init__(self):
        super().__init__()
        self.messages = 0

    def callback(self, message, line, logger, level, time_ms, thread_id):
        self.messages += 1


def busy_calls(accessor, bus, handle, config):
    """The calls that the busy threads loop on, by name: each makes one call of the binding (or a few).
    The notifications call back into the accessor, and the plug-in's log reaches a Python callback: calls
    into Python from the plug-in's threads are in flight too when the interpreter ends."""
    sampler = accessor.getSamplerInterface()
    written = corvane.OdIndex(*WRITTEN)
    global log
    log = CountingLog()
    accessor.setLoggingCallback(log, corvane.LogModule_CorvaneModbus)

    def start_running():
        # The sampler runs already: the start answers an error after taking the interpreter lock back twice.
        sampler.start(handle, CallingNotify(accessor, handle), 1)

    def stop_and_start():
        sampler.stop(handle)
        sampler.configure(handle, config)
        sampler.start(handle, CallingNotify(accessor, handle), 2)

    def list_buses():
        # A container and its iterator, made and freed in native code.
        listed = accessor.listAvailableBusHardware()
        if not listed.hasError():
            for found in listed.getResult():
                found.getName()

    return {
        "sampler start": start_running,
        "sampler stop and start": stop_and_start,
        "read": lambda: accessor.readNumber(handle, written),
        "write": lambda: accessor.writeNumber(handle, 7, written, 8),
        "state": lambda: accessor.getConnectionState(handle),
        "scan": lambda: accessor.scanDevices(bus, Scan()),
        "buses": list_buses,
    }


def start_busy_threads(accessor, bus, handle, config):
    """Starts a daemon thread per kind of call that loops on it until the process ends, and returns once
    each has made WARM_UP_CALLS calls. A call that raised until the exit handlers run ends the process with
    status 1 there (the traceback is printed by the thread's end)."""
    warm = []
    failed = []
    for name, call in busy_calls(accessor, bus, handle, config).items():
        ready = threading.Event()
        warm.append((name, ready))

        def loop(name=name, call=call, ready=ready):
            calls = 0
            while True:
                try:
                    call()
                except BaseException:
                    failed.append(name)
                    raise
                calls += 1
                if calls == WARM_UP_CALLS:
                    ready.set()

        threading.Thread(target=loop, name=name, daemon=True).start()
    deadline = time.monotonic() + 120
    for name, ready in warm:
        if not ready.wait(max(0.0, deadline - time.monotonic())):
            sys.exit(f"the busy thread '{name}' made no {WARM_UP_CALLS} calls")

    def check_at_exit():
        # Registered after the module's own exit handler, this one runs first.
        if failed:
            print(f"busy threads failed: {', '.join(failed)}", file=sys.stderr, flush=True)
            os._exit(1)

    atexit.register(check_at_exit)


transfers = []


def at_end():
    at_end_seen.append(f"ending {time.monotonic():.6f}")
    if any(thread.is_alive() for thread in transfers):
        at_end_seen.append("in flight")


def work_call(accessor, bus, handle, spec):
    """The call that a --transfer or --work spec makes, answering its result."""
    kind, *rest = spec.split(":")
    if kind in ("read", "write"):
        index, sub, *size = rest
        od = corvane.OdIndex(int(index, 0), int(sub, 0))
        if kind == "read":
            return lambda: accessor.readBytes(handle, od)
        data = bytes(int(size[0]))
        return lambda: accessor.writeBytes(handle, data, od)
    if kind == "upload":
        what, size = rest
        if what == "firmware":
            product_code = ok(accessor.readNumber(handle, corvane.OdIndex(0x1018, 2)), "product code")
            data = sized_firmware_image(int(size), product_code, slots=bus.getProtocol() == "MSC")
        else:
            data = bytes(i & 0xFF for i in range(int(size)))
        upload = {"firmware": accessor.uploadFirmware, "strix": accessor.uploadStrix}[what]
        return lambda: upload(handle, data, None)
    if kind == "reboot":
        return lambda: accessor.rebootDevice(handle)
    if kind == "state":
        return lambda: accessor.setBusState(bus, rest[0])
    sys.exit(f"unknown work: {spec}")


def end_delay_ms(spec):
    """The delay of an --end-delay spec in milliseconds, drawn for random:MAX_MS, to a tenth of a
    millisecond so that the printed value gives the same delay again."""
    kind, _, bound = spec.partition(":")
    try:
        ms = random.uniform(0.0, float(bound)) if kind == "random" else float(spec)
    except ValueError:
        sys.exit(f"bad --end-delay: {spec}")
    if ms < 0:
        sys.exit(f"bad --end-delay: {spec}")
    return round(ms, 1)


def start_transfer(accessor, bus, handle, spec, traced, end_delay=None):
    """Starts the work on a daemon thread and returns once it is inside the plug-in, or with end_delay
    (an --end-delay spec) that much later, or earlier when the work has returned."""
    call = work_call(accessor, bus, handle, spec)
    started = threading.Event()

    def transfer():
        records.watched = threading.get_native_id()
        started.set()
        result = call()
        returned = time.monotonic()
        answer = f"error {int(result.getErrorCode())}: {result.getError()}" if result.hasError() else "Success"
        say(f"answer at {returned:.6f}: " + " ".join(answer.split()))

    thread = threading.Thread(target=transfer, daemon=True)
    transfers.append(thread)
    thread.start()
    if not started.wait(60):
        sys.exit("the transfer did not start")
    # Without the log nothing tells that the transfer is under way; a moment is enough for it to be.
    if not records.seen.wait(60 if traced else 0.2) and traced:
        sys.exit("the transfer did not log")
    if end_delay is not None:
        ms = end_delay_ms(end_delay)
        say(f"end delay {ms}")
        thread.join(ms / 1000)


# The calls of --calls-at-exit, by name: the accessor's, the sampler's and a dictionary's, the logging calls
# and the bus check, which answer no result.
def calls_after_the_end(accessor, bus, handle):
    sampler = accessor.getSamplerInterface()
    index = corvane.OdIndex(0x1018, 1)
    return {
        "listAvailableBusHardware": lambda: accessor.listAvailableBusHardware(),
        "openBusHardwareWithProtocol": lambda: accessor.openBusHardwareWithProtocol(bus, corvane.BusHardwareOptions()),
        "getDeviceIds": lambda: accessor.getDeviceIds(),
        "getDeviceName": lambda: accessor.getDeviceName(handle),
        "readNumber": lambda: accessor.readNumber(handle, index),
        "writeNumber": lambda: accessor.writeNumber(handle, 7, corvane.OdIndex(*WRITTEN), 8),
        "scanDevices": lambda: accessor.scanDevices(bus, Scan()),
        "uploadStrix": lambda: accessor.uploadStrix(handle, bytes(16), Stages()),
        "getAssignedObjectDictionary": lambda: accessor.getAssignedObjectDictionary(handle),
        "sampler getState": lambda: sampler.getState(handle),
        "disconnectDevice": lambda: accessor.disconnectDevice(handle),
        "closeBusHardware": lambda: accessor.closeBusHardware(bus),
        "setLoggingLevel": lambda: accessor.setLoggingLevel(corvane.LogLevel_Trace),
        "setLoggingCallback": lambda: accessor.setLoggingCallback(Records(), corvane.LogModule_CorvaneCore),
        "isBusHardwareOpen": lambda: accessor.isBusHardwareOpen(bus),
    }


def call_at_exit(accessor, bus, handle):
    for name, call in calls_after_the_end(accessor, bus, handle).items():
        answer = call()
        if hasattr(answer, "hasError"):
            answer = f"error {int(answer.getErrorCode())}: {answer.getError()}" if answer.hasError() else "Success"
        say(f"at exit {name}: {answer}")


def scan_at_exit(accessor, bus):
    """A thread that calls scanDevices once the exit handlers run: registered after the module's own exit
    handler, this one runs first, and lets the scan begin while the module and the process end."""
    begin = threading.Event()
    calling = threading.Event()

    def late_scan():
        begin.wait()
        calling.set()
        accessor.scanDevices(bus, None)

    def at_exit():
        begin.set()
        calling.wait(5)

    threading.Thread(target=late_scan, daemon=True).start()
    atexit.register(at_exit)


main()
