/*
 * Formats both ids as zero-padded hexadecimal, so their text length never varies.
 */
#include "common/vendor_id.hpp"

#include <fmt/format.h>

namespace crv {

std::string usbProductIdText(uint16_t vendorId, uint16_t productId) {
    return fmt::format("USB VID:PID={:04x}:{:04x}", vendorId, productId);
}

}  // namespace crv
