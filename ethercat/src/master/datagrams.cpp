/*
 * Builds EtherCAT datagrams in the port's transmit buffers and runs blocking exchanges with the
 * slaves. The command functions pass through exchange, which claims a buffer index, builds the
 * frame, sends it and waits, copies the answer where the command reads, and gives the index back.
 * A frame can carry more than one datagram: ecx_setupdatagram writes the first and records the
 * frame length, and ecx_adddatagram appends at that length, so the order is fixed. ecx_LRWDC uses
 * both to fetch the clock along with process data.
 */
#include "ethercat/src/master/datagrams.hpp"

#include <cstring>

namespace {

constexpr int FIRST_DATAGRAM = EC_ETHERNET_HEADER + EC_ECAT_HEADER;   // frame offset of the first datagram

// These commands send zeros instead of the caller's bytes. Commands that both read and write, such
// as LRW or FRMW, are left out because their data must go out.
bool isReadOnly(uint8_t command) {
    return command == EC_CMD_NOP || command == EC_CMD_APRD || command == EC_CMD_FPRD || command == EC_CMD_BRD ||
           command == EC_CMD_LRD;
}

int& txLength(ecx_nic_port* port, uint8_t index) { return port->txLengths[index]; }

void storeTxLength(ecx_nic_port* port, uint8_t index, int length) {
    ect_vwrite32(reinterpret_cast<uint32_t*>(&txLength(port, index)), static_cast<uint32_t>(length));
}

// lengthWord may carry the follow flag in bit 15, while length is the plain byte count used for
// copying. The working counter after the data starts at 0, and slaves raise it as they process the
// datagram.
void writeDatagram(uint8_t* at, uint8_t command, uint8_t index, uint16_t ADP, uint16_t ADO, uint16_t lengthWord,
                   uint16_t length, const void* data) {
    at[0] = command;
    at[1] = index;
    ec_put16(at + 2, ADP);
    ec_put16(at + 4, ADO);
    ec_put16(at + 6, lengthWord);
    ec_put16(at + 8, 0);
    if (length > 0) {
        if (isReadOnly(command) || data == nullptr)
            std::memset(at + EC_DATAGRAM_HEADER, 0, length);
        else
            std::memcpy(at + EC_DATAGRAM_HEADER, data, length);
    }
    ec_put16(at + EC_DATAGRAM_HEADER + length, 0);
}

// One blocking datagram: buffer, frame, send and confirm, copy, free.
int exchange(ecx_nic_port* port, uint8_t command, uint16_t ADP, uint16_t ADO, uint16_t length, void* data, int timeout,
             bool copyBack, uint8_t mustEcho) {
    if (length > EC_MAXDATAGRAMDATA) return EC_FRAMEOVERFLOW;
    uint8_t index = 0;
    // No index is held yet, so this return has nothing to give back; every path below reaches the
    // release at the end.
    if (ect_getindex(port, timeout, &index) < 0) return EC_NOBUFFER;
    ecx_setupdatagram(port, port->txBuffers[index], command, index, ADP, ADO, length, data);
    const int counter = ecx_srconfirm(port, index, timeout);
    // On a counter of 0 or a negative result the caller's buffer keeps its old content.
    if (copyBack && counter > 0 && data != nullptr) {
        const uint8_t* answer = port->rxBuffers[index];
        // The received frame starts at the EtherCAT header, so the byte after that header is the
        // command. If it differs from mustEcho the data is not copied, yet the counter is still
        // returned.
        if (mustEcho == 0 || answer[EC_ECAT_HEADER] == mustEcho) std::memcpy(data, answer + EC_FIRST_DATA, length);
    }
    ecx_setbufstat(port, index, EC_BUF_EMPTY);
    return counter;
}

// A logical address fills the ADP and ADO fields together: 0x00012345 gives ADP 0x2345 and ADO
// 0x0001.
uint16_t low(uint32_t logical) { return static_cast<uint16_t>(logical & 0xFFFF); }
uint16_t high(uint32_t logical) { return static_cast<uint16_t>(logical >> 16); }

}  // namespace

extern "C" {

// Starts the frame for this index afresh, replacing the recorded length. The Ethernet header in
// front is left untouched.
int ecx_setupdatagram(ecx_nic_port* port, void* frame, uint8_t command, uint8_t index, uint16_t ADP, uint16_t ADO,
                      uint16_t length, const void* data) {
    if (length > EC_MAXDATAGRAMDATA || index >= EC_MAXBUF) return EC_FRAMEOVERFLOW;
    auto* b = static_cast<uint8_t*>(frame);
    ec_put16(b + EC_ETHERNET_HEADER, static_cast<uint16_t>(0x1000 + length + EC_DATAGRAM_HEADER + EC_WKC_SIZE));
    writeDatagram(b + FIRST_DATAGRAM, command, index, ADP, ADO, length, length, data);
    // The recorded length includes the Ethernet header: 2 data bytes give 14 + 2 + 10 + 2 + 2 =
    // 30.
    storeTxLength(port, index, FIRST_DATAGRAM + EC_DATAGRAM_HEADER + length + EC_WKC_SIZE);
    return 0;
}

// Appends to the frame last recorded for this index and returns where the new datagram's data will
// lie in the received frame, or EC_FRAMEOVERFLOW.
int ecx_adddatagram(ecx_nic_port* port, void* frame, uint8_t command, uint8_t index, bool more, uint16_t ADP,
                    uint16_t ADO, uint16_t length, const void* data) {
    if (index >= EC_MAXBUF) return EC_FRAMEOVERFLOW;
    auto* b = static_cast<uint8_t*>(frame);
    const int previous = txLength(port, index);
    // Anything shorter than one datagram without data means that no frame has been set up for this
    // index.
    if (previous < FIRST_DATAGRAM + EC_DATAGRAM_HEADER + EC_WKC_SIZE ||
        previous + EC_DATAGRAM_HEADER + length + EC_WKC_SIZE > EC_MAXFRAMELENGTH) {
        return EC_FRAMEOVERFLOW;
    }
    // The datagram that ended the frame gets its follow flag.
    int at = FIRST_DATAGRAM;
    // Walks from datagram to datagram by their lengths, masking out the flag bits. With datagrams
    // of 2 and 8 bytes the walk goes from 16 to 30, where the next step would reach the frame's
    // end at 50, so the one at 30 is flagged.
    for (;;) {
        const uint16_t word = ec_get16(b + at + 6);
        const int next = at + EC_DATAGRAM_HEADER + (word & 0x07FF) + EC_WKC_SIZE;
        if (next >= previous) {
            ec_put16(b + at + 6, static_cast<uint16_t>(word | 0x8000));
            break;
        }
        at = next;
    }
    const uint16_t header = ec_get16(b + EC_ETHERNET_HEADER);
    // Only the length part grows: adding 8 data bytes to 0x100E gives 0x1022.
    ec_put16(b + EC_ETHERNET_HEADER, static_cast<uint16_t>(header + length + EC_DATAGRAM_HEADER + EC_WKC_SIZE));
    writeDatagram(b + previous, command, index, ADP, ADO, static_cast<uint16_t>(length | (more ? 0x8000 : 0)), length,
                  data);
    storeTxLength(port, index, previous + EC_DATAGRAM_HEADER + length + EC_WKC_SIZE);
    // The received frame lacks the Ethernet header, so its size is taken off: appending to a
    // 30-byte frame gives 30 - 14 + 10 = 26.
    return previous - EC_ETHERNET_HEADER + EC_DATAGRAM_HEADER;
}

int ecx_BWR(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, uint16_t length, void* data, int timeout) {
    return exchange(port, EC_CMD_BWR, ADP, ADO, length, data, timeout, false, 0);
}
// Slaves OR their data into a broadcast read, so the result is a mix of their registers, and the
// counter tells how many took part.
int ecx_BRD(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, uint16_t length, void* data, int timeout) {
    return exchange(port, EC_CMD_BRD, ADP, ADO, length, data, timeout, true, 0);
}
// ADP is a position that each slave increments in passing, and the slave that receives 0 responds;
// the third slave is therefore addressed with 0xFFFE.
int ecx_APRD(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, uint16_t length, void* data, int timeout) {
    return exchange(port, EC_CMD_APRD, ADP, ADO, length, data, timeout, true, 0);
}
int ecx_APWR(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, uint16_t length, void* data, int timeout) {
    return exchange(port, EC_CMD_APWR, ADP, ADO, length, data, timeout, false, 0);
}
int ecx_APRW(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, uint16_t length, void* data, int timeout) {
    return exchange(port, EC_CMD_APRW, ADP, ADO, length, data, timeout, true, 0);
}
int ecx_ARMW(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, uint16_t length, void* data, int timeout) {
    return exchange(port, EC_CMD_ARMW, ADP, ADO, length, data, timeout, true, 0);
}
int ecx_FPRD(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, uint16_t length, void* data, int timeout) {
    return exchange(port, EC_CMD_FPRD, ADP, ADO, length, data, timeout, true, 0);
}
int ecx_FPWR(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, uint16_t length, void* data, int timeout) {
    return exchange(port, EC_CMD_FPWR, ADP, ADO, length, data, timeout, false, 0);
}
int ecx_FRMW(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, uint16_t length, void* data, int timeout) {
    return exchange(port, EC_CMD_FRMW, ADP, ADO, length, data, timeout, true, 0);
}
// The echoed command is checked before the caller's process data is overwritten.
int ecx_LRW(ecx_nic_port* port, uint32_t logicalAddress, uint16_t length, void* data, int timeout) {
    return exchange(port, EC_CMD_LRW, low(logicalAddress), high(logicalAddress), length, data, timeout, true,
                    EC_CMD_LRW);
}
int ecx_LRD(ecx_nic_port* port, uint32_t logicalAddress, uint16_t length, void* data, int timeout) {
    return exchange(port, EC_CMD_LRD, low(logicalAddress), high(logicalAddress), length, data, timeout, true,
                    EC_CMD_LRD);
}
int ecx_LWR(ecx_nic_port* port, uint32_t logicalAddress, uint16_t length, void* data, int timeout) {
    return exchange(port, EC_CMD_LWR, low(logicalAddress), high(logicalAddress), length, data, timeout, false, 0);
}

// A failed read returns 0, which cannot be told apart from a register holding 0; use ecx_APRD
// where the difference matters.
uint16_t ecx_APRDw(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, int timeout) {
    uint8_t value[2] = {0, 0};
    ecx_APRD(port, ADP, ADO, 2, value, timeout);
    return ec_get16(value);
}
uint16_t ecx_FPRDw(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, int timeout) {
    uint8_t value[2] = {0, 0};
    ecx_FPRD(port, ADP, ADO, 2, value, timeout);
    return ec_get16(value);
}
int ecx_APWRw(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, uint16_t value, int timeout) {
    uint8_t data[2];
    ec_put16(data, value);
    return ecx_APWR(port, ADP, ADO, 2, data, timeout);
}
int ecx_FPWRw(ecx_nic_port* port, uint16_t ADP, uint16_t ADO, uint16_t value, int timeout) {
    uint8_t data[2];
    ec_put16(data, value);
    return ecx_FPWR(port, ADP, ADO, 2, data, timeout);
}

// Exchanges process data and, in the same frame, reads the DC system time of dcStation. A null
// dcTime sends 0 and discards the answer.
int ecx_LRWDC(ecx_nic_port* port, uint32_t logicalAddress, uint16_t length, void* data, uint16_t dcStation,
              int64_t* dcTime, int timeout) {
    // Leaves room for the second datagram: 10 header bytes, 8 of time and 2 of working counter.
    if (length > EC_MAXDATAGRAMDATA - (EC_DATAGRAM_HEADER + 8 + EC_WKC_SIZE)) return EC_FRAMEOVERFLOW;
    uint8_t index = 0;
    if (ect_getindex(port, timeout, &index) < 0) return EC_NOBUFFER;
    ecx_setupdatagram(port, port->txBuffers[index], EC_CMD_LRW, index, low(logicalAddress), high(logicalAddress),
                      length, data);
    uint8_t time[8];
    ec_put64(time, static_cast<uint64_t>(dcTime != nullptr ? *dcTime : 0));
    const int dcOffset =
        ecx_adddatagram(port, port->txBuffers[index], EC_CMD_FRMW, index, false, dcStation, ECT_REG_DCSYSTIME, 8, time);
    int counter = ecx_srconfirm(port, index, timeout);
    const uint8_t* answer = port->rxBuffers[index];
    if (counter > 0 && answer[EC_ECAT_HEADER] == EC_CMD_LRW) {
        if (data != nullptr) std::memcpy(data, answer + EC_FIRST_DATA, length);
        // The counter is read from just behind the LRW data, so the value returned counts the
        // process data and not the clock datagram.
        counter = ec_get16(answer + EC_FIRST_DATA + length);
        // For 4 bytes of process data the offset is 28: the LRW data starts at 12, its counter at
        // 16, the FRMW header at 18 and the time 10 bytes later.
        if (dcTime != nullptr) *dcTime = static_cast<int64_t>(ec_get64(answer + dcOffset));
    }
    ecx_setbufstat(port, index, EC_BUF_EMPTY);
    return counter;
}
}
