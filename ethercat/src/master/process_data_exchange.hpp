#pragma once

// The process-data exchange of a mapped group: one send, then one receive, per cycle. Results as in
// context.hpp.

#include <stdint.h>

#include "ethercat/src/master/context.hpp"

extern "C" {

// ---------------------------------------------------------------------------------------------------
// Process data of a mapped group: one send, then one receive, per cycle

// 1 when every frame went out, 0 without process data, EC_NOBUFFER when a buffer was not free at once
// (the frames sent so far stay recorded), EC_FRAMEOVERFLOW for a segment longer than a frame carries.
EC_EXPORT int ecx_send_processdata_group(ecx_context* context, uint8_t group);
EC_EXPORT int ecx_send_overlap_processdata_group(ecx_context* context, uint8_t group);
EC_EXPORT int ecx_send_processdata(ecx_context* context);
EC_EXPORT int ecx_send_overlap_processdata(ecx_context* context);
// The summed working counter (an LWR counts twice), or EC_NOFRAME when nothing was pending or no
// logical datagram was answered. Each frame is awaited with the full time-out.
EC_EXPORT int ecx_receive_processdata_group(ecx_context* context, uint8_t group, int timeout);
EC_EXPORT int ecx_receive_processdata(ecx_context* context, int timeout);
}
