"""CANopen nodes on a simulated CAN bus, over the drive model of model.py.

A node answers the SDO protocol of CiA 301 on its default channels (requests at 0x600 + node, answers
at 0x580 + node): expedited and segmented upload and download, and the abort frame with the abort code
of model.py's object dictionary (no object, no sub-index, read only, length mismatch) or of the protocol
(toggle bit, unknown command). It follows the NMT commands at COB-ID 0, reports its state with a boot-up
frame (0x700 + node, one byte 0) after power-on, every reset and every restart of its drive (the reboot
word, which takes effect once the write is answered) and with heartbeat frames of one byte (the state)
every heartbeat period, and answers no SDO while stopped or while its drive restarts.

Fault switches of the drive model that apply here (faults.py): "drop" (no answer to an SDO request),
"delay" (the answer comes `arg` ms later), "exception" (the request is aborted with the abort code
`arg`). "can_silence" makes the node answer nothing at all, not even NMT and heartbeats. Upload faults,
taken when an upload starts: "sdo_no_size" (segmented without the size bit, also for objects of up to
four bytes), "sdo_short" (the segment that reaches `arg` bytes is marked last), "sdo_toggle" (segments
carry the wrong toggle bit); and "sdo_stale" (a late answer of object `arg` = index << 8 | sub-index
goes out before the answer to the request).

The bus carries frames between its nodes and any number of host ports (the front ends of the adapters).
A frame a host sends reaches every node and every other host; node frames reach every host. It runs on
a thread of its own, so a node's answer never comes back on the sender's thread.
"""

from __future__ import annotations

import queue
import threading
import time
from dataclasses import dataclass

from . import constants as C
from .model import BOOTLOADER, REBOOTING, Drive
from .objects import AbortError

NMT_INITIALISING = 0
NMT_STOPPED = 4
NMT_OPERATIONAL = 5
NMT_PRE_OPERATIONAL = 127

NMT_START = 0x01
NMT_STOP = 0x02
NMT_ENTER_PRE_OPERATIONAL = 0x80
NMT_RESET_NODE = 0x81
NMT_RESET_COMMUNICATION = 0x82

SDO_REQUEST_BASE = 0x600
SDO_ANSWER_BASE = 0x580
HEARTBEAT_BASE = 0x700

ABORT_UNKNOWN_COMMAND = 0x05040001


@dataclass(frozen=True)
class CanFrame:
    cob_id: int
    data: bytes = b""
    rtr: bool = False
    extended: bool = False

    def __str__(self) -> str:
        flags = ("r" if self.rtr else "") + ("x" if self.extended else "")
        return f"{self.cob_id:03X} [{len(self.data)}] {self.data.hex(' ')}{' ' + flags if flags else ''}"


def abort_frame(node: int, index: int, sub: int, code: int) -> CanFrame:
    return CanFrame(SDO_ANSWER_BASE + node,
                    bytes([0x80, index & 0xFF, index >> 8, sub]) + code.to_bytes(4, "little"))


class CanOpenNode:
    """One drive as a CANopen node."""

    def __init__(self, node_id: int, drive: Drive, heartbeat_ms: int = 100):
        if not 1 <= node_id <= 127:
            raise ValueError(f"node id {node_id} is outside 1..127")
        self.node_id = node_id
        self.drive = drive
        self.heartbeat_ms = heartbeat_ms
        self.state = NMT_INITIALISING
        self.transfer: dict | None = None   # the segmented transfer in progress
        self.sdo_requests = 0
        self.nmt_commands: list[int] = []
        self.epoch = drive.epoch            # the drive's restarts seen so far

    # --- NMT --------------------------------------------------------------------------------------

    def boot(self) -> list[CanFrame]:
        """Power-on or reset: the boot-up frame, then pre-operational."""
        self.state = NMT_PRE_OPERATIONAL
        self.transfer = None
        return [CanFrame(HEARTBEAT_BASE + self.node_id, bytes([NMT_INITIALISING]))]

    def heartbeat(self) -> CanFrame:
        return CanFrame(HEARTBEAT_BASE + self.node_id, bytes([self.state]))

    def _nmt(self, data: bytes) -> list[CanFrame]:
        if len(data) != 2 or data[1] not in (0, self.node_id):
            return []
        command = data[0]
        self.nmt_commands.append(command)
        if command == NMT_START:
            self.state = NMT_OPERATIONAL
        elif command == NMT_STOP:
            self.state = NMT_STOPPED
            self.transfer = None
        elif command == NMT_ENTER_PRE_OPERATIONAL:
            self.state = NMT_PRE_OPERATIONAL
        elif command in (NMT_RESET_NODE, NMT_RESET_COMMUNICATION):
            return self.boot()
        return []

    # --- frames -----------------------------------------------------------------------------------

    @property
    def silent(self) -> bool:
        return self.drive.faults.peek("can_silence") is not None

    def handle(self, frame: CanFrame) -> tuple[list[CanFrame], float]:
        """The frames this node sends in answer to one frame on the bus, and after how many seconds."""
        if frame.rtr or frame.extended:
            return [], 0.0
        if self.silent:
            return [], 0.0
        if frame.cob_id == 0:
            return self._nmt(frame.data), 0.0
        if frame.cob_id != SDO_REQUEST_BASE + self.node_id or self.state == NMT_STOPPED:
            return [], 0.0
        if self.state == NMT_INITIALISING or len(frame.data) != 8:
            return [], 0.0
        with self.drive.lock:
            if self.drive.mode == REBOOTING:
                return [], 0.0
            answers = self._sdo(frame.data)
            # A write of the reboot word restarts the drive once it has answered, as on every transport.
            self.drive._finish()
            return answers

    def restarted(self) -> list[CanFrame]:
        """After a restart of the drive (a reboot it has come back from): the boot-up frame; else nothing."""
        with self.drive.lock:
            if self.drive.epoch == self.epoch or self.drive.mode == REBOOTING:
                return []
            self.epoch = self.drive.epoch
        return self.boot()

    # --- SDO server -------------------------------------------------------------------------------

    def _sdo(self, req: bytes) -> tuple[list[CanFrame], float]:
        self.sdo_requests += 1
        ccs = req[0] >> 5
        index = req[1] | (req[2] << 8)
        sub = req[3]
        faults = self.drive.faults
        stale: list[CanFrame] = []
        if ccs in (1, 2):   # initiate download / upload: the frame names the object
            stale_fault = faults.take("sdo_stale", index)
            if stale_fault is not None and stale_fault.arg is not None:
                stale = [self._stale_answer(stale_fault.arg >> 8, stale_fault.arg & 0xFF)]
            if faults.take("drop", index):
                return stale, 0.0
            delay_fault = faults.take("delay", index)
            delay = (delay_fault.arg or 0) / 1000.0 if delay_fault else 0.0
            exc = faults.take("exception", index)
            if exc is not None:
                self.transfer = None
                return [abort_frame(self.node_id, index, sub, exc.arg or C.ABORT_GENERAL)], delay
        else:
            delay = 0.0
            if self.transfer is not None and faults.take("drop", self.transfer["index"]):
                return [], 0.0
        upload_faults = {}
        if ccs == 2:
            short = faults.take("sdo_short", index)
            upload_faults = {"no_size": faults.take("sdo_no_size", index) is not None,
                             "short": short.arg if short is not None else None,
                             "bad_toggle": faults.take("sdo_toggle", index) is not None}
        try:
            answer = self._sdo_answer(ccs, req, index, sub, upload_faults)
        except AbortError as abort:
            where = self.transfer or {"index": index, "sub": sub}
            self.transfer = None
            return stale + [abort_frame(self.node_id, where["index"], where["sub"], abort.code)], delay
        if answer is None:
            return stale, delay
        return stale + [CanFrame(SDO_ANSWER_BASE + self.node_id, answer)], delay

    def _stale_answer(self, index: int, sub: int) -> CanFrame:
        """The expedited upload answer an earlier read of the object would have had."""
        try:
            value = self._od().lookup(index, sub).encode()[:4]
        except AbortError:
            value = b"\0\0\0\0"
        n = 4 - max(len(value), 1)
        return CanFrame(SDO_ANSWER_BASE + self.node_id,
                        bytes([0x43 | (n << 2), index & 0xFF, index >> 8, sub]) + value.ljust(4, b"\0"))

    def _od(self):
        return self.drive.bl_od if self.drive.mode == BOOTLOADER else self.drive.od

    def _sdo_answer(self, ccs: int, req: bytes, index: int, sub: int, upload_faults: dict) -> bytes | None:
        head = bytes([index & 0xFF, index >> 8, sub])
        if ccs == 4:                      # the client aborts: no answer
            self.transfer = None
            return None
        if ccs == 2:                      # initiate upload
            self.transfer = None
            value = self._od().lookup(index, sub).encode()
            no_size = upload_faults.get("no_size", False)
            if 0 < len(value) <= 4 and not no_size:
                n = 4 - len(value)
                return bytes([0x43 | (n << 2)]) + head + value.ljust(4, b"\0")
            end = len(value) if upload_faults.get("short") is None else min(len(value), upload_faults["short"])
            self.transfer = {"kind": "upload", "index": index, "sub": sub, "data": value[:end], "pos": 0, "toggle": 0,
                             "bad_toggle": upload_faults.get("bad_toggle", False)}
            if no_size:
                return bytes([0x40]) + head + b"\0\0\0\0"
            return bytes([0x41]) + head + len(value).to_bytes(4, "little")
        if ccs == 3:                      # upload segment
            t = self.transfer
            if t is None or t["kind"] != "upload":
                raise AbortError(ABORT_UNKNOWN_COMMAND)
            toggle = (req[0] >> 4) & 1
            if toggle != t["toggle"]:
                raise AbortError(C.ABORT_TOGGLE)
            chunk = t["data"][t["pos"]:t["pos"] + 7]
            t["pos"] += len(chunk)
            last = t["pos"] >= len(t["data"])
            sent_toggle = toggle ^ 1 if t.get("bad_toggle") else toggle
            first = (sent_toggle << 4) | ((7 - len(chunk)) << 1) | (1 if last else 0)
            t["toggle"] ^= 1
            if last:
                self.transfer = None
            return bytes([first]) + chunk.ljust(7, b"\0")
        if ccs == 1:                      # initiate download
            self.transfer = None
            entry = self._od().lookup(index, sub)
            if not entry.writable:
                raise AbortError(C.ABORT_READ_ONLY)
            expedited, sized = bool(req[0] & 0x02), bool(req[0] & 0x01)
            if expedited:
                size = 4 - ((req[0] >> 2) & 3) if sized else 4
                self._store(entry, bytes(req[4:4 + size]))
                return bytes([0x60]) + head + b"\0\0\0\0"
            size = int.from_bytes(req[4:8], "little") if sized else None
            self.transfer = {"kind": "download", "index": index, "sub": sub, "data": bytearray(), "size": size,
                             "toggle": 0, "entry": entry}
            return bytes([0x60]) + head + b"\0\0\0\0"
        if ccs == 0:                      # download segment
            t = self.transfer
            if t is None or t["kind"] != "download":
                raise AbortError(ABORT_UNKNOWN_COMMAND)
            toggle = (req[0] >> 4) & 1
            if toggle != t["toggle"]:
                raise AbortError(C.ABORT_TOGGLE)
            count = 7 - ((req[0] >> 1) & 7)
            t["data"] += req[1:1 + count]
            t["toggle"] ^= 1
            if len(t["data"]) > 65535:
                raise AbortError(C.ABORT_LENGTH_MISMATCH)
            if req[0] & 0x01:             # last segment
                if t["size"] is not None and t["size"] != len(t["data"]):
                    raise AbortError(C.ABORT_LENGTH_MISMATCH)
                self._store(t["entry"], bytes(t["data"]))
                self.transfer = None
            return bytes([0x20 | (toggle << 4)]) + b"\0" * 7
        raise AbortError(ABORT_UNKNOWN_COMMAND)   # block transfers and unknown specifiers

    @staticmethod
    def _store(entry, data: bytes) -> None:
        value = entry.decode(data)
        if entry.on_write is not None:
            entry.on_write(value)
        else:
            entry.value = value

    def describe(self) -> dict:
        return {"node": self.node_id, "state": self.state, "sdo_requests": self.sdo_requests,
                "nmt_commands": list(self.nmt_commands)}


class CanBus:
    """The nodes and the host ports of one CAN bus, served on a thread of its own."""

    TICK = 0.005

    def __init__(self, nodes: dict[int, CanOpenNode]):
        self.nodes = nodes
        self._lock = threading.Lock()
        self._hosts: list = []                  # callables taking (CanFrame)
        self._inbound: queue.Queue = queue.Queue()
        self._later: list[tuple[float, CanFrame]] = []
        self._next_heartbeat = {n: 0.0 for n in nodes}
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self.host_frames: list[CanFrame] = []   # what hosts sent, for tests (last 1000)
        self.errors: list[str] = []

    def start(self) -> "CanBus":
        self._thread = threading.Thread(target=self._run, name="sim-can-bus", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=5)

    def attach(self, host) -> None:
        """A host port: it is called with every frame that a node or another host puts on the bus."""
        with self._lock:
            self._hosts.append(host)

    def detach(self, host) -> None:
        with self._lock:
            if host in self._hosts:
                self._hosts.remove(host)

    def transmit(self, frame: CanFrame, sender=None) -> None:
        """A host puts a frame on the bus."""
        self._inbound.put((frame, sender))

    def power_on(self) -> None:
        """Every node boots (and says so)."""
        self._inbound.put((None, "power_on"))

    def _deliver(self, frame: CanFrame, sender=None) -> None:
        with self._lock:
            hosts = [h for h in self._hosts if h != sender]
        for host in hosts:
            try:
                host(frame)
            except Exception as exc:   # a host that goes away must not stop the bus
                self.errors.append(repr(exc))

    def _run(self) -> None:
        while not self._stop.is_set():
            try:
                frame, sender = self._inbound.get(timeout=self.TICK)
            except queue.Empty:
                frame, sender = None, None
            now = time.monotonic()
            if sender == "power_on":
                for node in self.nodes.values():
                    if not node.silent:
                        for f in node.boot():
                            self._deliver(f)
                    self._next_heartbeat[node.node_id] = now + node.heartbeat_ms / 1000.0
            elif frame is not None:
                self.host_frames.append(frame)
                del self.host_frames[:-1000]
                self._deliver(frame, sender)
                for node in self.nodes.values():
                    answers, delay = node.handle(frame)
                    for f in answers:
                        if delay > 0:
                            self._later.append((now + delay, f))
                        else:
                            self._deliver(f)
            due = [f for t, f in self._later if t <= now]
            self._later = [(t, f) for t, f in self._later if t > now]
            for f in due:
                self._deliver(f)
            for node in self.nodes.values():
                if not node.silent:
                    for f in node.restarted():
                        self._deliver(f)
                if node.heartbeat_ms > 0 and node.state != NMT_INITIALISING and now >= self._next_heartbeat[node.node_id]:
                    self._next_heartbeat[node.node_id] = now + node.heartbeat_ms / 1000.0
                    if not node.silent:
                        self._deliver(node.heartbeat())

    def describe(self) -> dict:
        return {"nodes": [n.describe() for n in self.nodes.values()], "host_frames": len(self.host_frames)}
