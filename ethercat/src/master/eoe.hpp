#pragma once

// Ethernet over EtherCAT: IP parameters of a slave's port, and Ethernet frames tunnelled through the
// mailbox in fragments. Results: a working counter (> 0) on success; the failed mailbox send or receive
// result (0 or negative); -103 an answer that is not EoE; -111 a fragment that does not fit the frame
// being assembled (out of order, another frame, a wrong offset, another port, a frame larger than the
// buffer); -2 a get answer of another frame type; -109 a get answer shorter than a full one; the
// negated result code of a refused set.

#include <stdint.h>

#include "ethercat/src/master/states_mailbox.hpp"

// Which fields of an IP parameter record (and of the message) are present.
enum : uint8_t {
    EC_EOE_MAC = 0x01,
    EC_EOE_IP = 0x02,
    EC_EOE_SUBNET = 0x04,
    EC_EOE_GATEWAY = 0x08,
    EC_EOE_DNS = 0x10,
    EC_EOE_DNSNAME = 0x20,
};

enum : int { EC_EOE_DNSNAME_LENGTH = 32 };

// A slave port's IP parameters (caller-owned); addresses in host byte order.
typedef struct ec_eoe_ip_param {
    uint8_t flags;   // EC_EOE_ bits: the field is present
    uint8_t mac[6];
    uint32_t ip;
    uint32_t subnet;
    uint32_t gateway;
    uint32_t dnsServer;
    char dnsName[EC_EOE_DNSNAME_LENGTH];
} ec_eoe_ip_param;

extern "C" {

// The receive hook (context, slave, received mailbox); a result above 0 means it took the message.
typedef int (*ec_eoe_hook)(ecx_context* context, uint16_t slave, void* mailbox);

EC_EXPORT int ecx_EOEdefinehook(ecx_context* context, ec_eoe_hook hook);
EC_EXPORT int ecx_EOEsetIp(ecx_context* context, uint16_t slave, uint8_t port, const ec_eoe_ip_param* parameters,
                           int timeout);
EC_EXPORT int ecx_EOEgetIp(ecx_context* context, uint16_t slave, uint8_t port, ec_eoe_ip_param* parameters,
                           int timeout);
// Sends one frame in fragments; frames above EC_EOE_MAXFRAME bytes are refused with 0.
EC_EXPORT int ecx_EOEsend(ecx_context* context, uint16_t slave, uint8_t port, int size, const void* frame,
                          int timeout);
// Receives one frame; on entry *size is the buffer's size, on success the frame's.
EC_EXPORT int ecx_EOErecv(ecx_context* context, uint16_t slave, uint8_t port, int* size, void* buffer, int timeout);
// Adds one received fragment to the frame being assembled in the caller's state: 1 when the frame is
// complete (*size set, state reset), 0 when more are needed, -103 or -111 (state reset).
EC_EXPORT int ecx_EOEreadfragment(const void* mailbox, uint8_t* fragmentNumber, uint16_t* frameSize,
                                  uint16_t* frameOffset, uint16_t* frameNumber, int* size, void* buffer);
}
