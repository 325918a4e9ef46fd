"""Uploads whose progress callback acts on its own device, from Python against a simulated drive over Modbus
TCP and REST, in a private network.

An upload's callback is the application's code, run on the caller's thread under the core lock: at a report
(Init, Progress, Reboot, Finished) it disconnects, removes or reboots the device, closes its bus, removes the
device and adds and connects the same drive again, uploads a firmware to the device, or raises an exception
(with a logging callback set or without). Each pairing (bus/upload/report/act) checks what the upload and the
device give afterwards (see Pairing). The pairings run in programs of their own (pairing_child), so that one
that crashes fails its own case and the others still run. Beside them, uploads that their own checks refuse
are checked in the lab's process: they send nothing.

CORVANE_UPLOAD_PAIRINGS chooses them: empty, a few (DEFAULT_PAIRINGS); "all", every pairing of both buses
(192 of them, about twenty-three minutes: by hand, also under the sanitizer build); else a regular expression
that picks names from all of them ("rest/strix/.*", ".*/Reboot/disconnect").

Run by CTest outside a lab, this module makes a network with one drive, runs itself again in it and passes
when that run passes. Inside the lab (CORVANE_LAB_* in the environment) it runs the test itself."""

import ipaddress
import os
import re
import sys
import time
import unittest

from binding_support import RecordingTransfer, corvane
from exit_support import PairingChecks, assert_pairings, pairings_child
from support.python_lab import PATIENT_REST_OPTIONS, load_tests_of, rerun_in_private_network

LAB = os.environ.get("CORVANE_LAB_INTERFACE")

BUSES = {"modbus": (corvane.BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP, {}),
         "rest": (corvane.BUS_HARDWARE_ID_PROTOCOL_RESTFULL_API, PATIENT_REST_OPTIONS)}
# The uploads: a firmware that the drive takes as a file (its bootloader 5.0), a firmware in command blocks
# (its bootloader 4.2, the simulated drive's own), a Strix program.
UPLOADS = {"file": 0x00050000, "blocks": 0x00040002, "strix": 0x00040002}
REPORTS = {"Init": corvane.DataTransferInfo_Init, "Progress": corvane.DataTransferInfo_Progress,
           "Reboot": corvane.DataTransferInfo_Reboot, "Finished": corvane.DataTransferInfo_Finished}
ACTS = ("disconnect", "remove", "remove and add", "close the bus", "reboot", "upload", "raise", "raise while logging")
RELEASES = ("disconnect", "remove", "remove and add", "close the bus")
RAISES = ("raise", "raise while logging")
DEFAULT_PAIRINGS = ["modbus/strix/Reboot/remove and add", "modbus/blocks/Progress/disconnect",
                    "modbus/file/Init/close the bus", "rest/strix/Reboot/disconnect", "rest/file/Progress/disconnect",
                    "rest/blocks/Finished/remove", "modbus/blocks/Progress/raise", "modbus/blocks/Progress/raise while logging",
                    "rest/blocks/Progress/raise", "rest/blocks/Progress/raise while logging",
                    "modbus/blocks/Progress/upload", "rest/file/Progress/upload"]
# The plug-in whose log records a logging callback hears, by bus.
LOG_MODULES = {"modbus": corvane.LogModule_CorvaneModbus, "rest": corvane.LogModule_CorvaneRest}
RELEASED = (corvane.CrvErrorCode_InvalidOperation, "The device was disconnected or removed while the call waited.")
IN_BOOTLOADER = (corvane.CrvErrorCode_InvalidOperation, "The device is in its bootloader for an upload.")
UPLOAD_UNDER_WAY = (corvane.CrvErrorCode_InvalidOperation, "An upload of the device is under way.")
SUCCESS = corvane.CrvErrorCode_Success
PRODUCT_CODE = 0x00C0A5E1
WAIT_S = 30.0
# How long one pairing may take in its program before the run counts as hung (an upload with its reboots
# takes some seconds).
PAIRING_TIMEOUT_S = 120


def names(chosen):
    """The pairings that a value of CORVANE_UPLOAD_PAIRINGS chooses (see the module's text)."""
    if not chosen:
        return list(DEFAULT_PAIRINGS)
    pattern = re.compile(".*" if chosen == "all" else chosen)
    return [name for name in (f"{bus}/{upload}/{report}/{act}" for bus in BUSES for upload in UPLOADS
                              for report in REPORTS for act in ACTS) if pattern.fullmatch(name)]


def firmware_image(blocks=3):
    """A firmware image for the simulated drive: its product code, a sector erase, blocks of 1 KB."""
    from sim import constants, wire
    version = 0x0200
    parts = [wire.build_block(0x6057, version, wire.pack_u32(version, PRODUCT_CODE)),
             wire.build_block(constants.CMD_ERASE_SECTOR, version)]
    for n in range(blocks):
        parts.append(wire.build_block(constants.CMD_DATA_1K, version, bytes((n + i) & 0xFF for i in range(1024))))
    return b"".join(parts)


class InPrivateNetwork(unittest.TestCase):
    def test_everything_in_a_private_network(self):
        cases = names(os.environ.get("CORVANE_UPLOAD_PAIRINGS", ""))
        # Its bootloader answers raw frames to its own address in kind, as the REST plug-in sends them.
        rerun_in_private_network(self, __file__, 1, 60 + PAIRING_TIMEOUT_S * len(cases), "--udp-any-own-address")


class UploadCallbacksInTheLab(unittest.TestCase):
    def test_an_upload_stops_at_the_report_in_which_its_callback_released_the_device(self):
        cases = names(os.environ.get("CORVANE_UPLOAD_PAIRINGS", ""))
        self.assertTrue(cases, "CORVANE_UPLOAD_PAIRINGS chooses no pairing")
        assert_pairings(self, "import test_upload_callback_lab as t; t.pairing_child()", cases, PAIRING_TIMEOUT_S)

    def test_an_upload_refused_before_it_sent_anything_sends_nothing_more(self):
        """An upload that its own checks refuse (an empty firmware or bootloader, a firmware that does not
        parse, an empty Strix program over REST after its Init report) answers the refusal and sends nothing,
        not even a read to settle the device, which stays connected."""
        accessor = corvane.getCorvaneAccessor()
        listed = accessor.listAvailableBusHardware()
        self.assertFalse(listed.hasError(), listed.getError())
        lab = LabDrive()
        lab.problems = []
        ip = int(ipaddress.IPv4Address(os.environ["CORVANE_LAB_DRIVE_IPS"].split(",")[0]))
        cut = firmware_image()[:-1]
        for name, (protocol, options) in BUSES.items():
            bus = next(b for b in listed.getResult() if b.getHardwareSpecifier() == LAB and b.getProtocol() == protocol)
            chosen = corvane.BusHardwareOptions()
            for option, value in options.items():
                chosen.addOption(option, value)
            self.assertFalse(accessor.openBusHardwareWithProtocol(bus, chosen).hasError())
            handle = accessor.addDevice(corvane.DeviceId(bus, ip, "drive0")).getResult()
            try:
                connected = accessor.connectDevice(handle)
                self.assertFalse(connected.hasError(), connected.getError())
                uploads = {"an empty firmware": lambda cb: accessor.uploadFirmware(handle, b"", cb),
                           "an empty bootloader": lambda cb: accessor.uploadBootloader(handle, b"", cb),
                           "a firmware that does not parse": lambda cb: accessor.uploadFirmware(handle, cut, cb)}
                if name == "rest":
                    uploads["an empty Strix program"] = lambda cb: accessor.uploadStrix(handle, b"", cb)
                for what, upload in uploads.items():
                    with self.subTest(bus=name, upload=what):
                        before = lab.sent()
                        heard = RecordingTransfer()
                        answer = upload(heard)
                        self.assertTrue(answer.hasError(), "the upload succeeded")
                        if what == "an empty Strix program":
                            self.assertEqual(lab.answer(answer), (corvane.CrvErrorCode_InvalidArguments, "No data passed."))
                            self.assertEqual(heard.reports, [(corvane.DataTransferInfo_Init, 0)])
                        self.assertEqual(lab.sent() - before, 0, f"sent after the refusal {lab.answer(answer)}")
                        self.assertEqual(accessor.getConnectionState(handle).getResult(),
                                         corvane.DeviceConnectionStateInfo_Connected)
            finally:
                accessor.disconnectDevice(handle)
                accessor.removeDevice(handle)
                accessor.closeBusHardware(bus)


class CallbackGaveUp(Exception):
    """What a raising callback raises."""


class Acting(corvane.CrvDataTransferCallback):
    """The upload's callback: at the `nth` report of its kind it calls `act` (which may raise); it counts what
    it hears afterwards."""

    def __init__(self, report, act, nth=1):
        super().__init__()
        self.report, self.act, self.left = report, act, nth
        self.acted = False
        self.heard_afterwards = []

    def callback(self, info, data):
        if self.acted:
            self.heard_afterwards.append((info, data))
        elif info == self.report:
            self.left -= 1
            if self.left == 0:
                self.acted = True
                self.act()
        return corvane.ResultVoid()


class Records(corvane.CrvLoggingCallback):
    def __init__(self):
        super().__init__()
        self.messages = []

    def callback(self, message, line, logger, level, time_ms, thread_id):
        self.messages.append(message)


class LabDrive(PairingChecks):
    """The lab's drive, as its control channel tells it."""

    def drive(self):
        return next(iter(self.control("state")["drives"].values()))

    def sent(self):
        """What reached the drive: the requests its firmware answered and the commands its bootloader took."""
        drive = self.drive()
        return drive["requests"] + len(drive["bootloader_commands"])

    def firmware_running(self):
        """Until the drive runs its firmware and listens on both transports; a drive left in its bootloader is
        rebooted out of it through the control channel. False when it does not within WAIT_S."""
        deadline = time.monotonic() + WAIT_S
        while True:
            state = self.control("state")
            drive = next(iter(state["drives"].values()))
            if (drive["mode"] == "firmware" and state["frontends"]["tcp"]["listening"]
                    and state["frontends"]["http"]["listening"]):
                return True
            if drive["mode"] == "bootloader":
                self.control("reboot", bootloader=False)
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)


class Pairing(LabDrive):
    """One pairing on the lab's drive, named bus/upload/report/act. What each must give:
    - an act that releases the device (disconnect, remove, remove and add, close the bus): the upload answers
      that the device was released; the drive answers no request and takes no bootloader command after the
      act; the callback hears nothing more;
    - a disconnected device says so, its reads answer that it is not connected, and a connect connects it;
    - a removed device (also with its bus closed) is gone and holds no Modbus TCP connection on the drive; the
      device added again in its place says whether it is connected (a drive in its bootloader takes no Modbus
      TCP connection), holds as many connections, and connect agrees; once it is removed too, the drive
      holds no connection;
    - a reboot releases nothing: the device's state, its reads and connect agree afterwards;
    - an upload of the device itself is refused with nothing sent: while the upload under way holds its
      bootloader (the Progress reports of a block transfer) as its reads are there, elsewhere as an upload
      under way; from the Finished report it runs. Either way the upload under way goes on to its Finished
      report, and the device is connected in its firmware;
    - a raise (at the second Progress report, the first of any other kind) is the report's refusal: the
      exception reaches the caller of the upload, also with a logging callback set (which hears the upload's
      records meanwhile, and nothing is reported as unraisable); the callback hears nothing more; the device is
      connected in its firmware, its reads work and connect says that it is connected."""

    def __init__(self, accessor, buses, case):
        self.accessor = accessor
        self.bus_name, self.upload, self.report, self.act_name = case.split("/")
        self.bus = buses[self.bus_name]
        self.options = BUSES[self.bus_name][1]
        self.ip = int(ipaddress.IPv4Address(os.environ["CORVANE_LAB_DRIVE_IPS"].split(",")[0]))
        self.problems = []
        self.inner = []
        self.again = None
        self.sent_at_act = None
        self.sent_by_inner = None
        self.mode_at_act = None
        self.records = Records()
        self.unraisable = []

    # --- helpers ---

    def open_connections(self, expected):
        """The Modbus TCP connections the drive holds, once they are `expected` or WAIT_S / 3 passed (a
        master's close reaches the drive a moment later)."""
        deadline = time.monotonic() + WAIT_S / 3
        while True:
            held = self.control("state")["frontends"]["tcp"]["open"]
            if held == expected or time.monotonic() > deadline:
                return held
            time.sleep(0.02)

    def device_id(self):
        return corvane.DeviceId(self.bus, self.ip, "drive0")

    # --- the pairing ---

    def do_act(self):
        handle, accessor = self.handle, self.accessor
        if self.act_name == "disconnect":
            self.inner.append(("disconnect",) + self.answer(accessor.disconnectDevice(handle)))
        elif self.act_name == "remove":
            self.inner.append(("remove",) + self.answer(accessor.removeDevice(handle)))
        elif self.act_name == "remove and add":
            self.inner.append(("remove",) + self.answer(accessor.removeDevice(handle)))
            added = accessor.addDevice(self.device_id())
            self.inner.append(("add",) + self.answer(added))
            if not added.hasError():
                self.again = added.getResult()
                self.inner.append(("connect",) + self.answer(accessor.connectDevice(self.again)))
        elif self.act_name == "close the bus":
            self.inner.append(("close",) + self.answer(accessor.closeBusHardware(self.bus)))
        elif self.act_name == "reboot":
            self.inner.append(("reboot",) + self.answer(accessor.rebootDevice(handle)))
        elif self.act_name == "upload":
            before = self.sent()
            self.inner.append(("upload",) + self.answer(accessor.uploadFirmware(handle, firmware_image(), None)))
            self.sent_by_inner = self.sent() - before
        self.sent_at_act = self.sent()
        self.mode_at_act = self.drive()["mode"]
        if self.act_name in RAISES:
            raise CallbackGaveUp("the callback gave up")

    def upload_raising(self, callback):
        """The upload, with the logging callback set for a raise while logging and unraisable exceptions
        recorded; answers its answer and what it raised (None and the exception, when it raised)."""
        hook = sys.unraisablehook
        sys.unraisablehook = lambda unraisable: self.unraisable.append(repr(unraisable.exc_value))
        if self.act_name == "raise while logging":
            self.accessor.setLoggingCallback(self.records, LOG_MODULES[self.bus_name])
        try:
            if self.upload == "strix":
                return self.accessor.uploadStrix(self.handle, bytes((i * 7) & 0xFF for i in range(2500)), callback), None
            return self.accessor.uploadFirmware(self.handle, firmware_image(), callback), None
        except Exception as exc:  # anything: a raise that is not the callback's is a finding, not a crash
            return None, exc
        finally:
            if self.act_name == "raise while logging":
                self.accessor.unsetLoggingCallback()
            sys.unraisablehook = hook

    def run(self):
        if not self.firmware_running():
            return ["the drive does not run its firmware"]
        self.control("identity", bootloader_version=UPLOADS[self.upload])
        try:
            if not self.accessor.isBusHardwareOpen(self.bus):
                options = corvane.BusHardwareOptions()
                for name, value in self.options.items():
                    options.addOption(name, value)
                opened = self.accessor.openBusHardwareWithProtocol(self.bus, options)
                if opened.hasError():
                    return [f"opening the bus: {opened.getError()}"]
            added = self.accessor.addDevice(self.device_id())
            if added.hasError():
                return [f"adding the device: {added.getError()}"]
            self.handle = added.getResult()
            connected = self.accessor.connectDevice(self.handle)
            if connected.hasError():
                return [f"connecting the device: {connected.getError()}"]
            nth = 2 if self.act_name in RAISES and self.report == "Progress" else 1
            callback = Acting(REPORTS[self.report], self.do_act, nth)
            outer, raised = self.upload_raising(callback)
            answered = self.answer(outer) if outer is not None else None
            if not callback.acted:
                return [f"the upload answered {answered} ({raised!r}) without a {self.report} report"]
            if self.act_name in RAISES:
                self.check_raise(answered, raised, callback)
            elif raised is not None:
                return [f"the upload raised {raised!r}"]
            else:
                self.check(answered, callback)
            return self.problems
        finally:
            for handle in (self.handle, self.again) if hasattr(self, "handle") else ():
                if handle is not None:
                    self.accessor.disconnectDevice(handle)
                    self.accessor.removeDevice(handle)
            self.accessor.closeBusHardware(self.bus)
            self.control("identity", bootloader_version=UPLOADS["blocks"])

    def check(self, outer, callback):
        act, handle, accessor = self.act_name, self.handle, self.accessor
        if act in RELEASES:
            self.expect(outer == RELEASED, f"the upload answered {outer}")
            asked = self.sent() - self.sent_at_act
            self.expect(asked == 0, f"the drive took {asked} request(s) or command(s) after the {act}")
            self.expect(callback.heard_afterwards == [], f"the callback heard {callback.heard_afterwards} after the {act}")
            # A drive in its bootloader takes no Modbus TCP connection: the connect of the device added again
            # fails there.
            refused = [(what, code) for what, code, _ in self.inner if code != SUCCESS
                       and not (what == "connect" and self.mode_at_act == "bootloader")]
            self.expect(refused == [], f"the callback's calls answered {self.inner}")
        modbus = self.bus_name == "modbus"
        if act == "disconnect":
            state = accessor.getConnectionState(handle)
            self.expect(self.answer(state)[0] == SUCCESS
                        and state.getResult() == corvane.DeviceConnectionStateInfo_Disconnected,
                        f"the disconnected device says {self.answer(state)} {state.getResult()}")
            read = accessor.readNumber(handle, corvane.OdIndex(0x1018, 1))
            self.expect(read.getErrorCode() == corvane.CrvErrorCode_InvalidOperation,
                        f"a read of the disconnected device answered {self.answer(read)}")
            if modbus:
                held = self.open_connections(0)
                self.expect(held == 0, f"the drive holds {held} connection(s) of the disconnected device")
            self.expect(self.firmware_running(), "the drive did not come back to its firmware")
            again = accessor.connectDevice(handle)
            self.expect(not again.hasError(), f"connecting the device again answered {self.answer(again)}")
            read = accessor.readNumber(handle, corvane.OdIndex(0x1018, 1))
            self.expect(not read.hasError(), f"a read after the connect answered {self.answer(read)}")
        elif act in ("remove", "close the bus"):
            state = accessor.getConnectionState(handle)
            self.expect(state.hasError(), f"the removed device is still there: {self.answer(state)}")
            if modbus:
                held = self.open_connections(0)
                self.expect(held == 0, f"the drive holds {held} connection(s) after the device was removed")
        elif act == "remove and add":
            self.expect(self.again is not None, f"the device was not added again: {self.inner}")
            if self.again is not None:
                state = accessor.getConnectionState(self.again)
                connected = state.getResult() != corvane.DeviceConnectionStateInfo_Disconnected
                if modbus:
                    held = self.open_connections(1 if connected else 0)
                    self.expect(held == (1 if connected else 0),
                                f"the drive holds {held} connection(s) with the device added again "
                                f"{'connected' if connected else 'not connected'}")
                if not connected:
                    self.expect(self.firmware_running(), "the drive did not come back to its firmware")
                connect = accessor.connectDevice(self.again)
                self.expect(connect.hasError() == connected,
                            f"the device added again says {state.getResult()}, connect answered {self.answer(connect)}")
                if modbus:
                    held = self.open_connections(1)
                    self.expect(held == 1, f"the drive holds {held} connection(s) with the device added again")
                accessor.disconnectDevice(self.again)
                accessor.removeDevice(self.again)
                self.again = None
                if modbus:
                    held = self.open_connections(0)
                    self.expect(held == 0, f"the drive holds {held} connection(s) after every device was removed")
        elif act == "upload":
            nested = tuple(self.inner[0][1:])
            if self.report == "Finished":
                self.expect(nested[0] == SUCCESS, f"the upload from the report answered {nested}")
            else:
                refusal = IN_BOOTLOADER if self.report == "Progress" and self.upload == "blocks" else UPLOAD_UNDER_WAY
                self.expect(nested == refusal, f"the upload from the report answered {nested}")
                self.expect(self.sent_by_inner == 0, f"the refused upload sent {self.sent_by_inner} request(s)")
            self.expect(outer == (SUCCESS, ""), f"the upload under way answered {outer}")
            heard = [info for info, _ in callback.heard_afterwards]
            finished = self.report == "Finished" or heard[-1:] == [corvane.DataTransferInfo_Finished]
            self.expect(finished, f"the upload under way reported {heard} after the {self.report} report")
            self.expect(self.firmware_running(), "the drive did not come back to its firmware")
            state = accessor.getConnectionState(handle)
            self.expect(state.getResult() == corvane.DeviceConnectionStateInfo_Connected,
                        f"the device says {self.answer(state)} {state.getResult()} after its uploads")
            read = accessor.readNumber(handle, corvane.OdIndex(0x1018, 1))
            self.expect(not read.hasError(), f"a read after the uploads answered {self.answer(read)}")
        else:
            # A reboot releases nothing: the state, the reads and connect agree.
            state = accessor.getConnectionState(handle)
            disconnected = state.getResult() == corvane.DeviceConnectionStateInfo_Disconnected
            connect = accessor.connectDevice(handle)
            self.expect(connect.hasError() != disconnected,
                        f"the device says {state.getResult()} after its upload ({outer}), connect answered "
                        f"{self.answer(connect)}")
            if state.getResult() == corvane.DeviceConnectionStateInfo_Connected or disconnected:
                read = accessor.readNumber(handle, corvane.OdIndex(0x1018, 1))
                self.expect(not read.hasError(), f"a read of the device that says it is connected answered "
                                                 f"{self.answer(read)}")

    def check_raise(self, answered, raised, callback):
        handle, accessor = self.handle, self.accessor
        self.expect(isinstance(raised, CallbackGaveUp),
                    f"the upload answered {answered} and raised {raised!r}, not the callback's exception")
        self.expect(callback.heard_afterwards == [], f"the callback heard {callback.heard_afterwards} after it raised")
        self.expect(self.unraisable == [], f"reported as unraisable: {self.unraisable}")
        if self.act_name == "raise while logging" and self.report == "Progress":
            self.expect(self.records.messages != [], "the logging callback heard nothing of the failed upload")
        state = accessor.getConnectionState(handle)
        self.expect(state.getResult() == corvane.DeviceConnectionStateInfo_Connected,
                    f"the device says {self.answer(state)} {state.getResult()} after its callback raised")
        mode = self.drive()["mode"]
        self.expect(mode == "firmware", f"the drive was left in its {mode}")
        read = accessor.readNumber(handle, corvane.OdIndex(0x1018, 1))
        self.expect(not read.hasError(), f"a read after the raise answered {self.answer(read)}")
        connect = accessor.connectDevice(handle)
        self.expect("already connected" in connect.getError(), f"connect after the raise answered {self.answer(connect)}")
        if self.bus_name == "modbus":
            held = self.open_connections(1)
            self.expect(held == 1, f"the drive holds {held} connection(s) of the connected device")


def pairing_child():
    """The program of the pairings, in the lab: runs the pairings named in its arguments one after the other
    and prints on the standard error, before each, BEGIN and its name, and after it, PAIRING and a JSON
    object: the case and what went wrong (the plug-ins' console log fills the standard output)."""
    accessor = corvane.getCorvaneAccessor()
    accessor.setLoggingLevel(corvane.LogLevel_Warning)
    listed = accessor.listAvailableBusHardware()
    assert not listed.hasError(), listed.getError()
    buses = {name: next(b for b in listed.getResult() if b.getHardwareSpecifier() == LAB and b.getProtocol() == protocol)
             for name, (protocol, _) in BUSES.items()}
    pairings_child(lambda case: Pairing(accessor, buses, case).run())


# Outside the lab only the test that makes it runs, inside it only the test against it.
load_tests = load_tests_of(bool(LAB), UploadCallbacksInTheLab, InPrivateNetwork)


if __name__ == "__main__":
    unittest.main()
