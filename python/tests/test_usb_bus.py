"""The USB bus of the maker's drives from Python, through the real module and plug-in.

The simulated drive serves one virtual COM port on a pseudo-terminal; a fixture sysfs / dev tree (the
test build's redirectable platform paths, CORVANE_TEST_SYS / _DEV / _PROC / _LOCK_FOLDER, set before the
module is loaded) makes it one of the maker's USB drives on port 1 of hub 1-1 (bus 1, device 4)."""

import os
import shutil
import tempfile
import unittest

ROOT = tempfile.mkdtemp(prefix="corvane-usb-py-")
for variable, sub in (("CORVANE_TEST_SYS", "sys"), ("CORVANE_TEST_DEV", "dev"), ("CORVANE_TEST_PROC", "proc"),
                      ("CORVANE_TEST_LOCK_FOLDER", "lock")):
    os.makedirs(os.path.join(ROOT, sub))
    os.environ[variable] = os.path.join(ROOT, sub)

from binding_support import BindingTestCase, corvane  # noqa: E402  (after the paths are set)
from sim.process import SimProcess  # noqa: E402

HUB = "sys/devices/pci0000:00/usb1/1-1"
DEVICE = HUB + "/1-1.1"
INTERFACE = DEVICE + "/1-1.1:1.0"


def write(relative, text):
    path = os.path.join(ROOT, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text + "\n")


def build_tree(terminal):
    write(HUB + "/busnum", "1")
    write(HUB + "/devnum", "4")
    for name, value in (("idVendor", "5e3b"), ("idProduct", "0005"), ("devpath", "1.1"),
                        ("manufacturer", "Ostrel"), ("product", "Drive"), ("serial", "PY1")):
        write(DEVICE + "/" + name, value)
    os.makedirs(os.path.join(ROOT, INTERFACE, "tty", "ttyACM0"))
    os.makedirs(os.path.join(ROOT, "sys/class/tty/ttyACM0"))
    os.symlink(os.path.join(ROOT, INTERFACE), os.path.join(ROOT, "sys/class/tty/ttyACM0/device"))
    os.symlink(terminal, os.path.join(ROOT, "dev/ttyACM0"))
    write("proc/mounts", "")


def ok(test, result):
    test.assertFalse(result.hasError(), result.getError())
    return result.getResult() if hasattr(result, "getResult") else None


class UsbBusFromPython(BindingTestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = SimProcess("--pty-ol", "1", "--sampler", "none")
        build_tree(cls.sim.pty_ol_path(0))
        cls.accessor = corvane.getCorvaneAccessor()

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        shutil.rmtree(ROOT, ignore_errors=True)

    def test_lists_the_usb_bus_and_reads_an_object_of_its_drive(self):
        # The mass-storage plug-in offers a USB bus of its own (protocol MSC); this is the Modbus one.
        buses = [bus for bus in ok(self, self.accessor.listAvailableBusHardware())
                 if bus.getBusHardware() == corvane.BUS_HARDWARE_ID_USB_BUS
                 and bus.getProtocol() == corvane.BUS_HARDWARE_ID_PROTOCOL_MODBUS_VCP]
        self.assertEqual(len(buses), 1)
        bus = buses[0]
        self.assertEqual((bus.getProtocol(), bus.getHardwareSpecifier(), bus.getExtraHardwareSpecifier(),
                          bus.getName()), ("MODBUS VCP", "UsbRoot0", "UsbBusVcp", "USB Bus"))
        ok(self, self.accessor.openBusHardwareWithProtocol(bus, corvane.BusHardwareOptions()))
        try:
            found = ok(self, self.accessor.scanDevices(bus, None))
            self.assertEqual([d.getDeviceId() for d in found], [(1 << 16) | 1004])
            self.assertEqual(found[0].getDescription(), "Corvane SimDrive")
            self.assertEqual(found[0].getExtraStringId(), os.path.join(ROOT, "dev/ttyACM0"))
            handle = ok(self, self.accessor.addDevice(found[0]))
            ok(self, self.accessor.connectDevice(handle))
            self.assertEqual(ok(self, self.accessor.readNumber(handle, corvane.OdIndex(0x1018, 1))), 985)
            ok(self, self.accessor.writeNumber(handle, 0x5A, corvane.OdIndex(0x2500, 1), 8))
            self.assertEqual(ok(self, self.accessor.readNumber(handle, corvane.OdIndex(0x2500, 1))), 0x5A)
            ok(self, self.accessor.disconnectDevice(handle))
            ok(self, self.accessor.removeDevice(handle))
        finally:
            self.accessor.closeBusHardware(bus)


if __name__ == "__main__":
    unittest.main()
