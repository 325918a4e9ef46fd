/*
 * Formats handles; four digits are a minimum, so longer values stay whole.
 */
#include "common/device_handle.hpp"

#include <fmt/format.h>

namespace crv {

std::string DeviceHandle::toString() const {
    return fmt::format("0x{:04X}", value);
}

}  // namespace crv
