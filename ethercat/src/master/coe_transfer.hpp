#pragma once

// CANopen over EtherCAT: the master's SDO client (uploads, downloads, complete access), PDO over the
// mailbox, and the readers of a slave's PDO assignment that size its process data. Results: a working
// counter (> 0) on success; 0 after a refusal by the slave (an SDO abort in the error list) or an answer
// that could not be used (a packet error in the error list); otherwise the failed mailbox send or receive
// result, unchanged, so that a caller can tell a retriable failure from a refusal.

#include <stddef.h>
#include <stdint.h>

#include "ethercat/src/master/states_mailbox.hpp"

extern "C" {

// Files an SDO abort (type 100) of the calling thread with the current time.
EC_EXPORT void ecx_SDOerror(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex, int32_t abortCode);

// Upload into the caller's buffer; on entry *size is the buffer's size, on success the bytes stored.
// A segmented upload takes exactly the announced size, in segments that alternate their toggle bit, within
// a time bound that grows with the number of segments (EC_SDO_BOUNDROUNDS, EC_SDO_SEGMENTSPERROUND). A
// size above the buffer (or EC_SDO_MAXUPLOAD), a wrong toggle, an end before or data past the size, or a
// transfer beyond its bound ends with result 0 and an abort sent to the slave (0x05040005, 0x05030000,
// 0x05000000, 0x05040000), which is also filed as the transfer's SDO error.
EC_EXPORT int ecx_SDOread(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex, bool completeAccess,
                          int* size, void* buffer, int timeout);
// Upload into a buffer the master allocates with malloc in the size the slave announces. *result is set
// to null first; the caller frees it whenever it is not null, also after a failure.
EC_EXPORT int ect_SDOread_ex(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex,
                             bool completeAccess, int* size, void** result, int timeout);
// Download: expedited for up to 4 bytes without complete access, otherwise normal and segmented as the
// slave's write mailbox demands. A failed segment ends the transfer with its result; a segment confirmed
// with the other toggle bit ends it with abort 0x05030000 to the slave (filed as the SDO error) and 0.
EC_EXPORT int ecx_SDOwrite(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex, bool completeAccess,
                           int size, const void* data, int timeout);

// PDO over the mailbox: RxPDO sends and awaits nothing; TxPDO asks for the PDO and stores its data.
EC_EXPORT int ecx_RxPDO(ecx_context* context, uint16_t slave, uint16_t rxPdoNumber, int size, const void* data);
EC_EXPORT int ecx_TxPDO(ecx_context* context, uint16_t slave, uint16_t txPdoNumber, int* size, void* buffer, int timeout);

// The process-data bits of a slave from its sync-manager types (0x1C00) and PDO assignments (0x1C1x),
// with the sync managers' types and lengths stored in its entry; 1 when any bits were found.
EC_EXPORT int ecx_readPDOmap(ecx_context* context, uint16_t slave, uint32_t* outputBits, uint32_t* inputBits);
// The same with complete-access reads into the context's scratch lists (one set: the slot is 0).
EC_EXPORT int ecx_readPDOmapCA(ecx_context* context, uint16_t slave, int slot, uint32_t* outputBits,
                               uint32_t* inputBits);
}
