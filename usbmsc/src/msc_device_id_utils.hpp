#pragma once

// The device id of a drive on the mass-storage bus, and finding a drive again in a fresh scan. The id's
// number is USB port * 65536 + hub number, its extra id bytes the sysfs path of the USB device (the key
// under which the drive is locked) and its extra string id the mount path of the drive's volume.

#include <memory>
#include <string>
#include <vector>

#include "common/bus_hardware_id.hpp"
#include "common/connection_state.hpp"
#include "common/device_id.hpp"
#include "common/result.hpp"
#include "plugin-libs/usb/ostrel_usb_enumerator.hpp"
#include "usbmsc/src/info_bin_parser.hpp"

namespace spdlog {
class logger;
}

namespace crv {

class MscDeviceIdUtils {
public:
    MscDeviceIdUtils() = delete;

    static ResultDeviceId compileMscDeviceId(BusHardwareId const& busHardwareId, OstrelUsbDevice const& device,
                                             InfoBinData const& info, DeviceConnectionStateInfo state);
    // "Port_#0003.Hub_#1004" gives 3 * 65536 + 1004.
    static ResultInt decodeHubPortInfo(std::string const& locationInfo);
    // The entry with the same extra id bytes, else the same device number, else the same extra string id.
    static ResultDeviceId findExactDeviceId(std::vector<DeviceId> const& candidates, DeviceId const& wanted);

    static const std::shared_ptr<spdlog::logger>& logger;
};

// The device key of a drive's id (its extra id bytes as text) and the key's bytes for an id.
std::string deviceKeyOf(DeviceId const& id);
std::vector<uint8_t> deviceKeyBytes(std::string const& key);

}  // namespace crv
