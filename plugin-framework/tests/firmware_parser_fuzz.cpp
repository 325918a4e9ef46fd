// Images from any bytes: taken as they are, behind a lead-in, and rebuilt as a sequence of well-formed
// blocks (packed or in 512-byte slots) that the input then corrupts here and there. Every walk must end,
// stay inside the image and keep the parser's counts consistent.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "plugin-framework/bootloader_command_block.hpp"
#include "plugin-framework/firmware_parser.hpp"

namespace {

using Version = crv::BootloaderCommandBlock::ProtocolVersion;

void walk(std::vector<uint8_t> const& image) {
    crv::FirmwareParser parser(image);
    bool const valid = !parser.validate().hasError();
    if (parser.blockCount < 0) std::abort();
    for (int pass = 0; pass < 2; ++pass) {
        parser.resetFwPointer();
        size_t steps = 0;
        int good = 0;
        while (!parser.noMoreBlocks()) {
            if (!parser.getNextBootloaderCommand().hasError()) ++good;
            if (++steps > image.size() + 1) std::abort();  // the position must move on every step
        }
        if (valid && good != parser.blockCount) std::abort();
    }
}

std::vector<uint8_t> rebuilt(uint8_t const* data, size_t size) {
    static constexpr Version versions[] = {Version::V0200, Version::V0201, Version::V0202, Version::V0300};
    static constexpr uint16_t commands[] = {0x6057, 0x6058, 0xDFCC, 0xAF52, 0x1234, 0x6056};
    std::vector<uint8_t> image;
    if (size > 0 && (data[0] & 1) != 0) image.assign(256, 0);
    bool const slots = size > 1 && (data[1] & 1) != 0;
    Version const version = versions[size > 2 ? data[2] % 4 : 0];
    size_t at = 3;
    while (at + 2 <= size && image.size() < 16384) {
        uint16_t const command = commands[data[at] % 6];
        size_t const length = command == 0xDFCC && version == Version::V0200 ? 1024 : data[at + 1] % 24;
        std::vector<uint8_t> payload(length, data[at]);
        crv::BootloaderCommandBlock const block(command, version, payload);
        std::vector<uint8_t> bytes = block.getContent();
        if (slots) bytes.resize(std::max<size_t>(bytes.size(), crv::FirmwareParser::SLOT_SIZE), 0xEE);
        image.insert(image.end(), bytes.begin(), bytes.end());
        at += 2;
    }
    // A few bytes of the input overwrite bytes of the image.
    for (size_t i = at; i + 1 < size && !image.empty(); i += 2) image[data[i] * 131u % image.size()] = data[i + 1];
    if (size > 3 && !image.empty() && (data[3] & 3) == 0) image.resize(image.size() - data[3] % image.size());
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> image(data, data + size);
    walk(image);
    image.insert(image.begin(), 256, 0);
    walk(image);
    walk(rebuilt(data, size));
    return 0;
}
