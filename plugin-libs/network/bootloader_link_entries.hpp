#pragma once

// The host's ARP entries that this image's open bootloader links have set: each link's borrowed address
// bound to its drive's MAC by a permanent entry (ArpHelper's setup). The link's owner restores the drive's
// own entry when the link ends (ArpHelper's restore); a link still open when the end of the process begins
// is restored then, by an end step of this image (processEnd::atBegin), as its disconnect would have
// restored it; the step waits for the table's lock that another process holds for at most
// KernelArpTable::END_LOCK_WAIT from the end's beginning, shared by every link. A killed process cannot
// restore, nor can an end whose wait ran out: those links' entries stay until they are deleted by hand.

#include <cstdint>
#include <string>
#include <vector>

namespace crv {

class BootloaderLinkEntries {
public:
    // Notes the open link of the drive at tcpAddress (host order) on the interface, whose borrowed address
    // udpAddress (host order) is bound to mac. Once the end of the process has begun the link is restored at
    // once instead: a link whose setup the end overtook is not left behind.
    static void opened(uint32_t udpAddress, uint32_t tcpAddress, std::string const& interfaceName,
                       std::vector<uint8_t> const& mac);
    // The link's owner restored it (or gave it up): nothing is left to restore at the end.
    static void closed(uint32_t udpAddress, std::string const& interfaceName);
    // The number of open links noted.
    static size_t count();
    // Restores every noted link and forgets it: the end step.
    static void restoreAll() noexcept;
};

}  // namespace crv
