/*
 * Joins the separate scans of ports and volumes into one entry per port, plus one for each of the
 * maker's volumes that no port claimed. Both scans return devices of any maker, so the filtering
 * by vendor and product happens here. Port entries come first, in scan order, and leftover volumes
 * follow.
 */
#include "plugin-libs/usb/ostrel_usb_enumerator.hpp"

#include <list>
#include <regex>

#include "common/logger.hpp"

namespace crv {

const std::shared_ptr<spdlog::logger>& OstrelUsbEnumerator::logger = cvlog::Logger::getLogger(cvlog::CORVANE_USB);

// The flags are derived from the two texts, so a caller marks a missing half by passing an empty
// string.
OstrelUsbDevice::OstrelUsbDevice(std::string const& vcpPort, std::string const& mscMountPoint,
                                 std::string const& vcpSysfsPath, std::string const& mscSysfsPath,
                                 std::string const& baseLocationPath, std::string const& locationInfo)
    : hasVcp(!vcpPort.empty()),
      hasMsc(!mscMountPoint.empty()),
      vcpPort(vcpPort),
      mscMountPoint(mscMountPoint),
      vcpSysfsPath(vcpSysfsPath),
      mscSysfsPath(mscSysfsPath),
      baseLocationPath(baseLocationPath),
      locationInfo(locationInfo) {}

// The search is case-sensitive and may match anywhere in the text, so the serial after the ids
// does not matter; "n/a" matches nothing.
bool OstrelUsbEnumerator::checkProductVendorId(std::string const& hardwareId, uint16_t vendorId, uint16_t productId) {
    const std::regex pattern(usbProductIdText(vendorId, productId), std::regex::ECMAScript);
    return std::regex_search(hardwareId, pattern);
}

std::vector<OstrelUsbDevice> OstrelUsbEnumerator::getOstrelUsbDevices() {
    const auto ports = getVirtualComPorts();
    const auto volumes = getMassStorageDevices();
    std::list<MscInfo> remaining(volumes.begin(), volumes.end());
    std::vector<OstrelUsbDevice> result;

    for (const auto& port : ports) {
        if (!checkProductVendorId(port.hardwareId, OSTREL_USB_VENDOR_ID, OSTREL_USB_PRODUCT_VCP)) continue;
        const std::string base = getBaseLocationPath(port.sysfsPath);
        auto it = remaining.begin();
        for (; it != remaining.end(); ++it) {
            // Both paths name USB interface directories, so equal parents mean the same USB
            // device.
            if (getBaseLocationPath(it->sysfsPath) == base) break;
        }
        if (it != remaining.end()) {
            result.emplace_back(port.port, it->mountPoint, port.sysfsPath, it->sysfsPath, base, port.locationInfo);
            // A claimed volume leaves the list, so a second port of the device cannot take it
            // again and the loop below does not report it twice.
            remaining.erase(it);
        } else {
            result.emplace_back(port.port, "", port.sysfsPath, "", base, port.locationInfo);
        }
    }
    for (const auto& volume : remaining) {
        if (checkProductVendorId(volume.hardwareId, OSTREL_USB_VENDOR_ID, OSTREL_USB_PRODUCT_VCP) ||
            checkProductVendorId(volume.hardwareId, OSTREL_USB_VENDOR_ID, OSTREL_USB_PRODUCT_MSC)) {
            result.emplace_back("", volume.mountPoint, "", volume.sysfsPath, getBaseLocationPath(volume.sysfsPath),
                                volume.locationInfo);
        }
    }
    return result;
}

}  // namespace crv
