"""REST front end: the drive's HTTP/1.0 interface on port 80.

    GET  /od/IIII/SS          read an object: 200 and the value in double quotes: numbers as upper-case
                              hexadecimal, most significant byte first, 2, 4, 8 or 16 digits; byte objects
                              as hexadecimal pairs; texts as they are
    POST /od/IIII/SS "VALUE"  write an object: numbers as such hexadecimal, byte objects and texts as Base64
    POST /fs/NAME             one portion of a file: offset:XXXXXXXX,length:XXXX,data:;base64,...

A refused access answers 400 with a text naming the reason ("Invalid index", "Read-only entry", "Too much
data", ...). Every answer closes the connection (HTTP/1.0, the body ends with the stream). The listener
exists only while the firmware runs, as on Modbus TCP.

Faults (by object index where they name one): drop (keep the connection, answer nothing, until the client
closes it), delay, truncate (the answer stops in the middle of its head), garbage (stray bytes before the
status line), exception (400 for the abort code `arg`), http_status (answer with status `arg`), slow_body
(the answer one byte every `arg` ms, its last byte only once the client has closed the connection: it is
never complete while the client waits), disconnect (close without an answer), ignore_write (accept a
write, keep the old value).
"""

from __future__ import annotations

import base64
import binascii
import re
import select
import selectors
import socket
import threading
import time

from . import constants as C
from .base import FrontEnd
from .model import FIRMWARE
from .objects import AbortError, NUMBER_SIZES

HTTP_PORT = 80
MAX_REQUEST = 1 << 20
# How long a request may take to arrive, and how long a connection is kept for a client that never closes
# it (a dropped request, the end of a slow answer): bounds against a client that hangs, which no test
# meets.
REQUEST_WAIT = 20.0
HELD_CONNECTIONS_SECONDS = 60.0

REFUSALS = {
    C.ABORT_NO_OBJECT: "Invalid index",
    C.ABORT_NO_SUBINDEX: "Invalid subindex",
    C.ABORT_READ_ONLY: "Read-only entry",
    C.ABORT_WRITE_ONLY: "Write-only entry",
    0x08000024: "No data available",
    0x06070012: "Too much data",
    0x06070013: "Too less data",
}
OD_PATH = re.compile(r"/od/([0-9A-F]{4})/([0-9A-F]{2})")
PORTION = re.compile(r"offset:([0-9A-F]{8}),length:([0-9A-F]{4}),data:;base64,([A-Za-z0-9+/=]*)")


def number_width(size: int) -> int:
    """Hexadecimal digits of a number of `size` bytes: 24-bit numbers go out as 32-bit ones."""
    return {1: 2, 2: 4, 3: 8, 4: 8, 8: 16}[size]


class RestFrontEnd(FrontEnd):
    name = "http"

    def __init__(self, drive, host: str = "0.0.0.0", port: int = HTTP_PORT):
        super().__init__()
        self.drive = drive
        self.host = host
        self.port = port
        self.sel = selectors.DefaultSelector()
        self.listener: socket.socket | None = None
        self.requests: list[str] = []       # request lines, in order
        self.portions = 0
        self.held: list[tuple[float, socket.socket]] = []
        self._lock = threading.Lock()
        self._listen()

    # --- listening -----------------------------------------------------------------------------------

    def _listen(self) -> None:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.host, self.port))
        sock.listen(32)
        sock.setblocking(False)
        self.port = sock.getsockname()[1]
        self.listener = sock
        self.sel.register(sock, selectors.EVENT_READ)

    def _unlisten(self) -> None:
        if self.listener is not None:
            self.sel.unregister(self.listener)
            self.listener.close()
            self.listener = None

    def poll(self) -> None:
        mode = self.drive.mode
        if mode != FIRMWARE:
            self._unlisten()
        elif self.listener is None:
            try:
                self._listen()
            except OSError:
                time.sleep(self.POLL)
                return
        self._release_held()
        for key, _ in self.sel.select(self.POLL):
            try:
                conn, _ = key.fileobj.accept()
            except OSError:
                continue
            threading.Thread(target=self._connection, args=(conn,), daemon=True, name="sim-http-conn").start()

    def _release_held(self, everything: bool = False) -> None:
        """Closes the held connections that their client has closed (or that were held too long)."""
        now = time.monotonic()
        with self._lock:
            keep = []
            for since, sock in self.held:
                if everything or now - since > HELD_CONNECTIONS_SECONDS or self._client_closed(sock):
                    sock.close()
                else:
                    keep.append((since, sock))
            self.held = keep

    @staticmethod
    def _client_closed(sock: socket.socket) -> bool:
        try:
            if not select.select([sock], [], [], 0)[0]:
                return False
            return sock.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def close(self) -> None:
        self._unlisten()
        self._release_held(everything=True)
        self.sel.close()

    def describe(self) -> dict:
        with self._lock:
            return {"host": self.host, "port": self.port, "requests": list(self.requests[-200:]),
                    "portions": self.portions, "listening": self.listener is not None}

    # --- one connection --------------------------------------------------------------------------------

    def _connection(self, conn: socket.socket) -> None:
        try:
            conn.settimeout(REQUEST_WAIT)
            request = self._read_request(conn)
            if request is None:
                conn.close()
                return
            method, path, body = request
            with self._lock:
                self.requests.append(f"{method} {path}")
            index = self._index_of(path)
            faults = self.drive.faults
            if faults.take("disconnect", index):
                conn.close()
                return
            if faults.take("drop", index):
                with self._lock:
                    self.held.append((time.monotonic(), conn))
                return
            delay = faults.take("delay", index)
            if delay is not None and delay.arg:
                time.sleep(delay.arg / 1000.0)
            status, text = self._answer(method, path, body, index)
            forced = faults.take("http_status", index)
            if forced is not None:
                status = forced.arg if forced.arg is not None else 500
            reason = {200: "OK", 400: "Bad Request", 404: "Not Found"}.get(status, "Error")
            out = (f"HTTP/1.0 {status} {reason}\r\nContent-Type: text/plain\r\n"
                   f"Connection: close\r\n\r\n{text}").encode("latin-1")
            if faults.take("truncate", index):
                out = out[:len(out) // 3]
            garbage = faults.take("garbage", index)
            if garbage is not None:
                out = b"\x5A\x00" * (garbage.arg if garbage.arg is not None else 3) + out
            slow = faults.take("slow_body", index)
            if slow is not None:
                pause = (slow.arg if slow.arg is not None else 100) / 1000.0
                for i in range(len(out) - 1):
                    conn.sendall(out[i:i + 1])
                    time.sleep(pause)
                # The last byte once the client has given up: its end of the stream shows that.
                conn.settimeout(HELD_CONNECTIONS_SECONDS)
                while conn.recv(4096):
                    pass
                conn.sendall(out[-1:])
            else:
                conn.sendall(out)
            conn.shutdown(socket.SHUT_WR)
            conn.close()
        except OSError:
            conn.close()

    @staticmethod
    def _read_request(conn: socket.socket):
        data = b""
        deadline = time.monotonic() + REQUEST_WAIT
        while b"\r\n\r\n" not in data:
            if len(data) > MAX_REQUEST or time.monotonic() > deadline:
                return None
            chunk = conn.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3 or not parts[2].startswith("HTTP/"):
            return None
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip()) if value.strip().isdigit() else -1
        if length < 0 or length > MAX_REQUEST:
            return None
        while len(body) < length:
            if time.monotonic() > deadline:
                return None
            chunk = conn.recv(65536)
            if not chunk:
                return None
            body += chunk
        return parts[0], parts[1], body[:length].decode("latin-1")

    @staticmethod
    def _index_of(path: str) -> int | None:
        m = OD_PATH.fullmatch(path)
        return int(m.group(1), 16) if m else None

    # --- the drive's answers -------------------------------------------------------------------------------

    def _answer(self, method: str, path: str, body: str, index: int | None) -> tuple[int, str]:
        m = OD_PATH.fullmatch(path)
        drive = self.drive
        with drive.lock:
            if drive.mode != FIRMWARE:
                return 404, "Not Found"
            drive.requests += 1
            try:
                exc = drive.faults.take("exception", index) if m else None
                if exc is not None:
                    raise AbortError(exc.arg if exc.arg is not None else C.ABORT_GENERAL)
                if m and method == "GET" and not body:
                    return 200, self._read(int(m.group(1), 16), int(m.group(2), 16))
                if m and method == "POST":
                    self._write(int(m.group(1), 16), int(m.group(2), 16), body)
                    drive._finish()
                    return 200, "\r\n"
                if path.startswith("/fs/") and method == "POST":
                    return self._file(path[4:], body)
                return 404, "Not Found"
            except AbortError as abort:
                return 400, REFUSALS.get(abort.code, "Error writing entry" if method == "POST" else "Error reading entry")

    def _read(self, index: int, sub: int) -> str:
        entry = self.drive.od.lookup(index, sub)
        value = entry.get()
        if entry.is_number:
            size = NUMBER_SIZES[entry.dtype]
            width = number_width(size)
            return f'"{int(value) & ((1 << (8 * size)) - 1):0{width}X}"'
        if entry.dtype == C.T_VISIBLE_STRING:
            return '"' + bytes(value).decode("latin-1") + '"'
        return '"' + bytes(value).hex().upper() + '"'

    def _write(self, index: int, sub: int, body: str) -> None:
        entry = self.drive.od.lookup(index, sub)
        if not entry.writable:
            raise AbortError(C.ABORT_READ_ONLY)
        if len(body) < 2 or body[0] != '"' or body[-1] != '"':
            raise AbortError(C.ABORT_GENERAL)
        text = body[1:-1]
        if entry.is_number:
            if len(text) not in (2, 4, 8, 16) or not re.fullmatch(r"[0-9A-Fa-f]+", text):
                raise AbortError(C.ABORT_GENERAL)
            size = NUMBER_SIZES[entry.dtype]
            raw = int(text, 16)
            given = len(text) // 2
            if given < size:
                raise AbortError(0x06070013)
            if given > size and not (size == 3 and given == 4 and raw >> 24 in (0, 0xFF)):
                raise AbortError(0x06070012)
            data = (raw & ((1 << (8 * size)) - 1)).to_bytes(size, "little")
        else:
            try:
                data = base64.b64decode(text, validate=True)
            except (binascii.Error, ValueError):
                raise AbortError(C.ABORT_GENERAL) from None
        value = entry.decode(data)
        if self.drive.faults.take("ignore_write", index):
            return
        if entry.on_write is not None:
            entry.on_write(value)
        else:
            entry.value = value

    def _file(self, name: str, body: str) -> tuple[int, str]:
        if not name or ".." in name.split("/") or any(ord(c) <= 0x20 for c in name):
            return 400, "Invalid file name"
        m = PORTION.fullmatch(body.strip())
        if m is None:
            return 400, "Invalid file portion"
        offset, length = int(m.group(1), 16), int(m.group(2), 16)
        try:
            data = base64.b64decode(m.group(3), validate=True)
        except (binascii.Error, ValueError):
            return 400, "Invalid file portion"
        if len(data) != length or length > 512:
            return 400, "Invalid file portion"
        drive = self.drive
        current = drive.files.get(name, b"") if offset else b""
        if offset != len(current):
            return 400, "Invalid file offset"
        drive.files[name] = current + data
        if name == "vmmcode.usr":
            drive.strix_program = drive.files[name]
        with self._lock:
            self.portions += 1
        return 200, ""
