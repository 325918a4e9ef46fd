"""A stress run of bus state changes: 100 changes from PRE-OPERATIONAL to OPERATIONAL and back from Python,
against the maker's drive and another vendor's I/O terminal on the simulated segment, while a busy loop
runs on every processor of the machine. Every change must succeed; the run prints the slowest change of
each kind.

Run by CTest outside a lab, this module starts itself again under
`python3.12 -m sim.ethercat_lab --slaves drive,io` and passes when that run passes."""

from __future__ import annotations

import os
import subprocess
import sys
import time
import unittest

from support.python_lab import LabBusTestCase, ethercat_rerun_case, load_tests_of

LAB = os.environ.get("CORVANE_ECAT_INTERFACE")
CHANGES = 100
# The busy loops end by themselves after this long, should the run that started them be killed.
BUSY_LIMIT_S = 600


InPrivateNetwork = ethercat_rerun_case(__file__, "drive,io")


class StateChangesOnABusyMachine(LabBusTestCase):
    INTERFACE = LAB
    PROTOCOL = "EtherCAT"

    def test_changes_to_op_and_back_while_every_processor_is_busy(self) -> None:
        busy = [subprocess.Popen([sys.executable, "-c",
                                  f"import time\nend = time.monotonic() + {BUSY_LIMIT_S}\n"
                                  "while time.monotonic() < end: pass"])
                for _ in range(os.cpu_count() or 1)]
        try:
            slowest: dict[str, float] = {}
            for n in range(CHANGES):
                for state in ("OPERATIONAL", "PRE-OPERATIONAL"):
                    started = time.monotonic()
                    result = self.accessor.setBusState(self.bus, state)
                    took = time.monotonic() - started
                    self.assertFalse(result.hasError(), f"change {n + 1} to {state}: {result.getError()}")
                    slowest[state] = max(slowest.get(state, 0.0), took)
        finally:
            for process in busy:
                process.kill()
                process.wait()
        for state, took in slowest.items():
            print(f"slowest of {CHANGES} changes to {state}: {took:.3f} s with {len(busy)} busy loops", flush=True)


# Outside the lab only the test that makes it runs, inside it only the tests against it.
load_tests = load_tests_of(bool(LAB), StateChangesOnABusyMachine, InPrivateNetwork)


if __name__ == "__main__":
    unittest.main()
