#pragma once

// The EtherCAT master's vocabulary: sizes, results, time-outs, register addresses, the AL states and the
// records every layer of the master shares (error record, sync manager and FMMU images, mailbox header).
// Multi-byte fields on the wire are little-endian; the helpers at the end read and write them.

#include <stddef.h>
#include <stdint.h>

#include "ethercat/src/master/os/os_time.hpp"

#define EC_EXPORT __attribute__((visibility("default")))

// ---------------------------------------------------------------------------------------------------
// Sizes

enum : int {
    EC_MAXBUF = 16,            // frame buffers per port
    EC_BUFSIZE = 1518,         // bytes per frame buffer
    EC_ETHERNET_HEADER = 14,   // destination, source, EtherType
    EC_ECAT_HEADER = 2,        // EtherCAT header in front of the first datagram
    EC_DATAGRAM_HEADER = 10,   // command, index, two address words, length word, IRQ
    EC_WKC_SIZE = 2,           // working counter behind each datagram's data
    EC_FIRST_DATA = 12,        // data of the first datagram in a stored answer (no Ethernet header)
    EC_MAXSLAVE = 200,         // slave table entries (entry 0 stands for the whole network)
    EC_MAXGROUP = 2,           // process-data groups
    EC_MAXSEGMENTS = 64,       // process-data segments per group
    EC_MAXEEPBUF = 4096,       // SII cache bytes
    EC_MAXEEPBITMAP = 128,     // SII cache map words (one bit per cached byte)
    EC_MAXELIST = 64,          // error records held
    EC_MAXMBX = 1486,          // mailbox buffer bytes
    EC_MAXNAME = 40,           // characters of a slave name (a NUL follows)
    EC_MAXSM = 8,              // sync managers per slave
    EC_MAXFMMU = 4,            // FMMUs per slave
    EC_MAXIOSEGMENTS = EC_MAXSEGMENTS,
    EC_MAXSTATEBATCH = 64,     // datagrams per frame when states are read slave by slave
    EC_MAXLRWDATA = 1466,      // largest process-data segment
    EC_MAXPDOASSIGN = 256,     // entries of the PDO assignment and mapping scratch lists
};

// ---------------------------------------------------------------------------------------------------
// Values the system chose itself (the master's frame limit and the results and codes for refusals that
// protect buffers). Each is used in one place of the master and named here once.

enum : int {
    // The longest frame the master builds: a full Ethernet frame without its check sequence (14-byte
    // header + 1,500 bytes). The frame buffers keep their 1,518 bytes; no datagram may make a frame
    // longer than this.
    EC_MAXFRAMELENGTH = EC_ETHERNET_HEADER + 1500,
    // The most data one datagram alone can carry in a frame.
    EC_MAXDATAGRAMDATA = EC_MAXFRAMELENGTH - EC_ETHERNET_HEADER - EC_ECAT_HEADER - EC_DATAGRAM_HEADER - EC_WKC_SIZE,
    // Result of a datagram function whose datagram does not fit the frame: nothing is sent. Never retried.
    EC_FRAMEOVERFLOW = -8,
    // Packet-error code (error type 103) filed for a mailbox message whose own length is longer than what
    // the slave's read mailbox delivered, or too short for the message it claims to be.
    EC_PKTERR_MBXLENGTH = 4,
};

// ---------------------------------------------------------------------------------------------------
// Results of the master's functions (a working counter is >= 0)

enum : int {
    EC_NOFRAME = -1,        // no frame received within the time-out
    EC_OTHERFRAME = -2,     // only frames for other buffers received
    EC_SLAVECOUNTEXCEEDED = -4,
    EC_TIMEOUT = -5,        // a higher-level wait ran out (EEPROM busy or unacknowledged, mailbox never filled)
    EC_NOBUFFER = -6,       // no free frame buffer
    EC_SENDFAILED = -7,     // sending the frame failed
};

// Frame buffer states.
enum : int {
    EC_BUF_EMPTY = 0,
    EC_BUF_ALLOC = 1,
    EC_BUF_TX = 2,
    EC_BUF_RCVD = 3,
    EC_BUF_COMPLETE = 4,
};

// ---------------------------------------------------------------------------------------------------
// Time-outs (microseconds) and pauses

enum : int {
    EC_TIMEOUTRET = 200000,      // one register datagram
    EC_TIMEOUTRET3 = 600000,     // state writes, mailbox writes, configuration writes
    EC_TIMEOUTTXM = 200000,      // wait for an empty write mailbox
    EC_TIMEOUTRXM = 1000000,     // wait for a mailbox answer (PDO assignments, object dictionaries)
    EC_TIMEOUTSTATE = 4000000,   // state checks of the network configuration
    EC_TIMEOUTEEP = 200000,      // one SII cache read
    EC_TIMEOUTSAFE = 20000,      // the broadcast that counts the slaves
    EC_LOCALDELAY = 200,         // pause between mailbox and SII status polls
    EC_BUFFERWAITSLICE = 1000,   // longest sleep while waiting for a frame buffer
};

// ---------------------------------------------------------------------------------------------------
// AL states

typedef enum ec_state {
    EC_STATE_NONE = 0x00,
    EC_STATE_INIT = 0x01,
    EC_STATE_PRE_OP = 0x02,
    EC_STATE_BOOT = 0x03,
    EC_STATE_SAFE_OP = 0x04,
    EC_STATE_OPERATIONAL = 0x08,
    EC_STATE_ACK = 0x10,     // written: acknowledge the error indication
    EC_STATE_ERROR = 0x10,   // read: the slave's error indication
} ec_state;

// Datagram commands.
typedef enum ec_cmdtype {
    EC_CMD_NOP = 0,
    EC_CMD_APRD = 1,
    EC_CMD_APWR = 2,
    EC_CMD_APRW = 3,
    EC_CMD_FPRD = 4,
    EC_CMD_FPWR = 5,
    EC_CMD_FPRW = 6,
    EC_CMD_BRD = 7,
    EC_CMD_BWR = 8,
    EC_CMD_BRW = 9,
    EC_CMD_LRD = 10,
    EC_CMD_LWR = 11,
    EC_CMD_LRW = 12,
    EC_CMD_ARMW = 13,
    EC_CMD_FRMW = 14,
} ec_cmdtype;

// Slave controller registers.
enum : uint16_t {
    ECT_REG_TYPE = 0x0000,
    ECT_REG_FMMUCNT = 0x0004,   // FMMUs the controller has
    ECT_REG_SMCNT = 0x0005,     // sync managers the controller has
    ECT_REG_PORTDES = 0x0007,
    ECT_REG_ESCSUP = 0x0008,
    ECT_REG_STADR = 0x0010,
    ECT_REG_ALIAS = 0x0012,
    ECT_REG_DLCTL = 0x0100,
    ECT_REG_DLPORT = 0x0101,
    ECT_REG_DLALIAS = 0x0103,
    ECT_REG_DLSTAT = 0x0110,
    ECT_REG_ALCTL = 0x0120,
    ECT_REG_ALSTAT = 0x0130,
    ECT_REG_ALSTATCODE = 0x0134,
    ECT_REG_PDICTL = 0x0140,
    ECT_REG_IRQMASK = 0x0200,
    ECT_REG_RXERR = 0x0300,
    ECT_REG_EEPCFG = 0x0500,
    ECT_REG_EEPCTL = 0x0502,
    ECT_REG_EEPSTAT = 0x0502,
    ECT_REG_EEPADR = 0x0504,
    ECT_REG_EEPDAT = 0x0508,
    ECT_REG_FMMU0 = 0x0600,
    ECT_REG_SM0 = 0x0800,
    ECT_REG_SM0STAT = 0x0805,
    ECT_REG_SM1 = 0x0808,
    ECT_REG_SM1STAT = 0x080D,
    ECT_REG_SM1ACT = 0x080E,
    ECT_REG_SM1CONTR = 0x080F,
    ECT_REG_DCTIME0 = 0x0900,
    ECT_REG_DCTIME1 = 0x0904,
    ECT_REG_DCTIME2 = 0x0908,
    ECT_REG_DCTIME3 = 0x090C,
    ECT_REG_DCSYSTIME = 0x0910,
    ECT_REG_DCSOF = 0x0918,
    ECT_REG_DCSYSOFFSET = 0x0920,
    ECT_REG_DCSYSDELAY = 0x0928,
    ECT_REG_DCSPEEDCNT = 0x0930,
    ECT_REG_DCTIMEFILT = 0x0934,
    ECT_REG_DCCUC = 0x0980,
    ECT_REG_DCSYNCACT = 0x0981,
    ECT_REG_DCSTART0 = 0x0990,
    ECT_REG_DCCYCLE0 = 0x09A0,
    ECT_REG_DCCYCLE1 = 0x09A4,
};

// Mailbox types (bits 0-3 of the header's type byte).
enum : uint8_t {
    ECT_MBXT_ERR = 0x00,
    ECT_MBXT_AOE = 0x01,
    ECT_MBXT_EOE = 0x02,
    ECT_MBXT_COE = 0x03,
    ECT_MBXT_FOE = 0x04,
    ECT_MBXT_SOE = 0x05,
    ECT_MBXT_VOE = 0x0F,
};

// CoE services (bits 12-15 of the CoE header word).
enum : uint8_t {
    ECT_COES_EMERGENCY = 0x01,
    ECT_COES_SDOREQ = 0x02,
    ECT_COES_SDORES = 0x03,
    ECT_COES_TXPDO = 0x04,
    ECT_COES_RXPDO = 0x05,
    ECT_COES_TXPDO_RR = 0x06,
    ECT_COES_RXPDO_RR = 0x07,
    ECT_COES_SDOINFO = 0x08,
};

// Mailbox protocol bits of a slave (SII word 0x001C).
enum : uint16_t {
    ECT_MBXPROT_AOE = 0x0001,
    ECT_MBXPROT_EOE = 0x0002,
    ECT_MBXPROT_COE = 0x0004,
    ECT_MBXPROT_FOE = 0x0008,
    ECT_MBXPROT_SOE = 0x0010,
    ECT_MBXPROT_VOE = 0x0020,
};

// CoE details bit: complete access supported.
enum : uint8_t { ECT_COEDET_SDOCA = 0x20 };

// SII categories and words.
enum : uint16_t {
    ECT_SII_STRING = 10,
    ECT_SII_GENERAL = 30,
    ECT_SII_FMMU = 40,
    ECT_SII_SM = 41,
    ECT_SII_PDO = 50,   // TxPDO; 51 is RxPDO
    ECT_SII_START = 0x0040,
    ECT_SII_MANUF = 0x0008,
    ECT_SII_ID = 0x000A,
    ECT_SII_REV = 0x000C,
    ECT_SII_RXMBXADR = 0x0018,
    ECT_SII_TXMBXADR = 0x001A,
    ECT_SII_MBXPROTO = 0x001C,
    ECT_SII_SIZE = 0x003E,   // EEPROM size: (value + 1) x 128 bytes
};

// ---------------------------------------------------------------------------------------------------
// Error records

// Error types; FoE and EoE also answer them negated.
typedef enum ec_err_type {
    EC_ERR_TYPE_SDO_ERROR = 100,
    EC_ERR_TYPE_EMERGENCY = 101,
    EC_ERR_TYPE_PACKET_ERROR = 103,
    EC_ERR_TYPE_SDOINFO_ERROR = 104,
    EC_ERR_TYPE_FOE_ERROR = 105,
    EC_ERR_TYPE_FOE_BUF2SMALL = 106,
    EC_ERR_TYPE_FOE_PACKETNUMBER = 107,
    EC_ERR_TYPE_SOE_ERROR = 108,
    EC_ERR_TYPE_MBX_ERROR = 109,
    EC_ERR_TYPE_FOE_FILE_NOTFOUND = 110,
    EC_ERR_TYPE_EOE_INVALID_RX_DATA = 111,
    // A category of a slave's SII runs past the end of its image: index = the category, errorCode = the
    // words its length states, word1 = the byte address of its type word, word2 = the image's size in
    // bytes. The network configuration answers it negated.
    EC_ERR_TYPE_SII_CATEGORY = 112,
} ec_err_type;

// One error of the error list.
typedef struct ec_errort {
    ec_timet time;        // when it was filed
    bool signal;          // set while the record is in the list
    uint16_t slave;
    uint16_t index;       // object index (IDN for SoE)
    uint8_t subIndex;
    int32_t errorType;    // ec_err_type
    union {
        int32_t abortCode;  // SDO errors; packet, mailbox and SoE errors use the low 16 bits
        struct {
            uint16_t errorCode;
            uint8_t errorRegister;
            uint8_t byte1;
            uint16_t word1;
            uint16_t word2;
        };
    };
    uint64_t threadKey;   // thread that filed it; 0 handed in = the filing thread
} ec_errort;

// ---------------------------------------------------------------------------------------------------
// Register images and the mailbox header (host records; see the put/get helpers for their wire form)

// One sync manager: start, length and flags (control + activate << 16).
typedef struct ec_smt {
    uint16_t startAddress;
    uint16_t length;
    uint32_t flags;
} ec_smt;

// One FMMU register image (16 bytes on the wire).
typedef struct ec_fmmut {
    uint32_t logicalStart;
    uint16_t logicalLength;
    uint8_t logicalStartBit;
    uint8_t logicalEndBit;
    uint16_t physicalStart;
    uint8_t physicalStartBit;
    uint8_t fmmuType;    // 1 read (inputs), 2 write (outputs)
    uint8_t fmmuActive;
    uint8_t reserved1;
    uint16_t reserved2;
} ec_fmmut;

// The 6-byte mailbox header.
typedef struct ec_mbxheadert {
    uint16_t length;     // bytes behind the header
    uint16_t address;
    uint8_t priority;    // channel and priority
    uint8_t mbxType;     // type in bits 0-3, counter in bits 4-6
} ec_mbxheadert;

enum : int { EC_MBXHEADER_SIZE = 6 };

typedef uint8_t ec_mbxbuft[EC_MAXMBX];

// ---------------------------------------------------------------------------------------------------
// Little-endian field access

inline uint16_t ec_get16(const void* at) {
    const uint8_t* b = static_cast<const uint8_t*>(at);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t ec_get32(const void* at) {
    const uint8_t* b = static_cast<const uint8_t*>(at);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
}
inline uint64_t ec_get64(const void* at) {
    const uint8_t* b = static_cast<const uint8_t*>(at);
    return static_cast<uint64_t>(ec_get32(b)) | (static_cast<uint64_t>(ec_get32(b + 4)) << 32);
}
inline void ec_put16(void* at, uint16_t value) {
    uint8_t* b = static_cast<uint8_t*>(at);
    b[0] = static_cast<uint8_t>(value);
    b[1] = static_cast<uint8_t>(value >> 8);
}
inline void ec_put32(void* at, uint32_t value) {
    uint8_t* b = static_cast<uint8_t*>(at);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline void ec_put64(void* at, uint64_t value) {
    uint8_t* b = static_cast<uint8_t*>(at);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The 6-byte mailbox header at the start of a mailbox buffer.
inline ec_mbxheadert ec_getmbxheader(const void* mailbox) {
    const uint8_t* b = static_cast<const uint8_t*>(mailbox);
    return ec_mbxheadert{ec_get16(b), ec_get16(b + 2), b[4], b[5]};
}
inline void ec_putmbxheader(void* mailbox, const ec_mbxheadert& header) {
    uint8_t* b = static_cast<uint8_t*>(mailbox);
    ec_put16(b, header.length);
    ec_put16(b + 2, header.address);
    b[4] = header.priority;
    b[5] = header.mbxType;
}

// Wire images: 8 bytes of a sync manager, 16 bytes of an FMMU.
inline void ec_putsm(void* at, const ec_smt& sm) {
    uint8_t* b = static_cast<uint8_t*>(at);
    ec_put16(b, sm.startAddress);
    ec_put16(b + 2, sm.length);
    ec_put32(b + 4, sm.flags);
}
inline void ec_putfmmu(void* at, const ec_fmmut& f) {
    uint8_t* b = static_cast<uint8_t*>(at);
    ec_put32(b, f.logicalStart);
    ec_put16(b + 4, f.logicalLength);
    b[6] = f.logicalStartBit;
    b[7] = f.logicalEndBit;
    ec_put16(b + 8, f.physicalStart);
    b[10] = f.physicalStartBit;
    b[11] = f.fmmuType;
    b[12] = f.fmmuActive;
    b[13] = 0;
    b[14] = 0;
    b[15] = 0;
}
