#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "plugin-framework/bootloader_command_block.hpp"

namespace crv {

// Walks the bootloader command blocks of a firmware or bootloader image: an optional lead-in of 256 zero
// bytes, then blocks packed one after the other, or each opening a 512-byte slot when the first block is
// little-endian (version 0x0201 or 0x0202). The image is checked once, at construction: every block must
// pass validation; the product codes (0x6057 blocks) and hardware groups (0x6058 blocks) it names are
// collected on the way. The end of the process (common/process_end.hpp) stops the check between two
// blocks: its outcome is then the end's stop.
//
// The parser refers to the caller's bytes without copying them: the image must outlive the parser and
// stay unchanged. No operation reads outside the image; an image whose last slot is cut short ends at
// its last byte.
class FirmwareParser {
public:
    static constexpr size_t LEAD_IN_SIZE = 256;
    static constexpr size_t SLOT_SIZE = 512;

    explicit FirmwareParser(std::vector<uint8_t> const& image);
    ~FirmwareParser();
    FirmwareParser(FirmwareParser const&) = delete;
    FirmwareParser& operator=(FirmwareParser const&) = delete;

    // The outcome of the check at construction.
    ResultVoid validate() const;
    // The image's bytes.
    std::vector<uint8_t> const& getImage() const { return image; }

    // 256 when the image starts with a lead-in of 256 zero bytes, else 0.
    static size_t findFirstCommandOffset(std::vector<uint8_t> const& image);
    // Whether the image uses the 512-byte slot layout.
    static bool checkFakeFat(std::vector<uint8_t> const& image);

    void resetFwPointer();
    bool noMoreBlocks() const;
    // The block at the position, validated; the position advances also past a block that fails.
    ResultBootloaderCommandBlock getNextBootloaderCommand();

    int32_t blockCount = 0;
    bool fakeFat = false;
    std::vector<uint32_t> productCodes;
    std::vector<uint32_t> hardwareGroups;

private:
    ResultVoid validateInternal();

    std::vector<uint8_t> const& image;
    size_t position = 0;
    ResultVoid checkResult;
};

}  // namespace crv
