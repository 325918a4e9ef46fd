/*
 * Turns error codes into text and error records into one printable line. Each family of codes has
 * a table that begins with code 0 and ends with an all-ones row whose text serves for unlisted
 * codes. Three of the tables are searched by lookUp, the mailbox table is indexed directly.
 * ect_err2string picks the line's format and the matching table by the record's type, and
 * ect_elist2string feeds it with a record taken from the context's error list. The texts are
 * string literals, so the returned pointers stay valid and must not be freed.
 */
#include "ethercat/src/master/error_texts.hpp"

#include <cstdio>

#include "ethercat/src/master/os/os_error.hpp"

namespace {

// The 32-bit counterpart of the 16-bit table rows below; lookUp needs a member `code` and a member
// `text` from any row type.
struct SdoRow {
    uint32_t code;
    const char* text;
};

// The first row must stay code 0 and the last 0xFFFFFFFF, because lookUp answers the one without
// searching and stops at the other. The rows between may stand in any order, so a new code can be
// inserted anywhere there.
const SdoRow sdoErrors[] = {
    {0x00000000, "No error"},
    {0x05030000, "Toggle bit not changed"},
    {0x05040000, "SDO protocol timeout"},
    {0x05040001, "Client/Server command specifier not valid or unknown"},
    {0x05040005, "Out of memory"},
    {0x06010000, "Unsupported access to an object"},
    {0x06010001, "Attempt to read to a write only object"},
    {0x06010002, "Attempt to write to a read only object"},
    {0x06010003, "Subindex can not be written, SI0 must be 0 for write access"},
    {0x06010004, "SDO Complete access not supported for variable length objects"},
    {0x06010005, "Object length exceeds mailbox size"},
    {0x06010006, "Object mapped to RxPDO, SDO download blocked"},
    {0x06020000, "The object does not exist in the object directory"},
    {0x06040041, "The object can not be mapped into the PDO"},
    {0x06040042, "The number and length of the objects to be mapped would exceed the PDO length"},
    {0x06040043, "General parameter incompatibility reason"},
    {0x06040047, "General internal incompatibility in the device"},
    {0x06060000, "Access failed due to a hardware error"},
    {0x06070010, "Data type does not match, length of service parameter does not match"},
    {0x06070012, "Data type does not match, length of service parameter too high"},
    {0x06070013, "Data type does not match, length of service parameter too low"},
    {0x06090011, "Subindex does not exist"},
    {0x06090030, "Value range of parameter exceeded (only for write access)"},
    {0x06090031, "Value of parameter written too high"},
    {0x06090032, "Value of parameter written too low"},
    {0x06090036, "Maximum value is less than minimum value"},
    {0x08000000, "General error"},
    {0x08000020, "Data cannot be transferred or stored to the application"},
    {0x08000021, "Data cannot be transferred or stored to the application because of local control"},
    {0x08000022, "Data cannot be transferred or stored to the application because of the present device state"},
    {0x08000023, "Object dictionary dynamic generation fails or no object dictionary is present"},
    {0xFFFFFFFF, "Unknown"},
};

// Linear search that cannot fail: a code that is not listed runs into the end marker and gets that
// row's text. In the AL status table 0x0012 finds "Unknown requested state", while 0x0003 has no
// row and gives "Unknown". A table without the marker row would be read past its end. The code and
// the marker must have the same type, as both determine `Code`.
template <typename Row, typename Code>
const char* lookUp(const Row* table, Code code, Code endMarker) {
    // Code 0 takes the first row, whatever code that row holds, and the search then starts at the
    // second.
    if (code == 0) return table[0].text;
    const Row* row = table + 1;
    for (; row->code != endMarker; ++row)
        if (row->code == code) return row->text;
    return row->text;
}

}  // namespace

extern "C" {

// Searched by lookUp, so gaps in the codes do no harm, but the 0xFFFF row must remain last. Codes
// 0x0015 and 0x0016 share one text, so a text does not lead back to a single code; log the number
// as well where the difference matters.
const ec_ALstatuscodelist_row ec_ALstatuscodelist[] = {
    {0x0000, "No error"},
    {0x0001, "Unspecified error"},
    {0x0002, "No memory"},
    {0x0011, "Invalid requested state change"},
    {0x0012, "Unknown requested state"},
    {0x0013, "Bootstrap not supported"},
    {0x0014, "No valid firmware"},
    {0x0015, "Invalid mailbox configuration"},
    {0x0016, "Invalid mailbox configuration"},
    {0x0017, "Invalid sync manager configuration"},
    {0x0018, "No valid inputs available"},
    {0x0019, "No valid outputs"},
    {0x001A, "Synchronization error"},
    {0x001B, "Sync manager watchdog"},
    {0x001C, "Invalid sync manager types"},
    {0x001D, "Invalid output configuration"},
    {0x001E, "Invalid input configuration"},
    {0x001F, "Invalid watchdog configuration"},
    {0x0020, "Slave needs cold start"},
    {0x0021, "Slave needs INIT"},
    {0x0022, "Slave needs PREOP"},
    {0x0023, "Slave needs SAFEOP"},
    {0x0024, "Invalid input mapping"},
    {0x0025, "Invalid output mapping"},
    {0x0026, "Inconsistent settings"},
    {0x0027, "Freerun not supported"},
    {0x0028, "Synchronisation not supported"},
    {0x0029, "Freerun needs 3buffer mode"},
    {0x002A, "Background watchdog"},
    {0x002B, "No valid Inputs and Outputs"},
    {0x002C, "Fatal sync error"},
    {0x002D, "No sync error"},
    {0x002E, "Cycle time too small"},
    {0x0030, "Invalid DC SYNC configuration"},
    {0x0031, "Invalid DC latch configuration"},
    {0x0032, "PLL error"},
    {0x0033, "DC sync IO error"},
    {0x0034, "DC sync timeout error"},
    {0x0035, "DC invalid sync cycle time"},
    {0x0036, "DC invalid sync0 cycle time"},
    {0x0037, "DC invalid sync1 cycle time"},
    {0x0041, "MBX_AOE"},
    {0x0042, "MBX_EOE"},
    {0x0043, "MBX_COE"},
    {0x0044, "MBX_FOE"},
    {0x0045, "MBX_SOE"},
    {0x004F, "MBX_VOE"},
    {0x0050, "EEPROM no access"},
    {0x0051, "EEPROM error"},
    {0x0060, "Slave restarted locally"},
    {0x0061, "Device identification value updated"},
    {0x00F0, "Application controller available"},
    {0xFFFF, "Unknown"},
};

// The same layout with code 0 first and 0xFFFF last. A code passed in equal to the marker simply
// gives "Unknown".
const ec_soeerrorlist_row ec_soeerrorlist[] = {
    {0x0000, "No error"},
    {0x1001, "No IDN"},
    {0x1009, "Invalid access to element 1"},
    {0x2001, "No Name"},
    {0x2002, "Name transmission too short"},
    {0x2003, "Name transmission too long"},
    {0x2004, "Name cannot be changed (read only)"},
    {0x2005, "Name is write-protected at this time"},
    {0x3002, "Attribute transmission too short"},
    {0x3003, "Attribute transmission too long"},
    {0x3004, "Attribute cannot be changed (read only)"},
    {0x3005, "Attribute is write-protected at this time"},
    {0x4001, "No units"},
    {0x4002, "Unit transmission too short"},
    {0x4003, "Unit transmission too long"},
    {0x4004, "Unit cannot be changed (read only)"},
    {0x4005, "Unit is write-protected at this time"},
    {0x5001, "No minimum input value"},
    {0x5002, "Minimum input value transmission too short"},
    {0x5003, "Minimum input value transmission too long"},
    {0x5004, "Minimum input value cannot be changed (read only)"},
    {0x5005, "Minimum input value is write-protected at this time"},
    {0x6001, "No maximum input value"},
    {0x6002, "Maximum input value transmission too short"},
    {0x6003, "Maximum input value transmission too long"},
    {0x6004, "Maximum input value cannot be changed (read only)"},
    {0x6005, "Maximum input value is write-protected at this time"},
    {0x7002, "Operation data transmission too short"},
    {0x7003, "Operation data transmission too long"},
    {0x7004, "Operation data cannot be changed (read only)"},
    {0x7005, "Operation data is write-protected at this time (state)"},
    {0x7006, "Operation data is smaller than the minimum input value"},
    {0x7007, "Operation data is greater than the maximum input value"},
    {0x7008, "Invalid operation data: Configured IDN will not be supported"},
    {0x7009, "Operation data write protected by a password"},
    {0x700A, "Operation data is write protected, it is configured cyclically"},
    {0x700B, "Invalid indirect addressing: (e.g., data container, list handling)"},
    {0x700C, "Operation data is write protected, due to other settings"},
    {0x700D, "Reserved"},
    {0x7010, "Procedure command already active"},
    {0x7011, "Procedure command not interruptible"},
    {0x7012, "Procedure command at this time not executable (state)"},
    {0x7013, "Procedure command not executable (invalid or false parameters)"},
    {0x7014, "No data state"},
    {0x8001, "No default value"},
    {0x8002, "Default value transmission too long"},
    {0x8004, "Default value cannot be changed, read only"},
    {0x800A, "Invalid drive number"},
    {0x800B, "General error"},
    {0x800C, "No element addressed"},
    {0xFFFF, "Unknown"},
};

// Unlike the other tables this one is indexed by the code itself: rows 0 to 8 must stand at their
// own index and the fallback at index 9. A new row means changing the bounds in ec_mbxerror2string
// too.
const ec_mbxerrorlist_row ec_mbxerrorlist[] = {
    {0x0000, "No error"},
    {0x0001, "Syntax of 6 octet Mailbox Header is wrong"},
    {0x0002, "The mailbox protocol is not supported"},
    {0x0003, "Channel Field contains wrong value"},
    {0x0004, "The service is no supported"},
    {0x0005, "Invalid mailbox header"},
    {0x0006, "Length of received mailbox data is too short"},
    {0x0007, "No more memory in slave"},
    {0x0008, "The length of data is inconsistent"},
    {0xFFFF, "Unknown"},
};

// SDO abort codes use all 32 bits, hence the wider marker.
const char* ec_sdoerror2string(uint32_t abortCode) { return lookUp(sdoErrors, abortCode, 0xFFFFFFFFu); }

const char* ec_ALstatuscode2string(uint16_t code) {
    // The cast gives the marker the type of `code`; a plain 0xFFFF is an int, and the template
    // argument could not be deduced.
    return lookUp(ec_ALstatuscodelist, code, static_cast<uint16_t>(0xFFFF));
}

const char* ec_soeerror2string(uint16_t code) { return lookUp(ec_soeerrorlist, code, static_cast<uint16_t>(0xFFFF)); }

// Codes 1 to 8 pick their own row: 8 gives the text on inconsistent data length. From 9 upwards
// the fallback row answers, so no code reaches outside the table.
const char* ec_mbxerror2string(uint16_t code) {
    if (code == 0) return ec_mbxerrorlist[0].text;
    if (code >= 1 && code <= 8) return ec_mbxerrorlist[code].text;
    return ec_mbxerrorlist[9].text;
}

// Writes the record as one line ending in a newline. Without a buffer, or with size 0, nothing is
// written. With size 1, which has room for the terminator alone, or without a record, the buffer
// becomes an empty string; in these cases the result is null. The line is built in full in a local
// buffer first and only then copied to the caller's size.
char* ect_err2string(const ec_errort* error, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return nullptr;
    buffer[0] = '\0';
    if (size == 1 || error == nullptr) return nullptr;
    // Room for ten-digit seconds: 5 characters of label, 10 + 1 + 3 of number and the terminator
    // make exactly 20. A longer value is cut by snprintf.
    char time[20];
    // Seconds and microseconds are joined and rounded to milliseconds: 12 s and 345678 us print as
    // 12.346, padded to 12 places.
    std::snprintf(time, sizeof time, "Time:%12.3f",
                  static_cast<double>(error->time.sec) + static_cast<double>(error->time.usec) / 1000000.0);
    char line[256];
    // The hexadecimal formats and the SDO lookup take the code as an unsigned 32-bit value.
    const uint32_t whole = static_cast<uint32_t>(error->abortCode);
    switch (error->errorType) {
        case EC_ERR_TYPE_SDO_ERROR:
        case EC_ERR_TYPE_SDOINFO_ERROR:
            // Index and subindex print as fixed-width hexadecimal, so 0x1C12 with subindex 1 reads
            // 1c12.01. SDO information errors use the same form and table.
            std::snprintf(line, sizeof line, "%s SDO slave:%d index:%4.4x.%2.2x error:%8.8x %s\n", time, error->slave,
                          error->index, error->subIndex, whole, ec_sdoerror2string(whole));
            break;
        case EC_ERR_TYPE_EMERGENCY:
            std::snprintf(line, sizeof line, "%s EMERGENCY slave:%d error:%4.4x\n", time, error->slave,
                          error->errorCode);
            break;
        case EC_ERR_TYPE_PACKET_ERROR:
            // The error code is decimal in this line, where the emergency and mailbox lines show
            // it in hexadecimal.
            std::snprintf(line, sizeof line, "%s PACKET slave:%d index:%4.4x.%2.2x error:%d\n", time, error->slave,
                          error->index, error->subIndex, error->errorCode);
            break;
        case EC_ERR_TYPE_SOE_ERROR:
            std::snprintf(line, sizeof line, "%s SoE slave:%d IDN:%4.4x error:%4.4x %s\n", time, error->slave,
                          error->index, whole, ec_soeerror2string(error->errorCode));
            break;
        case EC_ERR_TYPE_MBX_ERROR:
            std::snprintf(line, sizeof line, "%s MBX slave:%d error:%4.4x %s\n", time, error->slave, error->errorCode,
                          ec_mbxerror2string(error->errorCode));
            break;
        case EC_ERR_TYPE_SII_CATEGORY:
            // This type uses the record's general fields in its own way: index is the category,
            // word1 its byte position, errorCode its length in words and word2 the image size in
            // bytes. Code that creates such a record must fill them accordingly.
            std::snprintf(line, sizeof line,
                          "%s SII slave:%d category:%d at byte %d: its %d words run past the end of the SII image "
                          "(%d bytes)\n",
                          time, error->slave, error->index, error->word1, error->errorCode, error->word2);
            break;
        default:
            // A type without its own case still yields a line with the raw code, though without
            // the slave.
            std::snprintf(line, sizeof line, "%s error:%8.8x\n", time, whole);
            break;
    }
    return copyStrWithEllipsis(buffer, size, line);
}

// Formats one error per call, so a caller can repeat it until it returns an empty string. That
// result means there was no error to take or no context, while null means the buffer cannot hold
// any text. The empty result is a literal, not the caller's buffer, which is then empty too.
const char* ect_elist2string(ecx_context* context, uint64_t key, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return nullptr;
    buffer[0] = '\0';
    // Checked before the list is touched, so that an error is not removed and then lost for want
    // of room.
    if (size == 1) return nullptr;
    ec_errort error{};
    if (context != nullptr && ecx_poperror(context, key, &error)) return ect_err2string(&error, buffer, size);
    return "";
}
}
