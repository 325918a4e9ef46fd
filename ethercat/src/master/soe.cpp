/*
 * Reads and writes drive elements, addressed by IDN, over the SoE mailbox protocol and works out
 * how many process-data bits the drives of a slave map. ecx_SoEread sends one request and joins
 * the answer's fragments; ecx_SoEwrite splits the data into fragments and has writeAnswer judge
 * the reply. ecx_readIDNmap builds on the read: for each drive mappedBits fetches an IDN list and
 * then the attribute of every listed IDN. Refusals by the drive and malformed answers are filed as
 * error records in the context, while the return value stays 0 or the failed mailbox result.
 */
#include "ethercat/src/master/soe.hpp"

#include <string.h>

#include "ethercat/src/master/mailbox_protocols.hpp"

using namespace ecx_mbx;

namespace {

enum : uint8_t {
    SOE_READ_REQUEST = 1,
    SOE_READ_RESPONSE = 2,
    SOE_WRITE_REQUEST = 3,
    SOE_WRITE_RESPONSE = 4,
    SOE_INCOMPLETE = 0x08,
    SOE_ERROR = 0x10,
    // Opcode bits 0x07 plus the error bit 0x10. The incomplete bit 0x08 and the drive number in
    // the top three bits are masked out and tested on their own.
    SOE_OPCODE_AND_ERROR = 0x17,
};

constexpr int SOE_HEADER = 4;   // opcode byte, element flags, IDN or fragments left
constexpr int SOE_DATA = EC_MBXHEADER_SIZE + SOE_HEADER;
constexpr uint16_t IDN_MDT_CONFIG = 24;   // the master's cyclic data to the drive
constexpr uint16_t IDN_AT_CONFIG = 16;    // the drive's cyclic data to the master

// The drive number must be 0 to 7: drive 3 with a write request gives 0x60 | 3 = 0x63.
uint8_t soeHeader(uint8_t driveNumber, uint8_t opcode) { return static_cast<uint8_t>((driveNumber << 5) | opcode); }

// An SoE error answer: type 108 with the IDN and the code from the message's last two bytes.
void soeError(ecx_context* context, uint16_t slave, uint16_t idn, uint16_t code) {
    ec_errort error{};
    getCurrentTime(&error.time);
    error.slave = slave;
    error.index = idn;
    error.errorType = EC_ERR_TYPE_SOE_ERROR;
    error.errorCode = code;
    ecx_pusherror(context, &error);
}

// Checks a write answer: > 0 for the response to this drive and element, 0 with the error filed.
int writeAnswer(ecx_context* context, uint16_t slave, const ec_slave_entry& entry, const ec_mbxbuft* in, int wkc,
                uint8_t driveNumber, uint8_t elementFlags, uint16_t idn) {
    const int length = answerLength(entry, in);
    if (length < SOE_HEADER || answerType(in) != ECT_MBXT_SOE) {
        // A negative length is filed as a length error; an answer too short for the SoE header, or
        // of another mailbox type, as unexpected. This comes first because the header bytes are
        // read next.
        ecx_packeterror(context, slave, idn, 0, static_cast<uint16_t>(length < 0 ? EC_PKTERR_MBXLENGTH : static_cast<int>(EC_PKTERR_UNEXPECTED)));
        return 0;
    }
    const uint8_t head = (*in)[6];
    if ((head & SOE_OPCODE_AND_ERROR) == SOE_WRITE_RESPONSE && (head >> 5) == driveNumber && (*in)[7] == elementFlags)
        return wkc;
    // The two extra bytes guarantee an error code behind the header. At length 6 it sits at byte 6
    // + 6 - 2 = 10, directly after the SoE header.
    if ((head & SOE_OPCODE_AND_ERROR) == (SOE_WRITE_RESPONSE | SOE_ERROR) && length >= SOE_HEADER + 2) {
        soeError(context, slave, idn, ec_get16(*in + EC_MBXHEADER_SIZE + length - 2));
        return 0;
    }
    ecx_packeterror(context, slave, idn, 0, EC_PKTERR_UNEXPECTED);
    return 0;
}

// The bits one IDN list (IDN 16 or 24) of a drive maps, or -1 when the drive has none to offer.
int mappedBits(ecx_context* context, uint16_t slave, uint8_t drive, uint16_t listIdn) {
    uint8_t record[sizeof(ec_SoEmappingt)] = {};
    int size = sizeof record;
    if (ecx_SoEread(context, slave, drive, EC_SOE_VALUE_B, listIdn, &size, record, EC_TIMEOUTRXM) <= 0 || size < 4)
        return -1;
    const int current = ec_get16(record);
    // The first word gives the list's length in bytes, two per IDN, and the IDNs start at byte 4.
    // The upper bound keeps current / 2 within EC_SOE_MAXMAPPING.
    if (current < 2 || current > 2 * EC_SOE_MAXMAPPING + 1) return -1;
    int idns = current / 2;
    // Only the IDNs that arrived are asked for.
    if (4 + 2 * idns > size) {
        // With current 6 the list claims 3 IDNs and needs 10 bytes; if only 8 came, (8 - 4) / 2 =
        // 2 are used.
        ecx_packeterror(context, slave, listIdn, 0, EC_PKTERR_MBXLENGTH);
        idns = (size - 4) / 2;
    }
    int bits = 16;   // the control or status word
    for (int i = 0; i < idns; ++i) {
        uint8_t attribute[4] = {};
        int attributeSize = sizeof attribute;
        if (ecx_SoEread(context, slave, drive, EC_SOE_ATTRIBUTE_B, ec_get16(record + 4 + 2 * i), &attributeSize,
                        attribute, EC_TIMEOUTRXM) <= 0 ||
            attributeSize != 4)
            continue;
        const uint32_t value = ec_get32(attribute);
        // Bits 16 and 17 select 8, 16, 32 or 64 bits; an element with bit 18 set adds nothing. Two
        // IDNs with codes 1 and 2 give 16 + 16 + 32 = 64.
        if ((value & (1u << 18)) == 0) bits += 8 << ((value >> 16) & 0x03);
    }
    return bits;
}

}  // namespace

extern "C" {

// *size is the buffer's capacity on entry and the number of bytes stored on success; on failure it
// keeps its old value, though earlier fragments may already be in the buffer. An element longer
// than the buffer is cut without an error.
int ecx_SoEread(ecx_context* context, uint16_t slave, uint8_t driveNumber, uint8_t elementFlags, uint16_t idn,
                int* size, void* buffer, int timeout) {
    ec_slave_entry* entry = slaveEntry(context, slave);
    if (entry == nullptr || size == nullptr || *size < 0 || (*size > 0 && buffer == nullptr)) return 0;
    driveNumber &= 0x07;
    const int capacity = *size;
    uint8_t* target = static_cast<uint8_t*>(buffer);
    ec_mbxbuft in, out;
    emptyMailbox(context, slave, &in);
    startRequest(*entry, &out, ECT_MBXT_SOE, SOE_HEADER);
    out[6] = soeHeader(driveNumber, SOE_READ_REQUEST);
    out[7] = elementFlags;
    ec_put16(out + 8, idn);
    int wkc = ecx_mbxsend(context, slave, &out, EC_TIMEOUTTXM);
    if (wkc <= 0) return wkc;

    int stored = 0;
    long arrived = 0;   // element bytes received, those dropped beyond the buffer included
    for (;;) {
        ec_clearmbx(&in);
        wkc = ecx_mbxreceive(context, slave, &in, timeout);
        if (wkc <= 0) {
            ecx_packeterror(context, slave, idn, 0, EC_PKTERR_NOANSWER);
            return wkc;
        }
        const int length = answerLength(*entry, &in);
        if (length < SOE_HEADER) {
            ecx_packeterror(context, slave, idn, 0, EC_PKTERR_MBXLENGTH);
            return 0;
        }
        if (answerType(&in) != ECT_MBXT_SOE) {
            ecx_packeterror(context, slave, idn, 0, EC_PKTERR_UNEXPECTED);
            return 0;
        }
        const uint8_t head = in[6];
        // Tested before the general mismatch below, which would file the refusal as merely
        // unexpected and lose the drive's error code.
        if ((head & SOE_OPCODE_AND_ERROR) == (SOE_READ_RESPONSE | SOE_ERROR) && length >= SOE_HEADER + 2) {
            soeError(context, slave, idn, ec_get16(in + EC_MBXHEADER_SIZE + length - 2));
            return 0;
        }
        if ((head & SOE_OPCODE_AND_ERROR) != SOE_READ_RESPONSE || (head >> 5) != driveNumber || in[7] != elementFlags) {
            ecx_packeterror(context, slave, idn, 0, EC_PKTERR_UNEXPECTED);
            return 0;
        }
        const int n = length - SOE_HEADER;
        const bool incomplete = (head & SOE_INCOMPLETE) != 0;
        arrived += n;
        // Fragments that bring nothing, or more than an element can hold, would never end the read.
        if ((incomplete && n == 0) || arrived > EC_SOE_MAXELEMENT) {
            ecx_packeterror(context, slave, idn, 0, EC_PKTERR_BUFFERSIZE);
            return 0;
        }
        // Once the buffer is full, further fragments are still received but not stored. With a
        // capacity of 10 and two fragments of 8 bytes, 8 and then 2 are copied.
        const int copied = n < capacity - stored ? n : capacity - stored;
        if (copied > 0) memcpy(target + stored, in + SOE_DATA, static_cast<size_t>(copied));
        stored += copied;
        if (!incomplete) {
            *size = stored;
            return wkc;
        }
    }
}

int ecx_SoEwrite(ecx_context* context, uint16_t slave, uint8_t driveNumber, uint8_t elementFlags, uint16_t idn,
                 int size, const void* data, int timeout) {
    ec_slave_entry* entry = slaveEntry(context, slave);
    if (entry == nullptr || size < 0 || (size > 0 && data == nullptr)) return 0;
    driveNumber &= 0x07;
    const int mailboxLength = writeMailboxLength(*entry);
    const int room = mailboxLength - SOE_DATA;
    if (room <= 0) return 0;
    if (size > EC_SOE_MAXELEMENT) {
        ecx_packeterror(context, slave, idn, 0, EC_PKTERR_BUFFERSIZE);
        return 0;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    ec_mbxbuft in, out;
    emptyMailbox(context, slave, &in);
    int left = size;
    int wkc = 0;
    // Every message but the last fills the mailbox and carries the number of fragments left where
    // the last one carries the IDN. With a room of 118 and 300 bytes, two fragments announce 2 and
    // 1, and the last message brings the remaining 64 bytes.
    while (left > room) {
        startRequest(*entry, &out, ECT_MBXT_SOE, static_cast<uint16_t>(mailboxLength - EC_MBXHEADER_SIZE));
        out[6] = static_cast<uint8_t>(soeHeader(driveNumber, SOE_WRITE_REQUEST) | SOE_INCOMPLETE);
        out[7] = elementFlags;
        ec_put16(out + 8, static_cast<uint16_t>(left / room));
        memcpy(out + SOE_DATA, bytes + (size - left), static_cast<size_t>(room));
        // The drive would store the element with a gap: a fragment that cannot be sent ends the write.
        wkc = ecx_mbxsend(context, slave, &out, EC_TIMEOUTTXM);
        if (wkc <= 0) return wkc;
        left -= room;
        if (ecx_mbxempty(context, slave, timeout) == 0) {
            // The drive did not take the fragment: it may have answered early (an error, as a rule).
            ec_clearmbx(&in);
            const int early = ecx_mbxreceive(context, slave, &in, timeout);
            // The early answer passes the same check as a final one, so a refusal is filed with
            // the drive's code and the rest of the element is not sent.
            if (early > 0) return writeAnswer(context, slave, *entry, &in, early, driveNumber, elementFlags, idn);
            ecx_packeterror(context, slave, idn, 0, EC_PKTERR_NOANSWER);
        }
    }
    startRequest(*entry, &out, ECT_MBXT_SOE, static_cast<uint16_t>(left + SOE_HEADER));
    out[6] = soeHeader(driveNumber, SOE_WRITE_REQUEST);
    out[7] = elementFlags;
    ec_put16(out + 8, idn);
    if (left > 0) memcpy(out + SOE_DATA, bytes + (size - left), static_cast<size_t>(left));
    wkc = ecx_mbxsend(context, slave, &out, EC_TIMEOUTTXM);
    if (wkc <= 0) return wkc;
    ec_clearmbx(&in);
    wkc = ecx_mbxreceive(context, slave, &in, timeout);
    if (wkc <= 0) {
        ecx_packeterror(context, slave, idn, 0, EC_PKTERR_NOANSWER);
        return wkc;
    }
    return writeAnswer(context, slave, *entry, &in, wkc, driveNumber, elementFlags, idn);
}

// Asks all eight possible drives, since a missing one shows only by its failed read; such reads
// can file error records even when the result is 1. IDN 24 gives the outputs and IDN 16 the
// inputs. A count of 0 means that no drive offered that list.
int ecx_readIDNmap(ecx_context* context, uint16_t slave, uint32_t* outputBits, uint32_t* inputBits) {
    if (outputBits == nullptr || inputBits == nullptr) return 0;
    *outputBits = 0;
    *inputBits = 0;
    if (slaveEntry(context, slave) == nullptr) return 0;
    for (uint8_t drive = 0; drive < 8; ++drive) {
        // A later drive that answers replaces what an earlier one gave.
        const int outputs = mappedBits(context, slave, drive, IDN_MDT_CONFIG);
        if (outputs >= 0) *outputBits = static_cast<uint32_t>(outputs);
        const int inputs = mappedBits(context, slave, drive, IDN_AT_CONFIG);
        if (inputs >= 0) *inputBits = static_cast<uint32_t>(inputs);
    }
    return (*outputBits > 0 || *inputBits > 0) ? 1 : 0;
}

}  // extern "C"
