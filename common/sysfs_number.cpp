/*
 * Turns decimal text into a 32-bit number digit by digit, answering 0 for text it cannot
 * represent.
 */
#include "common/sysfs_number.hpp"

#include <limits>

namespace crv {

uint32_t sysfsNumber(std::string const& text) {
    if (text.empty()) return 0;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checked after every digit, so the 64-bit value cannot wrap: it never exceeds 4294967295
        // * 10 + 9.
        if (value > std::numeric_limits<uint32_t>::max()) return 0;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace crv
