/*
 * Works out the length of a response PDU while it is still arriving. getLengthOfMessage picks a
 * rule by function code, and the rule answers nullopt until the bytes it reads are present, so the
 * question can be repeated as more arrive. Lengths count from the function code and may exceed
 * what has been received.
 */
#include "modbus/src/protocol_options_util.hpp"

#include <bit>
#include <stdexcept>

#include <fmt/format.h>

#include "modbus/src/message.hpp"

namespace crv {

bool ProtocolOptionsUtil::isExceptionMessage(uint8_t functionCode) { return (functionCode & 0x80) != 0; }
bool ProtocolOptionsUtil::isEitMessage(uint8_t functionCode) { return functionCode == 0x2B; }
bool ProtocolOptionsUtil::isFullOdMessage(uint8_t functionCode) { return functionCode == 0x65; }
bool ProtocolOptionsUtil::isFullArrayMessage(uint8_t functionCode) { return functionCode == 0x66; }

size_t ProtocolOptionsUtil::getOptionalBytes(std::vector<uint8_t> const& bytes, size_t position) {
    const uint8_t options = bytes.at(position + 2);
    return static_cast<size_t>(std::popcount(static_cast<unsigned>(
        options & (ProtocolOptions::EncodedData | ProtocolOptions::NetworkId | ProtocolOptions::CounterByte))));
}

uint16_t ProtocolOptionsUtil::toUnsignedInt16(std::vector<uint8_t> const& bytes, size_t position) {
    if (bytes.empty()) throw std::invalid_argument("Given data empty.");
    if (bytes.size() == 1) {
        throw std::invalid_argument(fmt::format("Given data too small (min of 2 required), length is {}", bytes.size()));
    }
    // The second test catches a position on the last byte, where only half of the number is there.
    if (position >= bytes.size() || position + 1 >= bytes.size()) {
        throw std::invalid_argument(fmt::format("Given data too small (length is {}) for position {}", bytes.size(), position));
    }
    return static_cast<uint16_t>((bytes[position] << 8) | bytes[position + 1]);
}

std::optional<size_t> ProtocolOptionsUtil::getLengthOfErrorMessage(std::vector<uint8_t> const& bytes, size_t position) {
    if (bytes.size() < position + 2) return std::nullopt;
    // 0xFF here announces a 16-bit length: 81 FF 00 03 gives 4 + 3 = 7. Any other value is a
    // message of two bytes.
    if (bytes[position + 1] != 0xFF) return 2;
    if (bytes.size() < position + 4) return std::nullopt;
    return 4 + static_cast<size_t>(toUnsignedInt16(bytes, position + 2));
}

std::optional<size_t> ProtocolOptionsUtil::getLengthOfStandardMessage(std::vector<uint8_t> const& bytes, size_t position) {
    if (bytes.size() < position + 3) return std::nullopt;
    size_t k = getOptionalBytes(bytes, position);
    // Counted separately because getOptionalBytes leaves this bit out.
    if ((bytes[position + 2] & ProtocolOptions::ExtraByte) != 0) ++k;
    // The length field is the header's last two bytes. With k = 1 the header has 13 bytes, the
    // field starts at position + 11, and a value of 5 gives 18.
    const size_t header = 12 + k;
    if (bytes.size() < position + header) return std::nullopt;
    return header + static_cast<size_t>(toUnsignedInt16(bytes, position + header - 2));
}

std::optional<size_t> ProtocolOptionsUtil::getLengthOfReadOstrelProtocolMessage(std::vector<uint8_t> const& bytes,
                                                                                size_t position) {
    if (bytes.size() < position + 3) return std::nullopt;
    return static_cast<size_t>(bytes[position + 2]) + 3;
}

std::optional<size_t> ProtocolOptionsUtil::getLengthOfMessage(std::vector<uint8_t> const& bytes, size_t position) {
    if (bytes.size() < position + 2) return std::nullopt;
    const uint8_t f = bytes[position];
    if (isExceptionMessage(f)) return getLengthOfErrorMessage(bytes, position);
    if (isEitMessage(f)) return getLengthOfStandardMessage(bytes, position);
    if (isFullOdMessage(f) || isFullArrayMessage(f)) return getLengthOfReadOstrelProtocolMessage(bytes, position);
    // An unknown function code gets the same answer as too few bytes, so more data will not change
    // it.
    return std::nullopt;
}

}  // namespace crv
