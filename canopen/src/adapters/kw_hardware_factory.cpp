#include "canopen/src/adapters/kw_hardware_factory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <utility>

#include <spdlog/logger.h>

#include "canopen/src/adapters/kw_can_hw_adapter.hpp"
#include "canopen/src/can_bus_hardware.hpp"
#include "common/logger.hpp"
#include "common/process_end.hpp"
#include "common/vendor_id.hpp"

namespace crv {

namespace {
constexpr char NO_HARDWARE_ID[] = "n/a";

// Opens the port and closes it again without touching its line settings, so that a port that another
// program uses keeps its baud rate and mode. Throws std::runtime_error with the system's reason.
void probePort(std::string const& port) {
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throw std::runtime_error(port + ": " + std::strerror(error));
    }
    // Only a terminal can carry the adapter's line (asking does not change its settings).
    const bool terminal = ::isatty(fd) == 1;
    ::close(fd);
    if (!terminal) {
        throw std::runtime_error(port + ": not a terminal");
    }
}
}  // namespace

KwHardwareFactory::KwHardwareFactory(std::shared_ptr<spdlog::logger> logger) : logger(std::move(logger)) {}

KwHardwareFactory::~KwHardwareFactory() = default;

std::string KwHardwareFactory::getBusHardware() const { return BUS_HARDWARE_ID_KW_USB_CAN; }

bool KwHardwareFactory::isRegexInPortInfoHwId(serial::PortInfo const& port, std::string const& pattern) const {
    logger->trace("Hardware Info: {}", port.hardwareId);
    return std::regex_search(port.hardwareId, std::regex(pattern, std::regex::ECMAScript));
}

bool KwHardwareFactory::isKwUsbCan(serial::PortInfo const& port) const {
    static const processEnd::Kept<std::string> pattern{
        usbProductIdText(OSTREL_USB_VENDOR_ID, OSTREL_USB_PRODUCT_KW_USB_CAN)};
    return isRegexInPortInfoHwId(port, *pattern);
}

std::vector<BusHardwareId> KwHardwareFactory::getHardwareIds() const {
    std::vector<BusHardwareId> ids;
    for (const serial::PortInfo& port : serial::list_ports()) {
        if (port.hardwareId == NO_HARDWARE_ID || !isKwUsbCan(port)) {
            continue;
        }
        logger->debug("VA-DIZ-IZU-1 found - Port: {}, HW-Id: {}, Description: {}", port.port, port.hardwareId,
                      port.description);
        // A port that a bus of this process has open is in use and can be opened: probing it would
        // disturb that bus.
        try {
            if (!KwCanHwAdapter::isPortOpenInProcess(port.port)) {
                probePort(port.port);
            }
        } catch (std::exception const& e) {
            logger->warn("Unable to access VA-DIZ-IZU-1 Port {}. Error is: {}.", port.port, e.what());
            continue;
        }
        ids.emplace_back(BUS_HARDWARE_ID_KW_USB_CAN, BUS_HARDWARE_ID_PROTOCOL_CANOPEN, port.port, "",
                         std::string(BUS_HARDWARE_ID_KW_USB_CAN) + " (" + port.port + ")");
    }
    return ids;
}

std::shared_ptr<IBusHardware> KwHardwareFactory::createBusHardware(BusHardwareId const& id) const {
    auto adapter = std::make_shared<KwCanHwAdapter>(id, cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN));
    return std::make_shared<CanBusHardware>(id, std::static_pointer_cast<ICanHwAdapter>(adapter));
}

}  // namespace crv
