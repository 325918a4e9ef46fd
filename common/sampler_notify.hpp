#pragma once

#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "common/sampler_types.hpp"

namespace crv {

// The application's receiver of sampler reports. The plug-in's sampler notification thread calls it,
// one report after another, with the sampler's last error, its state, the data and the application data
// given to start(). The application owns the object and keeps it alive until the sampler has stopped
// and delivered its last report; the arguments are valid during the call only.
class SamplerNotify {
public:
    virtual ~SamplerNotify() = default;
    virtual void notify(ResultVoid const& lastError, SamplerState samplerState,
                        std::vector<SampleData> const& sampleDatas, int64_t applicationData) = 0;
};

}  // namespace crv
