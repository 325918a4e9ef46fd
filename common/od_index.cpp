/*
 * Builds object-dictionary addresses and prints them zero-padded, so index 0x18 with sub-index 1
 * gives "0x0018:0x01".
 */
#include "common/od_index.hpp"

#include <fmt/format.h>

namespace crv {

OdIndex::OdIndex() : index(0), subIndex(0) {}

OdIndex::OdIndex(uint16_t index, uint8_t subIndex) : index(index), subIndex(subIndex) {}

std::string OdIndex::toString() const {
    return fmt::format("0x{:04X}:0x{:02X}", index, subIndex);
}

}  // namespace crv
