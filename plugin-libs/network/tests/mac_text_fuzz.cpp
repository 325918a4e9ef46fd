// Any text as a drive's MAC address: the MAC parser and the ARP helper's parser answer a result for every
// text, a parsed MAC has six bytes, and the text form of parsed bytes parses back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "plugin-libs/network/arp_helper.hpp"
#include "plugin-libs/network/mac_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace crv;
    const std::string text(reinterpret_cast<const char*>(data), size);
    static const ArpHelper helper(0, "lo", {});
    ResultArrayByte parsed = MacParser::parseMacAddress(text);
    if (!parsed.hasError()) {
        if (parsed.getResult().size() != 6) std::abort();
        ResultArrayByte again = MacParser::parseMacAddress(helper.byteMACAddressToString(parsed.getResult()));
        if (again.hasError() || again.getResult() != parsed.getResult()) std::abort();
    }
    uint8_t out[6] = {1, 2, 3, 4, 5, 6};
    const std::string terminated = text.substr(0, text.find('\0'));
    if (helper.mac_aton(terminated.c_str(), out) == 0) {
        uint8_t back[6] = {};
        const std::string printed = helper.byteMACAddressToString(std::vector<uint8_t>(out, out + 6));
        if (helper.mac_aton(printed.c_str(), back) != 0 || std::vector<uint8_t>(out, out + 6) != std::vector<uint8_t>(back, back + 6))
            std::abort();
    }
    return 0;
}
