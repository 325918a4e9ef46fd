#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace crv {

// Status words at the start of a bootloader answer's data (not NUL-terminated in the block).
inline constexpr char okay[] = "OKAY";
inline constexpr char failed[] = "FAILED";

// One bootloader command block: a header that names its own size, its version, a 16-bit command and the
// size of the data behind it, then the data. Requests, answers and the blocks of image files all have
// this form. Versions 0x0201 and 0x0202 store their header fields little-endian, the others big-endian.
//
// Parsing and building never fail: input that makes no block gives an empty or short block, which
// validate() rejects. No operation reads or writes outside the block's bytes.
class BootloaderCommandBlock {
public:
    enum class ProtocolVersion : uint16_t {
        Invalid = 0,
        V0100 = 0x0100,
        V0200 = 0x0200,
        V0201 = 0x0201,
        V0202 = 0x0202,
        V0300 = 0x0300,
    };

    // The header a new block of that version starts from; no bytes for an unknown version.
    static std::vector<uint8_t> getHeaderTemplate(ProtocolVersion version);
    static bool isLittleEndianProtocol(ProtocolVersion version);
    // The version of the block that starts at offset; Invalid when fewer than 8 bytes remain or bytes
    // 2-3 name no known version (a little-endian 0x0201 is stored as 01 02).
    static ProtocolVersion detectProtocolVersion(std::vector<uint8_t> const& bytes, size_t offset);

    BootloaderCommandBlock();
    BootloaderCommandBlock(BootloaderCommandBlock const& other);
    // Parses the block at offset: header size plus data size bytes, or what remains.
    BootloaderCommandBlock(std::vector<uint8_t> const& bytes, size_t offset);
    explicit BootloaderCommandBlock(std::vector<uint8_t> const& bytes);
    // Builds a new block of that version; an unknown version, or more than 65535 data bytes, gives a
    // block without bytes.
    BootloaderCommandBlock(uint16_t command, ProtocolVersion version, std::vector<uint8_t> const& data);
    BootloaderCommandBlock(uint16_t command, ProtocolVersion version);
    ~BootloaderCommandBlock();
    BootloaderCommandBlock& operator=(BootloaderCommandBlock const& other);

    std::vector<uint8_t> const& getContent() const { return bytes; }
    ProtocolVersion getHeaderVersion() const { return headerVersion; }
    bool isLittleEndian() const { return littleEndian; }
    // The low-order byte of the header-size field.
    uint16_t getHeaderSize() const;
    uint16_t getCommand() const;
    // The data size, with the fixed sizes of the 0xDFxx commands of versions 0x0100 and 0x0200.
    uint16_t getDataSize() const;
    // Values in the block's byte order; 0 where the value does not lie inside the block.
    uint16_t getUint16(size_t offset) const;
    uint32_t getUint32(size_t offset) const;
    // Writes a value in the block's byte order; nothing when it does not lie inside the block.
    void setUInt16(size_t offset, uint16_t value);

    // Header checks: ProtocolError with "Invalid response", "Invalid header version", "Invalid header
    // size" or "Invalid response data size".
    ResultVoid validate() const;
    // A successful ("OKAY") answer to command.
    ResultVoid validateOKAY(uint16_t command) const;
    // An answer to command that does not report "FAILED".
    ResultVoid validateNotFailed(uint16_t command) const;
    // An answer to command that reports "FAILED".
    ResultVoid validateFailed(uint16_t command) const;

private:
    ResultVoid validateAnswerTo(uint16_t command) const;
    bool dataStartsWith(char const* word, size_t length) const;

    std::vector<uint8_t> bytes;
    ProtocolVersion headerVersion = ProtocolVersion::Invalid;
    bool littleEndian = false;
};

// A bootloader command block, or the failure that stands in its place (then an empty block).
class ResultBootloaderCommandBlock : public Result {
public:
    ResultBootloaderCommandBlock(BootloaderCommandBlock const& value) : result(value) {}
    explicit ResultBootloaderCommandBlock(std::string const& text) : Result(text) {}
    ResultBootloaderCommandBlock(CrvErrorCode const& code, std::string const& text) : Result(code, 0, text) {}
    ResultBootloaderCommandBlock(CrvErrorCode const& code, uint32_t const exCode, std::string const& text)
        : Result(code, exCode, text) {}
    explicit ResultBootloaderCommandBlock(Result const& other) : Result(other) {}
    ~ResultBootloaderCommandBlock() override;

    BootloaderCommandBlock const& getResult() const { return result; }

private:
    BootloaderCommandBlock result;
};

}  // namespace crv
