#pragma once

// What the mailbox protocols (CoE, FoE, SoE, EoE) share: the limits this master chose where the wire leaves
// a choice, and small helpers that build request headers and check that an answer is what it claims to be
// before any of its sizes are used. Every size or count a slave sends is checked against the message that
// arrived and against the caller's buffer; a slave that lies gets a packet error, never a read or a write
// outside a buffer.

#include <stdint.h>

#include "ethercat/src/master/states_mailbox.hpp"

// ---------------------------------------------------------------------------------------------------
// Values this master chose itself. Each is named once, here.

enum : int {
    // The smallest write mailbox an SDO request fits in (6-byte header + 10 bytes of CoE). A slave with
    // a smaller one gets no SDO message: the call answers 0 without traffic.
    EC_SDO_MINMBX = EC_MBXHEADER_SIZE + 10,
    // The largest object an upload takes (ect_SDOread_ex allocates at most this much; ecx_SDOread is
    // bounded by the caller's buffer). A slave announcing more, or a negative size, gets packet error 3
    // and abort 0x05040005 at once: nothing is allocated and no segment is asked for. The CANopen client
    // takes the same 1 MiB.
    EC_SDO_MAXUPLOAD = 1024 * 1024,
    // The time bound of an upload's segments: the answer time-out this many times, plus once more for
    // every EC_SDO_SEGMENTSPERROUND segments that the announced size needs (as the CANopen client).
    // When it has passed, the transfer ends with abort 0x05040000.
    EC_SDO_BOUNDROUNDS = 2,
    EC_SDO_SEGMENTSPERROUND = 8,
    // The most bytes one SoE element may bring: 16-bit list lengths plus the 4-byte list header. A read
    // whose fragments run beyond it, and a write longer than it, are refused as packet error 3.
    EC_SOE_MAXELEMENT = 0xFFFF + 4,
    // The largest Ethernet frame EoE can describe: the 6-bit size field counts 32-byte units.
    EC_EOE_MAXFRAME = 63 * 32,
    // How long (microseconds) a FoE transfer keeps resending a packet to a slave that answers busy
    // when the caller's own time-out is shorter; after the longer of the two the write answers
    // EC_TIMEOUT, which the caller may retry.
    EC_FOE_MINBUSYWAIT = 1000000,
    // The pause (microseconds, on the host's clock) before a packet the slave answered busy is sent
    // again, so that a slave that stays busy is not flooded with repeats for the whole wait.
    EC_FOE_BUSYPAUSE = 5000,
};

// Packet-error codes (error type 103) the protocols file.
enum : uint16_t {
    EC_PKTERR_UNEXPECTED = 1,      // an answer of another kind than the one asked for
    EC_PKTERR_BUFFERSIZE = 3,      // the data do not fit the buffer
    EC_PKTERR_NOANSWER = 4,        // SoE: no answer came
    EC_PKTERR_TOOMANYSM = 10,      // the slave lists more sync managers than a slave has
};

namespace ecx_mbx {

// The slave's entry, or null for a slave number outside the table.
inline ec_slave_entry* slaveEntry(ecx_context* context, uint16_t slave) {
    if (context == nullptr || context->slaves == nullptr || slave >= context->maxSlaves || slave >= EC_MAXSLAVE)
        return nullptr;
    return &context->slaves[slave];
}

// The write mailbox's size when it is one the slave can have (1 to EC_MAXMBX), else 0.
inline int writeMailboxLength(const ec_slave_entry& entry) {
    return entry.mbxWriteLength >= 1 && entry.mbxWriteLength <= EC_MAXMBX ? entry.mbxWriteLength : 0;
}

// Takes away a message the slave may still hold from an earlier exchange.
inline void emptyMailbox(ecx_context* context, uint16_t slave, ec_mbxbuft* in) {
    ec_clearmbx(in);
    ecx_mbxreceive(context, slave, in, 0);
}

// Clears the request and writes its mailbox header with the slave's next counter.
inline void startRequest(ec_slave_entry& entry, ec_mbxbuft* out, uint8_t type, uint16_t length) {
    ec_clearmbx(out);
    entry.mbxCounter = ec_nextmbxcnt(entry.mbxCounter);
    ec_putmbxheader(*out, ec_mbxheadert{length, 0, 0, static_cast<uint8_t>(type | (entry.mbxCounter << 4))});
}

// The length behind the header of a received message, or -1 when the header claims more than the
// slave's read mailbox (and the master's buffer) can have delivered.
inline int answerLength(const ec_slave_entry& entry, const ec_mbxbuft* in) {
    const int length = ec_get16(*in);
    const int readLength = entry.mbxReadLength >= 1 && entry.mbxReadLength <= EC_MAXMBX ? entry.mbxReadLength : static_cast<int>(EC_MAXMBX);
    return length + EC_MBXHEADER_SIZE <= readLength ? length : -1;
}

inline uint8_t answerType(const ec_mbxbuft* in) { return (*in)[5] & 0x0F; }

// Copies a name of at most `length` bytes (stopping at a zero byte) and terminates it; `target` holds
// EC_MAXNAME + 1 bytes.
inline void copyName(char* target, const uint8_t* source, int length) {
    if (length > EC_MAXNAME) length = EC_MAXNAME;
    int i = 0;
    for (; i < length && source[i] != 0; ++i) target[i] = static_cast<char>(source[i]);
    target[i] = '\0';
}

// The CoE service of a received CoE message (bits 12-15 of its CoE header).
inline uint16_t coeService(const ec_mbxbuft* in) { return static_cast<uint16_t>(ec_get16(*in + 6) >> 12); }

// Sends the request and receives the answer; > 0 with the answer's checked length in *length, 0 after a
// packet error for a lying header, or the failed send or receive result.
inline int exchange(ecx_context* context, uint16_t slave, ec_slave_entry& entry, ec_mbxbuft* out, ec_mbxbuft* in,
                    int receiveTimeout, uint16_t index, uint8_t subIndex, int* length) {
    int wkc = ecx_mbxsend(context, slave, out, EC_TIMEOUTTXM);
    if (wkc <= 0) return wkc;
    ec_clearmbx(in);
    wkc = ecx_mbxreceive(context, slave, in, receiveTimeout);
    if (wkc <= 0) return wkc;
    *length = answerLength(entry, in);
    if (*length < 0) {
        ecx_packeterror(context, slave, index, subIndex, EC_PKTERR_MBXLENGTH);
        return 0;
    }
    return wkc;
}

}  // namespace ecx_mbx
