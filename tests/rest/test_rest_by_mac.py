"""A REST device named by its MAC alone never reaches another drive, and nothing that its links bind outlives
them: two simulated drives in a private network (sim.netns; needs root), each with an old bootloader that is
silent at the drive's address. The lab program support.rest_by_mac names drive 1 by its MAC while drive 0 runs
its firmware at the address that a link would otherwise pick first, reboots such a device again after drive 1
went back to its firmware by itself, and a later program uploads to drive 0 by its address."""

from __future__ import annotations

import os
import unittest

from sim.netns import NetLab
from support import rest_by_mac
from support.python_lab import run_lab_program

# The library's waits run at four times the speed of real time: the reconnections after a drive's restart
# take a quarter of their time, and a probe of an address still waits long enough for a drive's answer.
CLOCK_SCALE = "4"
TIMED_OUT = 607


class RestByMac(unittest.TestCase):
    @unittest.skipUnless(os.geteuid() == 0, "needs root for the private network")
    def test_a_drive_named_by_its_mac_through_the_neighbour_table(self) -> None:
        self._check("table")

    @unittest.skipUnless(os.geteuid() == 0, "needs root for the private network")
    def test_a_drive_named_by_its_mac_in_raw_frames(self) -> None:
        self._check("raw")

    def _check(self, what: str) -> None:
        with NetLab(drives=2) as lab:
            for i in range(2):
                try:
                    lab.start_sim(i, "--udp-any-own-address", silent_bootloader=True)
                except RuntimeError:  # a loaded machine may keep a drive from saying ready in time
                    lab.start_sim(i, "--udp-any-own-address", silent_bootloader=True)
            seen = _run(self, lab, what)
            self.assertTrue(seen["dropped"], seen)
            drive_0, drive_1 = lab.drive_ips
            mac_1 = lab.drive_macs[1]
            for name, _ in rest_by_mac.STEPS:
                with self.subTest(step=name):
                    step = seen[name]
                    # Only drive 1 ever hears of the device: drive 0 is never restarted, written or read,
                    # and the host reaches it after every call.
                    self.assertNotEqual(step["serial"], "SIMNET00000", step)
                    self.assertEqual(step["drives"][0], {"mode": "firmware", "reboots": 0, "bootloader_image": 0})
                    self.assertTrue(step["reaches_drive_0"], step)
                    self.assertIn(step["id_address"], ("0.0.0.0", drive_1), "the id carries no address of the link's")
                    self.assertEqual([line for line in step["drive_1_entries"] if "PERMANENT" in line], [], step)
            self.assertEqual((seen["connect"]["answer"], seen["connect"]["state"]), ([0, ""], "ConnectedBootloader"))
            self.assertEqual(seen["check"]["answer"], "ConnectedBootloader", seen["check"])
            self.assertEqual((seen["reconnect"]["answer"], seen["reconnect"]["state"]),
                             ([0, ""], "ConnectedBootloader"))
            for name in ("reboot", "upload"):
                with self.subTest(back_in_firmware=name):
                    step = seen[name]
                    self.assertEqual(step["drives"][1]["mode"], "firmware", step)
                    # Back in its firmware at an address that the id does not carry, the drive is reached only
                    # where the host has learned that address from the drive meanwhile: the named drive then.
                    if step["answer"] == [0, ""]:
                        self.assertEqual((step["state"], step["serial"], step["id_address"]),
                                         ("Connected", "SIMNET00001", drive_1), step)
                    else:
                        self.assertEqual((step["answer"][0], step["state"]), (TIMED_OUT, "Disconnected"), step)
            self.assertEqual(seen["upload"]["drives"][1]["bootloader_image"] -
                             seen["reconnect"]["drives"][1]["bootloader_image"], 4 * 1024, "drive 1 took the image")
            self.assertEqual(seen["by_address"], {"connect": [0, ""], "serial": "SIMNET00001"})
            self.assertEqual(seen["by_mac_after_talking"],
                             {"talked": True, "connect": [0, ""], "state": "Connected", "serial": "SIMNET00001",
                              "id_address": drive_1})
            if what == "table":
                self._check_returned(seen["returned"], drive_1)
            left = lab.neighbours()
            self.assertEqual([line for line in left if mac_1 in line.lower() and "PERMANENT" in line], [], left)
            self.assertEqual([line for line in left if line.startswith(drive_0 + " ") and mac_1 in line.lower()],
                             [], left)

            # A later program's upload for drive 0, named by its address, goes to drive 0.
            later = _run(self, lab, "later")
            self.assertEqual((later["connect"], later["upload"]), ([0, ""], [0, ""]), later)
            before, after = later["drives_before"], later["drives_after"]
            self.assertEqual(after[0]["bootloader_image"] - before[0]["bootloader_image"], 4 * 1024, later)
            self.assertEqual(after[1], before[1], "drive 1 heard nothing of it")
            self.assertEqual(later["serial"], "SIMNET00000", later)

    def _check_returned(self, case: dict, drive_1: str) -> None:
        """The device connected to drive 1's bootloader, rebooted once the drive ran its firmware again and the
        host had talked to it there: it reaches the drive through the address the host learned, or it is let
        go; it is never left connected without an address."""
        self.assertEqual((case["connect"], case["connected"], case["talked"], case["drives_before"][1]["mode"]),
                         ([0, ""], "ConnectedBootloader", True, "firmware"), case)
        self.assertEqual(case["drives"][0], {"mode": "firmware", "reboots": 0, "bootloader_image": 0}, case)
        if case["answer"] == [0, ""]:
            self.assertEqual((case["state"], case["id_address"], case["serial"]), ("Connected", drive_1, "SIMNET00001"),
                             case)
            self.assertEqual(case["drives"][1]["reboots"] - case["drives_before"][1]["reboots"], 1,
                             f"drive 1 restarted once: {case}")
        else:
            self.assertEqual((case["answer"][0], case["state"]), (TIMED_OUT, "Disconnected"), case)


def _run(test: unittest.TestCase, lab: NetLab, what: str) -> dict:
    """Runs support.rest_by_mac in the lab; what it printed last."""
    env = dict(os.environ, CORVANE_TEST_CLOCK_SCALE=CLOCK_SCALE)
    return run_lab_program(test, lab, "support.rest_by_mac", what, env)


if __name__ == "__main__":
    unittest.main()
