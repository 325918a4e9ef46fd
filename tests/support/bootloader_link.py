"""What reaches a Modbus TCP drive's UDP bootloader link, and a device on that link whose drive runs its
firmware again: run inside a lab of sim.netns (CORVANE_LAB_* in the environment) through the extension
module.

    python3.12 -m support.bootloader_link failed     # the bootloader answers its Get Version query FAILED
    python3.12 -m support.bootloader_link firmware   # the drive left its bootloader under a connected device
    python3.12 -m support.bootloader_link silent     # an upload from the firmware to a silent bootloader
    python3.12 -m support.bootloader_link lost       # the bootloader loses one answer, or gives it late
    (each with --drive INDEX: the lab's drive of that index, the first by default; --protocol PROTOCOL
    [--option NAME=VALUE ...]: the lab's bus of another protocol, REST; failed with --path PATH ...: only
    those of its paths; lost with --path LOSS ...: only those losses)

failed opens the link by every path (a connect of a DeviceId that carries the drive's MAC, a connection
check, an upload, a reboot from the bootloader and one of a drive that restarted into it) while the
bootloader answers the Get Version query FAILED once or always, and prints, per case, the call's answer,
the state after it and every datagram the link carried that is not a command block. firmware connects the
drive in its bootloader, restarts it into its firmware and makes one call (a check, after which a reboot
follows; an upload; a reboot); then, with the drive ignoring the reboot that would take it into its
bootloader, an upload from the firmware; silent makes that upload with a bootloader that never answers.
lost connects the drive in its bootloader, checks it while the bootloader loses one answer (or gives it
late), then makes one more call (a check, a reboot, an upload). They print per case the answers, the state,
a read and how often the bootloader was asked whether it runs. Each answer is [error code, text] (code 0:
success). check_in_lab runs them side by side, each on a drive of its own, and judges the answers."""

from __future__ import annotations

import argparse
import contextlib
import ipaddress
import json
import os
import sys
import tempfile
import time
import unittest

from sim import constants as C
from sim import wire
from sim.control import ControlClient
from support.failed_upload import state_names
from support.restarted_drive import Program

# The paths that open the link or ask the bootloader there: a reboot of a device connected in its bootloader,
# and one of a device connected in its firmware whose drive restarted into its bootloader.
PATHS = ("connect", "check", "upload", "reboot", "restarted reboot")
TIMES = {"once": 1, "always": -1}
# How often an activation connects at most (each connect's check shakes hands once).
ACTIVATION_CONNECTS = 6
# The runs (the program and its paths, or its losses), each on a drive of its own (the lab's drive of the
# run's index), side by side: the framework clock runs at real speed, so that every wait for an answer of the
# drive is as long as the plug-in makes it, and the runs together take no longer than the longest of them.
RUNS = (("failed", PATHS[:3]), ("failed", PATHS[3:]), ("firmware", ()), ("silent", ()), ("lost", ("drop",)),
        ("lost", ("late",)))
DRIVES = len(RUNS)
# The bootloader's one lost answer, and one given late: past the wait of a handshake on Modbus TCP's link
# (2 s and a quarter), so that the answer misses the attempt it belongs to.
LATE_MS = 3000
LOSSES = {"drop": ("bl_drop", None), "late": ("delay", LATE_MS)}
# The calls after the check that met the loss.
AFTER_LOSS = ("check", "reboot", "upload")


def losses_of(protocol: str) -> tuple[str, ...]:
    """The losses that lost runs on the protocol's bus: REST asks its bootloader on a socket of each exchange's
    own, which no late answer reaches, and the simulator's late answer holds its bootloader up meanwhile (the
    next exchanges would meet that, not the library)."""
    return tuple(LOSSES) if protocol == "MODBUS TCP" else ("drop",)


def paths_of(protocol: str) -> tuple[str, ...]:
    """The paths that failed runs on the protocol's bus: a drive that restarted into its bootloader under a
    REST device is not rebooted from there (yet)."""
    return PATHS if protocol == "MODBUS TCP" else PATHS[:-1]


def check_in_lab(test: unittest.TestCase, lab, protocol: str = "MODBUS TCP",
                 options: dict[str, str] | None = None) -> None:
    """Runs this program in the started lab (DRIVES drives) on its bus of the protocol, opened with the
    options: each of RUNS at once."""
    env = {name: value for name, value in os.environ.items() if name != "CORVANE_TEST_CLOCK_SCALE"}
    modbus = protocol == "MODBUS TCP"
    extra = ["--protocol", protocol] + [f"--option={name}={value}" for name, value in (options or {}).items()]
    # Files, not pipes: a run that is not read while another one is awaited never blocks on its output.
    with contextlib.ExitStack() as files:
        running = []
        for drive, (what, paths) in enumerate(RUNS):
            out, err = (files.enter_context(tempfile.TemporaryFile("w+")) for _ in range(2))
            command = [sys.executable, "-m", "support.bootloader_link", what, f"--drive={drive}", *extra,
                       *(f"--path={path}" for path in paths)]
            running.append((what, lab.popen(command, env=env, stdout=out, stderr=err, text=True), out, err))
        outputs: dict[str, list] = {}
        try:
            for what, process, out, err in running:
                process.wait(timeout=400)
                out.seek(0)
                err.seek(0)
                outputs.setdefault(what, []).append((out.read(), err.read(), process.returncode))
        finally:
            for _, process, _, _ in running:
                if process.poll() is None:
                    process.kill()
                    process.wait()

    def seen_of(what: str) -> dict:
        """The cases of every run of the program."""
        cases = {}
        for stdout, stderr, returncode in outputs[what]:
            test.assertEqual(returncode, 0, stdout[-5000:] + stderr[-5000:])
            cases.update(json.loads(stdout.strip().splitlines()[-1]))
        return cases

    cases = seen_of("failed")
    for path in paths_of(protocol):
        for times in TIMES:
            seen = cases[f"{path} {times}"]
            with test.subTest("the bootloader answers its Get Version query FAILED", path=path, times=times):
                test.assertEqual(seen["not_blocks"], [], seen)
                test.assertGreater(seen["blocks"], 0, seen)
                test.assertEqual(seen["answer"], [0, ""], seen)
                if path in ("connect", "check"):
                    test.assertEqual(seen["state"], "ConnectedBootloader", seen)
                else:
                    test.assertEqual(seen["state"], "Connected", seen)
                    test.assertEqual(seen["mode"], "firmware", seen)
                if path == "restarted reboot":
                    pass  # the handshake finds the bootloader; the reboot command follows without a query
                elif times == "once":
                    test.assertEqual(seen["failed_answers"], 1, seen)
                elif path in ("check", "reboot"):
                    # A check that does not wait asks once more on Modbus TCP (after the handshake's own
                    # query), then takes the bootloader as active.
                    test.assertEqual(seen["failed_answers"], 2 if modbus else 1, seen)
                else:
                    # Asked again after each FAILED answer, then taken for a bootloader.
                    test.assertGreater(seen["failed_answers"], 2, seen)

    cases = seen_of("firmware") | seen_of("silent")
    for call in ("check", "upload", "reboot"):
        seen = cases[call]
        with test.subTest("a device on its bootloader link whose drive runs its firmware again", call=call):
            if call == "check":
                # The check says where the drive is and changes nothing; the reboot after it finds the drive.
                test.assertEqual(seen["answer"], "Connected", seen)
                test.assertEqual(seen["checked_state"], "ConnectedBootloader", seen)
                test.assertEqual(seen["checked_read"], [601, BOOTLOADER_COMMANDS_ONLY], seen)
                test.assertEqual(seen["then"], [0, ""], seen)
                if modbus:
                    # The check's own connection to the firmware is closed again.
                    test.assertEqual(seen["open_after_check"], 0, seen)
            else:
                test.assertEqual(seen["answer"], [0, ""], seen)
            test.assertEqual(seen["state"], "Connected", seen)
            test.assertEqual(seen["read"], [0, ""], seen)
            test.assertEqual(seen["mode"], "firmware", seen)
            # One question finds the bootloader silent, before anything else happens.
            test.assertEqual(seen["asked_first"], 1, seen)
            if call == "upload":
                test.assertIn("Reboot", seen["reports"], seen)
                test.assertIn("Progress", seen["reports"], seen)
            test.assertEqual(seen["restarts"], 2 if call == "upload" else 1, seen)
    with test.subTest("an upload whose drive does not come into its bootloader"):
        seen = cases["no restart"]
        test.assertEqual(seen["answer"], [1, "Bootloader did not start"], seen)
        test.assertLessEqual(seen["asked"], 1, seen)
        test.assertEqual(seen["state"], "Connected", seen)
    with test.subTest("an upload whose drive's bootloader never answers"):
        seen = cases["silent bootloader"]
        test.assertNotEqual(seen["answer"][0], 0, seen)
        test.assertEqual(seen["asked"], ACTIVATION_CONNECTS, seen)

    cases = seen_of("lost")
    for loss in losses_of(protocol):
        for call in AFTER_LOSS:
            seen = cases[f"{loss} {call}"]
            with test.subTest("a check of a device on its bootloader link loses one answer", loss=loss, call=call):
                if modbus:
                    # The lost handshake is asked again on a renewed link, and the second one is answered.
                    test.assertEqual(seen["checked"], "ConnectedBootloader", seen)
                    test.assertEqual(seen["handshakes"], 2, seen)
                else:
                    # One version query, whose failure is the check's answer.
                    test.assertNotEqual(seen["checked"][0], 0, seen)
                test.assertEqual(seen["checked_state"], "ConnectedBootloader", seen)
                if call == "check":
                    test.assertEqual(seen["answer"], "ConnectedBootloader", seen)
                    test.assertEqual(seen["state"], "ConnectedBootloader", seen)
                    test.assertEqual(seen["mode"], "bootloader", seen)
                else:
                    test.assertEqual(seen["answer"], [0, ""], seen)
                    test.assertEqual(seen["state"], "Connected", seen)
                    test.assertEqual(seen["read"], [0, ""], seen)
                    test.assertEqual(seen["mode"], "firmware", seen)
                    # Out of the bootloader once, by the reboot or at the upload's end.
                    test.assertEqual(seen["restarts"], 1, seen)


# What an object access of a device connected to its bootloader answers.
BOOTLOADER_COMMANDS_ONLY = "The device is connected to its bootloader, which takes bootloader commands only."


def is_block(data: bytes) -> bool:
    """Whether the datagram is exactly one bootloader command block."""
    block = wire.parse_block(data)
    return block is not None and len(block.header) + len(block.data) == len(data)


class Link:
    """The lab's first drive and its bootloader link, through a Program."""

    def __init__(self, program: Program) -> None:
        self.program = program

    def datagrams(self, clear: bool = True) -> list[bytes]:
        return [bytes.fromhex(d["hex"]) for d in self.program.control("datagrams", clear=clear)["datagrams"]]

    @staticmethod
    def handshakes(datagrams: list[bytes]) -> int:
        return sum(1 for d in datagrams if is_block(d) and wire.parse_block(d).command == C.CMD_MAGIC)

    def open_tcp(self) -> int | None:
        """How many Modbus TCP connections the drive holds once the ones closed have ended (at most 2 s), or
        None without a Modbus TCP front end."""
        deadline = time.monotonic() + 2
        while True:
            tcp = self.program.control("state")["frontends"].get("tcp")
            if tcp is None or tcp["open"] == 0 or time.monotonic() > deadline:
                return None if tcp is None else tcp["open"]
            time.sleep(0.02)

    @staticmethod
    def asked(datagrams: list[bytes]) -> int:
        """How often the bootloader was asked whether it runs: handshakes and Get Version queries."""
        return sum(1 for d in datagrams if is_block(d) and wire.parse_block(d).command in (C.CMD_MAGIC,
                                                                                               C.CMD_GET_VERSION))

    def into(self, mode: str) -> None:
        if self.program.mode() != mode:
            self.program.control("reboot", bootloader=mode == "bootloader")
            self.program.await_mode(mode)

    def drive(self) -> dict:
        return next(iter(self.program.control("state")["drives"].values()))

    def restarts(self) -> int:
        return self.drive()["reboots"]

    def failed_answers(self) -> int:
        """How often the bootloader has answered FAILED for its fault so far."""
        return self.drive()["fault_hits"].get("bl_failed", 0)


class Reports:
    """An upload's callback that keeps the names of the reports, and at the first one the datagrams so far."""

    NAMES = {1: "Init", 2: "Progress", 3: "Reboot", 4: "Finished"}

    def __init__(self, program: Program, link: Link) -> None:
        corvane = program.corvane
        outer = self

        class Callback(corvane.CrvDataTransferCallback):
            def callback(self, info, data):
                if not outer.names:
                    outer.first = link.datagrams(clear=False)
                outer.names.append(Reports.NAMES.get(int(info), str(int(info))))
                return corvane.ResultVoid()

        self.names: list[str] = []
        self.first: list[bytes] = []
        self.callback = Callback()


def failed(program: Program, paths: tuple[str, ...]) -> dict:
    link = Link(program)
    cases: dict[str, dict] = {}
    for path in paths:
        for times, count in TIMES.items():
            link.into("firmware")
            handle = program.add()
            program.ok(program.accessor.connectDevice(handle), "connect")
            if path in ("connect", "check", "reboot"):
                # The DeviceId now carries the drive's MAC, which the firmware told.
                program.ok(program.accessor.disconnectDevice(handle), "disconnect")
                link.into("bootloader")
                if path != "connect":
                    program.ok(program.accessor.connectDevice(handle), "connect in the bootloader")
            elif path == "restarted reboot":
                # The drive restarted into its bootloader under its connected device.
                link.into("bootloader")
            hits = link.failed_answers()
            program.control("fault", name="bl_failed", count=count, index=C.CMD_GET_VERSION)
            link.datagrams()
            if path == "connect":
                answer = program.answer(program.accessor.connectDevice(handle))
            elif path == "check":
                checked = program.accessor.checkConnectionState(handle)
                answer = program.answer(checked)
            elif path == "upload":
                answer = program.upload(handle)
            else:
                answer = program.answer(program.accessor.rebootDevice(handle))
            datagrams = link.datagrams()
            program.control("clear", name="bl_failed")
            cases[f"{path} {times}"] = {
                "answer": answer, "state": program.state(handle), "mode": program.mode(),
                "failed_answers": link.failed_answers() - hits,
                "blocks": sum(1 for d in datagrams if is_block(d)),
                "not_blocks": [d.hex(" ") for d in datagrams if not is_block(d)]}
            program.accessor.disconnectDevice(handle)
            program.accessor.removeDevice(handle)
    return cases


def firmware(program: Program) -> dict:
    link = Link(program)
    cases: dict[str, dict] = {}
    for call in ("check", "upload", "reboot"):
        link.into("bootloader")
        handle = program.add()
        program.ok(program.accessor.connectDevice(handle), "connect in the bootloader")
        link.into("firmware")
        restarts = link.restarts()
        link.datagrams()
        seen: dict[str, object] = {}
        if call == "check":
            seen["answer"] = program.checked(handle)
            seen["asked_first"] = link.asked(link.datagrams())
            seen["checked_state"] = program.state(handle)
            seen["checked_read"] = program.read(handle)
            seen["open_after_check"] = link.open_tcp()
            seen["then"] = program.answer(program.accessor.rebootDevice(handle))
        elif call == "upload":
            reports = Reports(program, link)
            seen["answer"] = program.upload(handle, reports.callback)
            seen["reports"] = reports.names
            seen["asked_first"] = link.asked(reports.first)
        else:
            seen["answer"] = program.answer(program.accessor.rebootDevice(handle))
            seen["asked_first"] = link.asked(link.datagrams())
        seen["state"] = program.state(handle)
        seen["read"] = program.read(handle)
        seen["mode"] = program.mode()
        seen["restarts"] = link.restarts() - restarts
        program.accessor.disconnectDevice(handle)
        program.accessor.removeDevice(handle)
        cases[call] = seen

    cases.update(faulty(program, (("no restart", "no_restart"),)))
    return cases


def lost(program: Program, losses: tuple[str, ...]) -> dict:
    """Per loss and call: the drive connected in its bootloader, a check that meets the loss, then the call."""
    link = Link(program)
    cases: dict[str, dict] = {}
    for loss in losses:
        fault, arg = LOSSES[loss]
        for call in AFTER_LOSS:
            link.into("bootloader")
            handle = program.add()
            program.ok(program.accessor.connectDevice(handle), "connect in the bootloader")
            restarts = link.restarts()
            link.datagrams()
            program.control("fault", name=fault, count=1, arg=arg)
            seen: dict[str, object] = {"checked": program.checked(handle)}
            seen["handshakes"] = link.handshakes(link.datagrams())
            seen["checked_state"] = program.state(handle)
            program.control("clear", name=fault)
            if call == "check":
                seen["answer"] = program.checked(handle)
            elif call == "reboot":
                seen["answer"] = program.answer(program.accessor.rebootDevice(handle))
            else:
                seen["answer"] = program.upload(handle)
            seen["state"] = program.state(handle)
            seen["read"] = program.read(handle)
            seen["mode"] = program.mode()
            seen["restarts"] = link.restarts() - restarts
            program.accessor.disconnectDevice(handle)
            program.accessor.removeDevice(handle)
            cases[f"{loss} {call}"] = seen
    link.into("firmware")
    return cases


def faulty(program: Program, faults: tuple[tuple[str, str], ...]) -> dict:
    """Per case, an upload from the firmware while the drive has the fault."""
    link = Link(program)
    cases: dict[str, dict] = {}
    for case, fault in faults:
        link.into("firmware")
        handle = program.add()
        program.ok(program.accessor.connectDevice(handle), "connect")
        program.control("fault", name=fault, count=-1)
        link.datagrams()
        seen = {"answer": program.upload(handle)}
        seen["asked"] = link.asked(link.datagrams())
        program.control("clear", name=fault)
        seen["state"] = program.state(handle)
        program.accessor.disconnectDevice(handle)
        program.accessor.removeDevice(handle)
        cases[case] = seen
    link.into("firmware")
    return cases


class BusProgram(Program):
    """A Program on the lab's bus of another protocol, opened with options (name to value)."""

    def __init__(self, protocol: str, options: dict[str, str], drive: int = 0) -> None:
        import corvane_python_3_12 as corvane
        self.corvane = corvane
        self.accessor = corvane.getCorvaneAccessor()
        interface = os.environ["CORVANE_LAB_INTERFACE"]
        self.bus = next(b for b in self.ok(self.accessor.listAvailableBusHardware(), "listing")
                        if b.getHardwareSpecifier() == interface and b.getProtocol() == protocol)
        bus_options = corvane.BusHardwareOptions()
        for name, value in options.items():
            bus_options.addOption(name, value)
        self.ok(self.accessor.openBusHardwareWithProtocol(self.bus, bus_options), "open")
        self.address = int(ipaddress.IPv4Address(os.environ["CORVANE_LAB_DRIVE_IPS"].split(",")[drive]))
        self.control = ControlClient(os.environ["CORVANE_LAB_CONTROLS"].split(",")[drive])
        self.names = state_names(corvane)

    def checked(self, handle):
        """The connection check's answer: the state's name, or [error code, text]."""
        checked = self.accessor.checkConnectionState(handle)
        return self.answer(checked) if checked.hasError() else self.names.get(checked.getResult(), "unknown")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=("failed", "firmware", "silent", "lost"))
    parser.add_argument("--drive", type=int, default=0)
    parser.add_argument("--path", action="append", choices=PATHS + tuple(LOSSES),
                        help="failed: the path to run, lost: the loss (every one by default)")
    parser.add_argument("--protocol", default="MODBUS TCP")
    parser.add_argument("--option", action="append", default=[])
    args = parser.parse_args()
    program = BusProgram(args.protocol, dict(option.partition("=")[::2] for option in args.option), args.drive)
    if args.what == "failed":
        cases = failed(program, tuple(p for p in paths_of(args.protocol) if p in (args.path or PATHS)))
    elif args.what == "firmware":
        cases = firmware(program)
    elif args.what == "lost":
        cases = lost(program, tuple(loss for loss in losses_of(args.protocol) if loss in (args.path or LOSSES)))
    else:
        cases = faulty(program, (("silent bootloader", "bl_drop"),))
    program.close()
    print(json.dumps(cases), flush=True)


if __name__ == "__main__":
    main()
