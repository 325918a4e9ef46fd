"""Calls that an upload's callback makes into the accessor, from Python against two simulated drives over
Modbus TCP and REST, in a private network.

At a report of an upload of the first drive (Init, Progress, Reboot) the callback reads, reads a text,
writes or asks the state of that drive ("own") or of the second drive of the bus ("other"). The table and
the verdict are support.upload_callback_calls: the call answers success or a clear error, never a failure
of the wire, and the upload answers, reports and leaves both drives as the same upload without the call.
Each pairing runs in a program of its own (exit_support.run_pairings).

CORVANE_UPLOAD_CALLS chooses the pairings: empty, a few (DEFAULT_PAIRINGS); "all", every pairing of both
buses (144, about nine minutes: by hand); else a regular expression over the names
bus/upload/report/call/target ("modbus/blocks/Progress/.*").

Beside them, one Modbus TCP drive is connected in its bootloader while the other drive of the bus reads, is
checked and takes an upload: each drive's link is its own.

Run by CTest outside a lab, this module makes a network with two drives, runs itself again in it and passes
when that run passes. Inside the lab (CORVANE_LAB_* in the environment) it runs the tests itself."""

import ipaddress
import os
import time
import unittest

from binding_support import corvane
from exit_support import assert_pairings
from support import upload_callback_calls as calls
from support.python_lab import load_tests_of, rerun_in_private_network
from test_upload_callback_lab import BUSES, UPLOADS, LabDrive, firmware_image

LAB = os.environ.get("CORVANE_LAB_INTERFACE")
DEFAULT_PAIRINGS = ["modbus/blocks/Progress/read/own", "modbus/blocks/Progress/text read/other",
                    "modbus/blocks/Progress/state/other", "modbus/blocks/Reboot/write/own",
                    "rest/blocks/Progress/read/own", "rest/strix/Progress/state/own"]
# How long one pairing may take in its program: an upload with its reboots takes some seconds, and the
# first pairing of a bus and upload runs the upload without a call too.
PAIRING_TIMEOUT_S = 180


def names(chosen):
    return calls.names(BUSES, UPLOADS, chosen, DEFAULT_PAIRINGS)


class InPrivateNetwork(unittest.TestCase):
    def test_everything_in_a_private_network(self):
        cases = names(os.environ.get("CORVANE_UPLOAD_CALLS", ""))
        rerun_in_private_network(self, __file__, 2, 60 + PAIRING_TIMEOUT_S * len(cases), "--udp-any-own-address")


class UploadCallbackCallsInTheLab(unittest.TestCase):
    def test_a_call_from_an_upload_report_leaves_the_upload_and_the_bus_as_they_were(self):
        cases = names(os.environ.get("CORVANE_UPLOAD_CALLS", ""))
        self.assertTrue(cases, "CORVANE_UPLOAD_CALLS chooses no pairing")
        assert_pairings(self, "import test_upload_callback_calls_lab as t; t.pairing_child()", cases,
                        PAIRING_TIMEOUT_S)

    def open_modbus_lab(self):
        """The accessor, the lab's Modbus TCP bus, opened, and its drive control, with the drives in firmware."""
        accessor = corvane.getCorvaneAccessor()
        listed = accessor.listAvailableBusHardware()
        self.assertFalse(listed.hasError(), listed.getError())
        protocol = BUSES["modbus"][0]
        bus = next(b for b in listed.getResult() if b.getHardwareSpecifier() == LAB and b.getProtocol() == protocol)
        lab = LabDrive()
        self.assertTrue(lab.firmware_running())
        self.assertFalse(accessor.openBusHardwareWithProtocol(bus, corvane.BusHardwareOptions()).hasError())
        return accessor, bus, lab

    def test_the_other_drive_of_the_bus_uploads_while_one_is_connected_in_its_bootloader(self):
        """A Modbus TCP drive left in its bootloader is connected there (its own UDP link); meanwhile the other
        drive of the bus reads, has its state checked and takes a firmware upload by blocks (its own UDP link
        beside the first one's); then a reboot brings the first drive back into its firmware."""
        accessor, bus, lab = self.open_modbus_lab()
        handles = []
        try:
            for number, ip in enumerate(drive_ips()):
                handles.append(accessor.addDevice(corvane.DeviceId(bus, ip, f"drive{number}")).getResult())
                self.assertEqual(calls.answer_of(accessor.connectDevice(handles[-1])), calls.SUCCESS)
            stuck, other = handles
            accessor.disconnectDevice(stuck)
            lab.control("reboot", bootloader=True)
            deadline = time.monotonic() + 30
            while lab.drive()["mode"] != "bootloader" and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(calls.answer_of(accessor.connectDevice(stuck)), calls.SUCCESS)
            bootloader = corvane.DeviceConnectionStateInfo_ConnectedBootloader
            self.assertEqual(accessor.getConnectionState(stuck).getResult(), bootloader)
            # Its UDP link carries command blocks only: what needs the firmware is refused, with nothing sent.
            self.assertEqual(calls.firmware_calls_refused(accessor, stuck, lambda: lab.control("state")), [])

            vendor = corvane.OdIndex(0x1018, 1)
            self.assertEqual(calls.answer_of(accessor.readNumber(other, vendor)), calls.SUCCESS)
            checked = accessor.checkConnectionState(other)
            self.assertEqual(calls.answer_of(checked), calls.SUCCESS)
            self.assertEqual(checked.getResult(), corvane.DeviceConnectionStateInfo_Connected)
            self.assertEqual(calls.answer_of(accessor.uploadFirmware(other, firmware_image(), None)), calls.SUCCESS)
            self.assertEqual(calls.answer_of(accessor.readNumber(other, vendor)), calls.SUCCESS)
            checked = accessor.checkConnectionState(stuck)
            self.assertEqual(calls.answer_of(checked), calls.SUCCESS)
            self.assertEqual(checked.getResult(), bootloader)

            self.assertEqual(calls.answer_of(accessor.rebootDevice(stuck)), calls.SUCCESS)
            self.assertEqual(accessor.getConnectionState(stuck).getResult(), corvane.DeviceConnectionStateInfo_Connected)
            self.assertEqual(calls.answer_of(accessor.readNumber(stuck, vendor)), calls.SUCCESS)
        finally:
            for handle in handles:
                accessor.disconnectDevice(handle)
                accessor.removeDevice(handle)
            accessor.closeBusHardware(bus)

    def test_a_reboots_reconnect_does_not_ask_the_bootloader_on_udp(self):
        """A reboot's reconnect waits for the firmware: the drive refuses Modbus TCP while it restarts (its
        restart outlasts the reboot's first wait), and the reconnect connects again once it listens, without
        asking a bootloader on the UDP link, as a connect of its own would."""
        accessor, bus, lab = self.open_modbus_lab()
        handle = accessor.addDevice(corvane.DeviceId(bus, drive_ips()[0], "drive0")).getResult()
        try:
            self.assertEqual(calls.answer_of(accessor.connectDevice(handle)), calls.SUCCESS)
            # The reboot's connects come 3.1 s after its request (2 s and a pause of 1.1 s) and then every 1.1 s.
            restart = corvane.OdIndex(0x2800, 2)
            self.assertEqual(calls.answer_of(accessor.writeNumber(handle, RESTART_MS, restart, 32)), calls.SUCCESS)
            before = calls.received(lab.control("state"))
            rebooted_before = lab.drive()["reboots"]
            self.assertEqual(calls.answer_of(accessor.rebootDevice(handle)), calls.SUCCESS)
            after = calls.received(lab.control("state"))
            self.assertEqual(lab.drive()["reboots"], rebooted_before + 1)
            datagrams = {key: (before.get(key), value) for key, value in after.items()
                         if "datagrams" in key and before.get(key) != value}
            self.assertEqual(datagrams, {}, "the reboot's reconnect asked a bootloader on the UDP link")
            self.assertEqual(accessor.getConnectionState(handle).getResult(), corvane.DeviceConnectionStateInfo_Connected)
            self.assertEqual(calls.answer_of(accessor.writeNumber(handle, 300, restart, 32)), calls.SUCCESS)
        finally:
            accessor.disconnectDevice(handle)
            accessor.removeDevice(handle)
            accessor.closeBusHardware(bus)


# How long the drive is away when it restarts, in that test: its first two connects find it away (a slow
# machine may make that one, which weakens the test but never fails it), the third finds it back.
RESTART_MS = 5000


def drive_ips() -> list[int]:
    """The addresses of the lab's two drives, the uploaded one first."""
    return [int(ipaddress.IPv4Address(ip)) for ip in os.environ["CORVANE_LAB_DRIVE_IPS"].split(",")[:2]]


def pairing_child():
    """The program of the pairings, in the lab: each pairing runs on the lab's bus that it names."""
    from support.upload_calls_lab import BusLab, run_pairings_child

    class LabBus(LabDrive, BusLab):
        """One bus of the lab with its two drives: the first is uploaded, the second is the other device."""

        def __init__(self, name):
            self.name, self.OPTIONS = name, BUSES[name][1]
            BusLab.__init__(self)

        def find_bus(self, listed):
            return next(b for b in listed if b.getHardwareSpecifier() == LAB and b.getProtocol() == BUSES[self.name][0])

        def device_ids(self):
            return [corvane.DeviceId(self.bus, ip, f"drive{number}") for number, ip in enumerate(drive_ips())]

        def mode(self):
            return self.drive()["mode"]

        def set_bootloader_version(self, version):
            self.control("identity", bootloader_version=version)

        def reboot_drive(self, bootloader):
            self.control("reboot", bootloader=bootloader)

    class Lab:
        """The lab's buses; a pairing runs on the one it names."""

        def __init__(self):
            self.buses = {name: LabBus(name) for name in BUSES}

        def pairing(self, case):
            return self.buses[case.split("/")[0]].pairing(case)

    run_pairings_child(Lab)


# Outside the lab only the test that makes it runs, inside it only the tests against it.
load_tests = load_tests_of(bool(LAB), UploadCallbackCallsInTheLab, InPrivateNetwork)


if __name__ == "__main__":
    unittest.main()
