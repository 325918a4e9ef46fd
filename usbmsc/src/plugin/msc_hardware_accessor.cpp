/*
 * Offers the plug-in's single USB bus to the framework: the accessor holds one factory, which
 * names the bus and builds its hardware object on request, refusing while one with an equal id
 * exists.
 */
#include "usbmsc/src/plugin/msc_hardware_accessor.hpp"

#include <spdlog/spdlog.h>

#include "common/logger.hpp"
#include "usbmsc/src/hardware/msc_hardware.hpp"

namespace crv {

MscHardwareFactory::MscHardwareFactory() : logger(cvlog::Logger::getLogger(cvlog::CORVANE_USB)) {}
MscHardwareFactory::~MscHardwareFactory() = default;

BusHardwareId MscHardwareFactory::usbBusId() {
    return BusHardwareId(BUS_HARDWARE_ID_USB_BUS, BUS_HARDWARE_ID_PROTOCOL_MSC, "UsbRoot0", "UsbBusMsc", "USB Bus");
}

std::string MscHardwareFactory::getBusHardware() const { return BUS_HARDWARE_ID_USB_BUS; }

std::vector<BusHardwareId> MscHardwareFactory::getHardwareIds() const { return {usbBusId()}; }

std::shared_ptr<IBusHardware> MscHardwareFactory::createBusHardware(BusHardwareId const& id) const {
    // A refusal is a logged error and a null pointer, not an exception, so the caller must test
    // the result.
    if (MscHardware::isHardwareWithIdConstructed(id)) {
        logger->error("The USB bus " + id.toString() + " is already in use.");
        return nullptr;
    }
    return std::make_shared<MscHardware>(id);
}

MscHardwareAccessor::MscHardwareAccessor() {
    hardwareFactories.push_back(std::make_unique<MscHardwareFactory>());
    logger = cvlog::Logger::getLogger(cvlog::CORVANE_USB);
}

MscHardwareAccessor::~MscHardwareAccessor() = default;

}  // namespace crv
