/*
 * Tells serial ports apart by searching a port's hardware id for a pattern, and gives the number
 * of header bytes that precede the frame on a transport. The port checks differ only in the
 * pattern they hand to one shared search.
 */
#include "modbus/src/serial_lib/serial/serial_hardware_util.hpp"

#include <regex>

#include <fmt/format.h>

#include "common/logger.hpp"
#include "common/vendor_id.hpp"

namespace crv {

namespace {

constexpr uint16_t PRODUCT_VIRTUAL_COM_PORT = 0x0005;
constexpr uint16_t PRODUCT_KW_USB_CAN = 0x0006;

// A maker's product as the port listing writes its hardware id: four lower-case hexadecimal digits each.
std::string makerProductPattern(uint16_t product) {
    return fmt::format("USB VID:PID={:04x}:{:04x}", OSTREL_USB_VENDOR_ID, product);
}

}  // namespace

std::shared_ptr<spdlog::logger> SerialHardwareUtil::logger = cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS);

// The literal 1 has to stay equal to TransportType::VCP: a VCP frame then starts at byte 4, while
// the other transports give 0.
size_t SerialHardwareUtil::getHeaderOffset(TransportType const& transportType) {
    constexpr int VCP = 1;
    constexpr size_t OL_HEADER_SIZE = 4;
    return static_cast<int>(transportType) == VCP ? OL_HEADER_SIZE : 0;
}

// Searches instead of matching the whole id, so other text may surround the pattern, but letter
// case counts. A malformed pattern makes std::regex throw.
bool SerialHardwareUtil::isRegexInPortInfoHwId(serial::PortInfo const& port, std::string const& pattern) {
    const std::string hardwareId = port.hardwareId;
    logger->trace("Hardware Info: {}", hardwareId);
    const std::regex expression(pattern, std::regex::ECMAScript);
    return std::regex_search(hardwareId, expression);
}

bool SerialHardwareUtil::isVirtualComPort(serial::PortInfo const& port) {
    return isRegexInPortInfoHwId(port, "USB VID");
}

bool SerialHardwareUtil::isOstrelVirtualComPort(serial::PortInfo const& port) {
    return isRegexInPortInfoHwId(port, makerProductPattern(PRODUCT_VIRTUAL_COM_PORT));
}

bool SerialHardwareUtil::isOstrelKwUsbCanPort(serial::PortInfo const& port) {
    return isRegexInPortInfoHwId(port, makerProductPattern(PRODUCT_KW_USB_CAN));
}

}  // namespace crv
