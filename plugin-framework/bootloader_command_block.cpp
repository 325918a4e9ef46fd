/*
 * Parses raw bytes into a command block, builds new blocks, and judges answers. The version is
 * settled first, because it decides the byte order in which the later fields are read or written.
 * Field access goes through helpers that check bounds, so short input yields zeros or no write,
 * and the validators turn that into an error. They build on each other: validate() checks the
 * header, validateAnswerTo() adds the command match, and the public answer checks then look at the
 * word that opens the data.
 */
#include "plugin-framework/bootloader_command_block.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "plugin-framework/protocol_constants.hpp"

namespace crv {
namespace {

using Version = BootloaderCommandBlock::ProtocolVersion;

// Reaches to the end of the data-size field, which sits in bytes 6 and 7.
constexpr size_t MIN_HEADER_BYTES = 8;
// The data-size field has 16 bits, so a longer payload could not be described.
constexpr size_t MAX_DATA_BYTES = 0xFFFF;

// The templates are constants of the program, in the image's read-only data: nothing builds or destroys
// them, so a command block made while the exit destroys static objects still copies the right bytes.
constexpr std::array<uint8_t, 8> templateV0100 = {0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr std::array<uint8_t, 8> templateV0200 = {0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
// Little-endian: 14 00 is header size 20 and 01 02 is version 0x0201. Bytes 4 to 7 stay zero until
// the constructor writes the command and data size.
constexpr std::array<uint8_t, 20> templateV0201 = {0x14, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                   0x20, 0x08, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00};
constexpr std::array<uint8_t, 20> templateV0202 = {0x14, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                   0x20, 0x08, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00};
constexpr std::array<uint8_t, 16> templateV0300 = {0x00, 0x10, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

template <size_t N>
std::vector<uint8_t> copyOf(std::array<uint8_t, N> const& bytes) {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

uint16_t read16(std::vector<uint8_t> const& bytes, size_t offset, bool littleEndian) {
    // The first test keeps the unsigned subtraction from wrapping: with 8 bytes and offset 9, 8 -
    // 9 would become a huge number and pass.
    if (offset > bytes.size() || bytes.size() - offset < 2) return 0;
    uint16_t const first = bytes[offset];
    uint16_t const second = bytes[offset + 1];
    // Bytes 12 34 (hex) give 0x3412 little-endian and 0x1234 big-endian.
    return littleEndian ? static_cast<uint16_t>(first | (second << 8)) : static_cast<uint16_t>((first << 8) | second);
}

uint32_t read32(std::vector<uint8_t> const& bytes, size_t offset, bool littleEndian) {
    if (offset > bytes.size() || bytes.size() - offset < 4) return 0;
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        // Widened to 32 unsigned bits first, so that a shift by 24 cannot run into the sign bit of
        // an int.
        uint32_t const byte = bytes[offset + i];
        value |= littleEndian ? byte << (8 * i) : byte << (8 * (3 - i));
    }
    return value;
}

void write16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value, bool littleEndian) {
    // A value that fits only in part is not written at all, so no field is left half changed.
    if (offset > bytes.size() || bytes.size() - offset < 2) return;
    uint8_t const high = static_cast<uint8_t>(value >> 8);
    uint8_t const low = static_cast<uint8_t>(value & 0xFF);
    bytes[offset] = littleEndian ? low : high;
    bytes[offset + 1] = littleEndian ? high : low;
}

// The low-order byte of the header-size field of the header at offset.
uint16_t headerSizeAt(std::vector<uint8_t> const& bytes, size_t offset, bool littleEndian) {
    // Stored 14 00 little-endian takes byte 0 and gives 20; stored 00 08 big-endian takes byte 1
    // and gives 8.
    size_t const at = offset + (littleEndian ? 0 : 1);
    return at < bytes.size() ? bytes[at] : 0;
}

// The data size of the header at offset, with the fixed sizes of the 0xDFxx commands.
uint16_t dataSizeAt(std::vector<uint8_t> const& bytes, size_t offset, Version version, bool littleEndian) {
    uint16_t const command = read16(bytes, offset + 4, littleEndian);
    switch (version) {
        case Version::V0100:
            // In this version the size depends on the command alone; bytes 6 and 7 are not
            // consulted.
            return command == protocol::BL_CMD_DATA_1024 ? 1024 : 0;
        case Version::V0200:
            // The fixed sizes win over whatever the size field holds; other commands of this
            // version use the field.
            if (command == protocol::BL_CMD_DATA_1024) return 1024;
            if (command == protocol::BL_CMD_NO_DATA_1 || command == protocol::BL_CMD_NO_DATA_2 ||
                command == protocol::BL_CMD_NO_DATA_3) {
                return 0;
            }
            return read16(bytes, offset + 6, littleEndian);
        case Version::V0201:
        case Version::V0202:
        case Version::V0300:
            return read16(bytes, offset + 6, littleEndian);
        default:
            return 0;
    }
}

bool headerSizeAllowed(Version version, uint16_t headerSize) {
    switch (version) {
        case Version::V0200:
            // The template makes 8-byte headers, but parsed blocks may also carry 32-byte ones.
            return headerSize == 8 || headerSize == 32;
        case Version::V0201:
        case Version::V0202:
            return headerSize == 20;
        case Version::V0300:
            return headerSize == 16;
        default:
            return false;
    }
}

}  // namespace

std::vector<uint8_t> BootloaderCommandBlock::getHeaderTemplate(ProtocolVersion version) {
    switch (version) {
        case Version::V0100: return copyOf(templateV0100);
        case Version::V0200: return copyOf(templateV0200);
        case Version::V0201: return copyOf(templateV0201);
        case Version::V0202: return copyOf(templateV0202);
        case Version::V0300: return copyOf(templateV0300);
        // The empty result is how the building constructor recognises an unknown version.
        default: return {};
    }
}

bool BootloaderCommandBlock::isLittleEndianProtocol(ProtocolVersion version) {
    return version == Version::V0201 || version == Version::V0202;
}

BootloaderCommandBlock::ProtocolVersion BootloaderCommandBlock::detectProtocolVersion(std::vector<uint8_t> const& bytes,
                                                                                      size_t offset) {
    // Any version other than Invalid therefore promises at least 8 bytes from offset on, which the
    // parsing constructor relies on when it subtracts offset from the size.
    if (offset > bytes.size() || bytes.size() - offset < MIN_HEADER_BYTES) return Version::Invalid;
    // The byte order is not known yet, so the field is read big-endian for every version. Version
    // 0x0201 then appears as 0x0102, while 0x0202 reads the same both ways.
    uint16_t const stored = read16(bytes, offset + 2, false);
    switch (stored) {
        case 0x0100: return Version::V0100;
        case 0x0200: return Version::V0200;
        case 0x0202: return Version::V0202;
        case 0x0300: return Version::V0300;
        case 0x0102: return Version::V0201;
        default: return Version::Invalid;
    }
}

BootloaderCommandBlock::BootloaderCommandBlock() = default;
BootloaderCommandBlock::BootloaderCommandBlock(BootloaderCommandBlock const& other) = default;
BootloaderCommandBlock::~BootloaderCommandBlock() = default;
BootloaderCommandBlock& BootloaderCommandBlock::operator=(BootloaderCommandBlock const& other) = default;

BootloaderCommandBlock::BootloaderCommandBlock(std::vector<uint8_t> const& input, size_t offset) {
    Version const version = detectProtocolVersion(input, offset);
    if (version == Version::Invalid) return;
    headerVersion = version;
    littleEndian = isLittleEndianProtocol(version);
    // Added as size_t because the sum can pass 16 bits: 255 + 65535 is 65790.
    size_t const wanted = static_cast<size_t>(headerSizeAt(input, offset, littleEndian)) +
                          dataSizeAt(input, offset, version, littleEndian);
    // If header 16 and data 1024 ask for 1040 bytes but 500 remain, 500 are kept and validate()
    // reports "Invalid response data size".
    size_t const taken = std::min(wanted, input.size() - offset);
    bytes.assign(input.begin() + static_cast<std::ptrdiff_t>(offset),
                 input.begin() + static_cast<std::ptrdiff_t>(offset + taken));
}

BootloaderCommandBlock::BootloaderCommandBlock(std::vector<uint8_t> const& input) : BootloaderCommandBlock(input, 0) {}

BootloaderCommandBlock::BootloaderCommandBlock(uint16_t command, ProtocolVersion version, std::vector<uint8_t> const& data) {
    std::vector<uint8_t> header = getHeaderTemplate(version);
    // Returning before any member is set leaves the version Invalid, so validate() rejects the
    // block.
    if (header.empty() || data.size() > MAX_DATA_BYTES) return;
    headerVersion = version;
    // Must be set before the two writes below, which use it.
    littleEndian = isLittleEndianProtocol(version);
    bytes = std::move(header);
    write16(bytes, 4, command, littleEndian);
    // The size check above means this cast loses nothing. A 0x0200 block with 4 data bytes has 00
    // 04 here and is 12 bytes long in all.
    write16(bytes, 6, static_cast<uint16_t>(data.size()), littleEndian);
    bytes.insert(bytes.end(), data.begin(), data.end());
}

BootloaderCommandBlock::BootloaderCommandBlock(uint16_t command, ProtocolVersion version)
    : BootloaderCommandBlock(command, version, std::vector<uint8_t>{}) {}

uint16_t BootloaderCommandBlock::getHeaderSize() const { return headerSizeAt(bytes, 0, littleEndian); }

uint16_t BootloaderCommandBlock::getCommand() const { return read16(bytes, 4, littleEndian); }

uint16_t BootloaderCommandBlock::getDataSize() const { return dataSizeAt(bytes, 0, headerVersion, littleEndian); }

uint16_t BootloaderCommandBlock::getUint16(size_t offset) const { return read16(bytes, offset, littleEndian); }

uint32_t BootloaderCommandBlock::getUint32(size_t offset) const { return read32(bytes, offset, littleEndian); }

// The getters read the bytes afresh, so a write at offset 4 changes getCommand(). The stored
// version and byte order do not follow a write at offset 2.
void BootloaderCommandBlock::setUInt16(size_t offset, uint16_t value) { write16(bytes, offset, value, littleEndian); }

ResultVoid BootloaderCommandBlock::validate() const {
    if (headerVersion == Version::Invalid) return ResultVoid(CrvErrorCode::ProtocolError, "Invalid response");
    // Version 0x0100 can be parsed and built, but it is refused here.
    if (headerVersion != Version::V0200 && headerVersion != Version::V0201 && headerVersion != Version::V0202 &&
        headerVersion != Version::V0300) {
        return ResultVoid(CrvErrorCode::ProtocolError, "Invalid header version");
    }
    uint16_t const headerSize = getHeaderSize();
    if (bytes.size() < MIN_HEADER_BYTES || !headerSizeAllowed(headerVersion, headerSize)) {
        return ResultVoid(CrvErrorCode::ProtocolError, "Invalid header size");
    }
    // The whole header counts too: a 0x0200 block with header size 32 and 4 data bytes needs 36.
    if (bytes.size() < static_cast<size_t>(headerSize) + getDataSize()) {
        return ResultVoid(CrvErrorCode::ProtocolError, "Invalid response data size");
    }
    return ResultVoid();
}

ResultVoid BootloaderCommandBlock::validateAnswerTo(uint16_t command) const {
    ResultVoid const valid = validate();
    if (valid.hasError()) return valid;
    // The XOR is computed as int, so the cast brings it back to the 16 bits that getCommand()
    // returns.
    if (getCommand() != static_cast<uint16_t>(command ^ protocol::BOOTLOADER_ANSWER_MASK)) {
        return ResultVoid(CrvErrorCode::ProtocolError, "Invalid command response");
    }
    return ResultVoid();
}

bool BootloaderCommandBlock::dataStartsWith(char const* word, size_t length) const {
    size_t const start = getHeaderSize();
    // Measured against the bytes held, not the declared data size, so callers check getDataSize()
    // first.
    if (start > bytes.size() || bytes.size() - start < length) return false;
    return std::memcmp(bytes.data() + start, word, length) == 0;
}

ResultVoid BootloaderCommandBlock::validateOKAY(uint16_t command) const {
    ResultVoid const answer = validateAnswerTo(command);
    if (answer.hasError()) return answer;
    // Data too short for the four letters is a ProtocolError; a different word in data long enough
    // is a GeneralError.
    if (getDataSize() <= 3) return ResultVoid(CrvErrorCode::ProtocolError, "Invalid response");
    if (!dataStartsWith(okay, 4)) return ResultVoid(CrvErrorCode::GeneralError, "Response is not OKAY");
    return ResultVoid();
}

ResultVoid BootloaderCommandBlock::validateNotFailed(uint16_t command) const {
    ResultVoid const answer = validateAnswerTo(command);
    if (answer.hasError()) return answer;
    // Data shorter than the six letters, even none, counts as not failed.
    if (getDataSize() > 5 && dataStartsWith(failed, 6)) {
        return ResultVoid(CrvErrorCode::GeneralError, "Response is FAILED");
    }
    return ResultVoid();
}

ResultVoid BootloaderCommandBlock::validateFailed(uint16_t command) const {
    ResultVoid const answer = validateAnswerTo(command);
    if (answer.hasError()) return answer;
    // The same test as in validateNotFailed() with the outcome reversed, so for a valid answer
    // exactly one of the two succeeds.
    if (getDataSize() > 5 && dataStartsWith(failed, 6)) return ResultVoid();
    return ResultVoid(CrvErrorCode::GeneralError, "Response is not FAILED");
}

ResultBootloaderCommandBlock::~ResultBootloaderCommandBlock() = default;

}  // namespace crv
