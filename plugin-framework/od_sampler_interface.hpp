#pragma once

#include <cstdint>

#include "common/callbacks.hpp"
#include "common/result.hpp"
#include "common/sampler_types.hpp"

namespace crv {

// The sampler of one device, owned by the device's bus hardware (which creates it on first use through
// IBusHardware::getSamplerInterface). The accessor's host-facing sampler forwards each call here after it
// has resolved the device handle. Owned through shared references to the implementing class, so the
// interface has no virtual destructor.
class OdSamplerInterface {
public:
    virtual ResultVoid configure(SamplerConfiguration const& samplerConfiguration) = 0;
    virtual ResultVoid start(SamplerNotify* samplerNotify, int64_t applicationData) = 0;
    virtual ResultSampleDataArray getData() = 0;
    virtual ResultVoid stop() = 0;
    virtual ResultSamplerState getState() = 0;
    virtual ResultVoid getLastError() = 0;

protected:
    ~OdSamplerInterface() = default;
};

}  // namespace crv
