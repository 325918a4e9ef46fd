/*
 * Turns a MAC text into six bytes, pair by pair from the left. Faults are thrown inside as text
 * pointers and leave parseMacAddress as error results, whereas a direct caller of parseHexDigit
 * gets the throw itself.
 */
#include "plugin-libs/network/mac_parser.hpp"

#include <exception>
#include <vector>

namespace crv {

namespace {
constexpr const char* kNotHex = "Not a hex digit";
constexpr const char* kBadLength = "Invalid MAC string length";
constexpr const char* kBadSeparator = "invalid separator";
}  // namespace

int MacParser::parseHexDigit(std::string::const_iterator digit) {
    const char c = *digit;
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw kNotHex;
}

ResultArrayByte MacParser::parseMacAddress(std::string text) {
    try {
        // Six digit pairs and five separators make 17; the fixed offsets below rely on this check
        // to stay inside the text.
        if (text.size() != 17) throw kBadLength;
        std::vector<uint8_t> bytes;
        bytes.reserve(6);
        for (size_t pair = 0; pair < 6; ++pair) {
            const auto at = text.cbegin() + static_cast<std::ptrdiff_t>(3 * pair);
            const int high = parseHexDigit(at);
            const int low = parseHexDigit(at + 1);
            bytes.push_back(static_cast<uint8_t>(high * 16 + low));
            // The last pair, at offsets 15 and 16, has no separator after it. Each separator is
            // checked alone, so a mix of '-' and ':' passes.
            if (pair < 5) {
                const char separator = *(at + 2);
                if (separator != '-' && separator != ':') throw kBadSeparator;
            }
        }
        return ResultArrayByte(bytes);
    } catch (const char* message) {
        return ResultArrayByte(CrvErrorCode::InvalidArguments, message);
    } catch (const std::exception& e) {
        return ResultArrayByte(CrvErrorCode::GeneralError, e.what());
    }
}

}  // namespace crv
