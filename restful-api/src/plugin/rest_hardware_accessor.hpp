#pragma once

// The REST plug-in's hardware accessor with its one factory: one bus hardware per host network interface
// ("Network Adapter"), protocol "RESTful API".

#include <memory>
#include <string>
#include <vector>

#include "plugin-framework/i_hardware_accessor.hpp"
#include "plugin-framework/i_hardware_factory.hpp"

namespace spdlog {
class logger;
}

namespace crv {

class RESTHardwareAccessor : public IHardwareAccessor {
public:
    RESTHardwareAccessor();
    ~RESTHardwareAccessor() override;
};

class RESTHardwareFactory : public IHardwareFactory {
public:
    RESTHardwareFactory();
    ~RESTHardwareFactory() override;
    std::string getBusHardware() const override;
    std::vector<BusHardwareId> getHardwareIds() const override;
    // None when a bus hardware object of that id exists already.
    std::shared_ptr<IBusHardware> createBusHardware(BusHardwareId const& id) const override;

private:
    std::shared_ptr<spdlog::logger> logger;
};

}  // namespace crv
