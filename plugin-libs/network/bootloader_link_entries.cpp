/*
 * Keeps one table for the whole process of links still to be undone, each stored with the function
 * that undoes it. A link enters through opened and leaves through closed, which drops it without
 * an undo, or through restore, which undoes it first. What remains is undone by restoreAll when
 * the process ends. One mutex guards the table and stays held while an undo function runs, so such
 * a function must not call back into this class.
 */
#include "plugin-libs/network/bootloader_link_entries.hpp"

#include <algorithm>
#include <mutex>

#include <spdlog/spdlog.h>

#include "common/process_end.hpp"
#include "plugin-libs/network/arp_helper.hpp"

namespace crv {

namespace {

// udpAddress and interfaceName together identify a link; the other fields are just handed to its
// undo function.
struct Link {
    uint32_t udpAddress;
    uint32_t tcpAddress;
    std::string interfaceName;
    std::vector<uint8_t> mac;
    BootloaderLinkEntries::Undo undo;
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

// The Modbus link's restore: the drive's own address bound to its MAC again.
ResultVoid restoreTcpEntry(uint32_t, uint32_t tcpAddress, std::string const& interfaceName,
                           std::vector<uint8_t> const& mac, bool endStep) {
    ArpHelper arp(tcpAddress, interfaceName, mac);
    const ResultVoid restored = arp.restoreTcpArpEntry(endStep);
    if (restored.hasError()) {
        ArpHelper::logger->error("The ARP entry of the bootloader link of {} could not be restored: {}",
                                 arp.byteIPv4AddressToStringIPv4Address(tcpAddress), restored.getError());
    }
    return restored;
}

ResultVoid undo(Link const& link, bool endStep) {
    return link.undo(link.udpAddress, link.tcpAddress, link.interfaceName, link.mac, endStep);
}

bool sameLink(Link const& link, uint32_t udpAddress, std::string const& interfaceName) {
    return link.udpAddress == udpAddress && link.interfaceName == interfaceName;
}

}  // namespace

void BootloaderLinkEntries::opened(uint32_t udpAddress, uint32_t tcpAddress, std::string const& interfaceName,
                                   std::vector<uint8_t> const& mac, Undo how) {
    State& links = state();
    std::lock_guard<std::mutex> guard(links.lock);
    const Link link{udpAddress, tcpAddress, interfaceName, mac, how != nullptr ? how : &restoreTcpEntry};
    // Checked under the lock that restoreAll takes: a restoreAll starting meanwhile waits until
    // the link is in the table.
    if (processEnd::begun()) {
        (void)undo(link, /*endStep=*/true);
        return;
    }
    (void)processEnd::atBegin(&BootloaderLinkEntries::restoreAll);
    // Duplicates are not looked for: the same address and interface noted twice makes two entries.
    // closed drops both, restore undoes and drops the first.
    links.links.push_back(link);
}

void BootloaderLinkEntries::closed(uint32_t udpAddress, std::string const& interfaceName) {
    State& links = state();
    std::lock_guard<std::mutex> guard(links.lock);
    std::erase_if(links.links, [&](Link const& link) { return sameLink(link, udpAddress, interfaceName); });
}

ResultVoid BootloaderLinkEntries::restore(uint32_t udpAddress, std::string const& interfaceName) {
    State& links = state();
    std::lock_guard<std::mutex> guard(links.lock);
    auto const found = std::find_if(links.links.begin(), links.links.end(),
                                    [&](Link const& link) { return sameLink(link, udpAddress, interfaceName); });
    if (found == links.links.end()) return ResultVoid();
    // Once the end has begun, its step waits for this one, which waits for the table's lock as the end does.
    const ResultVoid restored = undo(*found, processEnd::begun());
    // A link whose undo failed for another reason than the end's stop is dropped too, so it is not
    // tried again.
    if (!processEnd::isStop(restored)) links.links.erase(found);
    return restored;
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
        // An error result is discarded so that the remaining links still get their turn.
        for (Link const& link : links.links) (void)undo(link, /*endStep=*/true);
        links.links.clear();
    } catch (...) {
    }
}

}  // namespace crv
