"""Bus state changes from Python against slaves that take their time to follow a request, as real ones do
(milliseconds to seconds): the maker's drive and another vendor's I/O terminal on the simulated segment,
taken from PRE-OPERATIONAL to OPERATIONAL and back again and again.

Every change must succeed, log no warning or error (a wait that ran out would), and remap the drive's
process data exactly once per change to SAFE-OPERATIONAL, while the drive is in PRE-OPERATIONAL. The
slowest change of each kind is printed, beside the time its transitions take: a figure to read, not a
verdict, which a busy machine would decide.

Run by CTest outside a lab, this module starts itself again under
`python3.12 -m sim.ethercat_lab --slaves drive,io` and passes when that run passes."""

from __future__ import annotations

import os
import threading
import time
import unittest

from support.python_lab import LabBusTestCase, ethercat_rerun_case, load_tests_of

LAB = os.environ.get("CORVANE_ECAT_INTERFACE")
ROUNDS = 10
# The AL transitions the slaves go through: from PRE-OP to OP the network goes the long way (INIT and
# PRE-OP of the detection, INIT, PRE-OP, SAFE-OP, OP); back to PRE-OP is one.
TRANSITIONS = {"OPERATIONAL": 6, "PRE-OPERATIONAL": 1}


InPrivateNetwork = ethercat_rerun_case(__file__, "drive,io")


class StateChanges(LabBusTestCase):
    INTERFACE = LAB
    PROTOCOL = "EtherCAT"

    def setUp(self) -> None:
        super().setUp()
        from sim.control import ControlClient
        self.lab = ControlClient(os.environ["CORVANE_ECAT_CONTROL"])
        self.addCleanup(self.lab.close)
        self.addCleanup(self.lab, "transition", ms=3)
        corvane = self.corvane
        self.records: list[tuple[int, str]] = []
        lock = threading.Lock()
        records = self.records

        class Records(corvane.CrvLoggingCallback):
            def callback(self, message, line, logger, level, time_ms, thread_id):
                if level >= corvane.LogLevel_Warning:
                    with lock:
                        records.append((level, line))

        self.accessor.setLoggingLevel(corvane.LogLevel_Info)
        self.accessor.setLoggingCallback(Records(), corvane.LogModule_CorvaneEtherCAT)
        self.addCleanup(self.accessor.setLoggingLevel, corvane.LogLevel_Warning)
        self.addCleanup(self.accessor.unsetLoggingCallback)
        self.drive = self.connect_device(corvane.DeviceId(self.bus, 1, "drive"))

    def drive_record(self) -> dict:
        return self.lab("state")["slaves"][0]

    def change(self, state: str) -> None:
        """One change that must succeed quietly."""
        del self.records[:]
        started = time.monotonic()
        result = self.accessor.setBusState(self.bus, state)
        took = time.monotonic() - started
        self.assertFalse(result.hasError(), result.getError())
        self.assertEqual(self.records, [], f"the change to {state} logged warnings or errors")
        self.slowest[state] = max(self.slowest.get(state, 0.0), took)
        self.assertEqual(self.ok(self.accessor.getDeviceState(self.drive)), state)

    def back_to_pre_op(self) -> None:
        """Brings the bus back to PRE-OPERATIONAL with slaves that follow at once and checks that every
        slave is there, so that each line starts where the first one did whatever the line before it left."""
        self.lab("transition", ms=0)
        result = self.accessor.setBusState(self.bus, "PRE-OPERATIONAL")
        self.assertFalse(result.hasError(), f"back to PRE-OPERATIONAL before the line: {result.getError()}")
        self.assertEqual(self.ok(self.accessor.getDeviceState(self.drive)), "PRE-OPERATIONAL")
        slaves = [(s["state"], s["error"], s["pending"]) for s in self.lab("state")["slaves"]]
        self.assertEqual(slaves, [(2, False, None)] * len(slaves), "(AL state, error, pending request) of each slave")

    def test_op_and_back_against_slaves_that_take_their_time(self) -> None:
        lines = (("at once", {"ms": 0}, 0), ("50 ms", {"ms": 50}, 50), ("300 ms", {"ms": 300}, 300),
                 ("0 to 500 ms", {"min_ms": 0, "max_ms": 500}, 500))
        for name, transition, slowest_ms in lines:
            with self.subTest(slaves=name):
                self.back_to_pre_op()
                self.lab("transition", **transition)
                self.slowest: dict[str, float] = {}
                before = self.drive_record()
                for _ in range(ROUNDS):
                    remaps = self.drive_record()["pdo_remaps"]
                    self.change("OPERATIONAL")
                    self.assertEqual(self.drive_record()["pdo_remaps"], remaps + 1, "one remap per change to OP")
                    self.change("PRE-OPERATIONAL")
                after = self.drive_record()
                self.assertEqual(after["pdo_remaps"] - before["pdo_remaps"], ROUNDS)
                self.assertEqual(after["pdo_writes_refused"], before["pdo_writes_refused"],
                                 "process-data objects written outside PRE-OP")
                print(f"slaves that take {name}: slowest change to OP {self.slowest['OPERATIONAL']:.2f} s "
                      f"(transitions {TRANSITIONS['OPERATIONAL'] * slowest_ms / 1000:.2f} s), "
                      f"back {self.slowest['PRE-OPERATIONAL']:.2f} s "
                      f"(transitions {TRANSITIONS['PRE-OPERATIONAL'] * slowest_ms / 1000:.2f} s)", flush=True)


# Outside the lab only the test that makes it runs, inside it only the tests against it.
load_tests = load_tests_of(bool(LAB), StateChanges, InPrivateNetwork)


if __name__ == "__main__":
    unittest.main()
