#pragma once

// Raw Ethernet frames on a named interface, through the host's raw Ethernet service (never a socket of
// our own). A read waits only briefly: it sleeps until a frame comes or a short receive wait (half a
// millisecond) ends, and then answers 0; the caller's own timers decide how long it goes on reading.

#include <stddef.h>
#include <stdint.h>

#include "ethercat/src/master/os/os_time.hpp"

extern "C" {

// Opens the interface for `etherType`; for 0x88A4 the master's own frames and everything that is no
// EtherCAT frame are filtered out on the host side. Null on failure, with the reason in `errorText`.
EC_OS_EXPORT void* ethernetOpen(const char* interfaceName, uint16_t etherType, char* errorText, size_t errorSize);
// The host's disconnect status; only a non-negative one drops the reference on the host service.
EC_OS_EXPORT int ethernetClose(void* handle);
// Bytes sent, or -1.
EC_OS_EXPORT int ethernetSend(void* handle, const void* frame, size_t length);
// Bytes of the one frame taken (0 when none came within the short receive wait), or -1.
EC_OS_EXPORT int ethernetRecv(void* handle, void* buffer, size_t capacity);
// The handle's (or for null the thread's) last error text, cut with "..." to the buffer.
EC_OS_EXPORT char* ethernetLastErrorDesc(void* handle, char* destination, size_t size);
}

namespace ec_os_detail {
// The receive filter installed for EtherCAT (exposed for tests only).
void EtherCATReadFilter(void* argument, uint8_t* frame, uint32_t* length);
}
