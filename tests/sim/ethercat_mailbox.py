"""The mailbox of a simulated EtherCAT slave and the applications behind it.

The mailbox lives in the two mailbox sync managers: a message counts as written only when the master's
write reaches the last byte of the SM0 area (a shorter write leaves the mailbox empty), the slave puts
one answer at a time into SM1 and the next one when the master's read has reached SM1's last byte, a
read of an empty SM1 and a write to SM1 are not acknowledged, the repeat request (SM1 activate bit 1)
puts the last answer back and is acknowledged in SM1's PDI control bit 1, and a message whose counter
(1-7) equals that of the message before is a duplicate and dropped. Counter 0 is never a duplicate.

Protocols of the maker's drive (`DriveApp`), over the drive model of model.py:
- CoE: SDO upload and download (expedited, normal, segmented with toggle, complete access), abort codes
  from the object dictionary (the aborts the master sends are kept in `sdo_aborts`), emergencies, SDO information (object list in fragments, object and entry
  descriptions), the PDO objects 0x1C00, 0x1C12, 0x1C13, 0x1600/0x1601, 0x1A00/0x1A01 (mapping
  changes only in PRE-OP) and the mailbox PDO services.
- FoE: read and write with packet numbers and acknowledges, busy, error codes; files of the firmware
  ("updates/firmware.fw", programs as "strix/strix.usr" or "VMMCODE.usr") and, in BOOT, bootloader
  command blocks written as "in.cmd" whose answer is read as "out.cmd".
- SoE: read and write of IDN elements (value, attribute, name) with fragments; IDN 16 and 24 list the
  cyclic data.
- EoE: IP parameters (set and get) and Ethernet frames in fragments, both ways.
A plain I/O slave (`IoApp`) has no mailbox; both expose their process data to tests.
"""

from __future__ import annotations

import struct

from . import constants as C
from . import ethercat_sii as SII
from .model import BOOTLOADER, FIRMWARE, REBOOTING, Drive, Identity
from .objects import AbortError

MBX_ERR, MBX_EOE, MBX_COE, MBX_FOE, MBX_SOE = 0, 2, 3, 4, 5

MBXERR_UNSUPPORTED_PROTOCOL = 0x0002
MBXERR_SERVICE_NOT_SUPPORTED = 0x0004
MBXERR_TOO_SHORT = 0x0006
MBXERR_INVALID_SIZE = 0x0008

COE_EMERGENCY, COE_SDO_REQUEST, COE_SDO_RESPONSE = 1, 2, 3
COE_TXPDO, COE_RXPDO, COE_TXPDO_RR, COE_SDO_INFO = 4, 5, 6, 8

FOE_READ, FOE_WRITE, FOE_DATA, FOE_ACK, FOE_ERROR, FOE_BUSY = 1, 2, 3, 4, 5, 6
FOE_NOT_DEFINED = 0x8000
FOE_NOT_FOUND = 0x8001
FOE_ACCESS_DENIED = 0x8002
FOE_ILLEGAL = 0x8004
FOE_PACKET_NUMBER = 0x8005
FOE_BOOTSTRAP_ONLY = 0x8008
FOE_NOT_BOOTSTRAP = 0x8009

SOE_READ_REQ, SOE_READ_RES, SOE_WRITE_REQ, SOE_WRITE_RES = 1, 2, 3, 4
SOE_NO_IDN = 0x1001
SOE_READ_ONLY = 0x7004
SOE_INVALID_DRIVE = 0x800A

ABORT_SUB0_NOT_ZERO = 0x06010003
ABORT_COMPLETE_ACCESS = 0x06010004
ABORT_NOT_MAPPABLE = 0x06040041
ABORT_UNKNOWN_COMMAND = 0x05040001

PROCESS_OUT = (0x2400, 0x20)     # a 32-bit value the master writes through the maker's PDO
PROCESS_IN = (0x2500, 0x20)      # a 32-bit value a test sets and the master reads


class MailboxError(Exception):
    def __init__(self, code: int):
        super().__init__(f"mailbox error {code:#06x}")
        self.code = code


def u16(b, o: int) -> int:
    return b[o] | (b[o + 1] << 8)


def u32(b, o: int) -> int:
    return struct.unpack_from("<I", b, o)[0]


class MailboxState:
    def __init__(self) -> None:
        self.reset()
        self.requests = 0
        self.duplicates = 0

    def reset(self) -> None:
        self.queue: list[bytes] = []
        self.current: bytes | None = None        # the message in SM1
        self.last_sent: bytes | None = None
        self.last_counter: int | None = None
        self.own_counter = 0
        self.repeat_ack = False

    def describe(self) -> dict:
        return {"requests": self.requests, "duplicates": self.duplicates, "waiting": len(self.queue)
                + (1 if self.current is not None else 0)}

    # --- the sync managers' side -----------------------------------------------------------------------

    @staticmethod
    def _area(esc, n: int) -> tuple[int, int] | None:
        if not esc.mailbox_active() or not esc.sm_enabled(n):
            return None
        start, length, control, _ = esc.sm(n)
        if control & 0x03 != 0x02:
            return None                          # not in mailbox mode
        return start, length

    def sm_full(self, esc, n: int) -> bool:
        return n == 1 and self.current is not None and self._area(esc, 1) is not None

    def read_allowed(self, esc, addr: int, length: int) -> bool:
        area = self._area(esc, 1)
        if area is None or not (addr < area[0] + area[1] and addr + length > area[0]):
            return True
        return self.current is not None

    def after_read(self, esc, addr: int, length: int) -> None:
        area = self._area(esc, 1)
        if area is None or self.current is None:
            return
        if addr < area[0] + area[1] <= addr + length:
            self.current = None
            self._load(esc)

    def write_allowed(self, esc, addr: int, length: int) -> bool:
        area = self._area(esc, 1)
        return area is None or not (addr < area[0] + area[1] and addr + length > area[0])

    def after_write(self, esc, addr: int, length: int) -> None:
        area = self._area(esc, 0)
        if area is None or not addr < area[0] + area[1] <= addr + length:
            return
        start, size = area
        self.take(esc, bytes(esc.mem[start:start + size]))

    def repeat(self, esc, bit: bool) -> None:
        if self.last_sent is not None and self._area(esc, 1) is not None:
            self.current = self.last_sent
            self._place(esc, self.current)
        self.repeat_ack = bit

    def _place(self, esc, message: bytes) -> None:
        start, size = self._area(esc, 1)
        esc.mem[start:start + size] = message[:size].ljust(size, b"\x00")

    def _load(self, esc) -> None:
        if self.current is None and self.queue and self._area(esc, 1) is not None:
            self.current = self.queue.pop(0)
            self.last_sent = self.current
            self._place(esc, self.current)

    # --- messages ------------------------------------------------------------------------------------------

    def post(self, esc, mtype: int, payload: bytes) -> None:
        """Queues one message from the slave to the master."""
        self.own_counter = self.own_counter % 7 + 1
        length = len(payload)
        lie = esc.faults.take("mbx_length")
        if lie is not None:
            length += lie.arg if lie.arg is not None else 512
        self.queue.append(struct.pack("<HHBB", length & 0xFFFF, 0, 0, mtype | (self.own_counter << 4)) + payload)
        self._load(esc)

    def take(self, esc, raw: bytes) -> None:
        """One message the master wrote into SM0."""
        length = u16(raw, 0)
        mtype = raw[5] & 0x0F
        counter = (raw[5] >> 4) & 0x07
        self.requests += 1
        if counter and counter == self.last_counter:
            self.duplicates += 1
            return
        self.last_counter = counter
        if esc.faults.take("mbx_silent"):
            return
        if length > len(raw) - 6:
            self.post(esc, MBX_ERR, struct.pack("<HH", 1, MBXERR_INVALID_SIZE))
            return
        payload = raw[6:6 + length]
        emergency = esc.faults.take("emergency")
        if emergency is not None and esc.app.protocols & SII.MBX_COE:
            code = emergency.arg if emergency.arg is not None else 0x8110
            self.post(esc, MBX_COE, struct.pack("<HHB5s", COE_EMERGENCY << 12, code, 0x01, b"\x00sim\x00"))
        try:
            answers = esc.app.mailbox(mtype, payload)
        except MailboxError as exc:
            answers = [(MBX_ERR, struct.pack("<HH", 1, exc.code))]
        for atype, apayload in answers:
            self.post(esc, atype, apayload)


class SlaveApp:
    """What runs behind a slave controller: its identity, process data and mailbox protocols."""

    protocols = 0
    esc = None

    def reset(self) -> None:
        pass

    def present(self) -> bool:
        return True

    def poll(self) -> None:
        pass

    def process_sizes(self) -> tuple[int, int]:
        return 0, 0

    def inputs(self) -> bytes:
        return b""

    def outputs(self, data: bytes) -> None:
        pass

    def state_changed(self, previous: int, new: int) -> None:
        pass

    def mailbox(self, mtype: int, payload: bytes) -> list[tuple[int, bytes]]:
        raise MailboxError(MBXERR_UNSUPPORTED_PROTOCOL)

    def describe(self) -> dict:
        return {}

    def control(self, op: str, request: dict) -> dict:
        raise ValueError(f"unknown operation {op!r} for this slave")


class IoApp(SlaveApp):
    """A plain digital I/O terminal without mailbox: `outputs` bytes out, `inputs` bytes in (SM2, SM3), or
    with `output_bits` / `input_bits` (1-8) that many single-bit channels in one byte."""

    def __init__(self, outputs: int = 1, inputs: int = 1, output_bits: int = 0, input_bits: int = 0):
        self.out_bits = output_bits or 8 * outputs
        self.in_bits = input_bits or 8 * inputs
        self.n_out, self.n_in = (self.out_bits + 7) // 8, (self.in_bits + 7) // 8
        self.out = bytes(self.n_out)
        self.inp = bytearray(self.n_in)

    @staticmethod
    def _entries(index: int, bits: int) -> list[SII.PdoEntry]:
        if bits % 8 == 0:
            return [SII.PdoEntry(index, i + 1, 8, 0x05) for i in range(bits // 8)]
        return [SII.PdoEntry(index, i + 1, 1, 0x01) for i in range(bits)]

    def sii_content(self) -> SII.SiiContent:
        rx = SII.Pdo(0x1600, 2, self._entries(0x7000, self.out_bits))
        tx = SII.Pdo(0x1A00, 3, self._entries(0x6000, self.in_bits))
        return SII.SiiContent(
            vendor=0x00000C0A, product=0x00010808, revision=0x00010000, serial=1, pdi_control=0x0004,
            mailbox=None, name=f"Corvane IO {self.in_bits}DI {self.out_bits}DO", fmmus=[1, 2],
            sync_managers=[SII.SyncManager(0, 0, 0, 0, 0), SII.SyncManager(0, 0, 0, 0, 0),
                           SII.SyncManager(0x0F00, self.n_out, 0x44, 1, SII.SM_OUTPUTS),
                           SII.SyncManager(0x1000, self.n_in, 0x00, 1, SII.SM_INPUTS)],
            txpdos=[tx], rxpdos=[rx], ebus_current=90)

    def reset(self) -> None:
        self.out = bytes(self.n_out)

    def process_sizes(self) -> tuple[int, int]:
        return self.n_out, self.n_in

    def inputs(self) -> bytes:
        return bytes(self.inp)

    def outputs(self, data: bytes) -> None:
        self.out = bytes(data)

    def describe(self) -> dict:
        return {"kind": "io", "outputs": self.out.hex(), "inputs": bytes(self.inp).hex()}

    def control(self, op: str, request: dict) -> dict:
        if op == "process":
            return {"outputs": self.out.hex(), "inputs": bytes(self.inp).hex()}
        if op == "set_inputs":
            data = bytes.fromhex(request["hex"])
            self.inp[:len(data)] = data[:self.n_in]
            return {}
        raise ValueError(f"unknown operation {op!r} for an I/O slave")


# --- the maker's drive ------------------------------------------------------------------------------------

OBJECT_NAMES = {
    0x1000: "Device type", 0x1008: "Device name", 0x1009: "Hardware version", 0x100A: "Software version",
    0x1018: "Identity", 0x1C00: "Sync manager type", 0x1C12: "RxPDO assign", 0x1C13: "TxPDO assign",
    0x1600: "RxPDO 1 mapping", 0x1601: "RxPDO 2 mapping", 0x1A00: "TxPDO 1 mapping", 0x1A01: "TxPDO 2 mapping",
    0x6040: "Controlword", 0x6041: "Statusword",
}
RX_PDOS = (0x1600, 0x1601)
TX_PDOS = (0x1A00, 0x1A01)
DEFAULT_MAPPING = {0x1600: [0x60400010, 0x24000420], 0x1601: [], 0x1A00: [0x60410010, 0x24000120], 0x1A01: []}


class SoeIdn:
    def __init__(self, name: str, value: bytes, length_code: int, writable: bool = False, is_list: bool = False):
        self.name, self.value, self.writable = name, bytearray(value), writable
        self.attribute = (length_code << 16) | ((1 << 18) if is_list else 0) | (1 << 24 if writable else 0)


def _idn_list(items: list[int], item_size: int = 2) -> bytes:
    data = b"".join(i.to_bytes(item_size, "little") for i in items)
    return struct.pack("<HH", len(data), len(data)) + data


class DriveApp(SlaveApp):
    """The maker's drive behind an EtherCAT slave controller."""

    protocols = SII.MBX_COE | SII.MBX_FOE | SII.MBX_EOE | SII.MBX_SOE

    def __init__(self, *, serial: str = "SIMECAT0001", mailbox_size: int = 128, identity: Identity | None = None,
                 reboot_time: float = 0.3, extra_objects: int = 0):
        ident = identity or Identity(serial_number=serial)
        self.drive = Drive(ident, sampler="none", reboot_time=reboot_time)
        self.mailbox_size = mailbox_size
        self.mapping = {k: list(v) for k, v in DEFAULT_MAPPING.items()}
        self.assign = {0x1C12: [0x1600], 0x1C13: [0x1A00]}
        self.out_cmd: bytes | None = None
        self.eoe_frames: list[bytes] = []
        self.eoe_ip: dict = {}
        self.eoe_echo = False
        self.eoe_counter = 0
        self.last_outputs = b""
        self.reboot_pending: bool | None = None
        self.sdo_aborts: list[int] = []       # abort codes the master sent, oldest first
        self.pdo_remaps = 0                   # output assignments started (0x1C12:00 cleared)
        self.pdo_writes_refused = 0           # writes of the process-data objects outside PRE-OP
        self.idns = {
            1: SoeIdn("Control unit cycle time", (1000).to_bytes(2, "little"), 1, writable=True),
            16: SoeIdn("Configuration list of AT", _idn_list([51]), 1, is_list=True),
            24: SoeIdn("Configuration list of MDT", _idn_list([47, 0x8002]), 1, is_list=True),
            47: SoeIdn("Position command value", bytes(4), 2, writable=True),
            51: SoeIdn("Position feedback value 1", (123456).to_bytes(4, "little"), 2),
            0x8002: SoeIdn("Simulated command", bytes(4), 2, writable=True),
            0x8003: SoeIdn("Simulated long list", _idn_list([i & 0xFF for i in range(396)], 1), 0, is_list=True),
        }
        self._add_objects(extra_objects)
        self.reset()

    # --- identity and SII ------------------------------------------------------------------------------

    def sii_content(self, alias: int = 0) -> SII.SiiContent:
        m = self.mailbox_size
        ident = self.drive.identity
        serial = int("".join(ch for ch in ident.serial_number if ch.isdigit()) or "0") & 0xFFFFFFFF
        out_bytes, in_bytes = self._sizes()
        rx = [SII.Pdo(p, 2, [SII.PdoEntry(v >> 16, (v >> 8) & 0xFF, v & 0xFF) for v in self.mapping[p]])
              for p in self.assign[0x1C12]]
        tx = [SII.Pdo(p, 3, [SII.PdoEntry(v >> 16, (v >> 8) & 0xFF, v & 0xFF) for v in self.mapping[p]])
              for p in self.assign[0x1C13]]
        return SII.SiiContent(
            vendor=C.VENDOR_ID, product=ident.product_code, revision=ident.revision, serial=serial, alias=alias,
            pdi_control=0x0008, mailbox=(0x1000, m, 0x1000 + m, m), protocols=self.protocols,
            name=ident.name, coe_details=0x2F, foe_details=1, eoe_details=1, soe_channels=1, ebus_current=0,
            fmmus=[1, 2, 3],
            sync_managers=[SII.SyncManager(0x1000, m, 0x26, 1, SII.SM_MBX_OUT),
                           SII.SyncManager(0x1000 + m, m, 0x22, 1, SII.SM_MBX_IN),
                           SII.SyncManager(0x1800, out_bytes, 0x64, 1, SII.SM_OUTPUTS),
                           SII.SyncManager(0x1C00, in_bytes, 0x20, 1, SII.SM_INPUTS)],
            txpdos=tx, rxpdos=rx)

    def reset(self) -> None:
        self.upload = None
        self.download = None
        self.foe = None
        self.soe_write = None
        self.eoe_rx = None

    def present(self) -> bool:
        return self.drive.mode != REBOOTING

    def _defer_reboot(self) -> None:
        # A drive answers the request that restarts it before it goes: the restart waits until the answer
        # has left the mailbox (poll, at the end of a frame).
        if self.drive._pending_reboot is not None:
            self.reboot_pending = self.drive._pending_reboot
            self.drive._pending_reboot = None

    def poll(self) -> None:
        mbx = self.esc.mailbox
        if self.reboot_pending is not None and mbx.current is None and not mbx.queue:
            into, self.reboot_pending = self.reboot_pending, None
            self.drive.reboot(into)

    def state_changed(self, previous: int, new: int) -> None:
        # The drive's bootloader serves the BOOT state; leaving it starts the firmware again.
        with self.drive.lock:
            if new == 3:
                self.drive._mode = BOOTLOADER
                self.drive._window_until = 0.0
            elif previous == 3:
                self.drive._mode = FIRMWARE

    def describe(self) -> dict:
        return {"kind": "drive", "mode": self.drive.mode, "files": {n: len(d) for n, d in self.drive.files.items()},
                "strix_program": len(self.drive.strix_program), "reboots": self.drive.reboots,
                "bootloader_commands": [c for c, _ in self.drive.bl_log], "eoe_frames": len(self.eoe_frames),
                "outputs": self.last_outputs.hex(), "rx_assign": self.assign[0x1C12], "tx_assign": self.assign[0x1C13],
                "sdo_aborts": list(self.sdo_aborts), "pdo_remaps": self.pdo_remaps,
                "pdo_writes_refused": self.pdo_writes_refused}

    # --- process data --------------------------------------------------------------------------------------

    def _entries(self, assign_index: int) -> list[int]:
        return [v for p in self.assign[assign_index] for v in self.mapping[p]]

    def _sizes(self) -> tuple[int, int]:
        bits = lambda a: sum(v & 0xFF for v in self._entries(a))  # noqa: E731
        return (bits(0x1C12) + 7) // 8, (bits(0x1C13) + 7) // 8

    def process_sizes(self) -> tuple[int, int]:
        return self._sizes()

    def inputs(self) -> bytes:
        out = bytearray()
        with self.drive.lock:
            for v in self._entries(0x1C13):
                entry = self.drive.od.lookup(v >> 16, (v >> 8) & 0xFF)
                out += entry.encode()[:(v & 0xFF) // 8]
        return bytes(out)

    def outputs(self, data: bytes) -> None:
        self.last_outputs = data
        pos = 0
        with self.drive.lock:
            for v in self._entries(0x1C12):
                n = (v & 0xFF) // 8
                entry = self.drive.od.lookup(v >> 16, (v >> 8) & 0xFF)
                value = int.from_bytes(data[pos:pos + n], "little")
                if entry.on_write is not None:
                    entry.on_write(value)
                else:
                    entry.value = value
                pos += n

    def _set_inputs(self, data: bytes) -> None:
        pos = 0
        with self.drive.lock:
            for v in self._entries(0x1C13):
                n = (v & 0xFF) // 8
                entry = self.drive.od.lookup(v >> 16, (v >> 8) & 0xFF)
                if entry.getter is None:
                    entry.value = int.from_bytes(data[pos:pos + n], "little")
                pos += n

    # --- objects ---------------------------------------------------------------------------------------------

    def _add_objects(self, extra: int) -> None:
        od = self.drive.od
        od.add(*PROCESS_OUT, C.T_UINT32, 0, writable=True)
        od.add(*PROCESS_IN, C.T_UINT32, 0, writable=True)
        od.add(0x1C00, 0, C.T_UINT8, 4)
        for sub, kind in enumerate((1, 2, 3, 4), 1):
            od.add(0x1C00, sub, C.T_UINT8, kind)
        od.structures[0x1C00] = (C.OBJ_ARRAY, C.T_UINT8)
        for a in (0x1C12, 0x1C13):
            od.add(a, 0, C.T_UINT8, writable=True, getter=lambda a=a: len(self.assign[a]),
                   on_write=lambda v, a=a: self._write_assign_count(a, v))
            for sub in range(1, 3):
                od.add(a, sub, C.T_UINT16, writable=True, getter=lambda a=a, s=sub: self._assigned(a, s),
                       on_write=lambda v, a=a, s=sub: self._write_assigned(a, s, v))
            od.structures[a] = (C.OBJ_ARRAY, C.T_UINT16)
        for p in RX_PDOS + TX_PDOS:
            od.add(p, 0, C.T_UINT8, writable=True, getter=lambda p=p: len(self.mapping[p]),
                   on_write=lambda v, p=p: self._write_map_count(p, v))
            for sub in range(1, 9):
                od.add(p, sub, C.T_UINT32, writable=True, getter=lambda p=p, s=sub: self._mapped(p, s),
                       on_write=lambda v, p=p, s=sub: self._write_mapped(p, s, v))
            od.add_record(p, 0x0021)
        for i in range(extra):
            od.add_var(0x3000 + i, C.T_UINT16, i, writable=True)
        # Written values of the assignment and mapping objects while sub-index 0 is 0.
        self._pending = {}

    def _require_pre_op(self) -> None:
        # The process-data objects change only in PRE-OP, and not while the drive is on its way out of it.
        esc = self.esc
        if esc is not None and (esc.state != 2 or (esc.pending is not None and esc.pending[0] & 0x0F != 2)):
            self.pdo_writes_refused += 1
            raise AbortError(C.ABORT_STATE)

    def _assigned(self, a: int, sub: int) -> int:
        pending = self._pending.get((a, sub))
        if pending is not None:
            return pending
        items = self.assign[a]
        return items[sub - 1] if sub <= len(items) else 0

    def _write_assigned(self, a: int, sub: int, value: int) -> None:
        self._require_pre_op()
        if self.assign[a]:
            raise AbortError(ABORT_SUB0_NOT_ZERO)
        allowed = RX_PDOS if a == 0x1C12 else TX_PDOS
        if value not in allowed:
            raise AbortError(C.ABORT_VALUE_RANGE)
        self._pending[(a, sub)] = value

    def _write_assign_count(self, a: int, count: int) -> None:
        self._require_pre_op()
        if a == 0x1C12 and count == 0:
            self.pdo_remaps += 1              # every new output assignment starts by clearing the old one
        if count > 2:
            raise AbortError(C.ABORT_VALUE_RANGE)
        items = [self._assigned(a, s) for s in range(1, count + 1)]
        if any(i == 0 for i in items):
            raise AbortError(C.ABORT_VALUE_RANGE)
        self.assign[a] = items
        for s in range(1, 3):
            self._pending.pop((a, s), None)
        self._refresh_sii()

    def _mapped(self, p: int, sub: int) -> int:
        pending = self._pending.get((p, sub))
        if pending is not None:
            return pending
        items = self.mapping[p]
        return items[sub - 1] if sub <= len(items) else 0

    def _write_mapped(self, p: int, sub: int, value: int) -> None:
        self._require_pre_op()
        if self.mapping[p]:
            raise AbortError(ABORT_SUB0_NOT_ZERO)
        index, entry_sub, bits = value >> 16, (value >> 8) & 0xFF, value & 0xFF
        try:
            entry = self.drive.od.lookup(index, entry_sub)
        except AbortError:
            raise AbortError(C.ABORT_NO_OBJECT)
        if not entry.is_number or bits not in (8, 16, 32, 64) or len(entry.encode()) * 8 != bits \
                or (p in RX_PDOS and not entry.writable):
            raise AbortError(ABORT_NOT_MAPPABLE)
        self._pending[(p, sub)] = value

    def _write_map_count(self, p: int, count: int) -> None:
        self._require_pre_op()
        if count > 8:
            raise AbortError(C.ABORT_VALUE_RANGE)
        self.mapping[p] = [self._mapped(p, s) for s in range(1, count + 1)]
        for s in range(1, 9):
            self._pending.pop((p, s), None)
        self._refresh_sii()

    def _refresh_sii(self) -> None:
        pass   # the EEPROM keeps the PDOs it was made with, as a real slave's does

    # --- mailbox ---------------------------------------------------------------------------------------------

    def _od(self):
        return self.drive.bl_od if self.drive.mode == BOOTLOADER else self.drive.od

    def _mbx_size(self) -> int:
        """Bytes of one message the slave sends, without the 6-byte header."""
        return self.esc.sm(1)[1] - 6

    def mailbox(self, mtype: int, payload: bytes) -> list[tuple[int, bytes]]:
        boot = self.esc.state == 3
        if mtype == MBX_FOE:
            return self._foe(payload)
        if boot:
            raise MailboxError(MBXERR_UNSUPPORTED_PROTOCOL)   # the bootloader speaks FoE only
        if mtype == MBX_COE:
            return self._coe(payload)
        if mtype == MBX_SOE:
            return self._soe(payload)
        if mtype == MBX_EOE:
            return self._eoe(payload)
        raise MailboxError(MBXERR_UNSUPPORTED_PROTOCOL)

    # --- CoE -------------------------------------------------------------------------------------------------

    def _coe(self, p: bytes) -> list[tuple[int, bytes]]:
        if len(p) < 2:
            raise MailboxError(MBXERR_TOO_SHORT)
        service = u16(p, 0) >> 12
        if service == COE_SDO_REQUEST:
            if len(p) < 6:
                raise MailboxError(MBXERR_TOO_SHORT)
            return [(MBX_COE, a) for a in self._sdo(p)]
        if service == COE_SDO_INFO:
            return [(MBX_COE, a) for a in self._sdo_info(p)]
        if service == COE_RXPDO:
            self.outputs(p[2:])
            return []
        if service == COE_TXPDO_RR:
            return [(MBX_COE, struct.pack("<H", (COE_TXPDO << 12) | (u16(p, 0) & 0x1FF)) + self.inputs())]
        raise MailboxError(MBXERR_SERVICE_NOT_SUPPORTED)

    @staticmethod
    def _abort(index: int, sub: int, code: int) -> bytes:
        return struct.pack("<HBHBI", COE_SDO_RESPONSE << 12, 0x80, index, sub, code)

    def _read_value(self, index: int, sub: int, ca: bool) -> bytes:
        od = self._od()
        if not ca:
            return od.lookup(index, sub).encode()
        count_entry = od.entries.get((index, 0))
        subs = sorted(s for (i, s) in od.entries if i == index and s > 0)
        if count_entry is None or not subs:
            raise AbortError(C.ABORT_UNSUPPORTED_ACCESS)
        count = int(count_entry.get())
        out = bytearray()
        if sub == 0:
            out += bytes([count & 0xFF, 0])
        for s in range(1, count + 1):
            entry = od.lookup(index, s)
            if not entry.is_number:
                raise AbortError(ABORT_COMPLETE_ACCESS)
            out += entry.encode()
        return bytes(out)

    def _write_value(self, index: int, sub: int, ca: bool, data: bytes) -> None:
        od = self._od()
        with self.drive.lock:
            if not ca:
                self._store(od.lookup(index, sub), data)
            else:
                pos = 0
                count = None
                if sub == 0:
                    count, pos = data[0], 2
                last = count if count is not None else int(od.lookup(index, 0).get())
                for s in range(1, last + 1):
                    entry = od.lookup(index, s)
                    n = len(entry.encode())
                    if pos + n > len(data):
                        raise AbortError(0x06070013)
                    self._store(entry, data[pos:pos + n])
                    pos += n
                if count is not None:
                    self._store(od.lookup(index, 0), bytes([count]))
            self._defer_reboot()

    @staticmethod
    def _store(entry, data: bytes) -> None:
        if not entry.writable:
            raise AbortError(C.ABORT_READ_ONLY)
        value = entry.decode(data)
        if entry.on_write is not None:
            entry.on_write(value)
        else:
            entry.value = value

    def _sdo(self, p: bytes) -> list[bytes]:
        cmd, index, sub = p[2], u16(p, 3), p[5]
        ccs = cmd >> 5
        faults = self.esc.faults
        if ccs in (1, 2):
            fault = faults.take_any("sdo_abort", index)
            if fault is not None:
                self.upload = self.download = None
                return [self._abort(index, sub, fault.arg if fault.arg is not None else C.ABORT_GENERAL)]
        try:
            if ccs == 2:
                return [self._upload_initiate(cmd, index, sub)]
            if ccs == 3:
                return [self._upload_segment(cmd)]
            if ccs == 1:
                return [self._download_initiate(p, cmd, index, sub)]
            if ccs == 0:
                return [self._download_segment(p, cmd)]
            if ccs == 4:
                # An abort from the master ends whatever transfer runs and is not answered.
                self.sdo_aborts.append(u32(p, 6) if len(p) >= 10 else 0)
                self.upload = self.download = None
                return []
            raise AbortError(ABORT_UNKNOWN_COMMAND)
        except AbortError as abort:
            state = self.upload or self.download
            if ccs in (0, 3) and state is not None:
                index, sub = state["index"], state["sub"]
            self.upload = self.download = None
            return [self._abort(index, sub, abort.code)]

    def _upload_initiate(self, cmd: int, index: int, sub: int) -> bytes:
        ca = bool(cmd & 0x10)
        self.upload = None
        with self.drive.lock:
            value = self._read_value(index, sub, ca)
        header = COE_SDO_RESPONSE << 12
        if len(value) <= 4 and not ca and len(value) > 0:
            return struct.pack("<HBHB", header, 0x43 | ((4 - len(value)) << 2), index, sub) + value.ljust(4, b"\x00")
        announced = len(value)
        lie = self.esc.faults.take("sdo_size")
        if lie is not None:
            announced += lie.arg if lie.arg is not None else 64
        room = self._mbx_size() - 10
        first = value[:room]
        if len(value) > room:
            data = value
            longer = self.esc.faults.take("sdo_long_segment")
            if longer is not None:
                data = value + bytes((i * 3 + 1) & 0xFF for i in range(longer.arg if longer.arg is not None else 8))
            self.upload = {"data": data, "pos": len(first), "toggle": 0, "index": index, "sub": sub, "last": None}
        return struct.pack("<HBHBI", header, 0x41 | (0x10 if ca else 0), index, sub, announced) + first

    def _upload_segment(self, cmd: int) -> bytes:
        up = self.upload
        if up is None:
            raise AbortError(ABORT_UNKNOWN_COMMAND)
        if cmd & 0x10 != up["toggle"]:
            raise AbortError(C.ABORT_TOGGLE)
        faults = self.esc.faults
        if up["last"] is not None and faults.take("sdo_repeat_segment"):
            return up["last"]                    # the segment before, toggle bit and all
        room = self._mbx_size() - 3
        chunk = up["data"][up["pos"]:up["pos"] + room]
        up["pos"] += len(chunk)
        last = up["pos"] >= len(up["data"]) or bool(faults.take("sdo_short_end"))
        toggle = up["toggle"]
        up["toggle"] ^= 0x10
        header = struct.pack("<H", COE_SDO_RESPONSE << 12)
        if last:
            self.upload = None
            if len(chunk) < 7:
                return header + bytes([toggle | ((7 - len(chunk)) << 1) | 1]) + chunk.ljust(7, b"\x00")
            return header + bytes([toggle | 1]) + chunk
        up["last"] = header + bytes([toggle]) + chunk
        return up["last"]

    def _download_initiate(self, p: bytes, cmd: int, index: int, sub: int) -> bytes:
        ca = bool(cmd & 0x10)
        self.download = None
        ok = struct.pack("<HBHBI", COE_SDO_RESPONSE << 12, 0x60, index, sub, 0)
        if cmd & 0x02:
            n = 4 - ((cmd >> 2) & 3) if cmd & 0x01 else 4
            self._write_value(index, sub, ca, p[6:6 + n])
            return ok
        if len(p) < 10:
            raise AbortError(0x06070013)
        size = u32(p, 6)
        data = p[10:]
        if len(data) >= size:
            self._write_value(index, sub, ca, data[:size])
            return ok
        # Checks the object before the segments come, as a slave that knows it will refuse says so at once.
        with self.drive.lock:
            self._od().lookup(index, 0 if ca else sub)
        self.download = {"size": size, "data": bytearray(data), "toggle": 0, "index": index, "sub": sub, "ca": ca}
        return ok

    def _download_segment(self, p: bytes, cmd: int) -> bytes:
        down = self.download
        if down is None:
            raise AbortError(ABORT_UNKNOWN_COMMAND)
        if cmd & 0x10 != down["toggle"]:
            raise AbortError(C.ABORT_TOGGLE)
        last = bool(cmd & 0x01)
        chunk = p[3:]
        if last and len(p) == 10:
            chunk = p[3:3 + 7 - ((cmd >> 1) & 7)]
        down["data"] += chunk
        toggle = down["toggle"]
        down["toggle"] ^= 0x10
        if len(down["data"]) > down["size"]:
            raise AbortError(0x06070012)
        if last:
            self.download = None
            if len(down["data"]) != down["size"]:
                raise AbortError(C.ABORT_LENGTH_MISMATCH)
            self._write_value(down["index"], down["sub"], down["ca"], bytes(down["data"]))
        if self.esc.faults.take("sdo_download_toggle"):
            toggle ^= 0x10
        return struct.pack("<HB", COE_SDO_RESPONSE << 12, 0x20 | toggle) + bytes(7)

    # --- SDO information -------------------------------------------------------------------------------

    def _info(self, opcode: int, body: bytes, fragments_left: int = 0) -> bytes:
        return struct.pack("<HBBH", COE_SDO_INFO << 12, opcode, 0, fragments_left) + body

    def _object_info(self, index: int) -> tuple[int, int, int]:
        """(data type, highest sub-index, object code) of an object."""
        od = self._od()
        subs = [s for (i, s) in od.entries if i == index]
        if not subs:
            raise AbortError(C.ABORT_NO_OBJECT)
        if index in od.structures:
            code, dtype = od.structures[index]
        else:
            code, dtype = C.OBJ_VAR, od.entries[(index, min(subs))].dtype
        top = max(subs) if code != C.OBJ_VAR else 0
        return dtype, top, code

    def _sdo_info(self, p: bytes) -> list[bytes]:
        if len(p) < 6:
            raise MailboxError(MBXERR_TOO_SHORT)
        opcode = p[2] & 0x7F
        try:
            with self.drive.lock:
                if opcode == 1:
                    return self._od_list(u16(p, 6) if len(p) >= 8 else 1)
                if opcode == 3:
                    index = u16(p, 6)
                    dtype, top, code = self._object_info(index)
                    name = OBJECT_NAMES.get(index, f"Object {index:04X}").encode()
                    return [self._info(4, struct.pack("<HHBB", index, dtype, top, code) + name)]
                if opcode == 5:
                    index, sub = u16(p, 6), p[8]
                    entry = self._od().lookup(index, sub)
                    bits = len(entry.encode()) * 8
                    access = 0x07 | (0x38 if entry.writable else 0)
                    name = ("Highest sub-index" if sub == 0 else f"SubIndex {sub:03d}").encode()
                    return [self._info(6, struct.pack("<HBBHHH", index, sub, p[9] if len(p) > 9 else 0,
                                                      entry.dtype, bits, access) + name)]
        except AbortError as abort:
            return [self._info(7, struct.pack("<I", abort.code))]
        return [self._info(7, struct.pack("<I", ABORT_UNKNOWN_COMMAND))]

    def _od_list(self, list_type: int) -> list[bytes]:
        if list_type != 1:
            return [self._info(7, struct.pack("<I", C.ABORT_UNSUPPORTED_ACCESS))]
        indexes = sorted({i for (i, _) in self._od().entries})
        room = (self._mbx_size() - 6) // 2
        chunks = []
        first = indexes[:room - 1]              # the first fragment also carries the list type
        chunks.append(struct.pack("<H", list_type) + b"".join(struct.pack("<H", i) for i in first))
        rest = indexes[len(first):]
        while rest:
            chunks.append(b"".join(struct.pack("<H", i) for i in rest[:room]))
            rest = rest[room:]
        lie = self.esc.faults.take("odlist_fragments")
        extra = (lie.arg if lie.arg is not None else 5) if lie is not None else 0
        return [self._info(0x02 | (0x80 if k < len(chunks) - 1 or extra else 0), c, len(chunks) - 1 - k + extra)
                for k, c in enumerate(chunks)]

    # --- FoE ---------------------------------------------------------------------------------------------

    def _foe_packet_size(self) -> int:
        return min(self.esc.sm(0)[1], self.esc.sm(1)[1]) - 12

    @staticmethod
    def _foe_error(code: int, text: str = "") -> list[tuple[int, bytes]]:
        return [(MBX_FOE, struct.pack("<BBI", FOE_ERROR, 0, code) + text.encode())]

    def _foe_data(self) -> list[tuple[int, bytes]]:
        st = self.foe
        m = self._foe_packet_size()
        chunk = st["data"][st["pos"]:st["pos"] + m]
        lie = self.esc.faults.take("foe_length")
        if lie is not None:
            chunk = chunk + bytes(lie.arg if lie.arg is not None else 16)
        st["sent"] = len(chunk)
        return [(MBX_FOE, struct.pack("<BBI", FOE_DATA, 0, st["packet"]) + chunk)]

    def _foe(self, p: bytes) -> list[tuple[int, bytes]]:
        if len(p) < 6:
            raise MailboxError(MBXERR_TOO_SHORT)
        opcode, number = p[0], u32(p, 2)
        faults = self.esc.faults
        boot = self.esc.state == 3
        if opcode in (FOE_READ, FOE_WRITE):
            self.foe = None
            name = p[6:].decode("latin-1")
            err = faults.take("foe_error")
            if err is not None:
                return self._foe_error(err.arg if err.arg is not None else FOE_NOT_DEFINED)
            if opcode == FOE_READ:
                data = self._foe_file(name, boot)
                if data is None:
                    return self._foe_error(FOE_NOT_FOUND, "not found")
                self.foe = {"mode": "read", "name": name, "data": data, "pos": 0, "packet": 1, "sent": 0}
                return self._foe_data()
            code = self._foe_may_write(name, boot)
            if code:
                return self._foe_error(code)
            self.foe = {"mode": "write", "name": name, "data": bytearray(), "packet": 0}
            return [(MBX_FOE, struct.pack("<BBI", FOE_ACK, 0, 0))]
        st = self.foe
        if opcode == FOE_ACK and st is not None and st["mode"] == "read":
            if number != st["packet"]:
                self.foe = None
                return self._foe_error(FOE_PACKET_NUMBER)
            m = self._foe_packet_size()
            if st["sent"] < m:
                self.foe = None                   # the short packet was the last one
                return []
            st["pos"] += m
            st["packet"] += 1
            return self._foe_data()
        if opcode == FOE_DATA and st is not None and st["mode"] == "write":
            if faults.take("foe_busy"):
                return [(MBX_FOE, struct.pack("<BBHH", FOE_BUSY, 0, 0, 100) + b"busy")]
            err = faults.take("foe_error")
            if err is not None:
                self.foe = None
                return self._foe_error(err.arg if err.arg is not None else FOE_NOT_DEFINED)
            if number != st["packet"] + 1:
                self.foe = None
                return self._foe_error(FOE_PACKET_NUMBER)
            st["packet"] = number
            chunk = p[6:]
            st["data"] += chunk
            if len(chunk) < self._foe_packet_size():
                self.foe = None
                code = self._foe_store(st["name"], bytes(st["data"]), boot)
                if code:
                    return self._foe_error(code)
            return [(MBX_FOE, struct.pack("<BBI", FOE_ACK, 0, number))]
        if opcode == FOE_ERROR:
            self.foe = None
            return []
        self.foe = None
        return self._foe_error(FOE_ILLEGAL)

    def _foe_file(self, name: str, boot: bool) -> bytes | None:
        if name == "out.cmd":
            return self.out_cmd if boot else None
        if boot:
            return None
        return self.drive.files.get(name)

    def _foe_may_write(self, name: str, boot: bool) -> int:
        if name == "in.cmd":
            return 0 if boot else FOE_BOOTSTRAP_ONLY
        if boot:
            return FOE_NOT_BOOTSTRAP
        if not name or "\x00" in name:
            return FOE_ACCESS_DENIED
        return 0

    def _foe_store(self, name: str, data: bytes, boot: bool) -> int:
        if name == "in.cmd":
            with self.drive.lock:
                self.out_cmd = self.drive._run_block(data, "ethercat")
                self._defer_reboot()
            return 0
        with self.drive.lock:
            self.drive.files[name] = data
            if name in ("strix/strix.usr", "VMMCODE.usr"):
                self.drive.strix_program = data
        return 0

    # --- SoE ---------------------------------------------------------------------------------------------

    def _soe_answer(self, opcode: int, drive: int, flags: int, idn: int, data: bytes = b"",
                    incomplete: bool = False, error: bool = False) -> bytes:
        head = opcode | (0x08 if incomplete else 0) | (0x10 if error else 0) | (drive << 5)
        return struct.pack("<BBH", head, flags, idn) + data

    def _soe(self, p: bytes) -> list[tuple[int, bytes]]:
        if len(p) < 4:
            raise MailboxError(MBXERR_TOO_SHORT)
        opcode, incomplete, drive = p[0] & 0x07, bool(p[0] & 0x08), p[0] >> 5
        flags, idn = p[1], u16(p, 2)
        answer_op = SOE_READ_RES if opcode == SOE_READ_REQ else SOE_WRITE_RES
        if opcode == SOE_WRITE_REQ and incomplete:
            if self.soe_write is None:
                self.soe_write = bytearray()
            self.soe_write += p[4:]
            return []
        err = self.esc.faults.take("soe_error")
        code = err.arg if err is not None and err.arg is not None else (SOE_NO_IDN if err is not None else 0)
        entry = self.idns.get(idn)
        if not code:
            if drive != 0:
                code = SOE_INVALID_DRIVE
            elif entry is None:
                code = SOE_NO_IDN
        if code:
            self.soe_write = None
            return [(MBX_SOE, self._soe_answer(answer_op, drive, flags, idn, struct.pack("<H", code), error=True))]
        if opcode == SOE_READ_REQ:
            data = b""
            if flags & 0x02:
                name = entry.name.encode()
                data += struct.pack("<HH", len(name), len(name)) + name
            if flags & 0x04:
                data += struct.pack("<I", entry.attribute)
            if flags & 0x40:
                data += bytes(entry.value)
            room = self._mbx_size() - 4
            parts = [data[i:i + room] for i in range(0, len(data), room)] or [b""]
            out = []
            for k, part in enumerate(parts):
                left = len(parts) - 1 - k
                out.append((MBX_SOE, self._soe_answer(SOE_READ_RES, drive, flags, left if left else idn, part,
                                                      incomplete=bool(left))))
            return out
        if opcode == SOE_WRITE_REQ:
            data = bytes(self.soe_write or b"") + p[4:]
            self.soe_write = None
            if not entry.writable:
                return [(MBX_SOE, self._soe_answer(answer_op, drive, flags, idn, struct.pack("<H", SOE_READ_ONLY),
                                                   error=True))]
            if flags & 0x40:
                entry.value[:] = data
            return [(MBX_SOE, self._soe_answer(SOE_WRITE_RES, drive, flags, idn))]
        raise MailboxError(MBXERR_SERVICE_NOT_SUPPORTED)

    # --- EoE ---------------------------------------------------------------------------------------------

    def _eoe(self, p: bytes) -> list[tuple[int, bytes]]:
        if len(p) < 4:
            raise MailboxError(MBXERR_TOO_SHORT)
        info1, info2 = u16(p, 0), u16(p, 2)
        ftype, port = info1 & 0x0F, (info1 >> 4) & 0x0F
        if ftype == 0:
            number, offset, frame_no = info2 & 0x3F, (info2 >> 6) & 0x3F, info2 >> 12
            data = p[4:]
            if number == 0:
                self.eoe_rx = {"size": offset * 32, "data": bytearray(), "frame": frame_no, "next": 0}
            rx = self.eoe_rx
            if rx is None or number != rx["next"] or frame_no != rx["frame"] or (number and offset * 32 != len(rx["data"])):
                self.eoe_rx = None
                return []
            rx["data"] += data
            rx["next"] += 1
            if info1 & 0x0100:
                frame = bytes(rx["data"])
                if info1 & 0x0200:
                    frame = frame[:-4]
                self.eoe_frames.append(frame)
                self.eoe_rx = None
                if self.eoe_echo:
                    return self._eoe_fragments(frame, port)
            return []
        if ftype == 2:
            body = p[4:].ljust(58, b"\x00")
            flags = u32(body, 0)
            fields = {"mac": (0x01, body[4:10].hex(":")), "ip": (0x02, body[10:14]), "mask": (0x04, body[14:18]),
                      "gateway": (0x08, body[18:22]), "dns": (0x10, body[22:26]),
                      "dns_name": (0x20, body[26:58].rstrip(b"\x00").decode("latin-1"))}
            for key, (bit, value) in fields.items():
                if flags & bit:
                    self.eoe_ip[key] = ".".join(str(b) for b in value) if isinstance(value, bytes) else value
            return [(MBX_EOE, struct.pack("<HH", 0x0003 | (port << 4), 0))]
        if ftype == 6:
            body = bytearray(58)
            flags = 0
            for key, bit in (("mac", 0x01), ("ip", 0x02), ("mask", 0x04), ("gateway", 0x08), ("dns", 0x10),
                             ("dns_name", 0x20)):
                if key in self.eoe_ip:
                    flags |= bit
            struct.pack_into("<I", body, 0, flags)
            if "mac" in self.eoe_ip:
                body[4:10] = bytes.fromhex(self.eoe_ip["mac"].replace(":", ""))
            for key, at in (("ip", 10), ("mask", 14), ("gateway", 18), ("dns", 22)):
                if key in self.eoe_ip:
                    body[at:at + 4] = bytes(int(x) for x in self.eoe_ip[key].split("."))
            if "dns_name" in self.eoe_ip:
                body[26:58] = self.eoe_ip["dns_name"].encode("latin-1")[:32].ljust(32, b"\x00")
            return [(MBX_EOE, struct.pack("<HH", 0x0007 | (port << 4), 0) + bytes(body))]
        raise MailboxError(MBXERR_SERVICE_NOT_SUPPORTED)

    def _eoe_fragments(self, frame: bytes, port: int = 0) -> list[tuple[int, bytes]]:
        self.eoe_counter = (self.eoe_counter + 1) & 0x0F
        room = self._mbx_size() - 4
        step = room - room % 32
        out, pos, number = [], 0, 0
        lie = self.esc.faults.take("eoe_offset")
        while pos < len(frame) or number == 0:
            rest = len(frame) - pos
            size = rest if rest <= room else step
            last = pos + size >= len(frame)
            offset = (len(frame) + 31) // 32 if number == 0 else pos // 32
            if lie is not None and number == 1:
                offset += 1
            info1 = (port << 4) | (0x0100 if last else 0)
            info2 = number | (offset << 6) | (self.eoe_counter << 12)
            out.append((MBX_EOE, struct.pack("<HH", info1, info2) + frame[pos:pos + size]))
            pos += size
            number += 1
            if last:
                break
        return out

    # --- control channel -----------------------------------------------------------------------------

    def control(self, op: str, request: dict) -> dict:
        drive = self.drive
        if op == "get":
            value = drive.get_object(int(request["index"]), int(request.get("sub", 0)))
            return {"hex": value.hex()} if isinstance(value, bytes) else {"value": value}
        if op == "set":
            with drive.lock:
                entry = drive.od.lookup(int(request["index"]), int(request.get("sub", 0)))
                value = bytes.fromhex(request["hex"]) if "hex" in request else int(request["value"])
                if entry.getter is not None and entry.on_write is None:
                    raise ValueError("the object is computed by the drive")
                if entry.on_write is not None:
                    entry.on_write(value)
                else:
                    entry.value = value
            return {}
        if op == "process":
            return {"outputs": self.last_outputs.hex(), "inputs": self.inputs().hex()}
        if op == "set_inputs":
            self._set_inputs(bytes.fromhex(request["hex"]))
            return {}
        if op == "emergency":
            code = int(request.get("code", 0x8110))
            self.esc.mailbox.post(self.esc, MBX_COE, struct.pack("<HHB5s", COE_EMERGENCY << 12, code, 0x01, b"\x00sim\x00"))
            return {}
        if op == "eoe_send":
            for mtype, payload in self._eoe_fragments(bytes.fromhex(request["hex"]), int(request.get("port", 0))):
                self.esc.mailbox.post(self.esc, mtype, payload)
            return {}
        if op == "eoe":
            if "echo" in request:
                self.eoe_echo = bool(request["echo"])
            return {"frames": [f.hex() for f in self.eoe_frames], "ip": self.eoe_ip}
        if op == "file":
            data = drive.files.get(request["name"])
            return {"hex": data.hex() if data is not None else None}
        if op == "put_file":
            drive.files[request["name"]] = bytes.fromhex(request["hex"])
            return {}
        if op == "soe":
            entry = self.idns[int(request["idn"])]
            return {"hex": bytes(entry.value).hex()}
        if op == "reboot":
            drive.reboot(bool(request.get("bootloader", False)))
            return {}
        if op in ("drive_fault", "drive_clear"):
            # Faults of the drive behind the controller (its bootloader, its objects), as model.py names them.
            if op == "drive_clear":
                drive.faults.clear(request.get("name"))
            else:
                drive.faults.arm(request["name"], int(request.get("count", -1)), request.get("arg"),
                                 request.get("index"))
            return {}
        if op == "identity":
            for key, value in request.items():
                if key not in ("op", "slave"):
                    setattr(drive.identity, key, value)
            return {}
        raise ValueError(f"unknown operation {op!r} for a drive")
