#pragma once

// Test data of the end-to-end tests: byte patterns, and a firmware image for the simulated drive made of
// command blocks (its product code, one sector erase, and data blocks of 1024 bytes of pattern).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plugin-framework/bootloader_command_block.hpp"
#include "plugin-framework/protocol_constants.hpp"

namespace crv::test {

inline std::vector<uint8_t> pattern(size_t i, size_t size) {
    std::vector<uint8_t> out(size);
    for (size_t j = 0; j < size; ++j) out[j] = static_cast<uint8_t>((j * 7 + i * 13 + (j >> 8)) & 0xFF);
    return out;
}

inline std::vector<uint8_t> be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// The image's bytes, and the data that the drive's bootloader should end up with.
struct FirmwareImage {
    std::vector<uint8_t> image;
    std::vector<uint8_t> data;
};

inline FirmwareImage firmwareImage(size_t dataBlocks) {
    using Version = BootloaderCommandBlock::ProtocolVersion;
    FirmwareImage out;
    auto add = [&](BootloaderCommandBlock const& b) {
        out.image.insert(out.image.end(), b.getContent().begin(), b.getContent().end());
    };
    add(BootloaderCommandBlock(protocol::BL_CMD_IMAGE_PRODUCT_CODE, Version::V0200, be32(0x00C0A5E1)));
    add(BootloaderCommandBlock(protocol::BL_CMD_ERASE_SECTOR, Version::V0200, std::vector<uint8_t>(8, 0)));
    for (size_t i = 0; i < dataBlocks; ++i) {
        std::vector<uint8_t> const chunk = pattern(i, 1024);
        out.data.insert(out.data.end(), chunk.begin(), chunk.end());
        add(BootloaderCommandBlock(protocol::BL_CMD_DATA_1024, Version::V0200, chunk));
    }
    return out;
}

}  // namespace crv::test
