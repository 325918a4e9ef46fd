#pragma once

// The kernel's neighbour table as the tests of a drive's bootloader link read it: the entries of one MAC,
// and addresses in the host order that the link's code takes.

#include <arpa/inet.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "common/platform_paths.hpp"

namespace crv::test {

inline uint32_t hostOrder(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return ntohl(address.s_addr);
}

// "address device flags" of every entry of the MAC, in table order.
inline std::vector<std::string> entriesOf(const std::string& mac) {
    std::ifstream table(paths::path(paths::Location::Proc, "net/arp"));
    std::vector<std::string> out;
    std::string address, type, flags, hardware, mask, device;
    std::string heading;
    std::getline(table, heading);
    while (table >> address >> type >> flags >> hardware >> mask >> device) {
        if (hardware == mac) out.push_back(address + " " + device + " " + flags);
    }
    return out;
}

}  // namespace crv::test
