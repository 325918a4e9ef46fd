/*
 * Defines the interface identifiers, compares them and writes them as text. The hex helper below
 * serves every text conversion, and castIIDToString supplies the identifier in runFactoryCall's
 * log prefix.
 */
#include "common/cvcomiid.hpp"

#include <cstring>

namespace {

// The array type demands six characters plus the terminator, so shorter tags spell out their
// zeros. "fnbifd" becomes the bytes C0 66 6E 62 69 66 64 46.
constexpr IID systemIid(const char (&tag)[7]) {
    return IID{0x51766B5Au,
               0x7A68u,
               0x7462u,
               {0xC0, static_cast<uint8_t>(tag[0]), static_cast<uint8_t>(tag[1]), static_cast<uint8_t>(tag[2]),
                static_cast<uint8_t>(tag[3]), static_cast<uint8_t>(tag[4]), static_cast<uint8_t>(tag[5]), 0x46}};
}

}  // namespace

extern "C" {
const IID IID_IUnknown = {0x00000000u, 0x0000u, 0x0000u, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IFunctionBinder = systemIid("fnbifd");
const IID IID_IMicrosecondTimers = systemIid("ustm\0\0");
const IID IID_IPosixMicrosecondTimers = systemIid("ustmlx");
const IID IID_INetworkAdapters = systemIid("NICS\0\0");
const IID IID_IEnumNetworkAdapters = systemIid("NICS_T");
const IID IID_ISocket = systemIid("socket");
const IID IID_IEthernetSocket = systemIid("ethskt");

bool IsSameGUID(const IID* a, const IID* b) {
    if (a == nullptr || b == nullptr) return a == b;
    // Comparing raw bytes works because the fields fill all 16 bytes without padding.
    return std::memcmp(a, b, sizeof(IID)) == 0;
}
}

namespace crv {
namespace {

void appendHex(std::string& text, uint32_t value, int digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    // Highest digit first: 0x7A68 with 4 digits uses shifts 12, 8, 4 and 0. Bits above the
    // requested digits are dropped.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) text.push_back(kDigits[(value >> shift) & 0xFu]);
}

}  // namespace

std::string castIntToHex(uint8_t value) {
    std::string text;
    appendHex(text, value, 2);
    return text;
}

std::string castIntToHex(uint16_t value) {
    std::string text;
    appendHex(text, value, 4);
    return text;
}

std::string castIIDToString(const IID& iid) {
    std::string text;
    // Covers the 32 digits, three dashes and two braces.
    text.reserve(38);
    text.push_back('{');
    appendHex(text, iid.Data1, 8);
    text.push_back('-');
    appendHex(text, iid.Data2, 4);
    text.push_back('-');
    appendHex(text, iid.Data3, 4);
    text.push_back('-');
    for (uint8_t byte : iid.Data4) appendHex(text, byte, 2);
    text.push_back('}');
    return text;
}

}  // namespace crv
