#pragma once

// The NIC port: the raw Ethernet handle of one interface (and of a second, redundant one), sixteen frame
// buffers with their states, and the locks that let several threads have frames in flight at once. Each
// frame in flight is told apart by the index byte of its first datagram, which is its buffer index; an
// answer read by another thread is filed under its index for its owner.

#include <stddef.h>
#include <stdint.h>

#include "ethercat/src/master/types.hpp"
#include "common/usec_timers.hpp"

typedef uint8_t ec_bufT[EC_BUFSIZE];

// The pointers through which one code path sends and receives on either port.
typedef struct ec_port_stack {
    void** handle;          // the raw Ethernet handle
    ec_bufT* txBuffers;     // EC_MAXBUF transmit buffers (always the primary's)
    int* txLengths;         // their frame lengths (always the primary's)
    uint8_t* tempBuffer;    // where each frame is first read
    ec_bufT* rxBuffers;     // EC_MAXBUF stored answers (without Ethernet header)
    int* rxStates;          // EC_MAXBUF buffer states (read and written through ect_vread32/ect_vwrite32)
    int* rxSource;          // EC_MAXBUF source words of the stored answers
} ec_port_stack;

// The secondary (redundant) port's own part.
typedef struct ecx_secondary_port {
    ec_port_stack stack;
    void* handle;
    ec_bufT rxBuffers[EC_MAXBUF];
    int rxStates[EC_MAXBUF];
    int rxSource[EC_MAXBUF];
    uint8_t tempBuffer[EC_BUFSIZE];
} ecx_secondary_port;

typedef struct ecx_nic_port {
    ec_port_stack stack;
    void* handle;
    ec_bufT rxBuffers[EC_MAXBUF];
    int rxStates[EC_MAXBUF];
    int rxSource[EC_MAXBUF];
    uint8_t tempBuffer[EC_BUFSIZE];
    int lastReadLength;             // length of the last frame read (0 when nothing)
    ec_bufT txBuffers[EC_MAXBUF];
    int txLengths[EC_MAXBUF];
    uint8_t dummyBuffer[EC_BUFSIZE];  // the frame the secondary port sends
    int dummyLength;
    int lastIndex;                  // last index handed out
    int redundant;                  // 0 single port, 1 redundant
    ecx_secondary_port* secondary;  // or null
    void* indexLock;
    void* txLock;
    void* rxLock;
    void* rxSignal;                 // raised when an answer is filed or the reading is given up (allocSignal)
} ecx_nic_port;

extern "C" {

// Source addresses of frames sent on the primary and the secondary port.
EC_EXPORT extern const uint8_t priMAC[6];
EC_EXPORT extern const uint8_t secMAC[6];

EC_EXPORT uint32_t ect_vread32(const uint32_t* word);
EC_EXPORT void ect_vwrite32(uint32_t* word, uint32_t value);

// Destination broadcast, source 01:01:01:01:01:01, EtherType 0x88A4.
EC_EXPORT void ec_setupheader(void* frame);

// 1 on success, 0 on failure with the reason in `errorText`.
EC_EXPORT int ecx_setupnic(ecx_nic_port* port, const char* interfaceName, int secondary, char* errorText,
                           size_t errorSize);
EC_EXPORT int ecx_closenic(ecx_nic_port* port);
EC_EXPORT void ecx_setbufstat(ecx_nic_port* port, int index, int state);
// 0 and a free index, or EC_NOBUFFER after `waitUsec` (a wait of 0 searches once).
EC_EXPORT int ect_getindex(ecx_nic_port* port, int waitUsec, uint8_t* index);
// Sends the frame under `index`: the bytes sent, or 0 without sending once the end of the process refuses
// the calling thread's waits (endRefusesWaits), or -1.
EC_EXPORT int ecx_outframe(ecx_nic_port* port, int index, int secondary);
EC_EXPORT int ecx_outframe_red(ecx_nic_port* port, int index);
EC_EXPORT int ecx_inframe(ecx_nic_port* port, int index, int secondary);
EC_EXPORT int ecx_waitinframe(ecx_nic_port* port, int index, int timeoutUsec);
EC_EXPORT int ecx_srconfirm(ecx_nic_port* port, int index, int timeoutUsec);
// The wait of one try until `timer` expires, combining both ports when redundant.
EC_EXPORT int ecx_waitinframe_red(ecx_nic_port* port, int index, const USEC_TIME_POINT* timer);
}
