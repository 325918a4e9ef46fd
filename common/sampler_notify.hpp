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

    // Each delivery of a report is announced before its call: the plug-in calls deliveryBegins when it
    // takes the report off its queue, under the queue's lock, and deliveryEnds once notify has returned;
    // in between it calls notify for that report, once. An announced delivery may reach notify only after
    // a later report of the run (its final one included) has been delivered on another thread, so an
    // object that frees itself after the final report counts its deliveries here, not on entry to notify.
    // deliveryBegins runs under the plug-in's lock: it must only count (no lock, no wait, no call into the
    // plug-in). By default neither does anything.
    virtual void deliveryBegins() {}
    virtual void deliveryEnds() {}
};

}  // namespace crv
