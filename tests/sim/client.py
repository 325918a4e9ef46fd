"""A minimal master for the simulated drive, built from plain bytes: the simulator's self-tests use it, and
benchmarks use it as the plain-socket client to compare the library with.

Requests are written out field by field here rather than built by the drive's own codec, so that a fault
in one shows up against the other.
"""

from __future__ import annotations

import os
import select
import socket
import struct
import time

from . import wire

# How long a master waits for an answer that is to come: no slow machine reaches it. A test that shows
# that no answer comes passes a short time of its own.
ANSWER_WAIT = 20.0


def read_request(index: int, sub: int) -> bytes:
    return bytes([0x2B, 0x0D, 0x00, 0x00, 0x01, index >> 8, index & 0xFF, sub, 0, 0, 0, 0])


def chunk_read_request(index: int, sub: int, counter: int, start: int, more: bool) -> bytes:
    return bytes([0x2B, 0x0D, 0xA0 if more else 0x20, 0x00, counter & 0xFF, 0x01, index >> 8, index & 0xFF, sub,
                  start >> 8, start & 0xFF, 0, 0])


def write_request(index: int, sub: int, data: bytes) -> bytes:
    return bytes([0x2B, 0x0D, 0x01, 0x00, 0x01, index >> 8, index & 0xFF, sub, 0, 0,
                  len(data) >> 8, len(data) & 0xFF]) + data


def chunk_write_request(index: int, sub: int, counter: int, start: int, data: bytes, more: bool) -> bytes:
    return bytes([0x2B, 0x0D, 0xA1 if more else 0x21, 0x00, counter & 0xFF, 0x01, index >> 8, index & 0xFF, sub,
                  start >> 8, start & 0xFF, 0, len(data)]) + data


def number_write_request(index: int, sub: int, value: int, size: int) -> bytes:
    return write_request(index, sub, (value & ((1 << (8 * size)) - 1)).to_bytes(size, "little"))


class Answer:
    """An answer PDU taken apart."""

    def __init__(self, pdu: bytes):
        self.pdu = pdu

    @property
    def is_exception(self) -> bool:
        return self.pdu[0] & 0x80 != 0

    @property
    def abort_code(self) -> int | None:
        if len(self.pdu) >= 10 and self.pdu[:2] == b"\xAB\xFF" and self.pdu[5] == 0xCE:
            return struct.unpack_from("<I", self.pdu, 6)[0]
        return None

    @property
    def abort_length(self) -> int | None:
        if self.abort_code is not None and len(self.pdu) >= 14:
            return struct.unpack_from("<I", self.pdu, 10)[0]
        return None

    @property
    def data(self) -> bytes:
        k = wire.optional_byte_count(self.pdu[2])
        count = struct.unpack_from(">H", self.pdu, 10 + k)[0]
        return self.pdu[12 + k:12 + k + count]

    @property
    def number(self) -> int:
        return int.from_bytes(self.data, "little")


class TcpMaster:
    def __init__(self, host: str, port: int, timeout: float = ANSWER_WAIT):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.transaction = 0

    def send(self, pdu: bytes) -> None:
        self.transaction = (self.transaction + 1) & 0xFFFF
        self.sock.sendall(struct.pack(">HHHB", self.transaction, 0, len(pdu) + 1, 0) + pdu)

    def receive_frame(self) -> bytes:
        buf = b""
        while len(buf) < 7 or len(buf) < 6 + struct.unpack_from(">H", buf, 4)[0]:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("connection closed by the drive")
            buf += chunk
        return buf

    def exchange(self, pdu: bytes) -> Answer:
        self.send(pdu)
        return Answer(self.receive_frame()[7:])

    def close(self) -> None:
        self.sock.close()


class SerialMaster:
    """The master end of a simulator's pseudo-terminal, opened raw at a given baud rate."""

    def __init__(self, path: str, baud: int = 19200):
        import termios
        import tty
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        speed = getattr(termios, f"B{baud}")
        attrs[4] = attrs[5] = speed
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)

    def write(self, data: bytes) -> None:
        os.write(self.fd, data)

    def read(self, count: int, timeout: float = ANSWER_WAIT) -> bytes:
        """Up to count bytes; fewer when the line stays silent for `timeout` seconds."""
        buf = b""
        deadline = time.monotonic() + timeout
        while len(buf) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, count - len(buf))
                except BlockingIOError:
                    continue
                if not chunk:
                    break
                buf += chunk
                deadline = time.monotonic() + timeout
        return buf

    def rtu(self, address: int, pdu: bytes, timeout: float = ANSWER_WAIT) -> bytes | None:
        """One RTU exchange; the answer frame or None when nothing (or not a whole frame) came back."""
        self.write(wire.rtu_frame(address, pdu))
        frame = b""
        while True:
            length = wire.answer_length(frame, 1) if len(frame) > 1 else None
            if length is not None:
                frame += self.read(length + 3 - len(frame), timeout)
                return frame if len(frame) == length + 3 else None
            more = self.read(1, timeout)
            if not more or len(frame) > 300:
                return None
            frame += more

    def ol(self, payload: bytes, timeout: float = ANSWER_WAIT) -> bytes | None:
        """One OL exchange; the answer frame's payload or None."""
        self.write(wire.ol_frame(payload))
        head = self.read(4, timeout)
        if len(head) < 4:
            return None
        count = struct.unpack_from(">H", head, 2)[0]
        return self.read(count, timeout)

    def close(self) -> None:
        os.close(self.fd)
