"""Simulated drives in private network namespaces: reachability, pings, the UDP bootloader link under a
borrowed address, and the clean-up. Needs root (ip netns)."""

import os
import shutil
import socket
import struct
import subprocess
import sys
import time
import unittest

from sim import client as M
from sim import constants as C
from sim import wire
from sim.client import TcpMaster
from sim.netns import NetLab
from sim.process import TESTS_DIR
from sim.udp import checksum

CAN_RUN = os.geteuid() == 0 and shutil.which("ip") is not None


def ping(address: str, timeout: float = 10.0) -> bool:
    """One ICMP echo; whether the address answered within the time-out (it returns at the answer, so a check
    for silence passes a short one)."""
    ident = os.getpid() & 0xFFFF
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP) as s:
        body = struct.pack("!BBHHH", 8, 0, 0, ident, 1) + b"sim-ping"
        s.sendto(body[:2] + struct.pack("!H", checksum(body)) + body[4:], (address, 0))
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            s.settimeout(left)
            try:
                packet, (source, _) = s.recvfrom(1500)
            except socket.timeout:
                return False
            icmp = packet[(packet[0] & 0x0F) * 4:]
            if source == address and icmp[0] == 0 and struct.unpack_from("!H", icmp, 4)[0] == ident:
                return True
    return False


def lab_names() -> set:
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


@unittest.skipUnless(CAN_RUN, "needs root and iproute2")
class Lab(unittest.TestCase):
    def test_two_drives_on_a_small_subnet(self):
        with NetLab(drives=2, prefix=29) as lab:
            names = {lab.host_ns, *lab.drive_ns}
            self.assertLessEqual(names, lab_names())
            lab.start_sims()
            with lab.enter_host():
                for i, address in enumerate(lab.drive_ips):
                    master = TcpMaster(address, C.MODBUS_TCP_PORT)
                    self.assertEqual(master.exchange(M.read_request(0x4040, 0)).data, f"SIMNET{i:05d}".encode())
                    self.assertEqual(master.exchange(M.read_request(0x200F, 0)).data, lab.drive_macs[i].encode())
                    master.close()
                    self.assertTrue(ping(address))
                lab.sims[1].control("fault", name="ignore_pings")
                self.assertFalse(ping(lab.drive_ips[1], timeout=0.3))
                self.assertTrue(ping(lab.drive_ips[0]))
                lab.sims[1].control("clear")
                self.assertTrue(ping(lab.drive_ips[1]))
                lab.ignore_pings(0)
                self.assertFalse(ping(lab.drive_ips[0], timeout=0.3))
        self.assertFalse(names & lab_names())

    def test_bootloader_link_under_a_borrowed_address(self):
        for silent in (False, True):
            with self.subTest(silent_bootloader=silent):
                self._bootloader_link_under_a_borrowed_address(silent)

    def _silent_at_its_address(self, lab, sim, silent: bool) -> None:
        """While the bootloader runs: a silent one answers no ping, no ARP and no TCP at the drive's address
        (a connect times out instead of being refused), and the host's learned entry of it is gone."""
        deadline = time.monotonic() + 30
        while sim.control("state")["frontends"].get("silent", {}).get("silent", False) != silent:
            self.assertLess(time.monotonic(), deadline, "the drive did not fall silent")
            time.sleep(0.02)
        if not silent:
            with self.assertRaises(ConnectionRefusedError):
                TcpMaster(lab.drive_ips[0], C.MODBUS_TCP_PORT, timeout=5)
            return
        self.assertNotIn(f"{lab.drive_ips[0]} lladdr", " ".join(lab.neighbours()))
        self.assertFalse(ping(lab.drive_ips[0], timeout=0.3))
        with self.assertRaises(socket.timeout):
            TcpMaster(lab.drive_ips[0], C.MODBUS_TCP_PORT, timeout=0.5)
        self.assertNotRegex(" ".join(lab.neighbours()), rf"{lab.drive_ips[0]} lladdr \S+ (REACHABLE|STALE|DELAY)")

    def _bootloader_link_under_a_borrowed_address(self, silent: bool):
        with NetLab(drives=1) as lab:
            sim = lab.start_sim(0, "--reboot-time", "0.2", silent_bootloader=silent)
            borrowed = lab.drive_ips[0].rsplit(".", 1)[0] + ".20"
            with lab.enter_host():
                master = TcpMaster(lab.drive_ips[0], C.MODBUS_TCP_PORT)
                master.exchange(M.number_write_request(0x1F51, 1, C.PROG_CMD_START_BOOTLOADER, 1))
                master.exchange(M.number_write_request(0x2800, 1, C.REBOOT_COMMAND_WORD, 4))
                master.close()
                subprocess.run(["ip", "neigh", "replace", borrowed, "lladdr", lab.drive_macs[0], "dev", lab.host_if,
                                "nud", "permanent"], check=True)
                udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                udp.connect((borrowed, C.BOOTLOADER_UDP_PORT))   # only answers from there get through
                udp.settimeout(0.2)
                answer, deadline = None, time.monotonic() + 30
                while answer is None and time.monotonic() < deadline:
                    udp.send(wire.build_block(C.CMD_MAGIC, 0x0200))
                    try:
                        answer = udp.recv(2000)
                    except OSError:
                        pass
                self.assertEqual(wire.parse_block(answer).data, C.OKAY)
                self._silent_at_its_address(lab, sim, silent)
                udp.settimeout(20)
                udp.send(wire.build_block(C.CMD_GET_VERSION, 0x0200))
                self.assertEqual(wire.parse_block(udp.recv(2000)).command, C.CMD_GET_VERSION ^ C.BOOTLOADER_ANSWER_MASK)
                self.assertFalse(ping(borrowed, timeout=0.2))     # the borrowed address stays free for pings
                udp.send(wire.build_block(C.CMD_REBOOT, 0x0200))
                udp.close()
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    try:
                        master = TcpMaster(lab.drive_ips[0], C.MODBUS_TCP_PORT, timeout=0.5)
                        break
                    except OSError:
                        time.sleep(0.05)
                self.assertEqual(master.exchange(M.read_request(0x1F51, 1)).number, 0)
                master.close()
            frontends = sim.control("state")["frontends"]
            self.assertEqual(frontends["udp-any"]["addresses"], [borrowed])

    def test_command_line_runs_a_program_in_the_host_namespace(self):
        program = "import os; print(os.environ['CORVANE_LAB_INTERFACE'], os.environ['CORVANE_LAB_DRIVE_IPS']); exit(3)"
        proc = subprocess.Popen([sys.executable, "-m", "sim.netns", "--drives", "2", "--", sys.executable, "-c", program],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env={**os.environ, "PYTHONPATH": TESTS_DIR})
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 3, err)
        self.assertEqual(out.split(), ["cvbr0", "10.77.0.2,10.77.0.3"])
        self.assertEqual({n for n in lab_names() if n.startswith(f"corvane-lab-{proc.pid}-")}, set())


if __name__ == "__main__":
    unittest.main()
