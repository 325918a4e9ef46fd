#pragma once

// The host's ARP entries that this image's open bootloader links have set and that must not outlive them:
// a Modbus TCP link's borrowed address bound to its drive's MAC by a permanent entry (ArpHelper's setup), a
// REST link's address that its device id did not carry (one the link found or picked) bound the same way.
// The link's owner undoes them when the link ends (the Modbus link through ArpHelper's restore, which binds
// the drive's own address again; the REST link through restore below, which deletes the entry); a link
// still open when the end of the process begins is undone then, by an end step of this image
// (processEnd::atBegin), as its end would have undone it; the step waits for the table's lock that another
// process holds for at most KernelArpTable::END_LOCK_WAIT from the end's beginning, shared by every link. A
// killed process cannot undo them, nor can an end whose wait ran out: those entries stay until they are
// deleted by hand.

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace crv {

class BootloaderLinkEntries {
public:
    // How a noted link is undone (addresses in host order); endStep: the end's own lock wait
    // (KernelArpTable::lockAtTheEnd). It logs its own failure.
    using Undo = ResultVoid (*)(uint32_t udpAddress, uint32_t tcpAddress, std::string const& interfaceName,
                                std::vector<uint8_t> const& mac, bool endStep);

    // Notes the open link of the drive at tcpAddress (host order) on the interface, whose address udpAddress
    // (host order) is bound to mac; undo null: the Modbus link's restore (ArpHelper::restoreTcpArpEntry).
    // Once the end of the process has begun the link is undone at once instead: a link whose setup the end
    // overtook is not left behind.
    static void opened(uint32_t udpAddress, uint32_t tcpAddress, std::string const& interfaceName,
                       std::vector<uint8_t> const& mac, Undo undo = nullptr);
    // The link's owner restored it (or gave it up): nothing is left to restore at the end.
    static void closed(uint32_t udpAddress, std::string const& interfaceName);
    // The link's owner ends it: the noted link of the address on the interface is undone now and forgotten
    // (success when none is noted). One that the end of the process stopped is left to the end step.
    static ResultVoid restore(uint32_t udpAddress, std::string const& interfaceName);
    // The number of open links noted.
    static size_t count();
    // Restores every noted link and forgets it: the end step.
    static void restoreAll() noexcept;
};

}  // namespace crv
