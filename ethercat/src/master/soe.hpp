#pragma once

// The servo drive profile over EtherCAT: one element of one IDN read or written through the mailbox,
// in fragments when it does not fit one message, and a slave's process-data sizes from its cyclic
// telegram configuration. Results: a working counter (> 0) on success; 0 after an error answer (an SoE
// error record, type 108) or an unexpected answer (a packet error, type 103); otherwise the failed
// mailbox send or receive result.

#include <stdint.h>

#include "ethercat/src/master/states_mailbox.hpp"

// Element flags.
enum : uint8_t {
    EC_SOE_DATASTATE_B = 0x01,
    EC_SOE_NAME_B = 0x02,
    EC_SOE_ATTRIBUTE_B = 0x04,
    EC_SOE_UNIT_B = 0x08,
    EC_SOE_MIN_B = 0x10,
    EC_SOE_MAX_B = 0x20,
    EC_SOE_VALUE_B = 0x40,
    EC_SOE_DEFAULT_B = 0x80,
};

enum : int { EC_SOE_MAXMAPPING = 64 };

// An IDN list of the cyclic configuration (IDN 16 or 24): current and maximum length in bytes, IDNs.
typedef struct ec_SoEmappingt {
    uint16_t currentLength;
    uint16_t maxLength;
    uint16_t idn[EC_SOE_MAXMAPPING];
} ec_SoEmappingt;

extern "C" {

// On entry *size is the buffer's size, on success the bytes stored; element bytes beyond the buffer are
// received and dropped.
EC_EXPORT int ecx_SoEread(ecx_context* context, uint16_t slave, uint8_t driveNumber, uint8_t elementFlags,
                          uint16_t idn, int* size, void* buffer, int timeout);
// A failed fragment ends the write with its result.
EC_EXPORT int ecx_SoEwrite(ecx_context* context, uint16_t slave, uint8_t driveNumber, uint8_t elementFlags,
                           uint16_t idn, int size, const void* data, int timeout);
// Output and input bits of the slave's cyclic data; 1 when either is above 0.
EC_EXPORT int ecx_readIDNmap(ecx_context* context, uint16_t slave, uint32_t* outputBits, uint32_t* inputBits);
}
