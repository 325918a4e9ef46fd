#pragma once

// The serial bus options ("serial baud rate", "serial parity") as texts, turned into port settings and
// checked for Modbus RTU. Every failure is a GeneralError result with a fixed text; nothing is logged
// and nothing is thrown.

#include <string>

#include "common/bus_hardware_options.hpp"
#include "common/result.hpp"
#include "plugin-libs/serial/serial.hpp"
#include "plugin-libs/serial/serial_results.hpp"

namespace crv {

class SerialHardwareHelper {
public:
    // The text of the option "serial baud rate", unchanged.
    static ResultString baudRateAsStringFromBusHardwareOptions(BusHardwareOptions const& options);
    // The text of the option "serial parity", unchanged.
    static ResultString parityAsStringFromBusHardwareOptions(BusHardwareOptions const& options);
    // A decimal number as std::stoi reads it: leading blanks and a sign allowed, trailing text ignored.
    static ResultInt baudrateFromString(std::string const& text);
    // "none", "odd", "even", "mark" or "space", exactly.
    static ResultParity parityFromString(std::string const& text);
    // The Modbus RTU rule: two stop bits without parity, one with any parity bit.
    static ResultStopBits stopBitsForParity(serial::parity_t const& parity);
};

class SerialBusOptionsChecker {
public:
    // The baud rate must be one of the rates of the option defaults.
    static ResultVoid checkBaudRate(BusHardwareOptions const& options);
    // Modbus RTU takes no, odd or even parity; mark and space are refused.
    static ResultVoid checkStopBits(BusHardwareOptions const& options);
};

}  // namespace crv
