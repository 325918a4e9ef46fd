/*
 * Runs one PCAN-USB channel for the generic driver adapter. Opening turns the text options into a
 * channel handle and a rate, lets the manager open the device and then starts its receive thread;
 * stopDriver undoes both in reverse order. Refusals inside open travel as exceptions to the
 * surrounding adapterResult.
 */
#include "canopen/src/adapters/peak_can_hw_adapter.hpp"

#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "canopen/src/adapters/bus_hardware_options_util.hpp"
#include "canopen/src/adapters/driver_adapter_support.hpp"
#include "common/bus_hw_options_default.hpp"
#include "common/exceptions.hpp"
#include "common/logger.hpp"

namespace crv {

PeakCanHwAdapter::PeakCanHwAdapter(BusHardwareId const& busHardwareId, std::shared_ptr<spdlog::logger> logger,
                                   std::unique_ptr<IPeakManager> manager)
    : DriverCanHwAdapter(busHardwareId, std::move(logger), std::move(manager)) {}

// The stop belongs in this destructor: once it has finished, a virtual call from the base class no
// longer reaches this stopDriver.
PeakCanHwAdapter::~PeakCanHwAdapter() { stopQuietly(); }

std::shared_ptr<PeakCanHwAdapter> PeakCanHwAdapter::create(BusHardwareId const& busHardwareId) {
    auto moduleLogger = cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN);
    return std::make_shared<PeakCanHwAdapter>(busHardwareId, moduleLogger, std::make_unique<PeakLinuxManager>(moduleLogger));
}

ResultVoid PeakCanHwAdapter::open(BusHardwareOptions const& options) {
    return adapterResult([&] {
        const CanBus& can = busHwOptionsDefaults.canBus;
        // The mask keeps the 16 bits of a channel handle: 65617 (0x10051) becomes 81 (0x51).
        const auto channel = static_cast<uint16_t>(
            optionAsInt(options, can.peak.ADAPTER_BUS_NUMBER_OPTIONS_NAME, PCAN_USBBUS1) & 0xFFFF);
        const std::string baudRate = optionOr(options, can.BAUD_RATE_OPTIONS_NAME, can.baudRate.BAUD_RATE_1000K);

        std::lock_guard lock(adapterLock);
        const std::string hardware = busHardwareId.getHardwareSpecifier();
        if (const uint32_t status = manager->openPeakDevice(channel, baudRate); status != 0) {
            throw InvalidArgumentException(
                fmt::format("The hardware \"{0}\" is not set or available, the error was 0x{1:08X}.", hardware, status));
        }
        logger->debug("PCAN-USB: Opened hardware \"{0}\" with channel '{1}' successfully.", hardware,
                      manager->convertChannelWordToUSBString(channel));
        logger->debug("PCAN-USB: Starting receiver thread");
        // The thread reads from the channel that openPeakDevice has just recorded, so it starts
        // afterwards; openFlag is set only once both steps are done.
        manager->startThread();
        openFlag = true;
        return ResultVoid();
    });
}

void PeakCanHwAdapter::stopDriver() {
    logger->debug("PCAN-USB: Stopping receiver thread");
    // The thread has to end first, because its reads use the channel that closePeakDevice
    // releases.
    manager->stopThread();
    logger->debug("PCAN-USB: Receiver thread stopped");
    manager->closePeakDevice();
}

}  // namespace crv
