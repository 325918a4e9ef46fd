#pragma once

// The text conversions of the drive's HTTP interface: fixed-width upper-case hexadecimal for paths,
// bodies and addresses, hexadecimal answers back to bytes and numbers, trailing white-space removal and
// Base64 for file portions and byte-array writes. Every conversion failure throws, so that a malformed
// answer can be handled as one exception.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace crv {

class StrUtils {
public:
    // "The value cannot be converted to the specified type."
    static constexpr char CONVERT_ERROR_TEXT[] = "The value cannot be converted to the specified type.";

    // Upper-case hexadecimal, zero-filled to two digits per byte of T (an 8-bit value as a number).
    template <typename T>
    static std::string castIntToHex(T value) {
        static_assert(std::is_unsigned_v<T>, "unsigned integer types only");
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string text(2 * sizeof(T), '0');
        uint64_t v = static_cast<uint64_t>(value);
        for (size_t i = text.size(); i-- > 0;) {
            text[i] = digits[v & 0xF];
            v >>= 4;
        }
        return text;
    }

    // A text of 2, 4, 8 or 16 hexadecimal digits (either case), most significant byte first. Throws
    // std::runtime_error for another length or a non-digit, std::overflow_error when the value does not
    // fit T (for int64_t: a 16-digit text whose first digit is 8 or above).
    template <typename T>
    static T castHexToInt(std::string const& text) {
        static_assert(std::is_integral_v<T>, "integer types only");
        const size_t n = text.size();
        if (n != 2 && n != 4 && n != 8 && n != 16) throwConvertError();
        T value = 0;
        for (size_t i = 0; i < n; i += 2) {
            const uint8_t byte = castHexPairToByte(text.data() + i);
            if (i != 0 && (static_cast<uint64_t>(value) >> (8 * sizeof(T) - 8)) != 0) throwOverflowError();
            value = static_cast<T>((static_cast<uint64_t>(value) << 8) | byte);
            if constexpr (std::is_signed_v<T>) {
                if (value < 0) throwOverflowError();
            }
        }
        return value;
    }

    // Two hexadecimal characters to a byte; a null pointer or a non-digit throws the conversion error.
    static uint8_t castHexPairToByte(const char* pair);
    // '0'-'9', 'a'-'f', 'A'-'F' to 0..15; anything else throws the conversion error.
    static uint8_t evalHexCharValue(char c);
    // Removes trailing white space (isspace) in place.
    static void trimRight(std::string& text);
    // One Base64 group: 3 input bytes to 4 alphabet indices.
    static void base64Array3ToArray4(uint8_t out[4], const uint8_t in[3]);
    // RFC 4648 Base64 with "=" padding and no line breaks.
    static std::string encodeBase64(const uint8_t* data, size_t length);
    [[noreturn]] static void throwConvertError();
    [[noreturn]] static void throwOverflowError();
};

}  // namespace crv
