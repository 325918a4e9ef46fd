"""A process that ends with a REST bus open, a drive connected, a sampler running and a scan in progress
ends cleanly (exit status 0), against simulated drives in a private network (needs root, as CI has)."""

from __future__ import annotations

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "tests"))

from exit_support import run_in_lab  # noqa: E402
from support.python_lab import PATIENT_REST_OPTIONS  # noqa: E402


class RestExit(unittest.TestCase):
    def test_a_process_ends_cleanly_with_everything_open(self) -> None:
        run_in_lab(self, "RESTful API", options=PATIENT_REST_OPTIONS)


if __name__ == "__main__":
    unittest.main()
