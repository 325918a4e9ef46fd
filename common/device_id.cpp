/*
 * Builds, compares and prints device identities, leaving the bus part of both comparison and text
 * to BusHardwareId.
 */
#include "common/device_id.hpp"

#include <fmt/format.h>

namespace crv {

// The number has no initializer in the class, so without this it would be indeterminate; the other
// members construct themselves.
DeviceId::DeviceId() : deviceId(0) {}

DeviceId::DeviceId(BusHardwareId const& busHardwareId, unsigned int deviceId, std::string const& description)
    : busHardwareId(busHardwareId), deviceId(deviceId), description(description) {}

DeviceId::DeviceId(BusHardwareId const& busHardwareId, unsigned int deviceId, std::string const& description,
                   std::vector<uint8_t> const& extraId, std::string const& extraStringId)
    : busHardwareId(busHardwareId),
      deviceId(deviceId),
      description(description),
      extraId(extraId),
      extraStringId(extraStringId) {}

DeviceId::DeviceId(DeviceId const& other) = default;

DeviceId& DeviceId::operator=(DeviceId const& other) = default;

bool DeviceId::equals(DeviceId const& other) const {
    // Vectors compare by length and content, so {0x01} and {0x01, 0x00} are different devices.
    return busHardwareId.equals(other.busHardwareId) && deviceId == other.deviceId && extraId == other.extraId &&
           extraStringId == other.extraStringId;
}

std::string DeviceId::toString() const {
    std::string text = fmt::format("DeviceId [{}, device id: {}, description: {}", busHardwareId.toString(),
                                   deviceId, description);
    if (!extraId.empty()) {
        text += ", extra id: ";
        // Two digits per byte keep the text unambiguous: {0x01, 0x0a} prints 010a, whereas
        // unpadded it would read 1a, like {0x1a}.
        for (uint8_t byte : extraId) text += fmt::format("{:02x}", byte);
    }
    if (!extraStringId.empty()) text += ", extra string id: " + extraStringId;
    text += "]";
    return text;
}

}  // namespace crv
