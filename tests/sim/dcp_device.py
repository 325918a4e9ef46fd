"""Simulated PROFINET DCP devices on a raw Ethernet interface (AF_PACKET, Linux, needs CAP_NET_RAW).

One simulator answers for any number of devices, each with its own MAC address, on one interface (as a
rule one end of a veth pair inside a private network namespace). It answers Identify All requests and
Set requests (NameOfStation, IP parameter, signal, reset to factory settings) and can misbehave in the
ways a real network does: wrong transaction ids, wrong service types, VLAN tags, duplicates, broken
blocks, silence. Every frame it receives is written to a record file, one frame per line in hexadecimal,
so that a test can compare the requests byte by byte.

This module is written from the DCP frame format itself (IEC 61158-6-10), not from the library's codec.

Run as a program:
    python3.12 -m sim.dcp_device --interface veth1 --config devices.json --record frames.txt
It prints "ready" on one line once it listens, and serves until its standard input closes or
--max-seconds pass. The configuration is a JSON list of devices:
    [{"mac": "02-00-00-00-00-01", "name": "drive-1", "vendor": "Corvane", "ip": "192.168.0.20",
      "mask": "255.255.255.0", "gateway": "192.168.0.1",
      "identify": ["normal"], "set": "ok"}]
Identify behaviours (a list: each entry is one answer to each Identify request, in order):
    normal, empty_name, odd (two-byte vendor, odd name length with padding), vlan, wrong_xid,
    wrong_service_type, invalid_blocks, short_ip, other_destination, silent
Set behaviours: ok, error (every answered block carries block error 5), silent, wrong_xid,
    invalid (a DCPBlockLength that runs past the frame), noise_then_ok (an unrelated frame first).
"""

import argparse
import json
import os
import select
import socket
import struct
import sys
import time

ETHER_TYPE = 0x8892
FRAME_ID_SET = 0xFEFD
FRAME_ID_IDENTIFY_REQUEST = 0xFEFE
FRAME_ID_IDENTIFY_RESPONSE = 0xFEFF
SERVICE_SET = 4
SERVICE_IDENTIFY = 5
TYPE_REQUEST = 0
TYPE_RESPONSE = 1
MULTICAST = bytes.fromhex("010ecf000000")

BLOCK_ERROR_SET_NOT_POSSIBLE = 5


def mac_from_text(text):
    raw = bytes.fromhex(text.replace("-", "").replace(":", ""))
    if len(raw) != 6:
        raise ValueError("a MAC address has six bytes: %r" % text)
    return raw


def ip_from_text(text):
    return socket.inet_aton(text)


def block(option, suboption, info, data):
    """One DCP block with its BlockInfo (or qualifier) and the padding byte for odd lengths."""
    body = struct.pack(">H", info) + data
    raw = struct.pack(">BBH", option, suboption, len(body)) + body
    if len(body) % 2:
        raw += b"\x00"
    return raw


def response_block(option, suboption, error):
    """The Control/Response block of a Set answer: the answered option and suboption, the block error."""
    body = bytes([option, suboption, error])
    return struct.pack(">BBH", 5, 4, len(body)) + body + b"\x00"


def frame(destination, source, frame_id, service, service_type, xid, blocks, vlan=False):
    payload = struct.pack(">HBBIHH", frame_id, service, service_type, xid, 0, len(blocks)) + blocks
    tag = struct.pack(">HH", 0x8100, 5) if vlan else b""
    return destination + source + tag + struct.pack(">H", ETHER_TYPE) + payload


def parse_blocks(data):
    """Splits a block list into (option, suboption, body) tuples; None when a length runs past the data."""
    blocks = []
    offset = 0
    while offset + 4 <= len(data):
        option, suboption, length = struct.unpack_from(">BBH", data, offset)
        if offset + 4 + length > len(data):
            return None
        blocks.append((option, suboption, data[offset + 4:offset + 4 + length]))
        offset += 4 + length + (length % 2)
    return blocks


class Device:
    def __init__(self, config):
        self.mac = mac_from_text(config["mac"])
        self.name = config.get("name", "").encode()
        self.vendor = config.get("vendor", "Corvane").encode()
        self.ip = ip_from_text(config.get("ip", "0.0.0.0"))
        self.mask = ip_from_text(config.get("mask", "0.0.0.0"))
        self.gateway = ip_from_text(config.get("gateway", "0.0.0.0"))
        self.identify = list(config.get("identify", ["normal"]))
        self.set_behaviour = config.get("set", "ok")
        self.flashes = 0
        self.resets = 0

    def identify_blocks(self, behaviour):
        name = b"" if behaviour == "empty_name" else self.name
        vendor = self.vendor
        if behaviour == "odd":
            vendor = vendor[:2]
            if len(name) % 2 == 0:
                name = name + b"x"
        blocks = block(2, 1, 0, vendor) + block(2, 2, 0, name)
        ip_data = self.ip + self.mask + self.gateway
        if behaviour == "short_ip":
            ip_data = ip_data[:10]
        blocks += block(1, 2, 1, ip_data)
        # Blocks the library does not read: device id (vendor 0x002A, device 0x0313) and role.
        blocks += block(2, 3, 0, bytes([0x00, 0x2A, 0x03, 0x13])) + block(2, 4, 0, bytes([0x01, 0x00]))
        if behaviour == "invalid_blocks":
            blocks += struct.pack(">BBH", 2, 2, 0x40) + b"ab"
        return blocks

    def identify_answers(self, request_source, xid):
        answers = []
        for behaviour in self.identify:
            if behaviour == "silent":
                continue
            destination = request_source
            service_type = TYPE_RESPONSE
            answer_xid = xid
            if behaviour == "wrong_xid":
                answer_xid = (xid + 1) & 0xFFFFFFFF or 1
            elif behaviour == "wrong_service_type":
                service_type = 5
            elif behaviour == "other_destination":
                destination = bytes.fromhex("02aabbccddee")
            answers.append(frame(destination, self.mac, FRAME_ID_IDENTIFY_RESPONSE, SERVICE_IDENTIFY,
                                 service_type, answer_xid, self.identify_blocks(behaviour),
                                 vlan=behaviour == "vlan"))
        return answers

    def apply_set(self, blocks):
        """Applies the blocks of a Set request; answers the (option, suboption) pairs to acknowledge."""
        answered = []
        for option, suboption, body in blocks:
            data = body[2:]
            if (option, suboption) == (2, 2):
                self.name = data
            elif (option, suboption) == (1, 2) and len(data) >= 12:
                self.ip, self.mask, self.gateway = data[0:4], data[4:8], data[8:12]
            elif (option, suboption) == (5, 3):
                self.flashes += 1
            elif (option, suboption) == (5, 5):
                self.resets += 1
                self.name = b""
                self.ip = self.mask = self.gateway = bytes(4)
            answered.append((option, suboption))
        return answered

    def set_answers(self, request_source, xid, blocks):
        if self.set_behaviour == "silent":
            return []
        answered = self.apply_set(blocks)
        error = BLOCK_ERROR_SET_NOT_POSSIBLE if self.set_behaviour == "error" else 0
        body = b"".join(response_block(o, s, error) for o, s in answered)
        answer_xid = xid
        if self.set_behaviour == "wrong_xid":
            answer_xid = (xid + 1) & 0xFFFFFFFF or 1
        answer = frame(request_source, self.mac, FRAME_ID_SET, SERVICE_SET, TYPE_RESPONSE, answer_xid, body)
        if self.set_behaviour == "invalid":
            # DCPDataLength claims 64 bytes more than the frame holds.
            answer = answer[:24] + struct.pack(">H", len(body) + 64) + answer[26:]
        if self.set_behaviour == "noise_then_ok":
            noise = frame(request_source, self.mac, FRAME_ID_SET, SERVICE_SET, TYPE_RESPONSE,
                          (xid ^ 0x5A5A5A5A) or 1, body)
            return [noise, answer]
        return [answer]


class Simulator:
    def __init__(self, interface, devices, record_path=None):
        self.devices = devices
        self.record_path = record_path
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETHER_TYPE))
        self.sock.bind((interface, ETHER_TYPE))
        self.sock.setblocking(False)

    def close(self):
        self.sock.close()

    def record(self, raw):
        if self.record_path:
            with open(self.record_path, "a") as out:
                out.write(raw.hex() + "\n")

    def handle(self, raw):
        """Answers one received frame; returns the frames sent."""
        if len(raw) >= 18 and raw[12:14] == b"\x81\x00":
            raw = raw[:12] + raw[16:]
        if len(raw) < 26 or struct.unpack_from(">H", raw, 12)[0] != ETHER_TYPE:
            return []
        destination, source = raw[0:6], raw[6:12]
        if any(source == d.mac for d in self.devices):
            return []  # our own answers, seen again on the interface
        self.record(raw)
        frame_id, service, service_type, xid, _delay, length = struct.unpack_from(">HBBIHH", raw, 14)
        blocks = parse_blocks(raw[26:26 + length])
        if blocks is None or service_type != TYPE_REQUEST:
            return []
        sent = []
        if frame_id == FRAME_ID_IDENTIFY_REQUEST and service == SERVICE_IDENTIFY and destination == MULTICAST:
            if any((o, s) == (0xFF, 0xFF) for o, s, _ in blocks):
                for device in self.devices:
                    sent += device.identify_answers(source, xid)
        elif frame_id == FRAME_ID_SET and service == SERVICE_SET:
            for device in self.devices:
                if device.mac == destination:
                    sent += device.set_answers(source, xid, blocks)
        for answer in sent:
            self.sock.send(answer)
        return sent

    def serve(self, max_seconds, stop_fd=None):
        deadline = time.monotonic() + max_seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            watched = [self.sock] + ([stop_fd] if stop_fd is not None else [])
            ready, _, _ = select.select(watched, [], [], min(left, 0.5))
            if stop_fd is not None and stop_fd in ready:
                if not os.read(stop_fd, 4096):
                    return
            if self.sock in ready:
                # A bounded batch per wake-up, so that a flood cannot hold the loop.
                for _ in range(64):
                    try:
                        raw = self.sock.recv(65536)
                    except BlockingIOError:
                        break
                    self.handle(raw)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--interface", required=True)
    parser.add_argument("--config", required=True, help="JSON file with the list of devices")
    parser.add_argument("--record", help="file that receives every request, one hex line per frame")
    parser.add_argument("--max-seconds", type=float, default=60.0)
    args = parser.parse_args(argv)
    with open(args.config) as f:
        devices = [Device(entry) for entry in json.load(f)]
    simulator = Simulator(args.interface, devices, args.record)
    try:
        print("ready", flush=True)
        simulator.serve(args.max_seconds, sys.stdin.fileno())
    finally:
        simulator.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
