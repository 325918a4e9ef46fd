#pragma once

#include <cstdint>
#include <string>

namespace crv {

// A number attribute of sysfs (busnum, devnum, a part of devpath), its line end already taken off, read
// as an unsigned decimal number: digits only and at most 32 bits, else 0. The serial-port listing and the
// USB enumeration both read USB locations through this one rule, so that they give the same location for
// the same USB device.
uint32_t sysfsNumber(std::string const& text);

}  // namespace crv
