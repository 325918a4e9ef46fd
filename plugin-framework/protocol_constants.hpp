#pragma once

#include <array>
#include <cstdint>

// The drives' protocol constants that the plug-in framework, every bus and the simulated drive
// (tests/sim/constants.py) share. Keep this the one place for them: a bus whose drives speak otherwise
// adds its own named value here, next to the framework's.
namespace crv::protocol {

// The bootloader answers a command X with a block whose command is X XOR this mask.
inline constexpr uint16_t BOOTLOADER_ANSWER_MASK = 0x8000;

// Device type (0x1000:00) that a drive's bootloader reports: the letters "boot", first letter in the
// low-order byte.
inline constexpr uint32_t BOOTLOADER_DEVICE_TYPE = 0x746F6F62;

// Packs four ASCII letters into a command word, first letter in the low-order byte.
constexpr uint32_t commandWord(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

// Written to 0x2800:01 (32 bits), the word restarts the drive: "rbot". The framework writes the same word
// for an ordinary reboot and for a reboot into the bootloader (after 0xFF or 0x80 went to 0x1F51:01).
inline constexpr uint32_t REBOOT_COMMAND_WORD = commandWord('r', 'b', 'o', 't');
inline constexpr uint32_t REBOOT_TO_BOOTLOADER_COMMAND_WORD = REBOOT_COMMAND_WORD;

// The maker's vendor id is crv::OSTREL_VENDOR_ID (common/vendor_id.hpp), shared with the core.

// Product codes of the drive models whose first bootloader (version 1.0) reports the product code with
// its bytes reversed over Modbus RTU, and whose answers to the erase command are not checked.
inline constexpr std::array<uint32_t, 3> LEGACY_BOOTLOADER_PRODUCT_CODES = {0x00C0FFE1, 0x00C0FFE2, 0x00C0FFE3};
// Bootloader version of that first bootloader (major 1, minor 0).
inline constexpr uint32_t LEGACY_BOOTLOADER_VERSION = 0x00010000;

// Bootloader major versions: up to this one images travel as command blocks...
inline constexpr uint32_t BLOCK_UPDATE_MAX_BOOTLOADER_MAJOR_VERSION = 4;
// ...and exactly this one takes images as files through the program download objects. A bus that takes
// files from every newer bootloader too (EtherCAT) compares with ">=".
inline constexpr uint32_t FILE_UPDATE_BOOTLOADER_MAJOR_VERSION = 5;

// Values written to the program command objects 0x1F51:s.
inline constexpr uint8_t PROGRAM_CMD_EXECUTE_BLOCK = 0x05;     // execute the block in 0x1F50:01
inline constexpr uint8_t PROGRAM_CMD_PROGRAM_UPLOAD = 0x10;    // precedes a program upload (0x1F51:02)
inline constexpr uint8_t PROGRAM_CMD_BEGIN_TRANSFER = 0x11;
inline constexpr uint8_t PROGRAM_CMD_TAKE_PORTION = 0x12;
inline constexpr uint8_t PROGRAM_CMD_CLOSE_FILE = 0x13;
inline constexpr uint8_t PROGRAM_CMD_START_BOOTLOADER = 0x80;  // before a reboot into the bootloader
inline constexpr uint8_t PROGRAM_CMD_PREPARE_REBOOT = 0xFF;    // before an ordinary reboot

// Overall deadlines of the program command and status polls: a drive that never finishes a command
// cannot hold the caller (and the host's lock) for ever.
inline constexpr uint32_t PROGRAM_COMMAND_DEADLINE_MS = 30000;
inline constexpr uint32_t PROGRAM_STATUS_DEADLINE_MS = 30000;

// Bootloader command codes.
inline constexpr uint16_t BL_CMD_MAGIC = 0x2085;
inline constexpr uint16_t BL_CMD_REBOOT = 0xCBE1;
inline constexpr uint16_t BL_CMD_GET_VERSION = 0xB5A4;
inline constexpr uint16_t BL_CMD_GET_VERSION_2 = 0xB5A7;
inline constexpr uint16_t BL_CMD_SERIAL_NUMBER = 0x4828;
inline constexpr uint16_t BL_CMD_UID = 0xB5A6;
inline constexpr uint16_t BL_CMD_ERASE_SECTOR = 0xAF52;
inline constexpr uint16_t BL_CMD_DATA_1024 = 0xDFCC;
inline constexpr uint16_t BL_CMD_NO_DATA_1 = 0xDFDF;
inline constexpr uint16_t BL_CMD_NO_DATA_2 = 0xDFEB;
inline constexpr uint16_t BL_CMD_NO_DATA_3 = 0xDFEE;
inline constexpr uint16_t BL_CMD_IMAGE_INFO = 0x6056;
inline constexpr uint16_t BL_CMD_IMAGE_PRODUCT_CODE = 0x6057;
inline constexpr uint16_t BL_CMD_IMAGE_HARDWARE_GROUP = 0x6058;
inline constexpr uint16_t BL_CMD_IMAGE_INFO_2 = 0x6059;
inline constexpr uint16_t BL_CMD_IMAGE_NOT_SENT = 0x733D;

// Modbus TCP and the UDP link of a network drive's bootloader.
inline constexpr unsigned short MODBUS_TCP_PORT = 502;
inline constexpr unsigned short BOOTLOADER_UDP_PORT = 4711;

}  // namespace crv::protocol
