"""The Python side of the read pace benchmark (read_pace_benchmark.cpp starts it in its private network):
connects the responder over Modbus TCP through the extension module, then reads one object in blocks,
a block each time the benchmark asks, and answers each block's real and processor time. Reads are made
as a Python program makes them: the accessor's readNumber with an object index, the result checked."""

from __future__ import annotations

import ipaddress
import os
import sys
import time


def main() -> int:
    out_dir, interface, address, commands_fd, replies_fd, block = sys.argv[1:7]
    replies = os.fdopen(int(replies_fd), "w", buffering=1)
    sys.path.insert(0, out_dir)
    import corvane_python_3_12 as corvane

    accessor = corvane.getCorvaneAccessor()
    accessor.setLoggingLevel(corvane.LogLevel_Warning)
    ids = accessor.listAvailableBusHardware()
    buses = [] if ids.hasError() else list(ids.getResult())
    bus = next((b for b in buses if b.getHardwareSpecifier() == interface
                and b.getProtocol() == corvane.BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP), None)
    if bus is None or accessor.openBusHardwareWithProtocol(bus, corvane.BusHardwareOptions()).hasError():
        replies.write("no bus\n")
        return 1
    added = accessor.addDevice(corvane.DeviceId(bus, int(ipaddress.IPv4Address(address)), "responder"))
    if added.hasError() or accessor.connectDevice(added.getResult()).hasError():
        replies.write("no connection\n")
        return 1
    handle = added.getResult()
    index = corvane.OdIndex(0x1018, 1)
    count = int(block)
    replies.write("ready\n")
    with os.fdopen(int(commands_fd)) as commands:
        for command in commands:
            if command.strip() != "read":
                break
            ok = True
            cpu = time.thread_time_ns()
            start = time.perf_counter_ns()
            for _ in range(count):
                result = accessor.readNumber(handle, index)
                if result.hasError():
                    ok = False
                    break
                result.getResult()
            elapsed = time.perf_counter_ns() - start
            cpu = time.thread_time_ns() - cpu
            replies.write(f"{elapsed / 1000:.3f} {cpu / 1000:.3f} {int(ok)}\n")
    accessor.disconnectDevice(handle)
    accessor.closeBusHardware(bus)
    return 0


if __name__ == "__main__":
    sys.exit(main())
