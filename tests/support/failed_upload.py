"""A firmware upload whose bootloader never answers, and what the device answers after it: run inside a
lab of sim.netns (CORVANE_LAB_* in the environment) through the extension module.

    python3.12 -m support.failed_upload PROTOCOL [--option NAME=VALUE ...]

Connects the lab's first drive on the lab's bus of PROTOCOL, makes its bootloader silent (the simulated
drive's bl_drop fault on every command), uploads a firmware image by blocks, and prints one JSON object:
the upload's answer and then, in order, the device's state, a read, connect, disconnect and the drive's
mode; then, with the bootloader answering again, a connect and the state (and, for a drive found in its
bootloader, what is wrong with the calls that need the firmware there, see upload_callback_calls.
firmware_calls_refused, then a reboot, the state and a read); then, with the drive back in its firmware, a
connect, the state and a read. Each answer is [error code, text] (code 0: success).
check_in_lab runs it under a scaled framework clock and judges the answers."""

from __future__ import annotations

import argparse
import ipaddress
import json
import os
import sys
import time
import unittest

from sim import constants, wire
from sim.control import ControlClient

# The blocks that name the product code a firmware image is for, and the hardware group of a bootloader image.
IMAGE_PRODUCT_CODE = 0x6057
IMAGE_HARDWARE_GROUP = 0x6058
VENDOR_ID = (0x1018, 1)
# How long the drive may take to come back into its firmware after the control channel reboots it.
FIRMWARE_WAIT_S = 30.0


def firmware_image(code: int, blocks: int = 4, names: int = IMAGE_PRODUCT_CODE) -> bytes:
    """An image by blocks: the block `names` with the code it is for (a product code, or with
    IMAGE_HARDWARE_GROUP a bootloader's hardware group), a sector erase, then `blocks` blocks of 1 KB."""
    version = 0x0200
    parts = [wire.build_block(names, version, wire.pack_u32(version, code)),
             wire.build_block(constants.CMD_ERASE_SECTOR, version)]
    parts += [wire.build_block(constants.CMD_DATA_1K, version, bytes([n]) * 1024) for n in range(blocks)]
    return b"".join(parts)


# The slot that each block of an image takes for the mass-storage drives' bootloader (before 5.0, as the
# simulated drives' is): a block of header version 0x0201 at the start of each slot.
SLOT_SIZE = 512


def sized_firmware_image(size: int, product_code: int, slots: bool = False) -> bytes:
    """A firmware image of about `size` bytes for drives of the product code, as the simulated drives'
    bootloader takes it: the product code, a sector erase, then blocks of 1 KB of data; with slots, each
    block in a slot of SLOT_SIZE bytes, with as much data as the slot holds."""
    version = 0x0201 if slots else 0x0200
    data_size = SLOT_SIZE - len(wire.build_block(constants.CMD_DATA_1K, version)) if slots else 1024
    blocks = [wire.build_block(IMAGE_PRODUCT_CODE, version, wire.pack_u32(version, product_code)),
              wire.build_block(constants.CMD_ERASE_SECTOR, version)]
    pattern = bytes(range(256)) * (data_size // 256 + 2)
    for n in range(max(1, size // data_size)):
        blocks.append(wire.build_block(constants.CMD_DATA_1K, version, pattern[n % 256:n % 256 + data_size]))
    return b"".join(block.ljust(SLOT_SIZE, b"\0") if slots else block for block in blocks)


# The framework clock's scale for the run: the activation's six attempts and their pauses (12.7 s in real
# time with a bootloader that never answers) pass in a tenth of it.
CLOCK_SCALE = "10"


def check_in_lab(test: unittest.TestCase, lab, protocol: str, options: dict[str, str],
                 connects_to_a_bootloader: bool) -> None:
    """Runs this program in the started lab and checks that the device's state, its reads, connect and
    disconnect agree after the failed upload; connects_to_a_bootloader: whether a plain connect of the bus
    reaches a drive left in its bootloader (else it says why not)."""
    env = dict(os.environ, CORVANE_TEST_CLOCK_SCALE=CLOCK_SCALE)
    extra = [f"--option={name}={value}" for name, value in options.items()]
    done = lab.run([sys.executable, "-m", "support.failed_upload", protocol, *extra], check=False, timeout=300,
                   env=env)
    test.assertEqual(done.returncode, 0, done.stdout[-5000:] + done.stderr[-5000:])
    seen = json.loads(done.stdout.strip().splitlines()[-1])
    test.assertNotEqual(seen["upload"][0], 0, seen)
    test.assertEqual(seen["mode"], "bootloader", "the drive was to be left in its bootloader")
    if seen["state"] == "Disconnected":
        test.assertIn("is not connected", seen["read"][1], seen)
        test.assertNotEqual(seen["connect"][0], 0, "the bootloader was still silent")
        test.assertNotIn("already connected", seen["connect"][1], seen)
        test.assertIn("already disconnected", seen["disconnect"][1], seen)
    else:
        test.assertNotIn("not connected", seen["read"][1], seen)
        test.assertIn("already connected", seen["connect"][1], seen)
        test.assertEqual(seen["disconnect"], [0, ""], seen)
    if connects_to_a_bootloader:
        test.assertEqual(seen["connect_bootloader"], [0, ""], seen)
        test.assertEqual(seen["state_bootloader"], "ConnectedBootloader", seen)
        test.assertEqual(seen["refused_in_bootloader"], [], seen)
        test.assertEqual(seen["reboot_bootloader"], [0, ""], seen)
        test.assertEqual(seen["state_rebooted"], "Connected", seen)
        test.assertEqual(seen["read_rebooted"], [0, ""], seen)
    else:
        test.assertNotEqual(seen["connect_bootloader"][0], 0, seen)
        test.assertNotIn("already connected", seen["connect_bootloader"][1], seen)
        test.assertEqual(seen["state_bootloader"], "Disconnected", seen)
    test.assertEqual(seen["connect_firmware"], [0, ""], seen)
    test.assertEqual(seen["state_firmware"], "Connected", seen)
    test.assertEqual(seen["read_firmware"], [0, ""], seen)


def answer(result) -> list:
    """A result of the library as [error code, text] (code 0: success), as the programs of the labs print it."""
    return [0, ""] if not result.hasError() else [int(result.getErrorCode()), result.getError()]


def state_names(corvane) -> dict:
    """The names of the extension module's connection states, as the programs of the labs print them."""
    return {corvane.DeviceConnectionStateInfo_Disconnected: "Disconnected",
            corvane.DeviceConnectionStateInfo_Connected: "Connected",
            corvane.DeviceConnectionStateInfo_ConnectedBootloader: "ConnectedBootloader"}


def ok(result, what: str):
    """The value of a result of the library (None for a ResultVoid); a program whose step failed ends, saying
    which."""
    if result.hasError():
        raise SystemExit(f"{what}: {result.getError()}")
    return result.getResult() if hasattr(result, "getResult") else None


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("protocol")
    parser.add_argument("--option", action="append", default=[])
    args = parser.parse_args()

    import corvane_python_3_12 as corvane
    accessor = corvane.getCorvaneAccessor()

    interface = os.environ["CORVANE_LAB_INTERFACE"]
    bus = next(b for b in ok(accessor.listAvailableBusHardware(), "listing")
               if b.getHardwareSpecifier() == interface and b.getProtocol() == args.protocol)
    options = corvane.BusHardwareOptions()
    for option in args.option:
        name, _, value = option.partition("=")
        options.addOption(name, value)
    ok(accessor.openBusHardwareWithProtocol(bus, options), "open")
    address = int(ipaddress.IPv4Address(os.environ["CORVANE_LAB_DRIVE_IPS"].split(",")[0]))
    handle = ok(accessor.addDevice(corvane.DeviceId(bus, address, "drive")), "add")
    ok(accessor.connectDevice(handle), "connect")
    control = ControlClient(os.environ["CORVANE_LAB_CONTROLS"].split(",")[0])
    product_code = ok(accessor.readNumber(handle, corvane.OdIndex(0x1018, 2)), "product code")
    vendor = corvane.OdIndex(*VENDOR_ID)

    names = state_names(corvane)

    def state() -> str:
        return names.get(ok(accessor.getConnectionState(handle), "state"), "unknown")

    def mode() -> str:
        return next(iter(control("state")["drives"].values()))["mode"]

    def back_in_firmware() -> bool:
        # The drive runs its firmware and its front ends listen again: a connect then reaches it.
        state = control("state")
        return (next(iter(state["drives"].values()))["mode"] == "firmware"
                and all(front.get("listening", True) for front in state.get("frontends", {}).values()))

    seen: dict[str, object] = {}
    control("fault", name="bl_drop", count=-1)
    seen["upload"] = answer(accessor.uploadFirmware(handle, firmware_image(product_code), None))
    seen["state"] = state()
    seen["read"] = answer(accessor.readNumber(handle, vendor))
    seen["connect"] = answer(accessor.connectDevice(handle))
    seen["disconnect"] = answer(accessor.disconnectDevice(handle))
    seen["mode"] = mode()

    control("clear", name="bl_drop")
    seen["connect_bootloader"] = answer(accessor.connectDevice(handle))
    seen["state_bootloader"] = state()
    if seen["state_bootloader"] == "ConnectedBootloader":
        # Found in its bootloader: what needs the firmware is refused there with nothing sent, and a reboot
        # brings it back into its firmware.
        from support import upload_callback_calls as calls
        seen["refused_in_bootloader"] = calls.firmware_calls_refused(accessor, handle, lambda: control("state"))
        seen["reboot_bootloader"] = answer(accessor.rebootDevice(handle))
        seen["state_rebooted"] = state()
        seen["read_rebooted"] = answer(accessor.readNumber(handle, vendor))
    accessor.disconnectDevice(handle)

    control("reboot", bootloader=False)
    deadline = time.monotonic() + FIRMWARE_WAIT_S
    while not back_in_firmware() and time.monotonic() < deadline:
        time.sleep(0.05)
    seen["connect_firmware"] = answer(accessor.connectDevice(handle))
    seen["state_firmware"] = state()
    seen["read_firmware"] = answer(accessor.readNumber(handle, vendor))
    accessor.disconnectDevice(handle)
    accessor.removeDevice(handle)
    accessor.closeBusHardware(bus)
    print(json.dumps(seen), flush=True)


if __name__ == "__main__":
    main()
