"""The Python side of the Modbus TCP pace benchmarks (read_pace_benchmark.cpp against its responder,
modbus_tcp_benchmark.cpp against the simulated drive; block_readers.hpp starts it): connects the peer over
Modbus TCP through the extension module, and on a socket of its own, then reads one object in blocks, a
block each time the benchmark asks, and answers each block's real and processor time.
- "read": reads as a Python program makes them through the library: the accessor's readNumber with an
  object index, the result checked.
- "socket": the same request bytes (given as hex by the benchmark) with Python's socket module, as the
  plain C client does: send the request, receive the 7-byte header, then the rest the header announces.
  What the interpreter and its socket module cost a read anyway, next to the library.

Arguments: module folder, bus interface, peer address, command and reply descriptors, reads a block,
request as hex."""

from __future__ import annotations

import ipaddress
import os
import socket
import struct
import sys
import time


def connect_socket(address: str) -> socket.socket:
    sock = socket.create_connection((address, 502))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    # Blocking calls with the kernel's receive time-out, as the C client: a Python time-out (settimeout)
    # would add a poll before every receive.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, struct.pack("ll", 2, 0))
    return sock


def receive_rest(sock: socket.socket, data: bytes, count: int) -> bytes:
    """`data` completed to `count` bytes: what one receive did not bring."""
    while len(data) < count:
        more = sock.recv(count - len(data))
        if not more:
            raise ConnectionError("the peer closed the connection")
        data += more
    return data


def main() -> int:
    out_dir, interface, address, commands_fd, replies_fd, block, request_hex = sys.argv[1:8]
    replies = os.fdopen(int(replies_fd), "w", buffering=1)
    sys.path.insert(0, out_dir)
    try:
        import corvane_python_3_12 as corvane
    except ImportError as error:
        replies.write(f"no extension module in {out_dir}: {error}\n")
        return 1

    accessor = corvane.getCorvaneAccessor()
    accessor.setLoggingLevel(corvane.LogLevel_Warning)
    ids = accessor.listAvailableBusHardware()
    buses = [] if ids.hasError() else list(ids.getResult())
    bus = next((b for b in buses if b.getHardwareSpecifier() == interface
                and b.getProtocol() == corvane.BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP), None)
    if bus is None or accessor.openBusHardwareWithProtocol(bus, corvane.BusHardwareOptions()).hasError():
        replies.write(f"no Modbus TCP bus on {interface}\n")
        return 1
    added = accessor.addDevice(corvane.DeviceId(bus, int(ipaddress.IPv4Address(address)), "responder"))
    if added.hasError() or accessor.connectDevice(added.getResult()).hasError():
        replies.write(f"no connection to {address} through the library\n")
        return 1
    handle = added.getResult()
    index = corvane.OdIndex(0x1018, 1)
    count = int(block)
    request = bytes.fromhex(request_hex)
    try:
        sock = connect_socket(address)
    except OSError as error:
        replies.write(f"no socket to {address}: {error}\n")
        return 1

    def library_block() -> bool:
        for _ in range(count):
            result = accessor.readNumber(handle, index)
            if result.hasError():
                return False
            result.getResult()
        return True

    def socket_block() -> bool:
        try:
            for _ in range(count):
                # One receive each for the header and the rest, as the C client: a helper is called only
                # when an answer comes in pieces, so the common path costs what a lean program's does.
                sock.sendall(request)
                header = sock.recv(7)
                if len(header) < 7:
                    header = receive_rest(sock, header, 7)
                length = ((header[4] << 8) | header[5]) - 1
                rest = sock.recv(length)
                if len(rest) < length:
                    receive_rest(sock, rest, length)
        except OSError:
            return False
        return True

    blocks = {"read": library_block, "socket": socket_block}
    replies.write("ready\n")
    with os.fdopen(int(commands_fd)) as commands:
        for command in commands:
            run = blocks.get(command.strip())
            if run is None:
                break
            cpu = time.thread_time_ns()
            start = time.perf_counter_ns()
            ok = run()
            elapsed = time.perf_counter_ns() - start
            cpu = time.thread_time_ns() - cpu
            replies.write(f"{elapsed / 1000:.3f} {cpu / 1000:.3f} {int(ok)}\n")
    sock.close()
    accessor.disconnectDevice(handle)
    accessor.closeBusHardware(bus)
    return 0


if __name__ == "__main__":
    sys.exit(main())
