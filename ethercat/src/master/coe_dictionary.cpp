/*
 * Asks a slave for its object dictionary over the mailbox: first the list of object indexes, then,
 * for one list position, the object's description and its entries. The order of calls matters,
 * because the later steps take the slave, the index and the highest sub-index from the ec_od_list
 * that the earlier ones filled. Requests start in startInfo, and an answer must pass a length and
 * an opcode check before its data reach the caller's lists. An answer with another opcode ends in
 * infoRefuse, which files an error and yields 0.
 */
#include "ethercat/src/master/coe_dictionary.hpp"

#include <string.h>

#include "ethercat/src/master/mailbox_protocols.hpp"

using namespace ecx_mbx;

namespace {

// The CoE header word of SDO information.
constexpr uint16_t COE_SDOINFO = ECT_COES_SDOINFO << 12;

// SDO information opcodes.
constexpr uint8_t INFO_ODLIST_REQUEST = 0x01;
constexpr uint8_t INFO_ODLIST_RESPONSE = 0x02;
constexpr uint8_t INFO_OD_REQUEST = 0x03;
constexpr uint8_t INFO_OD_RESPONSE = 0x04;
constexpr uint8_t INFO_OE_REQUEST = 0x05;
constexpr uint8_t INFO_OE_RESPONSE = 0x06;
constexpr uint8_t INFO_ERROR = 0x07;
constexpr uint16_t INFO_LIST_ALL = 0x0001;
// Filed by ecx_readODlist itself, in place of a code from the slave, when the indexes exceed
// EC_MAXODLIST.
constexpr int32_t INFO_LIST_TOO_LONG = 0x0F000000;
constexpr int INFO_MAX_FRAGMENTS = 129;

// An SDO information record: type 104, without a time stamp.
void infoError(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex, int32_t code) {
    ec_errort error{};
    error.slave = slave;
    error.index = index;
    error.subIndex = subIndex;
    error.errorType = EC_ERR_TYPE_SDOINFO_ERROR;
    error.abortCode = code;
    ecx_pusherror(context, &error);
}

// Starts an SDO information request with the opcode; the service data follow from offset 12.
void startInfo(ec_slave_entry& entry, ec_mbxbuft* out, uint16_t length, uint8_t opcode) {
    startRequest(entry, out, ECT_MBXT_COE, length);
    ec_put16(*out + 6, COE_SDOINFO);
    (*out)[8] = opcode;
}

// The opcode of an SDO information answer (incomplete bit removed), or 0 for any other message.
uint8_t infoOpcode(const ec_mbxbuft* in, int length) {
    // Six bytes cover the CoE header and the information header, so the opcode at offset 8 lies
    // inside the message. With the incomplete bit set, 0x82 still yields 0x02.
    if (answerType(in) != ECT_MBXT_COE || length < 6 || coeService(in) != ECT_COES_SDOINFO) return 0;
    return (*in)[8] & 0x7F;
}

// Files the answer that was not the expected SDO information response; 0.
int infoRefuse(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex, const ec_mbxbuft* in,
               int length) {
    // The slave's code occupies offsets 12 to 15, which needs 10 bytes after the 6-byte mailbox
    // header; a shorter error answer is filed as unexpected.
    if (infoOpcode(in, length) == INFO_ERROR && length >= 10) {
        infoError(context, slave, index, subIndex, static_cast<int32_t>(ec_get32(*in + 12)));
    } else {
        ecx_packeterror(context, slave, index, subIndex, EC_PKTERR_UNEXPECTED);
    }
    return 0;
}

}  // namespace

extern "C" {

int ecx_readODlist(ecx_context* context, uint16_t slave, ec_od_list* list) {
    ec_slave_entry* entry = slaveEntry(context, slave);
    if (entry == nullptr || list == nullptr) return 0;
    list->slave = slave;
    // Reset first and raised per fragment, so after a failure midway it still counts the indexes
    // already stored.
    list->entries = 0;
    ec_mbxbuft in, out;
    emptyMailbox(context, slave, &in);
    startInfo(*entry, &out, 8, INFO_ODLIST_REQUEST);
    ec_put16(out + 12, INFO_LIST_ALL);
    int wkc = ecx_mbxsend(context, slave, &out, EC_TIMEOUTTXM);
    if (wkc <= 0) return wkc;

    bool cut = false;
    // The bound ends the loop even if the slave never reports that no fragments are left.
    for (int fragment = 0; fragment < INFO_MAX_FRAGMENTS; ++fragment) {
        ec_clearmbx(&in);
        wkc = ecx_mbxreceive(context, slave, &in, EC_TIMEOUTRXM);
        if (wkc <= 0) return wkc;
        const int length = answerLength(*entry, &in);
        // The first fragment repeats the list type in front of its indexes.
        const int start = fragment == 0 ? 14 : 12;
        if (length < start - EC_MBXHEADER_SIZE) {
            ecx_packeterror(context, slave, 0, 0, EC_PKTERR_MBXLENGTH);
            return 0;
        }
        if (infoOpcode(&in, length) != INFO_ODLIST_RESPONSE) return infoRefuse(context, slave, 0, 0, &in, length);
        // A first fragment of length 20 holds (20 + 6 - 14) / 2 = 6 indexes.
        int n = (length + EC_MBXHEADER_SIZE - start) / 2;
        // With 1000 indexes stored and 50 arriving, only 24 are kept. The loop still receives the
        // remaining fragments, with n at 0, and `cut` keeps the error to a single record.
        if (list->entries + n > EC_MAXODLIST) {
            if (!cut) infoError(context, slave, 0, 0, INFO_LIST_TOO_LONG);
            cut = true;
            n = EC_MAXODLIST - list->entries;
        }
        for (int i = 0; i < n; ++i) list->index[list->entries + i] = ec_get16(in + start + 2 * i);
        list->entries = static_cast<uint16_t>(list->entries + n);
        // Offset 10 holds the number of fragments still to come.
        if (ec_get16(in + 10) == 0) break;
    }
    return wkc;
}

int ecx_readODdescription(ecx_context* context, uint16_t item, ec_od_list* list) {
    // The position is checked against the array size, not list->entries, so the caller must stay
    // below that count.
    if (list == nullptr || item >= EC_MAXODLIST) return 0;
    const uint16_t slave = list->slave;
    ec_slave_entry* entry = slaveEntry(context, slave);
    if (entry == nullptr) return 0;
    const uint16_t index = list->index[item];
    // Cleared before the exchange, so a failed read leaves an empty description; ecx_readOE then
    // asks for sub-index 0 only.
    list->dataType[item] = 0;
    list->objectCode[item] = 0;
    list->maxSub[item] = 0;
    list->name[item][0] = '\0';
    ec_mbxbuft in, out;
    emptyMailbox(context, slave, &in);
    startInfo(*entry, &out, 8, INFO_OD_REQUEST);
    ec_put16(out + 12, index);
    int length = 0;
    const int wkc = exchange(context, slave, *entry, &out, &in, EC_TIMEOUTRXM, index, 0, &length);
    if (wkc <= 0) return wkc;
    if (infoOpcode(&in, length) != INFO_OD_RESPONSE) return infoRefuse(context, slave, index, 0, &in, length);
    // The fixed fields end at offset 17; the remaining length - 12 bytes are the name, which may
    // be empty.
    if (length < 12) {
        ecx_packeterror(context, slave, index, 0, EC_PKTERR_MBXLENGTH);
        return 0;
    }
    list->dataType[item] = ec_get16(in + 14);
    list->maxSub[item] = in[16];
    list->objectCode[item] = in[17];
    copyName(list->name[item], in + 18, length - 12);
    return wkc;
}

int ecx_readOEsingle(ecx_context* context, uint16_t item, uint8_t subIndex, ec_od_list* list, ec_oe_list* entries) {
    if (list == nullptr || entries == nullptr || item >= EC_MAXODLIST) return 0;
    const uint16_t slave = list->slave;
    ec_slave_entry* entry = slaveEntry(context, slave);
    if (entry == nullptr) return 0;
    const uint16_t index = list->index[item];
    ec_mbxbuft in, out;
    emptyMailbox(context, slave, &in);
    startInfo(*entry, &out, 10, INFO_OE_REQUEST);
    ec_put16(out + 12, index);
    out[14] = subIndex;
    out[15] = 7;   // value info: access rights, object category, mappable
    int length = 0;
    const int wkc = exchange(context, slave, *entry, &out, &in, EC_TIMEOUTRXM, index, subIndex, &length);
    if (wkc <= 0) return wkc;
    if (infoOpcode(&in, length) != INFO_OE_RESPONSE) return infoRefuse(context, slave, index, subIndex, &in, length);
    if (length < 16) {
        ecx_packeterror(context, slave, index, subIndex, EC_PKTERR_MBXLENGTH);
        return 0;
    }
    // Counts successful reads, not distinct sub-indexes: reading the same one twice adds two. Only
    // ecx_readOE resets it.
    entries->entries = static_cast<uint16_t>(entries->entries + 1);
    entries->valueInfo[subIndex] = in[15];
    entries->dataType[subIndex] = ec_get16(in + 16);
    entries->bitLength[subIndex] = ec_get16(in + 18);
    entries->objectAccess[subIndex] = ec_get16(in + 20);
    copyName(entries->name[subIndex], in + 22, length - 16);
    return wkc;
}

int ecx_readOE(ecx_context* context, uint16_t item, ec_od_list* list, ec_oe_list* entries) {
    if (list == nullptr || entries == nullptr || item >= EC_MAXODLIST) return 0;
    entries->entries = 0;
    int wkc = 0;
    // `sub` is an int because a uint8_t would wrap and never pass a maxSub of 255. A failed
    // sub-index does not stop the loop and its slots stay unwritten; the result is that of the
    // last read alone.
    for (int sub = 0; sub <= list->maxSub[item]; ++sub)
        wkc = ecx_readOEsingle(context, item, static_cast<uint8_t>(sub), list, entries);
    return wkc;
}

}  // extern "C"
