"""What a Modbus TCP program leaves in the host's neighbour table: run inside a lab of sim.netns
(CORVANE_LAB_* in the environment) through the extension module.

    python3.12 -m support.neighbour_table connect INDEX        # connect, disconnect, close the bus
    python3.12 -m support.neighbour_table leave INDEX          # connect and end without a disconnect
    python3.12 -m support.neighbour_table leave INDEX --on-line    # the same, once a line comes on stdin
    python3.12 -m support.neighbour_table check INDEX          # connect, wait for a line on stdin, check
    python3.12 -m support.neighbour_table reboot INDEX [--slow]    # connect, reboot, disconnect
    python3.12 -m support.neighbour_table upload INDEX [--slow]    # connect, upload a firmware, disconnect
    python3.12 -m support.neighbour_table unprivileged         # the same program without CAP_NET_ADMIN
    python3.12 -m support.neighbour_table denied               # drives that take no Modbus TCP, without it
    python3.12 -m support.neighbour_table scan

Each names lab drive INDEX by its address only (a DeviceId without its MAC) and prints one JSON object:
the answers (each [error code, text], code 0: success) and the states; scan prints the device numbers it
found. check prints "connected" once connected and checks the connection state after the next line on its
standard input (the test stops the drive's service meanwhile); leave --on-line prints "connected" too and
ends after the next line (the test takes the neighbour table's lock meanwhile). With --slow the drive's
restarts last SLOW_RESTART_MS (its reboot time, written through the library before the reboot or the upload,
and back to what it was afterwards).
unprivileged drops the capability to administer the network, then connects drive 0 (in its firmware),
uploads a firmware image and then a bootloader image to it, reads, disconnects, connects and reads again;
restarts the drive into its bootloader under the connected device (through its control channel), checks
the connection and reboots it, and restarts it into its firmware again; and connects drive 1.
denied drops it too and logs at debug level; it prints "case NAME" before each case (DENIED_CASES), and
"connected" once drive 0 is connected and its upload refused, before its check and reboot, which follow the
next line on its standard input (the test stops the drive's service meanwhile)."""

from __future__ import annotations

import fcntl
import ipaddress
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from sim import constants
from sim.control import ControlClient
from support.capabilities import CAP_NET_ADMIN, drop_capabilities
from support.failed_upload import (FIRMWARE_WAIT_S, IMAGE_HARDWARE_GROUP, VENDOR_ID, answer, firmware_image, ok,
                                    state_names)

# Waits of the programs; only a fault reaches them.
PROGRAM_TIMEOUT_S = 120
# How long a drive takes to restart in the cases whose reconnects must find it refusing Modbus TCP a few
# times: the library waits 2 s after a reboot and 3 s after an upload before its first connect, then about a
# second between two.
SLOW_RESTART_MS = 5000
# What an upload answers in a process that may not change the neighbour table.
DENIED_TEXT = "doDeleteArpEntry: Access rights insufficient. Root privileges required!"
DENIED = [603, DENIED_TEXT]
# The lock file under which the programs of this library change the neighbour table.
TABLE_LOCK = "corvane_modify_arp_table"
# Most looks, a millisecond apart, at whether a program's end waits for the table's lock: a bound against a
# hang only, since the program ends at the latest when its end's wait runs out.
LOCK_LOOKS = 120000
# The debug line of a call that did not look for the drive's bootloader in such a process.
NOT_LOOKED_FOR = f"The drive's bootloader is not looked for: {DENIED_TEXT}"
# The log lines of a case that carry the refusal's text, as (level letter, text): a call that decides not to
# look for the bootloader says so at debug level only, for it is no fault; an upload that is refused says it
# as an error.
LOOKS_NOT = [("D", NOT_LOOKED_FOR)]
UPLOAD_REFUSED = [("E", DENIED_TEXT)]
# The cases of the program "denied", in its order ([code, a part of the text], and the lines above): what a
# connect, check or reboot answers without the right is what it answers when no bootloader is found: the TCP
# connect's error, the link's own error for the check, and the reboot's own request; the upload is refused.
DENIED_CASES = (
    ("connect, the address refuses Modbus TCP", [200, "Connection refused"], LOOKS_NOT),
    ("connect, the address refuses Modbus TCP, DeviceId with the MAC", [200, "Connection refused"], LOOKS_NOT),
    ("connect, no host at the address, DeviceId with a MAC", [200, "Operation canceled"], LOOKS_NOT),
    ("upload to the connected drive", DENIED, UPLOAD_REFUSED),
    ("check, the connected drive stopped answering", [200, "Connection refused"], LOOKS_NOT),
    ("reboot of that device", [1, "TCP Socket is closed: Connection refused"], LOOKS_NOT),
)
# What the host sends on the lab network, as a raw socket on its bridge sees it (HostFrames).
ETH_P_ALL = 0x0003
ETH_P_IPV4 = 0x0800
ETH_P_ARP = 0x0806
# The ethertype of the frame that ends a capture (IEEE 802 local experimental).
ETH_MARK = 0x88B5
ARP_REQUEST = 1
IPPROTO_ICMP, IPPROTO_TCP, IPPROTO_UDP = 1, 6, 17
MODBUS_TCP_PORT = constants.MODBUS_TCP_PORT
SOL_PACKET = 263
PACKET_STATISTICS = 6
SO_RCVBUFFORCE = 33
CAPTURE_BUFFER = 1 << 24
CAPTURE_LIMIT = 1000000
# A MAC for the lab network's last host address, which no host holds.
NO_HOST_MAC = "02:43:56:00:01:7f"


def no_host_address(host_ip: str, prefix: int | str) -> str:
    """The lab network's last host address, which no host holds."""
    return str(ipaddress.ip_network(f"{host_ip}/{prefix}", strict=False).broadcast_address - 1)


def check_in_lab(test: unittest.TestCase, lab) -> None:
    """Runs the programs in a lab of two drive namespaces: drive 0 a simulated drive in its firmware, drive 1
    a host that answers pings and ARP but no Modbus TCP and no bootloader (a simulated drive held in a
    bootloader that drops every command, which counts the datagrams it is sent); from the case of a
    disconnect on, drive 1's bootloader answers."""
    lab.start_sim(0)
    plain = lab.start_sim(1, "--bootloader", "--fault", "bl_drop")
    mac1 = lab.drive_macs[1]

    def run(*args: str) -> dict:
        done = lab.run([sys.executable, "-m", "support.neighbour_table", *args], check=False,
                       timeout=PROGRAM_TIMEOUT_S)
        test.assertEqual(done.returncode, 0, done.stdout[-5000:] + done.stderr[-5000:])
        return json.loads(done.stdout.strip().splitlines()[-1])

    def asked() -> int:
        frontends = plain.control("state")["frontends"]
        return frontends["udp-any"]["datagrams"] + frontends.get("udp", {}).get("datagrams", 0)

    def permanent() -> set[str]:
        return {line for line in lab.neighbours() if line.endswith("PERMANENT")}

    with test.subTest("a scan asks no bootloader of a host that refuses Modbus TCP"):
        run("scan")
        test.assertEqual(asked(), 0)
        test.assertEqual(permanent(), set())

    with test.subTest("a connect to a host that answers no Modbus TCP and no bootloader"):
        seen = run("connect", "1")
        test.assertEqual(seen["connect"][0], 200, seen)
        test.assertIn("Connection refused", seen["connect"][1], seen)
        test.assertEqual(seen["state"], "Disconnected", seen)
        test.assertEqual(asked(), 1, "one question of the bootloader")
        test.assertEqual(permanent(), set())

    drive = lab.sims[0]

    def drive_state() -> dict:
        return next(iter(drive.control("state")["drives"].values()))

    with test.subTest("a program that may not change the neighbour table"):
        reboots = drive_state()["reboots"]
        drive.control("datagrams", clear=True)
        seen = run("unprivileged")
        test.assertTrue(seen["dropped"], seen)
        # Every upload over Modbus TCP, a bootloader image alone too, is refused before the drive is sent
        # into its bootloader.
        test.assertEqual(seen["upload"], DENIED, seen)
        test.assertEqual(seen["upload_bootloader"], DENIED, seen)
        test.assertEqual(seen["mode_after_uploads"], "firmware", seen)
        test.assertEqual(seen["state_after"], "Connected", seen)
        for read in ("read_after", "read_again"):
            test.assertEqual(seen[read], [0, ""], seen)
        test.assertEqual(seen["reconnect"], [0, ""], seen)
        # Asking the bootloader would need the link: of drive 0 restarted into its bootloader under its device,
        # which stays there, and of drive 1, which runs its bootloader. Neither is looked for: the calls answer
        # as where no bootloader answers.
        test.assertEqual(seen["check_restarted"][0], 200, seen)
        test.assertIn("Connection refused", seen["check_restarted"][1], seen)
        test.assertEqual(seen["reboot_restarted"], [1, "TCP Socket is closed: Connection refused"], seen)
        test.assertEqual(seen["mode_after_reboot"], "bootloader", seen)
        test.assertEqual(seen["connect_bootloader"][0], 200, seen)
        test.assertIn("Connection refused", seen["connect_bootloader"][1], seen)
        test.assertEqual(drive_state()["mode"], "firmware")
        # The two restarts of the control channel, none of the library.
        test.assertEqual(drive_state()["reboots"], reboots + 2)
        test.assertEqual(drive.control("datagrams")["datagrams"], [])
        test.assertEqual(asked(), 1, "no question of the bootloader")
        test.assertEqual(permanent(), set())

    with test.subTest("the reconnects of a reboot and an upload ask no bootloader"):
        for way in ("reboot", "upload"):
            drive.control("datagrams", clear=True)
            seen = run(way, "0", "--slow")
            test.assertEqual(seen[way], [0, ""], (way, seen))
            test.assertEqual(seen["restored"], [0, ""], (way, seen))
            test.assertEqual(seen["state_after"], "Connected", (way, seen))
            # The command of each datagram: the upload's last is its bootloader's reboot command; the reboot
            # from the firmware sends none.
            commands = [f"{int(d['hex'][8:12], 16):04X}" for d in drive.control("datagrams")["datagrams"]]
            if way == "reboot":
                test.assertEqual(commands, [], way)
            else:
                test.assertIn(f"{constants.CMD_REBOOT:04X}", commands)
                test.assertEqual(commands[-1], f"{constants.CMD_REBOOT:04X}", commands)
            test.assertEqual(drive_state()["mode"], "firmware", way)
            test.assertEqual(permanent(), {f"{lab.drive_ips[0]} lladdr {lab.drive_macs[0]} PERMANENT"}
                             if way == "upload" else set(), way)

    def entries_of(mac: str) -> set[str]:
        return {line for line in lab.neighbours() if mac in line}

    with test.subTest("a disconnect ends the bootloader link"):
        plain.control("clear", name="bl_drop")
        seen = run("connect", "1")
        test.assertEqual(seen, {"connect": [0, ""], "state": "ConnectedBootloader"})
        # The drive's own address bound to its MAC as the disconnect leaves it; the borrowed one gone.
        test.assertEqual(entries_of(mac1), {f"{lab.drive_ips[1]} lladdr {mac1} PERMANENT"})

    with test.subTest("a program that ends on the bootloader link"):
        seen = run("leave", "1")
        test.assertEqual(seen, {"connect": [0, ""], "state": "ConnectedBootloader"})
        # The end restored what a disconnect would: the drive's own address bound to its MAC, and no other
        # entry of that MAC (the borrowed address's is gone).
        test.assertEqual({line for line in lab.neighbours() if mac1 in line},
                         {f"{lab.drive_ips[1]} lladdr {mac1} PERMANENT"})

    with test.subTest("a program that ends on the bootloader link while another process holds the table's lock"):
        seen, waited = end_while_the_table_is_locked(test, lab, 1)
        test.assertEqual(seen, {"connect": [0, ""], "state": "ConnectedBootloader"})
        # The end waited for the lock and restored what a disconnect would.
        test.assertEqual(entries_of(mac1), {f"{lab.drive_ips[1]} lladdr {mac1} PERMANENT"},
                         f"the end was seen waiting for the lock: {waited}")

    with test.subTest("a return to the firmware ends the bootloader link"):
        seen = run("reboot", "1")
        test.assertEqual(seen["connect"], [0, ""], seen)
        test.assertEqual(seen["state"], "ConnectedBootloader", seen)
        test.assertEqual(seen["reboot"], [0, ""], seen)
        test.assertEqual(seen["state_after"], "Connected", seen)
        test.assertEqual(entries_of(mac1), {f"{lab.drive_ips[1]} lladdr {mac1} PERMANENT"})

    with test.subTest("the check of a connected drive whose service stopped"):
        before = permanent()
        seen = json.loads(stop_drive_under(lab, "check", "0").strip().splitlines()[-1])
        test.assertEqual(seen["connect"], [0, ""], seen)
        test.assertEqual(seen["check"], "Disconnected", seen)
        test.assertEqual(permanent(), before)

    with test.subTest("a program that may not change the neighbour table, and drives that take no Modbus TCP"):
        # Drive 1 in its bootloader, which refuses Modbus TCP; drive 0 in its firmware until its service stops.
        plain.control("reboot", bootloader=True)
        await_mode(plain.control, "bootloader")
        lab.start_sim(0)
        before = permanent()
        questions = asked()
        # The program's locks in a folder of their own, and what the host sends on the lab network while it runs.
        with tempfile.TemporaryDirectory(prefix="corvane-denied-locks-") as locks, HostFrames(lab) as frames:
            out = stop_drive_under(lab, "denied", env=dict(os.environ, CORVANE_TEST_LOCK_FOLDER=locks))
            sent = frames.sent()
            lock_files = sorted(os.listdir(locks))
        seen = json.loads(next(line for line in reversed(out.splitlines()) if line.startswith("{")))
        test.assertTrue(seen["dropped"], seen)
        test.assertEqual(seen["connect"], [0, ""], seen)
        logged = lines_by_case(out)
        for name, (code, text), lines in DENIED_CASES:
            with test.subTest(name):
                test.assertEqual(seen[name][0], code, seen[name])
                test.assertIn(text, seen[name][1])
                refusals = [(level, said) for level, said in logged[name] if level and DENIED_TEXT in said]
                test.assertEqual(refusals, lines, logged[name])
        # Nothing of a bootloader's search comes before the question whether the table may change: no datagram
        # for a bootloader, no ping of a free address (nor its ARP request), no lock of the table, no entry.
        test.assertEqual(asked(), questions, "no question of a bootloader")
        addresses = {*lab.drive_ips, no_host_address(lab.host_ip, lab.prefix)}
        test.assertEqual(strays(sent, addresses), [], "nothing but Modbus TCP connects to the drives' addresses")
        test.assertIn((lab.drive_ips[1], MODBUS_TCP_PORT), connects(sent), "the capture sees the program's connects")
        test.assertNotIn(TABLE_LOCK, lock_files, "the table's lock is never taken")
        test.assertEqual(permanent(), before)


def stop_drive_under(lab, *args: str, env: dict[str, str] | None = None) -> str:
    """Runs a program of this module that connects drive 0, says "connected" and goes on after the next line
    on its standard input: stops the drive's service in between; the program's output."""
    program = lab.popen([sys.executable, "-m", "support.neighbour_table", *args], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        lines = read_until_connected(program)
        if lines[-1] != "connected":
            raise AssertionError("\n".join(lines[-50:]))
        lab.stop_sim(0)
        out, err = program.communicate("\n", timeout=PROGRAM_TIMEOUT_S)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    if program.returncode != 0:
        raise AssertionError(out[-5000:] + err[-5000:])
    return "\n".join(lines) + "\n" + out


def lines_by_case(out: str) -> dict[str, list[tuple[str, str]]]:
    """The lines that a program printed after each "case NAME" line, up to the next one, as (level, text): a
    log line's level letter and its text without the head (time, level); a line of the program's own with
    the level "". """
    cases: dict[str, list[tuple[str, str]]] = {}
    current: list[tuple[str, str]] = []
    for line in out.splitlines():
        if line.startswith("case "):
            current = cases.setdefault(line[len("case "):], [])
            continue
        head = re.match(r"^\[[^]]*\] \[(\w)\] ", line.strip())
        current.append((head.group(1), line.strip()[head.end():]) if head else ("", line.strip()))
    return cases


class HostFrames:
    """What the host namespace sends on the lab's bridge while the block runs, seen by a raw socket there (the
    frames that leave the host, of every protocol). sent() closes the capture with a frame of its own and
    answers the frames before it, the Ethernet header first: the frames of a program that has ended went out
    in its calls, so they all come before that frame."""

    def __init__(self, lab) -> None:
        self.capture = self.marker = None
        with lab.enter_host():
            self.capture = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
            self.capture.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, CAPTURE_BUFFER)
            self.capture.bind((lab.host_if, 0))
            self.marker = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
            self.marker.bind((lab.host_if, 0))
        self.mark = b"\xff" * 6 + self.marker.getsockname()[4] + ETH_MARK.to_bytes(2, "big") + os.urandom(46)

    def __enter__(self) -> "HostFrames":
        return self

    def __exit__(self, *exc) -> None:
        for sock in (self.capture, self.marker):
            if sock is not None:
                sock.close()

    def sent(self) -> list[bytes]:
        self.marker.send(self.mark)
        self.capture.settimeout(PROGRAM_TIMEOUT_S)
        frames = []
        for _ in range(CAPTURE_LIMIT):
            frame, address = self.capture.recvfrom(65535)
            if address[2] != socket.PACKET_OUTGOING:
                continue
            if frame == self.mark:
                break
            frames.append(frame)
        else:
            raise AssertionError(f"more than {CAPTURE_LIMIT} frames before the capture's end")
        # A frame that the socket's buffer could not take would be missing from the verdict.
        _, dropped = struct.unpack("II", self.capture.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))
        if dropped:
            raise AssertionError(f"the capture lost {dropped} frames")
        return frames


def _ipv4(frame: bytes) -> tuple[int, str, bytes] | None:
    """An IPv4 frame's protocol, destination address and payload; None for any other frame."""
    if int.from_bytes(frame[12:14], "big") != ETH_P_IPV4 or len(frame) < 34:
        return None
    header = (frame[14] & 0x0F) * 4
    return frame[23], socket.inet_ntoa(frame[30:34]), frame[14 + header:]


def connects(frames: list[bytes]) -> set[tuple[str, int]]:
    """The addresses and ports of the TCP connects (SYN without ACK) among the frames."""
    found = set()
    for frame in frames:
        ipv4 = _ipv4(frame)
        if ipv4 is not None and ipv4[0] == IPPROTO_TCP and len(ipv4[2]) >= 14 and ipv4[2][13] & 0x12 == 0x02:
            found.add((ipv4[1], int.from_bytes(ipv4[2][2:4], "big")))
    return found


def strays(frames: list[bytes], addresses: set[str]) -> list[str]:
    """The frames of the host that are neither Modbus TCP to one of the addresses nor an ARP request for one of
    them, each said in words. ARP answers (to the drives' requests) and frames of protocols other than IPv4
    and ARP (the kernel's own IPv6) are left out."""
    found = []
    for frame in frames:
        ethertype = int.from_bytes(frame[12:14], "big")
        if ethertype == ETH_P_ARP and len(frame) >= 42:
            target = socket.inet_ntoa(frame[38:42])
            if int.from_bytes(frame[20:22], "big") == ARP_REQUEST and target not in addresses:
                found.append(f"ARP request for {target}")
            continue
        ipv4 = _ipv4(frame)
        if ipv4 is None:
            continue
        protocol, destination, payload = ipv4
        port = int.from_bytes(payload[2:4], "big") if protocol in (IPPROTO_TCP, IPPROTO_UDP) else None
        if protocol == IPPROTO_TCP and port == MODBUS_TCP_PORT and destination in addresses:
            continue
        what = {IPPROTO_ICMP: f"ICMP type {payload[0] if payload else '?'}", IPPROTO_TCP: f"TCP port {port}",
                IPPROTO_UDP: f"UDP port {port}"}.get(protocol, f"IP protocol {protocol}")
        found.append(f"{what} to {destination}")
    return found


def read_until_connected(program: subprocess.Popen) -> list[str]:
    """The program's lines up to its "connected" (the library's log lines come first), or up to its end."""
    lines = []
    while len(lines) < 10000 and (not lines or lines[-1] not in ("connected", "")):
        lines.append(program.stdout.readline().strip())
    return lines


def await_connected(test: unittest.TestCase, program: subprocess.Popen) -> None:
    """Until the program says "connected"."""
    lines = read_until_connected(program)
    test.assertEqual(lines[-1], "connected", lines[-50:])


def end_while_the_table_is_locked(test: unittest.TestCase, lab, index: int) -> tuple[dict, bool]:
    """Runs "leave INDEX --on-line" with a lock folder of its own, takes the neighbour table's lock there
    once the program is connected, and lets the program end; lets the lock go once the program has the lock
    file open, which it has only while its end tries to take the lock (or once the program has ended). The
    program's answers, and whether its end was seen waiting for the lock."""
    with tempfile.TemporaryDirectory(prefix="corvane-table-lock-") as locks:
        lock = os.open(os.path.join(locks, TABLE_LOCK), os.O_RDWR | os.O_CREAT, 0o666)
        program = lab.popen([sys.executable, "-m", "support.neighbour_table", "leave", str(index), "--on-line"],
                            env=dict(os.environ, CORVANE_TEST_LOCK_FOLDER=locks), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        waited = False
        try:
            await_connected(test, program)
            fcntl.lockf(lock, fcntl.LOCK_EX)
            held = os.fstat(lock)
            program.stdin.write("\n")
            program.stdin.flush()
            for _ in range(LOCK_LOOKS):
                if program.poll() is not None:
                    break
                if opens(program.pid, held):
                    waited = True
                    break
                time.sleep(0.001)
            os.close(lock)
            lock = -1
            out, err = program.communicate(timeout=PROGRAM_TIMEOUT_S)
        finally:
            if lock >= 0:
                os.close(lock)
            if program.poll() is None:
                program.kill()
                program.wait()
    test.assertEqual(program.returncode, 0, out[-5000:] + err[-5000:])
    # The end's log lines come after the answers.
    return json.loads(next(line for line in reversed(out.splitlines()) if line.startswith("{"))), waited


def opens(pid: int, file: os.stat_result) -> bool:
    """Whether the process has the file open."""
    folder = f"/proc/{pid}/fd"
    try:
        names = os.listdir(folder)
    except OSError:
        return False
    for name in names:
        try:
            found = os.stat(os.path.join(folder, name))
        except OSError:
            continue
        if (found.st_dev, found.st_ino) == (file.st_dev, file.st_ino):
            return True
    return False


def await_mode(control, mode: str) -> None:
    """Until the drive runs in the mode, its Modbus TCP listener listening exactly in its firmware."""
    deadline = time.monotonic() + FIRMWARE_WAIT_S
    while time.monotonic() < deadline:
        state = control("state")
        listening = state.get("frontends", {}).get("tcp", {}).get("listening", mode == "firmware")
        if next(iter(state["drives"].values()))["mode"] == mode and listening == (mode == "firmware"):
            return
        time.sleep(0.02)
    raise SystemExit(f"the drive did not come up in its {mode}")


def main() -> None:
    what = sys.argv[1]
    dropped = drop_capabilities((CAP_NET_ADMIN,)) if what in ("unprivileged", "denied") else None
    import corvane_python_3_12 as corvane
    accessor = corvane.getCorvaneAccessor()

    names = state_names(corvane)
    interface = os.environ["CORVANE_LAB_INTERFACE"]
    bus = next(b for b in ok(accessor.listAvailableBusHardware(), "listing")
               if b.getHardwareSpecifier() == interface and b.getProtocol() == "MODBUS TCP")
    ok(accessor.openBusHardwareWithProtocol(bus, corvane.BusHardwareOptions()), "open")
    seen: dict[str, object] = {}
    addresses = os.environ["CORVANE_LAB_DRIVE_IPS"].split(",")

    def add(index: int, address: str | None = None, mac: str | None = None):
        number = int(ipaddress.IPv4Address(address or addresses[index]))
        if mac is None:
            return ok(accessor.addDevice(corvane.DeviceId(bus, number, "drive")), "add")
        mac_bytes = corvane.ByteVector(bytes.fromhex(mac.replace(":", "")))
        return ok(accessor.addDevice(corvane.DeviceId(bus, number, "drive", mac_bytes, "")), "add")

    def state(handle) -> str:
        return names.get(ok(accessor.getConnectionState(handle), "state"), "unknown")

    def read(handle) -> list:
        return answer(accessor.readNumber(handle, corvane.OdIndex(*VENDOR_ID)))

    def upload(handle, callback=None) -> list:
        product_code = ok(accessor.getDeviceProductCode(handle), "product code")
        return answer(accessor.uploadFirmware(handle, firmware_image(product_code), callback))

    if what == "unprivileged":
        seen["dropped"] = dropped
        handle = add(0)
        ok(accessor.connectDevice(handle), "connect")
        seen["upload"] = upload(handle)
        bootloader = firmware_image(constants.DEFAULT_HARDWARE_GROUP, 1, IMAGE_HARDWARE_GROUP)
        seen["upload_bootloader"] = answer(accessor.uploadBootloader(handle, bootloader, None))
        control = ControlClient(os.environ["CORVANE_LAB_CONTROLS"].split(",")[0])
        seen["mode_after_uploads"] = next(iter(control("state")["drives"].values()))["mode"]
        seen["state_after"] = state(handle)
        seen["read_after"] = read(handle)
        accessor.disconnectDevice(handle)
        seen["reconnect"] = answer(accessor.connectDevice(handle))
        seen["read_again"] = read(handle)
        control("reboot", bootloader=True)
        await_mode(control, "bootloader")
        checked = accessor.checkConnectionState(handle)
        seen["check_restarted"] = answer(checked) if checked.hasError() else names.get(checked.getResult())
        seen["reboot_restarted"] = answer(accessor.rebootDevice(handle))
        seen["mode_after_reboot"] = next(iter(control("state")["drives"].values()))["mode"]
        control("reboot", bootloader=False)
        await_mode(control, "firmware")
        accessor.disconnectDevice(handle)
        accessor.removeDevice(handle)
        other = add(1)
        seen["connect_bootloader"] = answer(accessor.connectDevice(other))
        accessor.removeDevice(other)
    elif what == "denied":
        seen["dropped"] = dropped
        accessor.setLoggingLevel(corvane.LogLevel_Debug)
        refusing_mac = os.environ["CORVANE_LAB_DRIVE_MACS"].split(",")[1]
        devices = []
        names_in_order = iter(name for name, *_ in DENIED_CASES)

        def case(call) -> None:
            name = next(names_in_order)
            print(f"case {name}", flush=True)
            result = call()
            seen[name] = names.get(result.getResult()) if hasattr(result, "getResult") and not result.hasError() \
                else answer(result)

        def connect(*how) -> object:
            devices.append(add(*how))
            return accessor.connectDevice(devices[-1])

        case(lambda: connect(1))
        case(lambda: connect(1, None, refusing_mac))
        case(lambda: connect(0, no_host_address(os.environ["CORVANE_LAB_HOST_IP"], os.environ["CORVANE_LAB_PREFIX"]),
                             NO_HOST_MAC))
        handle = add(0)
        seen["connect"] = answer(accessor.connectDevice(handle))
        image = firmware_image(ok(accessor.getDeviceProductCode(handle), "product code"))
        case(lambda: accessor.uploadFirmware(handle, image, None))
        print("connected", flush=True)
        sys.stdin.readline()
        case(lambda: accessor.checkConnectionState(handle))
        case(lambda: accessor.rebootDevice(handle))
        accessor.setLoggingLevel(corvane.LogLevel_Warning)
        for device in (*devices, handle):
            accessor.disconnectDevice(device)
            accessor.removeDevice(device)
    elif what in ("reboot", "upload"):
        index = int(sys.argv[2])
        handle = add(index)
        seen["connect"] = answer(accessor.connectDevice(handle))
        seen["state"] = state(handle)
        slow = sys.argv[3:4] == ["--slow"]
        reboot_time = corvane.OdIndex(0x2800, 2)
        if slow:
            before = ok(accessor.readNumber(handle, reboot_time), "reboot time")
            ok(accessor.writeNumber(handle, SLOW_RESTART_MS, reboot_time, 32), "slow restart")
        seen[what] = answer(accessor.rebootDevice(handle)) if what == "reboot" else upload(handle)
        seen["state_after"] = state(handle)
        if slow:
            seen["restored"] = answer(accessor.writeNumber(handle, before, reboot_time, 32))
        accessor.disconnectDevice(handle)
        accessor.removeDevice(handle)
    elif what == "scan":
        seen["found"] = sorted(d.getDeviceId() for d in ok(accessor.scanDevices(bus, None), "scan"))
    else:
        handle = add(int(sys.argv[2]))
        seen["connect"] = answer(accessor.connectDevice(handle))
        seen["state"] = state(handle)
        if what == "leave":
            if sys.argv[3:4] == ["--on-line"]:
                print("connected", flush=True)
                sys.stdin.readline()
            print(json.dumps(seen), flush=True)
            return  # the bus open, the device connected: the end of the process is left to restore
        if what == "check":
            print("connected", flush=True)
            sys.stdin.readline()
            checked = accessor.checkConnectionState(handle)
            seen["check"] = answer(checked) if checked.hasError() else names.get(checked.getResult(), "unknown")
        accessor.disconnectDevice(handle)
        accessor.removeDevice(handle)
    accessor.closeBusHardware(bus)
    print(json.dumps(seen), flush=True)


if __name__ == "__main__":
    main()
