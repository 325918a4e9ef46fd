"""Firmware and bootloader uploads over REST in a program with fewer rights on the network than root: run
inside a lab of sim.netns (CORVANE_LAB_* in the environment) through the extension module, lab drive 0 a
simulated drive in its firmware whose bootloader answers raw frames in kind.

    python3.12 -m support.rest_upload_rights denied     # without CAP_NET_RAW and without CAP_NET_ADMIN
    python3.12 -m support.rest_upload_rights raw        # without CAP_NET_ADMIN: raw frames only
    python3.12 -m support.rest_upload_rights admin      # without CAP_NET_RAW: the neighbour table only
    python3.12 -m support.rest_upload_rights found      # without both, the drive found in its bootloader
    python3.12 -m support.rest_upload_rights bound      # without both, drive 0's address bound to drive 1's MAC

Each drops the rights before the library is loaded, opens the lab's REST bus and names drive 0 by its
address. denied and admin go through BOOTLOADERS: for each they give the drive that bootloader version (its
identity, through the drive's control channel; "unknown": the drive refuses the reads of 0x4042 while the
device connects, so that the connect learns no version), connect a device of their own and make uploads of
UPLOADS (images from bytes and from files, each of the two ways): denied every one to a bootloader older than
5.0 and the firmware upload to the 5.0 one; admin, to the older ones only, every one to 4.2 and one each to
the others (ADMIN_UPLOADS), with the host's neighbour entry of the drive's address before its first upload.
They print, per bootloader, the version the connect learned and each upload's answer, what reached the drive
meanwhile (HTTP requests, datagrams of the bootloader link, its reboots, the image bytes its bootloader
took), its mode, the device's state and a read after them, and a reconnect and a read. admin then restarts
the drive into its bootloader, adds a device with the DeviceId kept from a connect in the firmware (which
carries the MAC) and prints its connect, state, connection check, reboot, state, a read and the drive's mode
after them. raw connects the drive and uploads a firmware image: its answer, the device's state, a read and
the drive's mode. found drops the rights as denied does and finds the drive in its bootloader (put there
through its control channel before each case), for each of FOUND_BOOTLOADERS and each of DEVICE_IDS (the
drive's address alone, or its address and its MAC): it adds a device, connects it, checks the connection and
reboots it, and prints per case the connect's answer, the device's state, the check's answer, the version the
connect learned, the reboot's answer, the device's state, the drive's mode and a read after it. Then it
connects a device named by a MAC that no drive has and no address, and prints its answer, the device's state
and the host's IPv4 neighbour entries of the lab's bridge before and after. bound needs a lab of two drives,
each with an old bootloader that is silent at the drive's address: it drops the rights as denied does, gives
the drives bootloaders of their own versions (BOUND_BOOTLOADERS) and, for each of BOUND_ENTRIES, restarts
drive 1 into its bootloader (drive 0 runs its firmware) and binds drive 0's address to drive 1's MAC by a
neighbour entry of that kind, as another program's link may leave it; then it names drive 0 by its address
and its MAC, connects it and, if the connect succeeds, reboots it. It prints per kind of entry the connect's
answer, the device's state, the version the connect learned, the reboot's answer (None without one), the
entry before and after the calls, and what reached drive 1 meanwhile (HTTP requests, datagrams of the
bootloader link, its reboots) and its mode. Each prints the host's neighbour table of the lab's bridge at its
end. Each answer is [error code, text] (code 0: success); one JSON object on the last line."""

from __future__ import annotations

import ipaddress
import json
import os
import subprocess
import sys
import tempfile
import time

from sim import constants
from sim.control import ControlClient
from support.capabilities import CAP_NET_ADMIN, CAP_NET_RAW, drop_capabilities
from support.failed_upload import (FIRMWARE_WAIT_S, IMAGE_HARDWARE_GROUP, VENDOR_ID, answer, firmware_image, ok,
                                    state_names)
from support.neighbour_table import NO_HOST_MAC
from support.python_lab import PATIENT_REST_OPTIONS

# What each program gives up.
DROPPED = {"denied": (CAP_NET_RAW, CAP_NET_ADMIN), "raw": (CAP_NET_ADMIN,), "admin": (CAP_NET_RAW,),
           "found": (CAP_NET_RAW, CAP_NET_ADMIN), "bound": (CAP_NET_RAW, CAP_NET_ADMIN)}
# The drive's bootloader in each round: the version it reports, None for one the connect does not learn.
# 4.FFFF is the last version that is reached by the drive's MAC.
BOOTLOADERS = {"4.2": constants.DEFAULT_BOOTLOADER_VERSION, "4.FFFF": 0x0004FFFF, "unknown": None,
               "5.0": 0x00050000}
# The bootloaders in which the program found finds the drive (names of BOOTLOADERS): "unknown" answers the Get
# Version query FAILED until the reboot, so that neither the connect nor the reboot learns a version.
FOUND_BOOTLOADERS = ("unknown", "4.2", "5.0")
# How the program found names the drive: by its address alone, or by its address and its MAC.
DEVICE_IDS = ("address", "address and MAC")
# The bootloader versions of drive 0 and drive 1 for the program bound: apart, so that the version a connect
# learns tells which drive answered.
BOUND_BOOTLOADERS = (constants.DEFAULT_BOOTLOADER_VERSION, 0x00040003)
# The kinds of neighbour entry (ip neigh's nud) by which the program bound binds drive 0's address to drive 1's
# MAC: one that no resolution changes, and ones the host learned.
BOUND_ENTRIES = ("permanent", "reachable", "stale")
# Every way of uploading firmware and bootloader images.
UPLOADS = ("firmware", "bootloader", "bootloader_firmware",
           "firmware_file", "bootloader_file", "bootloader_firmware_file")
# What admin uploads to each bootloader older than 5.0: the same path serves every kind, which 4.2 shows.
ADMIN_UPLOADS = {"4.2": UPLOADS, "4.FFFF": ("firmware",), "unknown": ("bootloader_firmware_file",)}
# The bus's options: patient, but for admin's and bound's connects. Over the entry that binds the drive's
# address to its MAC, an HTTP connect to a bootloader that keeps no network stack at that address waits its
# whole time-out (each upload makes one, after the reboot into the bootloader): a second, where a connect to
# the firmware takes a few milliseconds. bound's HTTP exchanges are all meant to fail (drive 0's address leads
# to drive 1's MAC, whose bootloader keeps no network stack there): time-outs as short as the plug-in's own.
OPTIONS = {"denied": PATIENT_REST_OPTIONS, "raw": PATIENT_REST_OPTIONS, "found": PATIENT_REST_OPTIONS,
           "admin": dict(PATIENT_REST_OPTIONS, **{"RESTful Connect Timeout": "1000"}),
           "bound": {"RESTful Connect Timeout": "200", "RESTful Request Timeout": "200",
                     "RESTful Response Timeout": "750"}}
# The framework clock's scale for admin's uploads (the library's pauses around the drive's reboots): at
# twice the speed of real time an upload takes about 2.5 s, still longer than the neighbour timers that the
# test shortens, and the connect that finds the drive in its bootloader waits about 190 ms for its answer,
# which a busy machine does not miss.
ADMIN_CLOCK_SCALE = "2"
# The abort code the drive answers the reads of 0x4042 with, for a bootloader of unknown version.
NO_OBJECT = 0x06020000
BOOTLOADER_INFO = 0x4042


def main() -> None:
    what = sys.argv[1]
    dropped = drop_capabilities(DROPPED[what])
    import corvane_python_3_12 as corvane
    accessor = corvane.getCorvaneAccessor()

    names = state_names(corvane)
    interface = os.environ["CORVANE_LAB_INTERFACE"]
    bus = next(b for b in ok(accessor.listAvailableBusHardware(), "listing")
               if b.getHardwareSpecifier() == interface and b.getProtocol() == "RESTful API")
    options = corvane.BusHardwareOptions()
    for name, value in OPTIONS[what].items():
        options.addOption(name, value)
    ok(accessor.openBusHardwareWithProtocol(bus, options), "open")
    address = int(ipaddress.IPv4Address(os.environ["CORVANE_LAB_DRIVE_IPS"].split(",")[0]))
    handle = None

    def add() -> None:
        nonlocal handle
        handle = ok(accessor.addDevice(corvane.DeviceId(bus, address, "drive")), "add")

    def remove() -> None:
        accessor.disconnectDevice(handle)
        accessor.removeDevice(handle)

    control = ControlClient(os.environ["CORVANE_LAB_CONTROLS"].split(",")[0])
    vendor = corvane.OdIndex(*VENDOR_ID)

    def drive() -> dict:
        return next(iter(control("state")["drives"].values()))

    def state() -> str:
        return names.get(ok(accessor.getConnectionState(handle), "state"), "unknown")

    def back_in_firmware() -> None:
        """A drive that an upload left in its bootloader is restarted into its firmware, so that the next
        round begins as the first did."""
        def in_firmware() -> bool:
            # The drive runs its firmware and its front ends listen again: a connect then reaches it.
            state = control("state")
            return (next(iter(state["drives"].values()))["mode"] == "firmware"
                    and all(front.get("listening", True) for front in state.get("frontends", {}).values()))

        if in_firmware():
            return
        control("reboot", bootloader=False)
        deadline = time.monotonic() + FIRMWARE_WAIT_S
        while not in_firmware() and time.monotonic() < deadline:
            time.sleep(0.05)

    def found_in_bootloader() -> dict:
        """A drive restarted into its bootloader behind the program's back, named by the DeviceId kept from
        a connect in its firmware: the connect, the check and the reboot reach it."""
        nonlocal handle
        back_in_firmware()
        control("identity", bootloader_version=constants.DEFAULT_BOOTLOADER_VERSION)
        add()
        case: dict[str, object] = {"connect_in_firmware": answer(accessor.connectDevice(handle))}
        kept = ok(accessor.getDeviceId(handle), "device id")
        remove()
        control("reboot", bootloader=True)
        deadline = time.monotonic() + FIRMWARE_WAIT_S
        while drive()["mode"] != "bootloader" and time.monotonic() < deadline:
            time.sleep(0.05)
        handle = ok(accessor.addDevice(kept), "add kept")
        case["connect"] = answer(accessor.connectDevice(handle))
        case["state"] = state()
        checked = accessor.checkConnectionState(handle)
        case["check"] = answer(checked) if checked.hasError() else names.get(checked.getResult(), "unknown")
        case["reboot"] = answer(accessor.rebootDevice(handle))
        case["state_after"] = state()
        case["mode_after"] = drive()["mode"]
        case["read_after"] = answer(accessor.readNumber(handle, vendor))
        remove()
        return case

    seen: dict[str, object] = {"dropped": dropped}
    firmware = firmware_image(constants.DEFAULT_PRODUCT_CODE)
    bootloader = firmware_image(constants.DEFAULT_HARDWARE_GROUP, 1, IMAGE_HARDWARE_GROUP)
    def neighbour() -> str:
        """The host's neighbour entry of the drive's address on the lab's bridge ("" without one)."""
        shown = subprocess.run(["ip", "neigh", "show", str(ipaddress.IPv4Address(address)), "dev", interface],
                               capture_output=True, text=True, timeout=30)
        return shown.stdout.strip()

    def into_bootloader() -> None:
        """The drive restarted into its bootloader through its control channel, unless it runs it already."""
        if drive()["mode"] != "bootloader":
            control("reboot", bootloader=True)
        deadline = time.monotonic() + FIRMWARE_WAIT_S
        while drive()["mode"] != "bootloader" and time.monotonic() < deadline:
            time.sleep(0.05)

    def ipv4_neighbours() -> list[str]:
        shown = subprocess.run(["ip", "-4", "neigh", "show", "dev", interface], capture_output=True, text=True,
                               timeout=30)
        return [line.strip() for line in shown.stdout.splitlines() if line.strip()]

    if what == "found":
        mac = corvane.ByteVector(bytes.fromhex(os.environ["CORVANE_LAB_DRIVE_MACS"].split(",")[0].replace(":", "")))
        for name in FOUND_BOOTLOADERS:
            for kind in DEVICE_IDS:
                version = BOOTLOADERS[name]
                control("identity", bootloader_version=constants.DEFAULT_BOOTLOADER_VERSION if version is None
                        else version)
                into_bootloader()
                if version is None:
                    control("fault", name="bl_failed", count=-1, index=constants.CMD_GET_VERSION)
                device = (corvane.DeviceId(bus, address, "drive") if kind == "address"
                          else corvane.DeviceId(bus, address, "drive", mac, ""))
                handle = ok(accessor.addDevice(device), "add")
                case: dict[str, object] = {"connect": answer(accessor.connectDevice(handle)), "state": state()}
                checked = accessor.checkConnectionState(handle)
                case["check"] = answer(checked) if checked.hasError() else names.get(checked.getResult(), "unknown")
                learned = accessor.getDeviceBootloaderVersion(handle)
                case["version"] = answer(learned) if learned.hasError() else learned.getResult()
                case["reboot"] = answer(accessor.rebootDevice(handle))
                control("clear", name="bl_failed")
                case["state_after"] = state()
                case["mode_after"] = drive()["mode"]
                case["read_after"] = answer(accessor.readNumber(handle, vendor))
                remove()
                seen[f"{name}, {kind}"] = case
        # A device named by a MAC that no drive has, and no address.
        before = ipv4_neighbours()
        handle = ok(accessor.addDevice(corvane.DeviceId(bus, 0, "nobody", corvane.ByteVector(
            bytes.fromhex(NO_HOST_MAC.replace(":", ""))), "")), "add by MAC")
        seen["mac alone"] = {"connect": answer(accessor.connectDevice(handle)), "state": state(),
                             "neighbours_before": before, "neighbours_after": ipv4_neighbours()}
        remove()
    elif what == "bound":
        controls = [ControlClient(path) for path in os.environ["CORVANE_LAB_CONTROLS"].split(",")]
        drive_0_mac, drive_1_mac = os.environ["CORVANE_LAB_DRIVE_MACS"].split(",")[:2]

        def drive_of(i: int) -> dict:
            return next(iter(controls[i]("state")["drives"].values()))

        def wait_for_mode(i: int, modes: tuple[str, ...]) -> str:
            deadline = time.monotonic() + FIRMWARE_WAIT_S
            while (mode := drive_of(i)["mode"]) not in modes and time.monotonic() < deadline:
                time.sleep(0.05)
            return mode

        for i, version in enumerate(BOUND_BOOTLOADERS):
            controls[i]("identity", bootloader_version=version)
        for kind in BOUND_ENTRIES:
            # Drive 1 waits in its bootloader (a reboot of the case before may have restarted it), drive 0 runs
            # its firmware.
            if wait_for_mode(1, ("firmware", "bootloader")) != "bootloader":
                controls[1]("reboot", bootloader=True)
                wait_for_mode(1, ("bootloader",))
            wait_for_mode(0, ("firmware",))
            # Another program's link: the ip command, run as root, has the rights back that this program gave up.
            subprocess.run(["ip", "neigh", "replace", str(ipaddress.IPv4Address(address)), "lladdr", drive_1_mac,
                            "dev", interface, "nud", kind], check=True, capture_output=True, timeout=30)
            case = {"entry_before": neighbour()}
            before = drive_of(1)
            controls[1]("datagrams", clear=True)
            handle = ok(accessor.addDevice(corvane.DeviceId(bus, address, "drive 0", corvane.ByteVector(
                bytes.fromhex(drive_0_mac.replace(":", ""))), "")), "add")
            case["connect"] = answer(accessor.connectDevice(handle))
            case["state"] = state()
            learned = accessor.getDeviceBootloaderVersion(handle)
            case["version"] = answer(learned) if learned.hasError() else learned.getResult()
            case["reboot"] = answer(accessor.rebootDevice(handle)) if case["connect"][0] == 0 else None
            case["entry_after"] = neighbour()
            after = drive_of(1)
            case["requests"] = after["requests"] - before["requests"]
            case["datagrams"] = len(controls[1]("datagrams")["datagrams"])
            case["reboots"] = after["reboots"] - before["reboots"]
            case["mode_after"] = after["mode"]
            remove()
            seen[kind] = case
    elif what == "raw":
        add()
        seen["connect"] = answer(accessor.connectDevice(handle))
        seen["upload"] = answer(accessor.uploadFirmware(handle, firmware, None))
        seen["state_after"] = state()
        seen["read_after"] = answer(accessor.readNumber(handle, vendor))
        seen["mode_after"] = drive()["mode"]
        seen["image"] = drive()["bootloader_image"]
        remove()
    else:
        with tempfile.TemporaryDirectory(prefix="corvane-rest-rights-") as folder:
            files = {"firmware": os.path.join(folder, "firmware.fw"), "bootloader": os.path.join(folder, "bl.fw")}
            for kind, image in (("firmware", firmware), ("bootloader", bootloader)):
                with open(files[kind], "wb") as out:
                    out.write(image)
            calls = {
                "firmware": lambda: accessor.uploadFirmware(handle, firmware, None),
                "bootloader": lambda: accessor.uploadBootloader(handle, bootloader, None),
                "bootloader_firmware": lambda: accessor.uploadBootloaderFirmware(handle, bootloader, firmware, None),
                "firmware_file": lambda: accessor.uploadFirmwareFromFile(handle, files["firmware"], None),
                "bootloader_file": lambda: accessor.uploadBootloaderFromFile(handle, files["bootloader"], None),
                "bootloader_firmware_file": lambda: accessor.uploadBootloaderFirmwareFromFile(
                    handle, files["bootloader"], files["firmware"], None),
            }
            # A device of its own in each round: the connect's reads leave a version that one of them
            # learned where a later one learns none.
            rounds = BOOTLOADERS if what == "denied" else {name: BOOTLOADERS[name] for name in ADMIN_UPLOADS}
            for name, version in rounds.items():
                back_in_firmware()
                add()
                round_: dict[str, object] = {}
                seen[name] = round_
                if version is None:
                    control("fault", name="exception", count=-1, arg=NO_OBJECT, index=BOOTLOADER_INFO)
                else:
                    control("identity", bootloader_version=version)
                round_["connect"] = answer(accessor.connectDevice(handle))
                control("clear", name="exception")
                learned = accessor.getDeviceBootloaderVersion(handle)
                round_["version"] = answer(learned) if learned.hasError() else learned.getResult()
                before = drive()
                control("datagrams", clear=True)
                round_["neighbour_before"] = neighbour()
                # A 5.0 bootloader takes its images as files in the firmware: one upload shows it is not
                # refused.
                if what == "admin":
                    uploads = ADMIN_UPLOADS[name]
                else:
                    uploads = UPLOADS if version is None or version >> 16 < 5 else UPLOADS[:1]
                for upload in uploads:
                    round_[upload] = answer(calls[upload]())
                after = drive()
                round_["requests"] = after["requests"] - before["requests"]
                round_["datagrams"] = len(control("datagrams")["datagrams"])
                round_["reboots"] = after["reboots"] - before["reboots"]
                round_["image"] = after["bootloader_image"] - before["bootloader_image"]
                round_["mode_after"] = after["mode"]
                round_["state_after"] = state()
                round_["read_after"] = answer(accessor.readNumber(handle, vendor))
                accessor.disconnectDevice(handle)
                round_["reconnect"] = answer(accessor.connectDevice(handle))
                round_["read_again"] = answer(accessor.readNumber(handle, vendor))
                remove()
        if what == "admin":
            seen["in_bootloader"] = found_in_bootloader()
    seen["neighbours"] = [line.strip() for line in subprocess.run(
        ["ip", "neigh", "show", "dev", interface], capture_output=True, text=True, timeout=30).stdout.splitlines()]
    accessor.closeBusHardware(bus)
    print(json.dumps(seen), flush=True)


if __name__ == "__main__":
    main()
