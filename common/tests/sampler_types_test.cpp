/*
 * Pins the numbers, widths, defaults and copy behaviour of the sampler records, then drives a
 * sampler through its abstract interface. The first three tests use the types alone. In the last,
 * RecordingSampler stores what configure receives, and its start calls Receiver before returning,
 * which reduces the call to a tuple that the test compares.
 */
#include "common/sampler_interface.hpp"
#include "common/sampler_types.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace crv {
namespace {

TEST(SamplerTypes, EnumerationWidthsAndValues) {
    // Checked by the compiler, so a changed underlying type stops the build instead of failing a
    // run.
    static_assert(sizeof(SamplerState) == 4 && sizeof(SamplerMode) == 1 && sizeof(SamplerTriggerCondition) == 1);
    // The numbers are written out as literals because a reordered or inserted enumerator would
    // still compile and would show up only here.
    const std::pair<SamplerState, int> states[] = {
        {SamplerState::Unconfigured, 0}, {SamplerState::Configured, 1}, {SamplerState::Ready, 2},
        {SamplerState::Running, 3},      {SamplerState::Completed, 4},  {SamplerState::Failed, 5},
        {SamplerState::Cancelled, 6},
    };
    for (const auto& [state, value] : states) EXPECT_EQ(static_cast<int>(state), value);
    EXPECT_EQ(static_cast<int>(SamplerMode::Normal), 0);
    EXPECT_EQ(static_cast<int>(SamplerMode::Repetitive), 1);
    EXPECT_EQ(static_cast<int>(SamplerMode::Continuous), 2);
    using C = SamplerTriggerCondition;
    // The numbering has a gap: it jumps from 1 to 16 and then runs without a break to 28.
    const std::pair<C, int> conditions[] = {
        {C::TC_FALSE, 0},          {C::TC_TRUE, 1},       {C::TC_SET, 16},        {C::TC_CLEAR, 17},
        {C::TC_RISING_EDGE, 18},   {C::TC_FALLING_EDGE, 19}, {C::TC_BIT_TOGGLE, 20}, {C::TC_GREATER, 21},
        {C::TC_GREATER_OR_EQUAL, 22}, {C::TC_LESS, 23},   {C::TC_LESS_OR_EQUAL, 24}, {C::TC_EQUAL, 25},
        {C::TC_NOT_EQUAL, 26},     {C::TC_ONE_EDGE, 27},  {C::TC_MULTI_EDGE, 28},
    };
    for (const auto& [condition, value] : conditions) EXPECT_EQ(static_cast<int>(condition), value);
}

TEST(SamplerTypes, DefaultConfiguration) {
    // 16777216 is 0x1000000, the number a default record must carry in its version field below, so
    // the constant and the default cannot drift apart.
    EXPECT_EQ(SamplerConfiguration::SAMPLER_CONFIGURATION_VERSION, 16777216u);
    EXPECT_EQ(SamplerConfiguration::MAX_TRACKED_ADDRESSES, 12u);
    // A const object without an initialiser also guards the defaults: a new plain integer member
    // without one would not compile here, unless the type has a default constructor of its own.
    const SamplerConfiguration configuration;
    EXPECT_EQ(configuration.version, 0x1000000u);
    EXPECT_EQ(configuration.mode, SamplerMode::Normal);
    EXPECT_FALSE(configuration.usingSoftwareImplementation);
    EXPECT_FALSE(configuration.usingNewFWSamplerImplementation);
    EXPECT_EQ(configuration.periodMilliseconds, 0u);
    EXPECT_EQ(configuration.durationMilliseconds, 0u);
    EXPECT_EQ(configuration.preTriggerNumberOfSamples, 0u);
    for (const SamplerTrigger* trigger : {&configuration.startTrigger, &configuration.stopTrigger}) {
        EXPECT_EQ(trigger->condition, SamplerTriggerCondition::TC_FALSE);
        EXPECT_EQ(trigger->address, OdIndex(0, 0));
        EXPECT_EQ(trigger->value, 0u);
    }
    EXPECT_TRUE(configuration.trackedAddresses.empty());
    // The narrow fields keep the widths that cross the plug-in boundary.
    static_assert(std::is_same_v<decltype(SamplerConfiguration::periodMilliseconds), uint16_t>);
    // Sixteen bits limit the period and the pre-trigger count to 65,535, while the duration has 32
    // bits. Comparing types also catches a change of sign, which sizeof would miss.
    static_assert(std::is_same_v<decltype(SamplerConfiguration::preTriggerNumberOfSamples), uint16_t>);
    static_assert(std::is_same_v<decltype(SamplerConfiguration::durationMilliseconds), uint32_t>);
}

TEST(SamplerTypes, RecordsAreValuesThatCopyDeeply) {
    SampleData sample;
    EXPECT_EQ(sample.iterationNumber, 0u);
    sample.iterationNumber = 7;
    // The extremes need a signed 64-bit value and an unsigned 64-bit time; a narrower field would
    // be a narrowing conversion inside braces, which does not compile.
    sample.sampledValues = {{-1, 10}, {INT64_MAX, UINT64_MAX}};
    SampleData copy = sample;
    // The element is changed before the vector is cleared, since afterwards there is no element 0
    // to write. A copy sharing storage would show 99 or a size of 0.
    sample.sampledValues[0].value = 99;
    sample.sampledValues.clear();
    // ASSERT ends the test on a wrong size, so the indexing below cannot run past the end.
    ASSERT_EQ(copy.sampledValues.size(), 2u);
    EXPECT_EQ(copy.sampledValues[0].value, -1);
    EXPECT_EQ(copy.sampledValues[1].collectTimeMsec, UINT64_MAX);

    SamplerConfiguration configuration;
    configuration.trackedAddresses.assign(SamplerConfiguration::MAX_TRACKED_ADDRESSES, OdIndex(0x6064, 0));
    SamplerConfiguration other = configuration;
    // This entry comes on top of the 12 already there and goes to the source only; the copy must
    // still count 12.
    configuration.trackedAddresses.push_back(OdIndex(0x6041, 0));
    EXPECT_EQ(other.trackedAddresses.size(), SamplerConfiguration::MAX_TRACKED_ADDRESSES);
}

// The interface can be implemented and driven through its base; results carry the sampler's data.
class RecordingSampler : public SamplerInterface {
public:
    ResultVoid configure(DeviceHandle, SamplerConfiguration const& c) override {
        configured = c;
        return ResultVoid();
    }
    // The callback runs inside start, so a test can look at the receiver as soon as start returns.
    // A null notify skips the callback and still succeeds.
    ResultVoid start(DeviceHandle, SamplerNotify* notify, int64_t applicationData) override {
        if (notify) notify->notify(ResultVoid(), SamplerState::Running, data, applicationData);
        return ResultVoid();
    }
    ResultSampleDataArray getData(DeviceHandle) override { return ResultSampleDataArray(data); }
    // Fails on each call, which gives the test an error result to read back through the base.
    ResultVoid stop(DeviceHandle) override { return ResultVoid(CrvErrorCode::InvalidOperation, "not running"); }
    ResultSamplerState getState(DeviceHandle) override { return ResultSamplerState(SamplerState::Configured); }
    ResultVoid getLastError(DeviceHandle) override { return ResultVoid(); }

    SamplerConfiguration configured;
    // One sample with iteration number 1, holding the value 5 collected at time 6.
    std::vector<SampleData> data{SampleData{1, {{5, 6}}}};
};

// Keeps the sample count instead of the samples, so nothing here depends on how long the caller's
// vector lives. A second call overwrites the first.
class Receiver : public SamplerNotify {
public:
    void notify(ResultVoid const& lastError, SamplerState state, std::vector<SampleData> const& sampleDatas,
                int64_t applicationData) override {
        seen = {state, applicationData, sampleDatas.size(), lastError.hasError()};
    }
    std::tuple<SamplerState, int64_t, size_t, bool> seen{};
};

TEST(SamplerInterface, ImplementationsAreDrivenThroughTheBase) {
    RecordingSampler sampler;
    SamplerInterface& base = sampler;
    SamplerConfiguration configuration;
    configuration.periodMilliseconds = 10;
    EXPECT_FALSE(base.configure(DeviceHandle(), configuration).hasError());
    // Read from the concrete object, because the interface offers no way to get the stored
    // configuration back.
    EXPECT_EQ(sampler.configured.periodMilliseconds, 10u);
    Receiver receiver;
    EXPECT_FALSE(base.start(DeviceHandle(), &receiver, -5).hasError());
    // Running and the one sample come from start, -5 shows that the application data arrives with
    // its sign, and false follows from the empty ResultVoid.
    EXPECT_EQ(receiver.seen, std::make_tuple(SamplerState::Running, int64_t{-5}, size_t{1}, false));
    EXPECT_FALSE(base.start(DeviceHandle(), nullptr, 0).hasError());
    ResultSampleDataArray data = base.getData(DeviceHandle());
    ASSERT_EQ(data.getResult().size(), 1u);
    EXPECT_EQ(data.getResult()[0].sampledValues[0].collectTimeMsec, 6u);
    EXPECT_EQ(base.stop(DeviceHandle()).getErrorCode(), CrvErrorCode::InvalidOperation);
    EXPECT_EQ(base.getState(DeviceHandle()).getResult(), SamplerState::Configured);
}

}  // namespace
}  // namespace crv
