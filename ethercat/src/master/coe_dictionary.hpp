#pragma once

// The SDO information service of CANopen over EtherCAT: a slave's object dictionary listed without an XML
// file (all object indexes, then each object's description and entries). Results as in coe_transfer.hpp:
// a working counter (> 0) on success; 0 after a refusal by the slave (an SDO information error in the error
// list) or an answer that could not be used (a packet error in the error list); otherwise the failed
// mailbox send or receive result, unchanged.

#include <stddef.h>
#include <stdint.h>

#include "ethercat/src/master/states_mailbox.hpp"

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

// SDO information: all object indexes of the slave, then per object its description and its entries.
EC_EXPORT int ecx_readODlist(ecx_context* context, uint16_t slave, ec_od_list* list);
EC_EXPORT int ecx_readODdescription(ecx_context* context, uint16_t item, ec_od_list* list);
EC_EXPORT int ecx_readOEsingle(ecx_context* context, uint16_t item, uint8_t subIndex, ec_od_list* list,
                               ec_oe_list* entries);
EC_EXPORT int ecx_readOE(ecx_context* context, uint16_t item, ec_od_list* list, ec_oe_list* entries);
}
