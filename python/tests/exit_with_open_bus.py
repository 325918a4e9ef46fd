"""A program that ends with everything still open: the bus it opened, the device it connected, a sampler
running on that device and a bus scan running in another thread. It returns from its last line without
closing anything; the process must end on its own with exit status 0.

The tests of each plug-in run it against their simulated drives:
    exit_with_open_bus.py --protocol P [--bus-name N | --specifier S] --device ID [--option NAME=VALUE ...]
                          [--tracked INDEX:SUB] [--period-ms MS] [--from-scan] [--silent-scan | --scan-at-exit]
                          [--write-in-flight INDEX:SUB:BYTES] [--trace-log MODULE]
It prints "open", "connected", "sampling" and "scanning" as it gets there (and "writing" once a write in
flight has begun), and last "ending at T": the monotonic clock (time.monotonic, the system's) as the
interpreter ends, before the modules' own exit handlers run."""

import argparse
import atexit
import os
import sys
import threading
import time

import corvane_python_3_12 as corvane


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
        pass


class Records(corvane.CrvLoggingCallback):
    """Takes every record the module logs, as an application that keeps its log would."""

    def __init__(self):
        super().__init__()
        self.count = 0

    def callback(self, message, line, logger, level, time_ms, thread_id):
        self.count += 1


class Scan(corvane.CrvScanBusCallback):
    def __init__(self):
        super().__init__()
        self.started = threading.Event()

    def callback(self, info, devices, data):
        self.started.set()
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
    parser.add_argument("--write-in-flight", metavar="INDEX:SUB:BYTES",
                        help="write that many bytes to the object again and again on a daemon thread, so that "
                             "a write is in flight when the interpreter ends")
    parser.add_argument("--trace-log", metavar="MODULE",
                        help="the module's log (a LogModule_ name such as CorvaneEtherCAT) at Trace through a "
                             "logging callback")
    args = parser.parse_args()
    # Registered first, so that it runs last of the program's exit handlers and before the modules' own.
    atexit.register(lambda: say(f"ending at {time.monotonic():.6f}"))

    accessor = corvane.getCorvaneAccessor()
    global records
    if args.trace_log:
        records = Records()
        accessor.setLoggingLevel(corvane.LogLevel_Trace)
        accessor.setLoggingCallback(records, getattr(corvane, "LogModule_" + args.trace_log))
    buses = [bus for bus in ok(accessor.listAvailableBusHardware(), "listing")
             if bus.getProtocol() == args.protocol
             and (args.bus_name is None or bus.getName() == args.bus_name)
             and (args.specifier is None or bus.getHardwareSpecifier() == args.specifier)]
    if not buses:
        sys.exit("the bus hardware is not offered")
    bus = buses[0]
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
    ok(sampler.start(handle, notify, 1), "sampler start")
    say("sampling")

    if args.write_in_flight:
        write_in_flight(accessor, handle, args.write_in_flight)
        say("writing")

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


def write_in_flight(accessor, handle, target):
    """A daemon thread that writes the bytes to the object again and again until the process ends; returns
    once the first write has begun."""
    index, sub, size = (int(part, 0) for part in target.split(":"))
    data = bytes(i & 0xFF for i in range(size))
    begun = threading.Event()

    def write():
        while True:
            begun.set()
            accessor.writeBytes(handle, data, corvane.OdIndex(index, sub))

    threading.Thread(target=write, daemon=True).start()
    begun.wait()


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
