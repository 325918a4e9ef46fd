"""A REST device named by its MAC alone, in a lab of sim.netns with two drives (CORVANE_LAB_* in the
environment), each with an old bootloader (4.2) that is silent at the drive's address and answers raw frames
in kind, through the extension module:

    python3.12 -m support.rest_by_mac table    # without CAP_NET_RAW: the link binds an address to the MAC
    python3.12 -m support.rest_by_mac raw      # with every right: the link sends raw frames
    python3.12 -m support.rest_by_mac later    # without CAP_NET_RAW: drive 0 named by its address

table and raw restart drive 1 into its bootloader, drive 0 running its firmware, and name drive 1 by its MAC
and no address. The device is connected, checked, rebooted, connected again (let go first where the reboot
left it connected, and the drive put back into its bootloader) and given a firmware upload (STEPS). Before a
step the host's neighbour table holds nothing of drive 0, or the entry that the host learned when it talked to
drive 0 after the step before.
After each step they print its answer, the device's state, the address its id carries, a read of the serial
number, whether the host reaches drive 0 over HTTP, the table's entries of drive 1's MAC, and each drive's
mode, reboots and the image bytes its bootloader took. Then how drive 1, back in its firmware, is reached: a
device named by its address (connect, serial number), and the device named by its MAC once the host has
talked to the drive (connect, state, serial number, its id's address). table then connects a new device named
by drive 1's MAC alone while the drive waits in its bootloader; the drive goes back to its firmware by itself,
the host talks to it, and the device is rebooted ("returned": the connect and the state, whether the host
reached the drive, the reboot's answer, the state, the id's address, a read of the serial number and the
drives before and after the reboot). later connects drive 0 by its address and uploads a firmware image: its
answer, the drive's mode and what reached each drive. Each prints the table of the lab's bridge at its end.
Answers are [error code, text] (code 0: success); one JSON object on the last line."""

from __future__ import annotations

import ipaddress
import json
import os
import socket
import subprocess
import sys
import time

from sim import constants
from sim.control import ControlClient
from support.capabilities import CAP_NET_RAW, drop_capabilities
from support.failed_upload import FIRMWARE_WAIT_S, answer, firmware_image, ok, state_names
from support.python_lab import PATIENT_REST_OPTIONS

# Patient, but for the HTTP connect to a bootloader that keeps no network stack at the address it is bound
# to, which waits for its whole time-out.
OPTIONS = dict(PATIENT_REST_OPTIONS, **{"RESTful Connect Timeout": "1000"})
# The calls made to the device named by drive 1's MAC, in order, and the table before each: "flush" (nothing
# learned of drive 0) or "talked" (drive 0's entry, learned after the step before).
STEPS = (("connect", "flush"), ("check", "talked"), ("reboot", "flush"), ("reconnect", "talked"),
         ("upload", "flush"))
SERIAL = (0x4040, 0)
HTTP_PORT = 80


def main() -> None:
    what = sys.argv[1]
    dropped = drop_capabilities((CAP_NET_RAW,)) if what in ("table", "later") else True
    import corvane_python_3_12 as corvane
    accessor = corvane.getCorvaneAccessor()

    names = state_names(corvane)
    interface = os.environ["CORVANE_LAB_INTERFACE"]
    addresses = os.environ["CORVANE_LAB_DRIVE_IPS"].split(",")
    macs = os.environ["CORVANE_LAB_DRIVE_MACS"].split(",")
    controls = [ControlClient(path) for path in os.environ["CORVANE_LAB_CONTROLS"].split(",")]
    bus = next(b for b in ok(accessor.listAvailableBusHardware(), "listing")
               if b.getHardwareSpecifier() == interface and b.getProtocol() == "RESTful API")
    options = corvane.BusHardwareOptions()
    for name, value in OPTIONS.items():
        options.addOption(name, value)
    ok(accessor.openBusHardwareWithProtocol(bus, options), "open")
    firmware = firmware_image(constants.DEFAULT_PRODUCT_CODE)

    def drive(i: int) -> dict:
        return next(iter(controls[i]("state")["drives"].values()))

    def wait_for_mode(i: int, mode: str) -> None:
        deadline = time.monotonic() + FIRMWARE_WAIT_S
        while drive(i)["mode"] != mode and time.monotonic() < deadline:
            time.sleep(0.05)

    def restart(i: int, mode: str) -> None:
        """Restarts drive i into its "bootloader" or its "firmware" and waits until it runs it and its front
        ends have followed: at its own address, silent in its bootloader, listening (HTTP too) in its firmware."""
        controls[i]("reboot", bootloader=mode == "bootloader")
        wait_for_mode(i, mode)
        listens = mode == "firmware"
        deadline = time.monotonic() + FIRMWARE_WAIT_S
        while (any(end.get("listening", listens) != listens for end in controls[i]("state")["frontends"].values())
               and time.monotonic() < deadline):
            time.sleep(0.05)

    def into_bootloader(i: int) -> None:
        restart(i, "bootloader")

    def state(handle) -> str:
        return names.get(ok(accessor.getConnectionState(handle), "state"), "unknown")

    def serial(handle) -> object:
        read = accessor.readString(handle, corvane.OdIndex(*SERIAL))
        return answer(read) if read.hasError() else read.getResult()

    def check(handle) -> object:
        checked = accessor.checkConnectionState(handle)
        return answer(checked) if checked.hasError() else names.get(checked.getResult(), "unknown")

    def id_address(handle) -> str:
        return str(ipaddress.IPv4Address(ok(accessor.getDeviceId(handle), "device id").getDeviceId()))

    def reaches(address: str) -> bool:
        """Whether the host reaches the address's HTTP server (and so learns its entry)."""
        try:
            with socket.create_connection((address, HTTP_PORT), timeout=3):
                return True
        except OSError:
            return False

    def neighbours() -> list[str]:
        shown = subprocess.run(["ip", "neigh", "show", "dev", interface], capture_output=True, text=True, timeout=30)
        return [line.strip() for line in shown.stdout.splitlines() if line.strip()]

    def drives() -> list[dict]:
        return [{key: d[key] for key in ("mode", "reboots", "bootloader_image")} for d in map(drive, range(2))]

    def by_mac():
        """Adds a device named by drive 1's MAC alone."""
        mac = corvane.ByteVector(bytes.fromhex(macs[1].replace(":", "")))
        return ok(accessor.addDevice(corvane.DeviceId(bus, 0, "drive 1", mac, "")), "add by MAC")

    def returned() -> dict:
        """The device connected while drive 1 waits in its bootloader, rebooted after the drive went back to
        its firmware by itself and the host talked to it there."""
        into_bootloader(1)
        # Connected as the first step is: nothing learned of either drive.
        subprocess.run(["ip", "neigh", "flush", "dev", interface], capture_output=True, timeout=30)
        device = by_mac()
        case: dict[str, object] = {"connect": answer(accessor.connectDevice(device)), "connected": state(device)}
        restart(1, "firmware")
        case["talked"] = reaches(addresses[1])
        case["drives_before"] = drives()
        case["answer"] = answer(accessor.rebootDevice(device))
        case.update(state=state(device), id_address=id_address(device), serial=serial(device), drives=drives())
        accessor.disconnectDevice(device)
        accessor.removeDevice(device)
        return case

    seen: dict[str, object] = {"dropped": dropped}
    if what == "later":
        controls[0]("identity", bootloader_version=constants.DEFAULT_BOOTLOADER_VERSION)
        handle = ok(accessor.addDevice(corvane.DeviceId(bus, int(ipaddress.IPv4Address(addresses[0])), "drive 0")),
                    "add")
        seen["connect"] = answer(accessor.connectDevice(handle))
        before = drives()
        seen["upload"] = answer(accessor.uploadFirmware(handle, firmware, None))
        seen["drives_before"], seen["drives_after"] = before, drives()
        seen["serial"] = serial(handle)
    else:
        for i in range(2):
            controls[i]("identity", bootloader_version=constants.DEFAULT_BOOTLOADER_VERSION)
        into_bootloader(1)
        handle = by_mac()
        calls = {
            "connect": lambda: answer(accessor.connectDevice(handle)),
            "check": lambda: check(handle),
            "reboot": lambda: answer(accessor.rebootDevice(handle)),
            "reconnect": lambda: answer(accessor.connectDevice(handle)),
            "upload": lambda: answer(accessor.uploadFirmware(handle, firmware, None)),
        }
        for name, table in STEPS:
            if name == "reconnect":
                # The reboot leaves the device connected to the drive's firmware where the host learned the
                # drive's address meanwhile: a program lets it go before it puts the drive into its bootloader.
                if state(handle) != "Disconnected":
                    accessor.disconnectDevice(handle)
                into_bootloader(1)
            if table == "flush":
                subprocess.run(["ip", "neigh", "flush", "dev", interface], capture_output=True, timeout=30)
            step: dict[str, object] = {"table_before": neighbours(), "answer": calls[name]()}
            step["state"] = state(handle)
            step["id_address"] = id_address(handle)
            step["serial"] = serial(handle)
            step["drive_1_entries"] = [line for line in neighbours() if macs[1] in line.lower()]
            step["reaches_drive_0"] = reaches(addresses[0])
            step["drives"] = drives()
            seen[name] = step
        # Drive 1 runs its firmware at its own address, which the id does not carry.
        wait_for_mode(1, "firmware")
        by_address = ok(accessor.addDevice(corvane.DeviceId(bus, int(ipaddress.IPv4Address(addresses[1])), "drive 1")),
                        "add by address")
        seen["by_address"] = {"connect": answer(accessor.connectDevice(by_address)), "serial": serial(by_address)}
        accessor.disconnectDevice(by_address)
        accessor.removeDevice(by_address)
        accessor.disconnectDevice(handle)
        talked = reaches(addresses[1])
        seen["by_mac_after_talking"] = {"talked": talked, "connect": answer(accessor.connectDevice(handle)),
                                        "state": state(handle), "serial": serial(handle),
                                        "id_address": id_address(handle)}
    accessor.disconnectDevice(handle)
    accessor.removeDevice(handle)
    if what == "table":
        seen["returned"] = returned()
    accessor.closeBusHardware(bus)
    seen["neighbours"] = neighbours()
    print(json.dumps(seen), flush=True)


if __name__ == "__main__":
    main()
