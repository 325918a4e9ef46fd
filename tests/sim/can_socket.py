"""A simulated CAN bus on a UNIX stream socket, for the test builds of the vendors' CAN driver libraries.

Every connection is one CAN channel on the bus (an opened PEAK channel or Ixxat controller). Both ways
each frame is one text line:

    F <cob-id hex> <flags> <data hex>

flags is "-" or any of "r" (remote request) and "x" (extended identifier); data is "-" for no bytes. A
first line "H <text>" names the channel (for the description only). A frame one channel sends reaches
the nodes and every other channel; it does not come back to the sender (a driver makes its own echo).
Lines that do not parse are counted and dropped.
"""

from __future__ import annotations

import os
import select
import socket
import threading

from .base import FrontEnd
from .canopen import CanBus, CanFrame

MAX_LINE = 256


def encode(frame: CanFrame) -> bytes:
    flags = ("r" if frame.rtr else "") + ("x" if frame.extended else "") or "-"
    return f"F {frame.cob_id:X} {flags} {frame.data.hex() or '-'}\n".encode()


def decode(line: str) -> CanFrame | None:
    parts = line.split()
    if len(parts) != 4 or parts[0] != "F" or any(c not in "rx-" for c in parts[2]):
        return None
    try:
        cob_id = int(parts[1], 16)
        data = b"" if parts[3] == "-" else bytes.fromhex(parts[3])
    except ValueError:
        return None
    if cob_id > 0x1FFFFFFF or len(data) > 64:
        return None
    return CanFrame(cob_id, data, rtr="r" in parts[2], extended="x" in parts[2])


class _Channel:
    def __init__(self, sock: socket.socket, bus: CanBus):
        self.sock = sock
        self.bus = bus
        self.name = ""
        self.buf = bytearray()
        self.lock = threading.Lock()
        self.frames_in = 0

    def __call__(self, frame: CanFrame) -> None:   # a frame from the bus
        with self.lock:
            try:
                self.sock.sendall(encode(frame))
            except OSError:
                pass


class CanSocketFrontEnd(FrontEnd):
    name = "can-socket"

    def __init__(self, bus: CanBus, path: str):
        super().__init__()
        self.bus = bus
        self.path = path
        if os.path.exists(path):
            os.unlink(path)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(16)
        self.channels: list[_Channel] = []
        # The channels change on this front end's thread and on the control channel's (unplug): one at a time.
        self._channels_lock = threading.RLock()
        self.bad_lines = 0
        self.connections = 0

    def poll(self) -> None:
        with self._channels_lock:
            socks = [self.server] + [c.sock for c in self.channels]
        try:
            ready, _, _ = select.select(socks, [], [], self.POLL)
        except (OSError, ValueError):
            if any(s.fileno() < 0 for s in socks):
                return  # a channel was dropped (the bus unplugged) while this thread was about to wait on it
            raise
        with self._channels_lock:
            for s in ready:
                self._take(s)

    def _take(self, s: socket.socket) -> None:
        if s is self.server:
            conn, _ = self.server.accept()
            channel = _Channel(conn, self.bus)
            self.channels.append(channel)
            self.connections += 1
            self.bus.attach(channel)
            return
        channel = next((c for c in self.channels if c.sock is s), None)
        if channel is None:
            return  # dropped since the wait ended
        try:
            data = s.recv(4096)
        except OSError:
            data = b""
        if not data:
            self._drop(channel)
            return
        channel.buf += data
        while (end := channel.buf.find(b"\n")) >= 0:
            line = channel.buf[:end].decode("latin-1")
            del channel.buf[:end + 1]
            self._line(channel, line)
        if len(channel.buf) > MAX_LINE:
            channel.buf.clear()
            self.bad_lines += 1

    def _line(self, channel: _Channel, line: str) -> None:
        if line.startswith("H "):
            channel.name = line[2:]
            return
        frame = decode(line)
        if frame is None:
            self.bad_lines += 1
            return
        channel.frames_in += 1
        self.bus.transmit(frame, sender=channel)

    def _drop(self, channel: _Channel) -> None:
        self.bus.detach(channel)
        self.channels.remove(channel)
        channel.sock.close()

    def unplug(self) -> None:
        """Every channel loses its connection, as a bus whose cable is pulled."""
        with self._channels_lock:
            for channel in list(self.channels):
                self._drop(channel)

    def replug(self) -> None:
        pass

    def close(self) -> None:
        with self._channels_lock:
            for channel in list(self.channels):
                self._drop(channel)
        self.server.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass

    def describe(self) -> dict:
        return {"path": self.path, "channels": [{"name": c.name, "frames_in": c.frames_in} for c in self.channels],
                "connections": self.connections, "bad_lines": self.bad_lines}
