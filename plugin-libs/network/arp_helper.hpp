#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// The host's ARP entries of one network drive, for its UDP bootloader link: setup binds a free address of
// the interface's subnet to the drive's MAC by a permanent entry; restore binds the drive's TCP address to
// its MAC again. Reads "/proc/net/arp" itself and changes the kernel's table through the shared access of
// every plug-in (KernelArpTable: SIOCSARP/SIOCDARP), which needs the right to administer the network; every
// change happens under the table's inter-process lock that every plug-in changing the ARP table takes.
class ArpHelper {
public:
    // The TCP address in host order (first dotted byte most significant), the interface's name and the
    // drive's MAC bytes.
    ArpHelper(uint32_t tcpIPv4Address, std::string const& hardwareSpecifier, std::vector<uint8_t> const& remoteMac);

    ResultVoid setupUdpArpEntries();
    // Binds the drive's TCP address to its MAC again and deletes the MAC's other entries. The end's own
    // restore of a link still open (BootloaderLinkEntries) passes endStep: it waits for the table's lock
    // within the end's bound (KernelArpTable::lockAtTheEnd), where any other restore gives the wait up once
    // the end has begun.
    ResultVoid restoreTcpArpEntry(bool endStep = false);

    // Whether this process may change the kernel's table, found out without changing it: AccessDenied with
    // the text a refused delete has ("doDeleteArpEntry: Access rights insufficient. Root privileges
    // required!") when the kernel refuses it the right, else success; so that work that will need the
    // table can refuse before it begins, or leave out what would need it. It only answers and logs
    // nothing: the caller logs what the answer means for its work, on its own logger (a refused upload is
    // an error, a search that is left out is not).
    static ResultVoid mayChangeTable();

    // The setup in two steps, for a probe of a drive that may not be there: the probe binds a free address
    // to the MAC as the setup does, but leaves the table's other entries of the MAC as they are; then
    // either keep completes the setup (the other entries of the MAC are deleted) or drop deletes the
    // probe's entry again, which leaves the table as the probe found it.
    ResultVoid probeUdpArpEntry();
    ResultVoid keepProbeUdpArpEntry();
    ResultVoid dropProbeUdpArpEntry();

    ResultVoid setTcpIPv4Address(uint32_t address);
    ResultVoid setUdpIPv4AddressLE(uint32_t address);
    ResultVoid setIndex(uint16_t index);
    ResultVoid setHardwareSpecifier(std::string_view name);
    ResultVoid setRemoteMacAddress(std::vector<uint8_t> const& mac);

    // The address chosen by the last successful setup, host order; 0 before.
    uint32_t getUdpIPv4Address() const { return udpAddressHost; }
    std::vector<uint8_t> const& getRemoteMacAddress() const { return remoteMac; }

    uint16_t getAdapterIndex() const;
    std::string byteIPv4AddressToStringIPv4Address(uint32_t address) const;
    std::string byteMACAddressToString(std::vector<uint8_t> mac) const;
    int mac_aton(const char* text, uint8_t* out) const;
    // Field `index` of a line whose fields are separated by runs of blanks; empty past the last field.
    std::string getField(std::string const& line, uint8_t index) const;
    // A free address (network order) of the interface's subnet, or 0: none that a ping answers or that a
    // permanent entry of the table binds.
    uint32_t findFreeIPv4Address(uint32_t tcpAddressNetwork) const;
    // The addresses (host order) that a permanent entry of the table binds, on any interface.
    std::set<uint32_t> permanentAddresses() const;
    // The MAC that the host's neighbour table holds for the TCP address on the helper's interface: that of
    // its complete entry (learned from the drive's answer on the link, or set), whose field 0 is the address
    // and whose device column names the interface. Empty when the table holds none.
    std::vector<uint8_t> neighbourMac() const;
    ResultVoid doSetArpEntry(uint32_t addressNetwork, uint32_t flags);
    // Deletes the entry of the address on the named interface (the helper's own when empty).
    ResultVoid doDeleteArpEntry(uint32_t addressNetwork, std::string const& interfaceName = std::string());

    // Most candidate addresses the search pings.
    static constexpr size_t MAX_CANDIDATES = 252;

    struct Entry {
        uint32_t addressNetwork;
        std::string interfaceName;
    };
    // The entries of the drive's MAC, on every interface, in file order: the lines of "/proc/net/arp" after
    // the headings whose field 3 is the MAC's text exactly and whose field 0 is an IPv4 address. False when
    // the table cannot be opened.
    bool collectEntries(std::vector<Entry>& entries) const;

    static const std::shared_ptr<spdlog::logger>& logger;

private:
    ResultVoid checkInterfaceName(const char* operation) const;
    ResultVoid bindUdpAddress(bool dropOthers);
    ResultVoid deleteEntriesExcept(uint32_t keepNetwork, const char* operation);

    uint32_t tcpAddressHost;
    uint32_t tcpAddressNetwork;
    uint32_t udpAddressHost = 0;
    uint32_t udpAddressNetwork = 0;
    uint16_t adapterIndex = 0;
    std::string hardwareSpecifier;
    std::vector<uint8_t> remoteMac;
    std::string remoteMacText;
};

}  // namespace crv
