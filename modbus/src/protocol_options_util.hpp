#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace crv {

// How long a response PDU is, told from its first bytes. Each rule takes the bytes received so far and
// the position of the function code in them, and answers the PDU length once those bytes determine it.
class ProtocolOptionsUtil {
public:
    static bool isExceptionMessage(uint8_t functionCode);
    static bool isEitMessage(uint8_t functionCode);
    static bool isFullOdMessage(uint8_t functionCode);
    static bool isFullArrayMessage(uint8_t functionCode);
    // Set bits among EncodedData, NetworkId and CounterByte of the options byte at position + 2
    // (std::out_of_range when it is not there).
    static size_t getOptionalBytes(std::vector<uint8_t> const& bytes, size_t position);
    // Big-endian 16 bits at position (std::invalid_argument when they are not there).
    static uint16_t toUnsignedInt16(std::vector<uint8_t> const& bytes, size_t position);

    static std::optional<size_t> getLengthOfErrorMessage(std::vector<uint8_t> const& bytes, size_t position);
    static std::optional<size_t> getLengthOfStandardMessage(std::vector<uint8_t> const& bytes, size_t position);
    static std::optional<size_t> getLengthOfReadOstrelProtocolMessage(std::vector<uint8_t> const& bytes, size_t position);
    static std::optional<size_t> getLengthOfMessage(std::vector<uint8_t> const& bytes, size_t position);
};

}  // namespace crv
