"""The simulated EtherCAT segment in process: addressing and working counters, frames as a real line
returns them, the SII EEPROM interface, the AL state machine, the mailbox and its protocols, process data,
distributed clocks and the fault switches. The master here is plain bytes (ethercat_client.py)."""

import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from sim import constants as C
from sim import ethercat as E
from sim import ethercat_mailbox as MB
from sim import ethercat_sii as SII
from sim import wire
from sim.control import ControlClient
from sim.ethercat_client import Datagram, Master, build_frame, parse_frame
from sim.process import TESTS_DIR

D1, D2, IO = 0x1001, 0x1002, 0x1003
COE, FOE, SOE, EOE = MB.MBX_COE, MB.MBX_FOE, MB.MBX_SOE, MB.MBX_EOE


def sdo(cmd: int, index: int, sub: int, data: bytes = bytes(4)) -> bytes:
    return struct.pack("<HBHB", 0x2000, cmd, index, sub) + data


class HeldClock:
    """A clock of the chain or of a drive that moves only when the test moves it (seconds)."""

    def __init__(self) -> None:
        self.now = 1000.0

    def __call__(self) -> float:
        return self.now

    def ns(self) -> int:
        return int(self.now * 1e9)


def two_terminals_in_op(test: unittest.TestCase, clock_ns: list) -> tuple:
    """Two I/O terminals with 30 ms watchdogs brought to OP, on a segment clock the test moves (ns)."""
    chain = E.make_chain("io+wd=30,io+wd=30", transition_ms=0, clock=lambda: clock_ns[0] / 1e9,
                         clock_ns=lambda: clock_ns[0])
    m = Master(chain.process)
    m.assign_addresses(2)
    for station, log in ((D1, 0), (D2, 1)):
        m.request_state(station, 2)
        m.fpwr(station, 0x0600, struct.pack("<IHBBHBBB3x", log, 1, 0, 7, 0x0F00, 0, 2, 1))
        m.fpwr(station, 0x0810, struct.pack("<HHBBBB", 0x0F00, 1, 0x44, 0, 1, 0) +
               struct.pack("<HHBBBB", 0x1000, 1, 0, 0, 1, 0))
        m.request_state(station, 4)
    m.one(E.LWR, 0, 0, b"\x01\x02")
    test.assertEqual((m.request_state(D1, 8), m.request_state(D2, 8)), (8, 8))
    return chain, m


class Segment(unittest.TestCase):
    """A line of two drives and an I/O terminal with station addresses 0x1001-0x1003, whose slaves follow
    every AL request at once (the time they take is the Transitions tests')."""

    slaves = "drive,drive,io"

    def setUp(self):
        self.chain = E.make_chain(self.slaves, transition_ms=0)
        self.m = Master(self.chain.process)
        self.m.assign_addresses(len(self.chain.slaves))

    def esc(self, station: int) -> E.Esc:
        return self.chain.slaves[station - 0x1001]

    def to_pre_op(self, station: int = D1) -> None:
        self.m.setup_mailbox(station)
        self.assertEqual(self.m.request_state(station, 2), 2)

    def coe(self, payload: bytes, station: int = D1) -> bytes:
        answer = self.m.mbx_exchange(station, COE, payload)
        self.assertIsNotNone(answer, "no mailbox answer")
        self.assertEqual(answer[0], COE)
        return answer[1]

    def program_process_data(self, station: int, out_log: int, out_len: int, in_log: int, in_len: int,
                             sm2=(0x1800, 0x64), sm3=(0x1C00, 0x20)) -> None:
        fmmus = b""
        if out_len:
            fmmus += struct.pack("<IHBBHBBB3x", out_log, out_len, 0, 7, sm2[0], 0, 2, 1)
        if in_len:
            fmmus += struct.pack("<IHBBHBBB3x", in_log, in_len, 0, 7, sm3[0], 0, 1, 1)
        self.m.fpwr(station, 0x0600, fmmus)
        self.m.fpwr(station, 0x0810, struct.pack("<HHBBBB", sm2[0], out_len, sm2[1], 0, 1 if out_len else 0, 0)
                    + struct.pack("<HHBBBB", sm3[0], in_len, sm3[1], 0, 1 if in_len else 0, 0))


class Frames(Segment):
    def test_every_command_answers_with_the_working_counter_of_a_line(self):
        cases = [  # command, ADP, ADO, data, expected working counter, ADP coming back
            (E.NOP, 0, 0x0000, bytes(2), 0, 0),
            (E.BRD, 0, 0x0000, bytes(2), 3, 3),
            (E.BWR, 0, 0x0F80, b"\x01\x02", 3, 3),
            (E.BRW, 0, 0x0F80, b"\x03\x04", 9, 3),
            (E.APRD, 0x0000, 0x0010, bytes(2), 1, 3),
            (E.APRD, 0xFFFE, 0x0010, bytes(2), 1, 1),
            (E.APRD, 0xFFFD, 0x0010, bytes(2), 0, 0),
            (E.APWR, 0xFFFF, 0x0F80, b"\x05\x06", 1, 2),
            (E.APRW, 0xFFFF, 0x0F80, b"\x07\x08", 3, 2),
            (E.FPRD, D2, 0x0010, bytes(2), 1, D2),
            (E.FPRD, 0x2222, 0x0010, b"\xAA\xBB", 0, 0x2222),
            (E.FPWR, IO, 0x0F80, b"\x09\x0A", 1, IO),
            (E.FPRW, D1, 0x0F80, b"\x0B\x0C", 3, D1),
            (E.ARMW, 0xFFFF, 0x0F82, b"\x11\x22", 3, 2),
            (E.FRMW, D1, 0x0F82, b"\x33\x44", 3, D1),
        ]
        for cmd, adp, ado, data, wkc, adp_back in cases:
            with self.subTest(E.COMMAND_NAMES[cmd], adp=adp):
                d = self.m.one(cmd, adp, ado, data)
                self.assertEqual((d.wkc, d.adp), (wkc, adp_back))
        self.assertEqual(self.m.fprd(0x2222, 0x0010, 2).data, bytes(2))        # nobody: data as sent (zeros)
        self.assertEqual(self.m.one(E.FPRD, 0x2222, 0, b"\xAA\xBB").data, b"\xAA\xBB")
        self.assertEqual(self.m.one(E.APRD, 0xFFFE, 0x0010, bytes(2)).data, struct.pack("<H", IO))
        # Read-write hands back the old content and keeps the new one; ARMW spreads the addressed slave's value.
        self.assertEqual(self.m.one(E.FPRW, D1, 0x0F80, b"\x55\x66").data, b"\x0B\x0C")
        self.assertEqual(self.m.fprd(D1, 0x0F80, 2).data, b"\x55\x66")
        self.m.fpwr(D1, 0x0F82, b"\xA5\x5A")
        self.m.one(E.FRMW, D1, 0x0F82, bytes(2))
        self.assertEqual([self.m.fprd(s, 0x0F82, 2).data for s in (D1, D2, IO)], [b"\xA5\x5A"] * 3)

    def test_a_broadcast_read_combines_the_slaves_values(self):
        self.to_pre_op(D2)
        d = self.m.one(E.BRD, 0, 0x0130, bytes(2))
        self.assertEqual((d.wkc, d.data), (3, b"\x03\x00"))   # INIT | PRE-OP as every slave ORs its state in

    def test_answers_come_back_in_order_padded_and_from_a_changed_source(self):
        frame = build_frame([Datagram(E.APRD, 0, 0x0010, bytes(2), index=7)])
        self.assertEqual(len(frame), 30)
        answer = self.chain.process(frame)[0]
        self.assertEqual(len(answer), E.MIN_FRAME)
        self.assertEqual(answer[6:12], b"\x03\x01\x01\x01\x01\x01")
        self.assertEqual(answer[:6], b"\xff" * 6)
        self.assertEqual(struct.unpack_from("<H", answer, 14)[0], 0x1000 | 14)   # the datagram's length, not 46
        (d,) = parse_frame(answer)
        self.assertEqual((d.index, d.wkc, d.data), (7, 1, struct.pack("<H", D1)))
        several = [Datagram(E.FPRD, s, 0x0010, bytes(2), index=i) for i, s in enumerate((IO, D1, 0x7777, D2))]
        back = self.m.exchange(several)
        self.assertEqual([(d.index, d.wkc, d.data) for d in back],
                         [(0, 1, struct.pack("<H", IO)), (1, 1, struct.pack("<H", D1)), (2, 0, bytes(2)),
                          (3, 1, struct.pack("<H", D2))])
        self.assertEqual(self.chain.process(b"\x00" * 14), [])                  # not EtherCAT: nothing comes back

    def test_frame_faults(self):
        frame = build_frame([Datagram(E.BRD, 0, 0, bytes(2), index=1)])
        second = build_frame([Datagram(E.BRD, 0, 0, bytes(2), index=2)])
        self.chain.faults.arm("drop_frame", 1)
        self.assertEqual(self.chain.process(frame), [])
        self.chain.faults.arm("duplicate_frame", 1)
        self.assertEqual(len(self.chain.process(frame)), 2)
        self.chain.faults.arm("late_frame", 1)
        self.assertEqual(self.chain.process(frame), [])
        late = self.chain.process(second)
        self.assertEqual([parse_frame(f)[0].index for f in late], [1, 2])
        self.chain.faults.arm("frame_length", 1, 100)
        lying = self.chain.process(frame)[0]
        self.assertEqual(struct.unpack_from("<H", lying, 14)[0] & 0x7FF, 14 + 100)
        self.assertGreater(14 + 100 + 16, len(lying))
        self.assertEqual(len(self.chain.process(frame)), 1)

    def test_a_slave_drops_out_comes_back_reset_and_may_lose_its_address(self):
        self.to_pre_op(D2)
        self.chain.control({"op": "drop_out", "slave": 2})
        self.assertEqual(self.m.one(E.BRD, 0, 0, bytes(2)).wkc, 2)
        self.assertEqual(self.m.fprd(IO, 0x0010, 2).wkc, 1)
        self.assertEqual(self.m.one(E.APRD, 0xFFFF, 0x0010, bytes(2)).data, struct.pack("<H", IO))
        self.chain.control({"op": "come_back", "slave": 2})
        self.assertEqual(self.m.one(E.BRD, 0, 0, bytes(2)).wkc, 3)
        self.assertEqual(self.m.fprd(D2, 0x0010, 2).wkc, 0)                   # power-on: no address, INIT
        self.assertEqual(self.m.one(E.APRD, 0xFFFF, 0x0130, bytes(2)).data, b"\x01\x00")
        self.chain.control({"op": "lose_address", "slave": 3})
        self.assertEqual(self.m.fprd(IO, 0x0010, 2).wkc, 0)
        self.assertEqual(self.m.one(E.APRD, 0xFFFE, 0x0010, bytes(2)).data, bytes(2))
        # A drop-out for a time, on a chain clock that only the test moves: gone until its end, back at it.
        clock = HeldClock()
        self.chain.clock, self.chain.clock_ns = clock, clock.ns
        start = clock.now
        self.chain.control({"op": "drop_out", "slave": 1, "seconds": 0.05})
        self.assertEqual(self.m.one(E.BRD, 0, 0, bytes(2)).wkc, 2)
        clock.now = start + 0.049
        self.assertEqual(self.m.one(E.BRD, 0, 0, bytes(2)).wkc, 2)
        clock.now = start + 0.05
        self.assertEqual(self.m.one(E.BRD, 0, 0, bytes(2)).wkc, 3)

    def test_a_cut_line_takes_the_slaves_behind_it_off_and_gives_them_back_as_they_were(self):
        # On the segment's own clock, which only the test moves: the outputs come every 10 ms however busy
        # the machine is, and the 30 ms watchdogs trip only behind the cut.
        now = [10 ** 12]
        chain, m = two_terminals_in_op(self, now)

        def wkc(cmd: int, address: int, data: bytes) -> int | None:
            frames = chain.process(build_frame([Datagram(cmd, 0, address, data)]))
            return parse_frame(frames[0])[0].wkc if frames else None

        cases = [  # cut in front of, working counter of a broadcast read meanwhile (None: nothing comes back)
            (2, 1),
            (1, None),
        ]
        for position, during in cases:
            with self.subTest(cut=position):
                chain.control({"op": "cut_line", "slave": position, "ms": 60})
                self.assertEqual(wkc(E.BRD, 0x0130, bytes(2)), during)
                for _ in range(8):                     # the outputs keep the slave in front of the cut in OP
                    wkc(E.LWR, 0, b"\x01\x02")
                    now[0] += 10_000_000
                self.assertEqual(m.one(E.BRD, 0, 0x0130, bytes(2)).wkc, 2)
                for station in (D1, D2):
                    # Still powered: address kept; the slaves that were cut off dropped OP on their watchdog.
                    cut = station - D1 + 1 >= position
                    self.assertEqual(m.read16(station, 0x0130), 0x14 if cut else 8)
                    self.assertEqual(m.read16(station, 0x0134), E.AL_SM_WATCHDOG if cut else 0)
                self.assertEqual([s.power_ons for s in chain.slaves], [1, 1])
                for station in (D1, D2):
                    m.request_state(station, 0x14)
                m.one(E.LWR, 0, 0, b"\x01\x02")
                self.assertEqual((m.request_state(D1, 8), m.request_state(D2, 8)), (8, 8))
        for bad in (0, -5, E.MAX_CUT_MS + 1):
            with self.subTest(ms=bad), self.assertRaises(ValueError):
                chain.control({"op": "cut_line", "slave": 1, "ms": bad})
        with self.assertRaises(ValueError):
            chain.control({"op": "cut_line", "slave": 3, "ms": 10})

    def test_a_ring_brings_frames_back_on_the_other_port_and_a_break_splits_it(self):
        self.chain.ring = True
        brd = build_frame([Datagram(E.BRD, 0, 0x0130, bytes(2))])
        aprd = build_frame([Datagram(E.APRD, 0, 0x0010, bytes(2))])
        cases = [  # broken after, port sent on, frame: (port back, working counter, data) of each answer
            (None, 0, brd, [(1, 3, None)]),
            (None, 1, brd, [(0, 3, None)]),
            (None, 1, aprd, [(0, 1, struct.pack("<H", IO))]),   # the far end's first slave is the last one
            (1, 0, brd, [(0, 1, None)]),
            (1, 1, brd, [(1, 2, None)]),
            (1, 1, aprd, [(1, 1, struct.pack("<H", IO))]),
            (0, 0, brd, []),
            (3, 1, brd, []),
        ]
        for broken, port, frame, expected in cases:
            with self.subTest(broken=broken, port=port):
                self.chain.broken_after = broken
                got = [(p, parse_frame(f)[0].wkc, parse_frame(f)[0].data if expected[0][2] is not None else None)
                       for p, f in self.chain.process_port(frame, port)] if expected else self.chain.process_port(frame, port)
                self.assertEqual(got, expected)
        self.chain.control({"op": "mend_ring"})
        self.assertIsNone(self.chain.broken_after)
        self.chain.ring = False
        self.assertEqual(self.chain.process_port(brd, 1), [])

    def test_dc_receive_times_follow_the_line(self):
        self.m.one(E.BWR, 0, 0x0900, bytes(4))
        times = [struct.unpack("<IIII", self.m.fprd(s, 0x0900, 16).data) for s in (D1, D2, IO)]
        delays = [(t[1] - t[0]) & 0xFFFFFFFF for t in times[:2]]
        self.assertGreater(delays[0], delays[1])                             # the first slave sees the longest round trip
        self.assertEqual(times[2][1], 0)                                     # the last slave's port 1 is closed
        self.assertEqual(self.m.fprd(D1, 0x0008, 2).data[0] & 0x04, 0x04)
        dl = [self.m.read16(s, 0x0110) for s in (D1, D2, IO)]
        open_ports = [sum(1 for p in range(4) if (v >> (8 + 2 * p)) & 3 == 2) for v in dl]
        self.assertEqual(open_ports, [2, 2, 1])
        self.m.fpwr(D2, 0x0920, struct.pack("<q", 5_000_000_000))
        t1 = struct.unpack("<Q", self.m.fprd(D1, 0x0910, 8).data)[0]
        t2 = struct.unpack("<Q", self.m.fprd(D2, 0x0910, 8).data)[0]
        self.assertGreater(t2, t1)
        d = self.m.one(E.FRMW, D1, 0x0910, bytes(8))
        self.assertEqual(d.wkc, 3)
        self.assertNotEqual(d.data, bytes(8))


class Eeprom(Segment):
    slaves = "drive,drive+sii8,io"

    def test_identity_and_categories_read_through_the_interface(self):
        for station, size in ((D1, 4), (D2, 8)):
            with self.subTest(station=hex(station)):
                self.assertEqual(bool(self.m.read16(station, 0x0502) & 0x40), size == 8)
                self.assertEqual(len(self.m.sii_read(station, 0x08)), size)
        image = self.m.sii_bytes(D1, 0, 0x400)
        self.assertEqual(image, bytes(self.esc(D1).sii[:0x800]))
        self.assertEqual(SII.crc8(image[:14]), image[14])
        vendor, product = struct.unpack_from("<II", image, 0x10)
        self.assertEqual((vendor, product), (C.VENDOR_ID, C.DEFAULT_PRODUCT_CODE))
        self.assertEqual(struct.unpack_from("<HHHHH", image, 0x30), (0x1000, 128, 0x1080, 128, 0x1E))
        self.assertEqual((struct.unpack_from("<H", image, 0x7C)[0] + 1) * 128, 2048)
        cats = dict(SII.categories(image))
        self.assertEqual(cats[SII.CAT_STRINGS][2:2 + cats[SII.CAT_STRINGS][1]], b"Corvane SimDrive")
        self.assertEqual(cats[SII.CAT_GENERAL][5], 0x2F)
        sms = [struct.unpack_from("<HHBBBB", cats[SII.CAT_SM], 8 * i) for i in range(4)]
        self.assertEqual([s[5] for s in sms], [1, 2, 3, 4])
        self.assertEqual(sms[2][1], 6)                                         # controlword + a 32-bit value
        io = dict(SII.categories(self.m.sii_bytes(IO, 0, 0x100)))
        self.assertEqual(struct.unpack_from("<HBB", io[SII.CAT_RXPDO], 0), (0x1600, 1, 2))
        self.assertEqual(struct.unpack_from("<HH", self.m.sii_bytes(IO, 0x18, 2), 0), (0, 0))   # no mailbox

    def test_writes_busy_errors_and_the_pdi_owner(self):
        self.m.fpwr(D1, 0x0508, b"\x34\x12")
        self.m.fpwr(D1, 0x0502, struct.pack("<HI", 0x0201, 0x300))
        self.assertTrue(self.m.read16(D1, 0x0502) & 0x8000)                    # busy at the first poll
        self.assertFalse(self.m.read16(D1, 0x0502) & 0x8000)
        self.assertEqual(self.m.sii_read(D1, 0x300)[:2], b"\x34\x12")
        self.m.fpwr(D1, 0x0502, struct.pack("<HI", 0x0200, 0x300))            # no write enable
        self.m.read16(D1, 0x0502)
        self.assertTrue(self.m.read16(D1, 0x0502) & 0x4000)
        self.m.fpwr(D1, 0x0502, bytes(2))                                      # cleared by an empty command
        self.assertFalse(self.m.read16(D1, 0x0502) & 0x7800)
        self.esc(D1).faults.arm("sii_noack", 1)
        self.m.fpwr(D1, 0x0502, struct.pack("<HI", 0x0100, 8))
        self.m.read16(D1, 0x0502)
        self.assertTrue(self.m.read16(D1, 0x0502) & 0x2000)
        self.esc(D1).faults.arm("sii_busy", 1, 5)
        self.m.fpwr(D1, 0x0502, struct.pack("<HI", 0x0100, 8))
        self.assertEqual(sum(bool(self.m.read16(D1, 0x0502) & 0x8000) for _ in range(10)), 6)
        self.m.fpwr(D1, 0x0500, b"\x01")                                       # offered to the PDI
        self.assertEqual(self.m.fprd(D1, 0x0501, 1).data, b"\x01")
        self.m.fpwr(D1, 0x0502, struct.pack("<HI", 0x0100, 0x0A))
        self.assertNotEqual(self.m.fprd(D1, 0x0508, 4).data, struct.pack("<I", C.DEFAULT_PRODUCT_CODE))
        self.m.fpwr(D1, 0x0500, b"\x02")
        self.m.fpwr(D1, 0x0500, b"\x00")
        self.assertEqual(self.m.sii_read(D1, 0x0A)[:4], struct.pack("<I", C.DEFAULT_PRODUCT_CODE))


class States(Segment):
    def test_transitions_and_refusals(self):
        steps = [  # station, AL control written, AL status and AL status code read afterwards
            (D1, 0x02, 0x11, E.AL_INVALID_MAILBOX),   # PRE-OP without mailbox sync managers
            (D1, 0x02, 0x11, E.AL_INVALID_MAILBOX),   # no acknowledge: nothing moves
            (D1, 0x11, 0x01, 0),                      # acknowledged
            (D1, "mailbox", 0x01, 0),
            (D1, 0x02, 0x02, 0),
            (D1, 0x08, 0x12, E.AL_INVALID_STATE_CHANGE),
            (D1, 0x12, 0x02, 0),
            (D1, 0x03, 0x12, E.AL_INVALID_STATE_CHANGE),   # BOOT only from INIT
            (D1, 0x15, 0x12, E.AL_UNKNOWN_STATE),
            (D1, 0x14, 0x12, E.AL_INVALID_OUTPUTS),   # no process-data sync managers
            (D1, 0x11, 0x01, 0),
            (D1, 0x03, 0x03, 0),
            (D1, 0x02, 0x13, E.AL_INVALID_STATE_CHANGE),
            (D1, 0x01, 0x11, E.AL_INVALID_STATE_CHANGE),   # down to INIT, still waiting for the acknowledge
            (D1, 0x11, 0x01, 0),
            (IO, 0x02, 0x02, 0),                      # no mailbox to check
            (IO, 0x04, 0x12, E.AL_INVALID_OUTPUTS),
        ]
        for i, (station, control, status, code) in enumerate(steps):
            with self.subTest(step=i, station=hex(station), control=control):
                if control == "mailbox":
                    self.m.setup_mailbox(station)
                else:
                    self.m.fpwr(station, 0x0120, struct.pack("<H", control))
                st, _, al_code = struct.unpack("<HHH", self.m.fprd(station, 0x0130, 6).data)
                self.assertEqual((hex(st), hex(al_code)), (hex(status), hex(code)))

    def test_an_error_stays_until_acknowledged_and_holds_the_slave_below(self):
        chain = E.make_chain("drive+wd=30", transition_ms=0)
        m = Master(chain.process)
        m.assign_addresses(1)
        self.m, self.chain = m, chain
        self.to_pre_op(D1)
        self.program_process_data(D1, 0, 6, 6, 6)
        self.assertEqual(m.request_state(D1, 4), 4)
        m.one(E.LRW, 0, 0, bytes(12))
        self.assertEqual(m.request_state(D1, 8), 8)
        time.sleep(0.05)                                   # no process data: the watchdog drops OP
        wd = E.AL_SM_WATCHDOG
        steps = [  # AL control written, AL status and AL status code read afterwards
            (None, 0x14, wd),
            (0x08, 0x14, wd),      # higher: ignored
            (0x04, 0x14, wd),      # the same state: ignored
            (0x02, 0x12, wd),      # lower: carried out, the indicator and its code go along
            (0x04, 0x12, wd),
            (0x01, 0x11, wd),
            (0x02, 0x11, wd),      # INIT without the acknowledge never leaves INIT
            (0x07, 0x11, wd),      # not even an unknown state is refused anew
            (0x12, 0x02, 0),       # acknowledged together with the request: cleared and carried out
            (0x01, 0x01, 0),
            (0x08, 0x11, E.AL_INVALID_STATE_CHANGE),
            (0x11, 0x01, 0),       # the acknowledge alone clears
        ]
        for i, (control, status, code) in enumerate(steps):
            with self.subTest(step=i, control=control):
                if control is not None:
                    m.fpwr(D1, 0x0120, struct.pack("<H", control))
                st, _, al_code = struct.unpack("<HHH", m.fprd(D1, 0x0130, 6).data)
                self.assertEqual((hex(st), hex(al_code)), (hex(status), hex(code)))

    def test_boot_switches_the_drive_to_its_bootloader(self):
        drive = self.esc(D1).app.drive
        self.m.setup_mailbox(D1)
        self.assertEqual(self.m.request_state(D1, 3), 3)
        self.assertEqual(drive.mode, "bootloader")
        self.assertEqual(self.m.request_state(D1, 1), 1)
        self.assertEqual(drive.mode, "firmware")

    def test_op_needs_outputs_first_and_a_refusal_fault(self):
        self.to_pre_op(D1)
        self.program_process_data(D1, 0, 6, 6, 6)
        self.assertEqual(self.m.request_state(D1, 4), 4)
        self.assertEqual(self.m.request_state(D1, 8), 0x14)
        self.assertEqual(self.m.read16(D1, 0x0134), E.AL_NO_VALID_OUTPUTS)
        self.assertEqual(self.m.request_state(D1, 0x14), 4)
        self.m.one(E.LRW, 0, 0, bytes(12))
        self.assertEqual(self.m.request_state(D1, 8), 8)
        self.esc(D1).faults.arm("refuse_state", 1, 0x001A, index=8)
        self.assertEqual(self.m.request_state(D1, 4), 4)
        self.assertEqual(self.m.request_state(D1, 8), 0x14)
        self.assertEqual(self.m.read16(D1, 0x0134), 0x001A)


class Transitions(unittest.TestCase):
    """Slaves that take their time to follow an AL request, on a clock the test moves."""

    def setUp(self):
        self.now_ns = 0
        self.chain = E.make_chain("drive,io+tt=0-500", transition_ms=50, clock=lambda: self.now_ns / 1e9,
                                  clock_ns=lambda: self.now_ns)
        self.m = Master(self.chain.process)
        self.m.assign_addresses(2)
        self.m.setup_mailbox(D1)

    def status(self, station: int = D1) -> tuple[str, str]:
        st, _, code = struct.unpack("<HHH", self.m.fprd(station, 0x0130, 6).data)
        return hex(st), hex(code)

    def test_the_old_state_shows_until_the_time_has_passed_and_a_new_request_replaces_a_pending_one(self):
        steps = [  # ms after the start, AL control written then (or None), AL status and code read then
            (0, 0x02, 0x01, 0),
            (49, None, 0x01, 0),                         # PRE-OP asked for: still INIT
            (50, None, 0x02, 0),
            (60, 0x08, 0x02, 0),                         # not allowed from PRE-OP: the refusal takes its time too
            (110, None, 0x12, E.AL_INVALID_STATE_CHANGE),
            (120, 0x04, 0x12, E.AL_INVALID_STATE_CHANGE),  # no acknowledge: ignored once handled
            (170, 0x12, 0x12, E.AL_INVALID_STATE_CHANGE),  # the acknowledge is the application's work as well
            (200, 0x11, 0x12, E.AL_INVALID_STATE_CHANGE),  # ... and a new request replaces it, its time anew
            (249, None, 0x12, E.AL_INVALID_STATE_CHANGE),
            (250, None, 0x01, 0),
        ]
        for ms, control, status, code in steps:
            with self.subTest(ms=ms, control=control):
                self.now_ns = ms * 1_000_000
                if control is not None:
                    self.m.fpwr(D1, 0x0120, struct.pack("<H", control))
                self.assertEqual(self.status(), (hex(status), hex(code)))
        seen = self.chain.control({"op": "state"})["slaves"][0]
        self.assertEqual((seen["requests"], seen["acknowledges"], seen["pending"]), (5, 2, None))

    def test_a_range_draws_each_time_and_the_control_sets_it(self):
        waits = []
        for request in (0x02, 0x01) * 4:
            start = self.now_ns
            self.m.fpwr(IO - 1, 0x0120, struct.pack("<H", request))   # the I/O terminal: 0 to 500 ms
            for ms in range(0, 502):
                self.now_ns = start + ms * 1_000_000
                if int(self.status(IO - 1)[0], 16) == request:
                    break
            waits.append(ms)
        self.assertTrue(all(0 <= w <= 500 for w in waits) and len(set(waits)) > 1, waits)
        self.chain.control({"op": "transition", "ms": 0})
        self.m.fpwr(D1, 0x0120, struct.pack("<H", 0x02))
        self.assertEqual(self.status(), ("0x2", "0x0"))
        for bad in ({"ms": 2001}, {"ms": -1}, {"min_ms": 10, "max_ms": 5}):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                self.chain.control({"op": "transition", **bad})

    def test_the_drive_refuses_its_process_data_objects_while_it_leaves_pre_op(self):
        self.chain.control({"op": "transition", "ms": 0})
        self.assertEqual(self.m.request_state(D1, 2), 2)
        self.chain.control({"op": "transition", "ms": 50})
        clear = sdo(0x2F, 0x1C12, 0, bytes(4))
        self.assertEqual(self.m.mbx_exchange(D1, COE, clear)[1][2], 0x60)
        self.m.fpwr(D1, 0x0120, struct.pack("<H", 0x04))              # on its way to SAFE-OP
        answer = self.m.mbx_exchange(D1, COE, sdo(0x2F, 0x1C12, 0, b"\x01\x00\x00\x00"))[1]
        self.assertEqual(struct.unpack_from("<I", answer, 6)[0], C.ABORT_STATE)
        drive = self.chain.control({"op": "state"})["slaves"][0]
        self.assertEqual((drive["pdo_remaps"], drive["pdo_writes_refused"]), (1, 1))


class ProcessData(Segment):
    def test_logical_datagrams_reach_every_slave_and_count_outputs_twice(self):
        self.to_pre_op(D1)
        self.to_pre_op(D2)
        self.m.request_state(IO, 2)
        # Logical image: D1 out 0-5, D2 out 6-11, IO out 12, D1 in 13-18, D2 in 19-24, IO in 25.
        self.program_process_data(D1, 0, 6, 13, 6)
        self.program_process_data(D2, 6, 6, 19, 6)
        self.program_process_data(IO, 12, 1, 25, 1, sm2=(0x0F00, 0x44), sm3=(0x1000, 0x00))
        for s in (D1, D2, IO):
            self.assertEqual(self.m.request_state(s, 4), 4)
        self.chain.control({"op": "set", "slave": 2, "index": 0x2400, "sub": 4, "value": 0})
        self.chain.control({"op": "set_inputs", "slave": 3, "hex": "5a"})
        outputs = struct.pack("<HI", 0x000F, 0xCAFE) + struct.pack("<HI", 0x0006, 0xBEEF) + b"\x81"
        d = self.m.one(E.LRW, 0, 0, outputs + bytes(13))
        self.assertEqual(d.wkc, 3 * 2 + 3)
        self.assertEqual(d.data[:13], outputs)
        self.assertEqual(d.data[13:15], b"\x50\x02")                          # statusword of D1
        self.assertEqual(d.data[25], 0x5A)
        self.assertEqual(self.esc(D1).app.drive.od.lookup(0x6040, 0).value, 0)   # SAFE-OP takes no outputs
        for s in (D1, D2, IO):
            self.assertEqual(self.m.request_state(s, 8), 8)
        cases = [(E.LRW, 9), (E.LRD, 3), (E.LWR, 3)]
        for cmd, wkc in cases:
            with self.subTest(E.COMMAND_NAMES[cmd]):
                self.assertEqual(self.m.one(cmd, 0, 0, outputs + bytes(13)).wkc, wkc)
        od = self.esc(D1).app.drive.od
        self.assertEqual((od.lookup(0x6040, 0).value, od.lookup(0x2400, 4).value), (0x000F, 0xCAFE))
        self.assertEqual(self.chain.control({"op": "get", "slave": 2, "index": 0x2400, "sub": 4})["value"], 0xBEEF)
        self.assertEqual(self.chain.control({"op": "process", "slave": 3})["outputs"], "81")
        self.assertEqual(self.m.one(E.LRD, 100, 0, bytes(4)).wkc, 0)          # nobody maps that range
        self.assertEqual(self.m.one(E.LRD, 11, 0, bytes(4)).data, bytes(2) + b"\x50\x02")   # LRD leaves outputs alone

    def test_the_process_data_watchdog_drops_op(self):
        chain = E.make_chain("io+wd=30", transition_ms=0)
        m = Master(chain.process)
        m.assign_addresses(1)
        m.request_state(D1, 2)
        m.fpwr(D1, 0x0600, struct.pack("<IHBBHBBB3x", 0, 1, 0, 7, 0x0F00, 0, 2, 1))
        m.fpwr(D1, 0x0810, struct.pack("<HHBBBB", 0x0F00, 1, 0x44, 0, 1, 0) + struct.pack("<HHBBBB", 0x1000, 1, 0, 0, 1, 0))
        m.request_state(D1, 4)
        m.one(E.LWR, 0, 0, b"\x01")
        self.assertEqual(m.request_state(D1, 8), 8)
        time.sleep(0.05)
        self.assertEqual(m.read16(D1, 0x0130), 0x14)
        self.assertEqual(m.read16(D1, 0x0134), E.AL_SM_WATCHDOG)

    def test_the_watchdog_and_a_cut_line_see_a_frame_at_its_arrival_not_at_its_handling(self):
        # On an interface the segment hands each frame its time of arrival; a simulator that got round to
        # the frames late (a busy machine) must not take the wait for a gap in the master's outputs.
        now = [10 ** 12]
        chain, m = two_terminals_in_op(self, now)
        outputs = build_frame([Datagram(E.LWR, 0, 0, b"\x01\x02")])
        ms = 1_000_000

        # Outputs that came every 10 ms for 200 ms, all handled only at the end: no gap, both stay in OP.
        start = now[0]
        now[0] += 200 * ms
        for i in range(1, 21):
            self.assertEqual(len(chain.process_port(outputs, 0, start + i * 10 * ms)), 1)
        self.assertEqual((m.read16(D1, 0x0130), m.read16(D2, 0x0130)), (8, 8))
        # A time of arrival never lies ahead of the segment's clock: taken for now.
        self.assertEqual(len(chain.process_port(outputs, 0, now[0] + 500 * ms)), 1)
        self.assertEqual((m.read16(D1, 0x0130), m.read16(D2, 0x0130)), (8, 8))

        # A line cut in front of the terminal for 100 ms: a frame that came before the cut, handled after
        # it began, passed both slaves; one that came during it reaches only the first.
        before = now[0]
        now[0] += 5 * ms
        chain.control({"op": "cut_line", "slave": 2, "ms": 100})
        brd = build_frame([Datagram(E.BRD, 0, 0x0130, bytes(2))])
        self.assertEqual(parse_frame(chain.process_port(brd, 0, before + 1 * ms)[0][1])[0].wkc, 2)
        now[0] += 10 * ms
        self.assertEqual(parse_frame(chain.process_port(brd, 0, now[0] - 2 * ms)[0][1])[0].wkc, 1)

        # A real gap in the outputs' arrivals, longer than the watchdog, trips it, however the frames
        # were handled: here the first slave's, behind no cut (the terminal behind the cut trips as well).
        start = now[0]
        now[0] += 60 * ms
        chain.process_port(outputs, 0, start + 50 * ms)
        self.assertEqual(m.read16(D1, 0x0130), 0x14)
        self.assertEqual(m.read16(D1, 0x0134), E.AL_SM_WATCHDOG)
        self.assertEqual([s.watchdog_trips for s in chain.slaves], [1, 1])

    def test_the_watchdog_runs_from_the_answer_to_the_last_outputs(self):
        # A master sends its next outputs once the answer to the last ones is back. A simulator that got
        # round to a frame late held the master up that long: the wait is no gap in the outputs; a gap
        # after the answer went back is.
        now = [10 ** 12]
        chain, m = two_terminals_in_op(self, now)
        outputs = build_frame([Datagram(E.LWR, 0, 0, b"\x01\x02")])
        ms = 1_000_000
        cases = [  # handled this long after its arrival, the next outputs this long after that: tripped
            (80, 1, False),
            (80, 25, False),
            (0, 40, True),
            (80, 40, True),
        ]
        for late, gap, tripped in cases:
            with self.subTest(late=late, gap=gap):
                for station in (D1, D2):
                    m.request_state(station, 0x18)       # back to OP, the error acknowledged
                self.assertEqual(len(chain.process_port(outputs, 0, now[0])), 1)
                arrived = now[0]
                now[0] += late * ms
                self.assertEqual(len(chain.process_port(outputs, 0, arrived)), 1)
                now[0] += gap * ms
                chain.process_port(outputs, 0, now[0])
                self.assertEqual((m.read16(D1, 0x0130), m.read16(D2, 0x0130)), (0x14, 0x14) if tripped else (8, 8))

    def test_a_cut_until_the_watchdogs_tripped_outlasts_a_late_simulator(self):
        # The outputs before the cut handled only long after it began: a cut of 10 ms would be over before
        # the watchdogs could see a gap. Until they tripped it stays, for the slaves that were in OP with a
        # watchdog, also when no frame comes back meanwhile; the answer lists the slaves behind it as they
        # were.
        now = [10 ** 12]
        chain, m = two_terminals_in_op(self, now)
        outputs = build_frame([Datagram(E.LWR, 0, 0, b"\x01\x02")])
        brd = build_frame([Datagram(E.BRD, 0, 0x0130, bytes(2))])
        ms = 1_000_000

        def answered(at: int) -> int | None:
            """The working counter of a broadcast read that came at `at` (None: nothing came back)."""
            frames = chain.process_port(brd, 0, at)
            return parse_frame(frames[0][1])[0].wkc if frames else None

        cases = [  # cut in front of, until the watchdogs tripped, a broadcast read's working counter meanwhile
            (2, False, 1),
            (2, True, 1),
            (1, True, None),
        ]
        for position, until_tripped, cut_wkc in cases:
            with self.subTest(position=position, until_tripped=until_tripped):
                chain.process_port(outputs, 0, now[0])
                for station in (D1, D2):
                    m.request_state(station, 0x18)       # back to OP, the error acknowledged
                before = now[0]
                now[0] += 1 * ms
                answer = chain.control({"op": "cut_line", "slave": position, "ms": 10, "until_tripped": until_tripped})
                self.assertEqual([(s["position"], s["state"]) for s in answer["slaves"]],
                                 [(p, 8) for p in range(position, 3)])
                now[0] += 50 * ms
                chain.process_port(outputs, 0, before)   # came before the cut, handled 51 ms later
                if not until_tripped:
                    self.assertEqual(answered(now[0]), 2, "over before a watchdog could see a gap")
                    self.assertEqual(m.read16(D2, 0x0130), 8)
                    continue
                self.assertEqual(answered(now[0]), cut_wkc)
                now[0] += 35 * ms
                self.assertEqual(answered(now[0]), cut_wkc, "tripped by this frame, still cut for it")
                self.assertEqual(answered(now[0]), 2)
                self.assertEqual(m.read16(D2, 0x0130), 0x14)
        # A slave that was not in OP is not waited for.
        answer = chain.control({"op": "cut_line", "slave": 2, "ms": 10, "until_tripped": True})
        self.assertEqual((answer["slaves"][0]["state"], answer["slaves"][0]["error"]), (4, True))
        now[0] += 11 * ms
        self.assertEqual(answered(now[0]), 2)

    def test_a_terminal_of_single_bits(self):
        chain = E.make_chain("io+obits=5+ibits=3", transition_ms=0)
        image = chain.slaves[0].sii
        pdos = {k: v for k, v in SII.categories(image)}
        rx = pdos[SII.CAT_RXPDO]
        self.assertEqual(struct.unpack_from("<HBB", rx), (0x1600, 5, 2))
        self.assertEqual([rx[8 + 8 * i + 5] for i in range(5)], [1] * 5)
        self.assertEqual(chain.slaves[0].app.process_sizes(), (1, 1))
        self.assertEqual(chain.slaves[0].name, "Corvane IO 3DI 5DO")

    def test_bitwise_fmmu(self):
        self.m.request_state(IO, 2)
        self.m.fpwr(IO, 0x0600, struct.pack("<IHBBHBBB3x", 0x100, 1, 3, 6, 0x0F00, 0, 2, 1))
        self.m.one(E.LWR, 0x100, 0, b"\xFF")
        self.assertEqual(self.m.fprd(IO, 0x0F00, 1).data, b"\x0F")            # bits 3-6 to bits 0-3


class Mailbox(Segment):
    def setUp(self):
        super().setUp()
        self.to_pre_op(D1)

    def test_only_a_whole_write_fills_the_mailbox_and_a_repeated_counter_is_dropped(self):
        upload = sdo(0x40, 0x1000, 0)
        self.m.mbx_write(D1, COE, upload, whole=False)
        self.assertIsNone(self.m.mbx_read(D1, polls=2))
        self.assertEqual(self.m.fprd(D1, 0x1080, 128).wkc, 0)                # an empty read mailbox is not read
        self.assertEqual(self.m.mbx_write(D1, COE, upload, counter=3), 1)
        self.assertIsNotNone(self.m.mbx_read(D1))
        self.m.mbx_write(D1, COE, upload, counter=3)
        self.assertIsNone(self.m.mbx_read(D1, polls=2))
        self.m.mbx_write(D1, COE, upload, counter=0)
        self.m.mbx_write(D1, COE, upload, counter=0)
        self.assertIsNotNone(self.m.mbx_read(D1))
        self.assertIsNotNone(self.m.mbx_read(D1))
        self.assertEqual(self.esc(D1).mailbox.duplicates, 1)
        self.assertEqual(self.m.fpwr(D1, 0x1080, bytes(128)).wkc, 0)          # the read mailbox takes no writes

    def test_repeat_request_gives_the_last_answer_again(self):
        answer = self.coe(sdo(0x40, 0x1000, 0))
        word = self.m.read16(D1, 0x080D) ^ 0x0200
        self.m.fpwr(D1, 0x080D, struct.pack("<H", word))
        self.assertEqual(self.m.fprd(D1, 0x080F, 1).data[0] & 0x02, 0x02)
        again = self.m.mbx_read(D1)
        self.assertEqual(again, (COE, answer))

    def test_error_reply_and_emergency(self):
        self.assertEqual(self.m.mbx_exchange(D1, 0x0F, b"\x00\x00"), (0, struct.pack("<HH", 1, 2)))
        self.m.mbx_write(D1, COE, b"", counter=None)
        lying = struct.pack("<HHBB", 200, 0, 0, COE | (self.m.next_counter() << 4)).ljust(128, b"\x00")
        self.m.fpwr(D1, 0x1000, lying)
        self.assertEqual(self.m.mbx_read(D1), (0, struct.pack("<HH", 1, 6)))   # the empty CoE message: too short
        self.assertEqual(self.m.mbx_read(D1), (0, struct.pack("<HH", 1, 8)))
        self.esc(D1).faults.arm("emergency", 1, 0x2310)
        self.m.mbx_write(D1, COE, sdo(0x40, 0x1000, 0))
        first, second = self.m.mbx_read(D1), self.m.mbx_read(D1)
        self.assertEqual(first[1][:5], struct.pack("<HHB", 0x1000, 0x2310, 1))
        self.assertEqual(second[1][2], 0x43)
        self.chain.control({"op": "emergency", "slave": 1, "code": 0x5000})
        self.assertEqual(self.m.mbx_read(D1)[1][2:4], b"\x00\x50")

    def test_mailbox_length_lie(self):
        self.esc(D1).faults.arm("mbx_length", 1, 300)
        self.m.mbx_write(D1, COE, sdo(0x40, 0x1000, 0))
        raw = self.m.fprd(D1, 0x1080, 128).data
        self.assertEqual(struct.unpack_from("<H", raw)[0], 10 + 300)


class Coe(Segment):
    slaves = "drive+objs=1100,drive,io"

    def setUp(self):
        super().setUp()
        self.to_pre_op(D1)
        self.drive = self.esc(D1).app.drive

    def upload(self, index: int, sub: int, ca: bool = False) -> bytes:
        answer = self.coe(sdo(0x50 if ca else 0x40, index, sub))
        cmd = answer[2]
        self.assertEqual(struct.unpack_from("<H", answer)[0] >> 12, 3, answer.hex())
        if cmd & 0x02:
            return answer[6:6 + 4 - ((cmd >> 2) & 3)]
        size = struct.unpack_from("<I", answer, 6)[0]
        data = bytearray(answer[10:])
        toggle = 0
        for _ in range(2000):                   # bounded: a slave that stops sending data fails the test
            if len(data) >= size:
                break
            seg = self.coe(struct.pack("<HB", 0x2000, 0x60 | toggle) + bytes(7))
            self.assertEqual(seg[2] & 0xE0, 0x00)
            self.assertEqual(seg[2] & 0x10, toggle)
            data += seg[3:3 + 7 - ((seg[2] >> 1) & 7)] if seg[2] & 1 and len(seg) == 10 else seg[3:]
            toggle ^= 0x10
            if seg[2] & 1:
                break
        return bytes(data)

    def test_uploads_of_every_size_class(self):
        cases = [  # index, sub, complete access, expected bytes
            (0x1000, 0, False, struct.pack("<I", C.FIRMWARE_DEVICE_TYPE)),
            (0x6041, 0, False, struct.pack("<H", 0x0250)),
            (0x1008, 0, False, b"Corvane SimDrive"),
            (0x2512, 0, False, bytes(wire_pattern(2, 240))),
            (0x2517, 0, False, bytes(wire_pattern(7, 500))),
            (0x1018, 0, True, bytes([4, 0]) + struct.pack("<IIII", C.VENDOR_ID, C.DEFAULT_PRODUCT_CODE, 0x00010000,
                                                             int.from_bytes(bytes(range(0xA1, 0xA5)), "little"))),
            (0x1C12, 1, True, struct.pack("<H", 0x1600)),
            (0x1600, 0, True, bytes([2, 0]) + struct.pack("<II", 0x60400010, 0x24000420)),
        ]
        for index, sub, ca, expected in cases:
            with self.subTest(index=hex(index), ca=ca):
                self.assertEqual(self.upload(index, sub, ca), expected)

    def test_aborts(self):
        cases = [  # request, abort code
            (sdo(0x40, 0x7777, 0), C.ABORT_NO_OBJECT),
            (sdo(0x40, 0x1018, 9), C.ABORT_NO_SUBINDEX),
            (sdo(0x2B, 0x1000, 0, b"\x01\x02\x00\x00"), C.ABORT_READ_ONLY),
            (sdo(0x2F, 0x2500, 2, b"\x01\x00\x00\x00"), C.ABORT_LENGTH_MISMATCH),
            (sdo(0x50, 0x1008, 0), C.ABORT_UNSUPPORTED_ACCESS),
            (sdo(0x60, 0x1000, 0), MB.ABORT_UNKNOWN_COMMAND),     # a segment without a transfer
            (sdo(0x2B, 0x1C12, 1, b"\x00\x16\x00\x00"), MB.ABORT_SUB0_NOT_ZERO),
        ]
        for request, code in cases:
            with self.subTest(request=request.hex()):
                answer = self.coe(request)
                self.assertEqual((answer[2], struct.unpack_from("<I", answer, 6)[0]), (0x80, code))
        self.esc(D1).faults.arm("sdo_abort", 1, 0x08000020, index=0x6041)
        self.assertEqual(self.upload(0x1000, 0), struct.pack("<I", C.FIRMWARE_DEVICE_TYPE))
        answer = self.coe(sdo(0x40, 0x6041, 0))
        self.assertEqual(struct.unpack_from("<I", answer, 6)[0], 0x08000020)

    def test_downloads_expedited_normal_and_segmented(self):
        answer = self.coe(sdo(0x2F, 0x2500, 1, b"\x7F\x00\x00\x00"))
        self.assertEqual(answer[2], 0x60)
        self.assertEqual(self.drive.od.lookup(0x2500, 1).value, 0x7F)
        text = b"a longer text"
        self.coe(struct.pack("<HBHBI", 0x2000, 0x21, 0x2502, 0, len(text)) + text)
        self.assertEqual(self.drive.od.lookup(0x2502, 0).value, text)
        blob = bytes(range(256)) + bytes(44)
        room = 128 - 16
        answer = self.coe(struct.pack("<HBHBI", 0x2000, 0x21, 0x2501, 0, len(blob)) + blob[:room])
        self.assertEqual(answer[2], 0x60)
        pos, toggle = room, 0
        while pos < len(blob):
            chunk = blob[pos:pos + 128 - 9]
            last = pos + len(chunk) >= len(blob)
            if last and len(chunk) < 7:
                msg = struct.pack("<HB", 0x2000, toggle | ((7 - len(chunk)) << 1) | 1) + chunk.ljust(7, b"\x00")
            else:
                msg = struct.pack("<HB", 0x2000, toggle | (1 if last else 0)) + chunk
            answer = self.coe(msg)
            self.assertEqual(answer[2], 0x20 | toggle)
            pos += len(chunk)
            toggle ^= 0x10
        self.assertEqual(self.drive.od.lookup(0x2501, 0).value, blob)
        self.assertEqual(self.upload(0x2501, 0), blob)
        # A wrong toggle aborts the transfer.
        self.coe(struct.pack("<HBHBI", 0x2000, 0x21, 0x2501, 0, 200) + blob[:room])
        answer = self.coe(struct.pack("<HB", 0x2000, 0x10) + blob[:20])
        self.assertEqual((answer[2], struct.unpack_from("<I", answer, 6)[0]), (0x80, C.ABORT_TOGGLE))

    def segments(self, index: int, count: int, toggles: list[int] | None = None) -> tuple[int, list[bytes]]:
        """The announced size of an upload and the next `count` segment answers (toggle as asked, or alternating)."""
        size = struct.unpack_from("<I", self.coe(sdo(0x40, index, 0)), 6)[0]
        answers = []
        for i in range(count):
            toggle = toggles[i] if toggles is not None else (i % 2) * 0x10
            answers.append(self.coe(struct.pack("<HB", 0x2000, 0x60 | toggle) + bytes(7)))
        return size, answers

    def test_segment_faults_and_the_masters_abort(self):
        faults = self.esc(D1).faults
        # A repeated segment comes back with the toggle bit of the segment before.
        faults.arm("sdo_repeat_segment", 1)
        _, (first, again) = self.segments(0x2517, 2)
        self.assertEqual(again, first)
        self.assertEqual(again[2] & 0x10, 0)
        # A segment marked as the last one while the announced size is not reached.
        faults.arm("sdo_short_end", 1)
        size, (short,) = self.segments(0x2517, 1)
        self.assertEqual((size, short[2] & 0x01, len(short) - 3), (500, 1, 128 - 9))
        # Segments that run past the announced size: 500 announced, 8 more sent.
        faults.arm("sdo_long_segment", 1)
        size, answers = self.segments(0x2517, 4)
        self.assertEqual(size, 500)
        self.assertEqual(answers[-1][2] & 0x01, 1)
        self.assertEqual(128 - 16 + sum(len(a) - 3 for a in answers), 508)
        # A download segment confirmed with the other toggle bit.
        faults.arm("sdo_download_toggle", 1)
        self.coe(struct.pack("<HBHBI", 0x2000, 0x21, 0x2501, 0, 400) + bytes(112))
        self.assertEqual(self.coe(struct.pack("<HB", 0x2000, 0x00) + bytes(119))[2], 0x30)
        # The master's abort ends the transfer, is kept, and is not answered.
        self.segments(0x2517, 1)
        self.assertIsNone(self.m.mbx_exchange(D1, COE, sdo(0x80, 0x2517, 0, struct.pack("<I", C.ABORT_TOGGLE))))
        self.assertEqual(self.esc(D1).app.describe()["sdo_aborts"], [C.ABORT_TOGGLE])
        answer = self.coe(struct.pack("<HB", 0x2000, 0x70) + bytes(7))
        self.assertEqual(struct.unpack_from("<I", answer, 6)[0], MB.ABORT_UNKNOWN_COMMAND)

    def test_the_makers_pdo_clearing_sequence_and_its_state_rule(self):
        writes = [(0x1C12, 0, 1, 0), (0x1C12, 1, 2, 0x1600), (0x1C12, 0, 1, 1), (0x1C13, 0, 1, 0),
                  (0x1C13, 1, 2, 0x1A00), (0x1C13, 0, 1, 1), (0x1600, 0, 1, 0), (0x1600, 1, 4, 0x24002020),
                  (0x1600, 0, 1, 1), (0x1A00, 0, 1, 0), (0x1A00, 1, 4, 0x25002020), (0x1A00, 0, 1, 1)]
        for index, sub, size, value in writes:
            answer = self.coe(sdo(0x23 | ((4 - size) << 2), index, sub, value.to_bytes(4, "little")))
            self.assertEqual(answer[2], 0x60, f"{index:04X}:{sub} {answer.hex()}")
        self.assertEqual(self.esc(D1).app.process_sizes(), (4, 4))
        self.program_process_data(D1, 0, 4, 4, 4)
        self.assertEqual(self.m.request_state(D1, 4), 4)
        self.chain.control({"op": "set", "slave": 1, "index": 0x2500, "sub": 0x20, "value": 0x11223344})
        self.assertEqual(self.m.one(E.LRW, 0, 0, bytes(8)).data[4:], struct.pack("<I", 0x11223344))
        answer = self.coe(sdo(0x2F, 0x1600, 0, bytes(4)))
        self.assertEqual(struct.unpack_from("<I", answer, 6)[0], C.ABORT_STATE)
        mapping = self.coe(sdo(0x2F, 0x1A01, 1, b"\x10\x00\x08\x10"))     # not in SAFE-OP
        self.assertEqual(mapping[2], 0x80)

    def test_sdo_information(self):
        indexes = []
        self.m.mbx_write(D1, COE, struct.pack("<HBBHH", 0x8000, 0x01, 0, 0, 1))
        for _ in range(2000):
            answer = self.m.mbx_read(D1)[1]
            self.assertEqual(answer[2] & 0x7F, 2)
            body = answer[8:] if not indexes else answer[6:]
            indexes += [struct.unpack_from("<H", body, i)[0] for i in range(0, len(body), 2)]
            if struct.unpack_from("<H", answer, 4)[0] == 0:
                break
        self.assertEqual(indexes, sorted({i for i, _ in self.drive.od.entries}))
        self.assertGreater(len(indexes), 1100)                                 # many fragments
        desc = self.coe(struct.pack("<HBBHH", 0x8000, 0x03, 0, 0, 0x1018))
        self.assertEqual(struct.unpack_from("<HHBB", desc, 6), (0x1018, 0x0023, 4, C.OBJ_RECORD))
        self.assertEqual(desc[12:], b"Identity")
        entry = self.coe(struct.pack("<HBBHHBB", 0x8000, 0x05, 0, 0, 0x2500, 1, 7))
        self.assertEqual(struct.unpack_from("<HBBHHH", entry, 6), (0x2500, 1, 7, C.T_UINT8, 8, 0x3F))
        error = self.coe(struct.pack("<HBBHH", 0x8000, 0x03, 0, 0, 0x7777))
        self.assertEqual((error[2], struct.unpack_from("<I", error, 6)[0]), (0x07, C.ABORT_NO_OBJECT))
        self.esc(D1).faults.arm("odlist_fragments", 1, 3)
        self.m.mbx_write(D1, COE, struct.pack("<HBBHH", 0x8000, 0x01, 0, 0, 1))
        lefts = []
        for _ in range(40):
            answer = self.m.mbx_read(D1, polls=2)
            if answer is None:
                break
            lefts.append(struct.unpack_from("<H", answer[1], 4)[0])
        self.assertEqual(lefts[-1], 3)                                          # the last one still promises more

    def test_a_reboot_request_is_answered_before_the_drive_leaves_the_line(self):
        clock = HeldClock()   # the drive's: only the test moves it
        self.drive.clock = clock
        self.coe(sdo(0x23, 0x2800, 2, struct.pack("<I", 50)))
        answer = self.coe(sdo(0x23, 0x2800, 1, struct.pack("<I", C.REBOOT_COMMAND_WORD)))
        self.assertEqual(answer[2], 0x60)
        self.assertEqual(self.m.one(E.BRD, 0, 0, bytes(2)).wkc, 2)
        clock.now += 0.049
        self.assertEqual(self.m.one(E.BRD, 0, 0, bytes(2)).wkc, 2)            # still restarting
        clock.now += 0.002
        self.assertEqual(self.m.one(E.BRD, 0, 0, bytes(2)).wkc, 3)
        self.assertEqual(self.m.fprd(D1, 0x0010, 2).wkc, 0)                   # back without its address
        self.assertEqual(self.chain.control({"op": "state"})["slaves"][0]["power_ons"], 2)

    def test_sdo_size_lie(self):
        self.esc(D1).faults.arm("sdo_size", 1, 1000)
        answer = self.coe(sdo(0x40, 0x1008, 0))
        self.assertEqual(struct.unpack_from("<I", answer, 6)[0], len(b"Corvane SimDrive") + 1000)


def wire_pattern(i: int, size: int) -> bytes:
    from sim.model import pattern
    return pattern(i, size)


class Foe(Segment):
    def setUp(self):
        super().setUp()
        self.to_pre_op(D1)
        self.app = self.esc(D1).app

    def foe(self, payload: bytes) -> tuple[int, bytes]:
        answer = self.m.mbx_exchange(D1, FOE, payload)
        self.assertIsNotNone(answer)
        return answer

    def write_file(self, name: str, data: bytes, busy_at: int | None = None) -> list[int]:
        opcodes = []
        _, ack = self.foe(struct.pack("<BBI", 2, 0, 0) + name.encode())
        self.assertEqual(ack[:6], struct.pack("<BBI", 4, 0, 0), ack.hex())
        m = 128 - 12
        packet, pos = 0, 0
        for _ in range(2000):
            chunk = data[pos:pos + m]
            packet += 1
            if packet == busy_at:
                self.app.esc.faults.arm("foe_busy", 1)
            _, answer = self.foe(struct.pack("<BBI", 3, 0, packet) + chunk)
            opcodes.append(answer[0])
            if answer[0] == 6:
                _, answer = self.foe(struct.pack("<BBI", 3, 0, packet) + chunk)
            self.assertEqual(answer[:6], struct.pack("<BBI", 4, 0, packet), answer.hex())
            pos += len(chunk)
            if len(chunk) < m:
                return opcodes

    def read_file(self, name: str) -> bytes:
        _, answer = self.foe(struct.pack("<BBI", 1, 0, 0) + name.encode())
        data = bytearray()
        expected = 1
        for _ in range(2000):
            self.assertEqual(answer[0], 3, answer.hex())
            self.assertEqual(struct.unpack_from("<I", answer, 2)[0], expected)
            data += answer[6:]
            if len(answer) - 6 < 128 - 12:
                self.m.mbx_write(D1, FOE, struct.pack("<BBI", 4, 0, expected))
                return bytes(data)
            _, answer = self.foe(struct.pack("<BBI", 4, 0, expected))
            expected += 1

    def test_files_of_awkward_sizes_go_both_ways(self):
        for size in (0, 1, 116, 232, 300):
            with self.subTest(size=size):
                data = bytes((i * 11) & 0xFF for i in range(size))
                self.write_file(f"file{size}.bin", data)
                self.assertEqual(self.app.drive.files[f"file{size}.bin"], data)
                self.assertEqual(self.read_file(f"file{size}.bin"), data)
        self.assertEqual(self.write_file("strix/strix.usr", b"P" * 200, busy_at=2), [4, 6])
        self.assertEqual(self.app.drive.strix_program, b"P" * 200)

    def test_errors(self):
        cases = [  # request, error code
            (struct.pack("<BBI", 1, 0, 0) + b"missing.bin", MB.FOE_NOT_FOUND),
            (struct.pack("<BBI", 2, 0, 0) + b"in.cmd", MB.FOE_BOOTSTRAP_ONLY),
            (struct.pack("<BBI", 3, 0, 1) + b"data", MB.FOE_ILLEGAL),
        ]
        for request, code in cases:
            with self.subTest(code=hex(code)):
                _, answer = self.foe(request)
                self.assertEqual((answer[0], struct.unpack_from("<I", answer, 2)[0]), (5, code))
        self.app.esc.faults.arm("foe_error", 1, 0x8003)
        _, answer = self.foe(struct.pack("<BBI", 2, 0, 0) + b"x")
        self.assertEqual(struct.unpack_from("<I", answer, 2)[0], 0x8003)
        self.foe(struct.pack("<BBI", 2, 0, 0) + b"x")
        _, answer = self.foe(struct.pack("<BBI", 3, 0, 2) + b"skipped packet 1")
        self.assertEqual(struct.unpack_from("<I", answer, 2)[0], MB.FOE_PACKET_NUMBER)
        self.chain.control({"op": "put_file", "slave": 1, "name": "big", "hex": "00" * 300})
        self.app.esc.faults.arm("foe_length", 1, 40)
        self.m.mbx_write(D1, FOE, struct.pack("<BBI", 1, 0, 0) + b"big")
        self.assertTrue(self.m.fprd(D1, 0x080D, 1).data[0] & 0x08)
        raw = self.m.fprd(D1, 0x1080, 128).data
        self.assertEqual(struct.unpack_from("<H", raw)[0], 6 + 116 + 40)    # more than the mailbox can hold

    def test_bootloader_commands_in_boot(self):
        self.assertEqual(self.m.request_state(D1, 1), 1)
        self.assertEqual(self.m.request_state(D1, 3), 3)
        self.assertEqual(self.m.mbx_exchange(D1, COE, sdo(0x40, 0x1000, 0)), (0, struct.pack("<HH", 1, 2)))
        block = wire.build_block(C.CMD_GET_VERSION, 0x0200)
        self.write_file("in.cmd", block)
        answer = wire.parse_block(self.read_file("out.cmd"))
        self.assertEqual(answer.command, C.CMD_GET_VERSION ^ C.BOOTLOADER_ANSWER_MASK)
        _, error = self.foe(struct.pack("<BBI", 2, 0, 0) + b"updates/firmware.fw")
        self.assertEqual(struct.unpack_from("<I", error, 2)[0], MB.FOE_NOT_BOOTSTRAP)
        # The bootloader's reboot command restarts the drive: it leaves the line and comes back in INIT.
        clock = HeldClock()   # the drive's: only the test moves it
        self.app.drive.clock = clock
        self.app.drive.reboot_time = 0.05
        self.write_file("in.cmd", wire.build_block(C.CMD_REBOOT, 0x0200))
        self.assertEqual(self.m.one(E.BRD, 0, 0, bytes(2)).wkc, 2)
        clock.now += 0.049
        self.assertEqual(self.m.one(E.BRD, 0, 0, bytes(2)).wkc, 2)            # still restarting
        clock.now += 0.002
        self.assertEqual(self.m.one(E.BRD, 0, 0, bytes(2)).wkc, 3)
        self.assertEqual(self.m.one(E.APRD, 0, 0x0130, bytes(2)).data, b"\x01\x00")


class SoeAndEoe(Segment):
    def setUp(self):
        super().setUp()
        self.to_pre_op(D1)
        self.app = self.esc(D1).app

    def soe_read(self, idn: int, flags: int, drive: int = 0) -> tuple[bytes, int]:
        self.m.mbx_write(D1, SOE, struct.pack("<BBH", 1 | (drive << 5), flags, idn))
        data = bytearray()
        for _ in range(2000):
            mtype, answer = self.m.mbx_read(D1)
            self.assertEqual(mtype, SOE)
            if answer[0] & 0x10:
                return bytes(answer[-2:]), -1
            data += answer[4:]
            if not answer[0] & 0x08:
                return bytes(data), struct.unpack_from("<H", answer, 2)[0]

    def test_soe_reads_and_writes(self):
        self.assertEqual(self.soe_read(24, 0x40), (struct.pack("<HHHH", 4, 4, 47, 0x8002), 24))
        self.assertEqual(self.soe_read(47, 0x04)[0], struct.pack("<I", (2 << 16) | (1 << 24)))
        self.assertEqual(self.soe_read(16, 0x04)[0], struct.pack("<I", (1 << 16) | (1 << 18)))
        long, idn = self.soe_read(0x8003, 0x40)
        self.assertEqual((len(long), idn), (400, 0x8003))
        self.assertEqual(self.soe_read(0x4444, 0x40)[0], struct.pack("<H", MB.SOE_NO_IDN))
        self.assertEqual(self.soe_read(47, 0x40, drive=2)[0], struct.pack("<H", MB.SOE_INVALID_DRIVE))
        answer = self.m.mbx_exchange(D1, SOE, struct.pack("<BBH", 3, 0x40, 47) + struct.pack("<I", 777))[1]
        self.assertEqual(answer, struct.pack("<BBH", 4, 0x40, 47))
        self.assertEqual(self.chain.control({"op": "soe", "slave": 1, "idn": 47})["hex"], struct.pack("<I", 777).hex())
        answer = self.m.mbx_exchange(D1, SOE, struct.pack("<BBH", 3, 0x40, 51) + bytes(4))[1]
        self.assertEqual((answer[0], answer[-2:]), (0x14, struct.pack("<H", MB.SOE_READ_ONLY)))
        self.app.esc.faults.arm("soe_error", 1, 0x7002)
        self.assertEqual(self.soe_read(47, 0x40)[0], struct.pack("<H", 0x7002))

    def test_eoe_parameters_and_frames_both_ways(self):
        request = struct.pack("<HHI", 0x0002, 0, 0x02 | 0x04 | 0x20) + bytes(6) + bytes([10, 0, 0, 7]) \
            + bytes([255, 255, 255, 0]) + bytes(8) + b"slave7".ljust(32, b"\x00")
        self.assertEqual(self.m.mbx_exchange(D1, EOE, request)[1], struct.pack("<HH", 0x0003, 0))
        _, answer = self.m.mbx_exchange(D1, EOE, struct.pack("<HH", 0x0006, 0))
        self.assertEqual(len(answer), 62)
        self.assertEqual(struct.unpack_from("<I", answer, 4)[0], 0x26)
        self.assertEqual(answer[14:18], bytes([10, 0, 0, 7]))
        frame = bytes((i * 3) & 0xFF for i in range(1000))
        pos, number = 0, 0
        while pos < len(frame):
            size = min(96, len(frame) - pos)
            last = pos + size >= len(frame)
            offset = (len(frame) + 31) // 32 if number == 0 else pos // 32
            self.m.mbx_write(D1, EOE, struct.pack("<HH", 0x0100 if last else 0, number | (offset << 6) | (5 << 12))
                             + frame[pos:pos + size])
            pos += size
            number += 1
        self.assertEqual(self.app.eoe_frames, [frame])
        self.chain.control({"op": "eoe_send", "slave": 1, "hex": frame[:300].hex()})
        got = bytearray()
        for _ in range(2000):
            _, part = self.m.mbx_read(D1)
            info1, info2 = struct.unpack_from("<HH", part)
            self.assertEqual((info2 >> 6) & 0x3F, 10 if not got else len(got) // 32)
            got += part[4:]
            if info1 & 0x0100:
                break
        self.assertEqual(bytes(got), frame[:300])
        self.app.esc.faults.arm("eoe_offset", 1)
        self.chain.control({"op": "eoe_send", "slave": 1, "hex": frame[:300].hex()})
        offsets = [(struct.unpack_from("<H", self.m.mbx_read(D1)[1], 2)[0] >> 6) & 0x3F for _ in range(3)]
        self.assertEqual(offsets[1], 96 // 32 + 1)


class Garbage(Segment):
    def test_random_frames_and_messages_never_stop_the_segment(self):
        import random
        rnd = random.Random(2024)
        self.to_pre_op(D1)
        self.to_pre_op(D2)
        noise = lambda n: bytes(rnd.randrange(256) for _ in range(rnd.randrange(n)))  # noqa: E731
        for _ in range(1500):
            kind = rnd.random()
            if kind < 0.3:
                self.chain.process(b"\xff" * 6 + b"\x01" * 6 + b"\x88\xa4" + noise(80))
            elif kind < 0.7:
                mtype = rnd.choice([0, 2, 3, 4, 5, 15])
                head = {3: bytes([0, rnd.choice([0x20, 0x80])]) + bytes([rnd.choice([0x21, 0x23, 0x40, 0x50, 0x60, 0x01])])
                        + rnd.choice([b"\x00\x10\x00", b"\x01\x25\x00", b"\x12\x1c\x00", b"\x00\x28\x01"]),
                        4: bytes([rnd.randrange(1, 7)])}.get(mtype, b"")
                self.m.mbx_write(rnd.choice([D1, D2]), mtype, head + noise(110))
                self.m.mbx_read(D1, polls=1)
                self.m.mbx_read(D2, polls=1)
            else:
                ado = rnd.choice([0x0120, 0x0500, 0x0502, 0x0600, 0x0800, 0x080E, 0x0900, 0x0910, 0x1000, rnd.randrange(65536)])
                self.m.one(rnd.randrange(16), rnd.choice([0, D1, IO, 0xFFFF, rnd.randrange(65536)]), ado, noise(40))
        self.m.one(E.BWR, 0, 0x0120, b"\x11\x00")
        self.assertEqual(self.m.one(E.BRD, 0, 0x0130, bytes(2)).wkc, 3)


class Hook(unittest.TestCase):
    def test_the_program_serves_the_hook_and_the_control_channel_and_writes_a_capture(self):
        with tempfile.TemporaryDirectory(prefix="corvane-ecat-") as tmp:
            hook, control, pcap = (os.path.join(tmp, n) for n in ("hook.sock", "control.sock", "run.pcap"))
            env = {**os.environ, "PYTHONPATH": TESTS_DIR}
            proc = subprocess.Popen([sys.executable, "-m", "sim.ethercat", "--slaves", "drive,io", "--hook", hook,
                                     "--control", control, "--pcap", pcap], stdout=subprocess.PIPE, text=True, env=env)
            try:
                lines = []
                while (line := proc.stdout.readline().strip()) != "ready":
                    self.assertTrue(line, "the simulator ended before it was ready")
                    lines.append(line)
                self.assertIn("slaves 2", lines)
                s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
                s.connect(hook)
                s.send(b"\x00" + build_frame([Datagram(E.BRD, 0, 0, bytes(2))]))
                ((port, answer),) = E.decode_answers(s.recv(65536))
                self.assertEqual((port, parse_frame(answer)[0].wkc), (0, 2))
                client = ControlClient(control)
                client("fault", name="duplicate_frame", count=1)
                s.send(b"\x00" + build_frame([Datagram(E.BRD, 0, 0, bytes(2))]))
                self.assertEqual(len(E.decode_answers(s.recv(65536))), 2)
                s.send(b"\x01" + build_frame([Datagram(E.BRD, 0, 0, bytes(2))]))   # no ring: nothing there
                self.assertEqual(E.decode_answers(s.recv(65536)), [])
                state = client("state")
                self.assertEqual([sl["name"] for sl in state["slaves"]], ["Corvane SimDrive", "Corvane IO 8DI 8DO"])
                self.assertEqual(state["frames"], 3)
                client("stop")
                client.close()
                s.close()
                self.assertEqual(proc.wait(timeout=10), 0)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                proc.stdout.close()
            # The echo baseline: a frame comes back as it went, on the port it went, through an inherited link.
            mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            echo = subprocess.Popen([sys.executable, "-m", "sim.ethercat", "--echo", "--hook-fd", str(theirs.fileno())],
                                    pass_fds=(theirs.fileno(),), stdout=subprocess.PIPE, text=True, env=env)
            theirs.close()
            try:
                self.assertEqual(echo.stdout.readline().strip(), "slaves 1")
                frame = build_frame([Datagram(E.BRD, 0, 0, bytes(2))])
                mine.send(b"\x01" + frame)
                self.assertEqual(E.decode_answers(mine.recv(65536)), [(1, frame)])
                mine.close()                                                    # the launcher lets go: it ends
                self.assertEqual(echo.wait(timeout=10), 0)
            finally:
                if echo.poll() is None:
                    echo.kill()
                    echo.wait()
                echo.stdout.close()
            with open(pcap, "rb") as f:
                raw = f.read()
            self.assertEqual(struct.unpack_from("<I", raw)[0], 0xA1B2C3D4)
            self.assertEqual(raw.count(b"\x88\xa4"), 3 + 3)                      # three frames in, three out


if __name__ == "__main__":
    unittest.main()
