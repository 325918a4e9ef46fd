#include "plugin-framework/firmware_parser.hpp"

#include <algorithm>

#include "common/process_end.hpp"
#include "plugin-framework/protocol_constants.hpp"

namespace crv {

FirmwareParser::FirmwareParser(std::vector<uint8_t> const& image)
    : fakeFat(checkFakeFat(image)), image(image), position(findFirstCommandOffset(image)) {
    checkResult = validateInternal();
}

FirmwareParser::~FirmwareParser() = default;

ResultVoid FirmwareParser::validate() const { return checkResult; }

size_t FirmwareParser::findFirstCommandOffset(std::vector<uint8_t> const& image) {
    if (image.size() < LEAD_IN_SIZE) return 0;
    bool const leadIn = std::all_of(image.begin(), image.begin() + LEAD_IN_SIZE, [](uint8_t b) { return b == 0; });
    return leadIn ? LEAD_IN_SIZE : 0;
}

bool FirmwareParser::checkFakeFat(std::vector<uint8_t> const& image) {
    size_t const first = findFirstCommandOffset(image);
    if (image.size() - first < 4) return false;
    uint8_t const b2 = image[first + 2];
    uint8_t const b3 = image[first + 3];
    return (b2 == 0x01 || b2 == 0x02) && b3 == 0x02;
}

void FirmwareParser::resetFwPointer() { position = findFirstCommandOffset(image); }

bool FirmwareParser::noMoreBlocks() const { return position >= image.size(); }

ResultBootloaderCommandBlock FirmwareParser::getNextBootloaderCommand() {
    BootloaderCommandBlock block(image, std::min(position, image.size()));
    size_t const step = fakeFat ? SLOT_SIZE : block.getContent().size();
    // A last slot cut short, or a block that takes no bytes at all, ends the walk at the image's end.
    position = (step == 0 || image.size() - std::min(position, image.size()) < step) ? image.size() : position + step;
    ResultVoid const valid = block.validate();
    if (valid.hasError()) return ResultBootloaderCommandBlock(valid);
    return ResultBootloaderCommandBlock(block);
}

ResultVoid FirmwareParser::validateInternal() {
    resetFwPointer();
    blockCount = 0;
    while (!noMoreBlocks()) {
        // The walk of a large image takes seconds: the end of the process stops it between two blocks.
        if (processEnd::begun()) return processEnd::stopped();
        ResultBootloaderCommandBlock const next = getNextBootloaderCommand();
        if (next.hasError()) return ResultVoid(next);
        ++blockCount;
        BootloaderCommandBlock const& block = next.getResult();
        uint16_t const command = block.getCommand();
        // An information block with fewer than four data bytes names nothing.
        if (block.getDataSize() < 4) continue;
        if (command == protocol::BL_CMD_IMAGE_PRODUCT_CODE) {
            productCodes.push_back(block.getUint32(block.getHeaderSize()));
        } else if (command == protocol::BL_CMD_IMAGE_HARDWARE_GROUP) {
            hardwareGroups.push_back(block.getUint32(block.getHeaderSize()));
        }
    }
    resetFwPointer();
    return ResultVoid();
}

}  // namespace crv
