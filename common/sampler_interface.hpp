#pragma once

#include <cstdint>

#include "common/device_handle.hpp"
#include "common/result.hpp"
#include "common/sampler_notify.hpp"
#include "common/sampler_types.hpp"

namespace crv {

// The sampler of any device, addressed by the device's handle: the core's implementation takes the
// public handle, a plug-in's its own. The application never frees it; it lives as long as its holder.
class SamplerInterface {
public:
    virtual ~SamplerInterface() = default;

    // Checks the configuration and stores it as the device's sampler configuration.
    virtual ResultVoid configure(DeviceHandle deviceHandle, SamplerConfiguration const& samplerConfiguration) = 0;
    // Starts sampling; states and data go to the notification object (none when null), each report
    // carrying applicationData unchanged.
    virtual ResultVoid start(DeviceHandle deviceHandle, SamplerNotify* samplerNotify, int64_t applicationData) = 0;
    virtual ResultSampleDataArray getData(DeviceHandle deviceHandle) = 0;
    virtual ResultVoid stop(DeviceHandle deviceHandle) = 0;
    virtual ResultSamplerState getState(DeviceHandle deviceHandle) = 0;
    // The error that the device's sampler last met, or success.
    virtual ResultVoid getLastError(DeviceHandle deviceHandle) = 0;
};

}  // namespace crv
