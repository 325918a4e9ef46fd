"""The CANopen plug-in end to end: Python through the real module and core, the real plug-in and its three
kinds of CAN adapter, against simulated CANopen drives on one simulated CAN bus.

- "VA-DIZ-IZU-1": the KW USB-CAN adapter's line protocol on a pseudo-terminal of the simulator, found by
  the port listing through a fixture tree of device nodes and sysfs (CORVANE_TEST_DEV, CORVANE_TEST_SYS).
- "PEAK" and "IXXAT": the test builds of the vendors' driver libraries, found by the loader through
  LD_LIBRARY_PATH (set by CTest), carry the frames to the simulator's CAN socket.

The plug-in's clock runs at a tenth of real time (the test hook's CORVANE_TEST_CLOCK_SCALE): the adapter's
200 ms for a command's answer, the 302 ms for an SDO answer and the scan's 102 ms last ten times as long
in real time, so that a simulator starved on a loaded machine still answers within them. The cases that
wait a time-out out (a silent node, an absent one) take ten times as long for it, a few seconds each.

Run by CTest with that environment; started without it, the tests skip."""

import os
import termios
import tempfile
import unittest

from sim.process import SimProcess
from support.python_lab import scan_until_found

STANDINS = os.environ.get("CORVANE_STANDIN_DIR", "")
NODES = (1, 2)
NUMBERS = 0x2500
STRING = 0x2502
LARGE = 0x2510 + 8          # 1024 bytes of model.pattern(8, 1024)


def pattern(i, size):
    return bytes((j * 7 + i * 13 + (j >> 8)) & 0xFF for j in range(size))


def make_fixture(root, pty):
    """ttyACM0 as the kernel shows a USB modem-class port of the KW adapter, its node linked to pty."""
    usb = os.path.join(root, "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2")
    interface = os.path.join(usb, "1-2:1.0")
    os.makedirs(os.path.join(interface, "tty/ttyACM0"))
    for name, value in (("idVendor", "5e3b"), ("idProduct", "0006"), ("manufacturer", "Maker"),
                        ("product", "USB-CAN"), ("serial", "KW000042"), ("devpath", "2"), ("busnum", "1"),
                        ("devnum", "3")):
        with open(os.path.join(usb, name), "w") as f:
            f.write(value + "\n")
    os.makedirs(os.path.join(root, "sys/class/tty/ttyACM0"))
    os.symlink(interface, os.path.join(root, "sys/class/tty/ttyACM0/device"))
    os.makedirs(os.path.join(root, "dev"))
    os.symlink(pty, os.path.join(root, "dev/ttyACM0"))
    return os.path.join(root, "dev/ttyACM0")


def ok(test, result):
    test.assertFalse(result.hasError(), result.getError())
    return result.getResult() if hasattr(result, "getResult") else None


@unittest.skipUnless(STANDINS and STANDINS in os.environ.get("LD_LIBRARY_PATH", ""),
                     "needs the driver stand-ins on LD_LIBRARY_PATH (run through CTest)")
class CanOpenEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="corvane-can-e2e-")
        socket_path = os.path.join(cls.tmp.name, "bus.sock")
        cls.sim = SimProcess("--can-nodes", ",".join(map(str, NODES)), "--can-kw", "--can-socket", socket_path,
                             "--sampler", "none")
        cls.kw_port = make_fixture(os.path.join(cls.tmp.name, "root"), cls.sim.pty_kw)
        os.environ.update({
            "CORVANE_TEST_DEV": os.path.join(cls.tmp.name, "root/dev"),
            "CORVANE_TEST_SYS": os.path.join(cls.tmp.name, "root/sys"),
            "CORVANE_CAN_SIM_SOCKET": socket_path,
            "CORVANE_PCAN_CHANNELS": "81",
            "CORVANE_ECI_DEVICES": "HW000001",
            "CORVANE_TEST_CLOCK_SCALE": "0.1",
        })
        import corvane_python_3_12 as corvane   # after the environment: the plug-ins read it when loaded
        cls.corvane = corvane
        cls.accessor = corvane.getCorvaneAccessor()

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        cls.tmp.cleanup()

    def bus_ids(self):
        ids = ok(self, self.accessor.listAvailableBusHardware())
        return {bus.getName(): bus for bus in ids if bus.getProtocol() == "CANopen"}

    def test_the_three_adapter_kinds_are_listed(self):
        names = self.bus_ids()
        self.assertIn(f"VA-DIZ-IZU-1 ({self.kw_port})", names)
        self.assertIn("PEAK (IPEH-002021 PCAN_USBBUS1)", names)
        self.assertIn("IXXAT (HW000001)", names)

    def test_kw_adapter(self):
        self.exercise(f"VA-DIZ-IZU-1 ({self.kw_port})")

    def test_peak_adapter(self):
        self.exercise("PEAK (IPEH-002021 PCAN_USBBUS1)", ("peak adapter bus number", "81"))

    def test_ixxat_adapter(self):
        self.exercise("IXXAT (HW000001)", ("ixxat adapter bus number", "0"))

    def test_faults_on_the_bus(self):
        corvane, accessor = self.corvane, self.accessor
        bus = self.bus_ids()[f"VA-DIZ-IZU-1 ({self.kw_port})"]
        options = corvane.BusHardwareOptions()
        options.addOption("can adapter baud rate", "1000k")
        ok(self, accessor.openBusHardwareWithProtocol(bus, options))
        handle = ok(self, accessor.addDevice(corvane.DeviceId(bus, 1, "")))
        vendor = corvane.OdIndex(0x1018, 1)
        try:
            ok(self, accessor.connectDevice(handle))
            # A node that falls silent: the read fails after the SDO time-out; answering again, it reads.
            self.sim.control("fault", name="can_silence", drive=1)
            self.assertEqual(accessor.readNumber(handle, vendor).getErrorCode(), corvane.CrvErrorCode_TimeoutError)
            self.sim.control("clear", name="can_silence", drive=1)
            # Garbage from the adapter between the frames changes nothing.
            self.sim.control("kw_raw", hex=(b"\x00\xff garbage\n:>zz\n[77] OK\n:>" + b"9" * 40 + b"\n").hex())
            self.assertEqual(ok(self, accessor.readNumber(handle, vendor)), 985)
            # The adapter is pulled: every access fails at once with a clear error, and the bus still closes.
            # The line has hung up when the simulator answers: the next write to it fails, no wait needed.
            self.sim.control("unplug")
            pulled = accessor.readNumber(handle, vendor)
            self.assertTrue(pulled.hasError())
            self.assertNotEqual(pulled.getErrorCode(), corvane.CrvErrorCode_TimeoutError, pulled.getError())
        finally:
            accessor.disconnectDevice(handle)
            accessor.removeDevice(handle)
            ok(self, accessor.closeBusHardware(bus))
            # The new line is open when the simulator answers; its path reaches this process's reader of the
            # simulator's output a moment later: the port is linked to it once it is there.
            lines = self.sim.count("pty-kw")
            self.sim.control("replug")
            os.unlink(self.kw_port)
            os.symlink(self.sim.announced_after("pty-kw", lines), self.kw_port)

    def kw_session(self):
        """An open KW bus at 1000k with node 1 connected: (bus, handle); the caller closes it."""
        corvane, accessor = self.corvane, self.accessor
        bus = self.bus_ids()[f"VA-DIZ-IZU-1 ({self.kw_port})"]
        options = corvane.BusHardwareOptions()
        options.addOption("can adapter baud rate", "1000k")
        ok(self, accessor.openBusHardwareWithProtocol(bus, options))
        handle = ok(self, accessor.addDevice(corvane.DeviceId(bus, 1, "")))
        ok(self, accessor.connectDevice(handle))
        return bus, handle

    def end_session(self, bus, handle):
        self.sim.control("clear", drive=1)
        self.accessor.disconnectDevice(handle)
        self.accessor.removeDevice(handle)
        ok(self, self.accessor.closeBusHardware(bus))

    def test_kw_sdo_answers_and_segmented_uploads(self):
        corvane, accessor = self.corvane, self.accessor
        bus, handle = self.kw_session()
        vendor, number, text = corvane.OdIndex(0x1018, 1), corvane.OdIndex(NUMBERS, 4), corvane.OdIndex(STRING, 0)
        try:
            ok(self, accessor.writeNumber(handle, 0x12345678, number, 32))
            # A read times out; the node's late answer to it comes just before the answer to the next read
            # of another object, which still reads its own value.
            self.sim.control("fault", name="drop", count=1, index=0x1018, drive=1)
            self.assertEqual(accessor.readNumber(handle, vendor).getErrorCode(), corvane.CrvErrorCode_TimeoutError)
            self.sim.control("fault", name="sdo_stale", count=1, arg=(0x1018 << 8) | 1, index=NUMBERS, drive=1)
            self.assertEqual(ok(self, accessor.readNumber(handle, number)), 0x12345678)

            # Segmented uploads of several sizes, with the size announced and without it.
            for size in (0, 7, 8, 20, 100):
                value = bytes((i * 3 + size) & 0xFF for i in range(size))
                ok(self, accessor.writeBytes(handle, list(value), text))
                for sizeless in (False, True):
                    if sizeless:
                        self.sim.control("fault", name="sdo_no_size", count=1, index=STRING, drive=1)
                    got = bytes(ok(self, accessor.readBytes(handle, text)))
                    self.assertEqual(got, value, f"{size} bytes, {'without' if sizeless else 'with'} size")

            # An upload that ends before its announced size, and one with a wrong toggle bit, are errors;
            # the next read is whole again. Without a size, the node's last segment ends the value.
            value = bytes(range(20))
            ok(self, accessor.writeBytes(handle, list(value), text))
            self.sim.control("fault", name="sdo_short", count=1, arg=10, index=STRING, drive=1)
            short = accessor.readBytes(handle, text)
            self.assertEqual(short.getErrorCode(), corvane.CrvErrorCode_ProtocolError)
            self.assertIn("ended after 10 of the 20 bytes announced", short.getError())
            self.sim.control("fault", name="sdo_toggle", count=1, index=STRING, drive=1)
            toggled = accessor.readBytes(handle, text)
            self.assertEqual(toggled.getErrorCode(), corvane.CrvErrorCode_ProtocolError)
            self.assertEqual(toggled.getExErrorCode(), 0x05030000)
            self.assertEqual(bytes(ok(self, accessor.readBytes(handle, text))), value)
            self.sim.control("fault", name="sdo_no_size", count=1, index=STRING, drive=1)
            self.sim.control("fault", name="sdo_short", count=1, arg=10, index=STRING, drive=1)
            self.assertEqual(bytes(ok(self, accessor.readBytes(handle, text))), value[:10])
        finally:
            self.end_session(bus, handle)

    def test_kw_nmt_commands_of_one_node(self):
        accessor = self.accessor
        bus, handle = self.kw_session()
        try:
            for state, seen in (("STOP", "STOPPED"), ("RESET", "PRE_OPERATIONAL"),
                                ("START", "OPERATIONAL"), ("RESET_COMMUNICATION", "PRE_OPERATIONAL")):
                ok(self, accessor.setDeviceState(handle, state))
                self.assertEqual(ok(self, accessor.getDeviceState(handle)), seen, state)
            # A node that hears nothing: each command answers what was not seen.
            self.sim.control("fault", name="can_silence", drive=1)
            stop = accessor.setDeviceState(handle, "STOP")
            self.assertEqual(stop.getErrorCode(), self.corvane.CrvErrorCode_CommunicationError)
            self.assertEqual(stop.getError(), "State is not correct, should be 4 but is 127")
            for state, what in (("RESET", "reset"), ("RESET_COMMUNICATION", "communication reset")):
                silent = accessor.setDeviceState(handle, state)
                self.assertEqual(silent.getErrorCode(), self.corvane.CrvErrorCode_CommunicationError)
                self.assertEqual(silent.getError(), f"No boot-up frame of the node seen within 302 ms after the {what}")
        finally:
            self.end_session(bus, handle)

    def test_kw_listing_leaves_the_open_bus_alone(self):
        corvane, accessor = self.corvane, self.accessor
        bus, handle = self.kw_session()
        try:
            for _ in range(3):
                self.assertIn(f"VA-DIZ-IZU-1 ({self.kw_port})", self.bus_ids())
            fd = os.open(self.sim.pty_kw, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                attributes = termios.tcgetattr(fd)
            finally:
                os.close(fd)
            self.assertEqual(attributes[5], termios.B115200)   # the adapter's line speed, untouched
            self.assertEqual(ok(self, accessor.readNumber(handle, corvane.OdIndex(0x1018, 1))), 985)
        finally:
            self.end_session(bus, handle)

    def exercise(self, name, extra=None):
        corvane, accessor = self.corvane, self.accessor
        bus = self.bus_ids()[name]
        options = corvane.BusHardwareOptions()
        options.addOption("can adapter baud rate", "500k")
        if extra:
            options.addOption(*extra)
        ok(self, accessor.openBusHardwareWithProtocol(bus, options))
        try:
            self.scan(bus)
            device = corvane.DeviceId(bus, 2, "")
            handle = ok(self, accessor.addDevice(device))
            try:
                ok(self, accessor.connectDevice(handle))
                self.objects(handle)
                self.identity(handle)
                ok(self, accessor.disconnectDevice(handle))
            finally:
                accessor.removeDevice(handle)
            # A node that is not on the bus does not connect.
            absent = ok(self, accessor.addDevice(corvane.DeviceId(bus, 9, "")))
            self.assertTrue(accessor.connectDevice(absent).hasError())
            accessor.removeDevice(absent)
        finally:
            ok(self, accessor.closeBusHardware(bus))

    def scan(self, bus):
        corvane = self.corvane

        class Scan(corvane.CrvScanBusCallback):
            def __init__(self):
                super().__init__()
                self.found, self.progress = [], []

            def callback(self, info, devices, data):
                if info == corvane.BusScanInfo_FoundDevice:
                    self.found[:] = [d.getDeviceId() for d in devices]
                # The nodes sit at 1 and 2: stop before the silent rest of the 127 ids.
                if info == corvane.BusScanInfo_Progress:
                    self.progress.append(data)
                    if data >= 1:
                        return corvane.ResultVoid(corvane.CrvErrorCode_OperationAborted, "enough")
                return corvane.ResultVoid()

        def scan_once():
            callback = Scan()
            self.accessor.scanDevices(bus, callback)
            self.assertEqual(max(callback.progress), 1, "the scan went on after it was stopped")
            return callback.found

        # A node's answer within the scan's wait (102 ms, a second of real time here) may come late on a
        # starved machine: the scan runs again.
        self.assertEqual(scan_until_found(self, scan_once, list(NODES), number=int), list(NODES))

    def objects(self, handle):
        corvane, accessor = self.corvane, self.accessor
        self.assertEqual(ok(self, accessor.readNumber(handle, corvane.OdIndex(0x1018, 1))), 985)
        for sub, bits, value in ((1, 8, 0xA5), (2, 16, 0xBEEF), (4, 32, 0x12345678)):
            ok(self, accessor.writeNumber(handle, value, corvane.OdIndex(NUMBERS, sub), bits))
            self.assertEqual(ok(self, accessor.readNumber(handle, corvane.OdIndex(NUMBERS, sub))), value)
        ok(self, accessor.writeBytes(handle, list(b"over seven bytes"), corvane.OdIndex(STRING, 0)))
        self.assertEqual(ok(self, accessor.readString(handle, corvane.OdIndex(STRING, 0))), "over seven bytes")
        self.assertEqual(bytes(ok(self, accessor.readBytes(handle, corvane.OdIndex(LARGE, 0)))), pattern(8, 1024))
        missing = accessor.readNumber(handle, corvane.OdIndex(0x2FFF, 0))
        self.assertTrue(missing.hasError())
        self.assertEqual(missing.getExErrorCode(), 0x06020000)
        readonly = accessor.writeNumber(handle, 1, corvane.OdIndex(0x1018, 1), 32)
        self.assertEqual(readonly.getExErrorCode(), 0x06010002)

    def identity(self, handle):
        accessor = self.accessor
        self.assertEqual(ok(self, accessor.getDeviceName(handle)), "Corvane SimDrive")
        self.assertEqual(ok(self, accessor.getDeviceVendorId(handle)), 985)
        self.assertEqual(ok(self, accessor.getDeviceProductCode(handle)), 0x00C0A5E1)
        self.assertEqual(ok(self, accessor.getDeviceSerialNumber(handle)), "SIM00000002")
        self.assertEqual(ok(self, accessor.getDeviceFirmwareBuildId(handle)), "FW-SIM-1.0.0")


if __name__ == "__main__":
    unittest.main()
