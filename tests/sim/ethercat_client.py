"""A minimal EtherCAT master made of plain bytes, for the simulator's own tests: frames with datagrams,
register access, SII words, mailbox messages and the few set-up steps a test needs. It carries frames
through any transport: a function that takes one frame and gives the frames that came back.
"""

from __future__ import annotations

import socket
import struct
import time
from dataclasses import dataclass

ETHERTYPE = 0x88A4
MASTER_MAC = b"\x01\x01\x01\x01\x01\x01"
NOP, APRD, APWR, APRW, FPRD, FPWR, FPRW, BRD, BWR, BRW, LRD, LWR, LRW, ARMW, FRMW = range(15)


@dataclass
class Datagram:
    cmd: int
    adp: int = 0
    ado: int = 0
    data: bytes = b""
    index: int = 0
    wkc: int = 0


def build_frame(datagrams: list[Datagram]) -> bytes:
    body = bytearray()
    for i, d in enumerate(datagrams):
        more = 0x8000 if i < len(datagrams) - 1 else 0
        body += struct.pack("<BBHHHH", d.cmd, d.index, d.adp, d.ado, len(d.data) | more, 0) + d.data
        body += struct.pack("<H", d.wkc)
    return b"\xff" * 6 + MASTER_MAC + struct.pack(">H", ETHERTYPE) + struct.pack("<H", len(body) | 0x1000) + body


def parse_frame(frame: bytes) -> list[Datagram]:
    """The datagrams of a frame, walked by the lengths in their headers (never by the frame's end)."""
    length = struct.unpack_from("<H", frame, 14)[0] & 0x7FF
    out, pos = [], 16
    while pos + 12 <= 16 + length:
        cmd, index, adp, ado, word = struct.unpack_from("<BBHHH", frame, pos)
        n = word & 0x7FF
        data = frame[pos + 10:pos + 10 + n]
        wkc = struct.unpack_from("<H", frame, pos + 10 + n)[0]
        out.append(Datagram(cmd, adp, ado, data, index, wkc))
        pos += 12 + n
        if not word & 0x8000:
            break
    return out


class RawTransport:
    """Frames over a raw socket on a network interface; answers are told apart by their source address. A
    frame without an answer after `timeout` seconds is lost."""

    def __init__(self, interface: str, timeout: float = 20.0):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETHERTYPE))
        self.sock.bind((interface, ETHERTYPE))
        self.timeout = timeout
        self.sent = 0       # frames sent
        self.answered = 0   # answers received

    def __call__(self, frame: bytes) -> list[bytes]:
        self.sock.send(frame)
        self.sent += 1
        deadline = time.monotonic() + self.timeout
        while (left := deadline - time.monotonic()) > 0:
            self.sock.settimeout(left)
            try:
                answer, address = self.sock.recvfrom(65536)
            except socket.timeout:
                break
            if address[2] != socket.PACKET_OUTGOING and answer[6:12] != MASTER_MAC:
                self.answered += 1
                return [answer]
        return []

    def close(self) -> None:
        self.sock.close()


class Master:
    def __init__(self, transport):
        self.transport = transport
        self.counter = 0

    def exchange(self, datagrams: list[Datagram]) -> list[Datagram]:
        answers = self.transport(build_frame(datagrams))
        if not answers:
            raise TimeoutError("no frame came back")
        return parse_frame(answers[0])

    def one(self, cmd: int, adp: int, ado: int, data: bytes = b"", length: int | None = None) -> Datagram:
        if length is not None:
            data = bytes(length)
        return self.exchange([Datagram(cmd, adp, ado, data)])[0]

    def fprd(self, station: int, ado: int, length: int) -> Datagram:
        return self.one(FPRD, station, ado, length=length)

    def fpwr(self, station: int, ado: int, data: bytes) -> Datagram:
        return self.one(FPWR, station, ado, data)

    def read16(self, station: int, ado: int) -> int:
        return struct.unpack("<H", self.fprd(station, ado, 2).data)[0]

    # --- set-up ------------------------------------------------------------------------------------------

    def assign_addresses(self, count: int, first: int = 0x1001) -> None:
        for p in range(count):
            self.one(APWR, (-p) & 0xFFFF, 0x0010, struct.pack("<H", first + p))

    def request_state(self, station: int, state: int, wait: float = 3.0) -> int:
        """Writes the AL control and answers the AL status once the slave has dealt with the request (a slave
        takes its time): in the requested state without the error indicator, or showing the indicator anew;
        after `wait` seconds, whatever it shows then."""
        before = self.read16(station, 0x0130)
        self.fpwr(station, 0x0120, struct.pack("<H", state))
        deadline = time.monotonic() + wait
        while True:
            status = self.read16(station, 0x0130)
            done = (status & 0x1F) == (state & 0x0F) or (status & 0x10 and status != before)
            if done or time.monotonic() >= deadline:
                return status
            time.sleep(0.001)

    def sii_read(self, station: int, word: int) -> bytes:
        self.fpwr(station, 0x0502, struct.pack("<HI", 0x0100, word))
        for _ in range(200):
            status = self.read16(station, 0x0502)
            if not status & 0x8000:
                break
        size = 8 if status & 0x40 else 4
        return self.fprd(station, 0x0508, size).data

    def sii_bytes(self, station: int, start_word: int, words: int) -> bytes:
        out = bytearray()
        word = start_word
        while len(out) < 2 * words:
            chunk = self.sii_read(station, word)
            out += chunk
            word += len(chunk) // 2
        return bytes(out[:2 * words])

    def setup_mailbox(self, station: int, size: int = 128, start: int = 0x1000) -> None:
        self.fpwr(station, 0x0800, struct.pack("<HHBBBB", start, size, 0x26, 0, 1, 0)
                  + struct.pack("<HHBBBB", start + size, size, 0x22, 0, 1, 0))

    # --- mailbox -----------------------------------------------------------------------------------------

    def next_counter(self) -> int:
        self.counter = self.counter % 7 + 1
        return self.counter

    def mbx_write(self, station: int, mtype: int, payload: bytes, *, size: int = 128, start: int = 0x1000,
                  counter: int | None = None, whole: bool = True) -> int:
        cnt = self.next_counter() if counter is None else counter
        message = struct.pack("<HHBB", len(payload), 0, 0, mtype | (cnt << 4)) + payload
        if whole:
            message = message.ljust(size, b"\x00")
        return self.fpwr(station, start, message).wkc

    def mbx_read(self, station: int, *, size: int = 128, start: int = 0x1080, polls: int = 50) -> tuple[int, bytes] | None:
        """(type, payload) of the next message, or None when the mailbox stays empty."""
        for _ in range(polls):
            status = self.fprd(station, 0x080D, 1).data[0]
            if status & 0x08:
                d = self.fprd(station, start, size)
                if d.wkc != 1:
                    return None
                length = struct.unpack_from("<H", d.data, 0)[0]
                return d.data[5] & 0x0F, d.data[6:6 + length]
        return None

    def mbx_exchange(self, station: int, mtype: int, payload: bytes, **kw) -> tuple[int, bytes] | None:
        self.mbx_write(station, mtype, payload, **{k: v for k, v in kw.items() if k in ("size", "counter")})
        return self.mbx_read(station, size=kw.get("size", 128), start=0x1000 + kw.get("size", 128))
