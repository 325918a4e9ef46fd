#include "ethercat/src/master/foe.hpp"

#include <string.h>

#include "common/cvcom.hpp"
#include "common/usec_timers_api_cli.hpp"
#include "ethercat/src/master/mailbox_protocols.hpp"

using namespace ecx_mbx;

namespace {

enum : uint8_t {
    FOE_READ = 1,
    FOE_WRITE = 2,
    FOE_DATA = 3,
    FOE_ACK = 4,
    FOE_ERROR = 5,
    FOE_BUSY = 6,
};

constexpr int FOE_HEADER = 6;      // opcode, reserved, password / packet number / error code
constexpr int FOE_OVERHEAD = 12;   // mailbox header and FoE header in front of the data
constexpr uint32_t FOE_NOT_FOUND = 0x8001;

constexpr int UNEXPECTED = -EC_ERR_TYPE_PACKET_ERROR;

// A request (read or write) with the password and the name, cut to what one message carries.
int sendRequest(ecx_context* context, uint16_t slave, ec_slave_entry& entry, uint8_t opcode, const char* fileName,
                uint32_t password) {
    ec_mbxbuft out;
    const int room = writeMailboxLength(entry) - FOE_OVERHEAD;
    size_t nameLength = fileName != nullptr ? strlen(fileName) : 0;
    if (room <= 0) nameLength = 0;
    else if (nameLength > static_cast<size_t>(room)) nameLength = static_cast<size_t>(room);
    startRequest(entry, &out, ECT_MBXT_FOE, static_cast<uint16_t>(FOE_HEADER + nameLength));
    out[6] = opcode;
    ec_put32(out + 8, password);
    if (nameLength > 0) memcpy(out + FOE_OVERHEAD, fileName, nameLength);
    return ecx_mbxsend(context, slave, &out, EC_TIMEOUTTXM);
}

int sendPacket(ecx_context* context, uint16_t slave, ec_slave_entry& entry, uint8_t opcode, uint32_t packet,
               const uint8_t* data, int length) {
    ec_mbxbuft out;
    startRequest(entry, &out, ECT_MBXT_FOE, static_cast<uint16_t>(FOE_HEADER + length));
    out[6] = opcode;
    ec_put32(out + 8, packet);
    if (length > 0) memcpy(out + FOE_OVERHEAD, data, static_cast<size_t>(length));
    return ecx_mbxsend(context, slave, &out, EC_TIMEOUTTXM);
}

// The FoE opcode of a received message, or 0 when it is no FoE message its length can hold.
uint8_t foeOpcode(const ec_slave_entry& entry, const ec_mbxbuft* in, int* length) {
    *length = answerLength(entry, in);
    if (*length < FOE_HEADER || answerType(in) != ECT_MBXT_FOE) return 0;
    return (*in)[6];
}

}  // namespace

extern "C" {

int ecx_FOEdefinehook(ecx_context* context, ec_foe_hook hook) {
    if (context == nullptr) return 0;
    context->foeHook = hook;
    return 1;
}

int ecx_FOEread(ecx_context* context, uint16_t slave, const char* fileName, uint32_t password, int* size, void* buffer,
                int timeout) {
    ec_slave_entry* entry = slaveEntry(context, slave);
    if (entry == nullptr || size == nullptr || *size < 0 || (*size > 0 && buffer == nullptr)) return 0;
    const int capacity = *size;
    uint8_t* target = static_cast<uint8_t*>(buffer);
    ec_mbxbuft in;
    emptyMailbox(context, slave, &in);
    int wkc = sendRequest(context, slave, *entry, FOE_READ, fileName, password);
    if (wkc <= 0) return wkc;

    // The slave fills every packet but the last to its own send mailbox, which is our read mailbox.
    const int fullPacket = entry->mbxReadLength - FOE_OVERHEAD;
    uint32_t expected = 0;
    int stored = 0;
    for (;;) {
        ec_clearmbx(&in);
        wkc = ecx_mbxreceive(context, slave, &in, timeout);
        if (wkc <= 0) return wkc;
        int length = 0;
        const uint8_t opcode = foeOpcode(*entry, &in, &length);
        if (opcode != FOE_DATA) {
            *size = stored;
            return opcode == FOE_ERROR ? -EC_ERR_TYPE_FOE_ERROR : UNEXPECTED;
        }
        ++expected;
        const int n = length - FOE_HEADER;
        if (ec_get32(in + 8) != expected || n > capacity - stored) {
            *size = stored;
            return -EC_ERR_TYPE_FOE_BUF2SMALL;
        }
        if (n > 0) memcpy(target + stored, in + FOE_OVERHEAD, static_cast<size_t>(n));
        stored += n;
        const int ack = sendPacket(context, slave, *entry, FOE_ACK, expected, nullptr, 0);
        if (context->foeHook != nullptr) context->foeHook(slave, static_cast<int>(expected), stored);
        *size = stored;
        if (ack <= 0) return ack;
        if (n == 0 || n != fullPacket) return ack;
    }
}

int ecx_FOEwrite(ecx_context* context, uint16_t slave, const char* fileName, uint32_t password, int size,
                 const void* data, int timeout) {
    ec_slave_entry* entry = slaveEntry(context, slave);
    if (entry == nullptr || size < 0 || (size > 0 && data == nullptr)) return 0;
    // Without room for one byte of data per packet no file could ever end.
    const int full = writeMailboxLength(*entry) - FOE_OVERHEAD;
    if (full <= 0) return 0;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    ec_mbxbuft in;
    emptyMailbox(context, slave, &in);
    int wkc = sendRequest(context, slave, *entry, FOE_WRITE, fileName, password);
    if (wkc <= 0) return wkc;

    uint32_t packet = 0;
    int position = 0;        // bytes handed to packets so far
    int remaining = size;
    int lastSize = 0;
    bool emptyPending = false;
    // A slave may answer busy while it stores what it has; a run of busy answers ends after the longer of
    // the caller's time-out and the master's own minimum.
    const int busyWait = timeout > EC_FOE_MINBUSYWAIT ? timeout : EC_FOE_MINBUSYWAIT;
    bool busyRun = false;
    USEC_TIME_POINT busyDeadline{};
    for (;;) {
        ec_clearmbx(&in);
        wkc = ecx_mbxreceive(context, slave, &in, timeout);
        if (wkc <= 0) return wkc;
        int length = 0;
        const uint8_t opcode = foeOpcode(*entry, &in, &length);
        if (opcode != FOE_BUSY) busyRun = false;
        switch (opcode) {
            case FOE_ERROR:
                return ec_get32(in + 8) == FOE_NOT_FOUND ? -EC_ERR_TYPE_FOE_FILE_NOTFOUND : -EC_ERR_TYPE_FOE_ERROR;
            case FOE_ACK: {
                if (ec_get32(in + 8) != packet) return -EC_ERR_TYPE_FOE_PACKETNUMBER;
                if (context->foeHook != nullptr) context->foeHook(slave, static_cast<int>(packet), remaining);
                int n = 0;
                if (remaining > full) {
                    n = full;
                    emptyPending = false;
                } else if (remaining == 0 && !emptyPending) {
                    return wkc;
                } else {
                    n = remaining;
                    // A file that ends on a full packet is closed by an empty one.
                    emptyPending = n == full;
                }
                remaining -= n;
                ++packet;
                lastSize = n;
                wkc = sendPacket(context, slave, *entry, FOE_DATA, packet, bytes + position, n);
                if (wkc <= 0) return wkc;
                position += n;
                break;
            }
            case FOE_BUSY:
                if (!busyRun) {
                    busyRun = true;
                    startUsecTimer(&busyDeadline, static_cast<uint32_t>(busyWait));
                } else if (isUsecTimerExpired(&busyDeadline) != S_FALSE) {
                    return EC_TIMEOUT;
                }
                // Busy answers the request or the last packet: send the same again after a pause, an
                // empty last packet included.
                sleepUsec(EC_FOE_BUSYPAUSE);
                if (packet == 0) {
                    wkc = sendRequest(context, slave, *entry, FOE_WRITE, fileName, password);
                } else {
                    wkc = sendPacket(context, slave, *entry, FOE_DATA, packet, bytes + position - lastSize, lastSize);
                }
                if (wkc <= 0) return wkc;
                break;
            default:
                return UNEXPECTED;
        }
    }
}

}  // extern "C"
