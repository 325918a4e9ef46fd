#pragma once

// Which kind of serial port a listed port is, judged by its hardware id ("USB VID:PID=vvvv:pppp ...").

#include <cstddef>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "plugin-libs/serial/list_ports.hpp"

namespace crv {

// The Modbus transports (RTU 0, VCP 1, TCP 2, UDP 3), defined with the Modbus adapter contract; only
// their values are used here.
enum class TransportType;

class SerialHardwareUtil {
public:
    // Bytes of transport header in front of the Modbus slave address in a serial frame: 4 for the OL
    // header of the VCP transport ("OL" and the 16-bit length), 0 for every other transport.
    static size_t getHeaderOffset(TransportType const& transportType);

    // Whether pattern (an ECMAScript regular expression) is found anywhere in the port's hardware id.
    // Throws std::regex_error for a pattern that is no regular expression.
    static bool isRegexInPortInfoHwId(serial::PortInfo const& port, std::string const& pattern);
    // Any USB serial port.
    static bool isVirtualComPort(serial::PortInfo const& port);
    // The maker's virtual COM port (USB 5e3b:0005).
    static bool isOstrelVirtualComPort(serial::PortInfo const& port);
    // The maker's KW USB-CAN adapter (USB 5e3b:0006).
    static bool isOstrelKwUsbCanPort(serial::PortInfo const& port);

    // The "corvane_modbus" logger.
    static const std::shared_ptr<spdlog::logger>& logger;
};

}  // namespace crv
