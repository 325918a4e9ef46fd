#pragma once

#include <cstdint>

namespace crv {

// Connection state of a device; a new device record starts Disconnected.
enum class DeviceConnectionStateInfo : int32_t {
    Disconnected = 0,
    Connected = 1,          // the drive's firmware answers
    ConnectedBootloader = 2,  // the drive's bootloader answers
};

}  // namespace crv
