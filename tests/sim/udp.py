"""The UDP bootloader link (port 4711): one bootloader command block per datagram, one answer datagram.

`UdpFrontEnd` serves the drive's own address with a plain socket. `UdpAnyAddressFrontEnd` serves what a
real drive's bootloader serves: datagrams sent to its MAC address under any IPv4 address (the host binds
a free address of the subnet to the drive's MAC with a static ARP entry). It reads and writes whole
Ethernet frames on one interface, so it runs only inside a private network namespace.

Both keep a record of every datagram they receive, whatever it holds (`received`: arrival time and
payload, the last RECORD_LIMIT of them), so that a test can tell what reached the bootloader.
"""

from __future__ import annotations

import collections
import fcntl
import select
import socket
import struct
import time

from . import constants as C
from .base import FrontEnd

ETH_P_IP = 0x0800
PACKET_OUTGOING = 4
SIOCGIFADDR = 0x8915
# How many received datagrams a front end keeps in its record.
RECORD_LIMIT = 4096


def new_record() -> collections.deque:
    return collections.deque(maxlen=RECORD_LIMIT)


def _delay(drive) -> None:
    fault = drive.faults.take("delay")
    if fault is not None and fault.arg:
        time.sleep(fault.arg / 1000.0)


class UdpFrontEnd(FrontEnd):
    name = "udp"

    def __init__(self, drive, host: str = "0.0.0.0", port: int = C.BOOTLOADER_UDP_PORT):
        super().__init__()
        self.drive = drive
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.host, self.port = self.sock.getsockname()
        self.datagrams = 0
        self.received = new_record()

    def poll(self) -> None:
        ready, _, _ = select.select([self.sock], [], [], self.POLL)
        if not ready:
            return
        data, peer = self.sock.recvfrom(65535)
        self.datagrams += 1
        self.received.append((time.monotonic(), data))
        answer = self.drive.handle_block(data, "udp")
        if answer is not None:
            _delay(self.drive)
            try:
                self.sock.sendto(answer, peer)
            except OSError:
                pass  # the master went away; a bootloader does not care

    def close(self) -> None:
        self.sock.close()

    def describe(self) -> dict:
        return {"host": self.host, "port": self.port, "datagrams": self.datagrams}


def checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def interface_ipv4(ifname: str) -> bytes | None:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            res = fcntl.ioctl(s.fileno(), SIOCGIFADDR, struct.pack("256s", ifname.encode()[:15]))
        except OSError:
            return None
    return res[20:24]


def udp_frame(src_mac: bytes, dst_mac: bytes, src_ip: bytes, dst_ip: bytes, sport: int, dport: int,
              payload: bytes, ident: int = 0) -> bytes:
    udp_len = 8 + len(payload)
    pseudo = src_ip + dst_ip + struct.pack("!BBH", 0, 17, udp_len)
    udp = struct.pack("!HHHH", sport, dport, udp_len, 0) + payload
    csum = checksum(pseudo + udp) or 0xFFFF
    udp = udp[:6] + struct.pack("!H", csum) + udp[8:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + udp_len, ident & 0xFFFF, 0x4000, 64, 17, 0, src_ip, dst_ip)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return dst_mac + src_mac + struct.pack("!H", ETH_P_IP) + ip + udp


def parse_udp_frame(frame: bytes):
    """(src_mac, dst_mac, src_ip, dst_ip, sport, dport, payload) of an IPv4/UDP Ethernet frame, else None."""
    if len(frame) < 14 + 20 + 8 or struct.unpack_from("!H", frame, 12)[0] != ETH_P_IP:
        return None
    ip = frame[14:]
    ihl = (ip[0] & 0x0F) * 4
    if ip[0] >> 4 != 4 or ihl < 20 or ip[9] != 17 or len(ip) < ihl + 8:
        return None
    if struct.unpack_from("!H", ip, 6)[0] & 0x3FFF:
        return None  # fragments are not for a bootloader
    total = struct.unpack_from("!H", ip, 2)[0]
    sport, dport, ulen = struct.unpack_from("!HHH", ip, ihl)
    end = min(len(ip), total, ihl + ulen)
    return frame[6:12], frame[0:6], ip[12:16], ip[16:20], sport, dport, bytes(ip[ihl + 8:end])


class UdpAnyAddressFrontEnd(FrontEnd):
    name = "udp-any"

    def __init__(self, drive, ifname: str, port: int = C.BOOTLOADER_UDP_PORT, own_address: bool = False):
        super().__init__()
        self.drive = drive
        self.ifname = ifname
        # Also serve datagrams to the drive's own address (no plain socket then), and answer with the
        # request's IPv4 identification, as a bootloader that answers raw frames in kind does.
        self.own_address = own_address
        self.port = port
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_IP))
        self.sock.bind((ifname, ETH_P_IP))
        self.mac = self.sock.getsockname()[4]
        self.own_ip = interface_ipv4(ifname)
        self.datagrams = 0
        self.received = new_record()
        self.addresses: set[str] = set()
        self._ident = 0

    def poll(self) -> None:
        ready, _, _ = select.select([self.sock], [], [], self.POLL)
        if not ready:
            return
        frame, addr = self.sock.recvfrom(65535)
        if addr[2] == PACKET_OUTGOING:
            return
        parsed = parse_udp_frame(frame)
        if parsed is None:
            return
        src_mac, dst_mac, src_ip, dst_ip, sport, dport, payload = parsed
        if dst_mac != self.mac or dport != self.port or (dst_ip == self.own_ip and not self.own_address):
            return  # the kernel hands datagrams for the drive's own address to the plain socket
        self.datagrams += 1
        self.received.append((time.monotonic(), payload))
        self.addresses.add(socket.inet_ntoa(dst_ip))
        answer = self.drive.handle_block(payload, "udp")
        if answer is None:
            return
        _delay(self.drive)
        self._ident += 1
        ident = struct.unpack_from("!H", frame, 18)[0] if self.own_address else self._ident
        try:
            self.sock.send(udp_frame(self.mac, src_mac, dst_ip, src_ip, self.port, sport, answer, ident))
        except OSError:
            pass

    def close(self) -> None:
        self.sock.close()

    def describe(self) -> dict:
        return {"interface": self.ifname, "mac": self.mac.hex(":"), "port": self.port,
                "datagrams": self.datagrams, "addresses": sorted(self.addresses)}
