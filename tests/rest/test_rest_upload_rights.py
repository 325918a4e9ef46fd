"""The rights on the network that a REST firmware or bootloader upload needs, against a simulated drive in a
private network (sim.netns; needs root): the lab program support.rest_upload_rights drops capabilities
before it loads the library and uploads to the lab's drive, whose old bootloader answers raw frames in kind
and keeps no network stack at the drive's address; or, for a drive found in its bootloader, connects and
reboots it where the bootloader answers at the drive's address; or, in a lab of two such drives, connects a
drive named by its address and its MAC while the host's neighbour table binds that address to the other
drive's MAC, the other drive waiting in its bootloader."""

from __future__ import annotations

import os
import re
import unittest

from sim.netns import NetLab
from support import rest_upload_rights
from support.neighbour_table import DENIED
from support.python_lab import run_lab_program

# The framework clock's scale for a drive found in its bootloader: at four times the speed of real time the
# library's pauses around each reboot take a quarter of their time, and its waits for the bootloader's answers
# still last many times what the simulated drive takes to answer (as test_rest_by_mac's).
FOUND_CLOCK_SCALE = "4"
# What the library answers for a bootloader version that it did not learn.
NO_VERSION = 605
# What a connect answers for a device named by a MAC whose address the library does not find.
NO_ADDRESS = [604, "Failed to determine the ip address of the device."]
# What a connect answers for a device whose address the host's neighbour table binds to another device's MAC.
OTHER_DEVICE = [200, "Another device uses the same IP address."]
# The host's neighbour timers while the program bound runs (net.ipv4.neigh.<bridge>.*): an entry that the host
# learned stays as the program staged it for longer than run_lab_program lets the program run. A used stale
# entry goes to be probed only after delay_first_probe_time (s), a reachable one goes stale at the earliest
# after half of base_reachable_time_ms, and the table sheds unused ones after gc_stale_time (s).
STEADY_NEIGHBOUR_TIMERS = ("delay_first_probe_time=3600", "base_reachable_time_ms=7200000", "gc_stale_time=3600")


class RestUploadRights(unittest.TestCase):
    @unittest.skipUnless(os.geteuid() == 0, "needs root for the private network")
    def test_an_upload_that_cannot_reach_an_old_bootloader_is_refused_before_anything_is_sent(self) -> None:
        # Without raw frames and without the right to change the neighbour table, a bootloader older than 5.0,
        # or of unknown version, is out of reach; the drive's here keeps no network stack at its address, so
        # that one sent into it would stay there. Every firmware and bootloader upload to it is refused before
        # anything reaches the drive, which stays in its firmware with its device connected; a 5.0 bootloader,
        # which takes its images as files in the firmware, is reached as ever.
        with NetLab(drives=1) as lab:
            _start_drive(lab, silent=True)
            seen = _run_rights_program(self, lab, "denied")
            self.assertTrue(seen["dropped"], seen)
            for name in ("4.2", "4.FFFF", "unknown"):
                with self.subTest(bootloader=name):
                    round_ = seen[name]
                    self.assertEqual(round_["connect"], [0, ""], round_)
                    if name == "unknown":
                        self.assertEqual(round_["version"][0], 605, "the connect learned no version")
                    else:
                        self.assertEqual(round_["version"], rest_upload_rights.BOOTLOADERS[name], round_)
                    for upload in rest_upload_rights.UPLOADS:
                        self.assertEqual(round_[upload], DENIED, (upload, round_))
                    self.assertEqual((round_["requests"], round_["datagrams"], round_["reboots"]), (0, 0, 0),
                                     "nothing reached the drive")
                    self.assertEqual(round_["mode_after"], "firmware", round_)
                    self.assertEqual(round_["state_after"], "Connected", round_)
                    for call in ("read_after", "reconnect", "read_again"):
                        self.assertEqual(round_[call], [0, ""], (call, round_))
            with self.subTest(bootloader="5.0"):
                round_ = seen["5.0"]
                self.assertEqual(round_["version"], rest_upload_rights.BOOTLOADERS["5.0"], round_)
                self.assertEqual(round_["firmware"], [0, ""], round_)
                self.assertEqual(round_["reboots"], 1, round_)
                self.assertEqual(round_["mode_after"], "firmware", round_)
                self.assertEqual(round_["state_after"], "Connected", round_)
                self.assertEqual(round_["read_after"], [0, ""], round_)

    @unittest.skipUnless(os.geteuid() == 0, "needs root for the private network")
    def test_the_neighbour_table_alone_reaches_a_bootloader_that_is_silent_at_the_drive_address(self) -> None:
        # With the right to change the neighbour table but without raw frames, the drive's address is bound to
        # its MAC by a permanent entry, which the host does not resolve again on the wire: every upload reaches
        # the old bootloader, though it answers no address resolution, also over the entry that the host
        # learned from the drive's firmware and while the host's neighbour timers run out many times over; so
        # do a connect, a check and a reboot that find the drive in its bootloader. The drive's own address
        # stays bound to its MAC; no other entry is left.
        with NetLab(drives=1) as lab:
            _start_drive(lab, silent=True)
            # A learned entry would be stale after half a second, and given up a second and a half after use;
            # each upload lasts longer.
            neigh = f"net.ipv4.neigh.{lab.host_if}"
            for setting in ("base_reachable_time_ms=500", "delay_first_probe_time=1", "retrans_time_ms=250",
                            "ucast_solicit=1", "mcast_solicit=1"):
                lab.run(["sysctl", "-qw", f"{neigh}.{setting}"])
            seen = _run_rights_program(self, lab, "admin",
                                       dict(os.environ, CORVANE_TEST_CLOCK_SCALE=rest_upload_rights.ADMIN_CLOCK_SCALE))
            self.assertTrue(seen["dropped"], seen)
            for name, uploads in rest_upload_rights.ADMIN_UPLOADS.items():
                with self.subTest(bootloader=name):
                    round_ = seen[name]
                    self.assertEqual(round_["connect"], [0, ""], round_)
                    if name == "4.2":
                        self.assertRegex(round_["neighbour_before"], r"(REACHABLE|STALE|DELAY|PROBE)$",
                                         "the host learned the drive's entry from its firmware")
                    for upload in uploads:
                        self.assertEqual(round_[upload], [0, ""], (upload, round_))
                    self.assertGreater(round_["image"], 0, "an image reached the bootloader")
                    self.assertEqual(round_["mode_after"], "firmware", round_)
                    self.assertEqual(round_["state_after"], "Connected", round_)
                    for call in ("read_after", "reconnect", "read_again"):
                        self.assertEqual(round_[call], [0, ""], (call, round_))
            with self.subTest("a drive found in its bootloader"):
                case = seen["in_bootloader"]
                self.assertEqual((case["connect"], case["state"], case["check"]),
                                 ([0, ""], "ConnectedBootloader", "ConnectedBootloader"), case)
                self.assertEqual((case["reboot"], case["state_after"], case["mode_after"], case["read_after"]),
                                 ([0, ""], "Connected", "firmware", [0, ""]), case)
            drive = f"{lab.drive_ips[0]} lladdr {lab.drive_macs[0]} PERMANENT"
            self.assertEqual([line for line in seen["neighbours"] if "PERMANENT" in line], [drive], seen["neighbours"])

    @unittest.skipUnless(os.geteuid() == 0, "needs root for the private network")
    def test_raw_frames_alone_reach_a_bootloader_that_is_silent_at_the_drive_address(self) -> None:
        # With raw frames but without the right to change the neighbour table, the upload reaches the old
        # bootloader by the drive's MAC, though it keeps no network stack at the drive's address.
        with NetLab(drives=1) as lab:
            _start_drive(lab, silent=True)
            seen = _run_rights_program(self, lab, "raw")
            self.assertTrue(seen["dropped"], seen)
            self.assertEqual(seen["connect"], [0, ""], seen)
            self.assertEqual(seen["upload"], [0, ""], seen)
            self.assertEqual(seen["image"], 4 * 1024, "the image reached the bootloader")
            self.assertEqual(seen["state_after"], "Connected", seen)
            self.assertEqual(seen["read_after"], [0, ""], seen)
            self.assertEqual(seen["mode_after"], "firmware", seen)

    @unittest.skipUnless(os.geteuid() == 0, "needs root for the private network")
    def test_a_drive_found_in_a_bootloader_that_answers_at_its_address_needs_neither_right(self) -> None:
        # Without raw frames and without the right to change the neighbour table, a drive found in a bootloader
        # that answers at the drive's own address is connected there, checked and rebooted into its firmware,
        # whatever the bootloader's version (also one the connect does not learn) and whether the DeviceId
        # carries the drive's MAC: no call needs a link of its own to the MAC. A device named by a MAC that no
        # drive has, and no address, is refused at once for want of an address; nothing is probed for it, and
        # the host's neighbour table gains no entry.
        with NetLab(drives=1) as lab:
            _start_drive(lab, silent=False)
            seen = _run_rights_program(self, lab, "found",
                                       dict(os.environ, CORVANE_TEST_CLOCK_SCALE=FOUND_CLOCK_SCALE))
            self.assertTrue(seen["dropped"], seen)
            for name in rest_upload_rights.FOUND_BOOTLOADERS:
                for kind in rest_upload_rights.DEVICE_IDS:
                    with self.subTest(bootloader=name, device_id=kind):
                        case = seen[f"{name}, {kind}"]
                        self.assertEqual((case["connect"], case["state"], case["check"]),
                                         ([0, ""], "ConnectedBootloader", "ConnectedBootloader"), case)
                        if name == "unknown":
                            self.assertEqual(case["version"][0], NO_VERSION, "the connect learned no version")
                        else:
                            self.assertEqual(case["version"], rest_upload_rights.BOOTLOADERS[name], case)
                        self.assertEqual((case["reboot"], case["state_after"], case["mode_after"], case["read_after"]),
                                         ([0, ""], "Connected", "firmware", [0, ""]), case)
            with self.subTest("a MAC that no drive has, and no address"):
                case = seen["mac alone"]
                before = {line.split()[0] for line in case["neighbours_before"]}
                appeared = [line for line in case["neighbours_after"] if line.split()[0] not in before]
                self.assertEqual((case["connect"], case["state"], appeared), (NO_ADDRESS, "Disconnected", []), case)

    @unittest.skipUnless(os.geteuid() == 0, "needs root for the private network")
    def test_a_bootloader_command_goes_nowhere_that_the_table_binds_the_address_to_another_mac(self) -> None:
        # Without raw frames and without the right to change the neighbour table, the bootloader link of a drive
        # named by its address and its MAC sends to that address, and the host sends it on to whatever MAC the
        # table binds the address to. Another program's link has bound drive 0's address to drive 1's MAC, drive
        # 1 waiting in an old bootloader that takes datagrams sent to its MAC at any address: the connect of
        # drive 0 is refused, as a process that may change the table refuses it, whether the entry is permanent
        # or learned; nothing of it (nor a reboot) reaches drive 1, which stays in its bootloader, and the entry
        # still binds the address to drive 1's MAC.
        with NetLab(drives=2) as lab:
            for i in range(2):
                _start_drive(lab, silent=True, drive=i)
            neigh = f"net.ipv4.neigh.{lab.host_if}"
            for setting in STEADY_NEIGHBOUR_TIMERS:
                lab.run(["sysctl", "-qw", f"{neigh}.{setting}"])
            seen = _run_rights_program(self, lab, "bound",
                                       dict(os.environ, CORVANE_TEST_CLOCK_SCALE=FOUND_CLOCK_SCALE))
            self.assertTrue(seen["dropped"], seen)
            drive_0, mac_1 = lab.drive_ips[0], lab.drive_macs[1]
            for kind in rest_upload_rights.BOUND_ENTRIES:
                with self.subTest(entry=kind):
                    case = seen[kind]
                    for entry in ("entry_before", "entry_after"):
                        self.assertRegex(case[entry], rf"^{re.escape(drive_0)} lladdr {mac_1} ", (entry, case))
                    self.assertEqual((case["connect"], case["state"], case["reboot"]),
                                     (OTHER_DEVICE, "Disconnected", None), case)
                    self.assertEqual((case["requests"], case["datagrams"], case["reboots"]), (0, 0, 0),
                                     f"nothing reached drive 1: {case}")
                    self.assertEqual(case["mode_after"], "bootloader", case)


def _start_drive(lab: NetLab, silent: bool, drive: int = 0) -> None:
    """Starts the lab's drive (drive 0 unless told) with a bootloader that answers raw frames in kind: with silent,
    those alone, for it is silent at the drive's address; else at that address too."""
    try:
        lab.start_sim(drive, "--udp-any-own-address", silent_bootloader=silent)
    except RuntimeError:  # a loaded machine may keep the drive from saying ready in time
        lab.start_sim(drive, "--udp-any-own-address", silent_bootloader=silent)


def _run_rights_program(test: unittest.TestCase, lab: NetLab, what: str, env: dict | None = None) -> dict:
    """Runs support.rest_upload_rights in the lab (in the environment given, or this one's); what it printed
    last."""
    return run_lab_program(test, lab, "support.rest_upload_rights", what, env)


if __name__ == "__main__":
    unittest.main()
