#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/vendor_id.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// One virtual COM port ("/dev/ttyACM*") found in sysfs, of any maker.
struct VcpInfo {
    std::string port;          // the device path as listed, e.g. /dev/ttyACM0
    std::string description;   // the USB device's friendly name, else the port's base name
    std::string hardwareId;    // "USB VID:PID=vvvv:pppp ..." or "n/a"
    std::string locationInfo;  // "Port_#0002.Hub_#1005"; empty without a USB device directory
    std::string sysfsPath;     // resolved sysfs directory of the tty's USB interface, or empty
};

// One mounted block device behind a USB mass-storage interface, of any maker.
struct MscInfo {
    std::string mountPoint;
    std::string description;
    std::string hardwareId;
    std::string locationInfo;
    std::string sysfsPath;  // sysfs directory of the USB mass-storage interface
};

// One USB device of the maker: its virtual COM port and its mounted mass-storage volume, either of which
// may be missing.
class OstrelUsbDevice {
public:
    OstrelUsbDevice(std::string const& vcpPort, std::string const& mscMountPoint, std::string const& vcpSysfsPath,
                    std::string const& mscSysfsPath, std::string const& baseLocationPath,
                    std::string const& locationInfo);
    OstrelUsbDevice() = default;

    bool hasVcp = false;            // vcpPort is not empty
    bool hasMsc = false;            // mscMountPoint is not empty
    std::string vcpPort;            // e.g. /dev/ttyACM0
    std::string mscMountPoint;      // where the volume is mounted
    std::string vcpSysfsPath;       // sysfs directory of the port's USB interface
    std::string mscSysfsPath;       // sysfs directory of the volume's USB interface
    std::string baseLocationPath;   // sysfs directory of the USB device itself
    std::string locationInfo;       // USB location text of the port, else of the volume
};

// Lists the maker's USB drives (OSTREL_USB_VENDOR_ID) by walking sysfs: product OSTREL_USB_PRODUCT_VCP (0x0005)
// offers a virtual COM port and a mass-storage volume, OSTREL_USB_PRODUCT_MSC (0x0001) a mass-storage volume only.
class OstrelUsbEnumerator {
public:
    static std::vector<OstrelUsbDevice> getOstrelUsbDevices();
    static std::vector<VcpInfo> getVirtualComPorts();
    static std::vector<MscInfo> getMassStorageDevices();
    static bool checkProductVendorId(std::string const& hardwareId, uint16_t vendorId, uint16_t productId);
    static std::string getBaseLocationPath(std::string const& path);

    static const std::shared_ptr<spdlog::logger>& logger;
};

// sysfs helpers of the Linux walk.
std::string realPath(std::string const& path);
std::string dirName(std::string const& path);
std::string readLine(std::string const& path);
std::vector<std::string> glob(std::vector<std::string> const& patterns);
std::string usbSysFsFriendlyName(std::string const& path);
std::string usbSysFsHwString(std::string const& path);
unsigned int usbSysFsGetUsbHubPortNumber(std::string const& path);
unsigned int usbSysFsGetBusNumber(std::string const& path);
unsigned int usbSysFsGetDevNumber(std::string const& path);
std::string usbSysFsGetLocationInfo(std::string const& path);

// The mount point of a device path in a mounts table (the format of /proc/mounts), with the table's octal
// escapes (\040 for a blank, \011, \012, \134) decoded; empty when the device is not listed.
std::string mountPointIn(std::string const& mountsFile, std::string const& devicePath);

}  // namespace crv
