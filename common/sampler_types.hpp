#pragma once

#include <cstdint>
#include <vector>

#include "common/od_index.hpp"

namespace crv {

// State of one device's sampler.
enum class SamplerState : int32_t {
    Unconfigured = 0,
    Configured = 1,
    Ready = 2,
    Running = 3,
    Completed = 4,
    Failed = 5,
    Cancelled = 6,
};

enum class SamplerMode : uint8_t {
    Normal = 0,
    Repetitive = 1,
    Continuous = 2,  // the software sampler only
};

// Start and stop conditions. For the bitwise conditions (TC_SET to TC_BIT_TOGGLE) the trigger value is
// the number of the bit; the comparisons and edges compare the object's value with the trigger value.
// The values 2 to 15 have no enumerator.
enum class SamplerTriggerCondition : uint8_t {
    TC_FALSE = 0,  // never true: no condition
    TC_TRUE = 1,
    TC_SET = 16,
    TC_CLEAR = 17,
    TC_RISING_EDGE = 18,
    TC_FALLING_EDGE = 19,
    TC_BIT_TOGGLE = 20,
    TC_GREATER = 21,
    TC_GREATER_OR_EQUAL = 22,
    TC_LESS = 23,
    TC_LESS_OR_EQUAL = 24,
    TC_EQUAL = 25,
    TC_NOT_EQUAL = 26,
    TC_ONE_EDGE = 27,
    TC_MULTI_EDGE = 28,
};

// A start or stop condition on one object.
struct SamplerTrigger {
    SamplerTriggerCondition condition = SamplerTriggerCondition::TC_FALSE;
    OdIndex address;
    uint32_t value = 0;
};

// What and how one device's sampler records.
struct SamplerConfiguration {
    static constexpr uint32_t SAMPLER_CONFIGURATION_VERSION = 0x1000000;
    static constexpr uint32_t MAX_TRACKED_ADDRESSES = 12;

    uint32_t version = SAMPLER_CONFIGURATION_VERSION;  // the only layout the sampler accepts
    SamplerMode mode = SamplerMode::Normal;
    bool usingSoftwareImplementation = false;      // true: the plug-in reads the objects one by one
    bool usingNewFWSamplerImplementation = false;  // determined from the drive at configuration
    uint16_t periodMilliseconds = 0;               // 0 is refused
    uint32_t durationMilliseconds = 0;             // 0: not limited in time
    uint16_t preTriggerNumberOfSamples = 0;
    SamplerTrigger startTrigger;  // TC_FALSE is refused
    SamplerTrigger stopTrigger;   // TC_FALSE: none
    std::vector<OdIndex> trackedAddresses;  // 1 to MAX_TRACKED_ADDRESSES, in the order of each sample
};

// One value of one tracked object and when it was collected.
struct SampledValue {
    int64_t value = 0;
    uint64_t collectTimeMsec = 0;
};

// One sampling iteration.
struct SampleData {
    uint64_t iterationNumber = 0;
    std::vector<SampledValue> sampledValues;
};

}  // namespace crv
