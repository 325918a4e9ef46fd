#pragma once

// The master context of one EtherCAT network and the records every higher layer builds on: the slave and
// group tables, the scratch records of configuration and SII, and the per-thread error list. All functions
// of the master have C linkage; they answer a working counter (>= 0) or a negative result of types.hpp
// unless said otherwise. Slaves are numbered from 1 in wiring order; entry 0 stands for the whole network.
// Times are in microseconds.

#include <stddef.h>
#include <stdint.h>

#include "ethercat/src/master/datagrams.hpp"
#include "ethercat/src/master/nic_port.hpp"
#include "ethercat/src/master/types.hpp"

typedef struct ecx_context ecx_context;
typedef ecx_context ecx_contextt;

// One slave as the master knows it. Fields marked (R) are read or written by the network runtime.
typedef struct ec_slave_entry {
    uint16_t state;            // (R) requested state before ecx_writestate; AL status read (error flag 0x10) after
    uint16_t alStatusCode;     // (R) register 0x0134
    uint16_t stationAddress;   // configured station address (ADP of FP datagrams)
    uint16_t aliasAddress;
    uint32_t vendorId;         // (R) SII identity
    uint32_t productCode;
    uint32_t revision;
    uint16_t interfaceType;    // PDI control
    uint16_t deviceType;
    uint16_t outputBits;
    uint32_t outputBytes;      // (R)
    uint8_t* outputs;          // (R) into the I/O map
    uint8_t outputStartBit;
    uint16_t inputBits;
    uint32_t inputBytes;       // (R)
    uint8_t* inputs;           // (R) into the I/O map
    uint8_t inputStartBit;
    ec_smt sm[EC_MAXSM];
    uint8_t smType[EC_MAXSM];  // 0 unused, 1 mailbox write, 2 mailbox read, 3 outputs, 4 inputs
    ec_fmmut fmmu[EC_MAXFMMU];
    uint8_t fmmuFunction[EC_MAXFMMU];
    uint16_t mbxWriteLength;   // write mailbox (SM0) size; valid 1 to EC_MAXMBX
    uint16_t mbxWriteOffset;
    uint16_t mbxReadLength;    // read mailbox (SM1) size; valid 1 to EC_MAXMBX
    uint16_t mbxReadOffset;
    uint16_t mbxProtocols;     // ECT_MBXPROT_ bits
    uint8_t mbxCounter;        // last mailbox counter used (ec_nextmbxcnt)
    uint8_t hasDc;
    uint8_t physicalType;
    uint8_t topology;
    uint8_t activePorts;
    uint8_t consumedPorts;
    uint16_t parent;
    uint8_t parentPort;
    uint8_t entryPort;
    int32_t portTime[4];       // DC receive times of ports 0 to 3
    int32_t propagationDelay;
    uint16_t nextDcSlave;
    uint16_t previousDcSlave;
    int32_t dcCycle;
    int32_t dcShift;
    uint8_t dcActive;
    uint16_t configIndex;
    uint16_t siiIndex;
    uint8_t eightByteSii;      // the SII answers 8 bytes per read
    uint8_t eepromAtPdi;       // (R) 1: the slave's PDI owns the SII EEPROM, 0: the master does
    uint8_t coeDetails;        // (R) ECT_COEDET_SDOCA: complete access supported
    uint8_t foeDetails;
    uint8_t eoeDetails;
    uint8_t soeDetails;
    int16_t ebusCurrent;
    uint8_t blockLrw;
    uint8_t group;             // (R)
    uint8_t firstUnusedFmmu;
    uint8_t lost;              // (R) kept by the runtime
    int (*setupHook)(uint16_t slave);
    int (*setupHookEx)(ecx_context* context, uint16_t slave);
    char name[EC_MAXNAME + 1]; // (R) SII name
} ec_slave_entry;

typedef ec_slave_entry ec_slavet;

// One process-data group.
typedef struct ec_group_entry {
    uint32_t logicalStart;
    uint32_t outputBytes;
    uint8_t* outputs;
    uint32_t inputBytes;
    uint8_t* inputs;
    uint8_t hasDc;                 // the first process-data frame carries the DC time datagram
    uint16_t dcReferenceSlave;     // next DC slave: the reference clock
    int16_t ebusCurrent;
    uint8_t blockLrwCount;         // non-zero: outputs and inputs in separate LWR and LRD frames
    uint16_t segmentCount;
    uint16_t inputSegment;
    uint16_t inputOffset;
    uint16_t expectedOutputWkc;    // (R)
    uint16_t expectedInputWkc;     // (R)
    uint8_t checkState;            // (R)
    uint32_t segmentSize[EC_MAXSEGMENTS];
} ec_group_entry;

typedef ec_group_entry ec_groupt;

// The frames of the last process-data send.
typedef struct ec_idxstackT {
    uint8_t pushed;
    uint8_t pulled;
    uint8_t index[EC_MAXBUF];
    void* data[EC_MAXBUF];
    uint16_t length[EC_MAXBUF];
} ec_idxstackT;

// The error list: at most EC_MAXELIST records in EC_MAXELIST + 1 slots; empty when head == tail.
typedef struct ec_eringt {
    void* lock;     // recursive
    int16_t head;   // next slot to write
    int16_t tail;   // oldest record
    ec_errort error[EC_MAXELIST + 1];
} ec_eringt;

// CoE scratch lists (wire layouts: a count byte, a spare byte, then the entries).
#pragma pack(push, 1)
typedef struct ec_SMcommtypet {
    uint8_t count;
    uint8_t spare;
    uint8_t type[EC_MAXSM];
} ec_SMcommtypet;

typedef struct ec_PDOassignt {
    uint8_t count;
    uint8_t spare;
    uint16_t index[EC_MAXPDOASSIGN];
} ec_PDOassignt;

typedef struct ec_PDOdesct {
    uint8_t count;
    uint8_t spare;
    uint32_t entry[EC_MAXPDOASSIGN];
} ec_PDOdesct;
#pragma pack(pop)

static_assert(sizeof(ec_SMcommtypet) == 10, "sync-manager type list");
static_assert(sizeof(ec_PDOassignt) == 514, "PDO assignment list");
static_assert(sizeof(ec_PDOdesct) == 1026, "PDO mapping list");

// SII scratch records.
typedef struct ec_eepromSMt {
    uint16_t categoryPosition;   // byte address of the category's length word
    uint8_t count;
    uint16_t physicalStart;
    uint16_t length;
    uint8_t control;
    uint8_t status;
    uint8_t activate;
    uint8_t pdiControl;
} ec_eepromSMt;

typedef struct ec_eepromFMMUt {
    uint16_t categoryPosition;
    uint8_t count;
    uint8_t usage[EC_MAXFMMU];
} ec_eepromFMMUt;

enum : int { EC_MAXEEPDO = 512 };

typedef struct ec_eepromPDOt {
    uint16_t categoryPosition;
    uint16_t length;             // category length in words
    uint16_t count;              // PDOs found; stored from slot 1
    uint16_t index[EC_MAXEEPDO];
    uint16_t smNumber[EC_MAXEEPDO];
    uint16_t bitSize[EC_MAXEEPDO];
    uint16_t smBitSize[EC_MAXSM];
} ec_eepromPDOt;

// Everything the master knows about one network. Allocated and freed by ect_alloc_context and
// ect_free_context; the slave and group tables are not locked by the master (callers serialise them),
// the error list locks itself.
struct ecx_context {
    ecx_nic_port* port;
    ec_slave_entry* slaves;        // EC_MAXSLAVE entries
    int* slaveCount;
    int maxSlaves;
    ec_group_entry* groups;        // EC_MAXGROUP entries
    int maxGroups;
    uint8_t* siiBuffer;            // EC_MAXEEPBUF bytes of one slave's SII
    uint32_t* siiMap;              // EC_MAXEEPBITMAP words: bit (address % 32) of word (address / 32) = byte held
    uint16_t siiSlave;             // the slave whose SII the cache holds
    ec_eringt* errorList;
    ec_idxstackT* indexStack;
    bool* errorFlag;               // set by every error filed, cleared when the list becomes empty
    uint16_t dcDatagramOffset;     // data of the DC time datagram in the first process-data answer
    uint16_t dcDatagramLength;     // data length of the process-data datagram in that frame
    int64_t* dcTime;
    ec_SMcommtypet* smCommType;
    ec_PDOassignt* pdoAssign;
    ec_PDOdesct* pdoDesc;
    ec_eepromSMt* siiSM;
    ec_eepromFMMUt* siiFMMU;
    int (*foeHook)(uint16_t slave, int packetNumber, int dataSize);
    int (*eoeHook)(ecx_context* context, uint16_t slave, void* mailbox);
    int manualStateChange;         // non-zero: mapping requests no states itself
};

extern "C" {

// ---------------------------------------------------------------------------------------------------
// Context and error list

// 0 and *out on success; 22 for a null `out` or a missing interface name, 12 when memory runs out, -1
// when the host timer service cannot be referenced, otherwise the OS error of the port set-up (or -1).
// *out is null after every failure and the reason is in `errorText`.
EC_EXPORT int ect_alloc_context(ecx_context** out, const char* interfaceName, const char* secondInterfaceName,
                                char* errorText, size_t errorSize);
// Sets *context to null, closes and frees everything; the status of dropping the timer reference.
EC_EXPORT int ect_free_context(ecx_context** context);
EC_EXPORT int ecx_init(ecx_context* context, const char* interfaceName, char* errorText, size_t errorSize);
EC_EXPORT int ecx_init_redundant(ecx_context* context, ecx_secondary_port* secondary, const char* interfaceName,
                                 const char* secondInterfaceName, char* errorText, size_t errorSize);
EC_EXPORT void ecx_close(ecx_context* context);

// Files a copy of the record (a thread key of 0 becomes the calling thread's); a full list drops its oldest.
EC_EXPORT void ecx_pusherror(ecx_context* context, const ec_errort* error);
// Takes the oldest record (key 0) or the oldest of the thread `key`; false when there is none.
EC_EXPORT bool ecx_poperror(ecx_context* context, uint64_t key, ec_errort* out);
EC_EXPORT bool ecx_iserror(ecx_context* context, uint64_t key);
// Files a packet error (type 103) of the calling thread.
EC_EXPORT void ecx_packeterror(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex, uint16_t code);

// True exactly for EC_NOFRAME, EC_OTHERFRAME, EC_TIMEOUT and EC_NOBUFFER.
EC_EXPORT bool ect_is_retriable_wkc(int result);
// Mailbox counters run 1 to 7.
EC_EXPORT uint8_t ec_nextmbxcnt(uint8_t counter);
EC_EXPORT void ec_clearmbx(ec_mbxbuft* mailbox);
}
