/*
 * Lists the Ixxat devices that can be used now and builds the bus object for a chosen one. Listing
 * asks one manager for the serial numbers, then opens and closes each device through an adapter of
 * its own, and keeps the ids that opened.
 */
#include "canopen/src/adapters/ixxat_hardware_factory.hpp"

#include <utility>

#include <spdlog/logger.h>

#include "canopen/src/adapters/ixxat_can_hw_adapter.hpp"
#include "canopen/src/adapters/ixxat_linux_manager.hpp"
#include "canopen/src/can_bus_hardware.hpp"
#include "common/bus_hw_options_default.hpp"
#include "common/logger.hpp"

namespace crv {

IxxatHardwareFactory::IxxatHardwareFactory(std::shared_ptr<spdlog::logger> logger) : logger(std::move(logger)) {}

IxxatHardwareFactory::~IxxatHardwareFactory() = default;

std::string IxxatHardwareFactory::getBusHardware() const { return BUS_HARDWARE_ID_IXXAT; }

std::shared_ptr<IBusHardware> IxxatHardwareFactory::createBusHardware(BusHardwareId const& id) const {
    return std::make_shared<CanBusHardware>(id, std::static_pointer_cast<ICanHwAdapter>(IxxatCanHwAdapter::create(id)));
}

std::vector<BusHardwareId> IxxatHardwareFactory::getHardwareIds() const {
    std::vector<BusHardwareId> ids;
    // Lives until the function returns and keeps its use of the library after getDeviceList, so
    // the library stays initialised while the adapters below come and go.
    IxxatLinuxManager manager(cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN));
    if (!manager.probeDriver()) {
        return ids;
    }
    const CanBus& can = busHwOptionsDefaults.canBus;
    BusHardwareOptions options;
    options.addOption(can.ixxat.ADAPTER_BUS_NUMBER_OPTIONS_NAME, can.ixxat.adapterBusNumber.BUS_NUMBER_0_DEFAULT);
    options.addOption(can.BAUD_RATE_OPTIONS_NAME, can.baudRate.BAUD_RATE_1000K);
    for (const std::string& serial : manager.getDeviceList()) {
        BusHardwareId id(BUS_HARDWARE_ID_IXXAT, BUS_HARDWARE_ID_PROTOCOL_CANOPEN, serial, "",
                         std::string(BUS_HARDWARE_ID_IXXAT) + " (" + serial + ")");
        auto adapter = IxxatCanHwAdapter::create(id);
        if (const ResultVoid opened = adapter->open(options); opened.hasError()) {
            logger->warn("Unable to temporary open BusHardware: {}", id.toString());
            continue;
        }
        // The opening was only a trial; the device is let go so that an adapter from
        // createBusHardware can open it later.
        adapter->close();
        ids.push_back(id);
    }
    return ids;
}

}  // namespace crv
