/*
 * Opens and shuts down one CAN channel by driving a manager in a fixed order: device, feature
 * check, controller, receive thread. Each failing step throws inside adapterResult, which turns
 * the exception into the returned result. Only a completed open sets openFlag, and the base class
 * reaches stopDriver only while that flag is set, so a failed open has to undo its own steps.
 */
#include "canopen/src/adapters/ixxat_can_hw_adapter.hpp"

#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "canopen/src/adapters/bus_hardware_options_util.hpp"
#include "canopen/src/adapters/driver_adapter_support.hpp"
#include "common/bus_hw_options_default.hpp"
#include "common/exceptions.hpp"
#include "common/logger.hpp"

namespace crv {

IxxatCanHwAdapter::IxxatCanHwAdapter(BusHardwareId const& busHardwareId, std::shared_ptr<spdlog::logger> logger,
                                     std::unique_ptr<IIxxatManager> manager)
    : DriverCanHwAdapter(busHardwareId, std::move(logger), std::move(manager)) {}

IxxatCanHwAdapter::~IxxatCanHwAdapter() { stopQuietly(); }

std::shared_ptr<IxxatCanHwAdapter> IxxatCanHwAdapter::create(BusHardwareId const& busHardwareId) {
    auto moduleLogger = cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN);
    return std::make_shared<IxxatCanHwAdapter>(busHardwareId, moduleLogger, std::make_unique<IxxatLinuxManager>(moduleLogger));
}

ResultVoid IxxatCanHwAdapter::open(BusHardwareOptions const& options) {
    return adapterResult([&] {
        const CanBus& can = busHwOptionsDefaults.canBus;
        // An option of -1 becomes 4294967295 here, which is larger than any controller count and
        // is refused by openSubDevice.
        const auto controller = static_cast<uint32_t>(optionAsInt(options, can.ixxat.ADAPTER_BUS_NUMBER_OPTIONS_NAME, 0));
        const std::string baudRate = optionOr(options, can.BAUD_RATE_OPTIONS_NAME, can.baudRate.BAUD_RATE_1000K);
        const std::string hardware = busHardwareId.getHardwareSpecifier();

        std::lock_guard lock(adapterLock);
        if (const uint32_t status = manager->openIxxatDevice(hardware); status != 0) {
            throw InvalidArgumentException(
                fmt::format("The hardware \"{0}\" is not set or available, the error was 0x{1:08X}.", hardware, status));
        }
        if (const uint32_t status = manager->checkBusAccessObjectFeatures(controller); status != 0) {
            // openFlag is still false here, so a later close would not reach the driver; this call
            // gives the library use back.
            manager->finalizeIxxatDriver();
            throw InvalidArgumentException(fmt::format(
                "The hardware \"{0}\" with the socket number {1} is not able to read CAN messages, the error was "
                "0x{2:08X}.",
                hardware, controller, status));
        }
        if (const uint32_t status = manager->openSubDevice(controller, baudRate); status != 0) {
            manager->finalizeIxxatDriver();
            throw InvalidArgumentException(fmt::format(
                "The hardware \"{0}\" with the socket number {1}  could not be opened, the error was 0x{2:08X}.",
                hardware, controller, status));
        }
        logger->debug("Opened hardware \"{0}\" with the socket number {1} successfully.", hardware, controller);
        manager->startThread();
        openFlag = true;
        return ResultVoid();
    });
}

void IxxatCanHwAdapter::stopDriver() {
    logger->trace("Stopping IXXAT manager thread...");
    // The thread must have ended before the driver is finalized, because it reads through the
    // controller handle that is closed there.
    manager->stopThread();
    logger->debug("IXXAT manager thread stopped");
    manager->finalizeIxxatDriver();
}

}  // namespace crv
