#pragma once

// CANopen over EtherCAT: the master's SDO client (uploads, downloads, complete access), PDO over the
// mailbox, the readers of a slave's PDO assignment that size its process data, and the SDO information
// service that lists a slave's object dictionary. Results: a working counter (> 0) on success; 0 after
// a refusal by the slave (an SDO abort or SDO information error in the error list) or an answer that
// could not be used (a packet error in the error list); otherwise the failed mailbox send or receive
// result, unchanged, so that a caller can tell a retriable failure from a refusal.

#include <stddef.h>
#include <stdint.h>

#include "ethercat/src/master/ethercatmain.hpp"

enum : int {
    EC_MAXODLIST = 1024,   // object indexes an object list holds
    EC_MAXOELIST = 256,    // entries an entry list holds (one per sub-index)
};

// A slave's object dictionary as the SDO information service lists it (caller-owned).
typedef struct ec_od_list {
    uint16_t slave;
    uint16_t entries;
    uint16_t index[EC_MAXODLIST];
    uint16_t dataType[EC_MAXODLIST];
    uint8_t objectCode[EC_MAXODLIST];
    uint8_t maxSub[EC_MAXODLIST];
    char name[EC_MAXODLIST][EC_MAXNAME + 1];
} ec_od_list;

typedef ec_od_list ec_ODlistt;

// The entries of one object, indexed by sub-index (caller-owned).
typedef struct ec_oe_list {
    uint16_t entries;
    uint8_t valueInfo[EC_MAXOELIST];
    uint16_t dataType[EC_MAXOELIST];
    uint16_t bitLength[EC_MAXOELIST];
    uint16_t objectAccess[EC_MAXOELIST];
    char name[EC_MAXOELIST][EC_MAXNAME + 1];
} ec_oe_list;

typedef ec_oe_list ec_OElistt;

extern "C" {

// Files an SDO abort (type 100) of the calling thread with the current time.
EC_EXPORT void ecx_SDOerror(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex, int32_t abortCode);

// Upload into the caller's buffer; on entry *size is the buffer's size, on success the bytes stored.
EC_EXPORT int ecx_SDOread(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex, bool completeAccess,
                          int* size, void* buffer, int timeout);
// Upload into a buffer the master allocates with malloc in the size the slave announces. *result is set
// to null first; the caller frees it whenever it is not null, also after a failure.
EC_EXPORT int ect_SDOread_ex(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex,
                             bool completeAccess, int* size, void** result, int timeout);
// Download: expedited for up to 4 bytes without complete access, otherwise normal and segmented as the
// slave's write mailbox demands. A failed segment ends the transfer with its result.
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

// SDO information: all object indexes of the slave, then per object its description and its entries.
EC_EXPORT int ecx_readODlist(ecx_context* context, uint16_t slave, ec_od_list* list);
EC_EXPORT int ecx_readODdescription(ecx_context* context, uint16_t item, ec_od_list* list);
EC_EXPORT int ecx_readOEsingle(ecx_context* context, uint16_t item, uint8_t subIndex, ec_od_list* list,
                               ec_oe_list* entries);
EC_EXPORT int ecx_readOE(ecx_context* context, uint16_t item, ec_od_list* list, ec_oe_list* entries);
}
