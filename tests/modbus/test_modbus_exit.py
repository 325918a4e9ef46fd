"""A process that ends with a Modbus TCP bus open, a drive connected, a sampler running and a scan in progress
ends cleanly (exit status 0), against simulated drives in a private network (needs root, as CI has); and
with an upload or a reboot in flight inside the plug-in, it ends with the process, the core's end never
giving up its wait. Work cut at a random moment (a large write or read, with the
drive answering at once or a few milliseconds late) answers the end's stop, never Success, whenever the end
lands."""

from __future__ import annotations

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "tests"))

from exit_support import (CUT_RUNS, MODBUS_TCP_CUTS, REBOOT, UPLOADS, check_clean_exit, lab_command,  # noqa: E402
                          run_in_lab, run_work_in_lab)

# What the program says when it ends while a callback of --held-at-exit runs.
HELD_STEPS = ("open", "connected", "sampling", "held")
# A bound against a hang only: the end waits for none of these calls.
HELD_EXIT_TIMEOUT_S = 120


class ModbusTcpExit(unittest.TestCase):
    def test_a_process_ends_cleanly_with_everything_open(self) -> None:
        run_in_lab(self, "MODBUS TCP")

    def test_an_upload_or_a_reboot_in_flight_ends_with_the_process(self) -> None:
        for work in (*UPLOADS, REBOOT):
            with self.subTest(work=work):
                run_work_in_lab(self, "MODBUS TCP", work, "CorvaneModbus")

    def test_work_cut_at_a_random_moment_answers_the_ends_stop(self) -> None:
        for name, work, sim_args in MODBUS_TCP_CUTS:
            for run in range(CUT_RUNS):
                with self.subTest(work=name, run=run):
                    run_work_in_lab(self, "MODBUS TCP", work, "CorvaneModbus", sim_args=sim_args, stop_answer=True)

    def test_a_notification_or_logging_callback_that_runs_on_at_the_end_holds_up_no_exit(self) -> None:
        # The sampler's notification, or a logging callback of the plug-in's module, is inside Python code
        # when the interpreter ends: computing (the interpreter ends its thread while it unwinds through
        # the binding), asleep or waiting for what never comes. The process ends cleanly all the same.
        from sim.netns import NetLab
        with NetLab(drives=1) as lab:
            lab.start_sims()
            for door in ("notify", "log"):
                for does in ("compute", "sleep", "block"):
                    with self.subTest(door=door, does=does):
                        trace = ("--trace-log", "CorvaneModbus") if door == "log" else ()
                        command = lab_command(lab, "MODBUS TCP", None, ("--held-at-exit", f"{door}:{does}", *trace))
                        check_clean_exit(self, lab.run(command, check=False, timeout=HELD_EXIT_TIMEOUT_S),
                                         steps=HELD_STEPS)


if __name__ == "__main__":
    unittest.main()
