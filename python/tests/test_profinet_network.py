"""The Profinet service from Python on a real link: a veth pair in a private network namespace of this
test process, with simulated DCP devices (tests/sim/dcp_device.py) on the far end. Needs root (network
namespaces, packet sockets); skipped otherwise."""

import json
import os
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from binding_support import BindingTestCase, corvane

PID = os.getpid()
LOCAL, PEER = f"pnpa{PID}", f"pnpb{PID}"
LONELY, LONELY_PEER = f"pnpc{PID}", f"pnpd{PID}"  # a link on which nobody answers
DEVICE_MAC = [0x02, 0x00, 0x00, 0x00, 0x00, 0x31]


def ip(text):
    return struct.unpack(">I", bytes(int(part) for part in text.split(".")))[0]


def run(*argv):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=20).returncode == 0


def dcp_blocks(frame):
    """The (option, suboption, data) blocks of an untagged DCP frame, data without BlockInfo/qualifier."""
    length = struct.unpack(">H", frame[24:26])[0]
    body, blocks, at = frame[26:26 + length], [], 0
    while at + 4 <= len(body):
        option, suboption, size = struct.unpack(">BBH", body[at:at + 4])
        blocks.append((option, suboption, body[at + 6:at + 4 + size]))
        at += 4 + size + (size % 2)
    return blocks


class ProfinetNetworkTest(BindingTestCase):
    skip_reason = None

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            cls.skip_reason = "needs root for a network namespace and packet sockets"
        elif shutil.which("ip") is None:
            cls.skip_reason = "iproute2 is missing"
        else:
            try:
                # Only this thread enters the namespace; the service opens its sockets on the caller's
                # thread, and the simulator, started from here, inherits it. It goes with the process.
                os.unshare(os.CLONE_NEWNET)
            except OSError as error:
                cls.skip_reason = f"cannot make a network namespace: {error}"
                return
            ready = (run("ip", "link", "set", "lo", "up")
                     and run("ip", "link", "add", LOCAL, "type", "veth", "peer", "name", PEER)
                     and run("ip", "link", "add", LONELY, "type", "veth", "peer", "name", LONELY_PEER)
                     and run("ip", "addr", "add", "192.168.1.254/24", "dev", LOCAL)
                     and run("ip", "addr", "add", "192.168.2.254/24", "dev", LONELY)
                     and all(run("ip", "link", "set", name, "up") for name in (LOCAL, PEER, LONELY, LONELY_PEER)))
            if not ready:
                cls.skip_reason = "cannot set up the veth pairs"

    def setUp(self):
        if self.skip_reason:
            self.skipTest(self.skip_reason)
        self.folder = tempfile.mkdtemp(prefix=f"corvane-pnpy-{PID}-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.dcp = corvane.getCorvaneAccessor().getProfinetDCP()
        saved = (self.dcp.getScanTimeout(), self.dcp.getResponseTimeout())
        self.addCleanup(lambda: (self.dcp.setScanTimeout(saved[0]), self.dcp.setResponseTimeout(saved[1])))
        self.dcp.setScanTimeout(300)
        self.dcp.setResponseTimeout(1000)

    def start_devices(self, devices):
        config = os.path.join(self.folder, "devices.json")
        self.record = os.path.join(self.folder, "requests.txt")
        with open(config, "w") as out:
            json.dump(devices, out)
        tests_dir = os.path.dirname(os.path.dirname(os.path.abspath(__import__("sim").__file__)))
        env = dict(os.environ, PYTHONPATH=tests_dir)
        simulator = subprocess.Popen([sys.executable, "-m", "sim.dcp_device", "--interface", PEER, "--config", config,
                                      "--record", self.record, "--max-seconds", "60"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.addCleanup(self.stop, simulator)
        deadline, seen = time.monotonic() + 60, b""
        while b"ready" not in seen and time.monotonic() < deadline:
            if select.select([simulator.stdout], [], [], max(0.0, deadline - time.monotonic()))[0]:
                chunk = os.read(simulator.stdout.fileno(), 256)
                if not chunk:
                    break
                seen += chunk
        self.assertIn(b"ready", seen, "the simulator did not start")

    @staticmethod
    def stop(simulator):
        simulator.stdin.close()
        try:
            simulator.wait(timeout=10)
        except subprocess.TimeoutExpired:
            simulator.kill()
            simulator.wait(timeout=10)
        simulator.stdout.close()

    def requests(self):
        with open(self.record) as lines:
            return [bytes.fromhex(line.strip()) for line in lines if line.strip()]

    def adapter(self, name=LOCAL):
        return corvane.BusHardwareId(corvane.cvar.BUS_HARDWARE_ID_NETWORK, "Profinet", name, "veth")

    def scan_one(self):
        result = self.dcp.scanProfinetDevices(self.adapter())
        self.assertFalse(result.hasError(), result.getError())
        devices = result.getResult()
        self.assertEqual(devices.size(), 1)
        return result, devices[0]

    def test_scan_setup_blink_reset(self):
        self.start_devices([{"mac": "02-00-00-00-00-31", "name": "drive-1", "vendor": "Corvane",
                             "ip": "192.168.1.20", "mask": "255.255.255.0", "gateway": "192.168.1.254"}])
        self.assertFalse(self.dcp.isServiceAvailable(self.adapter()).hasError())
        result, found = self.scan_one()
        self.assertEqual((found.deviceName, found.deviceVendor, list(found.macAddress), found.ipAddress,
                          found.netMask, found.defaultGateway),
                         ("drive-1", "Corvane", DEVICE_MAC, ip("192.168.1.20"), ip("255.255.255.0"),
                          ip("192.168.1.254")))

        # A record of Python's own, built from the one found.
        device = corvane.ProfinetDevice()
        device.macAddress = found.macAddress
        del result, found
        device.deviceName = "drive-9"
        device.ipAddress, device.netMask, device.defaultGateway = 0xC0A80101, 0xFFFFFF00, ip("192.168.1.254")
        self.assertFalse(self.dcp.validateProfinetDeviceIp(self.adapter(), device).hasError())
        setup = self.dcp.setupProfinetDevice(self.adapter(), device, True)
        self.assertFalse(setup.hasError(), setup.getError())
        request = self.requests()[-1]
        self.assertEqual(list(request[0:6]), DEVICE_MAC)
        blocks = {(option, suboption): data for option, suboption, data in dcp_blocks(request)}
        self.assertEqual(blocks[(2, 2)], b"drive-9")
        self.assertEqual(blocks[(1, 2)][:12], bytes.fromhex("C0A80101FFFFFF00C0A801FE"))

        _, renamed = self.scan_one()
        self.assertEqual((renamed.deviceName, renamed.ipAddress), ("drive-9", 0xC0A80101))

        blink = self.dcp.blinkProfinetDevice(self.adapter(), device)
        self.assertFalse(blink.hasError(), blink.getError())
        self.assertIn(5, [option for option, _, _ in dcp_blocks(self.requests()[-1])])

        reset = self.dcp.resetProfinetDevice(self.adapter(), device)
        self.assertFalse(reset.hasError(), reset.getError())
        _, factory = self.scan_one()
        self.assertEqual((factory.deviceName, factory.ipAddress), ("", 0))

    def test_ip_check_against_the_adapter_network(self):
        device = corvane.ProfinetDevice()
        device.macAddress = corvane.MacAddress(DEVICE_MAC)
        device.deviceName = "drive-9"
        for address, mask, fits in [("192.168.1.7", "255.255.255.0", True), ("10.1.2.3", "255.255.255.0", False),
                                    ("192.168.2.7", "255.255.255.0", False)]:
            with self.subTest(address=address):
                device.ipAddress, device.netMask = ip(address), ip(mask)
                self.assertEqual(self.dcp.validateProfinetDeviceIp(self.adapter(), device).hasError(), not fits)

    def test_scan_without_answers_is_a_time_out(self):
        self.dcp.setScanTimeout(150)
        result = self.dcp.scanProfinetDevices(self.adapter(LONELY))
        self.assertIsInstance(result, corvane.ResultProfinetDevices)
        self.assertTrue(result.thisown)
        self.assertEqual(result.getErrorCode(), 607, result.getError())
        self.assertEqual(result.getResult().size(), 0)


if __name__ == "__main__":
    unittest.main()
