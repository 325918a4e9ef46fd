#pragma once

#include <cstdint>
#include <string>

#if !defined(SWIG)
#include "common/process_end.hpp"
#endif

namespace crv {

// The PCAN-Basic channel handles of PEAK USB channels 1 to 16; "peak adapter bus number" takes their
// decimal texts.
inline constexpr uint16_t PCAN_USBBUS1 = 0x51;
inline constexpr uint16_t PCAN_USBBUS2 = 0x52;
inline constexpr uint16_t PCAN_USBBUS3 = 0x53;
inline constexpr uint16_t PCAN_USBBUS4 = 0x54;
inline constexpr uint16_t PCAN_USBBUS5 = 0x55;
inline constexpr uint16_t PCAN_USBBUS6 = 0x56;
inline constexpr uint16_t PCAN_USBBUS7 = 0x57;
inline constexpr uint16_t PCAN_USBBUS8 = 0x58;
inline constexpr uint16_t PCAN_USBBUS9 = 0x509;
inline constexpr uint16_t PCAN_USBBUS10 = 0x50A;
inline constexpr uint16_t PCAN_USBBUS11 = 0x50B;
inline constexpr uint16_t PCAN_USBBUS12 = 0x50C;
inline constexpr uint16_t PCAN_USBBUS13 = 0x50D;
inline constexpr uint16_t PCAN_USBBUS14 = 0x50E;
inline constexpr uint16_t PCAN_USBBUS15 = 0x50F;
inline constexpr uint16_t PCAN_USBBUS16 = 0x510;

// The option names that a bus hardware is opened with, their allowed texts and their defaults. Every
// value is text, numbers as decimal texts; names and values are matched exactly. A member whose name
// starts with DEFAULT_ or ends in _DEFAULT is what a plug-in uses when the option is absent; the CAN bit
// rate's default is BAUD_RATE_1000K ("1000k"), which every CAN adapter takes when the option is absent;
// the serial baud rate and serial parity have no default here. Each structure is filled by its
// constructor and never changes.

// Values of "can adapter baud rate".
struct CanBaudRate {
    CanBaudRate();
    ~CanBaudRate();
#if !defined(SWIG)
    bool operator==(const CanBaudRate&) const = default;
#endif
    const std::string BAUD_RATE_1000K;
    const std::string BAUD_RATE_800K;
    const std::string BAUD_RATE_500K;
    const std::string BAUD_RATE_250K;
    const std::string BAUD_RATE_125K;
    const std::string BAUD_RATE_100K;
    const std::string BAUD_RATE_50K;
    const std::string BAUD_RATE_20K;
    const std::string BAUD_RATE_10K;
    const std::string BAUD_RATE_5K;
};

// Values of "ixxat adapter bus number": the bus of the Ixxat adapter, numbered from 0.
struct IxxatAdapterBusNumber {
    IxxatAdapterBusNumber();
    ~IxxatAdapterBusNumber();
#if !defined(SWIG)
    bool operator==(const IxxatAdapterBusNumber&) const = default;
#endif
    const std::string BUS_NUMBER_0_DEFAULT;
    const std::string BUS_NUMBER_1;
    const std::string BUS_NUMBER_2;
    const std::string BUS_NUMBER_3;
};

struct Ixxat {
    Ixxat();
    ~Ixxat();
#if !defined(SWIG)
    bool operator==(const Ixxat&) const = default;
#endif
    const std::string ADAPTER_BUS_NUMBER_OPTIONS_NAME;
    const IxxatAdapterBusNumber adapterBusNumber;
};

// Values of "peak adapter bus number": the decimal texts of the channel handles PCAN_USBBUS1 to 16.
struct PeakAdapterBusNumber {
    PeakAdapterBusNumber();
    ~PeakAdapterBusNumber();
#if !defined(SWIG)
    bool operator==(const PeakAdapterBusNumber&) const = default;
#endif
    const std::string BUS_NUMBER_1_DEFAULT;
    const std::string BUS_NUMBER_2;
    const std::string BUS_NUMBER_3;
    const std::string BUS_NUMBER_4;
    const std::string BUS_NUMBER_5;
    const std::string BUS_NUMBER_6;
    const std::string BUS_NUMBER_7;
    const std::string BUS_NUMBER_8;
    const std::string BUS_NUMBER_9;
    const std::string BUS_NUMBER_10;
    const std::string BUS_NUMBER_11;
    const std::string BUS_NUMBER_12;
    const std::string BUS_NUMBER_13;
    const std::string BUS_NUMBER_14;
    const std::string BUS_NUMBER_15;
    const std::string BUS_NUMBER_16;
};

struct Peak {
    Peak();
    ~Peak();
#if !defined(SWIG)
    bool operator==(const Peak&) const = default;
#endif
    const std::string ADAPTER_BUS_NUMBER_OPTIONS_NAME;
    const PeakAdapterBusNumber adapterBusNumber;
};

// The CAN options, read by the CAN adapters when a CAN bus is opened.
struct CanBus {
    CanBus();
    ~CanBus();
#if !defined(SWIG)
    bool operator==(const CanBus&) const = default;
#endif
    const std::string BAUD_RATE_OPTIONS_NAME;
    const CanBaudRate baudRate;
    const Ixxat ixxat;
    const Peak peak;
};

// Values of "serial baud rate", in bit/s.
struct SerialBaudRate {
    SerialBaudRate();
    ~SerialBaudRate();
#if !defined(SWIG)
    bool operator==(const SerialBaudRate&) const = default;
#endif
    const std::string BAUD_RATE_7200;
    const std::string BAUD_RATE_9600;
    const std::string BAUD_RATE_14400;
    const std::string BAUD_RATE_19200;
    const std::string BAUD_RATE_38400;
    const std::string BAUD_RATE_56000;
    const std::string BAUD_RATE_57600;
    const std::string BAUD_RATE_115200;
    const std::string BAUD_RATE_128000;
    const std::string BAUD_RATE_256000;
};

// Values of "serial parity".
struct SerialParity {
    SerialParity();
    ~SerialParity();
#if !defined(SWIG)
    bool operator==(const SerialParity&) const = default;
#endif
    const std::string NONE;
    const std::string ODD;
    const std::string EVEN;
    const std::string MARK;
    const std::string SPACE;
};

// The serial options of Modbus RTU on serial ports and the maker's USB virtual COM ports.
struct Serial {
    Serial();
    ~Serial();
#if !defined(SWIG)
    bool operator==(const Serial&) const = default;
#endif
    const std::string BAUD_RATE_OPTIONS_NAME;
    const SerialBaudRate baudRate;
    const std::string PARITY_OPTIONS_NAME;
    const SerialParity parity;
};

// The time-outs of each HTTP request of the REST plug-in, in milliseconds.
struct RESTfulBus {
    RESTfulBus();
    ~RESTfulBus();
#if !defined(SWIG)
    bool operator==(const RESTfulBus&) const = default;
#endif
    const std::string CONNECT_TIMEOUT_OPTION_NAME;
    const unsigned long DEFAULT_CONNECT_TIMEOUT;
    const std::string REQUEST_TIMEOUT_OPTION_NAME;
    const unsigned long DEFAULT_REQUEST_TIMEOUT;
    const std::string RESPONSE_TIMEOUT_OPTION_NAME;
    const unsigned long DEFAULT_RESPONSE_TIMEOUT;
};

// The EtherCAT network's options: time-outs in milliseconds, attempts as counts.
struct EtherCATBus {
    EtherCATBus();
    ~EtherCATBus();
#if !defined(SWIG)
    bool operator==(const EtherCATBus&) const = default;
#endif
    const std::string NETWORK_FIRMWARE_STATE_OPTION_NAME;
    const std::string DEFAULT_NETWORK_FIRMWARE_STATE;
    const std::string EXCLUSIVE_LOCK_TIMEOUT_OPTION_NAME;
    const unsigned int DEFAULT_EXCLUSIVE_LOCK_TIMEOUT;
    const std::string SHARED_LOCK_TIMEOUT_OPTION_NAME;
    const unsigned int DEFAULT_SHARED_LOCK_TIMEOUT;
    const std::string READ_TIMEOUT_OPTION_NAME;
    const unsigned int DEFAULT_READ_TIMEOUT;
    const std::string WRITE_TIMEOUT_OPTION_NAME;
    const unsigned int DEFAULT_WRITE_TIMEOUT;
    const std::string READ_WRITE_ATTEMPTS_OPTION_NAME;
    const unsigned int DEFAULT_READ_WRITE_ATTEMPTS;
    const std::string CHANGE_NETWORK_STATE_ATTEMPTS_OPTION_NAME;
    const unsigned int DEFAULT_CHANGE_NETWORK_STATE_ATTEMPTS;
    const std::string PDO_IO_ENABLED_OPTION_NAME;
    const std::string DEFAULT_PDO_IO_ENABLED;
};

// Every bus kind's options in one place.
struct BusHwOptionsDefault {
    BusHwOptionsDefault();
    ~BusHwOptionsDefault();
#if !defined(SWIG)
    bool operator==(const BusHwOptionsDefault&) const = default;
#endif
    const CanBus canBus;
    const Serial serial;
    const RESTfulBus restfulBus;
    const EtherCATBus ethercatBus;
};

// One copy per translation unit, built by its static initialisation; all copies are equal, so read the
// texts and numbers, never rely on the address. A plug-in's thread may read its copy while the exit
// handlers run, so that copy is kept at the end of the process (common/process_end.hpp).
#if defined(SWIG)
static const BusHwOptionsDefault busHwOptionsDefaults;
#else
static const processEnd::Kept<BusHwOptionsDefault> keptBusHwOptionsDefaults;
static const BusHwOptionsDefault& busHwOptionsDefaults = *keptBusHwOptionsDefaults;
#endif

}  // namespace crv
