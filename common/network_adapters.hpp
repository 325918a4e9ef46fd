#pragma once

// The host's list of network adapters: the adapter record and the component interfaces.

#include <cstdint>

#include "common/cvcom.hpp"

extern "C" {
// One adapter (64 bytes). The texts stay valid while the enumerator (or service query) that produced the
// record lives.
typedef struct _NETWORK_ADAPTER_INFO {
    uint32_t ipv4Index;
    uint32_t ipv6Index;
    const char* name;           // the system's interface name, the key of every look-up
    const char* description;    // readable text
    uint32_t flags;             // NETWORK_ADAPTER_UP | _LOOPBACK | _IPV4 | _IPV6
    uint32_t physicalAddressLength;  // 0 to 8
    uint8_t physicalAddress[8];
    uint32_t ipv4Address;       // network byte order
    uint32_t ipv4Mask;          // network byte order
    uint8_t ipv6Address[16];
} NETWORK_ADAPTER_INFO;
}
static_assert(sizeof(NETWORK_ADAPTER_INFO) == 64, "the adapter record is 64 bytes");

// Record flags, and the same bits as enumeration flags: up adapters only; loopback adapters included;
// adapters with IPv4; adapters with IPv6.
inline constexpr uint32_t NETWORK_ADAPTER_UP = 0x1;
inline constexpr uint32_t NETWORK_ADAPTER_LOOPBACK = 0x2;
inline constexpr uint32_t NETWORK_ADAPTER_IPV4 = 0x4;
inline constexpr uint32_t NETWORK_ADAPTER_IPV6 = 0x8;
inline constexpr uint32_t NETWORK_ADAPTER_ALL_FLAGS = 0xF;

struct IEnumNetworkAdapters : public IUnknown {
    // Copies up to `count` records from the position on; S_OK when `count` were delivered, S_FALSE when
    // fewer (the rest of the array is zeroed).
    virtual int32_t Next(uint32_t count, NETWORK_ADAPTER_INFO* records, uint32_t* fetched) = 0;
    virtual int32_t Skip(uint32_t count) = 0;
    virtual int32_t Reset() = 0;
    virtual int32_t Clone(IEnumNetworkAdapters** clone) = 0;

protected:
    ~IEnumNetworkAdapters() = default;
};

struct INetworkAdapters : public IUnknown {
    // -1 when the process-wide shared snapshot is used (the default), 0 when every query reads the system.
    virtual int32_t GetUseSharedSnapshot(int16_t* use) = 0;
    virtual int32_t SetUseSharedSnapshot(int16_t use) = 0;
    virtual int32_t Enumerate(IEnumNetworkAdapters** enumerator, uint32_t flags) = 0;
    // The caller sets `name` and `flags` of the record; the record is filled with the adapter of that name
    // (an exact match before a prefix match): S_OK found, S_FALSE none (zero record).
    virtual int32_t GetAdapterInfo(NETWORK_ADAPTER_INFO* record) = 0;
    // S_OK when the named adapter is up, S_FALSE when it is down or not found.
    virtual int32_t IsAdapterUp(const char* name, uint32_t flags) = 0;

protected:
    ~INetworkAdapters() = default;
};
