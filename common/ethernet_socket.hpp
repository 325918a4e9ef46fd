#pragma once

// The host's raw Ethernet service as its users see it: the connection records, the receive filter and
// the component interface. Plug-ins also reach it as C functions (common/ethernet_api_cli.hpp).

#include <cstddef>
#include <cstdint>

#include "common/cvcom.hpp"

extern "C" {
// Called for every received frame before a read hands it out; setting *length to 0 drops the frame, any
// other length delivers that many bytes. The filter may rewrite the frame in place.
typedef void (*ETHERNET_READ_FILTER)(void* context, uint8_t* frame, uint32_t* length);

// A time value of the POSIX connection record: whole seconds and microseconds.
typedef struct _ETHERNET_TIME_VALUE {
    int64_t seconds;
    int64_t microseconds;
} ETHERNET_TIME_VALUE;

// The connection record of the POSIX callers (56 bytes). Read only during the connect call.
typedef struct _ETHERNET_CONNECT_INFO {
    uint32_t size;                 // 56
    uint32_t reserved;             // 0
    const char* adapterName;       // the interface name, not empty
    void* filterContext;           // handed back to the filter
    ETHERNET_READ_FILTER filter;   // or null: every frame is delivered
    uint16_t etherType;            // network byte order; 0 receives every EtherType
    uint8_t etherTypePadding[6];   // 0
    // How long one read waits for a frame; null or {0, 0}: it returns at once when nothing is waiting.
    const ETHERNET_TIME_VALUE* readTimeout;
    // How long one write may wait for room to send; null: as long as the system needs.
    const ETHERNET_TIME_VALUE* writeTimeout;
} ETHERNET_CONNECT_INFO;

// The 48-byte form of the record (the form of the Windows callers, which the Profinet transport builds
// on every platform): a capture length and a read time-out in milliseconds. It receives every EtherType;
// the filter selects.
typedef struct _ETHERNET_CONNECT_INFO_48 {
    uint32_t size;                 // 48
    uint32_t reserved;
    const char* adapterName;
    void* filterContext;
    ETHERNET_READ_FILTER filter;
    const int32_t* snapshotLength;  // null: 65,536; below 1 refused
    const int32_t* readTimeoutMs;   // null or negative: a read returns at once when nothing is waiting
} ETHERNET_CONNECT_INFO_48;
}

static_assert(sizeof(ETHERNET_CONNECT_INFO) == 56, "the POSIX connection record is 56 bytes");
static_assert(offsetof(ETHERNET_CONNECT_INFO, etherType) == 32, "EtherType at offset 32");
static_assert(offsetof(ETHERNET_CONNECT_INFO, readTimeout) == 40, "first time field at offset 40");
static_assert(sizeof(ETHERNET_CONNECT_INFO_48) == 48, "the short connection record is 48 bytes");
static_assert(offsetof(ETHERNET_CONNECT_INFO_48, readTimeoutMs) == 40, "read time-out at offset 40");

// One connection's raw Ethernet frames (IID_IEthernetSocket). A component connects once; releasing its
// last reference closes the connection.
struct IEthernetSocket : public IFunctionBinder {
    // -1 once a connection has been made (also after its disconnect), 0 before.
    virtual int32_t IsConnected(int16_t* connected) = 0;
    // The connection's last error text (ethernetGetLastErrorDesc).
    virtual int32_t GetLastErrorDesc(char* buffer, size_t size, size_t* needed) = 0;
    // `info` points to an ETHERNET_CONNECT_INFO or an ETHERNET_CONNECT_INFO_48; its size field decides.
    virtual int32_t Connect(const void* info) = 0;
    virtual int32_t Disconnect() = 0;
    // One accepted frame, or 0 bytes after the read time-out.
    virtual int32_t Read(void* buffer, uint32_t size, uint32_t* received) = 0;
    // One frame; `sent` may be null.
    virtual int32_t Write(const void* frame, uint32_t length, uint32_t* sent) = 0;

protected:
    ~IEthernetSocket() = default;
};
