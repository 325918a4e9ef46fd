"""A simulated EtherCAT slave segment: a chain of slave controllers (ESCs) that answers EtherCAT frames
as a real line of slaves does.

Each slave has the ESC's register and process memory (64 KiB), its SII EEPROM behind the EEPROM
interface registers, sync managers and FMMUs, distributed-clock registers and the AL state machine; the
maker's drives run the mailbox protocols (CoE, FoE, SoE, EoE: ethercat_mailbox.py) over the drive model
of model.py, and a plain I/O slave has no mailbox at all. Written from the public EtherCAT frame,
datagram and register layout; nothing is taken from an existing master or slave stack.

A frame travels the chain in order: every datagram is handled by each slave in turn (auto-increment
addresses counted up on the way, working counters added: a read 1, a write 1, a read-write 3 on
register datagrams; in LRW a slave that reads counts 1 and one that is written counts 2), and the
returned frame carries a source address whose first byte the first slave changed, padded to the
60-byte Ethernet minimum. `Chain.process` takes one frame and gives the frames that come back (none
when the frame is lost, two when it is duplicated).

How to reach it: in process (`Chain`), through the frame hook (a UNIX seqpacket socket or an inherited
socket pair: one frame per message in, a count and the answers back) or on a network interface
(AF_PACKET, EtherType 0x88A4). On an interface a frame's time is the one the kernel stamped on it when it
arrived, not the one at which this process got round to it: a slave's watchdog, its pending AL change
and a cut line see the frames as they came off the wire, however long a busy machine kept the simulator
from reading them. A process-data watchdog runs from the moment the answer to the last outputs went
back, as a real slave's answer goes back at once: the time a master spent waiting for a late simulator
is no gap in its outputs. Run as a program:

    python3.12 -m sim.ethercat --slaves drive,drive,io --interface veth1 --control /tmp/ecat.sock
    python3.12 -m sim.ethercat --slaves drive --hook /tmp/ecat-hook.sock --pcap /tmp/run.pcap

It prints "interface NAME", "hook PATH", "control PATH" and "slaves N", then "ready".
"""

from __future__ import annotations

import argparse
import os
import random
import select
import socket
import struct
import sys
import threading
import time

from . import ethercat_mailbox as MB
from . import ethercat_sii as SII
from .faults import Fault, Faults

ETHERTYPE = 0x88A4
MIN_FRAME = 60

# Datagram commands.
NOP, APRD, APWR, APRW, FPRD, FPWR, FPRW, BRD, BWR, BRW, LRD, LWR, LRW, ARMW, FRMW = range(15)
COMMAND_NAMES = ("NOP", "APRD", "APWR", "APRW", "FPRD", "FPWR", "FPRW", "BRD", "BWR", "BRW", "LRD", "LWR",
                 "LRW", "ARMW", "FRMW")
POSITION = (APRD, APWR, APRW, ARMW)
STATION = (FPRD, FPWR, FPRW, FRMW)
BROADCAST = (BRD, BWR, BRW)
LOGICAL = (LRD, LWR, LRW)

# AL states and status codes.
INIT, PRE_OP, BOOT, SAFE_OP, OP = 1, 2, 3, 4, 8
STATES = (INIT, PRE_OP, BOOT, SAFE_OP, OP)
ERROR_FLAG = 0x10
AL_INVALID_STATE_CHANGE = 0x0011
AL_UNKNOWN_STATE = 0x0012
AL_INVALID_BOOT_MAILBOX = 0x0015
AL_INVALID_MAILBOX = 0x0016
AL_SM_WATCHDOG = 0x001B
AL_INVALID_OUTPUTS = 0x001D
AL_INVALID_INPUTS = 0x001E
AL_NO_VALID_OUTPUTS = 0x0019
ALLOWED = {
    INIT: {INIT, PRE_OP, BOOT},
    PRE_OP: {INIT, PRE_OP, SAFE_OP},
    BOOT: {INIT, BOOT},
    SAFE_OP: {INIT, PRE_OP, SAFE_OP, OP},
    OP: {INIT, PRE_OP, SAFE_OP, OP},
}

# Registers.
R_TYPE = 0x0000
R_FEATURES = 0x0008
R_STATION = 0x0010
R_ALIAS = 0x0012
R_DL_CONTROL = 0x0100
R_DL_STATUS = 0x0110
R_AL_CONTROL = 0x0120
R_AL_STATUS = 0x0130
R_AL_CODE = 0x0134
R_PDI_CONTROL = 0x0140
R_WD_PD = 0x0420
R_EE_CONFIG = 0x0500
R_EE_PDI = 0x0501
R_EE_CONTROL = 0x0502
R_EE_ADDRESS = 0x0504
R_EE_DATA = 0x0508
R_FMMU = 0x0600
R_SM = 0x0800
R_DC_RECV = 0x0900
R_DC_SYSTIME = 0x0910
R_DC_RECV_PU = 0x0918
R_DC_OFFSET = 0x0920
R_DC_DELAY = 0x0928
R_DC_CYCLIC = 0x0980
R_DC_START = 0x0990
R_DC_SYNC0 = 0x09A0
R_DC_SYNC1 = 0x09A4
PROCESS_RAM = 0x1000

EE_BUSY = 0x8000
EE_ERR_ACK = 0x2000
EE_ERR_WRITE_ENABLE = 0x4000
EE_READ8 = 0x0040
EE_CMD_READ = 0x0100
EE_CMD_WRITE = 0x0200
EE_CMD_RELOAD = 0x0400

# The longest a line stays cut by the control channel, milliseconds.
MAX_CUT_MS = 600_000

# How long a slave's application takes to follow an AL request, milliseconds: by default a few, as a fast
# ESC's; set per slave from 0 (at once) to MAX_TRANSITION_MS, fixed or drawn anew for every request.
DEFAULT_TRANSITION_MS = 3.0
MAX_TRANSITION_MS = 2000.0

# Per-hop delays of the simulated cable and ESC, nanoseconds: what the DC receive times show.
FORWARD_NS = 460
CABLE_NS = 40

# Fault switches of the segment (frame level) and of single slaves (armed with the slave's position).
SEGMENT_FAULTS = (
    "drop_frame",        # the frame does not come back
    "duplicate_frame",   # the answer comes back twice
    "late_frame",        # the answer comes back only together with the answer to the next frame
    "frame_length",      # the answer's EtherCAT header claims `arg` (default 64) bytes more than it carries
)
SLAVE_FAULTS = (
    "mbx_length",        # the next mailbox answer's header claims `arg` (default 512) more bytes than the mailbox holds
    "mbx_silent",        # a mailbox request is taken from SM0 but never answered
    "sdo_abort",         # the next SDO request (of object `index`) is aborted with code `arg`
    "sdo_size",          # a normal upload announces `arg` (default 64) bytes more than the object has
    "sdo_repeat_segment",  # an upload segment request is answered with the segment before it again (old toggle)
    "sdo_short_end",     # an upload segment is marked as the last one although data remain
    "sdo_long_segment",  # a segmented upload's segments carry `arg` (default 8) bytes past the announced size
    "sdo_download_toggle",  # a download segment is confirmed with the toggle bit it did not carry
    "odlist_fragments",  # the object list's fragments claim `arg` (default 5) more fragments to come
    "emergency",         # the next mailbox answer is preceded by an emergency with error code `arg`
    "foe_busy",          # the slave answers a FoE data packet with busy (the master sends it again)
    "foe_error",         # the slave answers a FoE request or packet with error code `arg` (default 0x8000)
    "foe_length",        # a FoE read data packet is `arg` (default 16) bytes longer than a full packet
    "soe_error",         # an SoE request is answered with the error bit and code `arg` (default 0x1001)
    "eoe_offset",        # the second fragment of an EoE frame the slave sends carries a wrong offset
    "sii_noack",         # SII commands end with the missing-acknowledge error bit
    "sii_busy",          # after an SII command the busy bit reads set `arg` (default 50) more times
    "refuse_state",      # a request for state `index` (any when none) is refused with AL code `arg`
)


class EcatFaults(Faults):
    """The fault switches of faults.py with the names of this segment."""

    def __init__(self, names: tuple[str, ...]):
        super().__init__()
        self.names = names

    def arm(self, name: str, count: int = -1, arg: int | None = None, index: int | None = None) -> None:
        if name not in self.names:
            raise ValueError(f"unknown fault {name!r}; known: {', '.join(self.names)}")
        if count == 0:
            self.clear(name)
            return
        with self._lock:
            self._armed[name] = Fault(name, count, arg, index)

    def take_any(self, name: str, index: int | None = None) -> Fault | None:
        """Like take, but a fault without index applies to any index and one with an index only to it."""
        fault = self.peek(name)
        if fault is None or (fault.index is not None and fault.index != index):
            return None
        return self.take(name, fault.index)


def u16(b: bytes | bytearray, o: int) -> int:
    return b[o] | (b[o + 1] << 8)


class Esc:
    """One slave: the controller's memory and registers, its EEPROM and its application."""

    def __init__(self, sii: SII.SiiContent, app: "MB.SlaveApp", *, name: str = "", sii_read8: bool = False,
                 has_dc: bool = True, need_outputs_for_op: bool = True, watchdog_ms: int = 0,
                 clock_base_ns: int = 0, transition_ms: "float | tuple[float, float]" = DEFAULT_TRANSITION_MS,
                 seed: int = 0):
        self.name = name or sii.name
        self.sii_content = sii
        self.sii = SII.build_image(sii)
        self.app = app
        app.esc = self
        self.sii_read8 = sii_read8
        self.has_dc = has_dc
        self.need_outputs_for_op = need_outputs_for_op
        self.watchdog_ms = watchdog_ms
        self.clock_base_ns = clock_base_ns
        self.faults = EcatFaults(SLAVE_FAULTS)
        self.absent_until: float | None = None   # dropped out of the chain until then (inf: until told)
        self.gone = False                        # was away from the chain: powers on when it returns
        self.port1_open = False                  # another slave follows on port 1
        self.lock = threading.RLock()
        self.random = random.Random(seed)
        self.set_transition(transition_ms)
        self.requests = 0                        # AL control writes, since the simulator started
        self.acknowledges = 0                    # of them, those that carried the error acknowledge
        self.watchdog_trips = 0                  # times the process-data watchdog dropped OP
        self.power_on()

    # --- power and reset ---------------------------------------------------------------------------

    def power_on(self) -> None:
        self.mem = bytearray(0x10000)
        m = self.mem
        m[R_TYPE] = 0x05
        m[0x0001] = 0x01
        m[0x0004] = 8            # FMMUs
        m[0x0005] = 8            # sync managers
        m[0x0006] = 8            # process RAM in KiB
        m[0x0007] = 0x0F         # port descriptor
        struct.pack_into("<H", m, R_FEATURES, 0x000C if self.has_dc else 0)
        struct.pack_into("<H", m, R_ALIAS, u16(self.sii, SII.W_ALIAS * 2))
        struct.pack_into("<H", m, R_PDI_CONTROL, u16(self.sii, SII.W_PDI_CONTROL * 2))
        struct.pack_into("<H", m, R_WD_PD, 1000)
        self.state = INIT
        self.al_error = False
        self.al_code = 0
        self.pending: tuple[int, int] | None = None   # (AL control, due time in ns): not handled yet
        self.ee_pdi = False          # the EEPROM is with the master after power-on
        self.ee_status = EE_READ8 if self.sii_read8 else 0
        self.ee_busy_reads = 0
        self.ee_data = bytearray(8)
        self.dc_offset = 0
        self.dc_delay = 0
        self.dc_latch = [0, 0, 0, 0]
        self.dc_latch_pu = 0
        self.pending_latch: tuple[int, int | None] = (0, None)
        self.outputs_seen = False
        self.last_output_time = 0.0
        self.handled_ns = 0          # when the simulator handles the frame at hand (its answer goes back then)
        self.mailbox = MB.MailboxState()
        self.app.reset()
        self.power_ons = getattr(self, "power_ons", 0) + 1

    def lose_address(self) -> None:
        with self.lock:
            struct.pack_into("<H", self.mem, R_STATION, 0)

    @property
    def station(self) -> int:
        return u16(self.mem, R_STATION)

    @property
    def alias(self) -> int:
        return u16(self.mem, R_ALIAS)

    def present(self, now: float) -> bool:
        """Whether the slave is in the chain now; one that comes back has lost everything but its EEPROM."""
        if self.absent_until is not None:
            if now < self.absent_until:
                self.gone = True
                return False
            self.absent_until = None
        if not self.app.present():
            self.gone = True
            return False
        if self.gone:
            self.gone = False
            self.power_on()
        return True

    # --- sync managers and FMMUs -------------------------------------------------------------------

    def sm(self, n: int) -> tuple[int, int, int, int]:
        """(start, length, control, activate) of sync manager n as the master programmed it."""
        base = R_SM + 8 * n
        return u16(self.mem, base), u16(self.mem, base + 2), self.mem[base + 4], self.mem[base + 6]

    def sm_enabled(self, n: int) -> bool:
        start, length, _, act = self.sm(n)
        return bool(act & 1) and length > 0

    def process_data_closed(self, addr: int, length: int) -> bool:
        """Whether the access touches a process-data (buffered) sync manager that the application keeps shut:
        it opens them on its way to SAFE-OP and shuts them below it; a shut one takes no access (no working
        counter)."""
        if self.state in (SAFE_OP, OP):
            return False
        end = addr + length
        for n in range(8):
            start, size, control, _ = self.sm(n)
            if self.sm_enabled(n) and not control & 0x02 and addr < start + size and end > start:
                return True
        return False

    def mailbox_active(self) -> bool:
        return self.state in (PRE_OP, SAFE_OP, OP, BOOT) and self.sii_content.mailbox is not None

    def fmmus(self):
        for n in range(8):
            base = R_FMMU + 16 * n
            if not self.mem[base + 12] & 1:
                continue
            log_start, log_len, sbit, ebit, phys, pbit, kind = struct.unpack_from("<IHBBHBB", self.mem, base)
            if log_len == 0 or kind == 0:
                continue
            yield log_start, log_len, sbit, ebit, phys, kind

    # --- memory access -------------------------------------------------------------------------------

    def _refresh(self, addr: int, length: int, now_ns: int) -> None:
        """Brings the registers a read touches up to date."""
        end = addr + length
        m = self.mem

        def touches(lo: int, hi: int) -> bool:
            return addr < hi and end > lo

        if touches(R_AL_STATUS, R_AL_STATUS + 6):
            struct.pack_into("<HHH", m, R_AL_STATUS, self.state | (ERROR_FLAG if self.al_error else 0), 0, self.al_code)
        if touches(R_DL_STATUS, R_DL_STATUS + 2):
            # Port 0 towards the master is always open; port 1 when another slave follows; 2 and 3 closed.
            ports = [0b10, 0b10 if self.port1_open else 0b01, 0b01, 0b01]
            links = 0x10 | (0x20 if self.port1_open else 0)
            struct.pack_into("<H", m, R_DL_STATUS, 0x0001 | links | sum(v << (8 + 2 * p) for p, v in enumerate(ports)))
        if touches(R_EE_CONFIG, R_EE_DATA + 8):
            m[R_EE_PDI] = 1 if self.ee_pdi else 0
            status = self.ee_status
            if self.ee_busy_reads > 0 and touches(R_EE_CONTROL, R_EE_CONTROL + 2):
                self.ee_busy_reads -= 1
                status |= EE_BUSY
            struct.pack_into("<H", m, R_EE_CONTROL, status)
            m[R_EE_DATA:R_EE_DATA + 8] = self.ee_data
        if touches(R_SM, R_SM + 64):
            for n in range(8):
                full = self.mailbox.sm_full(self, n)
                status = m[R_SM + 8 * n + 5] & ~0x08
                m[R_SM + 8 * n + 5] = status | (0x08 if full else 0)
            m[R_SM + 8 + 7] = (m[R_SM + 8 + 7] & ~0x02) | (0x02 if self.mailbox.repeat_ack else 0)
        if touches(R_DC_SYSTIME, R_DC_SYSTIME + 8):
            struct.pack_into("<Q", m, R_DC_SYSTIME, (self.local_ns(now_ns) + self.dc_offset) & (2 ** 64 - 1))
        if touches(R_DC_RECV, R_DC_RECV + 16):
            struct.pack_into("<IIII", m, R_DC_RECV, *[t & 0xFFFFFFFF for t in self.dc_latch])
        if touches(R_DC_RECV_PU, R_DC_RECV_PU + 8):
            struct.pack_into("<Q", m, R_DC_RECV_PU, self.dc_latch_pu & (2 ** 64 - 1))
        sm3 = self.sm(3)
        if self.state in (SAFE_OP, OP) and self.sm_enabled(3) and touches(sm3[0], sm3[0] + sm3[1]):
            data = self.app.inputs()[:sm3[1]]
            m[sm3[0]:sm3[0] + len(data)] = data

    def local_ns(self, now_ns: int) -> int:
        return now_ns + self.clock_base_ns

    def read(self, addr: int, length: int, now_ns: int) -> bytes | None:
        """The bytes a read datagram takes, or None when the ESC does not acknowledge it."""
        if addr + length > len(self.mem):
            return None
        if not self.mailbox.read_allowed(self, addr, length) or self.process_data_closed(addr, length):
            return None
        self._refresh(addr, length, now_ns)
        data = bytes(self.mem[addr:addr + length])
        self.mailbox.after_read(self, addr, length)
        return data

    def write(self, addr: int, data: bytes, now_ns: int) -> bool:
        length = len(data)
        if addr + length > len(self.mem):
            return False
        if not self.mailbox.write_allowed(self, addr, length) or self.process_data_closed(addr, length):
            return False
        end = addr + length
        old_repeat = self.mem[R_SM + 8 + 6] & 0x02
        for i, byte in enumerate(data):
            a = addr + i
            if a < 0x0010 or 0x0110 <= a < 0x0120 or 0x0130 <= a < 0x0140 or R_ALIAS <= a < R_ALIAS + 2:
                continue                         # read-only to the master
            if R_SM <= a < R_SM + 64 and (a - R_SM) % 8 in (5, 7):
                continue                         # sync-manager status and PDI control
            if R_DC_RECV <= a < R_DC_RECV + 0x10 or R_DC_SYSTIME <= a < R_DC_SYSTIME + 0x10:
                continue                         # latched times and the system time
            self.mem[a] = byte

        def touches(lo: int, hi: int) -> bool:
            return addr < hi and end > lo

        if touches(R_AL_CONTROL, R_AL_CONTROL + 2):
            self.al_control(u16(self.mem, R_AL_CONTROL), now_ns)
        if touches(R_EE_CONFIG, R_EE_CONFIG + 1):
            config = self.mem[R_EE_CONFIG]
            self.ee_pdi = bool(config & 1) and not config & 2
        if touches(R_EE_CONTROL, R_EE_CONTROL + 2):
            self.eeprom_command(u16(self.mem, R_EE_CONTROL))
        if touches(R_DC_RECV, R_DC_RECV + 4):
            self._latch(now_ns)
        if touches(R_DC_OFFSET, R_DC_OFFSET + 8):
            self.dc_offset = struct.unpack_from("<q", self.mem, R_DC_OFFSET)[0]
        if touches(R_DC_DELAY, R_DC_DELAY + 4):
            self.dc_delay = struct.unpack_from("<I", self.mem, R_DC_DELAY)[0]
        if touches(R_SM + 8 + 6, R_SM + 8 + 7) and (self.mem[R_SM + 8 + 6] & 0x02) != old_repeat:
            self.mailbox.repeat(self, bool(self.mem[R_SM + 8 + 6] & 0x02))
        self.mailbox.after_write(self, addr, length)
        sm2 = self.sm(2)
        if self.sm_enabled(2) and touches(sm2[0], sm2[0] + sm2[1]) and end >= sm2[0] + sm2[1]:
            self.outputs_seen = True
            # The watchdog runs from the moment the answer to these outputs went back: a master waits for
            # it before it sends the next, and a real slave answers at once; a simulator that got round to
            # the frame late would otherwise count its own delay as a gap in the master's outputs.
            self.last_output_time = max(now_ns, self.handled_ns) / 1e9
            if self.state == OP:
                self.app.outputs(bytes(self.mem[sm2[0]:sm2[0] + sm2[1]]))
        return True

    # --- distributed clocks ----------------------------------------------------------------------------

    def _latch(self, now_ns: int) -> None:
        # Set by the chain before the write is handled: when the frame passed this slave's ports.
        port0, port1 = self.pending_latch
        self.dc_latch = [self.local_ns(port0), self.local_ns(port1) if port1 is not None else 0, 0, 0]
        self.dc_latch_pu = self.local_ns(port0) + FORWARD_NS // 2

    # --- AL state machine ----------------------------------------------------------------------------

    def refuse(self, code: int) -> None:
        self.al_error = True
        self.al_code = code

    def set_transition(self, ms: "float | tuple[float, float]") -> None:
        """The time the application takes to follow a request: milliseconds, or a (low, high) range drawn
        from for every request."""
        low, high = (ms, ms) if isinstance(ms, (int, float)) else ms
        if not 0 <= low <= high <= MAX_TRANSITION_MS:
            raise ValueError(f"a transition takes 0 to {MAX_TRANSITION_MS:.0f} ms, not {ms}")
        self.transition_ms = (float(low), float(high))

    def al_control(self, value: int, now_ns: int) -> None:
        """A write of the AL control register. The application takes its time: until then the slave shows
        its old state and behaves as in it; a request written while one is pending replaces it."""
        self.requests += 1
        if value & ERROR_FLAG:
            self.acknowledges += 1
        low, high = self.transition_ms
        delay_ms = low if low == high else self.random.uniform(low, high)
        if delay_ms <= 0:
            self.pending = None
            self.handle_control(value)
            return
        self.pending = (value, now_ns + int(delay_ms * 1_000_000))

    def tick(self, now_ns: int) -> None:
        """Carries out a pending request whose time has come."""
        if self.pending is not None and now_ns >= self.pending[1]:
            value, self.pending = self.pending[0], None
            self.handle_control(value)

    def handle_control(self, value: int) -> None:
        requested = value & 0x0F
        if value & ERROR_FLAG:
            # The acknowledge clears the error indicator and its code; the request is then handled as any.
            self.al_error = False
            self.al_code = 0
        elif self.al_error:
            # Until the error is acknowledged the indicator and its code stay: a request for a lower state is
            # carried out (the indicator goes along), one for this state, a higher or an unknown one is ignored.
            if requested in STATES and requested < self.state and requested in ALLOWED[self.state]:
                self.move_to(requested)
            return
        if requested not in STATES:
            self.refuse(AL_UNKNOWN_STATE)
            return
        if requested == self.state:
            return
        fault = self.faults.take_any("refuse_state", requested)
        if fault is not None:
            self.refuse(fault.arg if fault.arg is not None else AL_INVALID_STATE_CHANGE)
            return
        if requested not in ALLOWED[self.state]:
            self.refuse(AL_INVALID_STATE_CHANGE)
            return
        code = self.check_transition(requested)
        if code:
            self.refuse(code)
            return
        self.move_to(requested)

    def move_to(self, requested: int) -> None:
        previous = self.state
        self.state = requested
        if requested == INIT:
            self.mailbox.reset()
        if requested == SAFE_OP and previous == PRE_OP:
            self.outputs_seen = False
        self.app.state_changed(previous, requested)

    def check_transition(self, target: int) -> int:
        mbx = self.sii_content.mailbox
        if target in (PRE_OP, BOOT) and self.state == INIT and mbx is not None:
            expected = mbx if target == PRE_OP else (self.sii_content.boot_mailbox or mbx)
            wr_start, wr_len, _, wr_act = self.sm(0)
            rd_start, rd_len, _, rd_act = self.sm(1)
            if (wr_start, wr_len, rd_start, rd_len) != expected or not wr_act & 1 or not rd_act & 1:
                return AL_INVALID_MAILBOX if target == PRE_OP else AL_INVALID_BOOT_MAILBOX
        if target == SAFE_OP and self.state == PRE_OP:
            out_bytes, in_bytes = self.app.process_sizes()
            for n, size, code in ((2, out_bytes, AL_INVALID_OUTPUTS), (3, in_bytes, AL_INVALID_INPUTS)):
                start, length, _, act = self.sm(n)
                if size and (not act & 1 or length != size):
                    return code
        if target == OP and self.state == SAFE_OP and self.need_outputs_for_op:
            if self.app.process_sizes()[0] and not self.outputs_seen:
                return AL_NO_VALID_OUTPUTS
        return 0

    def watchdog_running(self) -> bool:
        return bool(self.watchdog_ms) and self.state == OP and not self.al_error

    def check_watchdog(self, now: float) -> None:
        if self.watchdog_ms and self.state == OP and now - self.last_output_time > self.watchdog_ms / 1000.0:
            self.watchdog_trips += 1
            self.state = SAFE_OP
            self.refuse(AL_SM_WATCHDOG)
            self.app.state_changed(OP, SAFE_OP)

    # --- EEPROM interface ------------------------------------------------------------------------------

    def eeprom_command(self, control: int) -> None:
        command = control & 0x0700
        if self.ee_pdi:
            return                                # the PDI owns the EEPROM: the master's commands go nowhere
        if command == 0:
            self.ee_status &= ~(EE_ERR_ACK | EE_ERR_WRITE_ENABLE | 0x0800 | 0x1000)
            return
        self.ee_status &= ~(EE_ERR_ACK | EE_ERR_WRITE_ENABLE)
        busy = self.faults.take("sii_busy")
        self.ee_busy_reads = 1 + ((busy.arg if busy.arg is not None else 50) if busy else 0)
        if self.faults.take("sii_noack"):
            self.ee_status |= EE_ERR_ACK
            return
        word = u16(self.mem, R_EE_ADDRESS)
        if command == EE_CMD_READ:
            size = 8 if self.sii_read8 else 4
            chunk = bytearray(8)
            for i in range(size):
                a = 2 * word + i
                chunk[i] = self.sii[a] if a < len(self.sii) else 0xFF
            self.ee_data = chunk
        elif command == EE_CMD_WRITE:
            if not control & 1:
                self.ee_status |= EE_ERR_WRITE_ENABLE
                return
            if 2 * word + 2 > len(self.sii):
                self.ee_status |= EE_ERR_ACK
                return
            self.sii[2 * word:2 * word + 2] = self.mem[R_EE_DATA:R_EE_DATA + 2]
        elif command == EE_CMD_RELOAD:
            struct.pack_into("<H", self.mem, R_ALIAS, u16(self.sii, SII.W_ALIAS * 2))
        else:
            self.ee_status |= EE_ERR_ACK

    # --- inspection ----------------------------------------------------------------------------------

    def describe(self, position: int) -> dict:
        return {
            "position": position,
            "name": self.name,
            "station": self.station,
            "alias": self.alias,
            "state": self.state,
            "error": self.al_error,
            "al_code": self.al_code,
            "pending": None if self.pending is None else self.pending[0],
            "transition_ms": list(self.transition_ms),
            "requests": self.requests,
            "acknowledges": self.acknowledges,
            "watchdog_trips": self.watchdog_trips,
            "present": self.absent_until is None and self.app.present(),
            "power_ons": self.power_ons,
            "eeprom_pdi": self.ee_pdi,
            "mailbox": self.mailbox.describe(),
            "fault_hits": dict(self.faults.hits),
            **self.app.describe(),
        }


def _bit_copy(src: bytes | bytearray, src_bit: int, dst: bytearray, dst_bit: int, nbits: int) -> None:
    """Copies nbits bits from src at bit src_bit to dst at bit dst_bit (bit 0 = lowest bit of byte 0)."""
    if src_bit % 8 == 0 and dst_bit % 8 == 0 and nbits % 8 == 0:
        s, d, n = src_bit // 8, dst_bit // 8, nbits // 8
        dst[d:d + n] = src[s:s + n]
        return
    for i in range(nbits):
        sb, db = src_bit + i, dst_bit + i
        bit = (src[sb // 8] >> (sb % 8)) & 1
        if bit:
            dst[db // 8] |= 1 << (db % 8)
        else:
            dst[db // 8] &= ~(1 << (db % 8))


class LineCut:
    """A line cut in front of the slave at `position` from `start` to `until` (the chain's clock), and further,
    up to `longest`, while a slave of `waiting` is in OP with its watchdog running."""

    def __init__(self, position: int, start: float, until: float, longest: float, waiting: list[Esc]):
        self.position = position
        self.start = start
        self.until = until
        self.longest = longest
        self.waiting = waiting

    def watchdogs_running(self) -> bool:
        return any(s.watchdog_running() for s in self.waiting)


class Chain:
    """The slaves in wiring order and the frames that pass them."""

    def __init__(self, slaves: list[Esc], *, clock=time.monotonic, clock_ns=time.monotonic_ns):
        self.slaves = slaves
        self.faults = EcatFaults(SEGMENT_FAULTS)
        self.clock = clock
        self.clock_ns = clock_ns
        self.lock = threading.RLock()
        self.frames = 0
        self.held: list[tuple[int, bytes]] = []  # answers held back by late_frame, with their port
        self.pcap = None
        self.ring = False                        # the last slave's port 1 leads back to the master's secondary port
        self.broken_after: int | None = None     # a ring cut behind this many slaves
        # The line cut in front of a slave, on the chain's clock.
        self.line_cut: LineCut | None = None

    def active(self, now: float | None = None) -> list[Esc]:
        now = self.clock() if now is None else now
        return [s for s in self.slaves[:self.reached(now)] if s.present(now)]

    def reached(self, now: float) -> int:
        """How many slaves from the master on the line reaches: all but those behind a cut."""
        cut = self.line_cut
        if cut is not None:
            if now < cut.start:
                return len(self.slaves)  # a frame that came before the cut, handled only now, passed the whole line
            if now < cut.until or (now < cut.longest and cut.watchdogs_running()):
                return cut.position - 1
            self.line_cut = None
        return len(self.slaves)

    def position_of(self, esc: Esc) -> int:
        return self.slaves.index(esc) + 1

    # --- frames -------------------------------------------------------------------------------------

    def process(self, frame: bytes) -> list[bytes]:
        """The frames that come back for one frame sent into the segment (on whichever port)."""
        return [answer for _, answer in self.process_port(frame, 0)]

    def process_port(self, frame: bytes, port: int = 0, arrived_ns: int | None = None) -> list[tuple[int, bytes]]:
        """The frames that come back, each with the master's port it arrives at, for one frame the master
        sent on `port` (0 primary, 1 secondary: the far end of a ring). `arrived_ns`, on the chain's clock,
        is when the frame reached the segment, if that was before now: the slaves see it at that time."""
        with self.lock:
            self.frames += 1
            if self.pcap is not None:
                self.pcap.write(frame)
            answer = self._pass(frame, port, arrived_ns)
            out: list[tuple[int, bytes]] = []
            if answer is not None:
                if self.faults.take("drop_frame"):
                    answer = None
            if answer is not None:
                lie = self.faults.take("frame_length")
                if lie is not None:
                    raw = bytearray(answer[1])
                    header = u16(raw, 14)
                    length = min(0x7FF, (header & 0x7FF) + (lie.arg if lie.arg is not None else 64))
                    struct.pack_into("<H", raw, 14, (header & 0xF800) | length)
                    answer = (answer[0], bytes(raw))
                if self.faults.take("late_frame"):
                    self.held.append(answer)
                    answer = None
            if answer is not None:
                out = self.held + [answer]
                self.held = []
                if self.faults.take("duplicate_frame"):
                    out.append(answer)
            if self.pcap is not None:
                for _, f in out:
                    self.pcap.write(f)
            return out

    def route(self, port: int, now: float) -> tuple[list[Esc], int]:
        """The slaves a frame sent on `port` at `now` passes, in order, and the port it comes back on."""
        slaves = self.active(now)
        if not self.ring:
            return (slaves, 0) if port == 0 else ([], 0)
        if self.broken_after is None:
            return (slaves, 1) if port == 0 else (slaves[::-1], 0)
        k = min(self.broken_after, len(slaves))
        return (slaves[:k], 0) if port == 0 else (slaves[k:][::-1], 1)

    def _pass(self, frame: bytes, port: int, arrived_ns: int | None = None) -> tuple[int, bytes] | None:
        """The frame after it passed the slaves on its way, or None when nothing brings it back."""
        if len(frame) < 16 or u16(frame, 12) != ((ETHERTYPE & 0xFF) << 8 | ETHERTYPE >> 8):
            return None
        now_ns = handled_ns = self.clock_ns()
        if arrived_ns is not None and arrived_ns < now_ns:
            now_ns = arrived_ns
            now = now_ns / 1e9
        else:
            now = self.clock()
        slaves, exit_port = self.route(port, now)
        for s in self.slaves[self.reached(now):]:
            if not s.gone and s.absent_until is None:
                s.tick(now_ns)           # cut off the line, but powered: their applications run on
                s.check_watchdog(now)
        if not slaves:
            return None
        buf = bytearray(frame)
        header = u16(buf, 14)
        length = header & 0x7FF
        if header >> 12 == 1 and 16 + length <= len(buf):
            everyone = self.active(now)
            for i, s in enumerate(everyone):
                broken_here = self.broken_after is not None and i == self.broken_after - 1
                s.port1_open = (i < len(everyone) - 1 or self.ring) and not broken_here
                s.handled_ns = handled_ns
                s.tick(now_ns)
                s.check_watchdog(now)
            pos = 16
            end = 16 + length
            while pos + 12 <= end:
                cmd = buf[pos]
                word = u16(buf, pos + 6)
                dlen = word & 0x7FF
                if pos + 12 + dlen > end:
                    break
                self._datagram(slaves, buf, pos, cmd, pos + 10, dlen, now_ns)
                pos += 12 + dlen
                if not word & 0x8000:
                    break
            for s in slaves:
                s.app.poll()
        # A frame a slave cannot read is forwarded untouched but for the marks of the way back.
        buf[6] |= 0x02                            # the first slave marks the source address as passed
        if len(buf) < MIN_FRAME:
            buf += bytes(MIN_FRAME - len(buf))
        return exit_port, bytes(buf)

    def _datagram(self, slaves: list[Esc], buf: bytearray, pos: int, cmd: int, data_at: int, dlen: int,
                  now_ns: int) -> None:
        adp = u16(buf, pos + 2)
        ado = u16(buf, pos + 4)
        wkc = u16(buf, data_at + dlen)
        data = buf[data_at:data_at + dlen]
        n = len(slaves)
        if cmd in LOGICAL:
            wkc += self._logical(slaves, cmd, adp | (ado << 16), data, now_ns)
        else:
            for i, esc in enumerate(slaves):
                with esc.lock:
                    # Any write that reaches 0x0900 latches the times at which this frame passed the ports.
                    esc.pending_latch = self._latch_times(i, n, now_ns)
                    wkc += self._register(esc, cmd, adp, ado, data, now_ns)
                if cmd in POSITION or cmd in BROADCAST:
                    adp = (adp + 1) & 0xFFFF
        buf[data_at:data_at + dlen] = data
        struct.pack_into("<H", buf, pos + 2, adp)
        struct.pack_into("<H", buf, data_at + dlen, wkc & 0xFFFF)

    @staticmethod
    def _latch_times(i: int, n: int, now_ns: int) -> tuple[int, int | None]:
        hop = FORWARD_NS + CABLE_NS
        port0 = now_ns + i * hop
        if i == n - 1:
            return port0, None
        return port0, port0 + 2 * (n - 1 - i) * hop - FORWARD_NS

    def _register(self, esc: Esc, cmd: int, adp: int, ado: int, data: bytearray, now_ns: int) -> int:
        if cmd in POSITION:
            addressed = adp == 0
        elif cmd in STATION:
            addressed = adp == esc.station or (bool(esc.mem[R_DL_CONTROL + 3] & 1) and adp == esc.alias)
        elif cmd in BROADCAST:
            addressed = True
        else:
            return 0
        if cmd in (ARMW, FRMW):
            if addressed:
                value = esc.read(ado, len(data), now_ns)
                if value is None:
                    return 0
                data[:] = value
                return 1
            return 1 if esc.write(ado, bytes(data), now_ns) else 0
        if not addressed:
            return 0
        if cmd in (APRD, FPRD, BRD):
            value = esc.read(ado, len(data), now_ns)
            if value is None:
                return 0
            if cmd == BRD:
                data[:] = bytes(a | b for a, b in zip(data, value))
            else:
                data[:] = value
            return 1
        if cmd in (APWR, FPWR, BWR):
            return 1 if esc.write(ado, bytes(data), now_ns) else 0
        incoming = bytes(data)                    # read-write: the old content goes back, the new one stays
        count = 0
        value = esc.read(ado, len(data), now_ns)
        if value is not None:
            data[:] = bytes(a | b for a, b in zip(data, value)) if cmd == BRW else value
            count += 1
        if esc.write(ado, incoming, now_ns):
            count += 2
        return count

    def _logical(self, slaves: list[Esc], cmd: int, address: int, data: bytearray, now_ns: int) -> int:
        incoming = bytes(data)
        total = 0
        lo, hi = address, address + len(data)
        for esc in slaves:
            with esc.lock:
                read_hit = write_hit = False
                writes: list[tuple[int, int, int]] = []
                for log_start, log_len, sbit, ebit, phys, kind in esc.fmmus():
                    f_lo, f_hi = log_start, log_start + log_len
                    if f_hi <= lo or f_lo >= hi:
                        continue
                    first_bit = max(lo * 8, f_lo * 8 + sbit)
                    last_bit = min(hi * 8 - 1, (f_hi - 1) * 8 + ebit)
                    if last_bit < first_bit:
                        continue
                    nbits = last_bit - first_bit + 1
                    phys_bit = phys * 8 + (first_bit - (f_lo * 8 + sbit))
                    if kind & 1 and cmd in (LRD, LRW):
                        start = phys_bit // 8
                        span = (phys_bit % 8 + nbits + 7) // 8
                        mem = esc.read(start, span, now_ns)
                        if mem is not None:
                            _bit_copy(mem, phys_bit % 8, data, first_bit - lo * 8, nbits)
                            read_hit = True
                    if kind & 2 and cmd in (LWR, LRW):
                        writes.append((phys_bit, first_bit, nbits))
                for phys_bit, first_bit, nbits in writes:
                    start = phys_bit // 8
                    span = (phys_bit % 8 + nbits + 7) // 8
                    image = bytearray(esc.mem[start:start + span])
                    _bit_copy(incoming, first_bit - lo * 8, image, phys_bit % 8, nbits)
                    if esc.write(start, bytes(image), now_ns):
                        write_hit = True
                if cmd == LRW:
                    total += (1 if read_hit else 0) + (2 if write_hit else 0)
                else:
                    total += 1 if (read_hit or write_hit) else 0
        return total

    # --- control channel --------------------------------------------------------------------------

    def slave(self, position: int) -> Esc:
        if not 1 <= position <= len(self.slaves):
            raise ValueError(f"no slave at position {position}; the chain has {len(self.slaves)}")
        return self.slaves[position - 1]

    def control(self, request: dict) -> dict:
        op = request.get("op")
        with self.lock:
            if op == "state":
                now_ns = self.clock_ns()
                for s in self.slaves:
                    if not s.gone and s.absent_until is None:
                        s.tick(now_ns)
                return {"frames": self.frames, "faults": self.faults.armed(),
                        "slaves": [s.describe(i + 1) for i, s in enumerate(self.slaves)]}
            if op in ("fault", "clear"):
                target = self.slave(int(request["slave"])).faults if request.get("slave") else self.faults
                if op == "clear":
                    target.clear(request.get("name"))
                else:
                    target.arm(request["name"], int(request.get("count", -1)), request.get("arg"), request.get("index"))
                return {}
            if op == "break_ring":
                self.broken_after = int(request.get("after", 1))
                return {}
            if op == "mend_ring":
                self.broken_after = None
                return {}
            if op == "cut_line":
                # The cable in front of a slave is pulled for `ms` milliseconds: it and every slave behind it
                # are off the line, keep their power, addresses and states, and come back as they are.
                # With `until_tripped` it stays pulled past `ms` until every slave behind it that was in OP
                # with a process-data watchdog has seen its watchdog expire (at most MAX_CUT_MS): a cut of
                # a defined effect however late the simulator gets round to the frames. The answer names
                # the slaves it took off as they were when it began.
                position = int(request.get("slave", 1))
                self.slave(position)
                ms = int(request.get("ms", 0))
                if not 1 <= ms <= MAX_CUT_MS:
                    raise ValueError(f"a line is cut for 1 to {MAX_CUT_MS} ms, not {ms}")
                now = self.clock()
                behind = self.slaves[position - 1:]
                self.line_cut = LineCut(position, now, now + ms / 1000.0, now + MAX_CUT_MS / 1000.0,
                                        [s for s in behind if s.watchdog_running()]
                                        if request.get("until_tripped") else [])
                return {"slaves": [s.describe(position + i) for i, s in enumerate(behind)]}
            if op == "mend_line":
                self.line_cut = None
                return {}
            if op == "transition":
                # How long slaves take to follow a request: `ms`, or a range `min_ms` to `max_ms` drawn from
                # for every request; of one slave, or of all without `slave`.
                ms = (float(request["min_ms"]), float(request["max_ms"])) if "min_ms" in request \
                    else float(request.get("ms", 0))
                targets = [self.slave(int(request["slave"]))] if request.get("slave") else self.slaves
                for esc in targets:
                    esc.set_transition(ms)
                return {}
            esc = self.slave(int(request.get("slave", 1)))
            with esc.lock:
                if op == "drop_out":
                    seconds = request.get("seconds")
                    esc.absent_until = float("inf") if seconds is None else self.clock() + float(seconds)
                    return {}
                if op == "come_back":
                    esc.absent_until = self.clock()
                    return {}
                if op == "lose_address":
                    esc.lose_address()
                    return {}
                if op == "fall":
                    # The application drops to a lower `state` (SAFE-OP by default) with the error indicator
                    # and `code`, as on a fault of its own; its sync managers, and so its working counters,
                    # stay as they are.
                    state = int(request.get("state", SAFE_OP))
                    if state not in STATES or state >= esc.state:
                        raise ValueError(f"a slave in state {esc.state} cannot fall to {state}")
                    previous, esc.state = esc.state, state
                    esc.refuse(int(request.get("code", AL_SM_WATCHDOG)))
                    esc.app.state_changed(previous, state)
                    return {}
                if op == "sii":
                    return {"hex": bytes(esc.sii).hex()}
                if op == "registers":
                    start = int(request.get("address", 0))
                    return {"hex": bytes(esc.mem[start:start + int(request.get("length", 2))]).hex()}
                return esc.app.control(op, request)


# --- chains from a description -------------------------------------------------------------------------

def parse_transition(text: str) -> "float | tuple[float, float]":
    """MS or LOW-HIGH milliseconds."""
    low, dash, high = text.partition("-")
    return (float(low), float(high)) if dash else float(low)


def make_slave(description: str, position: int, drive_args: dict | None = None,
               transition_ms: "float | tuple[float, float]" = DEFAULT_TRANSITION_MS) -> Esc:
    """One slave from text: KIND[+OPTION...], KIND drive or io; options sii8 (8-byte SII reads), nodc,
    mbx=N (mailbox size), wd=MS (process-data watchdog), lenient (OP without outputs first), objs=N (N more
    objects in a drive's dictionary), out=N and in=N (bytes of an I/O slave), obits=N and ibits=N (1-7
    single-bit channels instead), tt=MS or tt=LOW-HIGH (how long it takes to follow an AL request; the
    `transition_ms` given, else a few milliseconds), and the SII options of SII.apply_options."""
    parts = description.split("+")
    kind = parts[0]
    opts: dict[str, str] = {}
    for p in parts[1:]:
        key, _, value = p.partition("=")
        opts[key] = value
    mbx = int(opts.get("mbx") or "128", 0)
    common = dict(sii_read8="sii8" in opts, has_dc="nodc" not in opts, watchdog_ms=int(opts.get("wd") or "0", 0),
                  need_outputs_for_op="lenient" not in opts, clock_base_ns=position * 1_000_003_000,
                  transition_ms=parse_transition(opts["tt"]) if opts.get("tt") else transition_ms, seed=position)
    if kind == "drive":
        app = MB.DriveApp(serial=f"SIMECAT{position:04d}", mailbox_size=mbx,
                          extra_objects=int(opts.get("objs") or "0", 0), **(drive_args or {}))
        return Esc(SII.apply_options(app.sii_content(alias=0), opts), app, **common)
    if kind == "io":
        app = MB.IoApp(outputs=int(opts.get("out") or "1", 0), inputs=int(opts.get("in") or "1", 0),
                       output_bits=int(opts.get("obits") or "0", 0), input_bits=int(opts.get("ibits") or "0", 0))
        return Esc(SII.apply_options(app.sii_content(), opts), app, **common)
    raise ValueError(f"unknown slave kind {kind!r} (drive, io)")


def make_chain(text: str, drive_args: dict | None = None,
               transition_ms: "float | tuple[float, float]" = DEFAULT_TRANSITION_MS, **kw) -> Chain:
    """A chain from a comma-separated list of slave descriptions (make_slave)."""
    descriptions = [s for s in text.split(",") if s]
    return Chain([make_slave(s, i + 1, drive_args, transition_ms) for i, s in enumerate(descriptions)], **kw)


# --- capture file ------------------------------------------------------------------------------------

class PcapWriter:
    """Every frame into and out of the segment, in the classic capture file format (Ethernet)."""

    def __init__(self, path: str):
        self.f = open(path, "wb")
        self.f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        self.lock = threading.Lock()

    def write(self, frame: bytes) -> None:
        t = time.time()
        with self.lock:
            self.f.write(struct.pack("<IIII", int(t), int((t % 1) * 1e6), len(frame), len(frame)) + frame)
            self.f.flush()

    def close(self) -> None:
        self.f.close()


# --- serving -------------------------------------------------------------------------------------------

def encode_answers(frames: list[tuple[int, bytes]]) -> bytes:
    """The hook's answer message: a 16-bit count, then per frame the master's port it arrives at (1 byte)
    and its 16-bit length (little-endian) before the frame. A request message is the port byte and the
    frame."""
    return struct.pack("<H", len(frames)) + b"".join(struct.pack("<BH", p, len(f)) + f for p, f in frames)


def decode_answers(message: bytes) -> list[tuple[int, bytes]]:
    count = u16(message, 0)
    out, pos = [], 2
    for _ in range(count):
        port, n = message[pos], u16(message, pos + 1)
        out.append((port, message[pos + 3:pos + 3 + n]))
        pos += 3 + n
    return out


# The kernel's receive time stamp of a socket's messages (struct timespec on the wall clock): Linux's
# SO_TIMESTAMPNS, which the socket module does not name.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
TIMESPEC = struct.Struct("@qq")


class ArrivalClock:
    """Turns the kernel's receive time stamps, taken on the wall clock, into times of the monotonic clock.
    The two differ by an offset that changes only when the wall clock is set; it is measured between two
    readings of the monotonic clock, and a measurement is taken only when the readings lie close together
    (a thread preempted between them would shift every arrival)."""

    CLOSE_NS = 20_000

    def __init__(self) -> None:
        self.offset_ns: int | None = None
        self.spread_ns = 0
        for _ in range(100):
            if self.measure() and self.spread_ns <= self.CLOSE_NS:
                break

    def measure(self) -> bool:
        """Takes a new offset when its readings lie as close as the offset's were, or close enough."""
        before = time.monotonic_ns()
        wall = time.clock_gettime_ns(time.CLOCK_REALTIME)
        after = time.monotonic_ns()
        spread = after - before
        if self.offset_ns is not None and spread > max(self.spread_ns, self.CLOSE_NS):
            return False
        self.offset_ns, self.spread_ns = wall - (before + after) // 2, spread
        return True

    def arrival_ns(self, ancillary: list) -> int | None:
        """The monotonic time of the stamp among a message's ancillary data (None without one); never
        later than now."""
        for level, kind, data in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= TIMESPEC.size:
                seconds, nanoseconds = TIMESPEC.unpack_from(data)
                if self.offset_ns is None:
                    return None
                return min(seconds * 1_000_000_000 + nanoseconds - self.offset_ns, time.monotonic_ns())
        return None


class Server:
    """The chain on a network interface and/or behind the frame hook, with its control channel."""

    def __init__(self, chain: Chain, *, interface: str | None = None, hook_path: str | None = None,
                 hook_fd: int | None = None, secondary: str | None = None):
        self.chain = chain
        self.stopped = threading.Event()
        self.raw = None
        self.raw2 = None
        self.hook_listener = None
        self.hook_conns: list[socket.socket] = []
        self.arrivals = ArrivalClock()
        if interface:
            self.raw = self._interface_socket(interface)
        if secondary:
            self.raw2 = self._interface_socket(secondary)
        if hook_path:
            if os.path.exists(hook_path):
                os.unlink(hook_path)
            self.hook_listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            self.hook_listener.bind(hook_path)
            self.hook_listener.listen(8)
            self.hook_listener.setblocking(False)
        self.echo = False                        # answer every frame unchanged, without any slave
        self.launcher = None                     # the inherited link of the process that started us
        if hook_fd is not None:
            self.launcher = socket.socket(fileno=hook_fd)
            self.hook_conns.append(self.launcher)

    @staticmethod
    def _interface_socket(interface: str) -> socket.socket:
        sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETHERTYPE))
        sock.bind((interface, ETHERTYPE))
        sock.setblocking(False)
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)   # each frame's time of arrival
        return sock

    def answer(self, frame: bytes, port: int, arrived_ns: int | None = None) -> list[tuple[int, bytes]]:
        """The chain's answers to one frame; a fault of the simulator itself loses the frame, never the
        simulator (it is reported on standard error)."""
        if self.echo:
            return [(port, frame)]               # the baseline of a benchmark: the frame as it came
        try:
            return self.chain.process_port(frame, port, arrived_ns)
        except Exception:  # noqa: BLE001 - the segment must keep serving whatever comes in
            import traceback
            traceback.print_exc()
            return []

    def control(self, request: dict) -> dict:
        if request.get("op") == "stop":
            self.stopped.set()
            return {}
        return self.chain.control(request)

    def serve(self, deadline: float | None, parent: int | None) -> None:
        while not self.stopped.is_set():
            if deadline is not None and time.monotonic() >= deadline:
                return
            if parent is not None and os.getppid() != parent:
                return
            watched = [s for s in (self.raw, self.raw2, self.hook_listener) if s is not None] + self.hook_conns
            ready, _, _ = select.select(watched, [], [], 0.2)
            for s in ready:
                if s is self.hook_listener:
                    conn, _ = s.accept()
                    self.hook_conns.append(conn)
                elif s is self.raw or s is self.raw2:
                    port = 0 if s is self.raw else 1
                    self.arrivals.measure()
                    for _ in range(64):       # a bounded batch per wake-up
                        try:
                            frame, ancillary, _, address = s.recvmsg(65536, socket.CMSG_SPACE(TIMESPEC.size))
                        except BlockingIOError:
                            break
                        if address[2] == socket.PACKET_OUTGOING:
                            continue          # our own answers, seen again
                        arrived_ns = self.arrivals.arrival_ns(ancillary)
                        for out_port, answer in self.answer(frame, port, arrived_ns):
                            target = self.raw if out_port == 0 else self.raw2
                            if target is None:
                                continue      # nothing is plugged in there
                            try:
                                target.send(answer)
                            except OSError:
                                pass          # a full queue loses the frame, as a busy link would
                else:
                    try:
                        frame = s.recv(65536)
                    except OSError:
                        frame = b""
                    if not frame:
                        self.hook_conns.remove(s)
                        s.close()
                        if s is self.launcher:
                            return            # the process that started us has let go
                        continue
                    try:
                        s.send(encode_answers(self.answer(frame[1:], frame[0] & 1)))
                    except OSError:
                        self.hook_conns.remove(s)
                        s.close()
                        if s is self.launcher:
                            return

    def close(self) -> None:
        for s in [self.raw, self.raw2, self.hook_listener, *self.hook_conns]:
            if s is not None:
                s.close()


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="python3.12 -m sim.ethercat", description=__doc__.splitlines()[0])
    p.add_argument("--slaves", default="drive", help="comma-separated slaves: drive or io, with +options")
    p.add_argument("--interface", help="serve frames on this network interface (AF_PACKET)")
    p.add_argument("--secondary", help="the master's secondary port: the far end of the ring (with --ring)")
    p.add_argument("--ring", action="store_true", help="the last slave's port 1 leads back to the master")
    p.add_argument("--hook", help="serve the frame hook on this UNIX seqpacket socket path")
    p.add_argument("--hook-fd", type=int, help="serve the frame hook on this inherited socket")
    p.add_argument("--control", help="JSON-lines control channel on this UNIX socket path")
    p.add_argument("--pcap", help="write every frame in and out to this capture file")
    p.add_argument("--fault", action="append", default=[], help="NAME[:COUNT[:ARG[:INDEX]]] of the segment")
    p.add_argument("--slave-fault", action="append", default=[], help="POSITION:NAME[:COUNT[:ARG[:INDEX]]] of a slave")
    p.add_argument("--reboot-time", type=float, default=0.3, help="seconds a restarting drive stays off the line")
    p.add_argument("--transition", type=parse_transition, default=DEFAULT_TRANSITION_MS,
                   help="MS or LOW-HIGH: how long the slaves take to follow an AL request (tt= of a slave wins)")
    p.add_argument("--echo", action="store_true", help="send every frame back unchanged (a benchmark's baseline)")
    p.add_argument("--duration", type=float, default=0.0, help="stop after this many seconds (0: no limit)")
    args = p.parse_args(argv)
    from .control import ControlServer
    from .faults import parse_fault

    chain = make_chain(args.slaves, drive_args={"reboot_time": args.reboot_time}, transition_ms=args.transition)
    for text in args.fault:
        chain.faults.arm(*parse_fault(text))
    for text in args.slave_fault:
        position, _, rest = text.partition(":")
        chain.slave(int(position)).faults.arm(*parse_fault(rest))
    if args.pcap:
        chain.pcap = PcapWriter(args.pcap)
    chain.ring = args.ring
    server = Server(chain, interface=args.interface, hook_path=args.hook, hook_fd=args.hook_fd,
                    secondary=args.secondary)
    server.echo = args.echo
    control = ControlServer(server, args.control).start() if args.control else None
    try:
        if args.interface:
            print(f"interface {args.interface}")
        if args.secondary:
            print(f"secondary {args.secondary}")
        if args.hook:
            print(f"hook {args.hook}")
        if args.control:
            print(f"control {args.control}")
        print(f"slaves {len(chain.slaves)}")
        print("ready", flush=True)
        deadline = time.monotonic() + args.duration if args.duration > 0 else None
        server.serve(deadline, os.getppid())
    finally:
        if control is not None:
            control.stop()
        server.close()
        if chain.pcap is not None:
            chain.pcap.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
