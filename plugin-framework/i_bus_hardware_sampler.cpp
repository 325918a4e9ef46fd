// The bus hardware's side of the device samplers. Until the samplers are part of the plug-ins a device
// has none: asking for one is refused, and stopping one stops nothing.
#include <spdlog/logger.h>

#include "plugin-framework/i_bus_hardware.hpp"

namespace crv {

ResultVoid IBusHardware::getSamplerInterface(OdSamplerInterface*& samplerInterface, DeviceDescriptor const& device,
                                             std::recursive_timed_mutex* rootAccessorLock) {
    samplerInterface = nullptr;
    if (device.stateInfo.connectionState != DeviceConnectionStateInfo::Connected) {
        return ResultVoid(CrvErrorCode::InvalidOperation, "The device is not connected to the firmware.");
    }
    return ResultVoid(CrvErrorCode::OperationNotSupported, cszOperationNotSupported);
}

void IBusHardware::stopDeviceSampler(DeviceDescriptor const& device) {
    samplers.erase(static_cast<int64_t>(reinterpret_cast<intptr_t>(&device)));
}

ResultVoid IBusHardware::readSampledValues(std::vector<SampledValue>& values, uint16_t count, uint16_t& read,
                                           DeviceDescriptor const& device, SamplerConfiguration const& configuration) {
    return ResultVoid(CrvErrorCode::OperationNotSupported, cszOperationNotSupported);
}

}  // namespace crv
