#pragma once

// Datagrams: the EtherCAT header and datagrams written into the port's transmit buffers, and a blocking
// function for each command the master sends on its own (take a buffer, build, send and wait with
// resends, copy the answer, free the buffer). A datagram that would make its frame longer than
// EC_MAXFRAMELENGTH is refused with EC_FRAMEOVERFLOW before anything is sent.

#include <stdint.h>

#include "ethercat/src/master/nic_port.hpp"

extern "C" {

// Writes the EtherCAT header and the frame's first datagram; 0, or EC_FRAMEOVERFLOW (nothing written).
EC_EXPORT int ecx_setupdatagram(ecx_nic_port* port, void* frame, uint8_t command, uint8_t index, uint16_t ADP,
                                uint16_t ADO, uint16_t length, const void* data);
// Appends a datagram; the offset of its data in the stored answer, or EC_FRAMEOVERFLOW (nothing written).
EC_EXPORT int ecx_adddatagram(ecx_nic_port* port, void* frame, uint8_t command, uint8_t index, bool more,
                              uint16_t ADP, uint16_t ADO, uint16_t length, const void* data);

EC_EXPORT int ecx_BWR(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, uint16_t length, void* data, int timeout);
EC_EXPORT int ecx_BRD(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, uint16_t length, void* data, int timeout);
EC_EXPORT int ecx_APRD(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, uint16_t length, void* data, int timeout);
EC_EXPORT int ecx_APWR(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, uint16_t length, void* data, int timeout);
EC_EXPORT int ecx_ARMW(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, uint16_t length, void* data, int timeout);
EC_EXPORT int ecx_FPRD(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, uint16_t length, void* data, int timeout);
EC_EXPORT int ecx_FPWR(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, uint16_t length, void* data, int timeout);
EC_EXPORT int ecx_FRMW(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, uint16_t length, void* data, int timeout);
// The read-write form of the position addressing.
EC_EXPORT int ecx_APRW(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, uint16_t length, void* data, int timeout);
EC_EXPORT int ecx_LRW(ecx_nic_port* port, uint32_t logicalAddress, uint16_t length, void* data, int timeout);
EC_EXPORT int ecx_LRD(ecx_nic_port* port, uint32_t logicalAddress, uint16_t length, void* data, int timeout);
EC_EXPORT int ecx_LWR(ecx_nic_port* port, uint32_t logicalAddress, uint16_t length, void* data, int timeout);
// Word forms: the readers answer the value (0 when nothing was read), the writers the working counter.
EC_EXPORT uint16_t ecx_APRDw(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, int timeout);
EC_EXPORT uint16_t ecx_FPRDw(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, int timeout);
EC_EXPORT int ecx_APWRw(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, uint16_t value, int timeout);
EC_EXPORT int ecx_FPWRw(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, uint16_t value, int timeout);
// LRW of the process data with an FRMW of the reference clock's system time in the same frame.
EC_EXPORT int ecx_LRWDC(ecx_nic_port* port, uint32_t logicalAddress, uint16_t length, void* data,
                        uint16_t dcStation, int64_t* dcTime, int timeout);
}
