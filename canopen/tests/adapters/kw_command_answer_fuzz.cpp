// The KW adapter's command-answer lines on arbitrary input: a line either carries no number or gives a
// number and an answer that is the rest of the line; an answer line the adapter would write reads back
// as written.

#include <cstddef>
#include <cstdint>
#include <string>

#include "canopen/src/adapters/kw_can_hw_adapter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line = "[" + std::string(reinterpret_cast<const char*>(data), size);
    const auto parsed = crv::KwCanHwAdapter::parseCommandAnswer(line);
    if (!parsed) return 0;
    if (parsed->answer.size() >= line.size()) __builtin_trap();
    if (line.compare(line.size() - parsed->answer.size(), std::string::npos, parsed->answer) != 0) __builtin_trap();
    // The adapter's own form of an answer to that command number.
    const auto number = static_cast<uint32_t>(parsed->sequenceNumber);
    const std::string echoed = "[" + std::to_string(number) + "]" + parsed->answer;
    const auto back = crv::KwCanHwAdapter::parseCommandAnswer(echoed);
    if (!back || back->sequenceNumber != parsed->sequenceNumber || !back->closed || back->answer != parsed->answer) {
        __builtin_trap();
    }
    return 0;
}
