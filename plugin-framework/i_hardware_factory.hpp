#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/bus_hardware_id.hpp"

namespace crv {

class IBusHardware;

// Makes one kind of bus hardware: names its kind (the first text of every id it lists), lists the bus
// hardware of that kind present now, and makes a new, unopened bus for an id. Listing and making may
// throw a std::exception.
class IHardwareFactory {
public:
    virtual ~IHardwareFactory() = default;
    virtual std::string getBusHardware() const = 0;
    virtual std::vector<BusHardwareId> getHardwareIds() const = 0;
    virtual std::shared_ptr<IBusHardware> createBusHardware(BusHardwareId const& id) const = 0;
};

}  // namespace crv
