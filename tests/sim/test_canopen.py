"""The CANopen node model, the CAN bus and its two front ends (the KW adapter's line protocol on a pty,
the socket of the driver stand-ins), with a minimal SDO client of the test's own."""

import os
import select
import socket
import tempfile
import time
import tty
import unittest

from sim import constants as C
from sim import model
from sim.can_socket import CanSocketFrontEnd, decode, encode
from sim.canopen import CanBus, CanFrame, CanOpenNode
from sim.kw_adapter import KwFrontEnd, frame_line, parse_host_frame
from sim.model import Drive


class Host:
    """A host port on the bus: collects what reaches it."""

    def __init__(self, bus):
        self.frames = []
        self.bus = bus
        bus.attach(self)

    def __call__(self, frame):
        self.frames.append(frame)

    def send(self, frame):
        self.bus.transmit(frame, sender=self)

    def take(self, cob_id, timeout=10.0):
        """The first frame of that COB-ID that came (and is taken away), or None after the time-out. A
        frame that is expected waits long (a loaded machine may hold the bus thread back); a frame that must
        not come is asked for with a short time-out."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for i, f in enumerate(self.frames):
                if f.cob_id == cob_id:
                    return self.frames.pop(i)
            time.sleep(0.002)
        return None

    def take_until(self, cob_id, data, timeout=10.0):
        """Takes the frames of that COB-ID as they come until one carries data (returned); None if none
        did in time. Heartbeats sent before a state change came into effect are passed over."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            frame = self.take(cob_id, max(0.0, deadline - time.monotonic()))
            if frame is None or frame.data == data:
                return frame
        return None


def wait_until(condition, timeout=10.0):
    """Whether condition() came true within the time-out, asked every 2 ms."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.002)
    return True


def sdo(host, node, request: bytes):
    host.send(CanFrame(0x600 + node, request.ljust(8, b"\0")))
    answer = host.take(0x580 + node)
    return answer.data if answer else None


def upload(host, node, index, sub):
    """A whole SDO upload; the value bytes, or the abort code as an int."""
    head = bytes([index & 0xFF, index >> 8, sub])
    first = sdo(host, node, bytes([0x40]) + head)
    if first[0] == 0x80:
        return int.from_bytes(first[4:8], "little")
    if first[0] & 0x02:
        return bytes(first[4:8 - ((first[0] >> 2) & 3)])
    size, data, toggle = int.from_bytes(first[4:8], "little"), b"", 0
    for _ in range(20000):
        seg = sdo(host, node, bytes([0x60 | (toggle << 4)]))
        if seg[0] == 0x80:
            return int.from_bytes(seg[4:8], "little")
        data += seg[1:8 - ((seg[0] >> 1) & 7)]
        toggle ^= 1
        if seg[0] & 1:
            break
    assert len(data) == size
    return data


def download(host, node, index, sub, value: bytes):
    head = bytes([index & 0xFF, index >> 8, sub])
    if len(value) <= 4:
        answer = sdo(host, node, bytes([0x23 | ((4 - len(value)) << 2)]) + head + value)
        return int.from_bytes(answer[4:8], "little") if answer[0] == 0x80 else None
    answer = sdo(host, node, bytes([0x21]) + head + len(value).to_bytes(4, "little"))
    if answer[0] == 0x80:
        return int.from_bytes(answer[4:8], "little")
    toggle = 0
    for pos in range(0, len(value), 7):
        chunk = value[pos:pos + 7]
        last = pos + 7 >= len(value)
        answer = sdo(host, node, bytes([(toggle << 4) | ((7 - len(chunk)) << 1) | int(last)]) + chunk)
        if answer[0] == 0x80:
            return int.from_bytes(answer[4:8], "little")
        toggle ^= 1
    return None


class Nodes(unittest.TestCase):
    def setUp(self):
        self.drives = {3: Drive(sampler="none"), 5: Drive(sampler="none")}
        self.bus = CanBus({n: CanOpenNode(n, d, heartbeat_ms=50) for n, d in self.drives.items()}).start()
        self.host = Host(self.bus)
        self.bus.power_on()

    def tearDown(self):
        self.bus.stop()

    def test_boot_up_heartbeat_and_nmt(self):
        self.assertEqual(self.host.take(0x703).data, b"\x00")
        self.assertEqual(self.host.take(0x703).data, bytes([127]))   # heartbeat: pre-operational
        self.host.send(CanFrame(0, bytes([0x01, 3])))
        self.assertIsNotNone(self.host.take_until(0x703, bytes([5])))   # operational
        self.host.send(CanFrame(0, bytes([0x02, 0])))               # stop all
        self.assertTrue(wait_until(lambda: self.bus.nodes[5].state == 4))
        self.host.frames.clear()
        self.host.send(CanFrame(0x605, bytes([0x40, 0x00, 0x10, 0, 0, 0, 0, 0])))
        self.assertIsNone(self.host.take(0x585, timeout=0.2))        # a stopped node answers no SDO
        self.host.frames.clear()
        self.host.send(CanFrame(0, bytes([0x81, 5])))                # reset: boot-up again
        self.assertIsNotNone(self.host.take_until(0x705, b"\x00"))
        self.assertEqual(self.bus.nodes[5].state, 127)

    def test_the_reboot_word_restarts_the_node_once_answered(self):
        """A write of the reboot word is answered, then the node's drive restarts and the node boots up again
        (boot-up frame, pre-operational); after the bootloader's start command it comes back in its
        bootloader, whose device type it then answers."""
        self.drives[3].reboot_time = 0.2
        self.assertIsNotNone(self.host.take_until(0x703, b"\x00"))
        for command, device_type in ((None, C.FIRMWARE_DEVICE_TYPE),
                                     (C.PROG_CMD_START_BOOTLOADER, C.BOOTLOADER_DEVICE_TYPE)):
            with self.subTest(command=command):
                if command is not None:
                    self.assertIsNone(download(self.host, 3, 0x1F51, 1, bytes([command])))
                self.host.frames.clear()
                self.assertIsNone(download(self.host, 3, 0x2800, 1, C.REBOOT_COMMAND_WORD.to_bytes(4, "little")))
                self.assertEqual(self.drives[3].reboots, 1 if command is None else 2)
                self.assertIsNotNone(self.host.take_until(0x703, b"\x00"))  # boot-up once it is back
                self.assertEqual(self.bus.nodes[3].state, 127)
                self.assertEqual(upload(self.host, 3, 0x1000, 0), device_type.to_bytes(4, "little"))
                self.assertEqual(self.drives[5].reboots, 0)

    def test_expedited_and_segmented_transfers(self):
        self.assertEqual(upload(self.host, 3, 0x1018, 1), C.VENDOR_ID.to_bytes(4, "little"))
        self.assertEqual(upload(self.host, 3, 0x1008, 0), self.drives[3].identity.name.encode())
        self.assertEqual(upload(self.host, 3, model.LARGE_OBJECT_BASE, 0), b"")   # empty: segmented
        big = model.LARGE_OBJECT_BASE + 8
        self.assertEqual(upload(self.host, 3, big, 0), model.pattern(8, model.LARGE_OBJECT_SIZES[8]))
        self.assertIsNone(download(self.host, 3, model.NUMBERS_INDEX, 2, (0x1234).to_bytes(2, "little")))
        self.assertEqual(self.drives[3].get_object(model.NUMBERS_INDEX, 2), 0x1234)
        self.assertIsNone(download(self.host, 3, model.STRING_INDEX, 0, b"a longer text"))
        self.assertEqual(self.drives[3].get_object(model.STRING_INDEX, 0), b"a longer text")

    def test_abort_codes_and_faults(self):
        self.assertEqual(upload(self.host, 3, 0x7777, 0), C.ABORT_NO_OBJECT)
        self.assertEqual(upload(self.host, 3, 0x1018, 9), C.ABORT_NO_SUBINDEX)
        self.assertEqual(download(self.host, 3, 0x1018, 1, b"\1\0\0\0"), C.ABORT_READ_ONLY)
        self.assertEqual(download(self.host, 3, model.NUMBERS_INDEX, 2, b"\1"), C.ABORT_LENGTH_MISMATCH)
        toggled = sdo(self.host, 3, bytes([0x70]))                   # a segment without a transfer
        self.assertEqual(toggled[0], 0x80)
        self.drives[3].faults.arm("exception", 1, 0x08000020, 0x1018)
        self.assertEqual(upload(self.host, 3, 0x1018, 1), 0x08000020)
        self.drives[3].faults.arm("drop", 1)
        self.host.send(CanFrame(0x603, bytes([0x40, 0x00, 0x10, 0, 0, 0, 0, 0])))
        self.assertIsNone(self.host.take(0x583, timeout=0.2))
        self.drives[5].faults.arm("can_silence")
        self.host.send(CanFrame(0x605, bytes([0x40, 0x00, 0x10, 0, 0, 0, 0, 0])))
        self.assertIsNone(self.host.take(0x585, timeout=0.2))

    def test_upload_faults(self):
        """Raw frames of the faulted uploads: no size bit, an early last segment, a wrong toggle, a stale
        answer before the real one."""
        index, head = model.NUMBERS_INDEX, bytes([model.NUMBERS_INDEX & 0xFF, model.NUMBERS_INDEX >> 8, 2])
        self.drives[3].faults.arm("sdo_no_size", 1, None, index)
        self.assertEqual(sdo(self.host, 3, bytes([0x40]) + head), bytes([0x40]) + head + b"\0\0\0\0")
        segment = sdo(self.host, 3, bytes([0x60]))
        self.assertEqual(segment[0] & 0x11, 0x01)                 # toggle 0, last: a small object in one
        big = model.LARGE_OBJECT_BASE + 8                           # 1024 bytes
        big_head = bytes([big & 0xFF, big >> 8, 0])
        self.drives[3].faults.arm("sdo_short", 1, 10, big)
        self.assertEqual(sdo(self.host, 3, bytes([0x40]) + big_head), bytes([0x41]) + big_head + (1024).to_bytes(4, "little"))
        self.assertEqual(sdo(self.host, 3, bytes([0x60]))[0], 0x00)           # 7 bytes, more to come
        self.assertEqual(sdo(self.host, 3, bytes([0x70]))[0], 0x10 | (4 << 1) | 1)   # 3 bytes, last
        self.drives[3].faults.arm("sdo_toggle", 1, None, big)
        sdo(self.host, 3, bytes([0x40]) + big_head)
        self.assertEqual(sdo(self.host, 3, bytes([0x60]))[0] & 0x10, 0x10)
        sdo(self.host, 3, bytes([0x80]) + big_head + (0x05030000).to_bytes(4, "little"))
        self.drives[3].faults.arm("sdo_stale", 1, (0x1018 << 8) | 1, index)
        self.host.frames.clear()
        self.host.send(CanFrame(0x603, (bytes([0x40]) + head).ljust(8, b"\0")))
        first, second = self.host.take(0x583), self.host.take(0x583)
        self.assertEqual(first.data, bytes([0x43, 0x18, 0x10, 1]) + C.VENDOR_ID.to_bytes(4, "little"))
        self.assertEqual(second.data[1:4], head)

    def test_other_hosts_see_the_traffic_the_sender_does_not(self):
        other = Host(self.bus)
        self.host.send(CanFrame(0x123, b"\x01"))
        self.assertEqual(other.take(0x123).data, b"\x01")
        self.assertIsNone(self.host.take(0x123, timeout=0.1))


class KwLine(unittest.TestCase):
    def setUp(self):
        self.drive = Drive(sampler="none")
        self.bus = CanBus({1: CanOpenNode(1, self.drive, heartbeat_ms=0)}).start()
        self.bus.power_on()
        self.kw = KwFrontEnd(self.bus).start()
        self.fd = os.open(self.kw.path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.buf = b""

    def tearDown(self):
        os.close(self.fd)
        self.kw.stop()
        self.bus.stop()

    def line(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf and time.monotonic() < deadline:
            if select.select([self.fd], [], [], 0.05)[0]:
                self.buf += os.read(self.fd, 1024)
        if b"\n" not in self.buf:
            return None
        line, _, self.buf = self.buf.partition(b"\n")
        return line.decode("latin-1")

    def command(self, n, text):
        os.write(self.fd, f"[{n}] {text}\n".encode())
        return self.line()

    def test_commands_frames_and_faults(self):
        self.assertEqual(self.command(0, "init -1"), "[0] OK")
        for text in ("set notification 1", "set msg_format 0", "set timestamp 1"):
            self.assertEqual(self.command(0, text), "[0] OK")
        self.assertEqual(self.command(7, "bogus"), "[7] ERROR unknown command")
        os.write(self.fd, b":<601 8 40 0 10 0 0 0 0 0 \n")
        self.assertIsNone(self.line(0.2))                 # channel off: nothing goes out
        self.assertEqual(self.command(0, "init 2"), "[0] OK")
        self.assertEqual(self.kw.channel_baud, "500k")
        os.write(self.fd, b":<601 8 40 0 10 0 0 0 0 0 \n")
        fields = self.line().split(" ")
        self.assertEqual(fields[:3], [":>581", "8", "43"])
        self.assertEqual(int(fields[6], 16) | int(fields[7], 16) << 8, C.FIRMWARE_DEVICE_TYPE & 0xFFFF)
        os.write(self.fd, b":<601 9 1 2 3 4 5 6 7 8 9 \n:<zz 0 \n")
        self.assertTrue(self.line().startswith("E "))
        self.assertTrue(self.line().startswith("E "))
        self.kw.faults.arm("kw_silence", 1)
        os.write(self.fd, b"[0] init 0\n")
        self.assertIsNone(self.line(0.2))
        self.kw.faults.arm("kw_refuse", 1)
        self.assertEqual(self.command(1, "init 0"), "[1] ERROR refused")
        self.kw.faults.arm("kw_garbage", 1, 2)
        self.assertTrue(self.command(2, "init 0").startswith("\x07garbage"))

    def test_unplug_and_replug_while_the_line_is_polled(self):
        # The control channel pulls the line from under the front end's thread, which polls without pause
        # here so that the pulls meet it at every step of its round; it stays alive and serves the new line.
        self.kw.POLL = 0.0
        for _ in range(500):
            self.kw.unplug()
            self.kw.replug()
            self.assertEqual(self.kw.errors, [])
        os.close(self.fd)
        self.fd = os.open(self.kw.path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.assertEqual(self.command(3, "init -1"), "[3] OK")
        self.assertEqual(self.kw.errors, [])

    def test_line_formats(self):
        self.assertEqual(frame_line(CanFrame(0x585, bytes([0x43, 0, 0x10, 0, 0x92, 1, 2, 0])), 1000),
                         b":>585 8 43 0 10 0 92 1 2 0 3E8\n")
        self.assertEqual(parse_host_frame(":<0 2 1 0 "), CanFrame(0, b"\x01\x00"))
        self.assertIsNone(parse_host_frame(":<601 2 1 "))
        self.assertIsNone(parse_host_frame(":<601 1 100 "))


def receive(sock, cob_id, limit=100):
    """The first frame of that COB-ID that reaches the socket (bounded by the socket's time-out and by
    limit lines). Frames before it are passed over: the node's boot-up reaches every port that the front
    end attached before the bus thread took the power-on in, and that may be later than the connect."""
    pending = b""
    for _ in range(limit):
        while b"\n" not in pending:
            chunk = sock.recv(4096)
            if not chunk:
                return None
            pending += chunk
        line, _, pending = pending.partition(b"\n")
        frame = decode(line.decode())
        if frame is not None and frame.cob_id == cob_id:
            return frame
    return None


class SocketFrontEnd(unittest.TestCase):
    def test_frames_between_channels_and_nodes(self):
        with tempfile.TemporaryDirectory(prefix="corvane-can-") as tmp:
            bus = CanBus({2: CanOpenNode(2, Drive(sampler="none"), heartbeat_ms=0)}).start()
            bus.power_on()
            fe = CanSocketFrontEnd(bus, os.path.join(tmp, "bus.sock")).start()
            a, b = socket.socket(socket.AF_UNIX), socket.socket(socket.AF_UNIX)
            try:
                a.connect(fe.path)
                b.connect(fe.path)
                a.settimeout(10)
                b.settimeout(10)
                a.sendall(b"H test\nnonsense\n" + encode(CanFrame(0x602, bytes([0x40, 0x18, 0x10, 1, 0, 0, 0, 0]))))
                self.assertIsNotNone(receive(b, 0x602))
                answer = receive(a, 0x582)
                self.assertIsNotNone(answer)
                self.assertEqual(answer.data[4:8], C.VENDOR_ID.to_bytes(4, "little"))
                self.assertEqual(decode(encode(CanFrame(0x1ABCDEF0, b"", rtr=True, extended=True)).decode()),
                                 CanFrame(0x1ABCDEF0, b"", rtr=True, extended=True))
                self.assertIsNone(decode("F 601 q 00"))
                # The bad line came before the frame on the same connection, so it is counted already.
                self.assertEqual(fe.describe()["bad_lines"], 1)
            finally:
                a.close()
                b.close()
                fe.stop()
                bus.stop()

    def test_unplug_while_the_channels_are_polled(self):
        # The control channel drops the channels from under the front end's thread, which polls without
        # pause here; it stays alive and takes the next channel.
        with tempfile.TemporaryDirectory(prefix="corvane-can-") as tmp:
            bus = CanBus({2: CanOpenNode(2, Drive(sampler="none"), heartbeat_ms=0)}).start()
            bus.power_on()
            fe = CanSocketFrontEnd(bus, os.path.join(tmp, "bus.sock"))
            fe.POLL = 0.0
            fe.start()
            try:
                for _ in range(300):
                    with socket.socket(socket.AF_UNIX) as s:
                        s.connect(fe.path)
                        s.sendall(b"H pulled\n")
                        deadline = time.monotonic() + 10
                        while not fe.channels and not fe.errors and time.monotonic() < deadline:
                            time.sleep(0.0005)
                        fe.unplug()
                    self.assertEqual(fe.errors, [])
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(fe.path)
                    s.settimeout(10)
                    s.sendall(encode(CanFrame(0x602, bytes([0x40, 0x18, 0x10, 1, 0, 0, 0, 0]))))
                    self.assertIsNotNone(receive(s, 0x582))
                self.assertEqual(fe.errors, [])
            finally:
                fe.stop()
                bus.stop()


if __name__ == "__main__":
    unittest.main()
