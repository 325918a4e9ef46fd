"""What a Modbus TCP program leaves in the host's neighbour table: run inside a lab of sim.netns
(CORVANE_LAB_* in the environment) through the extension module.

    python3.12 -m support.neighbour_table connect INDEX        # connect, disconnect, close the bus
    python3.12 -m support.neighbour_table leave INDEX          # connect and end without a disconnect
    python3.12 -m support.neighbour_table check INDEX          # connect, wait for a line on stdin, check
    python3.12 -m support.neighbour_table scan

Each names lab drive INDEX by its address only (a DeviceId without its MAC) and prints one JSON object:
the answers (each [error code, text], code 0: success) and the states; scan prints the device numbers it
found. check prints "connected" once connected and checks the connection state after the next line on its
standard input (the test stops the drive's service meanwhile)."""

from __future__ import annotations

import ipaddress
import json
import os
import subprocess
import sys
import unittest

from support.failed_upload import answer, ok

# Waits of the programs; only a fault reaches them.
PROGRAM_TIMEOUT_S = 120


def check_in_lab(test: unittest.TestCase, lab) -> None:
    """Runs the programs in a lab of two drive namespaces: drive 0 a simulated drive in its firmware, drive 1
    a host that answers pings and ARP but no Modbus TCP and no bootloader (a simulated drive held in a
    bootloader that drops every command, which counts the datagrams it is sent)."""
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

    with test.subTest("a program that ends on the bootloader link"):
        plain.control("clear", name="bl_drop")
        seen = run("leave", "1")
        test.assertEqual(seen, {"connect": [0, ""], "state": "ConnectedBootloader"})
        # The end restored what a disconnect would: the drive's own address bound to its MAC, and no other
        # entry of that MAC (the borrowed address's is gone).
        test.assertEqual({line for line in lab.neighbours() if mac1 in line},
                         {f"{lab.drive_ips[1]} lladdr {mac1} PERMANENT"})

    with test.subTest("the check of a connected drive whose service stopped"):
        before = permanent()
        program = lab.popen([sys.executable, "-m", "support.neighbour_table", "check", "0"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            lines = []  # the library's log lines come first
            while len(lines) < 1000 and (not lines or lines[-1] not in ("connected", "")):
                lines.append(program.stdout.readline().strip())
            test.assertEqual(lines[-1], "connected", lines)
            lab.stop_sim(0)
            out, err = program.communicate("\n", timeout=PROGRAM_TIMEOUT_S)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
        test.assertEqual(program.returncode, 0, out[-5000:] + err[-5000:])
        seen = json.loads(out.strip().splitlines()[-1])
        test.assertEqual(seen["connect"], [0, ""], seen)
        test.assertEqual(seen["check"], "Disconnected", seen)
        test.assertEqual(permanent(), before)


def main() -> None:
    what = sys.argv[1]
    import corvane_python_3_12 as corvane
    accessor = corvane.getCorvaneAccessor()

    names = {corvane.DeviceConnectionStateInfo_Disconnected: "Disconnected",
             corvane.DeviceConnectionStateInfo_Connected: "Connected",
             corvane.DeviceConnectionStateInfo_ConnectedBootloader: "ConnectedBootloader"}
    interface = os.environ["CORVANE_LAB_INTERFACE"]
    bus = next(b for b in ok(accessor.listAvailableBusHardware(), "listing")
               if b.getHardwareSpecifier() == interface and b.getProtocol() == "MODBUS TCP")
    ok(accessor.openBusHardwareWithProtocol(bus, corvane.BusHardwareOptions()), "open")
    seen: dict[str, object] = {}
    if what == "scan":
        seen["found"] = sorted(d.getDeviceId() for d in ok(accessor.scanDevices(bus, None), "scan"))
    else:
        address = os.environ["CORVANE_LAB_DRIVE_IPS"].split(",")[int(sys.argv[2])]
        handle = ok(accessor.addDevice(corvane.DeviceId(bus, int(ipaddress.IPv4Address(address)), "drive")), "add")
        seen["connect"] = answer(accessor.connectDevice(handle))
        seen["state"] = names.get(ok(accessor.getConnectionState(handle), "state"), "unknown")
        if what == "leave":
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
