/*
 * Gives a network drive a second IPv4 address by writing permanent entries for its MAC into the
 * host's ARP table, and later puts the table back. Text lines of the table supply what is already
 * bound, ping supplies which address of the subnet is silent, and arpRequest carries the resulting
 * change to the kernel. Setup and probe share bindUdpAddress; a probe must be followed by keep or
 * drop, and restore ends the link. These public steps take the table's inter-process lock
 * themselves, whereas doSetArpEntry, doDeleteArpEntry and deleteEntriesExcept rely on a caller
 * that holds it. Addresses are kept in host order for arithmetic and text, and in network order
 * for the kernel.
 */
#include "plugin-libs/network/arp_helper.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/ether.h>
#include <netinet/in.h>
#include <ifaddrs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/inter_process_lock.hpp"
#include "common/logger.hpp"
#include "common/platform_paths.hpp"
#include "common/process_end.hpp"
#include "plugin-libs/network/kernel_arp_table.hpp"
#include "plugin-libs/network/pinger.hpp"

namespace crv {

const std::shared_ptr<spdlog::logger>& ArpHelper::logger = cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS);

namespace {

// Relative to the Proc location, so both readers of the text table and the error messages resolve
// it through paths::path.
const char kArpTable[] = "net/arp";

// Logs the text and returns it in the result, so a caller that passes the result on unchanged need
// not log it again.
ResultVoid failure(CrvErrorCode code, std::string const& text) {
    ArpHelper::logger->error(text);
    return ResultVoid(code, text);
}

ResultVoid failure(CrvErrorCode code, uint32_t extended, std::string const& text) {
    ArpHelper::logger->error(text);
    return ResultVoid(code, extended, text);
}

// One change of the kernel's ARP table; the failure texts begin with the name of the operation.
ResultVoid arpRequest(unsigned long operation, arpreq& request, std::string const& who) {
    // Tells a socket that could not be opened from a refused request. It is tested before the
    // switch because both can end in the same errno: EACCES from opening the socket must not be
    // reported as a missing right to change the table.
    bool socketFailed = false;
    const int error = KernelArpTable::change(operation, request, ArpHelper::logger, &socketFailed);
    if (error == 0) return ResultVoid();
    if (socketFailed) return failure(CrvErrorCode::CommunicationError, who + ": Socket failed.");
    switch (error) {
        case EPERM:
        case EACCES:
            return failure(CrvErrorCode::AccessDenied, who + ": Access rights insufficient. Root privileges required!");
        case ENXIO: return failure(CrvErrorCode::ResourceUnavailable, who + ": No such device or address!");
        case ENODEV: return failure(CrvErrorCode::ResourceNotFound, who + ": No ARP entry fround!");
        case ENOTTY:
            return failure(CrvErrorCode::CommunicationError, who + ": I/O streams not connected during terminal operation.");
        default: return failure(CrvErrorCode::GeneralError, who + ": General error occured!");
    }
}

// The interface's own IPv4 address and mask, host order; false when it has none.
bool interfaceNetwork(std::string const& name, uint32_t& address, uint32_t& mask) {
    // getifaddrs lists an interface once per address, so the first IPv4 entry of that name wins.
    // The loop ends through `found` instead of a return so that the list is freed on that path
    // too. When nothing matches, address and mask are left unwritten.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        if (name != it->ifa_name) continue;
        address = ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
        mask = ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
        found = true;
    }
    freeifaddrs(list);
    return found;
}

}  // namespace

// The index is looked up in the body, once hardwareSpecifier is set. A failed lookup does not stop
// construction: it is logged and leaves adapterIndex at 0, which setup and restore refuse later.
ArpHelper::ArpHelper(uint32_t tcpIPv4Address, std::string const& hardwareSpecifier, std::vector<uint8_t> const& remoteMac)
    : tcpAddressHost(tcpIPv4Address),
      tcpAddressNetwork(htonl(tcpIPv4Address)),
      hardwareSpecifier(hardwareSpecifier),
      remoteMac(remoteMac),
      remoteMacText(byteMACAddressToString(remoteMac)) {
    adapterIndex = getAdapterIndex();
}

// Both byte orders are set together: the host-order copy serves neighbourMac and the check in
// restore, the network-order one goes into the kernel requests.
ResultVoid ArpHelper::setTcpIPv4Address(uint32_t address) {
    tcpAddressHost = address;
    tcpAddressNetwork = htonl(address);
    return ResultVoid();
}

// Takes the address in host order. The value stored here is also the one that dropProbeUdpArpEntry
// deletes and keepProbeUdpArpEntry spares.
ResultVoid ArpHelper::setUdpIPv4AddressLE(uint32_t address) {
    udpAddressHost = address;
    udpAddressNetwork = htonl(address);
    return ResultVoid();
}

// The index serves as a check against 0 before the table is touched; the kernel requests
// themselves name the interface by hardwareSpecifier.
ResultVoid ArpHelper::setIndex(uint16_t index) {
    adapterIndex = index;
    return ResultVoid();
}

// Leaves adapterIndex as it was: getAdapterIndex looks up the index of the new name, and setIndex
// stores it.
ResultVoid ArpHelper::setHardwareSpecifier(std::string_view name) {
    hardwareSpecifier = std::string(name);
    return ResultVoid();
}

// The text must change with the bytes, since collectEntries finds the drive's lines by comparing
// text while the requests are built from the bytes.
ResultVoid ArpHelper::setRemoteMacAddress(std::vector<uint8_t> const& mac) {
    remoteMac = mac;
    remoteMacText = byteMACAddressToString(mac);
    return ResultVoid();
}

// IFNAMSIZ counts the terminating zero, so a name of that length or more cannot belong to an
// interface and is not looked up. if_nametoindex also answers 0 for an unknown name, which makes 0
// the one value for failure.
uint16_t ArpHelper::getAdapterIndex() const {
    const unsigned index = hardwareSpecifier.size() < IFNAMSIZ ? if_nametoindex(hardwareSpecifier.c_str()) : 0;
    if (index == 0) logger->error("getAdapterIndex: Interface index could not be determined.");
    return static_cast<uint16_t>(index & 0xFFFF);
}

std::string ArpHelper::byteIPv4AddressToStringIPv4Address(uint32_t address) const {
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                       address & 0xFF);
}

// Lower-case, two digits a byte and colons, as the kernel prints addresses in its ARP table;
// collectEntries compares the strings exactly. The bytes 00 1B 0A give "00:1b:0a", and an empty
// vector gives an empty text.
std::string ArpHelper::byteMACAddressToString(std::vector<uint8_t> mac) const {
    std::string text;
    for (size_t i = 0; i < mac.size(); ++i) text += (i == 0 ? fmt::format("{:02x}", mac[i]) : fmt::format(":{:02x}", mac[i]));
    return text;
}

// Returns 0 on success and 1 on failure, so it must not be read as a boolean. `out` needs room for
// six bytes and is left untouched when the text does not parse.
int ArpHelper::mac_aton(const char* text, uint8_t* out) const {
    ether_addr parsed{};
    if (ether_aton_r(text, &parsed) == nullptr) return 1;
    std::memcpy(out, parsed.ether_addr_octet, 6);
    return 0;
}

std::string ArpHelper::getField(std::string const& line, uint8_t index) const {
    size_t field = 0;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ') ++at;
        if (at >= line.size()) break;
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        if (field == index) return line.substr(at, end - at);
        ++field;
        at = end;
    }
    return std::string();
}

// Appends to `entries` without clearing it. The table is read to its end before a caller deletes
// anything, so deletions cannot shift the lines still to be read.
bool ArpHelper::collectEntries(std::vector<Entry>& entries) const {
    std::ifstream table(paths::path(paths::Location::Proc, kArpTable));
    if (!table.is_open()) return false;
    std::string line;
    std::getline(table, line);  // the column headings
    while (std::getline(table, line)) {
        // Columns: IP address, HW type, Flags, HW address, Mask, Device.
        if (getField(line, 3) != remoteMacText) continue;
        // inet_pton leaves the address in network order, the form in which doDeleteArpEntry hands
        // it back to the kernel.
        in_addr address{};
        if (inet_pton(AF_INET, getField(line, 0).c_str(), &address) != 1) continue;
        // The device column: an entry is deleted on the interface that holds it.
        entries.push_back(Entry{address.s_addr, getField(line, 5)});
    }
    return true;
}

// Returns host order, to be compared directly with the candidates of findFreeIPv4Address. A table
// that cannot be opened yields an empty set.
std::set<uint32_t> ArpHelper::permanentAddresses() const {
    std::set<uint32_t> addresses;
    std::ifstream table(paths::path(paths::Location::Proc, kArpTable));
    std::string line;
    std::getline(table, line);  // the column headings
    while (std::getline(table, line)) {
        in_addr address{};
        if (inet_pton(AF_INET, getField(line, 0).c_str(), &address) != 1) continue;
        // The column is hexadecimal with a 0x prefix, which strtoul accepts in base 16. 0x6 is
        // ATF_COM and ATF_PERM together and counts as permanent; 0x2 is a complete but learned
        // entry and does not.
        const unsigned long flags = std::strtoul(getField(line, 2).c_str(), nullptr, 16);
        if ((flags & ATF_PERM) != 0) addresses.insert(ntohl(address.s_addr));
    }
    return addresses;
}

std::vector<uint8_t> ArpHelper::neighbourMac() const {
    const std::string address = byteIPv4AddressToStringIPv4Address(tcpAddressHost);
    std::vector<uint8_t> found;
    // The callback answers true for a line that does not qualify and false once it has taken a
    // MAC. The interface is compared as well as the address, because the same address may be
    // listed on another interface.
    KernelArpTable::read([&](KernelArpTable::Line const& line) {
        if (address != line.address || hardwareSpecifier != line.device) return true;
        if ((line.flags & ATF_COM) == 0) return true;  // still being resolved: no hardware address yet
        std::vector<uint8_t> mac(6);
        if (mac_aton(line.hardwareAddress, mac.data()) != 0) return true;
        if (std::all_of(mac.begin(), mac.end(), [](uint8_t byte) { return byte == 0; })) return true;
        found = std::move(mac);
        return false;
    });
    return found;
}

// The requests copy the name into the fixed arp_dev field, where a longer one would be cut and
// could then name a different interface. With IFNAMSIZ at 16, up to 15 characters pass.
ResultVoid ArpHelper::checkInterfaceName(const char* operation) const {
    if (hardwareSpecifier.size() >= IFNAMSIZ) {
        return failure(CrvErrorCode::InvalidArguments,
                       fmt::format("{}: Interface name '{}' is longer than {} characters", operation, hardwareSpecifier,
                                   IFNAMSIZ - 1));
    }
    return ResultVoid();
}

// Takes and returns network order but searches in host order, where addresses can be counted up.
// The answer 0 covers failure, an exhausted search and the end of the process alike, so the caller
// has to tell these apart.
uint32_t ArpHelper::findFreeIPv4Address(uint32_t tcpAddress) const {
    const uint32_t drive = ntohl(tcpAddress);
    uint32_t own = 0;
    uint32_t mask = 0;
    if (!interfaceNetwork(hardwareSpecifier, own, mask)) {
        logger->error("findFreeIPv4Address: Interface {} has no IPv4 address", hardwareSpecifier);
        return 0;
    }
    const uint32_t base = own & mask;
    const uint32_t broadcast = base | ~mask;
    // An ARP entry reaches a neighbour on the same link, so a drive outside the interface's subnet
    // ends the search before any ping.
    if ((drive & mask) != base) {
        logger->error("findFreeIPv4Address: {} is not on the network of interface {}",
                      byteIPv4AddressToStringIPv4Address(drive), hardwareSpecifier);
        return 0;
    }
    // The subnet's host addresses; on networks of eight addresses and more the first and the last one
    // (commonly a router's) are left out too.
    uint32_t first = base + 1;
    uint32_t last = broadcast - 1;
    if (broadcast - base >= 7) {
        ++first;
        --last;
    }
    // Masks of 31 and 32 bits leave no address between base and broadcast; `first` and `last`
    // computed above are meaningless then and are not used.
    if (broadcast - base < 2) return 0;
    // An address that a permanent entry binds already (another drive's bootloader link) is not free, even
    // though nothing answers its ping.
    const std::set<uint32_t> taken = permanentAddresses();
    // Counts pinged addresses. Candidates skipped as the drive's, the interface's own or already
    // bound do not use up the limit.
    size_t tried = 0;
    for (uint32_t candidate = first; candidate <= last && tried < MAX_CANDIDATES; ++candidate) {
        if (candidate == drive || candidate == own || taken.count(candidate) != 0) continue;
        // No ping goes out once the end of the process has begun; the caller answers the end's stop.
        if (processEnd::begun()) return 0;
        ++tried;
        // A fresh list for each candidate, so that a reply to an earlier ping cannot make this
        // address look taken.
        std::list<boost::asio::ip::address_v4> replies;
        std::mutex repliesMutex;
        try {
            boost::asio::io_context ioContext;
            Pinger pinger(ioContext, boost::asio::ip::address_v4(candidate), replies, repliesMutex);
            // Runs the ping's handlers on this thread and returns when no work is left, so the
            // replies can be read below without taking the mutex.
            ioContext.run();
        } catch (const std::exception& e) {
            // Without a working ping no address can be called free.
            logger->error("findFreeIPv4Address: Unable to ping {}: {}", byteIPv4AddressToStringIPv4Address(candidate),
                          e.what());
            return 0;
        }
        // The first address that stays silent is chosen, and later ones are not pinged.
        if (replies.empty()) return htonl(candidate);
    }
    return 0;
}

// The caller holds the table's lock and has checked the interface name.
ResultVoid ArpHelper::doSetArpEntry(uint32_t addressNetwork, uint32_t flags) {
    arpreq request{};
    // Going through the text also checks the MAC: with fewer than six bytes it does not parse, and
    // the request is refused before it reaches the kernel.
    if (mac_aton(byteMACAddressToString(remoteMac).c_str(), reinterpret_cast<uint8_t*>(request.arp_ha.sa_data)) != 0) {
        return failure(CrvErrorCode::InvalidArguments, "doSetArpEntry: Invalid mac address.");
    }
    // The kernel takes a hardware address only of the interface's own type.
    request.arp_ha.sa_family = ARPHRD_ETHER;
    auto* protocol = reinterpret_cast<sockaddr_in*>(&request.arp_pa);
    protocol->sin_family = AF_INET;
    protocol->sin_addr.s_addr = addressNetwork;
    request.arp_flags = static_cast<int>(flags);
    // The request starts zeroed and the last byte is never written, so the name stays terminated.
    std::strncpy(request.arp_dev, hardwareSpecifier.c_str(), sizeof(request.arp_dev) - 1);
    return arpRequest(SIOCSARP, request, "doSetArpEntry");
}

ResultVoid ArpHelper::doDeleteArpEntry(uint32_t addressNetwork, std::string const& interfaceName) {
    arpreq request{};
    if (mac_aton(byteMACAddressToString(remoteMac).c_str(), reinterpret_cast<uint8_t*>(request.arp_ha.sa_data)) != 0) {
        return failure(CrvErrorCode::InvalidArguments, "doDeleteArpEntry: Invalid mac address");
    }
    auto* protocol = reinterpret_cast<sockaddr_in*>(&request.arp_pa);
    protocol->sin_family = AF_INET;
    protocol->sin_addr.s_addr = addressNetwork;
    request.arp_flags = ATF_PERM;
    // Entries found in the table are deleted on the interface listed with them; without a name, as
    // when a probe is dropped, the helper's own interface is meant.
    const std::string& device = interfaceName.empty() ? hardwareSpecifier : interfaceName;
    std::strncpy(request.arp_dev, device.c_str(), sizeof(request.arp_dev) - 1);
    return arpRequest(SIOCDARP, request, "doDeleteArpEntry");
}

ResultVoid ArpHelper::mayChangeTable() {
    if (!KernelArpTable::mayChange()) {
        return ResultVoid(CrvErrorCode::AccessDenied,
                          "doDeleteArpEntry: Access rights insufficient. Root privileges required!");
    }
    return ResultVoid();
}

// The drive's UDP link is set up for work that the end of the process stops at its next exchange: once the
// end has begun nothing of the setup goes out, neither a ping nor a change of the table.
ResultVoid ArpHelper::setupUdpArpEntries() { return bindUdpAddress(true); }

// The common body of setup (dropOthers true) and probe (false). The arguments are checked before
// the lock is taken, so a call that cannot succeed neither waits for other processes nor changes
// the table.
ResultVoid ArpHelper::bindUdpAddress(bool dropOthers) {
    if (processEnd::begun()) return processEnd::stopped();
    if (remoteMac.empty()) return failure(CrvErrorCode::InvalidArguments, "setupUdpArpEntries: Remote MAC addres not set!");
    ResultVoid name = checkInterfaceName("setupUdpArpEntries");
    if (name.hasError()) return name;
    if (adapterIndex == 0) return failure(CrvErrorCode::InvalidArguments, "setupUdpArpEntries: Network index not set!");

    // Held from before the search until the entry is set. Otherwise another process using the same
    // lock could find the same address free and bind it in between.
    InterProcessLock lock(logger);
    ResultVoid locked = KernelArpTable::lock(lock);
    if (locked.hasError()) {
        return failure(locked.getErrorCode(), locked.getExErrorCode(), "setupUdpArpEntries: " + locked.getError());
    }
    // Deleting comes before the search, so an address bound earlier to this MAC is no longer among
    // the permanent ones and may be chosen again. A probe leaves those entries in place, and the
    // search passes over their addresses.
    if (dropOthers) {
        ResultVoid dropped = deleteEntriesExcept(0, "setupUdpArpEntries");
        if (dropped.hasError()) return dropped;
    }
    const uint32_t free = findFreeIPv4Address(tcpAddressNetwork);
    // The search also answers 0 when the end of the process cut it short, so this is asked first;
    // otherwise a stop would be reported as a lack of free addresses.
    if (processEnd::begun()) return processEnd::stopped();
    if (free == 0) {
        return failure(CrvErrorCode::GeneralError,
                       "setupUdpArpEntries: Unable to find a new free IP address for static ARP entry.");
    }
    ResultVoid set = doSetArpEntry(free, ATF_PERM);
    if (set.hasError()) {
        logger->error("setupUdpArpEntries: {}", set.getError());
        return ResultVoid(set.getErrorCode(), "setupUdpArpEntries: " + set.getError());
    }
    // Recorded after the kernel has accepted the entry, because drop and keep take this address as
    // the one the probe bound.
    udpAddressNetwork = free;
    udpAddressHost = ntohl(free);
    return ResultVoid();
}

// Deletes the entries of the drive's MAC, on every interface, in file order, but that of the address
// `keep` (network order; 0 keeps none); none once the end of the process has begun. The caller holds the
// table's lock.
ResultVoid ArpHelper::deleteEntriesExcept(uint32_t keep, const char* operation) {
    std::vector<Entry> entries;
    if (!collectEntries(entries)) {
        return failure(CrvErrorCode::InvalidArguments, std::string(operation) + ": Error opening file '" +
                                                           paths::path(paths::Location::Proc, kArpTable) + "'");
    }
    for (Entry const& entry : entries) {
        if (keep != 0 && entry.addressNetwork == keep) continue;
        // Asked again before each deletion, since the end may begin in the middle of the list.
        // Entries deleted by then stay deleted, as they do when a later deletion fails.
        if (processEnd::begun()) return processEnd::stopped();
        ResultVoid deleted = doDeleteArpEntry(entry.addressNetwork, entry.interfaceName);
        if (deleted.hasError()) return deleted;
    }
    return ResultVoid();
}

ResultVoid ArpHelper::probeUdpArpEntry() { return bindUdpAddress(false); }

ResultVoid ArpHelper::dropProbeUdpArpEntry() {
    // No address recorded means there is nothing to drop, so a second drop after a successful one
    // is harmless.
    if (udpAddressNetwork == 0) return ResultVoid();
    InterProcessLock lock(logger);
    ResultVoid locked = KernelArpTable::lock(lock);
    if (locked.hasError()) {
        return failure(locked.getErrorCode(), locked.getExErrorCode(), "dropProbeUdpArpEntry: " + locked.getError());
    }
    ResultVoid deleted = doDeleteArpEntry(udpAddressNetwork);
    if (deleted.hasError()) return deleted;
    // Cleared after the deletion has succeeded; after a failure the address is still known and the
    // drop can be repeated.
    udpAddressNetwork = 0;
    udpAddressHost = 0;
    return ResultVoid();
}

// Needs a successful probe first: with no address recorded, the 0 passed on would spare nothing
// and all entries of the MAC would go. Its messages carry the name of the setup, which this step
// completes.
ResultVoid ArpHelper::keepProbeUdpArpEntry() {
    InterProcessLock lock(logger);
    ResultVoid locked = KernelArpTable::lock(lock);
    if (locked.hasError()) {
        return failure(locked.getErrorCode(), locked.getExErrorCode(), "setupUdpArpEntries: " + locked.getError());
    }
    return deleteEntriesExcept(udpAddressNetwork, "setupUdpArpEntries");
}

ResultVoid ArpHelper::restoreTcpArpEntry(bool endStep) {
    if (remoteMac.empty()) return failure(CrvErrorCode::InvalidArguments, "restoreTcpArpEntry: Remote MAC address not set!");
    ResultVoid name = checkInterfaceName("restoreTcpArpEntry");
    if (name.hasError()) return name;
    if (adapterIndex == 0) {
        return failure(CrvErrorCode::InvalidArguments, "restoreTcpArpEntry: Adapter network index not set!");
    }
    if (tcpAddressHost == 0) return failure(CrvErrorCode::InvalidArguments, "restoreTcpArpEntry: TCP IP not set!");

    InterProcessLock lock(logger);
    ResultVoid locked = endStep ? KernelArpTable::lockAtTheEnd(lock) : KernelArpTable::lock(lock);
    if (locked.hasError()) {
        return failure(locked.getErrorCode(), locked.getExErrorCode(), "restoreTcpArpEntry: " + locked.getError());
    }
    std::vector<Entry> entries;
    if (!collectEntries(entries)) {
        return failure(CrvErrorCode::InvalidArguments, "restoreTcpArpEntry: Error opening file '" +
                                                           paths::path(paths::Location::Proc, kArpTable) + "'");
    }
    // Unlike deleteEntriesExcept, this loop does not stop when the end of the process has begun,
    // because the restore is also a step of that end. It must precede the set below: the list may
    // hold the TCP address itself, and deleting it afterwards would undo the restore.
    for (Entry const& entry : entries) {
        ResultVoid deleted = doDeleteArpEntry(entry.addressNetwork, entry.interfaceName);
        if (deleted.hasError()) return deleted;
    }
    // The kernel's own reason is logged by arpRequest; the caller gets this fixed text and code
    // instead.
    if (doSetArpEntry(tcpAddressNetwork, ATF_PERM).hasError()) {
        return failure(CrvErrorCode::InvalidArguments, "Original IPv4 address could not be set!");
    }
    return ResultVoid();
}

}  // namespace crv
