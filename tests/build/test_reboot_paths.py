"""Where a drive is rebooted. Every bus reboots a device through the bus-hardware base's doReboot, which,
when the drive does not take the reboot word, looks where the drive is and reboots a drive found in its
bootloader by its bootloader's command: no plug-in defines its own doReboot or rebootDevice, and the reboot
word is written only in a requestReboot, the step of doReboot that a bus may replace. A bus that reboots a
drive some other way (and so could answer success for a drive that stayed in its bootloader) fails here."""

import os
import re
import tempfile
import unittest

from source_tree import source_files, strip_comments

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The plug-ins' folders, their tests left out.
FOLDERS = ["modbus/src", "canopen/src", "usbmsc/src", "restful-api/src", "ethercat/src", "plugin-libs"]
OWN_REBOOT = re.compile(r"\b\w+::(doReboot|rebootDevice)\s*\(")
REBOOT_WORD = re.compile(r"\bREBOOT_COMMAND_WORD\b")
DEFINITION = re.compile(r"^[A-Za-z_][\w:<>,\s\*&]*?\b(\w+::\w+)\s*\(")


def sources(root):
    for relative, path in source_files(root, FOLDERS):
        with open(path, encoding="utf-8") as f:
            yield relative, strip_comments(f.read())


def findings(root):
    """The plug-ins' own reboots (file, line, text) and the functions that write the reboot word (file,
    function)."""
    own, writers = [], set()
    for path, text in sources(root):
        function = None
        for number, line in enumerate(text.splitlines(), 1):
            if not line[:1].isspace() and (defined := DEFINITION.match(line)):
                function = defined.group(1)
            if OWN_REBOOT.search(line) and not line[:1].isspace():
                own.append((path, number, line.strip()))
            if REBOOT_WORD.search(line):
                writers.add((path, function))
    return own, writers


class RebootPaths(unittest.TestCase):
    def test_every_reboot_goes_through_the_base(self):
        own, writers = findings(ROOT)
        self.assertEqual(own, [], "a plug-in reboots a drive with its own doReboot or rebootDevice")
        self.assertTrue(writers, "nothing in the plug-ins writes the reboot word: the pattern no longer matches")
        for path, function in sorted(writers, key=str):
            with self.subTest(path=path):
                self.assertIsNotNone(function, path)
                self.assertTrue(function.endswith("::requestReboot"), f"{path}: {function} writes the reboot word")

    def test_the_check_finds_a_bus_of_its_own_reboot(self):
        with tempfile.TemporaryDirectory(prefix="corvane-reboot-paths-") as folder:
            os.makedirs(os.path.join(folder, "canopen/src"))
            with open(os.path.join(folder, "canopen/src/own.cpp"), "w", encoding="utf-8") as f:
                f.write("// CanBus::doReboot( in a comment\n"
                        "ResultVoid CanBus::doReboot(DeviceDescriptor& d, CrvDataTransferCallback* c) {\n"
                        "    return writeNumber(d, protocol::REBOOT_COMMAND_WORD, rebootCmdOd, 32);\n}\n"
                        "ResultVoid CanBus::requestReboot(DeviceDescriptor& d, bool& taken) {\n"
                        "    return writeNumber(d, protocol::REBOOT_COMMAND_WORD, rebootCmdOd, 32);\n}\n")
            own, writers = findings(folder)
        self.assertEqual([(path, number) for path, number, _ in own], [("canopen/src/own.cpp", 2)])
        self.assertEqual(writers, {("canopen/src/own.cpp", "CanBus::doReboot"),
                                   ("canopen/src/own.cpp", "CanBus::requestReboot")})

if __name__ == "__main__":
    unittest.main()
