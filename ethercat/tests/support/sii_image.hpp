#pragma once

// SII images for the scripted slaves: identity and mailbox words, then categories from byte 128.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ethercat/src/master/types.hpp"

namespace ecat_test {

// An SII image: identity words, then categories from byte 128.
class SiiImage {
public:
    SiiImage() {
        put16(0x08 * 2, 0x0000ABCD);
        put16(0x0A * 2, 0x1234);
        put16(0x0C * 2, 0x0002);
        put16(0x1C * 2, ECT_MBXPROT_COE);
    }
    // Identity and mailbox words as the network configuration reads them.
    void identity(uint32_t vendor, uint32_t product, uint32_t revision) {
        put32(0x08 * 2, vendor);
        put32(0x0A * 2, product);
        put32(0x0C * 2, revision);
    }
    void mailbox(uint16_t writeOffset, uint16_t writeLength, uint16_t readOffset, uint16_t readLength, uint16_t protocols) {
        put16(0x18 * 2, writeOffset);
        put16(0x19 * 2, writeLength);
        put16(0x1A * 2, readOffset);
        put16(0x1B * 2, readLength);
        put16(0x1C * 2, protocols);
    }
    void put32(size_t at, uint32_t v) {
        put16(at, static_cast<uint16_t>(v));
        put16(at + 2, static_cast<uint16_t>(v >> 16));
    }
    void put16(size_t at, uint16_t v) {
        bytes[at] = static_cast<uint8_t>(v);
        bytes[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    // Appends a category; the byte address of its type word.
    size_t add(uint16_t type, std::vector<uint8_t> data) {
        if (data.size() % 2 != 0) data.push_back(0);
        const size_t at = next;
        put16(at, type);
        put16(at + 2, static_cast<uint16_t>(data.size() / 2));
        std::memcpy(bytes.data() + at + 4, data.data(), data.size());
        next += 4 + data.size();
        put16(next, 0xFFFF);
        return at;
    }
    // The EEPROM size the header states: (value + 1) x 128 bytes; erased (0xFFFF) unless set.
    void size(uint16_t value) { put16(2 * ECT_SII_SIZE, value); }
    static std::vector<uint8_t> strings(const std::vector<std::string>& texts) {
        std::vector<uint8_t> d{static_cast<uint8_t>(texts.size())};
        for (const auto& t : texts) {
            d.push_back(static_cast<uint8_t>(t.size()));
            d.insert(d.end(), t.begin(), t.end());
        }
        return d;
    }
    // PDOs: index, sync manager, entry bit lengths.
    struct Pdo {
        uint16_t index;
        uint8_t sm;
        std::vector<uint8_t> bits;
    };
    static std::vector<uint8_t> pdos(const std::vector<Pdo>& list) {
        std::vector<uint8_t> d;
        for (const Pdo& p : list) {
            d.insert(d.end(), {static_cast<uint8_t>(p.index), static_cast<uint8_t>(p.index >> 8),
                               static_cast<uint8_t>(p.bits.size()), p.sm, 0, 0, 0, 0});
            for (uint8_t b : p.bits) d.insert(d.end(), {0x00, 0x60, 1, 0, 7, b, 0, 0});
        }
        return d;
    }

    std::vector<uint8_t> bytes = std::vector<uint8_t>(4096, 0xFF);
    size_t next = 128;
};

}  // namespace ecat_test
