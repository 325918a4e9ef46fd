#pragma once

#include <cstdint>

namespace crv {

// The maker's CANopen and EtherCAT vendor id.
inline constexpr uint32_t OSTREL_VENDOR_ID = 0x3D9;

}  // namespace crv
