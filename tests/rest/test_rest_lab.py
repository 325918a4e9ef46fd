"""The REST plug-in against simulated drives in a private network: runs the C++ end-to-end test program
inside a lab of sim.netns (host namespace with a bridge, one namespace per drive). Needs root for the
namespaces; skipped without it or without the built program. tshark, when present, decodes a capture of
the lab's bridge as an independent check of the HTTP requests."""

from __future__ import annotations

import os
import shutil
import subprocess
import time
import unittest

from sim.netns import NetLab
from support.python_lab import run_test_program

BIN = os.environ.get("CORVANE_TEST_BIN_DIR", "")
E2E = os.path.join(BIN, "rest_e2e_test")


def _start(lab: NetLab) -> None:
    # The second drive's bootloader answers raw frames to its own address in kind. A loaded machine may
    # keep a drive from saying ready in time; one more start is enough.
    for i in range(len(lab.drive_ns)):
        extra = ("--udp-any-own-address",) if i == 1 else ()
        try:
            lab.start_sim(i, *extra)
        except RuntimeError:
            lab.start_sim(i, *extra)


def _tool_environment() -> dict[str, str]:
    """The environment for tshark: without the run-time that a sanitized build preloads for the extension
    module, under which tshark's capture never starts."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


def _runnable(path: str) -> bool:
    return os.geteuid() == 0 and os.access(path, os.X_OK)


class RestLab(unittest.TestCase):
    @unittest.skipUnless(_runnable(E2E), "needs root and the built rest_e2e_test")
    def test_end_to_end(self) -> None:
        with NetLab(drives=2) as lab:
            _start(lab)
            run_test_program(self, lab, [E2E, "--gtest_brief=1"])

    @unittest.skipUnless(_runnable(E2E) and shutil.which("tshark"), "needs root, tshark and rest_e2e_test")
    def test_requests_decode_as_http(self) -> None:
        with NetLab(drives=1) as lab:
            _start(lab)
            pcap = os.path.join(lab._tmp.name, "rest.pcap")
            capture = lab.popen(["tshark", "-q", "-i", lab.host_if, "-f", "tcp port 80", "-w", pcap],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=_tool_environment())
            try:
                # tshark says "Capturing on ..." once it listens; bounded wait.
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and not os.path.exists(pcap):
                    time.sleep(0.1)
                time.sleep(0.5)
                done = lab.run([E2E, "--gtest_filter=*TextsAndBytes*:*Strix*"], check=False, timeout=300)
                self.assertEqual(done.returncode, 0, done.stdout[-5000:])
                time.sleep(0.5)
            finally:
                capture.terminate()
                capture.wait(timeout=30)
            fields = subprocess.run(
                ["tshark", "-r", pcap, "-Y", "http.request", "-T", "fields", "-e", "http.request.method",
                 "-e", "http.request.uri", "-e", "http.request.version", "-e", "http.content_length_header"],
                capture_output=True, text=True, timeout=120, env=_tool_environment())
            rows = [line.split("\t") for line in fields.stdout.splitlines() if line.strip()]
            self.assertTrue(rows, fields.stderr)
            methods = {row[0] for row in rows}
            self.assertEqual(methods, {"GET", "POST"})
            for row in rows:
                self.assertEqual(row[2], "HTTP/1.0", row)
                self.assertRegex(row[1], r"^/(od/[0-9A-F]{4}/[0-9A-F]{2}|fs/vmmcode\.usr)$")
                if row[0] == "POST":
                    self.assertTrue(row[3].isdigit(), row)
            self.assertIn("/fs/vmmcode.usr", {row[1] for row in rows})


if __name__ == "__main__":
    unittest.main()
