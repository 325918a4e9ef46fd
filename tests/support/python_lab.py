"""The Python tests that run the extension module against simulated peers in a lab of their own (a private
network from sim.netns, a veth segment from sim.ethercat_lab, ...).

Such a test module holds two halves. Run by CTest outside the lab, its first half starts the module again
under the lab's command and passes when that run passes (rerun_in_lab); inside the lab, the second half
runs the tests against the lab's bus (LabBusTestCase). load_tests_of picks the half that fits where the
module runs, so that neither half is reported as skipped."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

# How long the run inside the lab may take, and how much of its output is shown.
RERUN_TIMEOUT = 500
OUTPUT_TAIL = 20000

# The REST plug-in's time-outs for exchanges that are meant to succeed: 20 s, which no slow machine reaches
# (its own defaults are 200, 200 and 750 ms).
PATIENT_REST_OPTIONS = {"RESTful Connect Timeout": "20000", "RESTful Request Timeout": "20000",
                        "RESTful Response Timeout": "20000"}


# How often a test scans at most until every drive of the lab was found, and for how long (seconds).
SCAN_ATTEMPTS = 5
SCAN_PATIENCE = 120.0


def scan_until_found(test: unittest.TestCase, scan, expected: list[int], number=lambda d: d.getDeviceId()) -> list:
    """Runs scan() (one scan with the test's checks of it, answering the devices it found, whose device
    numbers `number` tells) until a scan found every device number of `expected`, at most SCAN_ATTEMPTS
    times and for SCAN_PATIENCE; every scan finds nothing but those, and the last one all of them. Answers
    what the last scan found.
    Why again: a scan finds a drive only if it answers within the plug-in's wait, which a starved machine
    may miss; in the network labs the pinger's 10 ms (the design) and the adapter's probe wait, real time."""
    deadline = time.monotonic() + SCAN_PATIENCE
    for attempt in range(1, SCAN_ATTEMPTS + 1):
        found = scan()
        numbers = sorted(number(d) for d in found)
        test.assertLessEqual(set(numbers), set(expected), f"scan {attempt} found a device that is not in the lab")
        if numbers == sorted(expected) or attempt == SCAN_ATTEMPTS or time.monotonic() >= deadline:
            break
        print(f"scan {attempt} found {len(numbers)} of {len(expected)} lab drives; scanning again", flush=True)
    test.assertEqual(numbers, sorted(expected), f"after {attempt} scans")
    return found


def rerun_in_lab(test: unittest.TestCase, module_file: str, lab: list[str], env: dict | None = None) -> None:
    """Runs `python -m unittest -v <module>` of module_file from its folder under the lab's command (`lab`,
    e.g. ["sim.netns", "--drives", "1"], run as python -m), with env in place of the environment when
    given; shows the end of its output and fails the test when the run fails."""
    here = os.path.dirname(os.path.abspath(module_file))
    module = os.path.splitext(os.path.basename(module_file))[0]
    done = subprocess.run([sys.executable, "-m", *lab, "--", sys.executable, "-m", "unittest", "-v", module],
                          cwd=here, env=env, capture_output=True, text=True, timeout=RERUN_TIMEOUT)
    sys.stderr.write(done.stdout[-OUTPUT_TAIL:] + done.stderr[-OUTPUT_TAIL:])
    test.assertEqual(done.returncode, 0, "the tests in the lab failed (output above)")


def rerun_in_private_network(test: unittest.TestCase, module_file: str, drives: int, timeout: float,
                             *sim_args: str) -> None:
    """Runs `python -m unittest -v <module>` of module_file from its folder in a private network
    (sim.netns.NetLab) with `drives` simulated drives, each started with sim_args; shows the end of its output
    and fails the test when the run fails. Private networks need root: the test skips without it."""
    if os.geteuid() != 0:
        test.skipTest("private networks need root")
    from sim.netns import NetLab
    here = os.path.dirname(os.path.abspath(module_file))
    module = os.path.splitext(os.path.basename(module_file))[0]
    with NetLab(drives=drives) as lab:
        for drive in range(drives):
            lab.start_sim(drive, *sim_args)
        done = lab.run([sys.executable, "-m", "unittest", "-v", module], cwd=here, check=False, timeout=timeout)
    sys.stderr.write(done.stdout[-OUTPUT_TAIL:] + done.stderr[-OUTPUT_TAIL:])
    test.assertEqual(done.returncode, 0, "the tests in the private network failed (output above)")

# GoogleTest's line for skipped tests, in its summary and per test ("[  SKIPPED ] 2 tests.").
GTEST_SKIPPED = re.compile(r"^\[  SKIPPED \] ", re.MULTILINE)


def run_lab_program(test: unittest.TestCase, lab, module: str, what: str, env: dict | None = None) -> dict:
    """Runs the lab program `python -m module what` inside a started lab (sim.netns.NetLab), in the
    environment given or this one's; fails the test when the program fails; the JSON object it printed last."""
    done = lab.run([sys.executable, "-m", module, what], check=False, timeout=300, env=env)
    test.assertEqual(done.returncode, 0, done.stdout[-5000:] + done.stderr[-5000:])
    return json.loads(next(line for line in reversed(done.stdout.splitlines()) if line.startswith("{")))


def run_test_program(test: unittest.TestCase, lab, argv: list[str], timeout: float = 900) -> None:
    """Runs a GoogleTest program (a C++ end-to-end test, for one) inside a started lab (sim.netns.NetLab);
    shows the end of its output and fails the test when the program fails. A program that skipped tests
    makes the test skip too, so that CTest reports the skip and does not count the run as a pass."""
    done = lab.run(argv, check=False, timeout=timeout)
    print(done.stdout[-OUTPUT_TAIL:])
    test.assertEqual(done.returncode, 0, done.stdout[-OUTPUT_TAIL:] + done.stderr[-5000:])
    if GTEST_SKIPPED.search(done.stdout):
        test.skipTest("the program skipped tests: " + " ".join(argv))


def ethercat_rerun_case(module_file: str, slaves: str) -> type:
    """The half of an EtherCAT test module that runs outside the lab: it checks that the plug-in and the
    proxy module are built and runs the module again under `sim.ethercat_lab --slaves <slaves>`. Every lab
    names its interface alike: a lock folder of its own keeps the run clear of the interface locks of labs
    running beside it."""

    class InPrivateNetwork(unittest.TestCase):
        def test_everything_against_the_simulated_segment(self) -> None:
            out = os.environ.get("CORVANE_OUTPUT_DIR", "")
            for built in ("libcorvanem_ethercat.so", "corvane_python_3_12.py"):
                self.assertTrue(os.path.exists(os.path.join(out, built)), f"not built: {built}")
            with tempfile.TemporaryDirectory(prefix="corvane-ecat-locks-") as locks:
                rerun_in_lab(self, module_file, ["sim.ethercat_lab", "--slaves", slaves],
                             env=dict(os.environ, CORVANE_TEST_LOCK_FOLDER=locks))

    return InPrivateNetwork


def load_tests_of(in_lab: bool, lab_case: type, rerun_case: type):
    """A module's load_tests: inside the lab only lab_case, outside it only rerun_case."""

    def load_tests(loader, tests, pattern):
        return loader.loadTestsFromTestCase(lab_case if in_lab else rerun_case)

    return load_tests


class LabBusTestCase(unittest.TestCase):
    """Tests against one bus of the lab through the extension module: the module (cls.corvane), its
    accessor and the lab's bus (cls.bus), opened once for the class and closed after it; the devices a
    test connects are disconnected and removed after the test.

    A subclass names the bus: INTERFACE, the lab's hardware specifier, and PROTOCOL, the protocol text or
    a function of the module that answers it; OPTIONS, the options it is opened with (name to value);
    OPEN_ATTEMPTS openings at most (a peer that is still coming up may make the first one fail)."""

    INTERFACE: str | None = None
    PROTOCOL = None
    OPTIONS: dict[str, str] = {}
    OPEN_ATTEMPTS = 1

    @classmethod
    def setUpClass(cls) -> None:
        # Imported here, not with the test module: outside the lab the module is not loaded at all.
        import corvane_python_3_12 as corvane
        cls.corvane = corvane
        cls.accessor = corvane.getCorvaneAccessor()
        protocol = cls.PROTOCOL(corvane) if callable(cls.PROTOCOL) else cls.PROTOCOL
        ids = cls.accessor.listAvailableBusHardware()
        assert not ids.hasError(), ids.getError()
        cls.bus = None
        for bus in ids.getResult():
            if bus.getHardwareSpecifier() == cls.INTERFACE and bus.getProtocol() == protocol:
                cls.bus = bus
        assert cls.bus is not None, f"the lab's {cls.INTERFACE} is not offered with the protocol {protocol}"
        options = corvane.BusHardwareOptions()
        for name, value in cls.OPTIONS.items():
            options.addOption(name, value)
        for _ in range(cls.OPEN_ATTEMPTS):
            opened = cls.accessor.openBusHardwareWithProtocol(cls.bus, options)
            if not opened.hasError():
                break
        assert not opened.hasError(), opened.getError()

    @classmethod
    def tearDownClass(cls) -> None:
        cls.accessor.closeBusHardware(cls.bus)

    def setUp(self) -> None:
        self.handles = []

    def tearDown(self) -> None:
        for handle in self.handles:
            self.release_device(handle)

    def release_device(self, handle) -> None:
        """What tearDown does with each device the test connected (a subclass may do more first)."""
        self.accessor.disconnectDevice(handle)
        self.accessor.removeDevice(handle)

    def ok(self, result):
        """Asserts that a result carries no error and answers its value (None for a ResultVoid)."""
        self.assertFalse(result.hasError(), result.getError())
        return result.getResult() if hasattr(result, "getResult") else None

    def connect_device(self, device_id):
        """Adds and connects the device; it is removed after the test."""
        handle = self.ok(self.accessor.addDevice(device_id))
        self.handles.append(handle)
        self.ok(self.accessor.connectDevice(handle))
        return handle
