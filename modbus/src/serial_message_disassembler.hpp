#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace crv {

// Checks the CRC of a received serial frame.
class SerialMessageDisassembler {
public:
    // The two bytes before end against the CRC of the bytes from headerOffset up to them.
    // std::out_of_range for an end below 2 or past the bytes.
    static bool verifyCrcOfFrame(std::vector<uint8_t> const& bytes, size_t headerOffset, size_t end);
};

}  // namespace crv
