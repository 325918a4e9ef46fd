#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/bus_hardware_id.hpp"
#include "plugin-framework/i_hardware_factory.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// The bus hardware "IXXAT": one id per attached Ixxat device (by its serial-number text) whose
// controller 0 opens at 1000 kbit/s now; none without the ECI library.
class IxxatHardwareFactory : public IHardwareFactory {
public:
    explicit IxxatHardwareFactory(std::shared_ptr<spdlog::logger> logger);
    ~IxxatHardwareFactory() override;

    std::string getBusHardware() const override;
    std::vector<BusHardwareId> getHardwareIds() const override;
    std::shared_ptr<IBusHardware> createBusHardware(BusHardwareId const& id) const override;

private:
    std::shared_ptr<spdlog::logger> logger;
};

}  // namespace crv
