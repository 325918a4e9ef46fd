"""The front ends over real loopback sockets and pseudo-terminals, with the drive model in this process."""

import errno
import os
import socket
import struct
import termios
import time
import unittest

from sim import client as M
from sim import constants as C
from sim import model, wire
from sim.client import Answer, SerialMaster, TcpMaster
from sim.model import Drive
from sim.serial_line import OlFrontEnd, RtuFrontEnd, line_baud
from sim.tcp import TcpFrontEnd
from sim.udp import UdpFrontEnd, parse_udp_frame, udp_frame


def wait_for(predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.01)
    return predicate()


class HeldClock:
    """A drive's clock that moves only when the test moves it."""

    def __init__(self) -> None:
        self.now = 1000.0

    def __call__(self) -> float:
        return self.now


class Tcp(unittest.TestCase):
    def setUp(self):
        self.clock = HeldClock()
        self.drive = Drive(sampler="none", reboot_time=0.2, clock=self.clock)
        self.fe = TcpFrontEnd(self.drive, "127.0.0.1", 0).start()
        self.master = TcpMaster("127.0.0.1", self.fe.port)

    def tearDown(self):
        self.master.close()
        self.fe.stop()

    def test_answer_echoes_transaction_and_unit(self):
        pdu = M.read_request(0x1018, 1)
        self.master.sock.sendall(struct.pack(">HHHB", 0x1234, 0, len(pdu) + 1, 0x11) + pdu)
        frame = self.master.receive_frame()
        self.assertEqual(frame[:7], struct.pack(">HHHB", 0x1234, 0, 17, 0x11))
        self.assertEqual(Answer(frame[7:]).number, C.VENDOR_ID)

    def test_requests_in_one_segment_and_split_across_segments(self):
        frames = b"".join(wire.mbap_frame(M.read_request(0x1000 + i * 8, 0)) for i in (0, 1))
        self.master.sock.sendall(frames[:5])
        time.sleep(0.05)
        self.master.sock.sendall(frames[5:])
        first, second = self.master.receive_frame(), None
        if len(first) > 7 + struct.unpack_from(">H", first, 4)[0] - 1 + 6:
            second = first[6 + struct.unpack_from(">H", first, 4)[0]:]
        second = second or self.master.receive_frame()
        self.assertEqual(Answer(first[7:]).number, C.FIRMWARE_DEVICE_TYPE)
        self.assertEqual(Answer(second[7:]).data, self.drive.identity.name.encode())

    def test_framing_faults(self):
        self.drive.faults.arm("bad_length", count=1)
        self.master.send(M.read_request(0x1018, 1))
        frame = self.master.sock.recv(100)
        self.assertEqual(struct.unpack_from(">H", frame, 4)[0], len(frame) - 6 + 1)
        self.drive.faults.arm("drop", count=1)
        self.master.send(M.read_request(0x1018, 1))
        self.master.sock.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            self.master.sock.recv(100)
        self.master.sock.settimeout(20)
        self.assertEqual(self.master.exchange(M.read_request(0x1018, 1)).number, C.VENDOR_ID)

    def test_reboot_ends_connections_and_refuses_new_ones_until_back(self):
        self.master.exchange(M.number_write_request(0x2800, 1, C.REBOOT_COMMAND_WORD, 4))
        self.assertEqual(self.master.sock.recv(10), b"")            # the drive hung up
        self.assertEqual(self.drive.mode, model.REBOOTING)           # for as long as its clock stands
        with self.assertRaises(OSError):
            TcpMaster("127.0.0.1", self.fe.port, timeout=0.5).close()
        self.clock.now += 0.2
        self.assertTrue(wait_for(lambda: self.drive.mode == model.FIRMWARE))
        self.assertTrue(wait_for(lambda: self.fe.listener is not None))
        again = TcpMaster("127.0.0.1", self.fe.port)
        self.assertEqual(again.exchange(M.read_request(0x1F51, 1)).number, 0)
        again.close()


    def test_open_connections_are_counted_until_their_master_or_a_reboot_ends_them(self):
        self.master.exchange(M.read_request(0x1018, 1))
        second = TcpMaster("127.0.0.1", self.fe.port)
        second.exchange(M.read_request(0x1018, 1))
        self.assertEqual(self.fe.describe()["open"], 2)
        second.close()
        self.assertTrue(wait_for(lambda: self.fe.describe()["open"] == 1))
        self.assertEqual(self.fe.describe()["connections"], 2)
        self.assertTrue(self.fe.describe()["listening"])
        self.master.exchange(M.number_write_request(0x2800, 1, C.REBOOT_COMMAND_WORD, 4))
        self.assertTrue(wait_for(lambda: self.fe.describe()["open"] == 0))
        self.assertTrue(wait_for(lambda: not self.fe.describe()["listening"]))
        self.clock.now += 0.2
        self.assertTrue(wait_for(lambda: self.fe.describe()["listening"]))


class Udp(unittest.TestCase):
    def test_blocks_in_the_bootloader_only(self):
        drive = Drive(sampler="none", start_in_bootloader=True, reboot_time=0.05)
        fe = UdpFrontEnd(drive, "127.0.0.1", 0).start()
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.settimeout(2)
        try:
            sock.sendto(wire.build_block(C.CMD_MAGIC, 0x0200), (fe.host, fe.port))
            self.assertEqual(sock.recv(2000), wire.build_block(C.CMD_MAGIC ^ C.BOOTLOADER_ANSWER_MASK, 0x0200, C.OKAY))
            sock.sendto(wire.build_block(C.CMD_REBOOT, 0x0200), (fe.host, fe.port))
            self.assertTrue(wait_for(lambda: drive.mode == model.FIRMWARE))
            sock.sendto(wire.build_block(C.CMD_MAGIC, 0x0200), (fe.host, fe.port))
            sock.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                sock.recv(2000)
        finally:
            sock.close()
            fe.stop()

    def test_raw_frames_round_trip(self):
        frame = udp_frame(b"\x02" * 6, b"\x04" * 6, socket.inet_aton("10.0.0.9"), socket.inet_aton("10.0.0.1"),
                          4711, 5555, b"abc")
        src_mac, dst_mac, src_ip, dst_ip, sport, dport, payload = parse_udp_frame(frame)
        self.assertEqual((src_mac, dst_mac, sport, dport, payload), (b"\x02" * 6, b"\x04" * 6, 4711, 5555, b"abc"))
        self.assertEqual((socket.inet_ntoa(src_ip), socket.inet_ntoa(dst_ip)), ("10.0.0.9", "10.0.0.1"))
        self.assertIsNone(parse_udp_frame(frame[:30]))


class Rtu(unittest.TestCase):
    def setUp(self):
        self.drives = {1: Drive(sampler="none"), 7: Drive(sampler="none")}
        self.drives[7].identity.serial_number = "SEVEN"
        self.fe = RtuFrontEnd(self.drives).start()
        self.master = SerialMaster(self.fe.path, 115200)

    def tearDown(self):
        self.master.close()
        self.fe.stop()

    def pdu(self, frame):
        self.assertIsNotNone(frame)
        self.assertTrue(wire.rtu_crc_ok(frame))
        return Answer(frame[1:-2])

    def test_multi_drop_answers_only_own_addresses(self):
        self.assertEqual(self.pdu(self.master.rtu(7, M.read_request(0x4040, 0))).data, b"SEVEN")
        self.assertEqual(self.master.rtu(1, M.read_request(0x4040, 0))[0], 1)
        self.assertIsNone(self.master.rtu(2, M.read_request(0x4040, 0), timeout=0.2))

    def test_line_faults_in_requests_are_ignored(self):
        bad = bytearray(wire.rtu_frame(1, M.read_request(0x1000, 0)))
        bad[-1] ^= 0xFF
        self.master.write(bytes(bad))
        self.assertEqual(self.master.read(1, timeout=0.2), b"")
        self.master.write(b"\x01\x03\x00")                         # another function, then silence
        self.assertTrue(wait_for(lambda: self.fe.dropped >= 1))   # ended by the silence
        self.assertEqual(self.pdu(self.master.rtu(1, M.read_request(0x1000, 0))).number, C.FIRMWARE_DEVICE_TYPE)
        self.assertGreaterEqual(self.fe.bad_requests, 1)

    def test_answer_faults_on_the_line(self):
        request = M.read_request(0x1018, 1)
        good = wire.rtu_frame(1, Answer(self.drives[1].handle_pdu(request, "rtu").answer).pdu)
        cases = [("bad_crc", None, len(good), lambda f: not wire.rtu_crc_ok(f) and f[:-2] == good[:-2]),
                 ("truncate", None, len(good) - 1, lambda f: f == good[:-1]),
                 ("trailing", 2, len(good) + 2, lambda f: f == good + b"\xEE\xEE"),
                 ("garbage", 2, len(good) + 2, lambda f: f == b"\x5A\x5A" + good)]
        for name, arg, size, check in cases:
            with self.subTest(name=name):
                self.drives[1].faults.arm(name, count=1, arg=arg)
                self.master.write(wire.rtu_frame(1, request))
                frame = self.master.read(size, timeout=10)  # returns with the last byte expected
                frame += self.master.read(64, timeout=0.2)  # and nothing follows it
                self.assertTrue(check(frame), frame.hex())

    def test_baud_rate_follows_the_line_and_gaps_are_measured(self):
        attrs = termios.tcgetattr(self.master.fd)
        attrs[4] = attrs[5] = termios.B9600
        termios.tcsetattr(self.master.fd, termios.TCSANOW, attrs)
        self.assertEqual(line_baud(self.master.fd), 9600)
        self.assertEqual(self.fe.describe()["baud"], 9600)
        for _ in range(3):
            self.assertIsNotNone(self.master.rtu(1, M.read_request(0x1000, 0)))
            time.sleep(0.005)
        gaps = self.fe.describe()["gaps_ns"]
        self.assertEqual(len(gaps), 2)
        self.assertGreaterEqual(min(gaps), 4_000_000)   # the master waited at least 5 ms each time


class Ol(unittest.TestCase):
    def setUp(self):
        self.paths = []
        self.drive = Drive(sampler="none", reboot_time=0.1)
        self.fe = OlFrontEnd(self.drive, new_path_on_reboot=True, on_path=self.paths.append).start()
        self.master = SerialMaster(self.fe.path)

    def tearDown(self):
        self.master.close()
        self.fe.stop()

    def test_modbus_and_blocks_in_ol_frames(self):
        inner = self.master.ol(wire.rtu_frame(5, M.read_request(0x1018, 2)))
        self.assertEqual(inner[0], 5)
        self.assertEqual(Answer(inner[1:-2]).number, self.drive.identity.product_code)
        self.assertIsNone(self.master.ol(wire.build_block(C.CMD_MAGIC, 0x0200), timeout=0.2))  # firmware
        self.drive.reboot(into_bootloader=True)
        self.master.close()
        self.assertTrue(wait_for(lambda: len(self.paths) == 2 and self.drive.mode == model.BOOTLOADER))
        self.master = SerialMaster(self.paths[-1])
        answer = wire.parse_block(self.master.ol(wire.build_block(C.CMD_GET_VERSION, 0x0200)))
        self.assertEqual(answer.u32(0), self.drive.identity.product_code)
        self.assertIsNone(self.master.ol(wire.rtu_frame(5, M.read_request(0x1018, 2)), timeout=0.2))

    def test_stray_bytes_before_a_frame_are_skipped(self):
        self.master.write(b"\x00\x4F\x13")
        inner = self.master.ol(wire.rtu_frame(5, M.read_request(0x1000, 0)))
        self.assertEqual(Answer(inner[1:-2]).number, C.FIRMWARE_DEVICE_TYPE)

    def test_unplug_hangs_up_the_line_before_it_returns(self):
        # The library's next write fails at once, however soon it follows, though the front end's thread
        # waits on the line (in select) most of the time; again after each replug.
        for attempt in range(20):
            with self.subTest(attempt=attempt):
                self.fe.unplug()
                with self.assertRaises(OSError) as raised:
                    os.write(self.master.fd, b"x")
                self.assertEqual(raised.exception.errno, errno.EIO)
                self.fe.replug()
                self.master.close()
                self.master = SerialMaster(self.fe.path)


if __name__ == "__main__":
    unittest.main()
