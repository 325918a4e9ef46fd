#pragma once

// The REST plug-in's network vocabulary: an IPv4 address with its class and its membership test against
// a network, a hardware (MAC) address of up to 8 bytes with its class, text form and parser, one host
// network interface that can carry drives, and static access to the host's IPv4 adapters through the
// host's network-adapter service.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/network_v4.hpp>

#include "common/network_adapters.hpp"
#include "common/result.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// An IPv4 address in network byte order (the first octet is the lowest-addressed byte); 0 is none.
class Ipv4 {
public:
    static constexpr int TYPE_NONE = 0;
    static constexpr int TYPE_LOOPBACK = 1;
    static constexpr int TYPE_ORDINARY = 2;
    static constexpr int TYPE_BROADCAST = 3;

    Ipv4() = default;
    // With hostOrder the value has the first octet most significant (192.168.1.10 as 0xC0A8010A).
    Ipv4(uint32_t value, bool hostOrder);

    void reset() { address = 0; }
    static int getIpv4Type(uint32_t networkOrder);
    int getType() const { return getIpv4Type(address); }
    // An ordinary address within the network's range (base and broadcast included); the network's
    // prefix must be 1 to 31 and its own address neither 0 nor all ones.
    static bool isValidIpv4(uint32_t networkOrder, boost::asio::ip::network_v4 const& network);
    bool isValid(boost::asio::ip::network_v4 const& network) const { return isValidIpv4(address, network); }
    // Four dotted decimal fields 0 to 255 (strtol each), then the end or a control/blank character.
    static bool convertStrToIpv4(uint32_t& networkOrder, const char* text);
    std::string asString() const;

    uint32_t getNetworkOrder() const { return address; }
    uint32_t getHostOrder() const;
    bool operator==(Ipv4 const& other) const { return address == other.address; }

private:
    uint32_t address = 0;
};

// A hardware address of 0 to 8 bytes in transmission order.
class PhysicalAddress {
public:
    static constexpr int TYPE_INVALID = 0;
    static constexpr int TYPE_ORDINARY = 1;
    static constexpr int TYPE_ALL_ZERO = 2;
    static constexpr int TYPE_ALL_ONES = 3;
    static constexpr size_t MAX_LENGTH = 8;

    PhysicalAddress() = default;
    // An address that the text does not give is empty.
    explicit PhysicalAddress(const char* text);

    // Length 0 empties; 1 to 8 with bytes copies; more than 8, or no bytes with a length, throws
    // std::invalid_argument "Invalid physical address." (the address is left empty).
    void assign(const uint8_t* bytes, size_t length);
    // Hexadecimal fields separated by ":" (one trailing ":" allowed), 6 to 8 of them.
    static bool convertStrToPhysicalAddress(uint8_t bytes[MAX_LENGTH], size_t& length, const char* text);
    static int getPhysicalAddressType(const uint8_t* bytes, size_t length);
    int getType() const { return getPhysicalAddressType(bytes, static_cast<size_t>(length)); }
    bool isEqual(PhysicalAddress const& other) const;
    bool isEqual(std::vector<uint8_t> const& other) const;
    bool empty() const { return length == 0; }
    size_t size() const { return static_cast<size_t>(length); }
    const uint8_t* data() const { return bytes; }
    std::vector<uint8_t> asByteArray() const;
    // "00:1A:2B:3C:4D:5E"; empty for an empty address.
    std::string asString() const;

private:
    uint64_t length = 0;
    uint8_t bytes[MAX_LENGTH] = {};
};

// The host's adapter record with owned copies of its two texts.
struct NETWORK_ADAPTER_INFO_WS {
    NETWORK_ADAPTER_INFO info{};
    std::string name;
    std::string description;

    NETWORK_ADAPTER_INFO_WS() = default;
    explicit NETWORK_ADAPTER_INFO_WS(NETWORK_ADAPTER_INFO const& record);
    NETWORK_ADAPTER_INFO_WS(NETWORK_ADAPTER_INFO_WS const& other);
    NETWORK_ADAPTER_INFO_WS& operator=(NETWORK_ADAPTER_INFO_WS const& other);
    ~NETWORK_ADAPTER_INFO_WS();

private:
    void pointAtOwnTexts();
};

// One host network interface that can carry drives.
struct NetworkInterface {
    std::string name;
    std::string description;
    boost::asio::ip::network_v4 network;
    PhysicalAddress physicalAddress;
    uint32_t index = 0;

    NetworkInterface() = default;
    NetworkInterface(NetworkInterface const&) = default;
    NetworkInterface& operator=(NetworkInterface const&) = default;
    ~NetworkInterface();

    // Index set, name set, an ordinary MAC, a prefix of 1 to 31 and an own address within the network.
    bool isValid() const;
    // InvalidArguments "Invalid network interface." unless isValid.
    ResultVoid validate() const;
    // The host's IPv4 adapters that are up and have an ordinary MAC, in the host's order.
    static ResultVoid enumerateNetworkInterfaces(std::vector<NetworkInterface>& interfaces);
    static ResultVoid enumerateNetworkInterfacesCallback(NETWORK_ADAPTER_INFO const& record, void* context);
};

class NetworkAdapters {
public:
    using Callback = ResultVoid (*)(NETWORK_ADAPTER_INFO const& record, void* context);

    // Hands every IPv4 adapter that is up to the callback (may be null); an error of the callback ends the
    // walk and is answered.
    static ResultVoid enumerateNetv4Adapters(Callback callback, void* context);
    // Answers CrvErrorCode values as numbers: 0, 602 (no name), 100 (no such adapter), or the code of a
    // failed host call.
    static int32_t getAdapterInfoByName(NETWORK_ADAPTER_INFO_WS& info, const char* name);
    static int32_t getAdapterPhysicalAddress(PhysicalAddress& address, const char* name);
    static int32_t getAdapterIndex(uint32_t& index, const char* name);
    static ResultVoid handleError(std::string const& message, int32_t status);

    static const std::shared_ptr<spdlog::logger>& logger;
};

}  // namespace crv
