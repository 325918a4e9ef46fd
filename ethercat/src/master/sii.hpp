#pragma once

// The slave information EEPROM (SII): word access by position or station address, the EEPROM hand-over
// between master and PDI, and the cache of one slave's SII with its categories. Results as in
// context.hpp.

#include <stdint.h>

#include "ethercat/src/master/context.hpp"

extern "C" {

// ---------------------------------------------------------------------------------------------------
// Slave information EEPROM

EC_EXPORT int ect_eeprom2master(ecx_context* context, uint16_t slave);
EC_EXPORT int ect_eeprom2pdi(ecx_context* context, uint16_t slave);
EC_EXPORT int ect_eeprom2master_apwr(ecx_context* context, uint16_t slave);
EC_EXPORT int ect_eeprom2pdi_apwr(ecx_context* context, uint16_t slave);
// One item (4 or 8 bytes, as the slave reports) from the word on; *value 0 on failure.
EC_EXPORT int ect_readeepromAP(ecx_context* context, uint16_t position, uint16_t word, int timeout, uint64_t* value);
EC_EXPORT int ect_readeepromFP(ecx_context* context, uint16_t station, uint16_t word, int timeout, uint64_t* value);
EC_EXPORT int ect_writeeepromAP(ecx_context* context, uint16_t position, uint16_t word, uint16_t data, int timeout);
EC_EXPORT int ect_writeeepromFP(ecx_context* context, uint16_t station, uint16_t word, uint16_t data, int timeout);
EC_EXPORT int ect_readeeprom(ecx_context* context, uint16_t slave, uint16_t word, int timeout, uint32_t* value);
EC_EXPORT int ect_writeeeprom(ecx_context* context, uint16_t slave, uint16_t word, uint16_t data, int timeout);
// A read started now and collected later.
EC_EXPORT void ect_readeeprom1(ecx_context* context, uint16_t slave, uint16_t word);
EC_EXPORT int ect_readeeprom2(ecx_context* context, uint16_t slave, int timeout, uint32_t* value);
// Value-answering shapes (0 on failure, which they cannot tell from a value of 0).
EC_EXPORT uint64_t ecx_readeepromFP_value(ecx_context* context, uint16_t station, uint16_t word, int timeout);
EC_EXPORT uint32_t ecx_readeeprom_value(ecx_context* context, uint16_t slave, uint16_t word, int timeout);
EC_EXPORT uint32_t ecx_readeeprom2_value(ecx_context* context, uint16_t slave, int timeout);

// The SII cache and its categories. A byte of the slave's SII from the cache, read (a whole item) when it
// is not there yet; -1 when it cannot be read, and then nothing is cached.
EC_EXPORT int ecx_siigetbyte(ecx_context* context, uint16_t slave, uint16_t address);
EC_EXPORT int16_t ecx_siifind(ecx_context* context, uint16_t slave, uint16_t category);
EC_EXPORT void ecx_siistring(ecx_context* context, char* text, uint16_t slave, uint16_t number);
EC_EXPORT int ecx_siiFMMU(ecx_context* context, uint16_t slave, ec_eepromFMMUt* fmmu);
// Whether the category's data, as long as its length word says, ends inside the slave's SII image (the
// EEPROM size its header states, at most EC_MAXEEPBUF bytes): 1 when it does, 0 when the category is
// missing, and -EC_ERR_TYPE_SII_CATEGORY, with an error record that names the slave and the category, when
// it runs past the end.
EC_EXPORT int ecx_siicheck(ecx_context* context, uint16_t slave, uint16_t category);
// Sync managers and PDOs are taken only as far as the image reaches, whatever their category's length says.
EC_EXPORT int ecx_siiSM(ecx_context* context, uint16_t slave, ec_eepromSMt* sm);
EC_EXPORT int ecx_siiSMnext(ecx_context* context, uint16_t slave, ec_eepromSMt* sm, uint16_t n);
EC_EXPORT int ecx_siiPDO(ecx_context* context, uint16_t slave, ec_eepromPDOt* pdo, uint8_t direction);
// Copies the SII from word 0x40 on; the buffer must hold EC_ESIDUMP_SIZE bytes.
EC_EXPORT void ecx_esidump(ecx_context* context, uint16_t slave, uint8_t* buffer);
}

enum : int { EC_ESIDUMP_SIZE = 3976 };
