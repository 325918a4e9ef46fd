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
    // takes the report off its queue, under the queue's lock, and then deliver for that report, once. An
    // announced delivery may reach its call only after a later report of the run (its final one included)
    // has been delivered on another thread, so an object that frees itself after the final report counts
    // its deliveries from deliveryBegins to the end of deliver, not from the entry to notify.
    // deliveryBegins runs under the plug-in's lock: it must only count (no lock, no wait, no call into the
    // plug-in); by default it does nothing.
    virtual void deliveryBegins() {}
    // The call of an announced delivery: by default notify. An object that counts its deliveries ends the
    // delivery here, after notify and however notify ended, as its last touch of itself: the plug-in
    // touches the object no more once deliver has returned, so the rule above (free it once the final
    // report's notify has returned) holds for an object that keeps the default.
    virtual void deliver(ResultVoid const& lastError, SamplerState samplerState,
                         std::vector<SampleData> const& sampleDatas, int64_t applicationData) {
        notify(lastError, samplerState, sampleDatas, applicationData);
    }
};

}  // namespace crv
