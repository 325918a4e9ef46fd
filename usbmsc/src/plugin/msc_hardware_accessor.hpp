#pragma once

// The mass-storage plug-in's hardware accessor and its one bus-hardware factory, which offers the USB
// bus of the maker's drives ("USB BUS", "MSC", "UsbRoot0", "UsbBusMsc", "USB Bus").

#include <memory>
#include <string>
#include <vector>

#include "plugin-framework/i_hardware_accessor.hpp"
#include "plugin-framework/i_hardware_factory.hpp"

namespace spdlog {
class logger;
}

namespace crv {

class MscHardwareFactory : public IHardwareFactory {
public:
    MscHardwareFactory();
    ~MscHardwareFactory() override;
    std::string getBusHardware() const override;
    std::vector<BusHardwareId> getHardwareIds() const override;
    // A new bus hardware for the id, or none while one for an equal id exists.
    std::shared_ptr<IBusHardware> createBusHardware(BusHardwareId const& id) const override;

    static BusHardwareId usbBusId();

private:
    std::shared_ptr<spdlog::logger> logger;
};

class MscHardwareAccessor : public IHardwareAccessor {
public:
    MscHardwareAccessor();
    ~MscHardwareAccessor() override;
};

}  // namespace crv
