#pragma once

#include <cstdint>
#include <string>

namespace crv {

// The maker's vendor id: what its drives report in 0x1018:01 (and what a drive's bootloader stands for),
// on every bus. The one place for it: the plug-ins, their framework and the Python constants read it here.
inline constexpr uint32_t OSTREL_VENDOR_ID = 0x3D9;

// The maker's USB vendor id: its drives' virtual COM ports and volumes and its KW USB-CAN adapter carry it,
// and a listed port's hardware id names it as "USB VID:PID=5e3b:pppp".
inline constexpr uint16_t OSTREL_USB_VENDOR_ID = 0x5E3B;

// The maker's USB products: a drive's virtual COM port, a drive's mass-storage volume, the KW USB-CAN
// adapter.
inline constexpr uint16_t OSTREL_USB_PRODUCT_VCP = 0x0005;
inline constexpr uint16_t OSTREL_USB_PRODUCT_MSC = 0x0001;
inline constexpr uint16_t OSTREL_USB_PRODUCT_KW_USB_CAN = 0x0006;

// How a hardware id names a USB product: "USB VID:PID=" and the vendor and product ids as four lower-case
// hexadecimal digits each ("USB VID:PID=5e3b:0006"). It holds no special character of a regular
// expression, so searched as one it finds exactly this text.
std::string usbProductIdText(uint16_t vendorId, uint16_t productId);

}  // namespace crv
