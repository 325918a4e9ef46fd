"""The Modbus plug-in against simulated drives in a private network: runs the C++ end-to-end test program
and the Modbus TCP benchmark inside a lab of sim.netns (host namespace with a bridge, one namespace per
drive). Needs root for the namespaces; skipped without it or without the built programs."""

from __future__ import annotations

import os
import re
import subprocess
import unittest

from sim import constants as C
from sim.netns import NetLab
from support import bootloader_link, failed_upload, neighbour_table, restarted_drive
from support.python_lab import run_test_program

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

BIN = os.environ.get("CORVANE_TEST_BIN_DIR", "")
E2E = os.path.join(BIN, "modbus_tcp_e2e_test")
BENCH = os.path.join(BIN, "modbus_tcp_benchmark")


def _start(lab: NetLab, silent_bootloader: bool = False) -> None:
    # A loaded machine may keep a drive from saying ready in time; one more start is enough.
    try:
        lab.start_sims(silent_bootloader=silent_bootloader)
    except RuntimeError:
        lab.start_sims(silent_bootloader=silent_bootloader)


# The drive's bootloader as the lab serves it: today's, which keeps the drive's address (its kernel answers
# ARP and refuses TCP 502), and a silent one, reached only through the UDP link at an address bound to its MAC.
BOOTLOADERS = (("refusing", False), ("silent", True))


def _runnable(path: str) -> bool:
    return os.geteuid() == 0 and os.access(path, os.X_OK)


class ModbusConstants(unittest.TestCase):
    def test_ports_agree_with_the_simulated_drive(self) -> None:
        with open(os.path.join(ROOT, "plugin-framework", "protocol_constants.hpp"), encoding="utf-8") as header:
            text = header.read()
        ports = dict(re.findall(r"inline constexpr unsigned short (\w+_PORT) = (\d+);", text))
        self.assertEqual(int(ports["MODBUS_TCP_PORT"]), C.MODBUS_TCP_PORT)
        self.assertEqual(int(ports["BOOTLOADER_UDP_PORT"]), C.BOOTLOADER_UDP_PORT)


class TestProgramSkips(unittest.TestCase):
    """A test program that ran inside the lab and skipped tests is a skip, not a pass."""

    class _Lab:
        def __init__(self, stdout: str) -> None:
            self.stdout = stdout

        def run(self, argv, check=False, timeout=None):
            return subprocess.CompletedProcess(argv, 0, self.stdout, "")

    def _result_of(self, stdout: str) -> str:
        result = unittest.TestResult()
        case = unittest.FunctionTestCase(lambda: run_test_program(case, self._Lab(stdout), ["program"]))
        case.run(result)
        return "skipped" if result.skipped else "failed" if result.failures or result.errors else "passed"

    def test_skips_are_reported(self) -> None:
        ran = "[==========] 3 tests from 1 test suite ran. (5 ms total)\n[  PASSED  ] 3 tests.\n"
        for name, stdout, outcome in (
                ("all ran", ran, "passed"),
                ("brief summary", ran + "[  SKIPPED ] 3 tests.\n", "skipped"),
                ("full listing", "[  SKIPPED ] Suite.Case\n" + ran, "skipped"),
                ("the word in a message", ran + "note: [  SKIPPED ] in a log line\n", "passed")):
            with self.subTest(name):
                self.assertEqual(self._result_of(stdout), outcome)


class ModbusTcpLab(unittest.TestCase):
    @unittest.skipUnless(_runnable(E2E), "needs root and the built modbus_tcp_e2e_test")
    def test_end_to_end(self) -> None:
        with NetLab(drives=2) as lab:
            _start(lab)
            run_test_program(self, lab, [E2E, "--gtest_brief=1"])

    @unittest.skipUnless(_runnable(BENCH), "needs root and the built modbus_tcp_benchmark")
    def test_benchmark_runs(self) -> None:
        # A /24 with one drive, so that the sweep figure is that of a full /24 network.
        with NetLab(drives=1, prefix=24, network="10.78.0.0") as lab:
            _start(lab)
            done = lab.run([BENCH, "0.5"], check=False, timeout=300)
            print(done.stdout)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "needs root for the private network")
    def test_a_failed_upload_leaves_state_reads_and_connect_agreeing(self) -> None:
        # A firmware upload whose bootloader never answers leaves the drive in its bootloader, which does not
        # answer Modbus TCP (it refuses, or is silent at the drive's address): a connect with the DeviceId kept
        # from the firmware's connect finds it on its UDP link, in its bootloader, once the bootloader answers.
        for bootloader, silent in BOOTLOADERS:
            with self.subTest(bootloader=bootloader), NetLab(drives=1) as lab:
                _start(lab, silent_bootloader=silent)
                failed_upload.check_in_lab(self, lab, "MODBUS TCP", {}, connects_to_a_bootloader=True)

    @unittest.skipUnless(os.geteuid() == 0, "needs root for the private network")
    def test_a_drive_that_restarted_or_stays_in_its_bootloader_is_found(self) -> None:
        # A program killed in its upload leaves the drive in its bootloader; the next program, which names the
        # drive by its address only, finds it there and brings it back. A drive that restarts under a
        # connected device is found by the first call, whatever the call.
        with NetLab(drives=1) as lab:
            _start(lab)
            restarted_drive.check_in_lab(self, lab)

    @unittest.skipUnless(os.geteuid() == 0, "needs root for the private network")
    def test_a_reboot_answers_success_only_when_the_drive_restarted(self) -> None:
        # A drive that restarted into its bootloader behind its connected device is rebooted from there; one
        # whose bootloader ignores that command too is not, and the reboot says so.
        with NetLab(drives=1) as lab:
            _start(lab)
            restarted_drive.check_rebooted_in_lab(self, lab, "MODBUS TCP")

    @unittest.skipUnless(os.geteuid() == 0, "needs root for the private network")
    def test_only_command_blocks_reach_the_bootloader_and_a_drive_back_in_its_firmware_is_found_there(self) -> None:
        # Every path that opens the drive's UDP bootloader link, with the Get Version query answered FAILED
        # once and always, sends command blocks only; a device on that link whose drive restarted into its
        # firmware is found there by one handshake (the check answers so and keeps the record; a reboot
        # brings it back), and an upload that the drive does not follow into its bootloader gives up after
        # one handshake per connect. A lost or late answer to the check's handshake costs one handshake on a
        # renewed link: the check, and a reboot and an upload after it, find the bootloader.
        with NetLab(drives=bootloader_link.DRIVES) as lab:
            _start(lab)
            bootloader_link.check_in_lab(self, lab)

    @unittest.skipUnless(os.geteuid() == 0, "needs root for the private network")
    def test_a_silent_bootloader_is_found_by_the_kept_device_id(self) -> None:
        # A program killed in its upload leaves the drive in a bootloader that is silent at the drive's address:
        # the next program, with the DeviceId (and so the MAC) kept from a connect made while the firmware ran,
        # finds it on its UDP link and brings it back; one that names the drive by its address only, whose MAC
        # the host no longer knows, gets the time-out of the TCP connect, as before. A drive that restarts into
        # such a bootloader under a connected device is found there by a check, a reboot and an upload.
        with NetLab(drives=1) as lab:
            _start(lab, silent_bootloader=True)
            restarted_drive.check_in_lab(self, lab, silent=True)


class ModbusTcpNeighbourTable(unittest.TestCase):
    @unittest.skipUnless(os.geteuid() == 0, "needs root for the private network")
    def test_the_host_neighbour_table_is_left_as_found(self) -> None:
        # What a program leaves in the host's neighbour table is at most a drive's own address bound to its MAC
        # after its bootloader link ended (a disconnect, a return to the firmware, the end of the program, also
        # while another process holds the table's lock): a scan, a connect to a host that answers no Modbus TCP
        # and no bootloader, the reconnects of a reboot and of an upload, and the check of a drive whose service
        # stopped leave it as they found it. A program that may not change the table is refused every upload
        # before anything is sent; its connects, checks and reboots of drives that take no Modbus TCP look for
        # no bootloader and answer as where none answers.
        with NetLab(drives=2) as lab:
            neighbour_table.check_in_lab(self, lab)


if __name__ == "__main__":
    unittest.main()
