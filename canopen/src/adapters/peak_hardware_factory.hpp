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

// The bus hardware "PEAK": one id per PCAN-USB channel that the PCAN-Basic library lists and that
// opens at 1000 kbit/s now; none without the library.
class PeakHardwareFactory : public IHardwareFactory {
public:
    explicit PeakHardwareFactory(std::shared_ptr<spdlog::logger> logger);
    ~PeakHardwareFactory() override;

    std::string getBusHardware() const override;
    std::vector<BusHardwareId> getHardwareIds() const override;
    std::shared_ptr<IBusHardware> createBusHardware(BusHardwareId const& id) const override;

private:
    std::shared_ptr<spdlog::logger> logger;
};

}  // namespace crv
