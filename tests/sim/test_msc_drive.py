"""The simulated mass-storage drive on its own: the fixture tree the enumeration reads, every command
record taken also when written back to back, answers and aborts, faults, and a reboot that takes the
volume away and brings it back (under a new mount point when asked)."""

import os
import tempfile
import time
import unittest

from sim import constants as C
from sim import wire
from sim.msc_drive import (MscSimulator, abort_answer, fanotify_available, parse_command, value_answer)
from sim.model import Identity


def write_record(path: str, text: str) -> None:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o700)
    try:
        os.write(fd, text.encode().ljust(512, b"\0"))
    finally:
        os.close(fd)


def read_answer(path: str, timeout: float = 20.0) -> bytes:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(path, "rb") as f:
            data = f.read()
        if data[:1] == b"<":
            return data
        time.sleep(0.002)
    return data


def wait_for(predicate, timeout: float = 20.0) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


class Records(unittest.TestCase):
    def test_commands_and_answers(self):
        self.assertEqual(parse_command(b"1018:01".ljust(512, b"\0")), (0x1018, 1, None))
        self.assertEqual(parse_command(b"6040:00=-1".ljust(512, b"\0")), (0x6040, 0, -1))
        for bad in (b"", b"1018-01", b"XXXX:01", b"1018:01=x", b"<abc"):
            self.assertIsNone(parse_command(bad.ljust(512, b"\0")), bad)
        self.assertEqual(value_answer(0x1234, 2)[:4], b"<\x02\x34\x12")
        self.assertEqual(abort_answer(0x06020000)[:6], b"<\x00\x00\x00\x02\x06")


@unittest.skipUnless(fanotify_available(), "fanotify permission events need CAP_SYS_ADMIN")
class Volume(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="corvane-msc-sim-")
        self.sim = MscSimulator(self.tmp.name, ["bin", "txt"], [Identity(), Identity(bootloader_version=0x50001)],
                                new_mount=True, reboot_time=0.05).start()
        self.drive = self.sim.drives[0]
        self.file = os.path.join(self.drive.mount_point, "DEBUG123.TXT")

    def tearDown(self):
        self.sim.stop()
        self.tmp.cleanup()

    def test_tree_and_info_files(self):
        with open(os.path.join(self.tmp.name, "proc", "mounts")) as f:
            mounts = f.read()
        self.assertIn(self.drive.mount_point, mounts)
        self.assertTrue(os.path.exists(os.path.join(self.drive.mount_point, "INFO.BIN")))
        self.assertEqual(os.path.getsize(os.path.join(self.drive.mount_point, "INFO.BIN")), 160)
        with open(os.path.join(self.sim.drives[1].mount_point, "INFO.TXT")) as f:
            self.assertEqual(f.readline(), "Corvane SimDrive V5.1\n")
        link = os.path.join(self.tmp.name, "sys", "class", "block", "sdb")
        self.assertTrue(os.path.realpath(link).startswith(self.drive.key + "/"))

    def test_every_command_is_taken_and_answered(self):
        for value in range(1, 21):
            write_record(self.file, f"2500:04={value}")   # back to back, nobody reads the answers
        write_record(self.file, "2500:04")
        self.assertEqual(read_answer(self.file)[:6], value_answer(20, 4)[:6])
        self.assertEqual(self.drive.commands[:20], [f"2500:04={v}" for v in range(1, 21)])
        write_record(self.file, "7777:00")
        self.assertEqual(read_answer(self.file)[:6], abort_answer(C.ABORT_NO_OBJECT)[:6])
        write_record(self.file, "1008:00")
        name = Identity().name.encode()
        self.assertEqual(read_answer(self.file)[:3], value_answer(len(name), 1)[:3])
        write_record(self.file, "1008:01")
        self.assertEqual(read_answer(self.file)[2], name[0])

    def test_faults(self):
        self.drive.faults.arm("drop", 1)
        write_record(self.file, "6041:00")
        self.assertNotEqual(read_answer(self.file, 0.2)[:1], b"<")
        self.drive.faults.arm("truncate", 1)
        write_record(self.file, "6041:00")
        self.assertTrue(wait_for(lambda: os.path.getsize(self.file) == 511))   # the answer, a byte short

    def test_reboot_into_bootloader_and_back(self):
        write_record(self.file, "1F51:01=128")
        write_record(self.file, f"2800:01={C.REBOOT_COMMAND_WORD}")
        first = self.drive.mount_point
        self.assertTrue(wait_for(lambda: self.drive.epoch == 1 and self.drive.mounted))
        self.assertNotEqual(self.drive.mount_point, first)
        folder = self.drive.mount_point
        self.assertTrue(os.path.exists(os.path.join(folder, "BOOTMODE.!!!")))
        # A reboot command block written as the firmware file leaves the bootloader.
        block = wire.build_block(C.CMD_REBOOT, 0x0201)
        with open(os.path.join(folder, "FIRMWARE.BIN"), "wb") as f:
            f.write(block.ljust(512, b"\0"))
        self.assertTrue(wait_for(lambda: self.drive.epoch == 2 and self.drive.mounted))
        self.assertFalse(os.path.exists(os.path.join(self.drive.mount_point, "BOOTMODE.!!!")))
        self.assertEqual(self.drive.images, [("FIRMWARE.BIN:reboot", 512)])


if __name__ == "__main__":
    unittest.main()
