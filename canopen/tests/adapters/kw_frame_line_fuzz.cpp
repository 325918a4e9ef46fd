// The KW adapter's frame-line parser on arbitrary input: it answers a frame or throws one of its two
// conversion errors, never reads past the line, and a frame it answers survives the way back.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "canopen/src/adapters/kw_can_hw_adapter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line = ":>" + std::string(reinterpret_cast<const char*>(data), size);
    crv::CanMessage message;
    try {
        message = crv::KwCanHwAdapter::parseFrameLine(line);
    } catch (std::invalid_argument const&) {
        return 0;
    } catch (std::out_of_range const&) {
        return 0;
    }
    if (message.data.size() > 8) __builtin_trap();
    // What the library would send for this frame, read back as the adapter would echo it.
    const std::string sent = crv::KwCanHwAdapter::buildFrameLine(message);
    const crv::CanMessage back = crv::KwCanHwAdapter::parseFrameLine(":>" + sent.substr(2, sent.size() - 3) + "0");
    if (back.cobId != message.cobId || back.data != message.data) __builtin_trap();
    return 0;
}
