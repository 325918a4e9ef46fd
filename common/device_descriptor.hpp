#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/connection_state.hpp"
#include "common/device_id.hpp"

namespace crv {

// What the plug-in framework knows about a device beyond its id. Every identity value stays empty until
// it has been read from the device; an identity query on an empty value answers "Not available".
class DeviceStateInfo {
public:
    // Bit of stateFlags that is set while a bootloader communication with the device is active.
    static constexpr uint32_t STATE_FLAG_BOOTLOADER_ACTIVE = 0x1;

    DeviceStateInfo();
    DeviceStateInfo(DeviceStateInfo const& other);
    ~DeviceStateInfo();
    DeviceStateInfo& operator=(DeviceStateInfo const& other);

    DeviceConnectionStateInfo connectionState = DeviceConnectionStateInfo::Disconnected;
    uint32_t stateFlags = 0;
    std::optional<uint32_t> vendorId;
    std::optional<uint32_t> productCode;
    std::optional<uint32_t> bootloaderVersion;
    std::optional<uint32_t> hardwareGroup;
    std::optional<uint32_t> bootloaderFieldbus;
    std::optional<std::string> name;
    std::optional<std::string> firmwareBuildId;
    std::optional<std::string> bootloaderBuildId;
    std::optional<std::string> hardwareVersion;
    std::optional<std::string> serialNumber;
    std::optional<std::vector<uint8_t>> uid;
};

// A bus hardware's record of one device: the device, its state and identity, and the handle of the bus
// hardware's own record of it (0 when the bus hardware keeps none).
class DeviceDescriptor {
public:
    explicit DeviceDescriptor(DeviceId const& id);
    DeviceDescriptor(DeviceDescriptor const& other);
    ~DeviceDescriptor();
    DeviceDescriptor& operator=(DeviceDescriptor const& other);

    DeviceId id;
    DeviceStateInfo stateInfo;
    uint32_t busRecordHandle = 0;

    // Kept by the plug-in framework for the calls that wait while they hold the device (see
    // IBusHardware): the calls under way that take the device away (its disconnection, removal, reboot,
    // bootloader activation), during which it takes no new sampler run; and how many times the application
    // disconnected or removed it, which a call compares after its wait to tell whether the device is still
    // its to use.
    uint32_t departures = 0;
    uint32_t releases = 0;
    // Whether an upload of the application's holds the device, from its begin until its last Finished report
    // is delivered or its call returns: another upload of the device is refused meanwhile.
    bool uploadUnderWay = false;
};

}  // namespace crv
