#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace crv {

// The two CRC bytes of a frame: first the CRC's high byte (a frame's last byte), then its low byte.
using CrcResult = std::pair<uint8_t, uint8_t>;

// The Modbus CRC-16 (CRC-16/MODBUS), table-driven.
class CrcHelper {
public:
    // The CRC with its bytes swapped: the more significant byte is the CRC's low byte, so written most
    // significant byte first the value gives the bytes in the order a frame carries them. 0xFFFF for no bytes.
    static uint16_t calculateCrc16(uint8_t const* bytes, size_t count);
    static bool compareCrcResults(CrcResult const& a, CrcResult const& b);
    static bool checkCrc16(uint8_t const* bytes, size_t count, CrcResult const& expected);
    // calculateCrc16's value as a CrcResult (least significant byte first).
    static CrcResult toCrcResult(uint16_t value);

    static const uint8_t crcTableHighBytes[256];
    static const uint8_t crcTableLowBytes[256];
};

}  // namespace crv
