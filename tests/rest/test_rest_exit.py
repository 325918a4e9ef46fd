"""A process that ends with a REST bus open, a drive connected, a sampler running and a scan in progress
ends cleanly (exit status 0), against simulated drives in a private network (needs root, as CI has); and
with an upload or a reboot in flight inside the plug-in, it ends with the process, the core's end never
giving up its wait. Work cut at a random moment (a write or a read answered 15 ms
late, a Strix program in portions) answers the end's stop, never Success, whenever the end lands."""

from __future__ import annotations

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "tests"))

from exit_support import (CUT_RUNS, LATE_DRIVES, LATE_DRIVES_PROGRAM, REBOOT, REST_CUTS, UPLOADS,  # noqa: E402
                          run_in_lab, run_work_in_lab)
from support.python_lab import PATIENT_REST_OPTIONS  # noqa: E402


class RestExit(unittest.TestCase):
    def test_a_process_ends_cleanly_with_everything_open(self) -> None:
        run_in_lab(self, "RESTful API", options=PATIENT_REST_OPTIONS)

    def test_a_scan_of_late_drives_is_stopped_by_the_end(self) -> None:
        # Four drives that answer 100 ms late under 20 s time-outs: the scan is still testing them when
        # the program ends, for longer than the end waits for a call in flight.
        run_in_lab(self, "RESTful API", drives=4, options=PATIENT_REST_OPTIONS, sim_args=LATE_DRIVES,
                   program_args=LATE_DRIVES_PROGRAM)

    def test_an_upload_or_a_reboot_in_flight_ends_with_the_process(self) -> None:
        for work in (*UPLOADS, REBOOT):
            with self.subTest(work=work):
                run_work_in_lab(self, "RESTful API", work, "CorvaneRest", options=PATIENT_REST_OPTIONS)

    def test_work_cut_at_a_random_moment_answers_the_ends_stop(self) -> None:
        for name, work, sim_args in REST_CUTS:
            for run in range(CUT_RUNS):
                with self.subTest(work=name, run=run):
                    run_work_in_lab(self, "RESTful API", work, "CorvaneRest", options=PATIENT_REST_OPTIONS,
                                    sim_args=sim_args, stop_answer=True)


if __name__ == "__main__":
    unittest.main()
