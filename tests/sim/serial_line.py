"""Serial front ends on a pseudo-terminal: Modbus RTU multi-drop and the OL-framed protocol of the
maker's USB virtual COM ports.

The library opens the pty's slave path like a serial port. The simulator keeps a slave descriptor of
its own open (so the line survives the library closing and re-opening it, and so it can read the line
settings the library chose) and reads and writes the master side.

RTU: every drive of the line has its own slave address; requests for other addresses and broadcasts
are not answered. Answer bytes leave at the line's pace (11 bits a character at the baud rate the
library set, or a fixed one), and the silence between the end of each answer and the first byte of the
next request is recorded: the master's inter-frame gap. It counts from the moment the answer's last byte
was handed to the line to the moment the request was noticed, so a late running simulator can only
lengthen it: a recorded gap shorter than the rule is one the master really left short.
"""

from __future__ import annotations

import collections
import fcntl
import os
import select
import struct
import termios
import threading
import time
import tty

from . import constants as C
from . import wire
from .base import FrontEnd, sleep_until, spoil_frame

TCGETS2 = 0x802C542A
MAX_BUFFER = 8192


def line_baud(fd: int) -> int | None:
    """The output baud rate set on a terminal (standard or arbitrary rates alike)."""
    try:
        raw = fcntl.ioctl(fd, TCGETS2, bytes(44))
    except OSError:
        return None
    return struct.unpack_from("I", raw, 40)[0] or None


class PtyFrontEnd(FrontEnd):
    def __init__(self, on_path=None):
        super().__init__()
        self.master = -1
        self.slave = -1
        self.path = ""
        self.on_path = on_path or (lambda path: None)
        self.unplugged = False
        self.buf = bytearray()
        self.last_rx = 0.0
        self.frame_start = 0.0
        self.dropped = 0                # incomplete or unknown frames dropped after their silence
        # The line's descriptors change while the front end's thread polls them (unplug and replug come
        # from the control channel): the read of a descriptor and its closing or opening never overlap.
        self._line_lock = threading.RLock()
        self._line_count = 0            # lines opened so far: a descriptor number alone may come back
        # A descriptor closed while the thread waits in select on it stays open in the kernel until that
        # wait ends, and the line hangs up only then: a close wakes the wait (the pipe) and closes once the
        # thread is out of it (the lock), so that the line has hung up when unplug returns.
        self._select_lock = threading.Lock()
        self._wake_r, self._wake_w = os.pipe()
        os.set_blocking(self._wake_r, False)
        os.set_blocking(self._wake_w, False)
        self._open()

    def _open(self) -> None:
        with self._line_lock:
            self.master, self.slave = os.openpty()
            self._line_count += 1
            tty.setraw(self.slave)
            attrs = termios.tcgetattr(self.slave)
            attrs[4] = attrs[5] = termios.B19200
            termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
            os.set_blocking(self.master, False)
            self.path = os.ttyname(self.slave)
            self.buf.clear()
            self.unplugged = False
        self.on_path(self.path)

    def _close_fds(self) -> None:
        with self._line_lock:
            try:
                os.write(self._wake_w, b"w")
            except BlockingIOError:
                pass  # a wake is pending already
            with self._select_lock:
                for fd in (self.master, self.slave):
                    if fd >= 0:
                        try:
                            os.close(fd)
                        except OSError:
                            pass
                self.master = self.slave = -1
                self._line_count += 1

    def unplug(self) -> None:
        """The device vanishes: the line hangs up for the library."""
        self._close_fds()
        self.unplugged = True

    def replug(self) -> None:
        with self._line_lock:
            self._close_fds()
            self._open()

    def close(self) -> None:
        self._close_fds()
        for fd in (self._wake_r, self._wake_w):
            try:
                os.close(fd)
            except OSError:
                pass
        self._wake_r = self._wake_w = -1

    def poll(self) -> None:
        with self._line_lock:
            master, line = self.master, self._line_count
        if master < 0:
            time.sleep(self.POLL)
            self.idle()
            return
        try:
            with self._select_lock:
                waiting, _, _ = select.select([master, self._wake_r], [], [], self.POLL)
            if self._wake_r in waiting:
                try:
                    os.read(self._wake_r, 64)
                except BlockingIOError:
                    pass
            ready = master in waiting
        except (OSError, ValueError):
            with self._line_lock:  # a close under way is over once the lock is had
                if self._line_count != line:
                    return  # the line was unplugged (or replugged) while this thread was about to wait on it
            raise
        now = time.monotonic()
        if ready:
            with self._line_lock:
                if self._line_count != line:
                    return  # unplugged meanwhile: the number may already name another descriptor
                try:
                    data = os.read(master, 4096)
                except (BlockingIOError, InterruptedError):
                    data = b""
                except OSError:
                    data = b""  # EIO while nobody holds the slave side; the own descriptor prevents it
            if data:
                if not self.buf:
                    self.frame_start = now
                self.buf += data
                self.last_rx = now
                self.parse()
                if len(self.buf) > MAX_BUFFER:
                    self.buf.clear()
        elif self.buf and now - self.last_rx > self.silence():
            self.buf.clear()  # an incomplete or unknown frame followed by silence is dropped
            self.dropped += 1
        self.idle()

    def silence(self) -> float:
        return 0.05

    def idle(self) -> None:
        pass

    def parse(self) -> None:
        raise NotImplementedError

    def write(self, data: bytes, char_time: float = 0.0, tail: int = 0) -> float:
        """Writes data, one character every char_time seconds, and answers the moment the last character
        was handed to the line: the other end cannot have it any earlier, however late this process runs
        afterwards. The last `tail` characters go with the one before them: bytes that follow a frame
        without a pause on a real line, which a late running simulator must not set apart."""
        t0 = time.monotonic()
        sent = 0
        handed = t0
        deadline = t0 + 5.0 + len(data) * char_time
        while sent < len(data) and self.master >= 0 and time.monotonic() < deadline:
            # A character reaches the other end when its last bit has: at t0 + (i + 1) * char_time.
            due = len(data) if char_time <= 0 else min(len(data), int((time.monotonic() - t0) / char_time))
            if tail and due >= len(data) - tail:
                due = len(data)
            if due > sent:
                try:
                    handed = time.monotonic()
                    sent += os.write(self.master, data[sent:due])
                except BlockingIOError:
                    time.sleep(0.001)
                except OSError:
                    return time.monotonic()
            else:
                time.sleep(min(0.001, max(0.0, t0 + (sent + 1) * char_time - time.monotonic())))
        if sent < len(data):
            return time.monotonic()
        sleep_until(t0 + len(data) * char_time)
        return handed

    def describe(self) -> dict:
        return {"path": self.path, "unplugged": self.unplugged}


class RtuFrontEnd(PtyFrontEnd):
    name = "pty-rtu"

    def __init__(self, drives: dict, baud: int | None = None, on_path=None):
        self.drives = drives      # slave address -> Drive
        self.fixed_baud = baud
        self.gaps_ns: collections.deque = collections.deque(maxlen=10000)
        self.last_tx_end = 0.0
        self.bad_requests = 0
        super().__init__(on_path)

    def baud(self) -> int:
        if self.fixed_baud:
            return self.fixed_baud
        return (line_baud(self.slave) if self.slave >= 0 else None) or 19200

    def char_time(self) -> float:
        return C.BITS_PER_CHARACTER / self.baud()

    def silence(self) -> float:
        return max(3.5 * self.char_time(), 0.02)

    def parse(self) -> None:
        buf = self.buf
        while len(buf) >= 2:
            if buf[1] != C.FC_EIT:
                return  # unknown function: wait for the silence that ends it
            pdu_len = wire.eit_request_length(buf, 1)
            if pdu_len is None:
                return
            if pdu_len > C.MAX_PDU:
                del buf[0]
                self.bad_requests += 1
                continue
            if len(buf) < pdu_len + 3:
                return
            frame = bytes(buf[:pdu_len + 3])
            del buf[:pdu_len + 3]
            start = self.frame_start
            self.frame_start = time.monotonic()
            if not wire.rtu_crc_ok(frame):
                self.bad_requests += 1
                continue
            self._exchange(frame, start)

    def _exchange(self, frame: bytes, start: float) -> None:
        address = frame[0]
        if self.last_tx_end:
            self.gaps_ns.append(int((start - self.last_tx_end) * 1e9))
            self.last_tx_end = 0.0
        if address == 0:
            for drive in self.drives.values():
                drive.handle_pdu(frame[1:-2], "rtu")
            return
        drive = self.drives.get(address)
        if drive is None:
            return
        reply = drive.handle_pdu(frame[1:-2], "rtu")
        if reply.answer is None:
            return
        # The pty hands the request over at once; on a real line its last byte arrives only now.
        sleep_until(start + len(frame) * self.char_time())
        if reply.delay:
            time.sleep(reply.delay)
        trailing: list = []
        out = spoil_frame(drive.faults, wire.rtu_frame(address, reply.answer), reply.index, crc_tail=True,
                          trailing=trailing)
        self.last_tx_end = self.write(out, self.char_time(), tail=sum(trailing))

    def describe(self) -> dict:
        gaps = list(self.gaps_ns)
        return {**super().describe(), "addresses": sorted(self.drives), "baud": self.baud(),
                "gaps_ns": gaps[-200:], "min_gap_ns": min(gaps) if gaps else None,
                "bad_requests": self.bad_requests}


class OlFrontEnd(PtyFrontEnd):
    """One drive behind a USB virtual COM port. With `new_path_on_reboot` the port vanishes while the
    drive reboots and comes back under a new path, as a re-enumerated USB device does."""

    name = "pty-ol"

    def __init__(self, drive, new_path_on_reboot: bool = False, on_path=None):
        self.drive = drive
        self.new_path_on_reboot = new_path_on_reboot
        self.epoch = drive.epoch
        self.bad_frames = 0
        self.frames = 0  # OL frames taken from the master, whatever they carry
        super().__init__(on_path)

    def parse(self) -> None:
        buf = self.buf
        while True:
            skip = 0
            while len(buf) - skip >= 2 and buf[skip:skip + 2] != C.OL_MAGIC:
                skip += 1
            if skip:
                del buf[:skip]
                self.bad_frames += 1
            if len(buf) < 4:
                return
            count = struct.unpack_from(">H", buf, 2)[0]
            if count > C.OL_MAX_PAYLOAD:
                del buf[:2]
                self.bad_frames += 1
                continue
            if len(buf) < 4 + count:
                return
            payload = bytes(buf[4:4 + count])
            del buf[:4 + count]
            self.frames += 1
            self._exchange(payload)
            if self.master < 0:
                return

    def _exchange(self, payload: bytes) -> None:
        faults = self.drive.faults
        if len(payload) >= 2 and payload[1] in (C.FC_EIT, C.FC_EIT_EXCEPTION):
            if len(payload) < 4 or not wire.rtu_crc_ok(payload):
                self.bad_frames += 1
                return
            reply = self.drive.handle_pdu(payload[1:-2], "ol")
            if reply.answer is None:
                return
            if reply.delay:
                time.sleep(reply.delay)
            inner = wire.rtu_frame(payload[0], reply.answer)
            if faults.take("bad_crc", reply.index):
                inner = inner[:-1] + bytes([inner[-1] ^ 0xFF])
            index = reply.index
        else:
            answer = self.drive.handle_block(payload, "ol")
            if answer is None:
                return
            fault = faults.take("delay")
            if fault is not None and fault.arg:
                time.sleep(fault.arg / 1000.0)
            inner, index = answer, None
        out = wire.ol_frame(inner)
        if faults.take("bad_length", index):
            out = out[:2] + struct.pack(">H", len(inner) + 1) + inner
        self.write(spoil_frame(faults, out, index, crc_tail=False))

    def idle(self) -> None:
        if self.drive.epoch != self.epoch:
            self.epoch = self.drive.epoch
            if self.new_path_on_reboot:
                self._close_fds()
        if self.new_path_on_reboot and self.master < 0 and not self.unplugged:
            if self.drive.mode != "rebooting":
                self._open()

    def describe(self) -> dict:
        return {**super().describe(), "bad_frames": self.bad_frames, "frames": self.frames}
