"""The REST plug-in against simulated drives in a private network: runs the C++ end-to-end test program
inside a lab of sim.netns (host namespace with a bridge, one namespace per drive). Needs root for the
namespaces; skipped without it or without the built program. tshark, when present, decodes a capture of
the lab's bridge as an independent check of the HTTP requests."""

from __future__ import annotations

import os
import select
import shutil
import subprocess
import time
import unittest

from sim.netns import NetLab
from support import bootloader_link, failed_upload, restarted_drive
from support.python_lab import PATIENT_REST_OPTIONS, run_test_program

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


# How long tshark may take to start capturing or to write what it captured: a bound against a hang.
CAPTURE_WAIT = 60
STRIX_URI = "/fs/vmmcode.usr"


def _wait_for_line(process: subprocess.Popen, text: str, timeout: float) -> str:
    """Reads the process's standard error until a line holds `text` (or it ends, or the time is up); what
    it read."""
    said = ""
    deadline = time.monotonic() + timeout
    while text not in said and (left := deadline - time.monotonic()) > 0:
        if not select.select([process.stderr], [], [], left)[0]:
            break
        line = process.stderr.readline()
        if not line:
            break
        said += line
    return said


def _requests(pcap: str) -> list[list[str]]:
    """The HTTP requests in the capture file (also one still being written): method, URI, version and
    Content-Length of each."""
    fields = subprocess.run(
        ["tshark", "-r", pcap, "-Y", "http.request", "-T", "fields", "-e", "http.request.method",
         "-e", "http.request.uri", "-e", "http.request.version", "-e", "http.content_length_header"],
        capture_output=True, text=True, timeout=120, env=_tool_environment())
    return [line.split("\t") for line in fields.stdout.splitlines() if line.strip()]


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
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=_tool_environment())
            try:
                # The capture runs once it says so; the requests go out only then.
                said = _wait_for_line(capture, "Capture started", CAPTURE_WAIT)
                self.assertIn("Capture started", said)
                done = lab.run([E2E, "--gtest_filter=*TextsAndBytes*:*Strix*"], check=False, timeout=300)
                self.assertEqual(done.returncode, 0, done.stdout[-5000:])
                # The capture has the requests once the file shows the last of them, the program's upload.
                deadline = time.monotonic() + CAPTURE_WAIT
                while STRIX_URI not in {row[1] for row in _requests(pcap) if len(row) > 1}:
                    self.assertLess(time.monotonic(), deadline, "the capture never showed the upload")
                    time.sleep(0.1)
            finally:
                capture.terminate()
                capture.wait(timeout=30)
                capture.stderr.close()
            rows = _requests(pcap)
            self.assertTrue(rows)
            methods = {row[0] for row in rows}
            self.assertEqual(methods, {"GET", "POST"})
            for row in rows:
                self.assertEqual(row[2], "HTTP/1.0", row)
                self.assertRegex(row[1], r"^/(od/[0-9A-F]{4}/[0-9A-F]{2}|fs/vmmcode\.usr)$")
                if row[0] == "POST":
                    self.assertTrue(row[3].isdigit(), row)
            self.assertIn(STRIX_URI, {row[1] for row in rows})

    @unittest.skipUnless(os.geteuid() == 0, "needs root for the private network")
    def test_a_failed_upload_leaves_state_reads_and_connect_agreeing(self) -> None:
        # A firmware upload whose bootloader never answers leaves the drive in its bootloader. Its
        # bootloader answers raw frames to its own address, as the plug-in sends them to a drive whose
        # bootloader version is not known before the connection.
        with NetLab(drives=1) as lab:
            try:
                lab.start_sim(0, "--udp-any-own-address")
            except RuntimeError:
                lab.start_sim(0, "--udp-any-own-address")
            failed_upload.check_in_lab(self, lab, "RESTful API", PATIENT_REST_OPTIONS, connects_to_a_bootloader=True)

    @unittest.skipUnless(os.geteuid() == 0, "needs root for the private network")
    def test_a_reboot_answers_success_only_when_the_drive_restarted(self) -> None:
        # A drive that restarted into its bootloader behind its connected device is rebooted from there by its
        # bootloader's command on the UDP link; one whose bootloader ignores that command too is not, and the
        # reboot says so.
        with NetLab(drives=1) as lab:
            try:
                lab.start_sim(0, "--udp-any-own-address")
            except RuntimeError:
                lab.start_sim(0, "--udp-any-own-address")
            restarted_drive.check_rebooted_in_lab(self, lab, "RESTful API")

    @unittest.skipUnless(os.geteuid() == 0, "needs root for the private network")
    def test_only_command_blocks_reach_the_bootloader_and_a_drive_back_in_its_firmware_is_found_there(self) -> None:
        # As on Modbus TCP: the UDP bootloader link carries command blocks only, also when the bootloader
        # answers its version query FAILED, and a device connected in its bootloader whose drive restarted
        # into its firmware is found there by one unanswered query and a read; a lost answer fails that one
        # check only.
        with NetLab(drives=bootloader_link.DRIVES) as lab:
            for i in range(bootloader_link.DRIVES):
                try:
                    lab.start_sim(i, "--udp-any-own-address")
                except RuntimeError:
                    lab.start_sim(i, "--udp-any-own-address")
            bootloader_link.check_in_lab(self, lab, "RESTful API", PATIENT_REST_OPTIONS)


if __name__ == "__main__":
    unittest.main()
