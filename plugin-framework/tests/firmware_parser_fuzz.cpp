// Any bytes as an image, with and without a lead-in, walked twice: the walk ends and stays inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "plugin-framework/firmware_parser.hpp"

namespace {
void walk(std::vector<uint8_t> const& image) {
    crv::FirmwareParser parser(image);
    (void)parser.validate();
    for (int pass = 0; pass < 2; ++pass) {
        parser.resetFwPointer();
        size_t steps = 0;
        while (!parser.noMoreBlocks()) {
            (void)parser.getNextBootloaderCommand();
            if (++steps > image.size() + 1) std::abort();  // the position must move on every step
        }
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> image(data, data + size);
    walk(image);
    image.insert(image.begin(), 256, 0);
    walk(image);
    return 0;
}
