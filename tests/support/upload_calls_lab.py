"""The program side of the upload-call labs of every bus (Modbus RTU, the USB bus's virtual COM ports,
CANopen, EtherCAT, Modbus TCP and REST, mass storage): one bus of the lab, its drives added and connected for
each upload, the pairings of support.upload_callback_calls run on it, the check of a drive left in its
bootloader, and the reboot of a drive that restarted into its bootloader behind its connected device.

A bus's lab module subclasses BusLab (how to find its bus, which drives it has, what mode the first drive
is in and how often it restarted, how to leave it in its bootloader; where the bus differs, how it is opened
and released and which firmware its drive takes) and runs run_pairings_child(its class) as the program of
exit_support.run_pairings."""

from __future__ import annotations

import re
import time

from support import upload_callback_calls as calls

from test_upload_callback_lab import UPLOADS, firmware_image  # python/tests, where the programs run

STRIX_PROGRAM = bytes((i * 7) & 0xFF for i in range(2500))
# How long the first drive may take to come back into its firmware, or to reach its bootloader.
MODE_WAIT_S = 30.0
# The case of a bus's drive left in its bootloader (BusLab.left_in_bootloader), after the bus's name.
LEFT = "left in its bootloader"
# The case of a bus's drive that restarted into its bootloader behind its connected device
# (BusLab.restarted_into_bootloader), after the bus's name.
RESTARTED = "restarted into its bootloader"
# What a reboot answers whose reconnect finds the drive in the bootloader it was rebooted out of.
NOT_RESTARTED = (calls.corvane.CrvErrorCode_GeneralError, "The controller does not restart.")


def choose(bus: str, uploads, chosen: str, default: list[str], targets=calls.TARGETS, left=True,
           restarted=False, reports_of=None) -> list[str]:
    """The pairings of the bus that a lab's environment variable chooses (upload_callback_calls.names), and
    with `left` its case "<bus>/left in its bootloader" (BusLab.left_in_bootloader), with `restarted` its case
    "<bus>/restarted into its bootloader" (BusLab.restarted_into_bootloader), where `default` names it or
    the variable's expression matches it."""
    ours = [case for case in default if case.startswith(bus + "/") and not case.endswith((LEFT, RESTARTED))]
    picked = calls.names([bus], uploads, chosen, ours, targets, reports_of)
    for name, wanted in ((LEFT, left), (RESTARTED, restarted)):
        case = f"{bus}/{name}"
        if wanted and (case in default if not chosen else re.fullmatch(".*" if chosen == "all" else chosen, case)):
            picked.append(case)
    return picked


class BusLab:
    """One bus of a lab in a pairing's program: the first drive is uploaded, the second (where the bus has
    one) is the other device."""

    OPTIONS: dict[str, str] = {}
    OBJECTS = calls.OBJECTS

    def __init__(self):
        import corvane_python_3_12 as corvane
        self.corvane = corvane
        self.accessor = corvane.getCorvaneAccessor()
        self.accessor.setLoggingLevel(corvane.LogLevel_Warning)
        listed = self.accessor.listAvailableBusHardware()
        assert not listed.hasError(), listed.getError()
        self.bus = self.find_bus(listed.getResult())
        self.undisturbed = {}
        self.handles = []

    # --- what a bus supplies ---

    def find_bus(self, listed):
        raise NotImplementedError

    def device_ids(self) -> list:
        """The ids of the bus's drives, the uploaded one first (the bus is open)."""
        raise NotImplementedError

    def mode(self) -> str:
        """The first drive's mode: "firmware", "bootloader" or "rebooting"."""
        raise NotImplementedError

    def set_bootloader_version(self, version: int | None) -> None:
        """Gives the first drive the bootloader that an upload needs (None: an upload that needs none)."""
        raise NotImplementedError

    def reboot_drive(self, bootloader: bool) -> None:
        """Reboots the first drive through the lab's control, into its bootloader or its firmware."""
        raise NotImplementedError

    def reboots(self) -> int:
        """How often the first drive restarted, as the lab's simulator counts."""
        raise NotImplementedError

    def refuse_bootloader_reboot(self, refuse: bool) -> None:
        """Makes the first drive's bootloader ignore its reboot command (or take it again)."""
        if refuse:
            self.control("fault", name="bl_no_reboot", count=-1)
        else:
            self.control("clear", name="bl_no_reboot")

    def simulator_state(self) -> dict:
        """The state of the lab's simulator, as its control channel tells it (upload_callback_calls.received
        reads what reached the drives from it)."""
        return self.control("state")

    def firmware(self, handle):
        """The firmware image that an upload gives the first drive (connected as `handle`), or a text when
        the lab cannot tell it."""
        return firmware_image()

    # --- the lab ---

    def wait_for_mode(self, wanted: str) -> bool:
        deadline = time.monotonic() + MODE_WAIT_S
        while self.mode() != wanted:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def firmware_running(self) -> bool:
        """Until the first drive runs its firmware; a drive left in its bootloader is rebooted out of it."""
        if self.mode() == "bootloader":
            self.reboot_drive(False)
        return self.wait_for_mode("firmware")

    def open(self):
        """Opens the bus; answers the ids of its drives, or a text on failure."""
        options = self.corvane.BusHardwareOptions()
        for name, value in self.OPTIONS.items():
            options.addOption(name, value)
        opened = self.accessor.openBusHardwareWithProtocol(self.bus, options)
        if opened.hasError():
            return f"opening the bus: {opened.getError()}"
        return self.device_ids()

    def connected(self, ids):
        """Adds and connects the devices; answers their handles, or a text on failure (what was added is
        removed by release())."""
        for number, device in enumerate(ids):
            added = self.accessor.addDevice(device)
            if added.hasError():
                return f"adding drive {number}: {added.getError()}"
            self.handles.append(added.getResult())
            connected = self.accessor.connectDevice(self.handles[-1])
            if connected.hasError():
                return f"connecting drive {number}: {connected.getError()}"
        return list(self.handles)

    def release(self):
        for handle in self.handles:
            self.accessor.disconnectDevice(handle)
            self.accessor.removeDevice(handle)
        self.handles = []
        self.accessor.closeBusHardware(self.bus)

    def upload(self, upload, call=None, report=None, target=None):
        """One upload of the first drive, with the drives added and connected for it (and removed after it);
        answers its Outcome, or a text when the lab could not get that far."""
        accessor = self.accessor
        if not self.firmware_running():
            return "the drive does not run its firmware"
        self.set_bootloader_version(UPLOADS.get(upload))
        try:
            ids = self.open()
            if isinstance(ids, str):
                return ids
            handles = self.connected(ids)
            if isinstance(handles, str):
                return handles
            own, other = handles[0], (handles[1] if len(handles) > 1 else None)
            image = self.firmware(own)
            if isinstance(image, str):
                return image

            def run(callback):
                if upload == "strix":
                    return accessor.uploadStrix(own, STRIX_PROGRAM, callback)
                return accessor.uploadFirmware(own, image, callback)

            return calls.run_upload(accessor, own, run, call, report, {"own": own, "other": other}.get(target),
                                    mode=self.mode, other=other, objects=self.OBJECTS)
        finally:
            self.release()
            self.set_bootloader_version(UPLOADS["blocks"])

    def pairing(self, case: str) -> list[str]:
        if case.endswith("/" + LEFT):
            return self.left_in_bootloader()
        if case.endswith("/" + RESTARTED):
            return self.restarted_into_bootloader()
        _, upload, report, call, target = case.split("/")
        if upload not in self.undisturbed:
            self.undisturbed[upload] = self.upload(upload)
        undisturbed = self.undisturbed[upload]
        if isinstance(undisturbed, str):
            return [f"without a call: {undisturbed}"]
        disturbed = self.upload(upload, call, report, target)
        if isinstance(disturbed, str):
            return [disturbed]
        return self.judge(case, undisturbed, disturbed)

    def judge(self, case: str, undisturbed, disturbed) -> list[str]:
        """The verdict on a pairing (a bus whose Parts answer a call otherwise says so here)."""
        return calls.verdict(undisturbed, disturbed, case.split("/")[3], case.split("/")[4])

    def left_in_bootloader(self) -> list[str]:
        """The first drive waits in its bootloader (as a failed upload leaves it): a connect finds it there
        (ConnectedBootloader), its connection check agrees, every call that needs the firmware answers so at
        once with nothing sent, and a reboot brings it back into its firmware; left there again, a block
        upload does too."""
        corvane, accessor = self.corvane, self.accessor
        problems = []
        if not self.firmware_running():
            return ["the drive does not run its firmware"]
        try:
            ids = self.open()
            if isinstance(ids, str):
                return [ids]
            for way in ("reboot", "upload"):
                self.reboot_drive(True)
                if not self.wait_for_mode("bootloader"):
                    return problems + [f"{way}: the drive did not reach its bootloader"]
                handles = self.connected(ids[:1])
                if isinstance(handles, str):
                    return problems + [f"{way}: {handles}"]
                handle = handles[0]
                state = accessor.getConnectionState(handle).getResult()
                if state != corvane.DeviceConnectionStateInfo_ConnectedBootloader:
                    problems.append(f"{way}: the drive in its bootloader connected as {state}")
                checked = accessor.checkConnectionState(handle)
                if checked.hasError() or checked.getResult() != state:
                    problems.append(f"{way}: the check answered {checked.getError()} {checked.getResult()}, "
                                    f"the connect {state}")
                if way == "reboot":
                    problems += [f"{way}: {problem}" for problem in
                                 calls.firmware_calls_refused(accessor, handle, self.simulator_state, self.OBJECTS)]
                    done = accessor.rebootDevice(handle)
                else:
                    done = accessor.uploadFirmware(handle, firmware_image(), None)
                if done.hasError():
                    problems.append(f"{way}: answered {done.getError()}")
                if not self.wait_for_mode("firmware"):
                    problems.append(f"{way}: the drive was left in its {self.mode()}")
                state = accessor.getConnectionState(handle).getResult()
                if state != corvane.DeviceConnectionStateInfo_Connected:
                    problems.append(f"{way}: the device says {state} afterwards")
                read = accessor.readNumber(handle, corvane.OdIndex(*self.OBJECTS["read"]))
                if read.hasError():
                    problems.append(f"{way}: a read afterwards answered {read.getError()}")
                accessor.disconnectDevice(handle)
                accessor.removeDevice(handle)
                self.handles.clear()
            return problems
        finally:
            self.release()

    def restarted_into_bootloader(self) -> list[str]:
        """The first drive restarts into its bootloader while its device is connected in its firmware (the
        library cannot know). A reboot finds it there and reboots it by its bootloader's command: success once
        the drive restarted and runs its firmware, connected so. A bootloader that ignores that command too
        leaves the drive where it is: the reboot answers an error, and the device is not called connected to
        its firmware (a reconnect that found the bootloader answers that the drive did not restart). A device
        so left connected to its bootloader is rebooted once more, from there, with the bootloader still
        ignoring the command: that reboot answers the same."""
        corvane, accessor = self.corvane, self.accessor
        problems = []
        if not self.firmware_running():
            return ["the drive does not run its firmware"]
        try:
            ids = self.open()
            if isinstance(ids, str):
                return [ids]
            handles = self.connected(ids[:1])
            if isinstance(handles, str):
                return [handles]
            handle = handles[0]
            recorded = "a device connected to a bootloader that ignores its reboot command"
            for refused, way in ((False, "a bootloader"), (True, "a bootloader that ignores its reboot command"),
                                 (True, recorded)):
                if way == recorded:
                    if (accessor.getConnectionState(handle).getResult() !=
                            corvane.DeviceConnectionStateInfo_ConnectedBootloader):
                        break
                else:
                    self.reboot_drive(True)
                if not self.wait_for_mode("bootloader"):
                    return problems + [f"{way}: the drive did not reach its bootloader"]
                before = self.reboots()
                self.refuse_bootloader_reboot(refused)
                try:
                    done = calls.answer_of(accessor.rebootDevice(handle))
                finally:
                    self.refuse_bootloader_reboot(False)
                seen = (done, self.reboots() - before, self.mode(), accessor.getConnectionState(handle).getResult())
                told = (f"{way}: the reboot answered {seen[0]}, the drive restarted {seen[1]} time(s) and runs its "
                        f"{seen[2]}, the device says {seen[3]}")
                if not refused and seen != (calls.SUCCESS, 1, "firmware", corvane.DeviceConnectionStateInfo_Connected):
                    problems.append(told)
                elif refused and (done == calls.SUCCESS or seen[1:3] != (0, "bootloader") or
                                  seen[3] == corvane.DeviceConnectionStateInfo_Connected or
                                  (seen[3] == corvane.DeviceConnectionStateInfo_ConnectedBootloader and
                                   done != NOT_RESTARTED)):
                    problems.append(told)
                elif not refused:
                    read = accessor.readNumber(handle, corvane.OdIndex(*self.OBJECTS["read"]))
                    if read.hasError():
                        problems.append(f"{way}: a read afterwards answered {read.getError()}")
            return problems
        finally:
            self.release()
            if self.mode() != "firmware":
                self.reboot_drive(False)
                self.wait_for_mode("firmware")


def run_pairings_child(lab_class) -> None:
    """The program of the pairings (exit_support.run_pairings): runs the pairings named in its arguments one
    after the other on a lab_class() (exit_support.pairings_child)."""
    from exit_support import pairings_child
    pairings_child(lab_class().pairing)
