// Any bytes, parsed as a block at any offset, then read and checked: nothing may read outside the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "plugin-framework/bootloader_command_block.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> const bytes(data, data + size);
    size_t const offset = size > 0 ? data[0] % (size + 1) : 0;
    crv::BootloaderCommandBlock block(bytes, offset);
    (void)block.getHeaderSize();
    (void)block.getCommand();
    (void)block.getDataSize();
    for (size_t at = 0; at < block.getContent().size() + 4; at += 3) {
        (void)block.getUint16(at);
        (void)block.getUint32(at);
    }
    (void)block.validate();
    (void)block.validateOKAY(0x2085);
    (void)block.validateNotFailed(0xB5A4);
    (void)block.validateFailed(0xB5A4);
    block.setUInt16(block.getContent().size(), 0xFFFF);
    crv::BootloaderCommandBlock copy(block.getContent());
    (void)copy.validate();
    return 0;
}
