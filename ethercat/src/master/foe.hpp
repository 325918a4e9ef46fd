#pragma once

// File access over EtherCAT: whole files moved through a slave's mailbox, packet by packet with
// acknowledges. Results: a working counter (> 0) on success; the failed mailbox send or receive result
// (0 or negative) unchanged; or the negated FoE error types: -103 an unexpected answer, -105 an error
// answer, -106 a read that does not fit the buffer or a packet out of sequence, -107 an acknowledge of
// another packet, -110 file not found. Nothing is filed in the error list.

#include <stdint.h>

#include "ethercat/src/master/states_mailbox.hpp"

extern "C" {

// Called after each packet with (slave, packet number, bytes read so far or bytes still to write).
typedef int (*ec_foe_hook)(uint16_t slave, int packetNumber, int dataSize);

// Stores the hook (null removes it); 1.
EC_EXPORT int ecx_FOEdefinehook(ecx_context* context, ec_foe_hook hook);
// Reads a file; on entry *size is the buffer's size, on return the bytes stored (unchanged when the
// request or a receive failed).
EC_EXPORT int ecx_FOEread(ecx_context* context, uint16_t slave, const char* fileName, uint32_t password, int* size,
                          void* buffer, int timeout);
// Writes a file, resending packets the slave answers busy to.
EC_EXPORT int ecx_FOEwrite(ecx_context* context, uint16_t slave, const char* fileName, uint32_t password, int size,
                           const void* data, int timeout);
}
