#pragma once

// Distributed clocks: propagation delays and system-time offsets of the DC slaves, and their SYNC0 and
// SYNC1 signals.

#include <stdint.h>

#include "ethercat/src/master/context.hpp"

extern "C" {

// True when at least one slave with distributed clocks was found (and configured).
EC_EXPORT bool ecx_configdc(ecx_context* context);
// Cyclic SYNC0 with `cycle` ns, starting on a whole cycle at least 100 ms after the slave's time, + shift.
EC_EXPORT void ecx_dcsync0(ecx_context* context, uint16_t slave, bool activate, uint32_t cycle, int32_t shift);
// SYNC0 and SYNC1; the start lies on a whole multiple of the combined cycle.
EC_EXPORT void ecx_dcsync01(ecx_context* context, uint16_t slave, bool activate, uint32_t cycle0, uint32_t cycle1,
                            int32_t shift);
}
