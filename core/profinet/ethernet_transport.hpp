#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

struct IEthernetSocket;

namespace crv {

// The IPv4 address, mask and MAC of one network adapter.
struct NetworkAdapterAddress {
    uint32_t ipAddress = 0;  // host byte order
    uint32_t netMask = 0;    // host byte order
    uint32_t physicalAddressLength = 0;  // 1 to 8, else 0
    std::array<uint8_t, 8> physicalAddress{};
};

// Looks an adapter up by name through the host's network-adapter service. flags: bit 0 only adapters
// that are up, bit 2 only adapters with IPv4 (0: any adapter of that name that is not a loopback).
ResultVoid getNetworkAdapterAddress(std::string const& adapterName, uint32_t flags, NetworkAdapterAddress& address);

// Raw Ethernet frames of one EtherType on one network adapter, through the host's raw Ethernet service.
// Construct, create, then send and receive; destruction closes the connection. A transport belongs to
// the one thread that uses it.
class EthernetTransport {
public:
    // etherType in network byte order, so that it compares directly with frame bytes 12-13.
    explicit EthernetTransport(uint16_t etherType);
    virtual ~EthernetTransport();
    EthernetTransport(EthernetTransport const&) = delete;
    EthernetTransport& operator=(EthernetTransport const&) = delete;

    // Looks the adapter's MAC up (prepare) and opens the raw connection.
    virtual ResultVoid create(std::string const& adapterName);
    // Looks the adapter's MAC up.
    virtual ResultVoid prepare(std::string const& adapterName);
    // Sends one frame; its source must be the adapter's MAC and its destination another valid MAC.
    virtual ResultVoid sendData(std::vector<uint8_t> const& frame);
    // Receives one frame of the EtherType addressed to the adapter; success with an empty buffer when
    // none came within timeoutMs.
    virtual ResultVoid recvData(std::vector<uint8_t>& buffer, uint32_t timeoutMs);

    std::array<uint8_t, 6> const& getMacAddress() const { return macAddress; }

    // One use of the host's raw Ethernet service, taken and given back: tells whether raw frames can be
    // used on this machine without opening a connection. 0 on success, else a negative status.
    static int32_t referenceEthernetApi();
    static void dereferenceEthernetApi();
    // True for the statuses that mean the system refused access to raw frames.
    static bool isAccessDenied(int32_t status);
    // The platform's text of a status, at most 255 characters.
    static std::string statusText(int32_t status);

    // The connection's receive filter: keeps frames of the EtherType addressed to the adapter's MAC and
    // removes an IEEE 802.1Q tag; sets *length to 0 to drop a frame.
    static void receiveFilter(void* context, uint8_t* frame, uint32_t* length);

protected:
    uint16_t etherType;
    std::array<uint8_t, 6> macAddress{};

private:
    IEthernetSocket* socket = nullptr;
};

}  // namespace crv
