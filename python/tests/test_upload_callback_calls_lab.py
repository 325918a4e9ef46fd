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
import json
import os
import sys
import time
import unittest

from binding_support import corvane
from exit_support import run_pairings
from support import upload_callback_calls as calls
from support.python_lab import load_tests_of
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
        if os.geteuid() != 0:
            self.skipTest("private networks need root")
        from sim.netns import NetLab
        here = os.path.dirname(os.path.abspath(__file__))
        cases = names(os.environ.get("CORVANE_UPLOAD_CALLS", ""))
        with NetLab(drives=2) as lab:
            for drive in range(2):
                lab.start_sim(drive, "--udp-any-own-address")
            done = lab.run([sys.executable, "-m", "unittest", "-v", "test_upload_callback_calls_lab"], cwd=here,
                           check=False, timeout=60 + PAIRING_TIMEOUT_S * len(cases))
        sys.stderr.write(done.stdout[-20000:] + done.stderr[-20000:])
        self.assertEqual(done.returncode, 0, "the tests in the private network failed (output above)")


class UploadCallbackCallsInTheLab(unittest.TestCase):
    def test_a_call_from_an_upload_report_leaves_the_upload_and_the_bus_as_they_were(self):
        cases = names(os.environ.get("CORVANE_UPLOAD_CALLS", ""))
        self.assertTrue(cases, "CORVANE_UPLOAD_CALLS chooses no pairing")
        outcomes = run_pairings("import test_upload_callback_calls_lab as t; t.pairing_child()", cases,
                                PAIRING_TIMEOUT_S, say=True)
        for case in cases:
            with self.subTest(case=case):
                self.assertEqual(outcomes[case], [])

    def test_the_other_drive_of_the_bus_uploads_while_one_is_connected_in_its_bootloader(self):
        """A Modbus TCP drive left in its bootloader is connected there (its own UDP link); meanwhile the other
        drive of the bus reads, has its state checked and takes a firmware upload by blocks (its own UDP link
        beside the first one's); then a reboot brings the first drive back into its firmware."""
        accessor = corvane.getCorvaneAccessor()
        listed = accessor.listAvailableBusHardware()
        self.assertFalse(listed.hasError(), listed.getError())
        protocol = BUSES["modbus"][0]
        bus = next(b for b in listed.getResult() if b.getHardwareSpecifier() == LAB and b.getProtocol() == protocol)
        lab = Lab(accessor, {"modbus": bus})
        self.assertTrue(lab.firmware_running())
        self.assertFalse(accessor.openBusHardwareWithProtocol(bus, corvane.BusHardwareOptions()).hasError())
        handles = []
        try:
            for number, ip in enumerate(lab.ips):
                handles.append(accessor.addDevice(corvane.DeviceId(bus, ip, f"drive{number}")).getResult())
                self.assertEqual(calls.answer_of(accessor.connectDevice(handles[-1])), calls.SUCCESS)
            stuck, other = handles
            accessor.disconnectDevice(stuck)
            lab.control("reboot", bootloader=True)
            deadline = time.monotonic() + 30
            while lab.mode() != "bootloader" and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(calls.answer_of(accessor.connectDevice(stuck)), calls.SUCCESS)
            bootloader = corvane.DeviceConnectionStateInfo_ConnectedBootloader
            self.assertEqual(accessor.getConnectionState(stuck).getResult(), bootloader)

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


class Lab(LabDrive):
    """The lab's two drives on one bus: the first is uploaded, the second is the other device."""

    def __init__(self, accessor, buses):
        self.accessor, self.buses = accessor, buses
        self.ips = [int(ipaddress.IPv4Address(ip)) for ip in os.environ["CORVANE_LAB_DRIVE_IPS"].split(",")[:2]]
        self.problems = []
        self.undisturbed = {}

    def mode(self):
        return self.drive()["mode"]

    def upload(self, bus_name, upload, call=None, report=None, target=None):
        """One upload of the first drive on the bus, with both drives added and connected for it (and removed
        after it); answers its Outcome, or a text when the lab could not get that far."""
        accessor, bus = self.accessor, self.buses[bus_name]
        if not self.firmware_running():
            return "the drive does not run its firmware"
        self.control("identity", bootloader_version=UPLOADS[upload])
        options = corvane.BusHardwareOptions()
        for name, value in BUSES[bus_name][1].items():
            options.addOption(name, value)
        opened = accessor.openBusHardwareWithProtocol(bus, options)
        if opened.hasError():
            return f"opening the bus: {opened.getError()}"
        handles = []
        try:
            for number, ip in enumerate(self.ips):
                added = accessor.addDevice(corvane.DeviceId(bus, ip, f"drive{number}"))
                if added.hasError():
                    return f"adding drive {number}: {added.getError()}"
                handles.append(added.getResult())
                connected = accessor.connectDevice(handles[-1])
                if connected.hasError():
                    return f"connecting drive {number}: {connected.getError()}"
            own, other = handles

            def run(callback):
                if upload == "strix":
                    return accessor.uploadStrix(own, bytes((i * 7) & 0xFF for i in range(2500)), callback)
                return accessor.uploadFirmware(own, firmware_image(), callback)

            return calls.run_upload(accessor, own, run, call, report, {"own": own, "other": other}.get(target),
                                    mode=self.mode, other=other)
        finally:
            for handle in handles:
                accessor.disconnectDevice(handle)
                accessor.removeDevice(handle)
            accessor.closeBusHardware(bus)
            self.control("identity", bootloader_version=UPLOADS["blocks"])

    def pairing(self, case):
        bus_name, upload, report, call, target = case.split("/")
        key = (bus_name, upload)
        if key not in self.undisturbed:
            self.undisturbed[key] = self.upload(bus_name, upload)
        undisturbed = self.undisturbed[key]
        if isinstance(undisturbed, str):
            return [f"without a call: {undisturbed}"]
        disturbed = self.upload(bus_name, upload, call, report, target)
        if isinstance(disturbed, str):
            return [disturbed]
        return calls.verdict(undisturbed, disturbed, call, target)


def pairing_child():
    """The program of the pairings, in the lab: runs the pairings named in its arguments one after the other
    and prints on the standard error, before each, BEGIN and its name, and after it, PAIRING and a JSON
    object: the case and what went wrong."""
    accessor = corvane.getCorvaneAccessor()
    accessor.setLoggingLevel(corvane.LogLevel_Warning)
    listed = accessor.listAvailableBusHardware()
    assert not listed.hasError(), listed.getError()
    buses = {name: next(b for b in listed.getResult() if b.getHardwareSpecifier() == LAB and b.getProtocol() == protocol)
             for name, (protocol, _) in BUSES.items()}
    lab = Lab(accessor, buses)
    for case in sys.argv[1:]:
        began = time.monotonic()
        print("BEGIN " + case, file=sys.stderr, flush=True)
        problems = lab.pairing(case)
        print("PAIRING " + json.dumps({"case": case, "problems": problems,
                                       "seconds": round(time.monotonic() - began, 1)}), file=sys.stderr, flush=True)


# Outside the lab only the test that makes it runs, inside it only the tests against it.
load_tests = load_tests_of(bool(LAB), UploadCallbackCallsInTheLab, InPrivateNetwork)


if __name__ == "__main__":
    unittest.main()
