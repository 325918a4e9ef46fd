#pragma once

#include <string>

#include "common/result.hpp"

namespace crv {

// A drive's MAC text ("00:1a:2b:3c:4d:5e" or with '-') to its six bytes.
class MacParser {
public:
    // Six bytes, or InvalidArguments with "Invalid MAC string length", "Not a hex digit" or
    // "invalid separator" (the first fault from the left decides).
    static ResultArrayByte parseMacAddress(std::string text);
    // 0 to 15; any other character raises the text "Not a hex digit".
    static int parseHexDigit(std::string::const_iterator digit);
};

}  // namespace crv
