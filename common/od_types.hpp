#pragma once

#include <cstdint>

namespace crv {

// Data type of an object-dictionary entry or sub-entry. The values 1 to 0x25F are the CiA 301 data type
// numbers (also the index at which CiA 301 defines the type); Simple, Complex and Unknown are markers.
enum class ObjectEntryDataType : uint16_t {
    Invalid = 0,
    Boolean = 1,
    Integer8 = 2,
    Integer16 = 3,
    Integer32 = 4,
    Unsigned8 = 5,
    Unsigned16 = 6,
    Unsigned32 = 7,
    Real32 = 8,
    VisibleString = 9,
    OctetString = 10,
    UnicodeString = 11,
    TimeOfDay = 12,
    TimeDifference = 13,
    Domain = 15,
    Integer24 = 16,
    Real64 = 17,
    Integer40 = 18,
    Integer48 = 19,
    Integer56 = 20,
    Integer64 = 21,
    Unsigned24 = 22,
    Unsigned40 = 24,
    Unsigned48 = 25,
    Unsigned56 = 26,
    Unsigned64 = 27,
    PdoCommunicationParameter = 32,
    PdoMapping = 33,
    Identity = 35,
    SyncmgrSynchronization = 41,
    UserStorageArea = 64,
    SamplerConfig = 66,
    SamplerTimebase = 67,
    PdiInput = 69,
    PdiOutput = 70,
    ClosedLoopControllerParameter = 71,
    OpenLoopControllerParameter = 72,
    SsiEncoder = 73,
    N2 = 113,
    N4 = 114,
    V2 = 115,
    X2 = 123,
    X4 = 124,
    InterpolationTimePeriod = 128,
    InterpolationDataConfiguration = 129,
    VelocityAccelerationDeceleration = 130,
    Simple = 1911,   // a standard CiA 301 type without an enumerator of its own
    Complex = 4095,  // a structured type
    Unknown = 65535,
};

// CiA 301 object codes.
enum class ObjectCode : uint32_t {
    Null = 0,
    Deftype = 5,
    Defstruct = 6,
    Var = 7,
    Array = 8,
    Record = 9,
};

enum class ObjectModificationAttribute : int32_t {
    Constant = 0,
    Variable = 1,
};

// SDO access of a sub-entry.
enum class ObjectSdoAccessAttribute : int32_t {
    NoAccess = 0,
    ReadOnly = 1,
    WriteOnly = 2,
    ReadWrite = 3,
};

// PDO mapping of a sub-entry.
enum class ObjectPdoAccessAttribute : int32_t {
    No = 0,
    Tx = 1,
    Rx = 2,
    TxRx = 3,
};

// Save category of an entry.
enum class ObjectSaveable : int32_t {
    APPLICATION = 0,
    COMMUNICATION = 1,
    DRIVE = 2,
    MISC_CONFIG = 3,
    MODBUS_RTU = 4,
    NO = 5,
    TUNING = 6,
    CUSTOMER = 7,
    ETHERNET = 8,
    CANOPEN = 9,
    PROFIBUS = 10,
    VERIFY1020 = 11,
    UNKNOWN_SAVEABLE_TYPE = 12,
};

}  // namespace crv
