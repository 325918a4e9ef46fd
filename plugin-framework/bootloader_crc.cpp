/*
 * Updates a caller-held CRC-32 through a 256-entry table built on first use, so data may arrive in
 * pieces if the same crc is passed on.
 */
#include "plugin-framework/bootloader_crc.hpp"

#include <mutex>

namespace crv {

uint32_t BootloaderCRC::crc32tab[256];
bool BootloaderCRC::crc32tabInitialized = false;

namespace {
std::once_flag crcTableOnce;
}

void BootloaderCRC::crc32Init() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 0x80000000U) != 0 ? (value << 1) ^ POLYNOMIAL : value << 1;
        }
        crc32tab[i] = value;
    }
    crc32tabInitialized = true;
}

void BootloaderCRC::calculateCRC(uint32_t& crc, uint8_t const* data, size_t length) {
    // Threads that arrive together wait here until the table is complete.
    std::call_once(crcTableOnce, crc32Init);
    if (data == nullptr) return;
    for (size_t i = 0; i < length; ++i) {
        crc = ((crc << 8) | data[i]) ^ crc32tab[crc >> 24];
    }
}

}  // namespace crv
