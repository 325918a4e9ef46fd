/*
 * Supplies the fixed texts that name bus hardware options and their choices, and the default
 * values of some. Each constructor with a list sets its members to constants and does nothing
 * more. The texts are meant for BusHardwareOptions, which compares them byte by byte, so a changed
 * letter, case or space makes a different option. That map holds only texts, so a default given
 * here as a number must be turned into text before it is added.
 */
#include "common/bus_hw_options_default.hpp"

namespace crv {

// The rates are texts with a "k" suffix, "125k" and not "125000", unlike the plain digits of
// SerialBaudRate.
CanBaudRate::CanBaudRate()
    : BAUD_RATE_1000K("1000k"),
      BAUD_RATE_800K("800k"),
      BAUD_RATE_500K("500k"),
      BAUD_RATE_250K("250k"),
      BAUD_RATE_125K("125k"),
      BAUD_RATE_100K("100k"),
      BAUD_RATE_50K("50k"),
      BAUD_RATE_20K("20k"),
      BAUD_RATE_10K("10k"),
      BAUD_RATE_5K("5k") {}
CanBaudRate::~CanBaudRate() = default;

// Counts from 0, and the first bus is the default.
IxxatAdapterBusNumber::IxxatAdapterBusNumber()
    : BUS_NUMBER_0_DEFAULT("0"), BUS_NUMBER_1("1"), BUS_NUMBER_2("2"), BUS_NUMBER_3("3") {}
IxxatAdapterBusNumber::~IxxatAdapterBusNumber() = default;

// Differs from the name in Peak, so one option map can hold a bus number for each adapter kind.
Ixxat::Ixxat() : ADAPTER_BUS_NUMBER_OPTIONS_NAME("ixxat adapter bus number") {}
Ixxat::~Ixxat() = default;

// The texts come from the channel handles themselves, so that the two cannot disagree.
PeakAdapterBusNumber::PeakAdapterBusNumber()
    : BUS_NUMBER_1_DEFAULT(std::to_string(PCAN_USBBUS1)),
      BUS_NUMBER_2(std::to_string(PCAN_USBBUS2)),
      BUS_NUMBER_3(std::to_string(PCAN_USBBUS3)),
      BUS_NUMBER_4(std::to_string(PCAN_USBBUS4)),
      BUS_NUMBER_5(std::to_string(PCAN_USBBUS5)),
      BUS_NUMBER_6(std::to_string(PCAN_USBBUS6)),
      BUS_NUMBER_7(std::to_string(PCAN_USBBUS7)),
      BUS_NUMBER_8(std::to_string(PCAN_USBBUS8)),
      BUS_NUMBER_9(std::to_string(PCAN_USBBUS9)),
      BUS_NUMBER_10(std::to_string(PCAN_USBBUS10)),
      BUS_NUMBER_11(std::to_string(PCAN_USBBUS11)),
      BUS_NUMBER_12(std::to_string(PCAN_USBBUS12)),
      BUS_NUMBER_13(std::to_string(PCAN_USBBUS13)),
      BUS_NUMBER_14(std::to_string(PCAN_USBBUS14)),
      BUS_NUMBER_15(std::to_string(PCAN_USBBUS15)),
      BUS_NUMBER_16(std::to_string(PCAN_USBBUS16)) {}
PeakAdapterBusNumber::~PeakAdapterBusNumber() = default;

// The value that belongs to this name is a channel handle in decimal digits, so take it from
// PeakAdapterBusNumber instead of writing the channel's ordinal number.
Peak::Peak() : ADAPTER_BUS_NUMBER_OPTIONS_NAME("peak adapter bus number") {}
Peak::~Peak() = default;

// The name mentions no adapter make, unlike the bus number options above.
CanBus::CanBus() : BAUD_RATE_OPTIONS_NAME("can adapter baud rate") {}
CanBus::~CanBus() = default;

SerialBaudRate::SerialBaudRate()
    : BAUD_RATE_7200("7200"),
      BAUD_RATE_9600("9600"),
      BAUD_RATE_14400("14400"),
      BAUD_RATE_19200("19200"),
      BAUD_RATE_38400("38400"),
      BAUD_RATE_56000("56000"),
      BAUD_RATE_57600("57600"),
      BAUD_RATE_115200("115200"),
      BAUD_RATE_128000("128000"),
      BAUD_RATE_256000("256000") {}
SerialBaudRate::~SerialBaudRate() = default;

SerialParity::SerialParity() : NONE("none"), ODD("odd"), EVEN("even"), MARK("mark"), SPACE("space") {}
SerialParity::~SerialParity() = default;

// The baud rate name is distinct from the one in CanBus, so the two rates do not collide as keys
// of one map.
Serial::Serial() : BAUD_RATE_OPTIONS_NAME("serial baud rate"), PARITY_OPTIONS_NAME("serial parity") {}
Serial::~Serial() = default;

// The three timeouts have separate names and defaults, so changing one leaves the others as they
// are.
RESTfulBus::RESTfulBus()
    : CONNECT_TIMEOUT_OPTION_NAME("RESTful Connect Timeout"),
      DEFAULT_CONNECT_TIMEOUT(200),
      REQUEST_TIMEOUT_OPTION_NAME("RESTful Request Timeout"),
      DEFAULT_REQUEST_TIMEOUT(200),
      RESPONSE_TIMEOUT_OPTION_NAME("RESTful Response Timeout"),
      DEFAULT_RESPONSE_TIMEOUT(750) {}
RESTfulBus::~RESTfulBus() = default;

// The defaults are of mixed kinds: timeouts and attempts are numbers, while the firmware state and
// the PDO switch are texts. "True" is written with a capital letter and is not a bool, so "true"
// would be a different option text.
EtherCATBus::EtherCATBus()
    : NETWORK_FIRMWARE_STATE_OPTION_NAME("Network Firmware State"),
      DEFAULT_NETWORK_FIRMWARE_STATE("PRE-OPERATIONAL"),
      EXCLUSIVE_LOCK_TIMEOUT_OPTION_NAME("Exclusive Lock Timeout"),
      DEFAULT_EXCLUSIVE_LOCK_TIMEOUT(500),
      SHARED_LOCK_TIMEOUT_OPTION_NAME("Shared Lock Timeout"),
      DEFAULT_SHARED_LOCK_TIMEOUT(250),
      READ_TIMEOUT_OPTION_NAME("Read Timeout"),
      DEFAULT_READ_TIMEOUT(700),
      WRITE_TIMEOUT_OPTION_NAME("Write Timeout"),
      DEFAULT_WRITE_TIMEOUT(200),
      READ_WRITE_ATTEMPTS_OPTION_NAME("Read/Write Attempts"),
      DEFAULT_READ_WRITE_ATTEMPTS(5),
      CHANGE_NETWORK_STATE_ATTEMPTS_OPTION_NAME("Change Network State Attempts"),
      DEFAULT_CHANGE_NETWORK_STATE_ATTEMPTS(10),
      PDO_IO_ENABLED_OPTION_NAME("PDO IO Enabled"),
      DEFAULT_PDO_IO_ENABLED("True") {}
EtherCATBus::~EtherCATBus() = default;

BusHwOptionsDefault::BusHwOptionsDefault() = default;
BusHwOptionsDefault::~BusHwOptionsDefault() = default;

}  // namespace crv
