#include "ethercat/src/master/coe_transfer.hpp"

#include <stdlib.h>
#include <string.h>

#include "common/usec_timers_api_cli.hpp"
#include "ethercat/src/master/mailbox_protocols.hpp"

using namespace ecx_mbx;

namespace {

// CoE header words and SDO commands.
constexpr uint16_t COE_SDOREQUEST = ECT_COES_SDOREQ << 12;
constexpr uint8_t SDO_UPLOAD = 0x40;
constexpr uint8_t SDO_UPLOAD_CA = 0x50;
constexpr uint8_t SDO_UPLOAD_SEGMENT = 0x60;
constexpr uint8_t SDO_DOWNLOAD = 0x21;
constexpr uint8_t SDO_DOWNLOAD_CA = 0x31;
constexpr uint8_t SDO_DOWNLOAD_EXPEDITED = 0x23;
constexpr uint8_t SDO_ABORT = 0x80;
constexpr uint8_t SDO_TOGGLE = 0x10;
constexpr uint8_t SDO_LAST_SEGMENT = 0x01;

// Abort codes this master sends when it ends a transfer itself, as the CANopen client does.
constexpr uint32_t ABORT_TOGGLE = 0x05030000;          // the toggle bit was not alternated
constexpr uint32_t ABORT_TIMEOUT = 0x05040000;         // the transfer took longer than its bound
constexpr uint32_t ABORT_OUT_OF_MEMORY = 0x05040005;   // more announced than the caller can take
constexpr uint32_t ABORT_LENGTH = 0x05000000;          // the data do not match the size announced

// The SDO part of a CoE message: CoE header (6), command (8), index (9), sub-index (11), data (12).
constexpr int SDO_HEADER_LENGTH = 10;   // mailbox length of a message without data beyond offset 16
constexpr int SEGMENT_OVERHEAD = 3;     // CoE header and command in front of a segment's data

// The SDO request header: CoE SDO request, command, index, sub-index.
void putSdo(ec_mbxbuft* out, uint8_t command, uint16_t index, uint8_t subIndex) {
    ec_put16(*out + 6, COE_SDOREQUEST);
    (*out)[8] = command;
    ec_put16(*out + 9, index);
    (*out)[11] = subIndex;
}

// An answer that is neither the expected one: an abort is filed as such, anything else as a packet error.
int refuse(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex, const ec_mbxbuft* in, int length) {
    if (answerType(in) == ECT_MBXT_COE && length >= SDO_HEADER_LENGTH && coeService(in) == ECT_COES_SDORES &&
        (*in)[8] == SDO_ABORT) {
        ecx_SDOerror(context, slave, index, subIndex, static_cast<int32_t>(ec_get32(*in + 12)));
    } else {
        ecx_packeterror(context, slave, index, subIndex, EC_PKTERR_UNEXPECTED);
    }
    return 0;
}

// Ends a transfer the slave still holds: the abort goes to the slave (it is not answered) and is filed
// as the transfer's SDO error. `wireSubIndex` is the sub-index the transfer's request carried.
void abortTransfer(ecx_context* context, uint16_t slave, ec_slave_entry& entry, uint16_t index, uint8_t subIndex,
                   uint8_t wireSubIndex, uint32_t code) {
    ec_mbxbuft out;
    startRequest(entry, &out, ECT_MBXT_COE, SDO_HEADER_LENGTH);
    putSdo(&out, SDO_ABORT, index, wireSubIndex);
    ec_put32(out + 12, code);
    ecx_mbxsend(context, slave, &out, EC_TIMEOUTTXM);
    ecx_SDOerror(context, slave, index, subIndex, static_cast<int32_t>(code));
}

// The bytes one segment of an upload can carry: the slave's send mailbox (our read mailbox) less the
// mailbox header and the segment's CoE header and command.
int segmentRoom(const ec_slave_entry& entry) {
    const int readLength = entry.mbxReadLength >= 1 && entry.mbxReadLength <= EC_MAXMBX ? entry.mbxReadLength
                                                                                         : static_cast<int>(EC_MAXMBX);
    const int room = readLength - EC_MBXHEADER_SIZE - SEGMENT_OVERHEAD;
    return room > 0 ? room : 1;
}

// Where an upload stores its data: the caller's buffer, or one allocated once the size is known.
struct UploadTarget {
    uint8_t* buffer = nullptr;
    int capacity = 0;
    void** allocated = nullptr;   // set for ect_SDOread_ex

    // Makes room for `total` bytes (ect_SDOread_ex only); false when the buffer cannot hold them.
    bool reserve(int total) {
        if (allocated == nullptr) return total <= capacity;
        if (total < 0 || total > EC_SDO_MAXUPLOAD) return false;
        buffer = static_cast<uint8_t*>(malloc(total > 0 ? static_cast<size_t>(total) : 1));
        if (buffer == nullptr) return false;
        *allocated = buffer;
        capacity = total;
        return true;
    }
};

int upload(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex, bool completeAccess, int* size,
           UploadTarget target, int timeout) {
    ec_slave_entry* entry = slaveEntry(context, slave);
    if (entry == nullptr || size == nullptr || writeMailboxLength(*entry) < EC_SDO_MINMBX) return 0;
    const uint64_t start = getRelativeTimeAsUsec();   // the whole transfer counts towards its bound
    ec_mbxbuft in, out;
    emptyMailbox(context, slave, &in);

    const uint8_t requestSub = completeAccess ? (subIndex != 0 ? 1 : 0) : subIndex;
    startRequest(*entry, &out, ECT_MBXT_COE, SDO_HEADER_LENGTH);
    putSdo(&out, completeAccess ? SDO_UPLOAD_CA : SDO_UPLOAD, index, requestSub);
    int length = 0;
    int wkc = exchange(context, slave, *entry, &out, &in, timeout, index, subIndex, &length);
    if (wkc <= 0) return wkc;
    if (answerType(&in) == ECT_MBXT_COE && length < SDO_HEADER_LENGTH) {
        // Too short for the SDO response it would be.
        ecx_packeterror(context, slave, index, subIndex, EC_PKTERR_MBXLENGTH);
        return 0;
    }
    if (answerType(&in) != ECT_MBXT_COE || coeService(&in) != ECT_COES_SDORES ||
        ec_get16(in + 9) != index || (in[8] & 0xE0) != SDO_UPLOAD) {
        return refuse(context, slave, index, subIndex, &in, length);
    }

    const uint8_t command = in[8];
    if ((command & 0x02) != 0) {
        // Expedited: up to 4 bytes in the message itself.
        const int n = 4 - ((command >> 2) & 0x03);
        if (!target.reserve(n) || n > target.capacity) {
            if (target.allocated != nullptr) *size = 0;
            ecx_packeterror(context, slave, index, subIndex, EC_PKTERR_BUFFERSIZE);
            return 0;
        }
        memcpy(target.buffer, in + 12, static_cast<size_t>(n));
        *size = n;
        return wkc;
    }

    // Normal: the complete size, then as much data as this message holds; the rest comes in segments.
    const int32_t complete = static_cast<int32_t>(ec_get32(in + 12));
    const int held = length - SDO_HEADER_LENGTH;
    if (complete < 0 || !target.reserve(complete)) {
        if (target.allocated != nullptr) *size = 0;
        ecx_packeterror(context, slave, index, subIndex, EC_PKTERR_BUFFERSIZE);
        // Refused before any segment: the slave still holds the rest for requests that will not come.
        if (complete < 0 || held < complete)
            abortTransfer(context, slave, *entry, index, subIndex, requestSub, ABORT_OUT_OF_MEMORY);
        return 0;
    }
    if (held >= complete) {
        memcpy(target.buffer, in + 16, static_cast<size_t>(complete));
        *size = complete;
        return wkc;
    }
    memcpy(target.buffer, in + 16, static_cast<size_t>(held));
    int stored = held;
    *size = stored;

    // The segments bring exactly the rest of the complete size, each with the toggle bit of its request.
    // The whole transfer may last the answer time-out twice, plus once for every EC_SDO_SEGMENTSPERROUND
    // segments the rest needs, so a slave that answers each segment just in time cannot stretch it
    // without end. Whatever ends the phase early is aborted at the slave.
    auto fail = [&](uint32_t code) {
        if (target.allocated != nullptr) *size = 0;
        abortTransfer(context, slave, *entry, index, subIndex, requestSub, code);
        return 0;
    };
    const uint64_t segments = static_cast<uint64_t>((complete - stored + segmentRoom(*entry) - 1) / segmentRoom(*entry));
    const uint64_t bound = static_cast<uint64_t>(timeout > 0 ? timeout : 0) *
                           (EC_SDO_BOUNDROUNDS + segments / EC_SDO_SEGMENTSPERROUND);
    uint8_t toggle = 0;
    for (;;) {
        if (getRelativeTimeAsUsec() - start >= bound) return fail(ABORT_TIMEOUT);
        startRequest(*entry, &out, ECT_MBXT_COE, SDO_HEADER_LENGTH);
        putSdo(&out, static_cast<uint8_t>(SDO_UPLOAD_SEGMENT + toggle), index, subIndex);
        wkc = exchange(context, slave, *entry, &out, &in, timeout, index, subIndex, &length);
        if (wkc <= 0) return wkc;
        if (answerType(&in) != ECT_MBXT_COE || length < SEGMENT_OVERHEAD || coeService(&in) != ECT_COES_SDORES ||
            (in[8] & 0xE0) != 0) {
            return refuse(context, slave, index, subIndex, &in, length);
        }
        const uint8_t segment = in[8];
        // A segment with the other toggle bit is not the one asked for (a repeated one, say).
        if ((segment & SDO_TOGGLE) != toggle) return fail(ABORT_TOGGLE);
        const bool last = (segment & SDO_LAST_SEGMENT) != 0;
        int n = length - SEGMENT_OVERHEAD;
        if (last && length == SDO_HEADER_LENGTH) n = 7 - ((segment >> 1) & 0x07);
        if (!last && n == 0) {
            // A middle segment without data would never end the transfer.
            ecx_packeterror(context, slave, index, subIndex, EC_PKTERR_MBXLENGTH);
            return fail(ABORT_LENGTH);
        }
        if (n > complete - stored) {
            // Past the announced size, which is also all the buffer can take.
            ecx_packeterror(context, slave, index, subIndex, EC_PKTERR_BUFFERSIZE);
            return fail(ABORT_LENGTH);
        }
        // An end before the announced size: the bytes so far are not the object's value.
        if (last && n < complete - stored) return fail(ABORT_LENGTH);
        memcpy(target.buffer + stored, in + 9, static_cast<size_t>(n));
        stored += n;
        *size = stored;
        toggle ^= SDO_TOGGLE;
        if (last) return wkc;
    }
}

// An answer to a download request (toggle < 0) or to a segment sent with that toggle: > 0 when it is the
// expected response. A segment confirmed with the other toggle bit ends the transfer with an abort.
int downloadAnswer(ecx_context* context, uint16_t slave, ec_slave_entry& entry, uint16_t index, uint8_t subIndex,
                   const ec_mbxbuft* in, int length, int wkc, int toggle) {
    const bool coe = answerType(in) == ECT_MBXT_COE && length >= SDO_HEADER_LENGTH && coeService(in) == ECT_COES_SDORES;
    if (coe && (*in)[8] != SDO_ABORT) {
        if (toggle >= 0 && ((*in)[8] & 0xE0) == 0x20) {
            if (((*in)[8] & SDO_TOGGLE) == toggle) return wkc;
            abortTransfer(context, slave, entry, index, subIndex, subIndex, ABORT_TOGGLE);
            return 0;
        }
        if (toggle < 0 && ec_get16(*in + 9) == index && (*in)[11] == subIndex) return wkc;
    }
    return refuse(context, slave, index, subIndex, in, length);
}

uint16_t readCount(const void* at) { return ec_get16(at); }

// The bits of the PDOs assigned in `assignment` (0x1C1x), read entry by entry.
uint32_t assignedBits(ecx_context* context, uint16_t slave, uint16_t assignment) {
    uint32_t bits = 0;
    uint8_t word[2] = {0, 0};
    int size = sizeof word;
    if (ecx_SDOread(context, slave, assignment, 0, false, &size, word, EC_TIMEOUTRXM) <= 0) return 0;
    // Sub-indexes end at 255, whatever count the slave claims.
    const int pdos = readCount(word) > 255 ? 255 : readCount(word);
    for (int i = 1; i <= pdos; ++i) {
        uint8_t pdoWord[2] = {0, 0};
        size = sizeof pdoWord;
        if (ecx_SDOread(context, slave, assignment, static_cast<uint8_t>(i), false, &size, pdoWord, EC_TIMEOUTRXM) <= 0)
            continue;
        const uint16_t pdo = ec_get16(pdoWord);
        if (pdo == 0) continue;
        uint8_t entries = 0;
        size = 1;
        if (ecx_SDOread(context, slave, pdo, 0, false, &size, &entries, EC_TIMEOUTRXM) <= 0) continue;
        for (int e = 1; e <= entries; ++e) {
            uint8_t mapping[4] = {0, 0, 0, 0};
            size = sizeof mapping;
            if (ecx_SDOread(context, slave, pdo, static_cast<uint8_t>(e), false, &size, mapping, EC_TIMEOUTRXM) > 0)
                bits += mapping[0];
        }
    }
    return bits;
}

// Complete-access read into a scratch list; the entries the answer really holds (0 on failure), with a
// packet error when the count claims more than arrived.
int readList(ecx_context* context, uint16_t slave, uint16_t index, void* list, int listSize, int entrySize) {
    memset(list, 0, static_cast<size_t>(listSize));
    int size = listSize;
    if (ecx_SDOread(context, slave, index, 0, true, &size, list, EC_TIMEOUTRXM) <= 0 || size < 2) return 0;
    const int count = static_cast<const uint8_t*>(list)[0];
    const int arrived = (size - 2) / entrySize;
    if (count > arrived) {
        ecx_packeterror(context, slave, index, 0, EC_PKTERR_MBXLENGTH);
        return arrived;
    }
    return count;
}

uint32_t assignedBitsCA(ecx_context* context, uint16_t slave, uint16_t assignment) {
    uint32_t bits = 0;
    const int pdos = readList(context, slave, assignment, context->pdoAssign, sizeof(ec_PDOassignt), 2);
    for (int i = 0; i < pdos; ++i) {
        const uint16_t pdo = ec_get16(reinterpret_cast<const uint8_t*>(context->pdoAssign) + 2 + 2 * i);
        if (pdo == 0) continue;
        const int entries = readList(context, slave, pdo, context->pdoDesc, sizeof(ec_PDOdesct), 4);
        for (int e = 0; e < entries; ++e) bits += reinterpret_cast<const uint8_t*>(context->pdoDesc)[2 + 4 * e];
    }
    return bits;
}

// Files a sync manager's type and, for process data, its length and the direction's bits.
void storeSyncManager(ec_slave_entry& entry, int sm, uint8_t type, uint32_t bits, uint32_t* outputBits,
                      uint32_t* inputBits) {
    entry.smType[sm] = type;
    if (type == 0) entry.sm[sm].flags &= ~0x10000u;
    if (bits == 0) return;
    entry.sm[sm].length = static_cast<uint16_t>((bits + 7) / 8);
    if (type == 3) *outputBits += bits;
    else *inputBits += bits;
}

}  // namespace

extern "C" {

void ecx_SDOerror(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex, int32_t abortCode) {
    if (context == nullptr) return;
    ec_errort error{};
    getCurrentTime(&error.time);
    error.slave = slave;
    error.index = index;
    error.subIndex = subIndex;
    error.errorType = EC_ERR_TYPE_SDO_ERROR;
    error.abortCode = abortCode;
    ecx_pusherror(context, &error);
}

int ecx_SDOread(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex, bool completeAccess, int* size,
                void* buffer, int timeout) {
    if (size == nullptr || buffer == nullptr || *size < 0) return 0;
    UploadTarget target;
    target.buffer = static_cast<uint8_t*>(buffer);
    target.capacity = *size;
    return upload(context, slave, index, subIndex, completeAccess, size, target, timeout);
}

int ect_SDOread_ex(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex, bool completeAccess,
                   int* size, void** result, int timeout) {
    if (result != nullptr) *result = nullptr;
    if (size == nullptr || result == nullptr) return 0;
    *size = 0;
    UploadTarget target;
    target.allocated = result;
    return upload(context, slave, index, subIndex, completeAccess, size, target, timeout);
}

int ecx_SDOwrite(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex, bool completeAccess, int size,
                 const void* data, int timeout) {
    ec_slave_entry* entry = slaveEntry(context, slave);
    if (entry == nullptr || size < 0 || (size > 0 && data == nullptr)) return 0;
    const int mailboxLength = writeMailboxLength(*entry);
    if (mailboxLength < EC_SDO_MINMBX) return 0;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    ec_mbxbuft in, out;
    emptyMailbox(context, slave, &in);
    int length = 0;

    if (size <= 4 && !completeAccess) {
        startRequest(*entry, &out, ECT_MBXT_COE, SDO_HEADER_LENGTH);
        putSdo(&out, static_cast<uint8_t>(SDO_DOWNLOAD_EXPEDITED | ((4 - size) << 2)), index, subIndex);
        if (size > 0) memcpy(out + 12, bytes, static_cast<size_t>(size));
        const int wkc = exchange(context, slave, *entry, &out, &in, timeout, index, subIndex, &length);
        if (wkc <= 0) return wkc;
        return downloadAnswer(context, slave, *entry, index, subIndex, &in, length, wkc, -1);
    }

    const uint8_t requestSub = completeAccess ? (subIndex != 0 ? 1 : 0) : subIndex;
    const int first = size < mailboxLength - 16 ? size : mailboxLength - 16;
    startRequest(*entry, &out, ECT_MBXT_COE, static_cast<uint16_t>(SDO_HEADER_LENGTH + first));
    putSdo(&out, completeAccess ? SDO_DOWNLOAD_CA : SDO_DOWNLOAD, index, requestSub);
    ec_put32(out + 12, static_cast<uint32_t>(size));
    if (first > 0) memcpy(out + 16, bytes, static_cast<size_t>(first));
    int wkc = exchange(context, slave, *entry, &out, &in, timeout, index, requestSub, &length);
    if (wkc <= 0) return wkc;
    if (downloadAnswer(context, slave, *entry, index, requestSub, &in, length, wkc, -1) <= 0) return 0;

    // The rest in segments; the first that fails ends the transfer, so the slave never stores data
    // with a gap in them.
    const int segmentMax = mailboxLength - EC_MBXHEADER_SIZE - SEGMENT_OVERHEAD;
    int sent = first;
    uint8_t toggle = 0;
    while (sent < size) {
        const int remaining = size - sent;
        const bool last = remaining <= segmentMax;
        const int n = last ? remaining : segmentMax;
        uint8_t command = static_cast<uint8_t>(toggle);
        uint16_t messageLength = static_cast<uint16_t>(n + SEGMENT_OVERHEAD);
        if (last) {
            command |= SDO_LAST_SEGMENT;
            if (n < 7) {
                command = static_cast<uint8_t>(command | ((7 - n) << 1));
                messageLength = SDO_HEADER_LENGTH;
            }
        }
        startRequest(*entry, &out, ECT_MBXT_COE, messageLength);
        ec_put16(out + 6, COE_SDOREQUEST);
        out[8] = command;
        memcpy(out + 9, bytes + sent, static_cast<size_t>(n));
        wkc = exchange(context, slave, *entry, &out, &in, timeout, index, requestSub, &length);
        if (wkc <= 0) return wkc;
        if (downloadAnswer(context, slave, *entry, index, requestSub, &in, length, wkc, toggle) <= 0) return 0;
        sent += n;
        toggle ^= SDO_TOGGLE;
    }
    return wkc;
}

int ecx_RxPDO(ecx_context* context, uint16_t slave, uint16_t rxPdoNumber, int size, const void* data) {
    ec_slave_entry* entry = slaveEntry(context, slave);
    if (entry == nullptr || size < 0 || (size > 0 && data == nullptr)) return 0;
    const int mailboxLength = writeMailboxLength(*entry);
    if (mailboxLength < EC_MBXHEADER_SIZE + 2) return 0;
    ec_mbxbuft in, out;
    emptyMailbox(context, slave, &in);
    const int room = mailboxLength - EC_MBXHEADER_SIZE - 2;
    const int n = size < room ? size : room;
    startRequest(*entry, &out, ECT_MBXT_COE, static_cast<uint16_t>(n + 2));
    ec_put16(out + 6, static_cast<uint16_t>((rxPdoNumber & 0x01FF) | (ECT_COES_RXPDO << 12)));
    if (n > 0) memcpy(out + 8, data, static_cast<size_t>(n));
    return ecx_mbxsend(context, slave, &out, EC_TIMEOUTTXM);
}

int ecx_TxPDO(ecx_context* context, uint16_t slave, uint16_t txPdoNumber, int* size, void* buffer, int timeout) {
    ec_slave_entry* entry = slaveEntry(context, slave);
    if (entry == nullptr || size == nullptr || buffer == nullptr || *size < 0) return 0;
    ec_mbxbuft in, out;
    emptyMailbox(context, slave, &in);
    startRequest(*entry, &out, ECT_MBXT_COE, 2);
    ec_put16(out + 6, static_cast<uint16_t>((txPdoNumber & 0x01FF) | (ECT_COES_TXPDO_RR << 12)));
    int length = 0;
    const int wkc = exchange(context, slave, *entry, &out, &in, timeout, 0, 0, &length);
    if (wkc <= 0) return wkc;
    if (answerType(&in) == ECT_MBXT_COE && length >= 2 && coeService(&in) == ECT_COES_TXPDO) {
        const int n = length - 2;
        if (n > *size) {
            ecx_packeterror(context, slave, 0, 0, EC_PKTERR_BUFFERSIZE);
            return 0;
        }
        memcpy(buffer, in + 8, static_cast<size_t>(n));
        *size = n;
        return wkc;
    }
    if (answerType(&in) == ECT_MBXT_COE && length >= SDO_HEADER_LENGTH && in[8] == SDO_ABORT) {
        ecx_SDOerror(context, slave, 0, 0, static_cast<int32_t>(ec_get32(in + 12)));
    } else {
        ecx_packeterror(context, slave, 0, 0, EC_PKTERR_UNEXPECTED);
    }
    return 0;
}

int ecx_readPDOmap(ecx_context* context, uint16_t slave, uint32_t* outputBits, uint32_t* inputBits) {
    if (outputBits == nullptr || inputBits == nullptr) return 0;
    *outputBits = 0;
    *inputBits = 0;
    ec_slave_entry* entry = slaveEntry(context, slave);
    if (entry == nullptr) return 0;
    uint8_t count = 0;
    int size = 1;
    if (ecx_SDOread(context, slave, 0x1C00, 0, false, &size, &count, EC_TIMEOUTRXM) <= 0 || count <= 2) return 0;
    const int syncManagers = count > EC_MAXSM ? static_cast<int>(EC_MAXSM) : count;
    bool typesOneTooLow = false;
    for (int s = 2; s < syncManagers; ++s) {
        uint8_t type = 0;
        size = 1;
        if (ecx_SDOread(context, slave, 0x1C00, static_cast<uint8_t>(s + 1), false, &size, &type, EC_TIMEOUTRXM) <= 0)
            continue;
        // Some slaves count their types from one too low.
        if (s == 2 && type == 2) typesOneTooLow = true;
        if (typesOneTooLow && type != 0) ++type;
        if (s == 2 && type == 0) type = 3;
        if (s == 3 && type == 0) type = 4;
        const uint32_t bits = (type == 3 || type == 4) ? assignedBits(context, slave, static_cast<uint16_t>(0x1C10 + s)) : 0;
        storeSyncManager(*entry, s, type, bits, outputBits, inputBits);
    }
    return (*outputBits > 0 || *inputBits > 0) ? 1 : 0;
}

int ecx_readPDOmapCA(ecx_context* context, uint16_t slave, int slot, uint32_t* outputBits, uint32_t* inputBits) {
    (void)slot;   // the context holds one set of scratch lists
    if (outputBits == nullptr || inputBits == nullptr) return 0;
    *outputBits = 0;
    *inputBits = 0;
    ec_slave_entry* entry = slaveEntry(context, slave);
    if (entry == nullptr || context->smCommType == nullptr || context->pdoAssign == nullptr ||
        context->pdoDesc == nullptr)
        return 0;
    memset(context->smCommType, 0, sizeof(ec_SMcommtypet));
    int size = sizeof(ec_SMcommtypet);
    if (ecx_SDOread(context, slave, 0x1C00, 0, true, &size, context->smCommType, EC_TIMEOUTRXM) <= 0 || size < 2)
        return 0;
    int syncManagers = context->smCommType->count;
    if (syncManagers > EC_MAXSM) {
        ecx_packeterror(context, slave, 0, 0, EC_PKTERR_TOOMANYSM);
        syncManagers = EC_MAXSM;
    }
    // Only the types that arrived count.
    if (syncManagers > size - 2) syncManagers = size - 2;
    bool typesOneTooLow = false;
    for (int s = 2; s < syncManagers; ++s) {
        uint8_t type = context->smCommType->type[s];
        if (s == 2 && type == 2) typesOneTooLow = true;
        if (typesOneTooLow && type != 0) ++type;
        const uint32_t bits = (type == 3 || type == 4) ? assignedBitsCA(context, slave, static_cast<uint16_t>(0x1C10 + s)) : 0;
        storeSyncManager(*entry, s, type, bits, outputBits, inputBits);
    }
    return (*outputBits > 0 || *inputBits > 0) ? 1 : 0;
}

}  // extern "C"
