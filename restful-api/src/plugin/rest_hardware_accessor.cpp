/*
 * Connects the REST bus to the plug-in framework: constructing the accessor registers one factory,
 * and that factory lists the hardware ids and creates the bus object for a chosen one. Both jobs
 * go to static functions of RESTHardware.
 */
#include "restful-api/src/plugin/rest_hardware_accessor.hpp"

#include <spdlog/spdlog.h>

#include "common/logger.hpp"
#include "restful-api/src/hardware/rest_hardware.hpp"

namespace crv {

RESTHardwareAccessor::RESTHardwareAccessor() {
    hardwareFactories.push_back(std::make_unique<RESTHardwareFactory>());
    logger = cvlog::Logger::getLogger(cvlog::CORVANE_REST);
}

RESTHardwareAccessor::~RESTHardwareAccessor() = default;

RESTHardwareFactory::RESTHardwareFactory() : logger(cvlog::Logger::getLogger(cvlog::CORVANE_REST)) {}

RESTHardwareFactory::~RESTHardwareFactory() = default;

std::string RESTHardwareFactory::getBusHardware() const { return BUS_HARDWARE_ID_NETWORK; }

std::vector<BusHardwareId> RESTHardwareFactory::getHardwareIds() const { return RESTHardware::getHardwareIds(logger); }

std::shared_ptr<IBusHardware> RESTHardwareFactory::createBusHardware(BusHardwareId const& id) const {
    std::shared_ptr<RESTHardware> hardware = RESTHardware::CreateInstance(id);
    // A refused id is only logged here; the null pointer still goes back, so the caller has to
    // test it.
    if (!hardware) logger->error("The REST bus " + id.toString() + " is already in use.");
    return hardware;
}

}  // namespace crv
