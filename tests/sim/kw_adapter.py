"""The maker's KW USB-CAN adapter (VA-DIZ-IZU-1) on a pseudo-terminal, in front of a simulated CAN bus.

The adapter speaks lines of ASCII text, each ended by a line feed:
  host -> adapter   "[<n>] <command>"           a command; answered by "[<n>] OK" (or an error text)
                    ":<<cob> <len> <b0> <b1> ... "  a frame to send; numbers upper-case hex, no leading zeros
  adapter -> host   "[<n>] <answer>"            the answer to command n
                    ":><cob> <len> <b0> ... <ts>"  a received frame with the adapter's millisecond time stamp
                    "E..."                      a notice

Commands: "init -1" switches the CAN channel off, "init 0" .. "init 8" on at 1000k, 800k, 500k, 250k,
125k, 100k, 50k, 20k, 10k; "set notification 1", "set msg_format 0" and "set timestamp 1" are
acknowledged. Frames flow only while the channel is on. Frame lines of the host with a bad number or more
than eight data bytes are refused with a notice line.

Faults of the adapter itself (its own switches, `faults`): "kw_silence" (commands get no answer),
"kw_refuse" (commands are answered "[n] ERROR"), "kw_garbage" (`arg` garbage lines before each answer
line). Unplugging hangs the line up, as pulling the adapter does.
"""

from __future__ import annotations

import os
import threading
import time

from .canopen import CanBus, CanFrame
from .faults import Faults
from .serial_line import PtyFrontEnd

BAUD_RATES = ("1000k", "800k", "500k", "250k", "125k", "100k", "50k", "20k", "10k")
SETUP_COMMANDS = ("set notification 1", "set msg_format 0", "set timestamp 1")
MAX_LINE = 256


def frame_line(frame: CanFrame, timestamp_ms: int) -> bytes:
    """An adapter-to-host frame line."""
    parts = [f"{frame.cob_id:X}", f"{len(frame.data):X}", *(f"{b:X}" for b in frame.data), f"{timestamp_ms:X}"]
    return (":>" + " ".join(parts) + "\n").encode()


def parse_host_frame(line: str) -> CanFrame | None:
    """A host frame line (":<" already checked); None when it is malformed."""
    fields = line[2:].split()
    try:
        numbers = [int(f, 16) for f in fields]
    except ValueError:
        return None
    if len(numbers) < 2 or numbers[1] > 8 or len(numbers) != 2 + numbers[1]:
        return None
    if any(b > 0xFF for b in numbers[2:]) or numbers[0] > 0x1FFFFFFF:
        return None
    return CanFrame(numbers[0], bytes(numbers[2:]))


class KwFrontEnd(PtyFrontEnd):
    name = "pty-kw"

    def __init__(self, bus: CanBus, on_path=None):
        self.bus = bus
        self.faults = Faults()
        self.channel_baud: str | None = None   # None: the channel is off
        self.commands: list[str] = []          # every command text received, in order
        self.bad_lines = 0
        self.started = time.monotonic()
        self._write_lock = threading.Lock()
        super().__init__(on_path)
        bus.attach(self._from_bus)

    # --- host -> adapter --------------------------------------------------------------------------

    def silence(self) -> float:
        return 1.0   # a line may come in pieces; only a long pause drops a partial line

    def parse(self) -> None:
        while True:
            end = self.buf.find(b"\n")
            if end < 0:
                if len(self.buf) > MAX_LINE:
                    self.buf.clear()
                    self.bad_lines += 1
                return
            raw = bytes(self.buf[:end])
            del self.buf[:end + 1]
            self._line(raw.decode("latin-1").rstrip("\r"))

    def _line(self, line: str) -> None:
        if line.startswith("[") and "] " in line:
            number, _, command = line[1:].partition("] ")
            self._command(number, command)
        elif line.startswith(":<"):
            frame = parse_host_frame(line)
            if frame is None:
                self.bad_lines += 1
                self._send(b"E invalid frame line\n")
            elif self.channel_baud is not None:
                self.bus.transmit(frame, sender=self._from_bus)
        elif line:
            self.bad_lines += 1

    def _command(self, number: str, command: str) -> None:
        self.commands.append(command)
        if self.faults.take("kw_silence") is not None:
            return
        garbage = self.faults.take("kw_garbage")
        if garbage is not None:
            for i in range(garbage.arg if garbage.arg is not None else 2):
                self._send(b"\x07garbage\xff" + str(i).encode() + b"\n")
        if self.faults.take("kw_refuse") is not None:
            self._send(f"[{number}] ERROR refused\n".encode())
            return
        ok = True
        if command == "init -1":
            self.channel_baud = None
        elif command.startswith("init ") and command[5:].isdigit() and int(command[5:]) < len(BAUD_RATES):
            self.channel_baud = BAUD_RATES[int(command[5:])]
        elif command not in SETUP_COMMANDS:
            ok = False
        self._send(f"[{number}] {'OK' if ok else 'ERROR unknown command'}\n".encode())

    # --- adapter -> host --------------------------------------------------------------------------

    def _from_bus(self, frame: CanFrame) -> None:
        if self.channel_baud is None or frame.rtr or len(frame.data) > 8:
            return
        self._send(frame_line(frame, int((time.monotonic() - self.started) * 1000)))

    def _send(self, data: bytes) -> None:
        with self._write_lock:
            if self.master < 0:
                return
            sent, deadline = 0, time.monotonic() + 2.0
            while sent < len(data) and time.monotonic() < deadline:
                try:
                    sent += os.write(self.master, data[sent:])
                except BlockingIOError:
                    time.sleep(0.001)
                except OSError:
                    return

    def send_raw(self, data: bytes) -> None:
        """Puts any bytes on the line, as a broken adapter might."""
        self._send(data)

    def unplug(self) -> None:
        with self._write_lock:
            super().unplug()
        self.channel_baud = None

    def close(self) -> None:
        self.bus.detach(self._from_bus)
        with self._write_lock:
            super().close()

    def describe(self) -> dict:
        return {**super().describe(), "channel": self.channel_baud, "commands": self.commands[-50:],
                "bad_lines": self.bad_lines}
