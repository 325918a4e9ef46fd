/*
 * Recomputes the CRC of a received frame and compares it with the one the frame carries.
 */
#include "modbus/src/serial_message_disassembler.hpp"

#include <stdexcept>

#include "modbus/src/crc_helper.hpp"

namespace crv {

bool SerialMessageDisassembler::verifyCrcOfFrame(std::vector<uint8_t> const& bytes, size_t headerOffset, size_t end) {
    if (end < 2 || end > bytes.size() || headerOffset + 2 > end) {
        throw std::out_of_range("frame end outside the received bytes");
    }
    // With headerOffset 4 and end 12, the CRC covers bytes 4 to 9 and is read from 10 and 11.
    const CrcResult received(bytes[end - 1], bytes[end - 2]);
    const uint16_t crc = CrcHelper::calculateCrc16(bytes.data() + headerOffset, end - headerOffset - 2);
    return CrcHelper::compareCrcResults(CrcHelper::toCrcResult(crc), received);
}

}  // namespace crv
