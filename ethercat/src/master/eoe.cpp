/*
 * Reads and changes a slave port's IP parameters and carries Ethernet frames through the mailbox
 * in numbered fragments. The parameter calls are one request and one answer, checked by eoeLength
 * before any field is read. Sending cuts a frame into pieces whose second info word tells the
 * receiver their place. Receiving exists twice: ecx_EOErecv blocks and keeps the assembly state on
 * its stack, while ecx_EOEreadfragment takes one message per call and keeps the state in the
 * caller's variables. Both accept fragments strictly in order and give up the frame at the first
 * mismatch.
 */
#include "ethercat/src/master/eoe.hpp"

#include <arpa/inet.h>
#include <string.h>

#include <atomic>

#include "ethercat/src/master/mailbox_protocols.hpp"

using namespace ecx_mbx;

namespace {

// Message types in the low four bits of info word 1. A data fragment is 0, which is why
// ecx_EOEsend sets no type bits.
enum : uint8_t {
    EOE_FRAGMENT = 0,
    EOE_SET_IP_REQUEST = 2,
    EOE_SET_IP_RESPONSE = 3,
    EOE_GET_IP_REQUEST = 6,
    EOE_GET_IP_RESPONSE = 7,
};

constexpr uint16_t EOE_LAST_FRAGMENT = 0x0100;
constexpr uint16_t EOE_TIME_APPENDED = 0x0200;
constexpr int EOE_HEADER = 4;                 // frame info 1 and 2
constexpr int EOE_DATA = EC_MBXHEADER_SIZE + EOE_HEADER;
// The name field ends at offset 36 + 32 = 68, which is 62 bytes behind the 6-byte mailbox header.
constexpr int EOE_IP_LENGTH = 62;             // a full IP parameter message behind the mailbox header
constexpr int EOE_TIME_LENGTH = 4;
constexpr int NOT_EOE = -EC_ERR_TYPE_PACKET_ERROR;
constexpr int BAD_FRAGMENT = -EC_ERR_TYPE_EOE_INVALID_RX_DATA;

// Offsets of the IP parameter fields.
constexpr int IP_FLAGS = 10;
constexpr int IP_MAC = 14;
constexpr int IP_ADDRESS = 20;
constexpr int IP_SUBNET = 24;
constexpr int IP_GATEWAY = 28;
constexpr int IP_DNS = 32;
constexpr int IP_DNSNAME = 36;

// Raised before the first fragment of every frame; its low four bits number the frame.
std::atomic<uint8_t> frameCounter{0};

// The two info words behind the mailbox header. Word 2 packs the fragment number (bits 0 to 5),
// the offset in 32-byte units (6 to 11) and the frame number (12 to 15): 0x3081 is fragment 1 at
// byte 64 of frame 3. In fragment 0 the offset bits hold the whole frame's size, rounded up to 32
// bytes. In an answer to a set request word 2 is the result code instead.
struct Fragment {
    uint16_t info1;
    uint16_t info2;
    int number() const { return info2 & 0x3F; }
    int offset() const { return ((info2 >> 6) & 0x3F) * 32; }
    int frame() const { return info2 >> 12; }
    int port() const { return (info1 >> 4) & 0x0F; }
    bool last() const { return (info1 & EOE_LAST_FRAGMENT) != 0; }
    bool timeAppended() const { return (info1 & EOE_TIME_APPENDED) != 0; }
};

// The EoE message's length behind the mailbox header, or NOT_EOE for anything else (another type, a
// length the message cannot have).
int eoeLength(const uint8_t* message, int limit) {
    const int length = ec_get16(message);
    // The length field does not count the mailbox header, so the header is added before comparing
    // with the limit. Passing this check is what makes it valid to read the info words and length
    // - EOE_HEADER bytes of data.
    if (length < EOE_HEADER || length + EC_MBXHEADER_SIZE > limit || (message[5] & 0x0F) != ECT_MBXT_EOE)
        return NOT_EOE;
    return length;
}

// Call this after eoeLength has accepted the message, as it reads both words unchecked.
Fragment fragmentOf(const uint8_t* message) { return Fragment{ec_get16(message + 6), ec_get16(message + 8)}; }

// A read mailbox length outside 1 to EC_MAXMBX is replaced by EC_MAXMBX, so that a bad
// configuration value cannot widen the length check.
int readLimit(const ec_slave_entry& entry) {
    return entry.mbxReadLength >= 1 && entry.mbxReadLength <= EC_MAXMBX ? entry.mbxReadLength : static_cast<int>(EC_MAXMBX);
}

// Addresses travel with the high byte first: 0x01020304 is written as 01 02 03 04. The copy is
// bytewise because the field need not be aligned.
void putAddress(uint8_t* at, uint32_t hostOrder) {
    const uint32_t network = htonl(hostOrder);
    memcpy(at, &network, 4);
}

uint32_t getAddress(const uint8_t* at) {
    uint32_t network = 0;
    memcpy(&network, at, 4);
    return ntohl(network);
}

}  // namespace

extern "C" {

// A context holds one hook; a new one replaces it.
int ecx_EOEdefinehook(ecx_context* context, ec_eoe_hook hook) {
    if (context == nullptr) return 0;
    context->eoeHook = hook;
    return 1;
}

// Fields whose flag is not set are not copied, and a refusal by the slave comes back as the
// negated result word.
int ecx_EOEsetIp(ecx_context* context, uint16_t slave, uint8_t port, const ec_eoe_ip_param* parameters, int timeout) {
    ec_slave_entry* entry = slaveEntry(context, slave);
    if (entry == nullptr || parameters == nullptr) return 0;
    ec_mbxbuft in, out;
    emptyMailbox(context, slave, &in);
    startRequest(*entry, &out, ECT_MBXT_EOE, EOE_IP_LENGTH);
    // Port 2 gives 0x0100 | 0x02 | 0x20 = 0x0122; a port above 15 loses its upper bits.
    ec_put16(out + 6, static_cast<uint16_t>(EOE_LAST_FRAGMENT | EOE_SET_IP_REQUEST | ((port & 0x0F) << 4)));
    const uint8_t flags = parameters->flags;
    uint32_t sent = 0;
    if (flags & EC_EOE_MAC) memcpy(out + IP_MAC, parameters->mac, 6);
    if (flags & EC_EOE_IP) putAddress(out + IP_ADDRESS, parameters->ip);
    if (flags & EC_EOE_SUBNET) putAddress(out + IP_SUBNET, parameters->subnet);
    if (flags & EC_EOE_GATEWAY) putAddress(out + IP_GATEWAY, parameters->gateway);
    if (flags & EC_EOE_DNS) putAddress(out + IP_DNS, parameters->dnsServer);
    if (flags & EC_EOE_DNSNAME) memcpy(out + IP_DNSNAME, parameters->dnsName, EC_EOE_DNSNAME_LENGTH);
    // Flag bits without a field in the message are masked out, so that the slave is told only of
    // fields that were filled in.
    sent = flags & (EC_EOE_MAC | EC_EOE_IP | EC_EOE_SUBNET | EC_EOE_GATEWAY | EC_EOE_DNS | EC_EOE_DNSNAME);
    ec_put32(out + IP_FLAGS, sent);
    int wkc = ecx_mbxsend(context, slave, &out, EC_TIMEOUTTXM);
    if (wkc <= 0) return wkc;
    ec_clearmbx(&in);
    wkc = ecx_mbxreceive(context, slave, &in, timeout);
    if (wkc <= 0) return wkc;
    if (eoeLength(in, readLimit(*entry)) < 0) return NOT_EOE;
    const Fragment answer = fragmentOf(in);
    const int result = answer.info2;
    if ((answer.info1 & 0x0F) == EOE_SET_IP_RESPONSE && result == 0) return wkc;
    return -result;
}

// On return parameters->flags names the fields that were taken; the others keep the caller's old
// contents, so test the flag before using a field.
int ecx_EOEgetIp(ecx_context* context, uint16_t slave, uint8_t port, ec_eoe_ip_param* parameters, int timeout) {
    ec_slave_entry* entry = slaveEntry(context, slave);
    if (entry == nullptr || parameters == nullptr) return 0;
    ec_mbxbuft in, out;
    emptyMailbox(context, slave, &in);
    startRequest(*entry, &out, ECT_MBXT_EOE, EOE_HEADER);
    ec_put16(out + 6, static_cast<uint16_t>(EOE_LAST_FRAGMENT | EOE_GET_IP_REQUEST | ((port & 0x0F) << 4)));
    int wkc = ecx_mbxsend(context, slave, &out, EC_TIMEOUTTXM);
    if (wkc <= 0) return wkc;
    ec_clearmbx(&in);
    wkc = ecx_mbxreceive(context, slave, &in, timeout);
    if (wkc <= 0) return wkc;
    const int length = eoeLength(in, readLimit(*entry));
    if (length < 0) return NOT_EOE;
    if ((fragmentOf(in).info1 & 0x0F) != EOE_GET_IP_RESPONSE) return EC_OTHERFRAME;
    // Only the fields the message really holds are taken.
    const int end = EC_MBXHEADER_SIZE + length;
    const uint32_t flags = end >= IP_FLAGS + 4 ? ec_get32(in + IP_FLAGS) : 0;
    parameters->flags = 0;
    // A field counts when it is both flagged and wholly inside the message. With a length of 18
    // the message ends at 24: the MAC (14 to 19) and the address (20 to 23) are taken, the subnet
    // is not.
    auto present = [&](uint32_t flag, int at, int width) { return (flags & flag) != 0 && at + width <= end; };
    if (present(EC_EOE_MAC, IP_MAC, 6)) {
        memcpy(parameters->mac, in + IP_MAC, 6);
        parameters->flags |= EC_EOE_MAC;
    }
    if (present(EC_EOE_IP, IP_ADDRESS, 4)) {
        parameters->ip = getAddress(in + IP_ADDRESS);
        parameters->flags |= EC_EOE_IP;
    }
    if (present(EC_EOE_SUBNET, IP_SUBNET, 4)) {
        parameters->subnet = getAddress(in + IP_SUBNET);
        parameters->flags |= EC_EOE_SUBNET;
    }
    if (present(EC_EOE_GATEWAY, IP_GATEWAY, 4)) {
        parameters->gateway = getAddress(in + IP_GATEWAY);
        parameters->flags |= EC_EOE_GATEWAY;
    }
    if (present(EC_EOE_DNS, IP_DNS, 4)) {
        parameters->dnsServer = getAddress(in + IP_DNS);
        parameters->flags |= EC_EOE_DNS;
    }
    if ((flags & EC_EOE_DNSNAME) != 0 && end > IP_DNSNAME) {
        // The name may be cut short and is then padded with zeros; a name filling the whole field
        // has no terminator.
        const int n = end - IP_DNSNAME < EC_EOE_DNSNAME_LENGTH ? end - IP_DNSNAME : EC_EOE_DNSNAME_LENGTH;
        memset(parameters->dnsName, 0, EC_EOE_DNSNAME_LENGTH);
        memcpy(parameters->dnsName, in + IP_DNSNAME, static_cast<size_t>(n));
        parameters->flags |= EC_EOE_DNSNAME;
    }
    // A short answer is reported as an error only after its fields have been stored, so the caller
    // can still use the flagged ones.
    if (length < EOE_IP_LENGTH) return -EC_ERR_TYPE_MBX_ERROR;
    return wkc;
}

// Sends the fragments one after another and stops at the first failed send, whose result it
// returns. An empty frame still goes out as one last fragment without data. The timeout applies to
// each fragment.
int ecx_EOEsend(ecx_context* context, uint16_t slave, uint8_t port, int size, const void* frame, int timeout) {
    ec_slave_entry* entry = slaveEntry(context, slave);
    if (entry == nullptr || size < 0 || size > EC_EOE_MAXFRAME || (size > 0 && frame == nullptr)) return 0;
    const int room = writeMailboxLength(*entry) - EOE_DATA;
    if (room <= 0) return 0;
    // Fragments that are not the last carry whole 32-byte units, so that offsets can be counted in them.
    const int fragmentSize = room & ~31;
    // With less than 32 bytes of room only a frame that fits one fragment can be sent.
    if (size > room && fragmentSize == 0) return 0;
    const uint8_t* bytes = static_cast<const uint8_t*>(frame);
    // The atomic increment gives senders on different threads different numbers, which repeat
    // after 16 frames.
    const int frameNumber = static_cast<uint8_t>(frameCounter.fetch_add(1) + 1) & 0x0F;
    ec_mbxbuft out;
    int sent = 0;
    for (int fragment = 0;; ++fragment) {
        const int left = size - sent;
        const bool last = left <= room;
        const int n = last ? left : fragmentSize;
        // With 118 bytes of room a 300-byte frame goes out as 96, 96 and 108 bytes. The offset
        // fields are 10 (331 / 32, the size), then 3 and 6.
        const int offsetUnits = fragment == 0 ? (size + 31) / 32 : sent / 32;
        startRequest(*entry, &out, ECT_MBXT_EOE, static_cast<uint16_t>(n + EOE_HEADER));
        ec_put16(out + 6, static_cast<uint16_t>(((port & 0x0F) << 4) | (last ? EOE_LAST_FRAGMENT : 0)));
        ec_put16(out + 8, static_cast<uint16_t>(fragment | (offsetUnits << 6) | (frameNumber << 12)));
        if (n > 0) memcpy(out + EOE_DATA, bytes + sent, static_cast<size_t>(n));
        const int wkc = ecx_mbxsend(context, slave, &out, timeout);
        sent += n;
        if (wkc <= 0 || last) return wkc;
    }
}

// Waits up to `timeout` for each fragment. *size is changed only on success.
int ecx_EOErecv(ecx_context* context, uint16_t slave, uint8_t port, int* size, void* buffer, int timeout) {
    ec_slave_entry* entry = slaveEntry(context, slave);
    if (entry == nullptr || size == nullptr || *size < 0 || (*size > 0 && buffer == nullptr)) return 0;
    const int capacity = *size;
    uint8_t* target = static_cast<uint8_t*>(buffer);
    ec_mbxbuft in;
    int expected = 0;
    int received = 0;
    int frameSize = 0;
    int frameNumber = 0;
    ec_clearmbx(&in);
    int wkc = ecx_mbxreceive(context, slave, &in, timeout);
    while (wkc > 0) {
        const int length = eoeLength(in, readLimit(*entry));
        if (length < 0) return NOT_EOE;
        const Fragment f = fragmentOf(in);
        if (f.number() != expected) return BAD_FRAGMENT;
        if (f.number() == 0) {
            frameSize = f.offset();
            frameNumber = f.frame();
            // The announced size is rounded up, and the buffer must hold all of it: a 60-byte
            // frame needs 64 bytes here. The port is compared in the first fragment only; later
            // ones are tied to it by the frame number.
            if (frameSize > capacity || f.port() != (port & 0x0F)) return BAD_FRAGMENT;
        } else if (f.frame() != frameNumber || f.offset() != received) {
            return BAD_FRAGMENT;
        }
        const int n = length - EOE_HEADER;
        // The data must stay inside the frame the first fragment announced.
        if (n > frameSize - received) return BAD_FRAGMENT;
        if (n > 0) memcpy(target + received, in + EOE_DATA, static_cast<size_t>(n));
        received += n;
        ++expected;
        if (f.last()) {
            // An appended time stamp is the last 4 bytes of the data. It is copied into the buffer
            // with the rest but left out of the size.
            const int timeBytes = f.timeAppended() ? EOE_TIME_LENGTH : 0;
            *size = received > timeBytes ? received - timeBytes : 0;
            return wkc;
        }
        ec_clearmbx(&in);
        wkc = ecx_mbxreceive(context, slave, &in, timeout);
    }
    return wkc;
}

// Start with the four state variables at 0 and pass them unchanged from call to call. *size is the
// buffer's size until the frame is complete and then the frame's, so set it again before the next
// frame. The mailbox must be an EC_MAXMBX buffer, since that is the limit its length is checked
// against.
int ecx_EOEreadfragment(const void* mailbox, uint8_t* fragmentNumber, uint16_t* frameSize, uint16_t* frameOffset,
                        uint16_t* frameNumber, int* size, void* buffer) {
    if (mailbox == nullptr || fragmentNumber == nullptr || frameSize == nullptr || frameOffset == nullptr ||
        frameNumber == nullptr || size == nullptr || *size < 0 || (*size > 0 && buffer == nullptr))
        return BAD_FRAGMENT;
    const uint8_t* in = static_cast<const uint8_t*>(mailbox);
    auto reset = [&]() {
        *fragmentNumber = 0;
        *frameSize = 0;
        *frameOffset = 0;
        *frameNumber = 0;
    };
    const int length = eoeLength(in, EC_MAXMBX);
    if (length < 0) return NOT_EOE;
    const Fragment f = fragmentOf(in);
    if (f.number() != *fragmentNumber) {
        // An unexpected number drops the frame in progress, but a fragment 0 is not lost: it
        // starts a new frame at once.
        if (*fragmentNumber != 0) reset();
        if (f.number() != 0) return BAD_FRAGMENT;
    }
    if (f.number() == 0) {
        *frameSize = static_cast<uint16_t>(f.offset());
        *frameOffset = 0;
        *frameNumber = static_cast<uint16_t>(f.frame());
    } else if (f.frame() != *frameNumber || f.offset() != *frameOffset) {
        reset();
        return BAD_FRAGMENT;
    }
    const int n = length - EOE_HEADER;
    const int end = *frameOffset + n;
    // The buffer is checked against the data so far, not the announced size, so a 60-byte frame
    // fits a 60-byte buffer here, unlike in ecx_EOErecv.
    if (end > *frameSize || end > *size) {
        reset();
        return BAD_FRAGMENT;
    }
    if (n > 0) memcpy(static_cast<uint8_t*>(buffer) + *frameOffset, in + EOE_DATA, static_cast<size_t>(n));
    *frameOffset = static_cast<uint16_t>(end);
    *fragmentNumber = static_cast<uint8_t>(*fragmentNumber + 1);
    if (!f.last()) return 0;
    const int timeBytes = f.timeAppended() ? EOE_TIME_LENGTH : 0;
    *size = end > timeBytes ? end - timeBytes : 0;
    reset();
    return 1;
}

}  // extern "C"
