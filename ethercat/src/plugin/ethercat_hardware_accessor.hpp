#pragma once

// The EtherCAT plug-in's hardware accessor with its one factory: one bus hardware per host network
// interface ("Network Adapter"), protocol "EtherCAT"; devices are slave positions 1 to 199.

#include <memory>
#include <string>
#include <vector>

#include "plugin-framework/i_hardware_accessor.hpp"
#include "plugin-framework/i_hardware_factory.hpp"

namespace spdlog {
class logger;
}

namespace crv {

class EtherCATHardwareAccessor : public IHardwareAccessor {
public:
    EtherCATHardwareAccessor();
    ~EtherCATHardwareAccessor() override;
    // Refuses device ids that are no slave position before the table is touched.
    ResultDeviceHandle addDevice(DeviceId const& deviceId) override;
};

class EtherCATHardwareFactory : public IHardwareFactory {
public:
    explicit EtherCATHardwareFactory(std::shared_ptr<spdlog::logger> logger);
    ~EtherCATHardwareFactory() override;
    std::string getBusHardware() const override;
    std::vector<BusHardwareId> getHardwareIds() const override;
    // None when the bus hardware could not be built (logged).
    std::shared_ptr<IBusHardware> createBusHardware(BusHardwareId const& id) const override;

private:
    std::shared_ptr<spdlog::logger> logger;
};

}  // namespace crv
