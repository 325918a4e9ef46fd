#pragma once

#include <cstdint>
#include <string>

namespace crv {

// Address of one object-dictionary value: 16-bit index and 8-bit sub-index.
class OdIndex {
public:
    // Declared in the order in which the Python binding lists them.
    OdIndex(uint16_t index, uint8_t subIndex);
    OdIndex();

    uint16_t getIndex() const { return index; }
    uint8_t getSubIndex() const { return subIndex; }

    // "0x6040:0x00": four and two upper-case hexadecimal digits.
    std::string toString() const;

#if !defined(SWIG)
    // Native code keys maps and compares addresses; the Python class has no equality of its own.
    friend bool operator==(const OdIndex&, const OdIndex&) = default;
    friend auto operator<=>(const OdIndex&, const OdIndex&) = default;
#endif

private:
    uint16_t index;
    uint8_t subIndex;
};

}  // namespace crv
