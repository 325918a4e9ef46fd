"""The calls that an upload's callback may make into the accessor, and the verdict on them: one table for the
upload labs of every bus.

An upload's callback is the application's code, run on the caller's thread under the core lock. From a
report (Init, Progress, Reboot) it may read, read a text, write or ask the state, of the device being
uploaded ("own") or of another device of the same bus ("other"). Each such call answers: success, or a
clear error (the device being in its bootloader for the upload, an object the drive does not have), never
a failure of the wire; and the upload goes on as if the call had not been made: the same answer, the same
reports, the drive in the same mode and the device in the same state afterwards, and the other device still
reads.

A bus's lab module runs each upload once without a call (run_upload with call=None), then the pairings it
chooses (names(), a default subset in CI and every pairing through its environment variable), and judges
each with verdict()."""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Callable

import corvane_python_3_12 as corvane

CALLS = ("read", "text read", "write", "state")
REPORTS = {"Init": corvane.DataTransferInfo_Init, "Progress": corvane.DataTransferInfo_Progress,
           "Reboot": corvane.DataTransferInfo_Reboot}
TARGETS = ("own", "other")

# The objects the calls use (index, sub-index): the simulated drives have them all; a bus whose drive keeps
# them elsewhere passes its own.
OBJECTS = {"read": (0x1018, 1), "text read": (0x1008, 0), "write": (0x2500, 4)}
WRITTEN_VALUE = 7
WRITTEN_BITS = 32

# What a failure of the wire answers: a call from a report never may.
WIRE_FAILURES = {corvane.CrvErrorCode_BusUnavailable, corvane.CrvErrorCode_CommunicationError,
                 corvane.CrvErrorCode_ProtocolError, corvane.CrvErrorCode_OperationAborted,
                 corvane.CrvErrorCode_TimeoutError, corvane.CrvErrorCode_GeneralError}
IN_BOOTLOADER = (corvane.CrvErrorCode_InvalidOperation, "The device is in its bootloader for an upload.")
# What a call that needs the drive's firmware answers on a device connected to its bootloader.
CONNECTED_TO_BOOTLOADER = (corvane.CrvErrorCode_InvalidOperation,
                           "The device is connected to its bootloader, which takes bootloader commands only.")
SUCCESS = (corvane.CrvErrorCode_Success, "")


def names(buses, uploads, chosen: str, default: list[str], targets=TARGETS, reports_of=None) -> list[str]:
    """The pairings "bus/upload/report/call/target" that a value of a lab's environment variable chooses:
    empty, `default`; "all", every one; else a regular expression over the names. reports_of names, by
    upload, the reports that an upload makes where it makes not all of them."""
    if not chosen:
        return list(default)
    pattern = re.compile(".*" if chosen == "all" else chosen)
    reports_of = reports_of or {}
    every = (f"{bus}/{upload}/{report}/{call}/{target}" for bus in buses for upload in uploads
             for report in reports_of.get(upload, REPORTS) for call in CALLS for target in targets)
    return [name for name in every if pattern.fullmatch(name)]


def answer_of(result) -> tuple[int, str]:
    """A result as (error code, text); success with an empty text."""
    if not result.hasError():
        return SUCCESS
    return (result.getErrorCode(), result.getError())


def make_call(accessor, call: str, handle, objects=OBJECTS) -> tuple[int, str]:
    """Makes one call of the table on the device; answers its (error code, text). The state is the
    connection check (getConnectionState must agree with it on success)."""
    if call == "read":
        return answer_of(accessor.readNumber(handle, corvane.OdIndex(*objects["read"])))
    if call == "text read":
        return answer_of(accessor.readString(handle, corvane.OdIndex(*objects["text read"])))
    if call == "write":
        return answer_of(accessor.writeNumber(handle, WRITTEN_VALUE, corvane.OdIndex(*objects["write"]), WRITTEN_BITS))
    if call == "state":
        checked = accessor.checkConnectionState(handle)
        if checked.hasError():
            return answer_of(checked)
        recorded = accessor.getConnectionState(handle)
        if recorded.hasError() or recorded.getResult() != checked.getResult():
            return (corvane.CrvErrorCode_GeneralError,
                    f"the check says {checked.getResult()}, the record {answer_of(recorded)} {recorded.getResult()}")
        return SUCCESS
    raise ValueError(f"no such call: {call}")


class CallingTransfer(corvane.CrvDataTransferCallback):
    """An upload's callback that records every report and, at the `nth` report of kind `report`, makes the
    call on `handle` (none without a call)."""

    def __init__(self, accessor, call=None, report=None, handle=None, nth=1, objects=OBJECTS):
        super().__init__()
        self.accessor, self.call, self.report, self.handle = accessor, call, report, handle
        self.left, self.objects = nth, objects
        self.reports = []
        self.answered = None  # the call's (code, text) once made

    def callback(self, info, data):
        self.reports.append((info, data))
        if self.call is not None and self.answered is None and info == self.report:
            self.left -= 1
            if self.left == 0:
                self.answered = make_call(self.accessor, self.call, self.handle, self.objects)
        return corvane.ResultVoid()


@dataclass
class Outcome:
    """What one upload gave."""
    answer: tuple[int, str]
    reports: list = field(default_factory=list)
    mode: str | None = None          # the drive's mode afterwards, where the lab tells it
    state: int | None = None         # the device's connection state afterwards
    called: tuple[int, str] | None = None  # the call's answer, when one was made
    other_read: tuple[int, str] | None = None  # a read of the other device afterwards


def run_upload(accessor, handle, upload: Callable, call: str | None = None, report: str | None = None,
               target=None, nth: int = 1, mode: Callable | None = None, other=None, objects=OBJECTS) -> Outcome:
    """Runs upload(callback) on the device `handle`, with the call made on `target` (the device itself or
    another one) at the `nth` report named, or without a call; answers its Outcome. `mode` tells the drive's
    mode afterwards (for the lab's drive), `other` is another device of the bus, read afterwards."""
    callback = CallingTransfer(accessor, call, REPORTS.get(report), target if target is not None else handle, nth,
                               objects)
    outcome = Outcome(answer=answer_of(upload(callback)))
    outcome.reports = list(callback.reports)
    outcome.called = callback.answered
    outcome.mode = mode() if mode is not None else None
    state = accessor.getConnectionState(handle)
    outcome.state = None if state.hasError() else state.getResult()
    if other is not None:
        outcome.other_read = answer_of(accessor.readNumber(other, corvane.OdIndex(*objects["read"])))
    return outcome


def verdict(undisturbed: Outcome, disturbed: Outcome, call: str, target: str = "own") -> list[str]:
    """What is wrong with an upload whose callback made `call` on its own device or on the other one (which
    runs its firmware: the call succeeds), against the same upload without it: an empty list when nothing is."""
    problems = []
    if disturbed.called is None:
        problems.append(f"the report never came: the call was not made (the upload answered {disturbed.answer} "
                        f"and reported {disturbed.reports})")
    elif disturbed.called[0] in WIRE_FAILURES:
        problems.append(f"the {call} answered a failure of the wire: {disturbed.called}")
    elif target == "other" and disturbed.called != SUCCESS:
        problems.append(f"the {call} of the other device answered {disturbed.called}")
    if disturbed.answer != undisturbed.answer:
        problems.append(f"the upload answered {disturbed.answer}, without the call {undisturbed.answer}")
    if disturbed.reports != undisturbed.reports:
        problems.append(f"the upload reported {disturbed.reports}, without the call {undisturbed.reports}")
    if disturbed.mode != undisturbed.mode:
        problems.append(f"the drive was left in its {disturbed.mode}, without the call in its {undisturbed.mode}")
    if disturbed.state != undisturbed.state:
        problems.append(f"the device says {disturbed.state} afterwards, without the call {undisturbed.state}")
    if disturbed.other_read is not None and disturbed.other_read != SUCCESS:
        problems.append(f"a read of the other device afterwards answered {disturbed.other_read}")
    return problems


# The calls that need the drive's firmware (the object accesses of each kind and a Strix program upload), by
# name: each takes the accessor, the device's handle and the objects of the table.
FIRMWARE_CALLS = {
    "read": lambda accessor, handle, objects: accessor.readNumber(handle, corvane.OdIndex(*objects["read"])),
    "text read": lambda accessor, handle, objects: accessor.readString(handle, corvane.OdIndex(*objects["text read"])),
    "write": lambda accessor, handle, objects: accessor.writeNumber(
        handle, WRITTEN_VALUE, corvane.OdIndex(*objects["write"]), WRITTEN_BITS),
    "bytes read": lambda accessor, handle, objects: accessor.readBytes(handle, corvane.OdIndex(*objects["read"])),
    "bytes write": lambda accessor, handle, objects: accessor.writeBytes(
        handle, b"\x01\x02", corvane.OdIndex(*objects["write"])),
    "array read": lambda accessor, handle, objects: accessor.readNumberArray(handle, objects["read"][0]),
    "Strix upload": lambda accessor, handle, objects: accessor.uploadStrix(handle, bytes(range(200)), None),
}


def received(state: dict) -> dict:
    """What reached the simulated drives, from their control channel's state: the requests each drive's
    firmware or bootloader parsed, the command blocks its bootloader took, and what each front end counted
    (datagrams, OL frames, frames it could not parse, SDO requests of the CAN nodes)."""
    seen = {}
    drives = list(state.get("drives", {}).items()) + [(f"ol{n}", d) for n, d in enumerate(state.get("ol_drives", []))]
    for name, drive in drives:
        seen[f"drive {name} requests"] = drive["requests"]
        seen[f"drive {name} bootloader commands"] = len(drive["bootloader_commands"])
    for name, front in state.get("frontends", {}).items():
        for counter in ("datagrams", "frames", "bad_frames", "bad_requests"):
            if counter in front:
                seen[f"{name} {counter}"] = front[counter]
        if isinstance(front.get("requests"), list):
            seen[f"{name} requests"] = len(front["requests"])
    for node in (state.get("can") or {}).get("nodes", []):
        seen[f"node {node['node']} SDO requests"] = node["sdo_requests"]
    return seen


def firmware_calls_refused(accessor, handle, state: Callable[[], dict], objects=OBJECTS, answers=None) -> list[str]:
    """Makes every call of FIRMWARE_CALLS on a device connected to its bootloader: each must answer at once
    (CONNECTED_TO_BOOTLOADER, or the bus's own answer in `answers` by call name), and nothing may reach the
    drives (received() of the simulator's `state` stays as it was). Answers the problems found."""
    problems = []
    before = received(state())
    for name, call in FIRMWARE_CALLS.items():
        answered = answer_of(call(accessor, handle, objects))
        wanted = (answers or {}).get(name, CONNECTED_TO_BOOTLOADER)
        if answered != wanted:
            problems.append(f"the {name} in the bootloader answered {answered}, not {wanted}")
    after = received(state())
    changed = {key: (before.get(key), value) for key, value in after.items() if before.get(key) != value}
    if changed:
        problems.append(f"calls that need the firmware reached the bootloader: {changed}")
    state_now = accessor.getConnectionState(handle)
    if state_now.getResult() != corvane.DeviceConnectionStateInfo_ConnectedBootloader:
        problems.append(f"the device says {state_now.getResult()} after the refused calls")
    return problems
