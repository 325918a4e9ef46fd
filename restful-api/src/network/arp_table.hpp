#pragma once

// The kernel's IPv4 address-resolution table, seen through the REST plug-in's address types: read and
// changed through the shared kernel table access (KernelArpTable). ensureARPEntry makes a drive reachable by
// UDP without address resolution on the wire: it writes a permanent entry that binds an address of the
// interface's network to the drive's MAC, under the inter-process lock "corvane_modify_arp_table". (An entry
// written with the completed flag alone is stale to the kernel, which resolves it again on the wire once it
// is used, and so is a learned one: a bootloader that keeps no network stack at the drive's address answers
// no such resolution.)

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/network_v4.hpp>

#include "common/result.hpp"
#include "plugin-libs/network/kernel_arp_table.hpp"
#include "restful-api/src/network/network_types.hpp"

struct arpreq;

namespace spdlog {
class logger;
}

namespace crv {

class ArpTable {
public:
    // The lock and its patience are those of every plug-in that changes the table.
    static constexpr const char* ARP_LOCK_NAME = KernelArpTable::LOCK_NAME;
    static constexpr size_t ARP_LOCK_ATTEMPTS = KernelArpTable::LOCK_ATTEMPTS;
    static constexpr uint32_t ATF_COMPLETED = 0x2;
    static constexpr uint32_t ATF_PERMANENT = 0x4;

    struct ArpEntry {
        const char* device = nullptr;
        Ipv4 address;
        PhysicalAddress physicalAddress;
        uint32_t hardwareType = 0;
        uint32_t flags = 0;
    };

    // Collects the entries that pass every filter, in file order.
    struct EnumerateEntries {
        std::vector<ArpEntry> entries;
        const char* adapterFilter = nullptr;
        Ipv4 addressFilter;
        PhysicalAddress physicalAddressFilter;

        void processArpEntry(ArpEntry const& entry);
        bool filterByAdapter(ArpEntry const& entry) const;
        bool filterByIp(ArpEntry const& entry) const;
        bool filterByPhysicalAddress(ArpEntry const& entry) const;

    private:
        std::list<std::string> deviceTexts;  // the device texts of the collected entries
    };

    using Callback = ResultVoid (*)(ArpEntry const& entry, void* context);

    static ResultVoid enumerateEntries(Callback callback, void* context);
    static ResultVoid enumerateEntries(EnumerateEntries& collection);
    static ResultVoid enumerateEntriesCallback(ArpEntry const& entry, void* context);
    // 0, or EINVAL for a device name longer than 15 characters (the record is then untouched).
    static int initNativeARPEntry(arpreq& request, ArpEntry const& entry);
    // 0 or an errno value.
    static int addARPEntry(ArpEntry const& entry);
    static int delARPEntry(ArpEntry const& entry);
    // The first free host address of the network that is ordinary, not the network's own and not used.
    static bool generateIp(Ipv4& out, boost::asio::ip::network_v4 const& network, std::vector<uint32_t> const& used);
    static ResultVoid getIpv4FromPhysicalAddress(Ipv4& out, PhysicalAddress const& mac, NetworkInterface const& adapter);
    static ResultVoid getPhysicalAddressFromIpv4(PhysicalAddress& out, Ipv4 const& address, const char* adapterName);
    // Makes sure the table maps an address of the interface's network (the wanted one when given) to the
    // drive's MAC by a permanent entry; created tells whether an entry was written (also over a learned
    // entry of the same address and MAC, which the kernel would resolve again on the wire). An address that
    // the table does not bind to the drive's MAC is first probed on the wire (probeAddress), unless this
    // process may not change the table (the kernel's refusal of the change answers then): one that another
    // device answers is not written, a wanted one failing with "Another device uses the same IP address.",
    // a free one being looked for further, at most PICK_ADDRESSES addresses and none begun once PICK_WAIT_MS
    // have passed since the first probe ("IP address generation failed."). The table's lock is held while
    // the table is read and changed, never during a probe: each change is decided on the table as it is
    // then, so that two processes that pick at once never bind one address to two MACs. picked (may be
    // null) tells whether the address was chosen here (a reusable entry's or a generated one) rather than
    // wanted or found in the drive's entry.
    static ResultVoid ensureARPEntry(bool& created, Ipv4& wanted, PhysicalAddress const& mac,
                                     NetworkInterface const& adapter, bool* picked = nullptr);
    // Fails as ensureARPEntry does for a wanted address, with "Another device uses the same IP address.",
    // where the table binds the address to another device than the MAC's; only reads the table (no lock,
    // no right beyond reading).
    static ResultVoid refuseOtherBinding(Ipv4 const& address, PhysicalAddress const& mac,
                                         NetworkInterface const& adapter);
    // How long the probe waits for a device to answer one datagram to an address, on the framework clock,
    // and how many datagrams it sends at most.
    static constexpr uint64_t PROBE_WAIT_MS = 500;
    static constexpr size_t PROBE_DATAGRAMS = 3;
    // The bounds of the pick of a free address: how many addresses it probes at most, and after how long
    // (on the framework clock, from its first probe) it begins no further probe. A network on which some
    // device answers every address (a router's proxy ARP) has no free one to find.
    static constexpr size_t PICK_ADDRESSES = 16;
    static constexpr uint64_t PICK_WAIT_MS = 2000;
    // The MAC of the device that answers at the address on the interface, empty when none does within
    // PROBE_WAIT_MS: an empty datagram to the address's discard port makes the kernel resolve the address,
    // as it does for any program that sends there, and the entry it completes names the answering MAC (a
    // permanent entry that appears meanwhile names the MAC it binds). When the entry that a datagram made goes
    // before an answer is seen (another process's probe of the address deleted it), the datagram goes out
    // again, at most PROBE_DATAGRAMS in all, each waited for PROBE_WAIT_MS from its send. The probe
    // takes no lock while it waits; at its end it deletes, under the table's lock, what the resolution of
    // the address left when the table held no entry of the address as its datagram last went out: an entry
    // that is not permanent (no resolution writes one), so that nothing of the probe stays and the datagram,
    // held while the address is resolved, goes nowhere else. Fails with the end's stop, and when the table
    // cannot be read or no datagram socket can be had.
    static ResultVoid probeAddress(PhysicalAddress& answered, Ipv4 const& address, NetworkInterface const& adapter);
    // Deletes the permanent entry that binds the address to the MAC on the interface, under the table's
    // inter-process lock (endStep: the end's own lock wait, KernelArpTable::lockAtTheEnd); success when the
    // table holds none (another binding of the address is left alone). Failures are logged at error level.
    static ResultVoid releaseARPEntry(Ipv4 const& address, PhysicalAddress const& mac, std::string const& interfaceName,
                                      bool endStep);

    static const std::shared_ptr<spdlog::logger>& logger;
};

}  // namespace crv
