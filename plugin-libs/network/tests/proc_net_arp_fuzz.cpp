// Any text as the kernel's "/proc/net/arp": every line through the shared line scanner and the ARP
// helper's field splitter. The scanner answers 0 to 6 fields and keeps every text within its buffer; the
// splitter's fields hold no blank and an index past the last field is empty.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin-libs/network/arp_helper.hpp"
#include "plugin-libs/network/kernel_arp_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace crv;
    static const ArpHelper helper(0, "lo", {});
    const std::string table(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (at < table.size()) {
        size_t end = table.find('\n', at);
        if (end == std::string::npos) end = table.size();
        // The reader hands lines of at most one buffer to the scanner, terminated.
        std::string line = table.substr(at, std::min(end - at + 1, KernelArpTable::LINE_SIZE - 1));
        line = line.substr(0, line.find('\0'));
        KernelArpTable::Line scanned;
        const int fields = KernelArpTable::parseLine(line.c_str(), scanned);
        if (fields < 0 || fields > 6) std::abort();
        if (std::strlen(scanned.address) >= sizeof scanned.address ||
            std::strlen(scanned.hardwareAddress) >= sizeof scanned.hardwareAddress ||
            std::strlen(scanned.mask) >= sizeof scanned.mask || std::strlen(scanned.device) >= sizeof scanned.device)
            std::abort();
        for (uint8_t index = 0; index < 8; ++index) {
            const std::string field = helper.getField(line, index);
            if (field.find(' ') != std::string::npos) std::abort();
        }
        if (!helper.getField(line, 200).empty() && line.size() < 400) std::abort();
        at = end + 1;
    }
    return 0;
}
