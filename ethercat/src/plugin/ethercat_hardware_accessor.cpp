/*
 * Connects the plug-in framework to the EtherCAT bus code. The accessor registers one factory,
 * which lists the bus ids and builds a bus for one of them, and both log through the logger
 * fetched in the accessor's constructor. Device ids are checked before the base class handles
 * them.
 */
#include "ethercat/src/plugin/ethercat_hardware_accessor.hpp"

#include <exception>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/logger.hpp"
#include "ethercat/src/hardware/ethercat_hardware.hpp"

namespace crv {

EtherCATHardwareAccessor::EtherCATHardwareAccessor() {
    auto moduleLogger = cvlog::Logger::getLogger(cvlog::CORVANE_ETHERCAT);
    hardwareFactories.push_back(std::make_unique<EtherCATHardwareFactory>(moduleLogger));
    logger = moduleLogger;
}

EtherCATHardwareAccessor::~EtherCATHardwareAccessor() = default;

ResultDeviceHandle EtherCATHardwareAccessor::addDevice(DeviceId const& deviceId) {
    unsigned int const number = deviceId.getDeviceId();
    // Both 0 and MAX_SLAVES itself are refused: a limit of 200 admits positions 1 to 199.
    if (number >= 1 && number < EtherCATHardware::MAX_SLAVES) return IHardwareAccessor::addDevice(deviceId);
    std::string const message = fmt::format("{} is not valid device Id.", number);
    if (logger) logger->error(message);
    return ResultDeviceHandle(CrvErrorCode::InvalidArguments, message);
}

EtherCATHardwareFactory::EtherCATHardwareFactory(std::shared_ptr<spdlog::logger> moduleLogger)
    : logger(std::move(moduleLogger)) {}

EtherCATHardwareFactory::~EtherCATHardwareFactory() = default;

std::string EtherCATHardwareFactory::getBusHardware() const { return BUS_HARDWARE_ID_NETWORK; }

std::vector<BusHardwareId> EtherCATHardwareFactory::getHardwareIds() const {
    return EtherCATHardware::getHardwareIds(logger);
}

std::shared_ptr<IBusHardware> EtherCATHardwareFactory::createBusHardware(BusHardwareId const& id) const {
    try {
        // A std::exception from the constructor is logged and turned into null, so callers must
        // test the pointer.
        return std::make_shared<EtherCATHardware>(id);
    } catch (std::exception const& error) {
        if (logger) logger->error("Failed to create instance of EtherCAT bus {}. {}", id.getName(), error.what());
        return nullptr;
    }
}

}  // namespace crv
