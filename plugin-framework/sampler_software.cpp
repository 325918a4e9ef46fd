// The software sampler: the harvester reads every tracked object once per period and evaluates the
// triggers itself.
#include <spdlog/logger.h>

#include "plugin-framework/sampler_implementation.hpp"
#include "plugin-framework/sampler_misc.hpp"

namespace crv {

using Sampler = IBusHardware::OdSamplerImplementation;

// Reads the trigger object, then waits one period, until the condition holds; a failed read or an
// error from harvesterContinue ends the loop with that error.
ResultVoid Sampler::harvesterProcessReadyStateSoftware() {
    SamplerTrigger const& trigger = configuration.startTrigger;
    int64_t previous = 0;
    bool havePrevious = false;
    for (;;) {
        ResultInt const value = harvesterReadNumber(trigger.address);
        if (value.hasError()) return ResultVoid(value);
        // The first read has no predecessor, which the null pointer tells the check; a plain 0
        // would pass for a real earlier value.
        if (checkTriggerCondition(trigger.condition, trigger.value, value.getResult(),
                                  havePrevious ? &previous : nullptr)) {
            return ResultVoid();
        }
        ResultVoid const going = harvesterContinue(configuration.periodMilliseconds);
        if (going.hasError()) return going;
        previous = value.getResult();
        havePrevious = true;
    }
}

ResultVoid Sampler::harvesterCollectSampledValues(std::vector<SampledValue>& values, uint64_t t0) {
    ResultVoid const locked = harvesterLockRootAccessorLock();
    if (locked.hasError()) return locked;
    // Adopts the lock taken above, so the return on a failed read releases it too; it is held for
    // the whole pass over the addresses.
    std::unique_lock<RootAccessorLock> guard(rootAccessorLock, std::adopt_lock);
    for (OdIndex const& address : configuration.trackedAddresses) {
        uint64_t const before = now();
        ResultInt const read = busHardware.readNumber(deviceDescriptor, address);
        if (read.hasError()) return SamplerMisc::logAndReturnError(ResultVoid(read), logger);
        uint64_t const after = now();
        // The middle of the read in microseconds since t0, plus 500 so that the division rounds to
        // the nearest millisecond: a read from 1200 to 1800 gives 2000, hence 2 ms.
        uint64_t const middle = before + 500 - t0 + (after - before) / 2;
        values.push_back(SampledValue{read.getResult(), middle / 1000});
    }
    return ResultVoid();
}

ResultVoid Sampler::harvesterProcessRunningStateSoftware() {
    uint64_t const t0 = now();
    bool const hasEnd = configuration.durationMilliseconds != 0;
    uint64_t const end = t0 + static_cast<uint64_t>(configuration.durationMilliseconds) * 1000;
    uint64_t const period = static_cast<uint64_t>(configuration.periodMilliseconds) * 1000;
    uint64_t const readDuration = readNumberDuration;
    uint64_t const leadTime = readDuration / 2;
    SamplerTrigger const& stopTrigger = configuration.stopTrigger;

    std::vector<SampleData> list(1);
    list[0].iterationNumber = iterationNumber;
    bool done = false;
    uint64_t nominal = t0;
    uint64_t next = t0 + period;
    uint32_t wait = 0;
    int64_t previousStop = 0;
    bool havePreviousStop = false;

    for (;;) {
        uint64_t nominalMs = 0;
        if (readDuration > 1) nominalMs = (nominal - t0 + 500) / 1000;
        // nominalMs keeps the boundary of the sample about to be taken; nominal already moves on
        // to the following one.
        nominal = next;

        ResultVoid const going = harvesterContinue(wait);
        if (going.hasError()) return going;
        ResultVoid const collected = harvesterCollectSampledValues(list[0].sampledValues, t0);
        if (collected.hasError()) return collected;
        if (readDuration > 1) {
            for (SampledValue& value : list[0].sampledValues) {
                // The rounded, shortened wait can start a read early, so a time below the boundary
                // is raised to it; later times stay as measured.
                if (value.collectTimeMsec < nominalMs) value.collectTimeMsec = nominalMs;
            }
        }
        ResultVoid const handed = harvesterProcessData(list);
        if (handed.hasError()) return handed;
        if (done) return ResultVoid();

        // Checked after the sample was handed on, so the pass that ends the run still delivers its
        // values. TC_TRUE therefore yields exactly one sample.
        if (stopTrigger.condition != SamplerTriggerCondition::TC_FALSE) {
            if (stopTrigger.condition == SamplerTriggerCondition::TC_TRUE) return ResultVoid();
            ResultInt const value = harvesterReadNumber(stopTrigger.address);
            if (value.hasError()) return ResultVoid(value);
            if (checkTriggerCondition(stopTrigger.condition, stopTrigger.value, value.getResult(),
                                      havePreviousStop ? &previousStop : nullptr)) {
                return ResultVoid();
            }
            previousStop = value.getResult();
            havePreviousStop = true;
        }
        // next is still the coming sample's boundary here. With a duration of 10 ms and a period
        // of 5 ms, on schedule, samples fall at 0, 5 and 10 ms, the last with done set.
        if (hasEnd) done = end <= next;
        list[0].sampledValues.clear();

        uint64_t const current = now();
        if (current > next) {
            if (current - next < period) {
                wait = 0;
                next += period;
            } else {
                // Whole periods missed: they are skipped, and the next sample carries the last boundary.
                nominal = next + ((current - next) / period) * period;
                // With a period of 5 ms, next at 10 ms and current at 22 ms, nominal becomes 20 ms
                // and next 25 ms.
                next = nominal + period;
                if (hasEnd) done = end <= next;
                wait = 0;
            }
        } else {
            uint64_t const remaining = next - current;
            if (readDuration <= 1 || remaining == 0) {
                wait = static_cast<uint32_t>((remaining + 500) / 1000);
            } else {
                // Starts half a read early so that the read's middle meets the boundary: 4600 us
                // remaining and a lead of 400 us give 4 ms. The comparison keeps the unsigned
                // subtraction from wrapping.
                wait = leadTime > remaining ? 0 : static_cast<uint32_t>((remaining + 500 - leadTime) / 1000);
            }
            next += period;
        }
    }
}

}  // namespace crv
