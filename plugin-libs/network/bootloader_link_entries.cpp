#include "plugin-libs/network/bootloader_link_entries.hpp"

#include <algorithm>
#include <mutex>

#include <spdlog/spdlog.h>

#include "common/process_end.hpp"
#include "plugin-libs/network/arp_helper.hpp"

namespace crv {

namespace {

struct Link {
    uint32_t udpAddress;
    uint32_t tcpAddress;
    std::string interfaceName;
    std::vector<uint8_t> mac;
};

struct State {
    std::mutex lock;
    std::vector<Link> links;
};

// Never destroyed: the end step runs among the exit's handlers.
State& state() {
    static auto* const links = new State();
    return *links;
}

// The end's restore: it waits for the table's lock within the end's bound.
void restore(Link const& link) {
    ArpHelper arp(link.tcpAddress, link.interfaceName, link.mac);
    const ResultVoid restored = arp.restoreTcpArpEntry(/*endStep=*/true);
    if (restored.hasError()) {
        ArpHelper::logger->error("The ARP entry of the bootloader link of {} could not be restored: {}",
                                 arp.byteIPv4AddressToStringIPv4Address(link.tcpAddress), restored.getError());
    }
}

}  // namespace

void BootloaderLinkEntries::opened(uint32_t udpAddress, uint32_t tcpAddress, std::string const& interfaceName,
                                   std::vector<uint8_t> const& mac) {
    State& links = state();
    std::lock_guard<std::mutex> guard(links.lock);
    const Link link{udpAddress, tcpAddress, interfaceName, mac};
    if (processEnd::begun()) {
        restore(link);
        return;
    }
    (void)processEnd::atBegin(&BootloaderLinkEntries::restoreAll);
    links.links.push_back(link);
}

void BootloaderLinkEntries::closed(uint32_t udpAddress, std::string const& interfaceName) {
    State& links = state();
    std::lock_guard<std::mutex> guard(links.lock);
    links.links.erase(std::remove_if(links.links.begin(), links.links.end(),
                                     [&](Link const& link) {
                                         return link.udpAddress == udpAddress && link.interfaceName == interfaceName;
                                     }),
                      links.links.end());
}

size_t BootloaderLinkEntries::count() {
    State& links = state();
    std::lock_guard<std::mutex> guard(links.lock);
    return links.links.size();
}

void BootloaderLinkEntries::restoreAll() noexcept {
    try {
        State& links = state();
        std::lock_guard<std::mutex> guard(links.lock);
        for (Link const& link : links.links) restore(link);
        links.links.clear();
    } catch (...) {
    }
}

}  // namespace crv
