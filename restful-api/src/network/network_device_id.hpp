#pragma once

// A REST drive's network identity read from its DeviceId (IPv4 address in the device number, MAC in the
// extra id, interface name in the hardware specifier), and the UDP bootloader link to port 4711: the
// preparation of a connection and of bootloader communication (missing address or MAC, the drive's ARP
// entry), a process-wide registry of the drives in bootloader communication, and the exchange of one
// command block by a datagram socket or as a whole Ethernet/IPv4/UDP frame.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/device_id.hpp"
#include "common/result.hpp"
#include "restful-api/src/network/network_types.hpp"

namespace spdlog {
class logger;
}

namespace crv {

class NetworkDeviceId {
public:
    struct BootloaderCommunicationDevice {
        uint64_t referenceCount = 1;
        std::string interfaceName;
        PhysicalAddress adapterPhysicalAddress;
        PhysicalAddress devicePhysicalAddress;
        Ipv4 address;
        bool arpEntryCreated = false;
        // The address is one the link picked for the drive's MAC (a free one), not the drive's own.
        bool addressPicked = false;
    };
    // An address that the link found for a drive known by its MAC and kept in the drive's device id.
    struct FoundAddress {
        std::string interfaceName;
        PhysicalAddress mac;
        Ipv4 address;
    };

    // A view of the caller's DeviceId; the setters rebuild it in place.
    explicit NetworkDeviceId(DeviceId& id) : id(id) {}

    std::string getNetworkInterfaceName() const;
    Ipv4 getIp() const;
    void setIp(Ipv4 const& address);
    uint32_t getIpv4() const;
    void setIpv4(uint32_t networkOrder);
    // Throws std::invalid_argument "Invalid physical address." for more than 8 bytes.
    PhysicalAddress getPhysicalAddress() const;
    void setPhysicalAddress(PhysicalAddress const& address);

    // For a drive known by its MAC, the address of its completed ARP entry (or of its open link) is kept in
    // the device id; one that an open link picked is not.
    ResultVoid beginNetworkCommunication(NetworkInterface const& adapter);
    // By physical address without raw frames, the drive's address is bound to its MAC by a permanent ARP
    // entry (ArpTable::ensureARPEntry). An entry so written for an address that the program did not give
    // (one the link found or picked, also one found earlier and carried by the device id since) lasts as
    // long as the link: the end that drops the drive's record (endBootloaderCommunication's last,
    // handleDeviceReboot) deletes it, and so does the end of the process for a link still open
    // (BootloaderLinkEntries). One of an address the program gave stays. A found address is kept in the
    // device id; a picked one is not (the id keeps address 0, and each link picks again).
    ResultVoid beginBootloaderCommunication(bool byPhysicalAddress, bool direct);
    ResultVoid endBootloaderCommunication();
    void handleDeviceReboot();
    // One request to the drive's bootloader port and, with a response to fill, its answer within timeoutMs:
    // over a raw Ethernet socket (direct) or a datagram socket. Every bootloader exchange of the plug-in
    // passes here: once the end of the process has begun nothing is sent, and an exchange that the end
    // began during answers the end's stop (OperationAborted, processEnd::STOPPED_TEXT) with no answer.
    ResultVoid transactUdpRequest(bool direct, NetworkInterface const& adapter, uint16_t port,
                                  std::vector<uint8_t> const& request, uint64_t timeoutMs,
                                  std::vector<uint8_t>* response) const;
    ResultVoid transactDirectUdpRequest(NetworkInterface const& adapter, uint16_t port,
                                        std::vector<uint8_t> const& request, uint64_t timeoutMs,
                                        std::vector<uint8_t>* response) const;

    static ResultVoid referenceBootloaderCommunicationDevice(NetworkInterface const& adapter,
                                                             PhysicalAddress const& deviceMac, Ipv4 const& address,
                                                             bool arpEntryCreated, bool addressPicked = false);
    static ResultVoid dereferenceBootloaderCommunicationDevice(bool& arpEntryCreated, PhysicalAddress const& adapterMac,
                                                               PhysicalAddress const& deviceMac, Ipv4 const& address);
    static bool findAdapterPhysicalAddress(PhysicalAddress& adapterMac, std::string const& interfaceName);
    static int32_t getAdapterPhysicalAddress(PhysicalAddress& adapterMac, const char* interfaceName);
    static bool findPhysicalAddressFromIpv4(PhysicalAddress& deviceMac, Ipv4 const& address,
                                            std::string const& interfaceName);
    static ResultVoid getPhysicalAddressFromIpv4(PhysicalAddress& deviceMac, Ipv4 const& address,
                                                 std::string const& interfaceName);
    static bool findIpv4FromPhysicalAddress(Ipv4& address, PhysicalAddress const& deviceMac,
                                            PhysicalAddress const& adapterMac);
    static ResultVoid getIpv4FromPhysicalAddress(Ipv4& address, PhysicalAddress const& deviceMac,
                                                 NetworkInterface const& adapter);
    // The whole request frame: Ethernet, IPv4 (identification of the calling thread), UDP, payload.
    static void buildUdpPacket(std::vector<uint8_t>& frame, PhysicalAddress const& sourceMac, Ipv4 const& source,
                               uint16_t sourcePort, PhysicalAddress const& destinationMac, Ipv4 const& destination,
                               uint16_t destinationPort, const uint8_t* payload, uint16_t payloadLength);
    // Whether a received frame of that length answers the request frame: Ethernet addresses swapped, the
    // same EtherType, protocol and identification, sent to the request's source address from the port the
    // request went to, and (unless anySource) from the request's destination address.
    static bool isAnswerFrame(const uint8_t* frame, size_t length, std::vector<uint8_t> const& request, bool anySource);
    // RFC 1071 over the 12-byte pseudo-header (may be null) and the data, in memory order.
    static uint16_t calcUdpChecksum(const uint8_t* data, uint16_t length, const uint8_t* pseudoHeader);
    static ResultVoid handleCommunicationError(std::string const& message, int32_t status);
    // The records of the registry, for inspection.
    static std::vector<BootloaderCommunicationDevice> bootloaderCommunicationDevicesSnapshot();

    static constexpr size_t FRAME_HEADER_LENGTH = 42;

    static const std::shared_ptr<spdlog::logger>& logger;

private:
    // The exchange of transactUdpRequest, without its looks at the end of the process.
    ResultVoid exchangeUdpRequest(bool direct, NetworkInterface const& adapter, uint16_t port,
                                  std::vector<uint8_t> const& request, uint64_t timeoutMs,
                                  std::vector<uint8_t>* response) const;

    using Registry = std::vector<BootloaderCommunicationDevice>;
    static Registry::iterator findBootloaderCommunicationDeviceLocked(PhysicalAddress const& adapterMac,
                                                                      PhysicalAddress const& deviceMac);
    static Registry::iterator findBootloaderCommunicationDeviceLocked(PhysicalAddress const& adapterMac,
                                                                      Ipv4 const& address);

    // Kept at the end of the process (common/process_end.hpp), like the bus ids: a bootloader exchange that
    // the end did not stop in time may still look its device up while the exit destroys static objects.
    static Registry& bootloaderCommunicationDevices;
    static std::recursive_mutex bootloaderCommunicationDevicesLock;
    // The addresses found by the link and kept in device ids (guarded by the registry's lock), so that a
    // later link of a device id that carries one knows that the program did not give it.
    static std::vector<FoundAddress>& foundAddresses;

    // Keeps an address found for the drive's MAC in the device id, but for one that its open link picked.
    void keepFoundAddress(Ipv4 const& address, PhysicalAddress const& mac, NetworkInterface const& adapter);
    static bool foundByTheLink(std::string const& interfaceName, PhysicalAddress const& mac, Ipv4 const& address);

    DeviceId& id;
};

}  // namespace crv
