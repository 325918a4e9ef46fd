#pragma once

#include <cstdint>

namespace crv {

// The maker's vendor id: what its drives report in 0x1018:01 (and what a drive's bootloader stands for),
// on every bus. The one place for it: the plug-ins, their framework and the Python constants read it here.
inline constexpr uint32_t OSTREL_VENDOR_ID = 0x3D9;

// The maker's USB vendor id: its drives' virtual COM ports and volumes and its KW USB-CAN adapter carry it,
// and a listed port's hardware id names it as "USB VID:PID=5e3b:pppp".
inline constexpr uint16_t OSTREL_USB_VENDOR_ID = 0x5E3B;

}  // namespace crv
