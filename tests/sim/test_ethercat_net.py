"""The simulated EtherCAT segment on a veth pair in a private network namespace, reached with raw frames
over AF_PACKET, and the frames of such a run decoded by tshark's EtherCAT dissector. Needs root."""

import os
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from sim import ethercat as E
from sim.ethercat_client import Datagram, Master, RawTransport, build_frame, parse_frame
from sim.ethercat_lab import EcatLab

CAN_RUN = os.geteuid() == 0 and shutil.which("ip") is not None
D1, D2, IO = 0x1001, 0x1002, 0x1003


def run_scenario(test: unittest.TestCase, m: Master) -> None:
    """A short master's day: count, address, SII, mailbox, an SDO upload and process data."""
    test.assertEqual(m.one(E.BRD, 0, 0x0000, bytes(2)).wkc, 3)
    m.assign_addresses(3)
    test.assertEqual([m.read16(s, 0x0010) for s in (D1, D2, IO)], [D1, D2, IO])
    test.assertEqual(m.sii_read(D1, 0x08)[:4], struct.pack("<I", 985))
    m.setup_mailbox(D1)
    test.assertEqual(m.request_state(D1, 2), 2)
    answer = m.mbx_exchange(D1, 3, struct.pack("<HBHB", 0x2000, 0x40, 0x1008, 0) + bytes(4))
    test.assertEqual(answer[1][10:], b"Corvane SimDrive")
    test.assertEqual(m.request_state(IO, 2), 2)
    m.fpwr(IO, 0x0600, struct.pack("<IHBBHBBB3x", 0, 1, 0, 7, 0x0F00, 0, 2, 1)
           + struct.pack("<IHBBHBBB3x", 1, 1, 0, 7, 0x1000, 0, 1, 1))
    m.fpwr(IO, 0x0810, struct.pack("<HHBBBB", 0x0F00, 1, 0x44, 0, 1, 0) + struct.pack("<HHBBBB", 0x1000, 1, 0, 0, 1, 0))
    test.assertEqual(m.request_state(IO, 4), 4)
    test.assertEqual(m.one(E.LRW, 0, 0, b"\x42\x00").wkc, 3)
    test.assertEqual(m.request_state(IO, 8), 8)
    test.assertEqual(m.one(E.LRW, 0, 0, b"\x42\x00").wkc, 3)


def tshark(*args: str) -> str:
    return subprocess.run(["tshark", *args], check=True, capture_output=True, text=True, timeout=120).stdout


# How long dumpcap may take to start capturing or to write what it captured: a bound against a hang.
CAPTURE_WAIT = 60


def wait_for_capture(test: unittest.TestCase, dumpcap: subprocess.Popen) -> None:
    """Waits until dumpcap names its file, which it does once the interface is open and the capture runs.
    Read from the descriptor itself: a buffered reader may hold the line already while select sees nothing
    more to read (dumpcap writes its two lines at once when it is slow to be read)."""
    said = b""
    descriptor = dumpcap.stderr.fileno()
    deadline = time.monotonic() + CAPTURE_WAIT
    while b"File:" not in said:
        left = deadline - time.monotonic()
        test.assertGreater(left, 0, f"dumpcap did not start: {said.decode(errors='replace')}")
        if select.select([descriptor], [], [], left)[0]:
            chunk = os.read(descriptor, 4096)
            test.assertTrue(chunk, f"dumpcap ended: {said.decode(errors='replace')}")
            said += chunk


def frames_in(capture: str) -> int:
    """The frames in a capture file (also one still being written)."""
    done = subprocess.run(["tshark", "-r", capture, "-T", "fields", "-e", "frame.number"], capture_output=True,
                          text=True, timeout=120)
    return len(done.stdout.split())


@unittest.skipUnless(CAN_RUN, "needs root and iproute2")
class Veth(unittest.TestCase):
    def test_raw_frames_through_a_namespace_and_their_capture(self):
        with tempfile.TemporaryDirectory(prefix="corvane-ecat-") as tmp:
            wire_capture = os.path.join(tmp, "wire.pcapng")
            own_capture = os.path.join(tmp, "sim.pcap")
            with EcatLab("drive,drive,io", pcap=own_capture) as lab:
                dumpcap = lab.popen(["dumpcap", "-q", "-i", lab.interface, "-f", "ether proto 0x88a4", "-w",
                                     wire_capture], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                try:
                    wait_for_capture(self, dumpcap)
                    with lab.enter():
                        transport = RawTransport(lab.interface)
                        try:
                            m = Master(transport)
                            run_scenario(self, m)
                            # The dropped frame's answer never comes: a second is as good as any time.
                            lab.control("fault", name="drop_frame", count=1)
                            transport.timeout = 1.0
                            with self.assertRaises(TimeoutError):
                                m.one(E.BRD, 0, 0, bytes(2))
                            transport.timeout = 20.0
                            lab.control("drop_out", slave=2)
                            self.assertEqual(m.one(E.BRD, 0, 0, bytes(2)).wkc, 2)
                            lab.control("come_back", slave=2)
                            self.assertEqual(m.one(E.BRD, 0, 0, bytes(2)).wkc, 3)
                        finally:
                            transport.close()
                    self.assertEqual(lab.control("process", slave=3)["outputs"], "42")
                    # The capture is complete once the file holds every frame sent and every answer.
                    deadline = time.monotonic() + CAPTURE_WAIT
                    while frames_in(wire_capture) < transport.sent + transport.answered:
                        self.assertLess(time.monotonic(), deadline, "the capture never got every frame")
                        time.sleep(0.1)
                finally:
                    dumpcap.terminate()
                    dumpcap.wait(timeout=10)
                    dumpcap.stderr.close()
            # tshark starts slowly: one verbose pass over the wire capture, one pass of fields over each capture.
            self.assertNotIn("Malformed", tshark("-r", wire_capture, "-V", "-Y", "ecat"))
            for capture in (wire_capture, own_capture):
                with self.subTest(capture=os.path.basename(capture)):
                    rows = [line.split("\t") for line in tshark(
                        "-r", capture, "-Y", "ecat", "-T", "fields", "-e", "eth.src", "-e", "frame.len",
                        "-e", "ecat.cmd", "-e", "ecat.adp", "-e", "ecat.ado", "-e", "ecat.cnt", "-e",
                        "ecat_mailbox.length", "-e", "_ws.malformed", "-e", "_ws.expert.severity").splitlines()]
                    # Nothing malformed and no expert error (the master's source address, a group address,
                    # draws a warning on every frame, its own and the answers).
                    severity = [max([int(v) for v in r[8].split(",") if v] or [0]) for r in rows]
                    self.assertEqual([r for r, s in zip(rows, severity) if r[7] or s >= 0x00800000], [])
                    # The first frame is the count: BRD of register 0 from the master, and its answer.
                    request, answer = rows[0], rows[1]
                    self.assertEqual(request[:6], ["01:01:01:01:01:01", "30", "0x07", "0x0000", "0x0000", "0"])
                    self.assertEqual(answer[:6], ["03:01:01:01:01:01", "60", "0x07", "0x0003", "0x0000", "3"])
                    self.assertLessEqual({"0x02", "0x04", "0x05", "0x07", "0x0c"}, {r[2] for r in rows})
                    self.assertTrue(all(int(r[1]) >= 60 for r in rows if r[0].startswith("03:")))
                    self.assertIn("10", {r[6] for r in rows})            # the SDO upload request's mailbox

    def test_a_ring_over_two_veth_pairs(self):
        with EcatLab("drive,io", ring=True) as lab:
            with lab.enter():
                primary, secondary = (socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x88A4))
                                      for _ in range(2))
                try:
                    primary.bind((lab.interface, 0x88A4))
                    secondary.bind((lab.secondary_interface, 0x88A4))
                    secondary.settimeout(20)
                    primary.send(build_frame([Datagram(E.BRD, 0, 0, bytes(2), index=9)]))
                    while True:                      # bounded by the socket's time-out
                        answer, address = secondary.recvfrom(2000)
                        if address[2] != socket.PACKET_OUTGOING:
                            break
                    (d,) = parse_frame(answer)
                    self.assertEqual((d.index, d.wkc, answer[6]), (9, 2, 0x03))
                finally:
                    primary.close()
                    secondary.close()


if __name__ == "__main__":
    unittest.main()
