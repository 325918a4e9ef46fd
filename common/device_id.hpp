#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/bus_hardware_id.hpp"

namespace crv {

// One drive on one bus hardware. The identity is the bus hardware id, the device number and the
// bus-specific extra id bytes and text; the description is only shown to the user.
class DeviceId {
public:
    // Declared in the order in which the Python binding lists them.
    DeviceId(BusHardwareId const& busHardwareId, unsigned int deviceId, std::string const& description);
    DeviceId(BusHardwareId const& busHardwareId, unsigned int deviceId, std::string const& description,
             std::vector<uint8_t> const& extraId, std::string const& extraStringId);
    DeviceId(DeviceId const& other);
    DeviceId();

#if !defined(SWIG)
    DeviceId& operator=(DeviceId const& other);
#endif

    BusHardwareId getBusHardwareId() const { return busHardwareId; }
    unsigned int getDeviceId() const { return deviceId; }
    std::string getDescription() const { return description; }
    std::vector<uint8_t> const& getExtraId() const { return extraId; }
    std::string getExtraStringId() const { return extraStringId; }

    // Equal bus hardware ids, device numbers, extra id bytes and extra id texts; the description is
    // ignored.
    bool equals(DeviceId const& other) const;

    // "DeviceId [<bus hardware id>, device id: <n>, description: <text>[, extra id: <hex bytes>]
    // [, extra string id: <text>]]"
    std::string toString() const;

private:
    BusHardwareId busHardwareId;
    uint32_t deviceId;
    std::string description;
    std::vector<uint8_t> extraId;
    std::string extraStringId;
};

}  // namespace crv
