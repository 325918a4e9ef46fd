"""Runs exit_with_open_bus.py (a program that ends with its bus open, a drive connected, a sampler running
and a scan in flight) many times, over the CANopen plug-in through the PEAK driver stand-in, over Modbus
TCP and over REST in a private network, and fails on any run that did not end cleanly (exit status, the
steps, fatal texts and sanitizer reports, as exit_support checks them). An end with work in flight is a
race between the plug-ins' threads and the process's exit handlers: one run shows little, many runs show
it.

    CORVANE_EXIT_RUNS      runs per bus (default 4); also --runs N
    CORVANE_EXIT_PARALLEL  runs at a time (default 3); also --parallel N
    CORVANE_EXIT_BUSES     "canopen", "modbus", "rest", "busy", "rtu", "vcp", "msc", "modbus-work",
                           "rest-work", "rtu-work", "vcp-work", "msc-work", "modbus-cut", "rest-cut",
                           separated by commas (default the first four); also --bus
    CORVANE_EXIT_CANOPEN   the CANopen endings: "scans", "transfers" or both (default), separated by commas;
                           also --canopen

Each run in flight has a simulated peer of its own (a CAN bus with two nodes, or a private network with
two drives, four late ones for REST), so that runs in parallel do not answer each other's frames. Runs
take turns among the three endings of exit_support.SCANS: a scan that reports, a silent one, and a silent
one that begins while the process ends; CANopen runs also take turns with a transfer in flight in place of
the scan (exit_support.CANOPEN_TRANSFERS, the module's log at Trace through a callback), whose times from
the interpreter's end to the exit are reported too. "busy" runs the
program over Modbus TCP with --busy: it ends while daemon threads are inside sampler starts and stops,
reads, writes, state queries, scans and container walks. "rtu", "vcp" and "msc" end with a read of the
65,535-byte object in flight (exit_support.LARGE_READ) over Modbus RTU, over the USB bus's virtual COM
port and over the mass-storage bus, each line or drive serving one run after another, so that every run
but the first also shows that its predecessor's end left no garbage on the line; their end-to-exit times
are reported like the transfers'. "modbus-work" and "rest-work" end with an upload or a reboot in flight
(exit_support.UPLOADS, exit_support.REBOOT) against a single drive, started anew for each run; their
end-to-exit times are reported per ending. "rtu-work" and "vcp-work" end at a random moment inside a write,
a Strix upload or a firmware upload over the serial line and the virtual COM port (exit_support.SERIAL_WORK,
in turn), "msc-work" inside a Strix or a firmware upload to a mass-storage drive (exit_support.MSC_UPLOADS);
each run says the delay it drew ("end delay MS"; the program's --end-delay MS gives it again), and a line
or drive is started anew after a firmware upload, which leaves the drive in its bootloader. "modbus-cut"
and "rest-cut" end at a random moment inside each kind of exit_support.MODBUS_TCP_CUTS (with
MODBUS_TCP_UPLOAD_CUTS) and REST_CUTS in
turn (large writes and reads with a drive that answers at once or late, uploads), the runs of each kind
against a drive started anew. Work in flight at the end that returned after the end began must not have
answered Success; in the cut runs it must have answered the end's stop. The private networks and the
mass-storage simulator need root; without it those parts skip.

The long series, e.g. under the sanitizer build (python_exit_stress is registered there too):
    cd build-sanitize && CORVANE_EXIT_RUNS=300 CORVANE_EXIT_BUSES=rtu-work,vcp-work,msc-work \
        ctest -R python_exit_stress --output-on-failure --timeout 7200"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from exit_support import (BUSY_STEPS, CANOPEN_CLOCK, CANOPEN_TRACE, CANOPEN_TRANSFERS, LARGE_READ, LATE_DRIVES,
                          LATE_DRIVES_PROGRAM, MODBUS_TCP_CUTS, MODBUS_TCP_UPLOAD_CUTS, MSC_STOPPED, MSC_UPLOADS,
                          REBOOT, REST_CUTS, SCANS, SERIAL_ABANDONED, SERIAL_WORK, STEPS, TRANSFER_STEPS, UPLOADS,
                          USB_TRACE, VCP_SIM, check_clean_exit, check_work_in_flight_ended,
                          check_work_stopped_by_the_end, child_command, lab_command, rtu_command, rtu_fixture,
                          run_timed, vcp_command, vcp_fixture)

# An ending: the program's arguments, the steps it says, and whether it ends with work in flight (whose
# end-to-exit time is reported).
SCAN_ENDINGS = [(list(scan), STEPS, False) for scan in SCANS]
TRANSFER_ENDINGS = [(list(transfer) + list(CANOPEN_TRACE), TRANSFER_STEPS, True) for transfer in CANOPEN_TRANSFERS]
def work_endings(trace: str) -> list:
    """An upload and a reboot in flight, the module `trace` at Trace through a callback."""
    return [(list(work) + ["--trace-log", trace], TRANSFER_STEPS, True) for work in (*UPLOADS, REBOOT)]


# The busy program has no scan of its own to vary.
BUSY_ENDINGS = [([], BUSY_STEPS, False)]
# The read in flight, ended at its first log record.
READ_ENDINGS = [(list(LARGE_READ), TRANSFER_STEPS, True)]
# Work in flight, ended at a random moment inside it.
SERIAL_WORK_ENDINGS = [(list(work), TRANSFER_STEPS, True) for work in SERIAL_WORK]
MSC_WORK_ENDINGS = [(list(work), TRANSFER_STEPS, True) for work in MSC_UPLOADS]


def leaves_bootloader(arguments: list[str]) -> bool:
    """Whether the ending is a firmware upload: stopped by the end, it leaves the drive in its bootloader."""
    return any(argument.startswith("upload:firmware") for argument in arguments)

STANDINS = os.environ.get("CORVANE_STANDIN_DIR", "")
# How long the PEAK stand-in lingers in its teardown at exit, aborting on any call meanwhile.
TEARDOWN_MS = "300"
# A run that takes longer than this hangs (a clean run ends within seconds, a sanitized one within a minute).
RUN_TIMEOUT_S = 300


def setting(name: str, default: str) -> str:
    return os.environ.get(name) or default


class ExitStress(unittest.TestCase):
    def setUp(self) -> None:
        self.runs = int(setting("CORVANE_EXIT_RUNS", "4"))
        self.parallel = max(1, int(setting("CORVANE_EXIT_PARALLEL", "3")))
        self.buses = [b.strip() for b in setting("CORVANE_EXIT_BUSES", "canopen,modbus,rest,busy").split(",")
                      if b.strip()]
        kinds = [k.strip() for k in setting("CORVANE_EXIT_CANOPEN", "scans,transfers").split(",")]
        self.canopen_endings = (SCAN_ENDINGS if "scans" in kinds else []) + (
            TRANSFER_ENDINGS if "transfers" in kinds else [])

    def stress(self, name: str, peers: queue.Queue, run_once, endings=SCAN_ENDINGS, stopped: str | None = None,
               stop_answer: bool = False) -> None:
        """Runs run_once(peer, arguments) self.runs times, self.parallel at a time, each with a peer taken
        from the queue for its duration and the next of the endings; every failure is collected and
        reported together, with the end-to-exit times of the endings with work in flight. With `stopped`,
        each run's standard output must say it (the plug-in's log line of work that the end stopped); with
        stop_answer, the work in flight must have answered the end's stop (check_work_stopped_by_the_end)."""
        failures: list[str] = []
        durations: list[float] = []
        ends: dict[str, list[float]] = {}

        def one(index: int) -> None:
            peer = peers.get()
            arguments, steps, in_flight = endings[index % len(endings)]
            try:
                started = time.monotonic()
                done, exited = run_once(peer, arguments)
                durations.append(time.monotonic() - started)
                try:
                    if in_flight:
                        # In flight at the end, and no Success answered after the end began.
                        check = check_work_stopped_by_the_end if stop_answer else check_work_in_flight_ended
                        # A peer serves run after run: its serial line may hold the rest of an answer
                        # that the previous run's end cut off.
                        ended = check(self, done, exited, after_cut=True)
                        work = [f"{a} {b}" for a, b in zip(arguments, arguments[1:]) if a in ("--work", "--transfer")]
                        ends.setdefault(work[0] if work else "the read", []).append(ended)
                    else:
                        check_clean_exit(self, done, steps, after_cut=True)
                    if stopped is not None:
                        self.assertIn(stopped, done.stdout, "the work in flight was not stopped by the end")
                except AssertionError as failure:
                    failures.append(f"run {index} {arguments}: {failure}")
            except subprocess.TimeoutExpired:
                failures.append(f"run {index}: did not end within {RUN_TIMEOUT_S} s")
            finally:
                peers.put(peer)

        with concurrent.futures.ThreadPoolExecutor(max_workers=self.parallel) as pool:
            for future in [pool.submit(one, i) for i in range(self.runs)]:
                future.result()
        slowest = max(durations, default=0.0)
        median = statistics.median(durations) if durations else 0.0
        print(f"{name}: {self.runs} runs, {len(failures)} failed, median {median:.2f} s, slowest {slowest:.1f} s",
              file=sys.stderr)
        for ending, times in ends.items():
            print(f"{name}: end to exit of {len(times)} runs with {ending} in flight: min {min(times):.3f} s, "
                  f"median {statistics.median(times):.3f} s, max {max(times):.3f} s", file=sys.stderr)
        self.assertEqual(failures, [], "\n\n".join(failures[:3]))

    def test_canopen_over_the_peak_stand_in(self) -> None:
        if "canopen" not in self.buses:
            self.skipTest("CANopen not asked for")
        self.assertTrue(STANDINS and STANDINS in os.environ.get("LD_LIBRARY_PATH", ""),
                        "needs the driver stand-ins on LD_LIBRARY_PATH (run through CTest)")
        from sim.process import SimProcess
        with tempfile.TemporaryDirectory(prefix="corvane-exit-stress-") as folder:
            sims = []
            peers: queue.Queue = queue.Queue()
            try:
                for slot in range(min(self.parallel, self.runs)):
                    socket_path = os.path.join(folder, f"bus{slot}.sock")
                    sims.append(SimProcess("--can-nodes", "1,2", "--can-socket", socket_path, "--sampler", "none"))
                    peers.put(socket_path)
                command = child_command("CANopen", 1, "--bus-name", "PEAK (IPEH-002021 PCAN_USBBUS1)",
                                        "--option", "can adapter baud rate=500k",
                                        "--option", "peak adapter bus number=81", "--tracked", "0x2500:1")

                def run_once(socket_path: str, arguments: list[str]):
                    env = dict(os.environ, CORVANE_CAN_SIM_SOCKET=socket_path, CORVANE_PCAN_CHANNELS="81",
                               CORVANE_PCAN_TEARDOWN_MS=TEARDOWN_MS, **CANOPEN_CLOCK)
                    return run_timed(command + arguments, env, RUN_TIMEOUT_S)

                self.stress("CANopen (PEAK stand-in)", peers, run_once, self.canopen_endings)
            finally:
                for sim in sims:
                    sim.stop()

    def stress_in_labs(self, name: str, protocol: str, drives: int, options: dict[str, str] | None = None,
                       sim_args: tuple[str, ...] = (), program_args: tuple[str, ...] = (),
                       endings=SCAN_ENDINGS, fresh_drives: bool = False, stop_answer: bool = False) -> None:
        """Runs the program (with program_args) against labs of `drives` simulated drives (started with
        sim_args), one lab per run in flight, the bus opened with the options. With fresh_drives, each run
        has its lab's drives started anew: a reboot left in flight keeps a drive away for a while, a
        firmware upload stopped by the end leaves it in its bootloader."""
        if os.geteuid() != 0:
            self.skipTest("needs root for the private networks")
        from sim.netns import NetLab
        labs = []
        peers: queue.Queue = queue.Queue()
        try:
            for slot in range(min(self.parallel, self.runs)):
                # Each lab has namespaces of its own; distinct networks keep the logs apart.
                lab = NetLab(drives=drives, network=f"10.77.{slot}.0").create()
                labs.append(lab)
                lab.start_sims(*sim_args)
                peers.put(lab)

            def run_once(lab, arguments: list[str]):
                if fresh_drives:
                    lab.start_sims(*sim_args)
                command = lab_command(lab, protocol, options, program_args)
                return lab.run(command + arguments, check=False, timeout=RUN_TIMEOUT_S), time.monotonic()

            self.stress(name, peers, run_once, endings, stop_answer=stop_answer)
        finally:
            for lab in labs:
                lab.destroy()

    def test_modbus_tcp(self) -> None:
        if "modbus" not in self.buses:
            self.skipTest("Modbus TCP not asked for")
        self.stress_in_labs("Modbus TCP", "MODBUS TCP", drives=2)

    def test_busy_threads_over_modbus_tcp(self) -> None:
        if "busy" not in self.buses:
            self.skipTest("the busy threads not asked for")
        # A run ends inside some of the calls only: three times the runs of the other parts.
        self.runs *= 3
        self.stress_in_labs("Busy threads (Modbus TCP)", "MODBUS TCP", drives=2, program_args=("--busy",),
                            endings=BUSY_ENDINGS)

    def test_rest_with_late_drives(self) -> None:
        if "rest" not in self.buses:
            self.skipTest("REST not asked for")
        from support.python_lab import PATIENT_REST_OPTIONS
        self.stress_in_labs("REST (late drives)", "RESTful API", drives=4, options=PATIENT_REST_OPTIONS,
                            sim_args=LATE_DRIVES, program_args=LATE_DRIVES_PROGRAM)

    def test_work_over_modbus_tcp(self) -> None:
        if "modbus-work" not in self.buses:
            self.skipTest("the Modbus TCP uploads and reboots not asked for")
        self.stress_in_labs("Modbus TCP upload and reboot", "MODBUS TCP", drives=1,
                            endings=work_endings("CorvaneModbus"), fresh_drives=True)

    def test_work_over_rest(self) -> None:
        if "rest-work" not in self.buses:
            self.skipTest("the REST uploads and reboots not asked for")
        from support.python_lab import PATIENT_REST_OPTIONS
        self.stress_in_labs("REST upload and reboot", "RESTful API", drives=1, options=PATIENT_REST_OPTIONS,
                            endings=work_endings("CorvaneRest"), fresh_drives=True)

    def stress_cuts(self, protocol: str, cuts, trace: str, options: dict[str, str] | None = None) -> None:
        """Each kind of cut work (exit_support.MODBUS_TCP_CUTS, REST_CUTS) self.runs times, a drive started
        anew for each run."""
        for name, work, sim_args in cuts:
            with self.subTest(work=name):
                self.stress_in_labs(f"{protocol} {name}", protocol, drives=1, options=options, sim_args=sim_args,
                                    endings=[([*work, "--trace-log", trace], TRANSFER_STEPS, True)],
                                    fresh_drives=True, stop_answer=True)

    def test_cuts_over_modbus_tcp(self) -> None:
        if "modbus-cut" not in self.buses:
            self.skipTest("the Modbus TCP cuts not asked for")
        self.stress_cuts("MODBUS TCP", MODBUS_TCP_CUTS + MODBUS_TCP_UPLOAD_CUTS, "CorvaneModbus")

    def test_cuts_over_rest(self) -> None:
        if "rest-cut" not in self.buses:
            self.skipTest("the REST cuts not asked for")
        from support.python_lab import PATIENT_REST_OPTIONS
        self.stress_cuts("RESTful API", REST_CUTS, "CorvaneRest", PATIENT_REST_OPTIONS)

    def stress_with_peers(self, name: str, start_peer, stopped: str | None = None, endings=READ_ENDINGS) -> None:
        """Runs the program against peers that start_peer(folder) starts: it answers the command, the
        environment and a function that stops the peer. One peer per run in flight; a peer is started anew
        after a run that leaves its drive in the bootloader."""
        with tempfile.TemporaryDirectory(prefix="corvane-exit-stress-") as folder:
            started: list[dict] = []
            paths: list[str] = []
            peers: queue.Queue = queue.Queue()
            lock = threading.Lock()

            def start(peer: dict) -> dict:
                with lock:
                    paths.append(os.path.join(folder, f"peer{len(paths)}"))
                    path = paths[-1]
                command, env, stop = start_peer(path)
                peer.update(command=command, env=dict(os.environ, **env), stop=stop)
                return peer

            try:
                for slot in range(min(self.parallel, self.runs)):
                    started.append({"stop": lambda: None})
                    peers.put(start(started[-1]))

                def run_once(peer: dict, arguments: list[str]):
                    ran = run_timed(peer["command"] + arguments, peer["env"], RUN_TIMEOUT_S)
                    if leaves_bootloader(arguments):
                        peer["stop"]()
                        peer["stop"] = lambda: None
                        start(peer)
                    return ran

                self.stress(name, peers, run_once, endings, stopped)
            finally:
                for peer in started:
                    peer["stop"]()

    def rtu_peer(self, folder: str):
        from sim.process import SimProcess
        sim = SimProcess("--pty-rtu", "--sampler", "none")
        env, port = rtu_fixture(os.path.join(folder, "root"), sim.pty_rtu)
        return rtu_command(port, ()), env, sim.stop

    def vcp_peer(self, folder: str):
        from sim.process import SimProcess
        sim = SimProcess(*VCP_SIM)
        return vcp_command(()), vcp_fixture(os.path.join(folder, "root"), sim.pty_ol_path(0)), sim.stop

    def msc_peer(self, folder: str):
        if os.geteuid() != 0:
            self.skipTest("needs root for the simulator's fanotify events")
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "usbmsc"))
        from msc_exit import COMMAND, MscSimulator
        os.makedirs(folder)
        sim = MscSimulator(self, folder).__enter__()
        env = {k: v for k, v in sim.env.items() if k.startswith("CORVANE_TEST_")}
        return COMMAND + list(USB_TRACE), env, sim.__exit__

    def test_modbus_rtu_read(self) -> None:
        if "rtu" not in self.buses:
            self.skipTest("the Modbus RTU read not asked for")
        self.stress_with_peers("Modbus RTU read", self.rtu_peer, SERIAL_ABANDONED)

    def test_vcp_read(self) -> None:
        if "vcp" not in self.buses:
            self.skipTest("the VCP read not asked for")
        self.stress_with_peers("VCP read", self.vcp_peer, SERIAL_ABANDONED)

    def test_msc_read(self) -> None:
        if "msc" not in self.buses:
            self.skipTest("the mass-storage read not asked for")
        self.stress_with_peers("Mass-storage read", self.msc_peer, MSC_STOPPED)

    def test_modbus_rtu_work(self) -> None:
        if "rtu-work" not in self.buses:
            self.skipTest("the Modbus RTU write and uploads not asked for")
        self.stress_with_peers("Modbus RTU write and uploads", self.rtu_peer, endings=SERIAL_WORK_ENDINGS)

    def test_vcp_work(self) -> None:
        if "vcp-work" not in self.buses:
            self.skipTest("the VCP write and uploads not asked for")
        self.stress_with_peers("VCP write and uploads", self.vcp_peer, endings=SERIAL_WORK_ENDINGS)

    def test_msc_work(self) -> None:
        if "msc-work" not in self.buses:
            self.skipTest("the mass-storage uploads not asked for")
        self.stress_with_peers("Mass-storage uploads", self.msc_peer, endings=MSC_WORK_ENDINGS)


# The test of each bus that CORVANE_EXIT_BUSES may name.
TESTS_BY_BUS = {"canopen": "test_canopen_over_the_peak_stand_in", "modbus": "test_modbus_tcp",
                "busy": "test_busy_threads_over_modbus_tcp", "rest": "test_rest_with_late_drives",
                "rtu": "test_modbus_rtu_read", "vcp": "test_vcp_read", "msc": "test_msc_read",
                "modbus-work": "test_work_over_modbus_tcp", "rest-work": "test_work_over_rest",
                "rtu-work": "test_modbus_rtu_work", "vcp-work": "test_vcp_work", "msc-work": "test_msc_work",
                "modbus-cut": "test_cuts_over_modbus_tcp", "rest-cut": "test_cuts_over_rest"}


def load_tests(loader, tests, pattern):
    """Only the tests of the buses asked for: a bus left out is not a skip (CTest would report the whole
    run as skipped)."""
    buses = [b.strip() for b in setting("CORVANE_EXIT_BUSES", "canopen,modbus,rest,busy").split(",") if b.strip()]
    unknown = [b for b in buses if b not in TESTS_BY_BUS]
    if unknown:
        raise ValueError(f"unknown buses: {', '.join(unknown)}")
    return unittest.TestSuite(ExitStress(TESTS_BY_BUS[bus]) for bus in TESTS_BY_BUS if bus in buses)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int)
    parser.add_argument("--parallel", type=int)
    parser.add_argument("--bus", help="canopen, modbus, rest, busy, rtu, vcp, msc, modbus-work, rest-work, "
                                      "rtu-work, vcp-work, msc-work, modbus-cut, rest-cut, separated by commas")
    parser.add_argument("--canopen", help="the CANopen endings: scans, transfers, separated by commas")
    args, rest = parser.parse_known_args()
    for name, value in (("CORVANE_EXIT_RUNS", args.runs), ("CORVANE_EXIT_PARALLEL", args.parallel),
                        ("CORVANE_EXIT_BUSES", args.bus), ("CORVANE_EXIT_CANOPEN", args.canopen)):
        if value is not None:
            os.environ[name] = str(value)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
