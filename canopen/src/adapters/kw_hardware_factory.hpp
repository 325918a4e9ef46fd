#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/bus_hardware_id.hpp"
#include "plugin-libs/serial/list_ports.hpp"
#include "plugin-framework/i_hardware_factory.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// The bus hardware "VA-DIZ-IZU-1": the maker's KW USB-CAN adapters among the serial ports (USB vendor id
// 5e3b, product id 0006 in the port's hardware id). Lists only the ports that can be opened now, found by
// opening and closing them without changing their line settings; a port that a bus of this process has
// open is listed without being touched. Makes a CAN bus hardware over a new KwCanHwAdapter for an id,
// without opening anything.
class KwHardwareFactory : public IHardwareFactory {
public:
    explicit KwHardwareFactory(std::shared_ptr<spdlog::logger> logger);
    ~KwHardwareFactory() override;

    std::string getBusHardware() const override;
    std::vector<BusHardwareId> getHardwareIds() const override;
    std::shared_ptr<IBusHardware> createBusHardware(BusHardwareId const& id) const override;

    bool isKwUsbCan(serial::PortInfo const& port) const;
    // Whether the pattern (ECMAScript syntax) is found anywhere in the port's hardware id.
    bool isRegexInPortInfoHwId(serial::PortInfo const& port, std::string const& pattern) const;

private:
    std::shared_ptr<spdlog::logger> logger;
};

}  // namespace crv
