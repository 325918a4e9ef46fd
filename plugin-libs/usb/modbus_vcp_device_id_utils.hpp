#pragma once

#include <vector>

#include "common/device_id.hpp"
#include "common/result.hpp"

namespace crv {

// Finds, among freshly scanned USB-bus device ids, the drive that an earlier id names: by the base
// location path (extra id bytes), then by the USB port and hub (device number), then by the port name.
class VcpDeviceIdUtils {
public:
    static ResultDeviceId findExactDeviceId(std::vector<DeviceId> const& candidates, DeviceId const& wanted);
};

}  // namespace crv
