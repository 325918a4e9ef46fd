"""The simulated drive: its objects, its firmware/bootloader mode machine, its bootloader, its program
download objects and its fault switches. The front ends (one per transport) hand it PDUs and bootloader
blocks and send back what it answers."""

from __future__ import annotations

import threading
import time
from dataclasses import dataclass, field

from . import constants as C
from . import wire
from .faults import Faults
from .objects import AbortError, ObjectDictionary

FIRMWARE = "firmware"
BOOTLOADER = "bootloader"
REBOOTING = "rebooting"

# Read-only byte objects of fixed sizes around the chunk boundaries: index LARGE_OBJECT_BASE + i holds
# LARGE_OBJECT_SIZES[i] bytes of pattern(i, size).
LARGE_OBJECT_BASE = 0x2510
LARGE_OBJECT_SIZES = (0, 1, 240, 241, 242, 480, 481, 500, 1024, 4096, 65535)
# Writable objects: one per number size class, and a byte object of any length up to 65,535 bytes.
NUMBERS_INDEX = 0x2500
NUMBER_SUBS = {1: C.T_UINT8, 2: C.T_UINT16, 3: C.T_UINT24, 4: C.T_UINT32,
               5: C.T_INT8, 6: C.T_INT16, 7: C.T_INT24, 8: C.T_INT32}
DOMAIN_INDEX = 0x2501
STRING_INDEX = 0x2502
ARRAY_INDEX = 0x2520
ARRAY_VALUES = [10, -20, 30, -40]
# Live values for sampling: 01 milliseconds since start, 02 a triangle wave, 03 a bit pattern
# (bit b toggles every 10 * 2**b ms), 04 a writable trigger variable, 05 a read counter (every read of
# it, by a master or by the drive's own sampler, answers the next number: 1, 2, 3, ...) and 06 the
# counter's echo (COUNTER_ECHO_FACTOR times the number that 05 answered last, 0 before its first read).
# Reading 05 then 06 gives a pair whose order and pairing a test can check exactly.
LIVE_INDEX = 0x2400
LIVE_COUNTER_SUB = 5
LIVE_ECHO_SUB = 6
COUNTER_ECHO_FACTOR = 3
MAC_TEXT_INDEX = 0x200F
MAC_TEXT_FALLBACK_INDEX = 0x6503   # where older firmware keeps the MAC text


def pattern(i: int, size: int) -> bytes:
    return bytes((j * 7 + i * 13 + (j >> 8)) & 0xFF for j in range(size))


@dataclass
class Identity:
    name: str = "Corvane SimDrive"
    product_code: int = C.DEFAULT_PRODUCT_CODE
    revision: int = 0x00010000
    hardware_version: int = (5 << 16) | 1          # W005a
    firmware_build_id: str = "FW-SIM-1.0.0"
    bootloader_version: int = C.DEFAULT_BOOTLOADER_VERSION
    bootloader_build_id: str = "BL-SIM-4.2"
    hardware_group: int = C.DEFAULT_HARDWARE_GROUP
    bootloader_fieldbus: int = C.DEFAULT_BOOTLOADER_FIELDBUS
    serial_number: str = "SIM00000001"
    uid: bytes = bytes(range(0xA1, 0xAD))
    mac: str = "02:00:5e:00:00:01"

    @property
    def hardware_version_text(self) -> str:
        text = f"W{self.hardware_version >> 16:03d}"
        if self.hardware_version & 0xFFFF:
            text += chr(0x60 + (self.hardware_version & 0xFF))
        return text


@dataclass
class Reply:
    """What a drive answers to one request: the answer (None: no answer), after a delay in seconds."""
    answer: bytes | None
    delay: float = 0.0
    index: int | None = None


@dataclass
class ProgramArea:
    data: bytearray = field(default_factory=bytearray)
    file_name: str | None = None
    command: int = 0
    command_done_at: float = 0.0
    status: int = C.PROG_STATUS_DONE
    status_done_at: float = 0.0
    portions: int = 0
    final_status: int = C.PROG_STATUS_DONE


class Drive:
    def __init__(self, identity: Identity | None = None, *, sampler: str = "new", reboot_time: float = 0.3,
                 boot_window: float = 0.0, command_time: float = 0.0, start_in_bootloader: bool = False,
                 clock=time.monotonic):
        self.identity = identity or Identity()
        self.faults = Faults()
        self.lock = threading.RLock()
        self.clock = clock
        self.started = clock()
        self.reboot_time = reboot_time
        self.boot_window = boot_window
        self.command_time = command_time
        self.epoch = 0                  # counts reboots; front ends close their links when it changes
        self.reboots = 0
        self._mode = BOOTLOADER if start_in_bootloader else FIRMWARE
        self._reboot_until = 0.0
        self._next_mode = FIRMWARE
        self._window_until = 0.0
        self._start_bootloader = False
        self._prepared_reboot = False
        self._pending_reboot: bool | None = None   # into bootloader?
        self.areas = {1: ProgramArea(), 2: ProgramArea()}
        self.domain = {1: b"", 2: b""}
        self.files: dict[str, bytes] = {}
        self.strix_program = b""
        self.strix_prepared = False
        self.bl_log: list[tuple[int, int]] = []     # (command, data length) of every executed block
        self.bl_image = bytearray()                # data of the 1 KiB data blocks, in order
        self.bl_answer = b""                      # answer of the last block run through the objects
        self._read_snapshots: dict[tuple[int, int], bytes] = {}
        self._write_buffers: dict[tuple[int, int], bytearray] = {}
        self.requests = 0
        self.read_count = 0                      # what the read counter (LIVE_INDEX:05) answered last
        self.od = self._build_firmware_od()
        self.bl_od = self._build_bootloader_od()
        self.sampler = None
        if sampler != "none":
            from .sampler import DriveSampler
            self.sampler = DriveSampler(self, new_interface=(sampler == "new"))

    # --- mode machine ----------------------------------------------------------------------------

    @property
    def mode(self) -> str:
        with self.lock:
            now = self.clock()
            if self._mode == REBOOTING and now >= self._reboot_until:
                self._mode = self._next_mode
                if self._mode == FIRMWARE and self.boot_window > 0:
                    self._mode = BOOTLOADER
                    self._window_until = now + self.boot_window
            if self._mode == BOOTLOADER and self._window_until and now >= self._window_until:
                self._mode = FIRMWARE
                self._window_until = 0.0
            return self._mode

    def reboot(self, into_bootloader: bool | None = None) -> None:
        """Restarts the drive; it answers nothing for `reboot_time` seconds."""
        with self.lock:
            target = self._start_bootloader if into_bootloader is None else into_bootloader
            self.epoch += 1
            self.reboots += 1
            self._mode = REBOOTING
            self._reboot_until = self.clock() + self.reboot_time
            self._next_mode = BOOTLOADER if target else FIRMWARE
            self._window_until = 0.0
            self._start_bootloader = False
            self._prepared_reboot = False
            for area in self.areas.values():
                area.command = 0
                area.status = C.PROG_STATUS_DONE
            self._read_snapshots.clear()
            self._write_buffers.clear()
            if self.sampler is not None:
                self.sampler.stop()

    def _finish(self) -> None:
        if self._pending_reboot is not None:
            into = self._pending_reboot
            self._pending_reboot = None
            self.reboot(into)

    # --- object access (function 0x2B, MEI type 0x0D) -----------------------------------------------

    def handle_pdu(self, pdu: bytes, transport: str) -> Reply:
        """One object-access request. `transport` is "tcp", "rtu" or "ol"; the bootloader answers object
        access on RTU only."""
        with self.lock:
            mode = self.mode
            if mode == REBOOTING or (mode == BOOTLOADER and transport != "rtu"):
                return Reply(None)
            self.requests += 1
            try:
                req = wire.parse_request(pdu)
            except wire.RequestError as exc:
                return Reply(wire.standard_exception(exc.exception_code))
            index = req.index
            if self.faults.take("drop", index):
                return Reply(None, index=index)
            delay_fault = self.faults.take("delay", index)
            delay = (delay_fault.arg or 0) / 1000.0 if delay_fault else 0.0
            exc_fault = self.faults.take("exception", index)
            if exc_fault is not None:
                code = exc_fault.arg if exc_fault.arg is not None else C.ABORT_GENERAL
                answer = wire.standard_exception(code) if code < 0x100 else wire.service_exception(code)
                return Reply(answer, delay, index)
            if req.options & 0x18:
                return Reply(wire.protocol_exception(), delay, index)
            od = self.bl_od if mode == BOOTLOADER else self.od
            try:
                answer = self._write(od, req) if req.is_write else self._read(od, req)
            except AbortError as abort:
                answer = wire.service_exception(abort.code)
            echo = self.faults.take("wrong_echo", index)
            if echo is not None and answer[0] == C.FC_EIT:
                pos = echo.arg if echo.arg is not None else 7 + req.k
                answer = answer[:pos] + bytes([answer[pos] ^ 0x01]) + answer[pos + 1:]
            self._finish()
            return Reply(answer, delay, index)

    def _read(self, od: ObjectDictionary, req: wire.Request) -> bytes:
        key = (req.index, req.sub)
        if req.counter is None:
            value = od.lookup(req.index, req.sub).encode()
            if len(value) > C.MAX_PLAIN_DATA:
                return wire.service_exception(C.ABORT_TOO_LARGE, len(value))
            data = value
        else:
            if req.start == 0 or key not in self._read_snapshots:
                self._read_snapshots[key] = od.lookup(req.index, req.sub).encode()
            value = self._read_snapshots[key]
            data = value[req.start:req.start + C.CHUNK_DATA]
            if not req.more or req.start + len(data) >= len(value):
                self._read_snapshots.pop(key, None)
        short = self.faults.take("short_chunk", req.index)
        if short is not None:
            data = data[:max(0, len(data) - (short.arg if short.arg is not None else len(data) // 2))]
        if self.faults.take("empty_chunk", req.index):
            data = b""
        return wire.read_answer(req, data)

    def _write(self, od: ObjectDictionary, req: wire.Request) -> bytes:
        entry = od.lookup(req.index, req.sub)
        if not entry.writable:
            raise AbortError(C.ABORT_READ_ONLY)
        key = (req.index, req.sub)
        if req.counter is None and not req.more:
            value = entry.decode(req.data)
        else:
            if req.start == 0:
                self._write_buffers[key] = bytearray()
            buf = self._write_buffers.get(key)
            if buf is None or req.start != len(buf):
                self._write_buffers.pop(key, None)
                raise AbortError(C.ABORT_TOGGLE)
            buf += req.data
            if len(buf) > entry.max_length:
                self._write_buffers.pop(key, None)
                raise AbortError(C.ABORT_LENGTH_MISMATCH)
            if req.more:
                return wire.write_answer(req)
            value = entry.decode(bytes(self._write_buffers.pop(key)))
        if entry.on_write is not None:
            entry.on_write(value)
        else:
            entry.value = value
        return wire.write_answer(req)

    # --- bootloader command blocks ----------------------------------------------------------------

    def handle_block(self, raw: bytes, transport: str) -> bytes | None:
        """One bootloader command block (an OL frame's payload or a UDP datagram); the answer block, or
        None when the bootloader does not answer."""
        with self.lock:
            if self.mode != BOOTLOADER:
                return None
            answer = self._run_block(raw, transport)
            self._finish()
            return answer

    def _run_block(self, raw: bytes, transport: str) -> bytes | None:
        block = wire.parse_block(raw)
        if block is None:
            return None
        cmd = block.command
        if self.faults.take("bl_drop", cmd):
            return None
        if cmd == C.CMD_REBOOT:
            if self.faults.take("bl_no_reboot"):
                return None
            self.bl_log.append((cmd, 0))
            self._pending_reboot = False
            return None
        self._window_until = 0.0  # any command keeps the bootloader running
        version = block.version
        ident = self.identity

        def answer(data: bytes) -> bytes:
            return wire.build_block(cmd ^ C.BOOTLOADER_ANSWER_MASK, version, data)

        if self.faults.take("bl_failed", cmd):
            return answer(C.FAILED)
        if cmd == C.CMD_MAGIC:
            return answer(C.OKAY)
        if cmd == C.CMD_GET_VERSION:
            product = ident.product_code
            if (transport == "rtu" and ident.bootloader_version == C.QUIRK_BOOTLOADER_VERSION
                    and product in C.QUIRK_PRODUCT_CODES):
                product = int.from_bytes(product.to_bytes(4, "big"), "little")
            return answer(wire.pack_u32(version, product, ident.hardware_version, ident.bootloader_version)
                          + ident.bootloader_build_id.encode())
        if cmd == C.CMD_GET_VERSION2:
            return answer(wire.pack_u32(version, ident.hardware_group, ident.bootloader_fieldbus))
        if cmd == C.CMD_SERIAL_NUMBER:
            data = bytearray(b"\xFF" * C.SERIAL_ANSWER_LENGTH)
            field_bytes = ident.serial_number.encode()[:C.SERIAL_FIELD_LENGTH].ljust(C.SERIAL_FIELD_LENGTH, b"\0")
            data[C.SERIAL_FIELD_OFFSETS[0]:C.SERIAL_FIELD_OFFSETS[0] + C.SERIAL_FIELD_LENGTH] = field_bytes
            return answer(bytes(data))
        if cmd == C.CMD_UID:
            return answer(ident.uid[:12].ljust(12, b"\0"))
        if cmd in C.INFO_COMMANDS:
            return answer(C.FAILED)
        self.bl_log.append((cmd, len(block.data)))
        if cmd == C.CMD_DATA_1K:
            self.bl_image += block.data
        if (cmd == C.CMD_ERASE_SECTOR and ident.bootloader_version == C.QUIRK_BOOTLOADER_VERSION
                and ident.product_code in C.QUIRK_PRODUCT_CODES):
            return answer(b"BUSY")  # these old bootloaders answer erase commands before they are done
        return answer(C.OKAY)

    # --- program download objects and reboot ----------------------------------------------------------

    def _write_command(self, sub: int, value: int) -> None:
        area = self.areas[sub]
        now = self.clock()
        area.command = value
        area.command_done_at = now + self.command_time
        mode = self.mode
        if sub == 1 and value == C.PROG_CMD_START_BOOTLOADER and mode == FIRMWARE:
            self._start_bootloader = True
            return
        if sub == 1 and value == C.PROG_CMD_PREPARE_REBOOT and mode == FIRMWARE:
            self._prepared_reboot = True
            return
        if sub == 1 and value == C.PROG_CMD_EXECUTE_BLOCK and mode == BOOTLOADER:
            self.bl_answer = self._run_block(self.domain[1], "rtu") or b""
            return
        area.status = C.PROG_STATUS_BUSY
        area.status_done_at = now + self.command_time
        final = C.PROG_STATUS_DONE
        if value == C.PROG_CMD_BEGIN:
            area.data = bytearray()
            area.portions = 0
            area.file_name = self.domain[sub].decode("latin-1") if sub == 1 else None
            if sub == 2:
                self.strix_program = b""
        elif value == C.PROG_CMD_TAKE:
            area.data += self.domain[sub]
            area.portions += 1
            if sub == 2:
                self.strix_program = bytes(area.data)
            fault = self.faults.take("program_status")
            if fault is not None:
                final = fault.arg if fault.arg is not None else 2
        elif value == C.PROG_CMD_CLOSE and sub == 1 and area.file_name is not None:
            self.files[area.file_name] = bytes(area.data)
        elif value == C.PROG_CMD_STRIX_PREPARE and sub == 2:
            self.strix_prepared = True
        else:
            final = 1
        area.final_status = final

    def _read_command(self, sub: int) -> int:
        area = self.areas[sub]
        if area.command in (C.PROG_CMD_START_BOOTLOADER, C.PROG_CMD_PREPARE_REBOOT):
            return area.command
        return area.command if self.clock() < area.command_done_at else 0

    def _read_status(self, sub: int) -> int:
        area = self.areas[sub]
        if area.status == C.PROG_STATUS_BUSY and self.clock() >= area.status_done_at:
            area.status = area.final_status
        return area.status

    def _write_reboot_time(self, milliseconds: int) -> None:
        if milliseconds > 0:
            self.reboot_time = milliseconds / 1000.0

    def _write_reboot_word(self, value: int) -> None:
        self.od.entries[(0x2800, 1)].value = value
        if value == C.REBOOT_COMMAND_WORD and not self.faults.take("no_restart"):
            self._pending_reboot = self._start_bootloader

    # --- dictionaries ----------------------------------------------------------------------------------

    def _build_firmware_od(self) -> ObjectDictionary:
        ident = self.identity
        od = ObjectDictionary()
        od.add_var(0x1000, C.T_UINT32, C.FIRMWARE_DEVICE_TYPE)
        od.add_var(0x1008, C.T_VISIBLE_STRING, getter=lambda: ident.name.encode())
        od.add_var(0x1009, C.T_VISIBLE_STRING, getter=lambda: ident.hardware_version_text.encode())
        od.add_var(0x100A, C.T_VISIBLE_STRING, getter=lambda: ident.firmware_build_id.encode())
        od.add(0x1018, 0, C.T_UINT8, 4)
        od.add(0x1018, 1, C.T_UINT32, getter=lambda: C.VENDOR_ID)
        od.add(0x1018, 2, C.T_UINT32, getter=lambda: ident.product_code)
        od.add(0x1018, 3, C.T_UINT32, getter=lambda: ident.revision)
        od.add(0x1018, 4, C.T_UINT32, getter=lambda: int.from_bytes(ident.uid[:4], "little"))
        od.add_record(0x1018, 0x0023)
        od.add_var(0x4040, C.T_VISIBLE_STRING, getter=lambda: ident.serial_number.encode())
        od.add_var(0x4041, C.T_OCTET_STRING, getter=lambda: bytes(ident.uid))
        od.add(0x4042, 0, C.T_UINT8, 3)
        od.add(0x4042, 1, C.T_UINT32, getter=lambda: ident.bootloader_version)
        od.add(0x4042, 2, C.T_UINT32, getter=lambda: ident.bootloader_fieldbus)
        od.add(0x4042, 3, C.T_UINT32, getter=lambda: ident.hardware_group)
        od.structures[0x4042] = (C.OBJ_ARRAY, C.T_UINT32)
        od.add_var(MAC_TEXT_INDEX, C.T_VISIBLE_STRING, getter=lambda: ident.mac.encode())
        od.add_var(MAC_TEXT_FALLBACK_INDEX, C.T_VISIBLE_STRING, getter=lambda: ident.mac.encode())

        for sub in (1, 2):
            od.add(0x1F50, sub, C.T_DOMAIN, writable=True, getter=lambda s=sub: self.domain[s],
                   on_write=lambda v, s=sub: self.domain.__setitem__(s, v))
            od.add(0x1F51, sub, C.T_UINT8, writable=True, getter=lambda s=sub: self._read_command(s),
                   on_write=lambda v, s=sub: self._write_command(s, v))
            od.add(0x1F57, sub, C.T_UINT32, getter=lambda s=sub: self._read_status(s))
        for index in (0x1F50, 0x1F51, 0x1F57):
            od.add(index, 0, C.T_UINT8, 2)
        od.structures[0x1F50] = (C.OBJ_ARRAY, C.T_DOMAIN)
        od.structures[0x1F51] = (C.OBJ_ARRAY, C.T_UINT8)
        od.structures[0x1F57] = (C.OBJ_ARRAY, C.T_UINT32)
        od.add_var(0x2300, C.T_UINT32, 0, writable=True)
        od.add_var(0x2301, C.T_UINT32, 0)
        od.add(0x2303, 0, C.T_UINT8, 1)
        od.add(0x2303, 1, C.T_UINT32, getter=lambda: len(self.strix_program))
        od.add_var(0x6040, C.T_UINT16, 0, writable=True)
        od.add_var(0x6041, C.T_UINT16, 0x0250)
        od.add(0x2800, 0, C.T_UINT8, 2)
        od.add(0x2800, 1, C.T_UINT32, 0, writable=True, on_write=self._write_reboot_word)
        od.add(0x2800, 2, C.T_UINT32, writable=True, getter=lambda: int(self.reboot_time * 1000),
               on_write=self._write_reboot_time)
        od.structures[0x2800] = (C.OBJ_ARRAY, C.T_UINT32)

        od.add(NUMBERS_INDEX, 0, C.T_UINT8, len(NUMBER_SUBS))
        for sub, dtype in NUMBER_SUBS.items():
            od.add(NUMBERS_INDEX, sub, dtype, 0, writable=True)
        od.add_record(NUMBERS_INDEX, 0x0040)
        od.add_var(DOMAIN_INDEX, C.T_DOMAIN, b"", writable=True)
        od.add_var(STRING_INDEX, C.T_VISIBLE_STRING, b"hello", writable=True)
        for i, size in enumerate(LARGE_OBJECT_SIZES):
            od.add_var(LARGE_OBJECT_BASE + i, C.T_DOMAIN, pattern(i, size))
        od.add_array(ARRAY_INDEX, C.T_INT32, list(ARRAY_VALUES), writable=True)

        t0 = self.started
        ms = lambda: int((self.clock() - t0) * 1000)  # noqa: E731
        od.add(LIVE_INDEX, 0, C.T_UINT8, 6)
        od.add(LIVE_INDEX, 1, C.T_UINT32, getter=ms)
        od.add(LIVE_INDEX, 2, C.T_INT32, getter=lambda: int(1000 * (2 * abs((ms() / 1000.0) % 2 - 1) - 1)))
        od.add(LIVE_INDEX, 3, C.T_UINT16, getter=lambda: sum(((ms() // (10 << b)) & 1) << b for b in range(16)))
        od.add(LIVE_INDEX, 4, C.T_UINT32, 0, writable=True)
        od.add(LIVE_INDEX, LIVE_COUNTER_SUB, C.T_UINT32, getter=self._next_count)
        od.add(LIVE_INDEX, LIVE_ECHO_SUB, C.T_UINT32, getter=lambda: COUNTER_ECHO_FACTOR * self.read_count)
        od.add_record(LIVE_INDEX, 0x0041)
        return od

    def _next_count(self) -> int:
        with self.lock:
            self.read_count = (self.read_count + 1) & 0xFFFFFFFF
            return self.read_count

    def _build_bootloader_od(self) -> ObjectDictionary:
        od = ObjectDictionary()
        od.add_var(0x1000, C.T_UINT32, C.BOOTLOADER_DEVICE_TYPE)
        od.add(0x1F50, 0, C.T_UINT8, 1)
        od.add(0x1F50, 1, C.T_DOMAIN, writable=True, getter=lambda: self.bl_answer,
               on_write=lambda v: self.domain.__setitem__(1, v))
        od.add(0x1F51, 0, C.T_UINT8, 1)
        od.add(0x1F51, 1, C.T_UINT8, writable=True, getter=lambda: self._read_command(1),
               on_write=lambda v: self._write_command(1, v))
        return od

    # --- inspection (control channel and in-process tests) -------------------------------------------

    def get_object(self, index: int, sub: int) -> int | bytes:
        with self.lock:
            od = self.bl_od if self.mode == BOOTLOADER else self.od
            return od.lookup(index, sub).get()

    def set_object(self, index: int, sub: int, value: int | bytes) -> None:
        with self.lock:
            entry = self.od.lookup(index, sub)
            if entry.getter is not None:
                raise AbortError(C.ABORT_READ_ONLY)
            entry.value = value

    def state(self) -> dict:
        with self.lock:
            return {
                "mode": self.mode,
                "epoch": self.epoch,
                "reboots": self.reboots,
                "requests": self.requests,
                "files": {name: len(data) for name, data in self.files.items()},
                "strix_program": len(self.strix_program),
                "strix_prepared": self.strix_prepared,
                "bootloader_commands": [cmd for cmd, _ in self.bl_log],
                "bootloader_image": len(self.bl_image),
                "faults": self.faults.armed(),
                "fault_hits": dict(self.faults.hits),
                "sampler": self.sampler.state() if self.sampler else None,
            }
