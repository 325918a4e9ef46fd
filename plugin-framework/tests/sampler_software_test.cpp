#include <gtest/gtest.h>

#include "sampler_fixture.hpp"

using namespace crv;
using namespace crv::test;

namespace {

class SoftwareSamplerTest : public ::testing::Test, public SamplerBench {
protected:
    SoftwareSamplerTest() {
        // Reads that take a little time, so that a measured read duration stamps samples with their
        // nominal times and starts their reads early.
        bus.readCostUs = 20;
        // The fake bus answers from memory and never blocks as a real bus does on its wire, so a real-time
        // harvester between whose samples nothing waits (a repetitive run of one-sample cycles) would own
        // its core: the test thread on that core, and the host lock it needs, would starve whenever the
        // other cores are busy too. The harvester's scheduling has a test of its own.
        Sampler::setFifoScheduling(false);
    }
    ~SoftwareSamplerTest() override { Sampler::setFifoScheduling(true); }

    std::vector<SampleData> runToEnd(SamplerConfiguration const& c) {
        EXPECT_FALSE(configure(c).hasError());
        EXPECT_FALSE(start().hasError());
        waitForEnd();
        return data();
    }
};

// Puts the bench's bus on a bus-time clock for the length of a test; the sampler goes before the clock.
class OnBusTime {
public:
    explicit OnBusTime(SamplerBench& owner) : bench(owner) { bench.bus.busTime = &clock; }
    ~OnBusTime() {
        bench.dropSampler();
        bench.bus.busTime = nullptr;
    }
    OnBusTime(OnBusTime const&) = delete;
    OnBusTime& operator=(OnBusTime const&) = delete;

    BusTimeClock clock;

private:
    SamplerBench& bench;
};

}  // namespace

TEST_F(SoftwareSamplerTest, DurationEndsTheRunAtItsLastBoundary) {
    // On bus time the harvester is never late, however loaded the machine: one sample at once, then one
    // at every boundary up to the first at or after the end, each stamped with its nominal time.
    OnBusTime const onBusTime(*this);
    for (uint32_t duration : {100u, 95u}) {
        SCOPED_TRACE(duration);
        std::vector<SampleData> const samples = runToEnd(software({POSITION, VELOCITY}, 10, duration));
        EXPECT_EQ(state(), SamplerState::Completed);
        EXPECT_FALSE(lastError().hasError());
        // One record per sample, the values in the order of the tracked addresses, all with one stamp.
        ASSERT_EQ(samples.size(), 11U);  // 0, 10, ..., 100 ms
        for (size_t i = 0; i < samples.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(samples[i].sampledValues.size(), 2U);
            EXPECT_EQ(samples[i].iterationNumber, 0U);
            for (SampledValue const& value : samples[i].sampledValues) EXPECT_EQ(value.collectTimeMsec, 10 * i);
            if (i > 0) {
                EXPECT_GT(samples[i].sampledValues[0].value, samples[i - 1].sampledValues[0].value);
            }
        }
    }
}

TEST_F(SoftwareSamplerTest, StopConditionsEndTheRun) {
    // TC_TRUE: exactly one sample.
    SamplerConfiguration once = software({POSITION}, 10, 0);
    once.stopTrigger = {Cond::TC_TRUE, STATUSWORD, 0};
    EXPECT_EQ(runToEnd(once).size(), 1U);
    EXPECT_EQ(state(), SamplerState::Completed);

    // A value condition: the sample after which the condition is first met is the last one.
    SamplerConfiguration until = software({POSITION}, 1, 0);
    until.stopTrigger = {Cond::TC_GREATER, STATUSWORD, 4};
    int positionReads = 0;
    bus.onRead = [&](OdIndex const& at) {
        // The first read is the measurement of configure.
        if (at == POSITION && ++positionReads == 1 + 4) bus.drives[1].numbers[STATUSWORD] = 5;
    };
    EXPECT_EQ(runToEnd(until).size(), 4U);
    EXPECT_EQ(state(), SamplerState::Completed);
}

TEST_F(SoftwareSamplerTest, RisingEdgeStartNeedsAReadThatFoundTheBitClear) {
    std::vector<int64_t> const statusSequence = {8, 8, 0, 0, 8, 8};
    int statusReads = 0;
    bus.onRead = [&](OdIndex const& at) {
        if (at == STATUSWORD) {
            bus.drives[1].numbers[STATUSWORD] = statusSequence[std::min<size_t>(statusReads, statusSequence.size() - 1)];
            ++statusReads;
        }
    };
    SamplerConfiguration c = software({POSITION}, 1, 0);
    c.startTrigger = {Cond::TC_RISING_EDGE, STATUSWORD, 3};
    c.stopTrigger = {Cond::TC_TRUE, VOLTAGE, 0};
    std::vector<SampleData> const samples = runToEnd(c);
    EXPECT_EQ(samples.size(), 1U);
    // Reads of the start address: 8 (no previous), 8, 0, 0, 8 (met).
    EXPECT_EQ(statusReads, 5);
}

TEST_F(SoftwareSamplerTest, MissedPeriodsAreSkippedNotCaughtUp) {
    int positionReads = 0;
    uint64_t runStart = 0;
    OnBusTime onBusTime(*this);
    bus.onRead = [&](OdIndex const& at) {
        if (at != POSITION) return;
        ++positionReads;
        uint64_t const now = onBusTime.clock.getRelativeTimeAsUsec();
        // The first read is the measurement of configure; the run's first read starts with the run.
        if (positionReads == 1 + 1) runStart = now;
        // The third sample (nominal 20 ms) holds the bus until 45 ms, two and a half periods late.
        if (positionReads == 1 + 3) onBusTime.clock.advance(runStart + 45000 - now);
    };
    std::vector<SampleData> const samples = runToEnd(software({POSITION}, 10, 100));
    EXPECT_EQ(state(), SamplerState::Completed);
    // The held sample is stamped at the middle of its read; the samples of 30 and 40 ms are skipped, not
    // caught up: the next one is taken at once (in the period of 40 ms, stamped when it was read) and the
    // run goes on at the boundaries.
    std::vector<uint64_t> stamps;
    for (SampleData const& s : samples) {
        ASSERT_EQ(s.sampledValues.size(), 1U);
        stamps.push_back(s.sampledValues[0].collectTimeMsec);
    }
    EXPECT_EQ(stamps, (std::vector<uint64_t>{0, 10, 23, 45, 50, 60, 70, 80, 90, 100}));
}

TEST_F(SoftwareSamplerTest, AFailedReadEndsTheRunWithoutItsSample) {
    bus.failAfterReads[VELOCITY] = 3 + 1;  // the measurement in configure reads it once
    std::vector<SampleData> const samples = runToEnd(software({POSITION, VELOCITY}, 1, 1000));
    EXPECT_EQ(state(), SamplerState::Failed);
    ResultVoid const error = lastError();
    EXPECT_EQ(error.getErrorCode(), CrvErrorCode::CommunicationError);
    EXPECT_EQ(error.getExErrorCode(), 7U);
    EXPECT_EQ(error.getError(), "The drive stopped answering");
    ASSERT_EQ(samples.size(), 3U);
    for (auto const& s : samples) EXPECT_EQ(s.sampledValues.size(), 2U);
    // A failed run may be started again.
    bus.failAfterReads.clear();
    SamplerConfiguration once = software({POSITION, VELOCITY}, 1, 0);
    once.stopTrigger = {Cond::TC_TRUE, STATUSWORD, 0};
    EXPECT_EQ(runToEnd(once).size(), 1U);
    EXPECT_EQ(state(), SamplerState::Completed);
}

TEST_F(SoftwareSamplerTest, RepetitiveRunsCountTheirCycles) {
    SamplerConfiguration c = software({POSITION}, 1, 0);
    c.mode = SamplerMode::Repetitive;
    c.stopTrigger = {Cond::TC_TRUE, STATUSWORD, 0};
    ASSERT_FALSE(configure(c).hasError());
    ASSERT_FALSE(start().hasError());
    std::vector<SampleData> collected;
    for (int round = 0; round < 2000 && collected.size() < 5; ++round) {
        std::vector<SampleData> const more = data();
        collected.insert(collected.end(), more.begin(), more.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(stop().hasError());
    EXPECT_EQ(state(), SamplerState::Cancelled);
    ASSERT_GE(collected.size(), 5U);
    for (size_t i = 0; i < collected.size(); ++i) EXPECT_EQ(collected[i].iterationNumber, i);
}

TEST_F(SoftwareSamplerTest, ContinuousRunsUntilStoppedAndDataAreHandedOutOnce) {
    SamplerConfiguration c = software({POSITION}, 1, 0);
    c.mode = SamplerMode::Continuous;
    ASSERT_FALSE(configure(c).hasError());
    ASSERT_FALSE(start().hasError());
    std::vector<SampleData> first;
    for (int round = 0; round < 2000 && first.empty(); ++round) {
        first = data();
        if (first.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(stop().hasError());
    std::vector<SampleData> const rest = data();
    EXPECT_TRUE(data().empty()) << "each record is handed out once";
    if (!rest.empty()) {
        EXPECT_GT(rest.front().sampledValues[0].value, first.back().sampledValues[0].value);
    }
    EXPECT_EQ(state(), SamplerState::Cancelled);
    EXPECT_EQ(lastError().getErrorCode(), CrvErrorCode::OperationAborted);
    EXPECT_EQ(lastError().getError(), "The operation has been aborted by a request from the application.");
}

TEST_F(SoftwareSamplerTest, FifoSchedulingIsAskedForAndDoneWithout) {
    SamplerConfiguration c = software({POSITION}, 1, 0);
    c.stopTrigger = {Cond::TC_TRUE, STATUSWORD, 0};
    Sampler::setFifoScheduling(false);
    runToEnd(c);
    EXPECT_FALSE(sampler().harvesterRunsWithFifo());
    Sampler::setFifoScheduling(true);
    // Granted or refused by the system, the run completes either way.
    runToEnd(c);
    EXPECT_EQ(state(), SamplerState::Completed);
    std::printf("FIFO priority %d for the harvester: %s\n", Sampler::HARVESTER_FIFO_PRIORITY,
                sampler().harvesterRunsWithFifo() ? "granted" : "refused");
}
