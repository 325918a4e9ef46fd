"""A process that ends with a Modbus TCP bus open, a drive connected, a sampler running and a scan in progress
ends cleanly (exit status 0), against simulated drives in a private network (needs root, as CI has); and
with an upload or a reboot in flight inside the plug-in, it ends with the process, the core's end never
giving up its wait. Work cut at a random moment (a large write or read, with the
drive answering at once or a few milliseconds late) answers the end's stop, never Success, whenever the end
lands. A call that begins after the end answers at once, also while a callback holds a call up for good."""

from __future__ import annotations

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "tests"))

from exit_support import (CUT_RUNS, EXIT_WAITS, MODBUS_TCP_CUTS, REBOOT, UPLOADS, check_clean_exit,  # noqa: E402
                          check_end_waited_at_most, lab_command, run_in_lab, run_timed, run_work_in_lab)

# What the program says when it ends while a callback of --held-at-exit runs.
HELD_STEPS = ("open", "connected", "sampling", "held")
# A bound against a hang only: the end waits for none of these calls longer than a few seconds.
HELD_EXIT_TIMEOUT_S = 120
# The callbacks that still run when the program ends (--held-at-exit DOOR:DOES), with the time that the
# end's waits may take together (ms) while one of them runs on: the end waits for no notification or
# logging callback but for its short wait for a notification in delivery (100 ms) and the half second in
# which the logging records still queued are handed over; an upload's or a scan's callback holds that call
# up inside the plug-in, which the end waits for up to 2 s, then the half second of the logging records.
HELD_CASES = (*((door, does, 600) for door in ("notify", "log") for does in ("compute", "sleep", "block")),
              *((door, does, 2500) for door in ("upload", "scan") for does in ("compute", "sleep")))
# What a call that begins after the end answers (--calls-at-exit): the end's refusal, at once, also while an
# upload's or a scan's progress callback that never returns keeps its call inside the plug-in for good. The
# calls without a result return: the logging calls change nothing, and no bus is open any more.
REFUSED_AT_END = "error 500: The process is ending: the call does not reach the bus."
WITHOUT_A_RESULT = {"setLoggingLevel": "None", "setLoggingCallback": "None", "isBusHardwareOpen": "False"}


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

    def test_a_callback_that_runs_on_at_the_end_holds_up_the_exit_no_longer_than_its_bound(self) -> None:
        # The sampler's notification, a logging callback of the plug-in's module, or an upload's or a
        # scan's progress callback is inside Python code when the interpreter ends: computing (the
        # interpreter ends its thread while it unwinds through the binding), asleep or waiting for what
        # never comes. The process ends cleanly all the same, and the end's waits that meet that callback
        # take no longer together than the one wait that the callback's door has.
        from sim.netns import NetLab
        with NetLab(drives=1) as lab:
            lab.start_sims()
            env = {**os.environ, **lab.environment(), **EXIT_WAITS}
            for door, does, bound_ms in HELD_CASES:
                with self.subTest(door=door, does=does):
                    trace = ("--trace-log", "CorvaneModbus") if door == "log" else ()
                    command = lab_command(lab, "MODBUS TCP", None, ("--held-at-exit", f"{door}:{does}", *trace))
                    done, exited = run_timed(["ip", "netns", "exec", lab.host_ns, *command], env, HELD_EXIT_TIMEOUT_S)
                    check_clean_exit(self, done, steps=HELD_STEPS, call_held=door in ("upload", "scan"))
                    check_end_waited_at_most(self, done, exited, bound_ms)

    def test_a_call_after_the_end_answers_at_once_while_a_progress_callback_never_returns(self) -> None:
        # The program's last exit handler runs after the module's own, whose end gave up its wait for the
        # call that the callback holds up; the handler's calls must not wait for that call (they would wait
        # for good: the program would never end).
        from sim.netns import NetLab
        with NetLab(drives=1) as lab:
            lab.start_sims()
            env = {**os.environ, **lab.environment(), **EXIT_WAITS}
            for door in ("upload", "scan"):
                with self.subTest(door=door):
                    command = lab_command(lab, "MODBUS TCP", None,
                                          ("--held-at-exit", f"{door}:block", "--calls-at-exit"))
                    done, _ = run_timed(["ip", "netns", "exec", lab.host_ns, *command], env, HELD_EXIT_TIMEOUT_S)
                    check_clean_exit(self, done, steps=HELD_STEPS, call_held=True)
                    answers = dict(line[len("at exit "):].split(": ", 1) for line in done.stdout.splitlines()
                                   if line.startswith("at exit "))
                    self.assertLessEqual({"listAvailableBusHardware", "readNumber", *WITHOUT_A_RESULT}, set(answers),
                                         done.stdout[-5000:])
                    for name, answer in answers.items():
                        self.assertEqual(answer, WITHOUT_A_RESULT.get(name, REFUSED_AT_END), name)


if __name__ == "__main__":
    unittest.main()
