#pragma once

#include <cstddef>
#include <cstdint>

namespace crv {

// CRC-32 over bootloader data: polynomial 0x04C11DB7, most significant bit first, no reflection and no
// final XOR. For the data of a version 0x0300 block the starting value is 0x12345678.
class BootloaderCRC {
public:
    static constexpr uint32_t POLYNOMIAL = 0x04C11DB7;
    static constexpr uint32_t BLOCK_V0300_START_VALUE = 0x12345678;

    // Updates crc byte by byte: crc = ((crc << 8) | byte) ^ table[crc >> 24].
    static void calculateCRC(uint32_t& crc, uint8_t const* data, size_t length);

private:
    static void crc32Init();

    static uint32_t crc32tab[256];
    static bool crc32tabInitialized;
};

}  // namespace crv
