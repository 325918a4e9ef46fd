/*
 * Converts between bytes and the texts the drive's HTTP interface carries. Hexadecimal is read
 * back digit by digit through evalHexCharValue, and both throw helpers carry the same text, so
 * callers tell overflow from bad digits by exception type. encodeBase64 cuts its input into groups
 * for base64Array3ToArray4 and looks the resulting indices up in kAlphabet.
 */
#include "restful-api/src/rest-library/str_utils.hpp"

#include <cctype>
#include <stdexcept>

namespace crv {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

void StrUtils::throwConvertError() { throw std::runtime_error(CONVERT_ERROR_TEXT); }

void StrUtils::throwOverflowError() { throw std::overflow_error(CONVERT_ERROR_TEXT); }

uint8_t StrUtils::evalHexCharValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    throwConvertError();
}

uint8_t StrUtils::castHexPairToByte(const char* pair) {
    if (pair == nullptr) throwConvertError();
    // The first digit is checked before pair[1] is read, so an empty string throws at its
    // terminator. "A3" gives 10 * 16 + 3 = 163.
    const uint8_t high = evalHexCharValue(pair[0]);
    return static_cast<uint8_t>(high * 16 + evalHexCharValue(pair[1]));
}

void StrUtils::trimRight(std::string& text) {
    size_t end = text.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    text.erase(end);
}

void StrUtils::base64Array3ToArray4(uint8_t out[4], const uint8_t in[3]) {
    out[0] = static_cast<uint8_t>((in[0] & 0xFC) >> 2);
    out[1] = static_cast<uint8_t>(((in[0] & 0x03) << 4) | ((in[1] & 0xF0) >> 4));
    out[2] = static_cast<uint8_t>(((in[1] & 0x0F) << 2) | ((in[2] & 0xC0) >> 6));
    out[3] = static_cast<uint8_t>(in[2] & 0x3F);
}

std::string StrUtils::encodeBase64(const uint8_t* data, size_t length) {
    std::string text;
    if (data == nullptr || length == 0) return text;
    text.reserve(4 * ((length + 2) / 3));
    uint8_t in[3];
    uint8_t out[4];
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        base64Array3ToArray4(out, data + i);
        for (uint8_t index : out) text += kAlphabet[index];
    }
    const size_t rest = length - i;
    // One or two bytes are left over. They are zero-filled to a group, and only rest + 1
    // characters count: the single byte 0x4D gives indices 19 and 16, hence "TQ==".
    if (rest != 0) {
        in[0] = data[i];
        in[1] = rest > 1 ? data[i + 1] : 0;
        in[2] = 0;
        base64Array3ToArray4(out, in);
        for (size_t k = 0; k < rest + 1; ++k) text += kAlphabet[out[k]];
        text.append(3 - rest, '=');
    }
    return text;
}

}  // namespace crv
