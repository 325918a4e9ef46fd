"""Modbus TCP front end: MBAP frames on a listening socket (port 502 by default).

The listening socket exists only while the firmware runs: during a reboot and in the bootloader the
drive refuses connections, and a reboot ends the connections it had.
"""

from __future__ import annotations

import selectors
import socket
import struct
import time

from . import constants as C
from .base import FrontEnd, spoil_frame
from .model import FIRMWARE

MAX_PENDING = 65536


class TcpFrontEnd(FrontEnd):
    name = "tcp"

    def __init__(self, drive, host: str = "0.0.0.0", port: int = C.MODBUS_TCP_PORT):
        super().__init__()
        self.drive = drive
        self.host = host
        self.port = port
        self.sel = selectors.DefaultSelector()
        self.listener: socket.socket | None = None
        self.clients: dict[socket.socket, bytearray] = {}
        self.epoch = drive.epoch
        self.connections = 0
        self._listen()

    def _listen(self) -> None:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.host, self.port))
        sock.listen(16)
        sock.setblocking(False)
        self.port = sock.getsockname()[1]
        self.listener = sock
        self.sel.register(sock, selectors.EVENT_READ)

    def _unlisten(self) -> None:
        if self.listener is not None:
            self.sel.unregister(self.listener)
            self.listener.close()
            self.listener = None

    def _drop_clients(self) -> None:
        for sock in list(self.clients):
            self._close_client(sock)

    def _close_client(self, sock: socket.socket) -> None:
        self.clients.pop(sock, None)
        try:
            self.sel.unregister(sock)
        except (KeyError, ValueError):
            pass
        sock.close()

    def poll(self) -> None:
        mode = self.drive.mode
        if mode != FIRMWARE:
            self._unlisten()
            self._drop_clients()
        if self.drive.epoch != self.epoch:
            self.epoch = self.drive.epoch
            self._drop_clients()
        if mode == FIRMWARE and self.listener is None:
            try:
                self._listen()
            except OSError:
                time.sleep(self.POLL)
                return
        for key, _ in self.sel.select(self.POLL):
            sock = key.fileobj
            if sock is self.listener:
                try:
                    conn, _ = sock.accept()
                except OSError:
                    continue
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                conn.setblocking(False)
                self.clients[conn] = bytearray()
                self.sel.register(conn, selectors.EVENT_READ)
                self.connections += 1
            elif sock in self.clients:
                self._serve(sock)

    def _serve(self, sock: socket.socket) -> None:
        try:
            chunk = sock.recv(4096)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            chunk = b""
        if not chunk:
            self._close_client(sock)
            return
        buf = self.clients[sock]
        buf += chunk
        while len(buf) >= 7:
            length = struct.unpack_from(">H", buf, 4)[0]
            if length < 2:
                self._close_client(sock)
                return
            if len(buf) < 6 + length:
                break
            frame = bytes(buf[:6 + length])
            del buf[:6 + length]
            self._answer(sock, frame)
            if sock not in self.clients:
                return
        if len(buf) > MAX_PENDING:
            self._close_client(sock)

    def _answer(self, sock: socket.socket, frame: bytes) -> None:
        transaction, _, _, unit = struct.unpack_from(">HHHB", frame)
        reply = self.drive.handle_pdu(frame[7:], "tcp")
        if reply.answer is None:
            return
        if reply.delay:
            time.sleep(reply.delay)
        if self.drive.faults.take("late", reply.index):
            self._await_hang_up(sock, 20.0)
        length = len(reply.answer) + 1
        if self.drive.faults.take("bad_length", reply.index):
            length += 1
        out = struct.pack(">HHHB", transaction, 0, length, unit) + reply.answer
        out = spoil_frame(self.drive.faults, out, reply.index, crc_tail=False)
        try:
            sock.settimeout(5.0)    # a master that stops reading must not stall the drive for good
            sock.sendall(out)
            sock.setblocking(False)
        except OSError:
            self._close_client(sock)

    @staticmethod
    def _await_hang_up(sock: socket.socket, limit: float) -> None:
        """Until the master has closed its end of the connection (what it sent meanwhile stays unread),
        or for `limit` seconds."""
        end = time.monotonic() + limit
        while (left := end - time.monotonic()) > 0:
            try:
                sock.settimeout(min(left, 0.1))
                if not sock.recv(1, socket.MSG_PEEK):
                    break
                time.sleep(0.01)    # a request waits unread behind the answer it needs first
            except TimeoutError:
                continue
            except OSError:
                break
        sock.setblocking(False)

    def close(self) -> None:
        self._drop_clients()
        self._unlisten()
        self.sel.close()

    def describe(self) -> dict:
        # "connections": accepted since the start; "open": held now (a master's close counts once the
        # front end has read the end of its stream, within a poll); "listening": whether it takes new ones.
        return {"host": self.host, "port": self.port, "connections": self.connections, "open": len(self.clients),
                "listening": self.listener is not None}
