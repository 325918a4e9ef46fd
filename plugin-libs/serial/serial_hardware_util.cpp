/*
 * Classifies ports by searching their hardware id, and gives the header length of a transport. The
 * port tests differ only in the pattern they pass to isRegexInPortInfoHwId. They overlap: a port
 * with 5e3b:0005 is both a virtual COM port and the maker's one.
 */
#include "plugin-libs/serial/serial_hardware_util.hpp"

#include <regex>

#include "common/logger.hpp"
#include "common/vendor_id.hpp"

namespace crv {

const std::shared_ptr<spdlog::logger>& SerialHardwareUtil::logger = cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS);

size_t SerialHardwareUtil::getHeaderOffset(TransportType const& transportType) {
    // The enum is only declared here, without its enumerators, so this number must stay equal to
    // the VCP value in its definition.
    constexpr int VCP = 1;
    constexpr size_t OL_HEADER_SIZE = 4;
    return static_cast<int>(transportType) == VCP ? OL_HEADER_SIZE : 0;
}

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
    return isRegexInPortInfoHwId(port, usbProductIdText(OSTREL_USB_VENDOR_ID, OSTREL_USB_PRODUCT_VCP));
}

bool SerialHardwareUtil::isOstrelKwUsbCanPort(serial::PortInfo const& port) {
    return isRegexInPortInfoHwId(port, usbProductIdText(OSTREL_USB_VENDOR_ID, OSTREL_USB_PRODUCT_KW_USB_CAN));
}

}  // namespace crv
