"""A Modbus TCP drive that restarts, or stays in its bootloader, and the next call or the next program: run
inside a lab of sim.netns (CORVANE_LAB_* in the environment) through the extension module.

    python3.12 -m support.restarted_drive killed        # dies (SIGKILL) in a firmware upload
    python3.12 -m support.restarted_drive recover WAY [--mac MAC]   # WAY: upload or reboot
    python3.12 -m support.restarted_drive connect       # the connect of recover alone
    python3.12 -m support.restarted_drive restarts
    python3.12 -m support.restarted_drive rebooted PROTOCOL   # PROTOCOL: "MODBUS TCP" or "RESTful API"

killed connects the lab's first drive by its address and uploads a firmware image; at the upload's first
Progress report, with the drive in its bootloader, the program kills itself. recover is the next program: it
names the drive by its address only (a DeviceId without its MAC; with --mac, the DeviceId kept from a connect
made while the firmware ran, which carries it) and prints one JSON object: the drive's mode
before, the connect, the state, the MAC the DeviceId then carries, then the upload (or the reboot), the state,
a read and the drive's mode. restarts restarts the drive under a connected device, into its firmware and into
its bootloader, and makes one call first each time (a check, an upload, a read, a reboot); it prints one JSON
object of the cases. Each answer is [error code, text] (code 0: success). rebooted runs the case of every
bus's lab of a drive that restarted into its bootloader behind its connected device
(upload_calls_lab.BusLab.restarted_into_bootloader) on the lab's bus of the protocol and prints its problems.
check_in_lab runs the first three under a scaled framework clock and judges the answers; check_rebooted_in_lab
runs the last."""

from __future__ import annotations

import ipaddress
import json
import os
import signal
import sys
import time
import unittest

from sim.control import ControlClient
from support.failed_upload import FIRMWARE_WAIT_S, VENDOR_ID, answer, firmware_image, ok, state_names

CALLS = ("check", "upload", "read", "reboot")
# The framework clock's scale for the runs: a connect or a check that finds the drive in its bootloader asks
# it once and waits 375 ms of the framework clock for the answer; at twice the speed of real time that is
# still about 190 ms, which a busy machine does not miss.
CLOCK_SCALE = "2"


def check_in_lab(test: unittest.TestCase, lab, silent: bool = False) -> None:
    """silent: the lab's drive has a bootloader that is silent at its address (NetLab's silent_bootloader):
    the next program then names the drive by the DeviceId kept from the connect of the killed program (with
    its MAC); by its address only, it gets the TCP connect's time-out and finds nothing. A drive that restarts
    under a connected device (whose DeviceId carries the MAC since its connect) is found by the first call
    with either bootloader."""
    env = dict(os.environ, CORVANE_TEST_CLOCK_SCALE=CLOCK_SCALE)

    def run(*args: str):
        return lab.run([sys.executable, "-m", "support.restarted_drive", *args], check=False, timeout=300, env=env)

    def seen_of(done) -> dict:
        test.assertEqual(done.returncode, 0, done.stdout[-5000:] + done.stderr[-5000:])
        return json.loads(done.stdout.strip().splitlines()[-1])

    mac = lab.drive_macs[0]
    for way in ("upload", "reboot"):
        with test.subTest("a program killed in its upload, then a program that names the drive by its address"
                          + (" and the MAC kept" if silent else ""), way=way):
            killed = run("killed")
            test.assertEqual(killed.returncode, -signal.SIGKILL, killed.stdout[-5000:] + killed.stderr[-5000:])
            if silent and way == "upload":
                # By its address alone: the host does not know the MAC of a silent address.
                seen = seen_of(run("connect"))
                test.assertEqual(seen["mode_before"], "bootloader", seen)
                test.assertEqual(seen["connect"][0], 200, seen)
                test.assertEqual(seen["state"], "Disconnected", seen)
            seen = seen_of(run("recover", way, *(["--mac", mac] if silent else [])))
            test.assertEqual(seen["mode_before"], "bootloader", seen)
            test.assertEqual(seen["connect"], [0, ""], seen)
            test.assertEqual(seen["state"], "ConnectedBootloader", seen)
            test.assertEqual(seen["mac"], mac, seen)
            test.assertEqual(seen[way], [0, ""], seen)
            test.assertEqual(seen["state_after"], "Connected", seen)
            test.assertEqual(seen["read_after"], [0, ""], seen)
            test.assertEqual(seen["mode_after"], "firmware", seen)

    cases = seen_of(run("restarts"))
    for into in ("firmware", "bootloader"):
        for call in CALLS:
            seen = cases[f"{into} {call}"]
            with test.subTest("the drive restarted under a connected device; the first call", into=into, call=call):
                test.assertNotIn("Not supported", json.dumps(seen), seen)
                if call == "check":
                    test.assertEqual(seen["check"], "Connected" if into == "firmware" else "ConnectedBootloader", seen)
                elif call == "read":
                    if into == "firmware":
                        test.assertEqual(seen["read"], [0, ""], seen)
                    else:
                        # The drive's firmware is not running: the read answers the link's error.
                        test.assertEqual(seen["read"][0], 200, seen)
                        if not silent:
                            test.assertIn("Connection refused", seen["read"][1], seen)
                else:
                    test.assertEqual(seen[call], [0, ""], seen)
                    test.assertEqual(seen["state_after"], "Connected", seen)
                    test.assertEqual(seen["read_after"], [0, ""], seen)
                    test.assertEqual(seen["mode_after"], "firmware", seen)


def check_rebooted_in_lab(test: unittest.TestCase, lab, protocol: str) -> None:
    done = lab.run([sys.executable, "-m", "support.restarted_drive", "rebooted", protocol], check=False, timeout=300)
    test.assertEqual(done.returncode, 0, done.stdout[-5000:] + done.stderr[-5000:])
    test.assertEqual(json.loads(done.stdout.strip().splitlines()[-1]), [])


class Program:
    """The extension module with the lab's bus open, and the lab's first drive."""

    def __init__(self) -> None:
        import corvane_python_3_12 as corvane
        self.corvane = corvane
        self.accessor = corvane.getCorvaneAccessor()
        interface = os.environ["CORVANE_LAB_INTERFACE"]
        self.bus = next(b for b in self.ok(self.accessor.listAvailableBusHardware(), "listing")
                        if b.getHardwareSpecifier() == interface and b.getProtocol() == "MODBUS TCP")
        self.ok(self.accessor.openBusHardwareWithProtocol(self.bus, corvane.BusHardwareOptions()), "open")
        self.address = int(ipaddress.IPv4Address(os.environ["CORVANE_LAB_DRIVE_IPS"].split(",")[0]))
        self.control = ControlClient(os.environ["CORVANE_LAB_CONTROLS"].split(",")[0])
        self.names = state_names(corvane)

    answer = staticmethod(answer)
    ok = staticmethod(ok)

    def add(self, mac: str | None = None):
        """A device that names the drive by its address only, or by its address and the MAC (as the DeviceId
        of a connect made while the firmware ran carries it)."""
        if mac is None:
            return self.ok(self.accessor.addDevice(self.corvane.DeviceId(self.bus, self.address, "drive")), "add")
        kept = self.corvane.DeviceId(self.bus, self.address, "drive", self.corvane.ByteVector(bytes.fromhex(
            mac.replace(":", ""))), "")
        return self.ok(self.accessor.addDevice(kept), "add")

    def state(self, handle) -> str:
        return self.names.get(self.ok(self.accessor.getConnectionState(handle), "state"), "unknown")

    def read(self, handle) -> list:
        return self.answer(self.accessor.readNumber(handle, self.corvane.OdIndex(*VENDOR_ID)))

    def upload(self, handle, callback=None) -> list:
        product_code = self.ok(self.accessor.getDeviceProductCode(handle), "product code")
        return self.answer(self.accessor.uploadFirmware(handle, firmware_image(product_code), callback))

    def mode(self) -> str:
        return next(iter(self.control("state")["drives"].values()))["mode"]

    def await_mode(self, mode: str) -> None:
        """Until the drive runs in the mode, each of its firmware's listeners (Modbus TCP, HTTP) listening
        exactly in its firmware: each front end follows the mode on its own poll, so the mode alone does not
        say that the firmware's peer is there (or gone)."""
        deadline = time.monotonic() + FIRMWARE_WAIT_S
        while time.monotonic() < deadline:
            state = self.control("state")
            frontends = state.get("frontends", {})
            listening = [frontends[name]["listening"] for name in ("tcp", "http") if name in frontends]
            silent = frontends.get("silent", {}).get("silent", mode == "bootloader")
            if (next(iter(state["drives"].values()))["mode"] == mode
                    and all(up == (mode == "firmware") for up in listening) and silent == (mode == "bootloader")):
                return
            time.sleep(0.02)
        raise SystemExit(f"the drive did not come up in its {mode}")

    def close(self) -> None:
        self.accessor.closeBusHardware(self.bus)


def killed(program: Program) -> None:
    handle = program.add()
    program.ok(program.accessor.connectDevice(handle), "connect")

    class DieInTheUpload(program.corvane.CrvDataTransferCallback):
        def callback(self, info, data):
            if info == program.corvane.DataTransferInfo_Progress:
                os.kill(os.getpid(), signal.SIGKILL)
            return program.corvane.ResultVoid()

    print(json.dumps({"upload": program.upload(handle, DieInTheUpload())}), flush=True)


def recover(program: Program, way: str, mac: str | None = None) -> None:
    seen: dict[str, object] = {"mode_before": program.mode()}
    handle = program.add(mac)
    seen["connect"] = program.answer(program.accessor.connectDevice(handle))
    seen["state"] = program.state(handle)
    if way == "connect":
        program.accessor.removeDevice(handle)
        print(json.dumps(seen), flush=True)
        return
    seen["mac"] = bytes(list(program.ok(program.accessor.getDeviceId(handle), "id").getExtraId())).hex(":")
    seen[way] = program.upload(handle) if way == "upload" else program.answer(program.accessor.rebootDevice(handle))
    seen["state_after"] = program.state(handle)
    seen["read_after"] = program.read(handle)
    seen["mode_after"] = program.mode()
    program.accessor.removeDevice(handle)
    print(json.dumps(seen), flush=True)


def restarts(program: Program) -> None:
    cases: dict[str, dict] = {}
    for into in ("firmware", "bootloader"):
        for call in CALLS:
            if program.mode() != "firmware":
                program.control("reboot", bootloader=False)
                program.await_mode("firmware")
            handle = program.add()
            program.ok(program.accessor.connectDevice(handle), "connect")
            program.control("reboot", bootloader=into == "bootloader")
            program.await_mode(into)
            seen: dict[str, object] = {}
            if call == "check":
                checked = program.accessor.checkConnectionState(handle)
                seen["check"] = program.answer(checked) if checked.hasError() else program.names.get(
                    checked.getResult(), "unknown")
            elif call == "read":
                seen["read"] = program.read(handle)
            else:
                seen[call] = program.upload(handle) if call == "upload" else program.answer(
                    program.accessor.rebootDevice(handle))
                seen["state_after"] = program.state(handle)
                seen["read_after"] = program.read(handle)
                seen["mode_after"] = program.mode()
            program.accessor.removeDevice(handle)
            cases[f"{into} {call}"] = seen
    print(json.dumps(cases), flush=True)


def rebooted(protocol: str) -> None:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "tests"))
    from support.python_lab import PATIENT_REST_OPTIONS
    from support.upload_calls_lab import BusLab

    class NetworkBus(BusLab):
        """The lab's bus of the protocol with its first drive, named by its address."""

        OPTIONS = PATIENT_REST_OPTIONS if protocol == "RESTful API" else {}

        def __init__(self):
            self.control = ControlClient(os.environ["CORVANE_LAB_CONTROLS"].split(",")[0])
            super().__init__()

        def find_bus(self, listed):
            interface = os.environ["CORVANE_LAB_INTERFACE"]
            return next(b for b in listed if b.getHardwareSpecifier() == interface and b.getProtocol() == protocol)

        def device_ids(self):
            address = int(ipaddress.IPv4Address(os.environ["CORVANE_LAB_DRIVE_IPS"].split(",")[0]))
            return [self.corvane.DeviceId(self.bus, address, "drive")]

        def drive(self) -> dict:
            return next(iter(self.control("state")["drives"].values()))

        def mode(self):
            return self.drive()["mode"]

        def reboots(self):
            return self.drive()["reboots"]

        def set_bootloader_version(self, version):
            """The case uploads nothing."""

        def reboot_drive(self, bootloader):
            self.control("reboot", bootloader=bootloader)

    print(json.dumps(NetworkBus().restarted_into_bootloader()), flush=True)


def main() -> None:
    what = sys.argv[1]
    if what == "rebooted":
        rebooted(sys.argv[2])
        return
    program = Program()
    if what == "killed":
        killed(program)
    elif what == "recover":
        recover(program, sys.argv[2], sys.argv[4] if sys.argv[3:4] == ["--mac"] else None)
    elif what == "connect":
        recover(program, "connect")
    else:
        restarts(program)
    program.close()


if __name__ == "__main__":
    main()
