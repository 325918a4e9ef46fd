/*
 * Turns the devices named by a temporary driver manager into bus hardware ids, keeping those whose
 * channel a short-lived adapter can open. The device text serves twice: as the hardware specifier
 * of the id and as the source of the channel handle. Listing therefore briefly connects to each
 * channel it tries.
 */
#include "canopen/src/adapters/peak_hardware_factory.hpp"

#include <utility>

#include <spdlog/logger.h>

#include "canopen/src/adapters/peak_can_hw_adapter.hpp"
#include "canopen/src/adapters/peak_linux_manager.hpp"
#include "canopen/src/can_bus_hardware.hpp"
#include "common/bus_hw_options_default.hpp"
#include "common/logger.hpp"

namespace crv {

PeakHardwareFactory::PeakHardwareFactory(std::shared_ptr<spdlog::logger> logger) : logger(std::move(logger)) {}

PeakHardwareFactory::~PeakHardwareFactory() = default;

std::string PeakHardwareFactory::getBusHardware() const { return BUS_HARDWARE_ID_PEAK; }

std::shared_ptr<IBusHardware> PeakHardwareFactory::createBusHardware(BusHardwareId const& id) const {
    return std::make_shared<CanBusHardware>(id, std::static_pointer_cast<ICanHwAdapter>(PeakCanHwAdapter::create(id)));
}

std::vector<BusHardwareId> PeakHardwareFactory::getHardwareIds() const {
    std::vector<BusHardwareId> ids;
    PeakLinuxManager manager(cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN));
    // This has to come before getDeviceList, which calls the bound functions without testing them.
    if (!manager.probeDriver()) {
        return ids;
    }
    const CanBus& can = busHwOptionsDefaults.canBus;
    for (const std::string& device : manager.getDeviceList()) {
        BusHardwareId id(BUS_HARDWARE_ID_PEAK, BUS_HARDWARE_ID_PROTOCOL_CANOPEN, device, "",
                         std::string(BUS_HARDWARE_ID_PEAK) + " (" + device + ")");
        // Each channel is tried itself: a fixed channel would list every device by the state of that one.
        const auto channel = PeakLinuxManager::channelWordOfDevice(device);
        if (!channel) {
            logger->warn("PCAN-USB: Unable to temporary open BusHardware: {}", id.toString());
            continue;
        }
        BusHardwareOptions options;
        // Option values are text, so the handle goes in as a decimal number: PCAN_USBBUS1, 0x51,
        // becomes "81".
        options.addOption(can.peak.ADAPTER_BUS_NUMBER_OPTIONS_NAME, std::to_string(*channel));
        options.addOption(can.BAUD_RATE_OPTIONS_NAME, can.baudRate.BAUD_RATE_1000K);
        auto adapter = PeakCanHwAdapter::create(id);
        // The trial takes the same path as a later real opening; a refusal drops just this device
        // and the loop goes on.
        if (const ResultVoid opened = adapter->open(options); opened.hasError()) {
            logger->warn("PCAN-USB: Unable to temporary open BusHardware: {}", id.toString());
            continue;
        }
        // Releases the channel, so that the bus which later opens this id does not find it held by
        // the listing.
        adapter->close();
        ids.push_back(id);
    }
    return ids;
}

}  // namespace crv
