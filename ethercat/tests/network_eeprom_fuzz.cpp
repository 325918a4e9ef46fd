// Fuzz target of the network runtime's SII EEPROM read (readEeprom) against a slave whose EEPROM image,
// item size and answers come from the input:
//   byte 0      bit 0: 8-byte items; bits 1-2: reads the slave leaves unacknowledged; bit 3: the EEPROM
//               is with the slave's PDI before the read; bit 4: a read up to the end of the EEPROM when
//               byte 3 asks for none and the image states at most 8 KiB, else 1 unit (a read of 64 KiB is
//               slow; the end of the address space is reached with a count as well)
//   bytes 1-2   the byte address read from (little-endian)
//   byte 3      32-bit units asked for (bits 0-3)
//   byte 4      n, then n bytes that change the answers to the first n frames, one each: bit 0 loses the
//               answer, bit 1 clears the working counters, bit 2 sets the busy bit and bit 3 an error bit of
//               every EEPROM status word read, bit 4 flips the first data byte of every datagram
//   the rest    the EEPROM image (0xFF behind it)
// The read ends with a status (a failure with its text) and never hands back more units than were asked
// for or than lie between the address and the end of the EEPROM (a failure keeps those read before it).
// When no answer was changed, a read that succeeds hands back exactly the image's bytes, every unit asked
// for that the EEPROM holds, and the EEPROM goes back to the owner it had.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ethercat/tests/support/network_fuzz_world.hpp"

using ecat_test::Frame;
using ecat_test::NetworkFuzzWorld;

namespace {

// A check that fails ends the run (the fuzzer's stack trace names the check).
void expect(bool condition) {
    if (!condition) std::abort();
}

uint16_t get16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }

// Changes one answer frame as its fault byte says.
void change(Frame& answer, uint8_t fault) {
    if ((fault & 1) != 0) {
        answer.clear();
        return;
    }
    for (size_t at = 16; at + 12 <= answer.size();) {
        uint8_t* d = answer.data() + at;
        const uint16_t lengthWord = get16(d + 6);
        const uint16_t length = lengthWord & 0x07FF;
        if (at + 12 + length > answer.size()) break;
        uint8_t* payload = d + 10;
        const uint16_t ado = get16(d + 4);
        const bool statusRead = (d[0] == EC_CMD_APRD || d[0] == EC_CMD_FPRD) && ado <= 0x0502 && ado + length >= 0x0504;
        if (statusRead) {
            uint8_t* high = payload + (0x0503 - ado);
            if ((fault & 4) != 0) *high |= 0x80;
            if ((fault & 8) != 0) *high |= 0x08;
        }
        if ((fault & 16) != 0 && length > 0) payload[0] ^= 0xFF;
        if ((fault & 2) != 0) payload[length] = payload[length + 1] = 0;
        if ((lengthWord & 0x8000) == 0) break;
        at += 12 + length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    NetworkFuzzWorld& w = NetworkFuzzWorld::instance("fuzzeep0", 10000);
    const uint8_t flags = data[0];
    const uint16_t byteAddress = get16(data + 1);
    const size_t faultCount = std::min<size_t>(data[4], size - 5);
    const uint8_t* faults = data + 5;
    const std::vector<uint8_t> image(data + 5 + faultCount, data + size);
    // The slave's EEPROM as the size word of its image states it (0x7C, in 128-byte steps), no further than
    // a byte address reaches.
    auto byteAt = [&image](size_t at) { return at < image.size() ? image[at] : uint8_t{0xFF}; };
    const size_t stated = (static_cast<size_t>(byteAt(0x7C) | byteAt(0x7D) << 8) + 1) * 128;
    const size_t end = std::min<size_t>(stated, 0x10000);
    const size_t asked = data[3] & 0x0F;
    const size_t units = asked != 0 || ((flags & 0x10) != 0 && stated <= 0x2000) ? asked : 1;

    ecat_test::SimSlave& slave = w.slave();
    slave.eeprom = image;
    slave.eightByteSii = (flags & 1) != 0;
    slave.missingAcks = (flags >> 1) & 3;
    slave.put16(0x0502, 0);
    const uint8_t owner = (flags & 8) != 0 ? 1 : 0;
    w.entry().eepromAtPdi = owner;
    size_t frame = 0;
    w.tamper = [&frame, faults, faultCount](Frame& answer) {
        if (frame < faultCount) change(answer, faults[frame]);
        ++frame;
    };

    std::vector<uint32_t> words(units, 0xA5A5A5A5);
    const rt::Status status = w.network().readEeprom(words, 1, byteAddress);
    w.tamper = nullptr;
    expect(status.ok() == status.message.empty());
    // A read that fails on the way keeps the units read before the failure.
    if (units > 0) expect(words.size() <= units);
    const size_t first = byteAddress & ~size_t{1};
    expect(words.empty() || first + 4 * words.size() <= end || faultCount > 0);
    if (faultCount == 0 && status.ok()) {
        // Every unit asked for that lies inside the EEPROM, whatever the item size (with 8-byte items an
        // odd count of units ends inside an item).
        size_t expected = first < end ? (end - first) / 4 : 0;
        if (units > 0) expected = std::min(expected, units);
        expect(words.size() == expected);
        for (size_t i = 0; i < words.size(); ++i) {
            uint32_t expected = 0;
            for (size_t b = 0; b < 4; ++b) expected |= static_cast<uint32_t>(byteAt(first + 4 * i + b)) << (8 * b);
            expect(words[i] == expected);
        }
    }
    if (faultCount == 0) expect(w.entry().eepromAtPdi == owner);
    return 0;
}
