"""The framework's protocol constants and the simulated drive's must agree value for value."""

import os
import re
import unittest

from sim import constants

HERE = os.path.dirname(os.path.abspath(__file__))
# The framework's table, and the vendor id that the core shares with every plug-in.
HEADERS = (os.path.join(HERE, "..", "protocol_constants.hpp"), os.path.join(HERE, "..", "..", "common", "vendor_id.hpp"))

# C++ name -> the simulated drive's name.
PAIRS = {
    "BOOTLOADER_ANSWER_MASK": "BOOTLOADER_ANSWER_MASK",
    "BOOTLOADER_DEVICE_TYPE": "BOOTLOADER_DEVICE_TYPE",
    "REBOOT_COMMAND_WORD": "REBOOT_COMMAND_WORD",
    "OSTREL_VENDOR_ID": "VENDOR_ID",
    "LEGACY_BOOTLOADER_VERSION": "QUIRK_BOOTLOADER_VERSION",
    "BL_CMD_MAGIC": "CMD_MAGIC",
    "BL_CMD_REBOOT": "CMD_REBOOT",
    "BL_CMD_GET_VERSION": "CMD_GET_VERSION",
    "BL_CMD_GET_VERSION_2": "CMD_GET_VERSION2",
    "BL_CMD_SERIAL_NUMBER": "CMD_SERIAL_NUMBER",
    "BL_CMD_UID": "CMD_UID",
    "BL_CMD_ERASE_SECTOR": "CMD_ERASE_SECTOR",
    "BL_CMD_DATA_1024": "CMD_DATA_1K",
    "PROGRAM_CMD_EXECUTE_BLOCK": "PROG_CMD_EXECUTE_BLOCK",
    "PROGRAM_CMD_PROGRAM_UPLOAD": "PROG_CMD_STRIX_PREPARE",
    "PROGRAM_CMD_BEGIN_TRANSFER": "PROG_CMD_BEGIN",
    "PROGRAM_CMD_TAKE_PORTION": "PROG_CMD_TAKE",
    "PROGRAM_CMD_CLOSE_FILE": "PROG_CMD_CLOSE",
    "PROGRAM_CMD_START_BOOTLOADER": "PROG_CMD_START_BOOTLOADER",
    "PROGRAM_CMD_PREPARE_REBOOT": "PROG_CMD_PREPARE_REBOOT",
}


def command_word(letters):
    return sum(ord(c) << (8 * i) for i, c in enumerate(letters))


def header_values():
    text = "".join(open(header, encoding="utf-8").read() for header in HEADERS)
    values = {}
    for name, expression in re.findall(r"inline constexpr [\w:<>, ]+ (\w+) = ([^;]+);", text):
        expression = expression.strip()
        word = re.fullmatch(r"commandWord\('(.)', '(.)', '(.)', '(.)'\)", expression)
        if word:
            values[name] = command_word(word.groups())
        elif expression in values:
            values[name] = values[expression]
        elif expression.startswith("{"):
            values[name] = tuple(int(v, 0) for v in expression.strip("{}").split(","))
        else:
            values[name] = int(expression, 0)
    return values


class ProtocolConstantsTest(unittest.TestCase):
    def test_every_shared_value_agrees(self):
        values = header_values()
        for ours, theirs in PAIRS.items():
            with self.subTest(name=ours):
                self.assertEqual(values[ours], getattr(constants, theirs))

    def test_legacy_product_codes_agree(self):
        self.assertEqual(header_values()["LEGACY_BOOTLOADER_PRODUCT_CODES"], tuple(constants.QUIRK_PRODUCT_CODES))

    def test_commands_without_data_and_information_blocks_agree(self):
        values = header_values()
        self.assertEqual(tuple(values[f"BL_CMD_NO_DATA_{i}"] for i in (1, 2, 3)), tuple(constants.CMD_NO_DATA))
        info = ("BL_CMD_IMAGE_INFO", "BL_CMD_IMAGE_PRODUCT_CODE", "BL_CMD_IMAGE_HARDWARE_GROUP",
                "BL_CMD_IMAGE_INFO_2", "BL_CMD_IMAGE_NOT_SENT")
        self.assertEqual(tuple(values[n] for n in info), tuple(constants.INFO_COMMANDS))


if __name__ == "__main__":
    unittest.main()
