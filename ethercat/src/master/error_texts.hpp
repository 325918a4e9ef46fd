#pragma once

// Texts of the codes the master meets (SDO aborts, AL status codes, SoE and mailbox errors) and the
// one-line form of an error record.

#include <stddef.h>
#include <stdint.h>

#include "ethercat/src/master/context.hpp"

extern "C" {

// One row of a code table; every table ends with a row whose text is "Unknown".
typedef struct ec_ALstatuscodelist_row {
    uint16_t code;
    const char* text;
} ec_ALstatuscodelist_row;

typedef struct ec_soeerrorlist_row {
    uint16_t code;
    const char* text;
} ec_soeerrorlist_row;

typedef struct ec_mbxerrorlist_row {
    uint16_t code;
    const char* text;
} ec_mbxerrorlist_row;

EC_EXPORT extern const ec_ALstatuscodelist_row ec_ALstatuscodelist[];
EC_EXPORT extern const ec_soeerrorlist_row ec_soeerrorlist[];
EC_EXPORT extern const ec_mbxerrorlist_row ec_mbxerrorlist[];

// Constant texts ("No error" for 0, "Unknown" for a code not in the table).
EC_EXPORT const char* ec_sdoerror2string(uint32_t abortCode);
EC_EXPORT const char* ec_ALstatuscode2string(uint16_t code);
EC_EXPORT const char* ec_soeerror2string(uint16_t code);
EC_EXPORT const char* ec_mbxerror2string(uint16_t code);

// The record's line (ending in a line feed, cut with "..." to the buffer); null for a null buffer or a
// size below 5 (the buffer then holds an empty text when it has room for one).
EC_EXPORT char* ect_err2string(const ec_errort* error, char* buffer, size_t size);
// The line of the oldest record of the thread `key` (0: of all), taken from the list; "" when there
// is none; null for a null buffer or size 0 or 1.
EC_EXPORT const char* ect_elist2string(ecx_context* context, uint64_t key, char* buffer, size_t size);
}
