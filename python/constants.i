// The module's integer constants (the shared enumerations and a few plain numbers), its read-only
// variables on `cvar`, and the option and state-name records that the variables hand out.
//
// Parse order is registration order: the variables are linked into `cvar` in the order in which they
// are declared here (OSTREL_VENDOR_ID first, busHwOptionsDefaults last).

%{
#include "common/vendor_id.hpp"
#include "common/bus_hardware_id.hpp"
#include "common/bus_hw_options_default.hpp"
#include "common/bus_states.hpp"
#include "common/callbacks.hpp"
#include "common/connection_state.hpp"
#include "common/error_code.hpp"
#include "common/log_level.hpp"
#include "common/od_types.hpp"
#include "common/sampler_types.hpp"
%}

%include "common/error_code.hpp"
%include "common/od_types.hpp"

// Every variable and every member of a record declared here is read-only: the records are filled by
// their constructors and never change, and the module has no setter for any of them.
%immutable;

// The shared headers declare the number and text constants `inline constexpr`, which SWIG would turn
// into module constants; these declarations, seen by SWIG only, make them variables of `cvar`. The
// wrappers read the headers' own constants.
namespace crv {
extern const uint32_t OSTREL_VENDOR_ID;
}

%include "common/connection_state.hpp"

%include "common/bus_states.hpp"

%constant int32_t LOG_LEVEL_TRACE = 0;
%constant int32_t LOG_LEVEL_DEBUG = 1;
%constant int32_t LOG_LEVEL_INFO = 2;
%constant int32_t LOG_LEVEL_WARN = 3;
%constant int32_t LOG_LEVEL_ERROR = 4;
%constant int32_t LOG_LEVEL_CRITICAL = 5;
%constant int32_t LOG_LEVEL_OFF = 6;
// LogLevel, LogModule and their converters LogLevelConverter and LogModuleConverter.
%include "common/log_level.hpp"

namespace crv {
extern const char BUS_HARDWARE_ID_PROTOCOL_CANOPEN[];
extern const char BUS_HARDWARE_ID_IXXAT[];
extern const char BUS_HARDWARE_ID_KW_USB_CAN[];
extern const char BUS_HARDWARE_ID_PEAK[];
extern const char BUS_HARDWARE_ID_PROTOCOL_MODBUS_RTU[];
extern const char BUS_HARDWARE_ID_SERIAL_PORT[];
extern const char BUS_HARDWARE_ID_PROTOCOL_MODBUS_VCP[];
extern const char BUS_HARDWARE_ID_PROTOCOL_MSC[];
extern const char BUS_HARDWARE_ID_OSTREL_VCP[];
extern const char BUS_HARDWARE_ID_USB_BUS[];
extern const char BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP[];
extern const char BUS_HARDWARE_ID_NETWORK[];
extern const char BUS_HARDWARE_ID_PROTOCOL_RESTFULL_API[];
extern const char BUS_HARDWARE_ID_PROTOCOL_ETHERCAT[];

extern const uint16_t PCAN_USBBUS1;
extern const uint16_t PCAN_USBBUS2;
extern const uint16_t PCAN_USBBUS3;
extern const uint16_t PCAN_USBBUS4;
extern const uint16_t PCAN_USBBUS5;
extern const uint16_t PCAN_USBBUS6;
extern const uint16_t PCAN_USBBUS7;
extern const uint16_t PCAN_USBBUS8;
extern const uint16_t PCAN_USBBUS9;
extern const uint16_t PCAN_USBBUS10;
extern const uint16_t PCAN_USBBUS11;
extern const uint16_t PCAN_USBBUS12;
extern const uint16_t PCAN_USBBUS13;
extern const uint16_t PCAN_USBBUS14;
extern const uint16_t PCAN_USBBUS15;
extern const uint16_t PCAN_USBBUS16;
}
// The headers' own declarations of the same constants are not wrapped a second time.
%rename("$ignore", regextarget=1) "^BUS_HARDWARE_ID_";
%rename("$ignore", regextarget=1) "^PCAN_USBBUS";

// The option records inside option records are views into the record that holds them (views.i).
CORVANE_MEMBER_VIEW(crv::IxxatAdapterBusNumber, adapterBusNumber)
CORVANE_MEMBER_VIEW(crv::PeakAdapterBusNumber, adapterBusNumber)
CORVANE_MEMBER_VIEW(crv::CanBaudRate, baudRate)
CORVANE_MEMBER_VIEW(crv::Ixxat, ixxat)
CORVANE_MEMBER_VIEW(crv::Peak, peak)
CORVANE_MEMBER_VIEW(crv::SerialBaudRate, baudRate)
CORVANE_MEMBER_VIEW(crv::SerialParity, parity)
CORVANE_MEMBER_VIEW(crv::CanBus, canBus)
CORVANE_MEMBER_VIEW(crv::Serial, serial)
CORVANE_MEMBER_VIEW(crv::RESTfulBus, restfulBus)
CORVANE_MEMBER_VIEW(crv::EtherCATBus, ethercatBus)

%include "common/bus_hw_options_default.hpp"

%mutable;
