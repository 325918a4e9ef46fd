"""Fault switches of the simulated drive.

A fault is armed by name with a count (how many answers it spoils; -1 for all until cleared), an optional
argument, an optional object index that limits it to requests for that index, and an optional number of
uses it lets pass first (a drive that fails in the middle of a transfer). Every front end and the
drive model ask for the faults that concern them with `take`, which also counts the fault down.

Faults and their argument:
  drop            no answer at all (the HTTP interface keeps the connection until the client closes it)
  delay           answer after `arg` milliseconds
  late            the answer leaves only once the master has given up on it and closed the connection
                  (Modbus TCP; at most 20 s later)
  bad_crc         wrong CRC on RTU and OL frames
  bad_length      wrong length field (MBAP on TCP, OL header on VCP)
  wrong_echo      the answer echoes a wrong sub-index (or the byte at position `arg`)
  short_chunk     a read answer carries `arg` bytes less (default: half of what it should)
  empty_chunk     a read answer carries no data
  exception       an exception answer: `arg` < 256 is a standard exception code, otherwise an SDO abort
  truncate        the answer frame lacks its last byte
  trailing        `arg` extra bytes (default 3) follow the answer frame
  garbage         `arg` stray bytes (default 3) come before the answer frame
  bl_failed       the bootloader answers "FAILED" (to command `index` when given)
  bl_drop         the bootloader does not answer (command `index` when given)
  bl_no_reboot    the bootloader ignores its reboot command (the drive stays in its bootloader)
  no_restart      the drive ignores the reboot command word
  program_status  the program status reads `arg` (1 or 2: error) after the next portion
  ignore_pings    the drive's namespace does not answer ICMP echo (network front ends)
  http_status     the HTTP interface answers with status `arg` (default 500)
  slow_body       the HTTP answer goes out one byte every `arg` ms (default 100), its last byte only once the
                  client has closed the connection
  disconnect      the HTTP interface closes the connection without an answer
  ignore_write    a write is accepted, but the object keeps its old value
  vanish          a mass-storage volume goes away when a file transfer to it starts (msc_drive.py)
  no_return       after the next reboot the mass-storage volume does not come back (msc_drive.py)
  can_silence     the CANopen node sends nothing at all: no SDO answer, no NMT boot-up, no heartbeat
  kw_silence      the KW USB-CAN adapter answers no command line
  kw_refuse       the KW USB-CAN adapter answers command lines with an error text instead of OK
  kw_garbage      the KW USB-CAN adapter puts `arg` garbage lines (default 2) before each answer line
  sdo_no_size     the CANopen node uploads segmented (also objects of up to four bytes) without the size bit
  sdo_short       the CANopen node marks the segment that reaches `arg` bytes as the last one of the upload
  sdo_toggle      the CANopen node answers upload segments with the wrong toggle bit
  sdo_stale       before its answer the CANopen node sends the expedited upload answer of object `arg`
                  (index << 8 | sub-index), as a late answer to an earlier read would come
"""

from __future__ import annotations

import threading
from dataclasses import dataclass

NAMES = (
    "drop", "delay", "late", "bad_crc", "bad_length", "wrong_echo", "short_chunk", "empty_chunk", "exception",
    "truncate", "trailing", "garbage", "bl_failed", "bl_drop", "bl_no_reboot", "no_restart", "program_status",
    "ignore_pings", "http_status", "slow_body", "disconnect", "ignore_write",
    "vanish", "no_return",
    "can_silence", "kw_silence", "kw_refuse", "kw_garbage",
    "sdo_no_size", "sdo_short", "sdo_toggle", "sdo_stale",
)


@dataclass
class Fault:
    name: str
    count: int = -1
    arg: int | None = None
    index: int | None = None
    skip: int = 0  # uses that pass before the fault applies

    def as_dict(self) -> dict:
        return {"name": self.name, "count": self.count, "arg": self.arg, "index": self.index, "skip": self.skip}


class Faults:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._armed: dict[str, Fault] = {}
        self.hits: dict[str, int] = {}

    def arm(self, name: str, count: int = -1, arg: int | None = None, index: int | None = None,
            skip: int = 0) -> None:
        if name not in NAMES:
            raise ValueError(f"unknown fault {name!r}; known: {', '.join(NAMES)}")
        if count == 0:
            self.clear(name)
            return
        with self._lock:
            self._armed[name] = Fault(name, count, arg, index, skip)

    def clear(self, name: str | None = None) -> None:
        with self._lock:
            if name is None:
                self._armed.clear()
            else:
                self._armed.pop(name, None)

    def peek(self, name: str) -> Fault | None:
        with self._lock:
            return self._armed.get(name)

    def take(self, name: str, index: int | None = None) -> Fault | None:
        """The armed fault `name` if it applies to `index`, counted down by one use."""
        with self._lock:
            fault = self._armed.get(name)
            if fault is None or (fault.index is not None and index is not None and fault.index != index):
                return None
            if fault.index is not None and index is None:
                return None
            if fault.skip > 0:
                fault.skip -= 1
                return None
            if fault.count > 0:
                fault.count -= 1
                if fault.count == 0:
                    del self._armed[name]
            self.hits[name] = self.hits.get(name, 0) + 1
            return Fault(fault.name, fault.count, fault.arg, fault.index)

    def armed(self) -> list[dict]:
        with self._lock:
            return [f.as_dict() for f in self._armed.values()]


def parse_fault(text: str) -> tuple[str, int, int | None, int | None]:
    """NAME[:COUNT[:ARG[:INDEX]]], numbers in any base Python reads (0x.. allowed)."""
    parts = text.split(":")
    name = parts[0]
    count = int(parts[1], 0) if len(parts) > 1 and parts[1] else -1
    arg = int(parts[2], 0) if len(parts) > 2 and parts[2] else None
    index = int(parts[3], 0) if len(parts) > 3 and parts[3] else None
    return name, count, arg, index
