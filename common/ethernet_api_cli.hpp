#pragma once

// The host's raw Ethernet frames as C functions of the plug-in. Each function jumps through a pointer
// that is bound by name from the host's raw Ethernet service while the Ethernet group is referenced
// (referenceEthernetAPI ... dereferenceEthernetAPI). Unbound, the functions answer CV_E_NOT_DEFINED.

#include <cstddef>
#include <cstdint>

#include "common/ethernet_socket.hpp"

extern "C" {
// Takes one reference on the Ethernet group; the first binds it from the host (IID_IEthernetSocket).
CV_EXPORT int32_t referenceEthernetAPI(void);
// Drops one reference; the last clears the functions. CV_E_NOT_DEFINED when the group is not bound.
CV_EXPORT int32_t dereferenceEthernetAPI(void);

// The text of the handle's last error, or for a null handle of the calling thread's last failure. A
// buffer too small answers CV_E_INSUFFICIENT_BUFFER and the needed size (text length + 1).
CV_EXPORT int32_t ethernetGetLastErrorDesc(void* handle, char* buffer, size_t size, size_t* needed);
// Opens raw frame access on the record's adapter; `info` may also point to an ETHERNET_CONNECT_INFO_48.
CV_EXPORT int32_t ethernetConnect(void** handle, const ETHERNET_CONNECT_INFO* info);
// Closes the connection; the handle is invalid afterwards.
CV_EXPORT int32_t ethernetDisconnect(void* handle);
// One accepted frame (cut to the buffer), or 0 bytes after the read time-out.
CV_EXPORT int32_t ethernetRead(void* handle, void* buffer, size_t size, int32_t* received);
// One frame; `sent` may be null.
CV_EXPORT int32_t ethernetWrite(void* handle, const void* frame, size_t length, int32_t* sent);
}
