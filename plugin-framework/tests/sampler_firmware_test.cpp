/*
 * Drives the sampler that lives in the drive, from the set-up objects written to it to the samples
 * read back from its buffers. The bench's drive model takes the writes, records each sample that
 * is due whenever its objects are read, and reports its progress in 0x5031. Two tests call the
 * set-up step directly and compare the writes; the others start real runs, in which samples are
 * fetched poll by poll until the run completes, is stopped or fails. Unless a test gives the bus
 * its own time, the model follows the real clock, so such tests check bounds or relations instead
 * of exact timing.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "sampler_fixture.hpp"

using namespace crv;
using namespace crv::test;
using S = SamplerState;

namespace {

class FirmwareSamplerTest : public ::testing::Test, public SamplerBench {
protected:
    // The writes to the drive as object=value/bits, in order. Writes to the enable object 0x5030
    // are left out because the tests check them separately in enableWrites.
    std::vector<std::string> setupWrites() {
        std::vector<std::string> out;
        for (auto const& w : bus.drives[1].writes) {
            if (w.rfind("0x5030", 0) != 0) out.push_back(w);
        }
        return out;
    }

    // Runs to the end and answers the values of every record, in order.
    std::vector<SampledValue> runToEnd(SamplerConfiguration const& c, std::vector<SampleData>* records = nullptr) {
        // The ASSERT macros return without a value and so cannot be used in a function that
        // returns one; a failure here is recorded and the function goes on.
        EXPECT_FALSE(configure(c).hasError());
        EXPECT_FALSE(start().hasError());
        EXPECT_EQ(waitForEnd(), S::Completed) << lastError().getError();
        std::vector<SampleData> const all = data();
        // The flat list of values loses the division into records, so a test that needs it can ask
        // for the records as well.
        if (records != nullptr) *records = all;
        std::vector<SampledValue> values;
        for (auto const& d : all) values.insert(values.end(), d.sampledValues.begin(), d.sampledValues.end());
        return values;
    }
};

}  // namespace

TEST_F(FirmwareSamplerTest, SetUpOfTheNewInterface) {
    SamplerConfiguration c = firmware({POSITION}, 2, 1998);  // N = 1000: buffers 0x5000-0x5003, 238 in the last
    c.startTrigger = {Cond::TC_SET, STATUSWORD, 3};
    c.preTriggerNumberOfSamples = 7;
    ASSERT_FALSE(configure(c).hasError());
    // Calls the set-up step directly instead of start, so that the writes can be compared without
    // a complete run.
    ASSERT_FALSE(host([](Sampler& s) { return s.startFirmwareImplementation(); }).hasError());
    // The period is in 1/32 ms: 2 ms gives 64. A source word holds the index in its upper half,
    // then the sub-index, and the length in bits in the lowest byte, hence 16 for the statusword
    // and 32 for the position. 1000 samples fill three buffers of 254 and leave 238 for the
    // fourth, so the end lies in 0x5003 at 238 and channel 0 uses 4 buffers from buffer 0.
    std::vector<std::string> const expected = {
        "0x5020:0x01=64/32",
        "0x5020:0x02=16/32",
        "0x5020:0x03=" + std::to_string((0x6041 << 16) | 16) + "/32",
        "0x5020:0x04=8/32",  // bit 3 as a mask
        "0x5020:0x06=22/32",
        "0x5020:0x07=" + std::to_string((0x5003 << 16) | 8) + "/32",
        "0x5020:0x08=238/32",
        "0x5020:0x0A=7/32",
        "0x5010:0x01=" + std::to_string((0x6064 << 16) | 32) + "/32",
        "0x5010:0x02=1000/32",
        "0x5010:0x03=0/32",
        "0x5010:0x04=1/32",
        "0x5010:0x05=0/32",
        "0x5010:0x06=4/32",
    };
    // Comparing the whole list also fixes the order of the writes and rules out additional ones.
    EXPECT_EQ(setupWrites(), expected);
    EXPECT_EQ(bus.fw.enableWrites, (std::vector<std::string>{"1"}));
    // Switching on again with the mask already there writes nothing.
    ASSERT_FALSE(host([](Sampler& s) { return s.activateFirmwareImplementation(true); }).hasError());
    EXPECT_EQ(bus.fw.enableWrites.size(), 1U);
    ASSERT_FALSE(host([](Sampler& s) { return s.activateFirmwareImplementation(false); }).hasError());
    EXPECT_EQ(bus.fw.enableWrites.back(), "0");
}

TEST_F(FirmwareSamplerTest, SetUpOfTheOldInterfaceWritesSmallValuesWith8Bits) {
    bus.fw.newInterface = false;
    // 300 samples fill one buffer of 254 and put 46 into a second. Channel 0 has 0x5000 and
    // 0x5001, channel 1 has 0x5002 and 0x5003, where the run ends.
    SamplerConfiguration c = firmware({POSITION, VELOCITY}, 1, 299);  // N = 300, B = 2
    c.startTrigger = {Cond::TC_GREATER, STATUSWORD, 3};
    ASSERT_FALSE(configure(c).hasError());
    ASSERT_FALSE(host([](Sampler& s) { return s.startFirmwareImplementation(); }).hasError());
    std::vector<std::string> const writes = setupWrites();
    // The width is part of the text that is compared, so a right value written with the wrong
    // number of bits is not found.
    auto has = [&](std::string const& w) { return std::find(writes.begin(), writes.end(), w) != writes.end(); };
    EXPECT_TRUE(has("0x5020:0x02=21/8"));
    EXPECT_TRUE(has("0x5020:0x04=3/32")) << "a value condition writes the value itself";
    EXPECT_TRUE(has("0x5020:0x06=22/8"));
    EXPECT_TRUE(has("0x5020:0x07=" + std::to_string((0x5003 << 16) | 8) + "/32"));
    EXPECT_TRUE(has("0x5020:0x08=46/32"));
    EXPECT_TRUE(has("0x5011:0x05=2/8")) << "channel 1 starts at buffer 0x5002";
    EXPECT_TRUE(has("0x5011:0x06=2/8"));
    // One enable bit per channel: 1 for channel 0 plus 2 for channel 1.
    EXPECT_EQ(bus.fw.enableWrites, (std::vector<std::string>{"3"}));
}

TEST_F(FirmwareSamplerTest, TwoChannelsAcrossBufferObjects) {
    // The drive samples on the bus's time, which only its reads move: however late the harvester's thread
    // runs, each poll finds a few new samples, never the whole run at once.
    BusTimeClock busTime;
    // From here on each read moves this clock instead of spinning, and the drive model takes its
    // arming time and its due samples from the same clock.
    bus.busTime = &busTime;
    // The reads of one sample take less bus time than the drive's 1 ms between samples: each poll catches up.
    bus.readCostUs = 200;
    std::vector<SampleData> records;
    std::vector<SampledValue> const values = runToEnd(firmware({TICKS, POSITION}, 1, 299), &records);
    // The clock is a local and is destroyed before the bench's bus, so the bus must let go of it
    // first, and before any ASSERT that could leave the test.
    bus.busTime = nullptr;
    ASSERT_EQ(values.size(), 600U);
    // Values alternate between the channels, sample by sample. The model counts its tick before it
    // records, so sample 0 holds tick 1.
    for (uint64_t i = 0; i < 300; ++i) {
        EXPECT_EQ(values[2 * i].collectTimeMsec, i);
        EXPECT_EQ(values[2 * i].value, static_cast<int64_t>(i + 1)) << "channel 0 is the drive's tick";
        EXPECT_EQ(values[2 * i + 1].collectTimeMsec, i);
    }
    // Channel 1 read its samples 255 to 300 from 0x5003.
    EXPECT_GT(bus.reads[OdIndex(0x5003, 46)], 0);
    // Sample 300 is the last: 299 / 254 = 1 puts it in the channel's second buffer and 299 % 254 +
    // 1 = 46 gives its sub-index. Nothing may be read beyond it.
    EXPECT_EQ(bus.reads[OdIndex(0x5003, 47)], 0);
    EXPECT_GT(records.size(), 1U) << "one record per poll";
    EXPECT_EQ(bus.fw.enable, 0U) << "switched off after the run";
}

TEST_F(FirmwareSamplerTest, PreTriggerSamplesPrecedeTheTrigger) {
    SamplerConfiguration c = firmware({TICKS}, 1, 19);  // 20 samples
    c.startTrigger = {Cond::TC_SET, STATUSWORD, 0};
    c.preTriggerNumberOfSamples = 5;
    int statusReads = 0;
    // The hook runs before the read is answered, so the 20th status read already finds the bit set
    // when the model catches up with its samples.
    bus.onRead = [&](OdIndex const& at) {
        // The drive's start condition is met after some polls of the status.
        if (at == OdIndex(0x5031, 0) && ++statusReads == 20) bus.drives[1].numbers[STATUSWORD] = 1;
    };
    std::vector<SampledValue> const values = runToEnd(c);
    ASSERT_EQ(values.size(), 20U);
    // Steps of one tick show that nothing is lost or doubled where the kept samples meet the
    // trigger. If it is met at tick 21, the run holds ticks 16 to 35.
    for (size_t i = 1; i < values.size(); ++i) EXPECT_EQ(values[i].value, values[i - 1].value + 1);
    EXPECT_GT(values.front().value, 1) << "the samples before the trigger were kept";
}

TEST_F(FirmwareSamplerTest, AnEarlyStopTriggerKeepsTheFirstSample) {
    // A read duration of 2 ms puts the stop check's offset beyond the time elapsed at its first check.
    bus.readCostUs = 2000;
    SamplerConfiguration c = firmware({TICKS}, 10, 990);  // 100 samples unless the stop trigger cuts it
    // This condition is met at the very first check, yet the run must still deliver the sample at
    // time 0.
    c.stopTrigger = {Cond::TC_TRUE, STATUSWORD, 0};
    std::vector<SampledValue> const values = runToEnd(c);
    ASSERT_EQ(values.size(), 1U);
    EXPECT_EQ(values[0].collectTimeMsec, 0U);
}

TEST_F(FirmwareSamplerTest, StopTriggerCutsTheRun) {
    SamplerConfiguration c = firmware({TICKS}, 2, 400);
    c.stopTrigger = {Cond::TC_GREATER, STATUSWORD, 0};
    int countReads = 0;
    // The hook is set before configure, so reads of the statusword made there count too. The drive
    // model's own look at its trigger source is not a bus read and does not count.
    bus.onRead = [&](OdIndex const& at) {
        if (at == STATUSWORD && ++countReads == 5) bus.drives[1].numbers[STATUSWORD] = 1;
    };
    std::vector<SampledValue> const values = runToEnd(c);
    EXPECT_GE(values.size(), 1U);
    // Uncut, the run would take 400 / 2 + 1 = 201 samples. Where exactly it is cut depends on real
    // time, so only the bounds are checked.
    EXPECT_LT(values.size(), 201U) << "the run ended before the duration allowed";
}

TEST_F(FirmwareSamplerTest, RepetitiveRunsRearmTheDrive) {
    SamplerConfiguration c = firmware({TICKS}, 1, 4);
    c.mode = SamplerMode::Repetitive;
    ASSERT_FALSE(configure(c).hasError());
    RecordingNotify notify;
    ASSERT_FALSE(start(&notify).hasError());
    // Waits until data of iteration 2 has arrived, for at most 5000 sleeps of 1 ms. Running out of
    // time is no failure in itself; the checks below decide.
    for (int i = 0; i < 5000; ++i) {
        auto const reports = notify.copy();
        uint64_t maxIteration = 0;
        for (auto const& r : reports) {
            for (auto const& d : r.data) maxIteration = std::max(maxIteration, d.iterationNumber);
        }
        if (maxIteration >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(stop().hasError());
    EXPECT_EQ(state(), S::Cancelled);
    EXPECT_EQ(bus.fw.enable, 0U);
    // Only reports without data are listed here, so the second Ready directly follows Running: the
    // cycle has ended and the drive is armed again.
    std::vector<S> const states = notify.states();
    ASSERT_GE(states.size(), 5U);
    EXPECT_EQ(states[0], S::Ready);
    EXPECT_EQ(states[1], S::Running);
    EXPECT_EQ(states[2], S::Ready);
    EXPECT_EQ(states.back(), S::Cancelled);
    EXPECT_GE(bus.fw.enableWrites.size(), 4U) << "switched off and on between the cycles";
    // The notify is a local and goes before the bench's bus, so the sampler that reports to it has
    // to go first.
    dropSampler();
}

TEST_F(FirmwareSamplerTest, AFailingBufferReadFailsTheRun) {
    // A limit of 0 makes the first read fail. Sub-index 3 of the first buffer is the third sample,
    // so two samples can still be read before it.
    bus.failAfterReads[OdIndex(0x5000, 3)] = 0;
    ASSERT_FALSE(configure(firmware({TICKS}, 1, 9)).hasError());
    ASSERT_FALSE(start().hasError());
    EXPECT_EQ(waitForEnd(), S::Failed);
    EXPECT_EQ(lastError().getErrorCode(), CrvErrorCode::CommunicationError);
    std::vector<SampleData> const delivered = data();
    size_t values = 0;
    for (auto const& d : delivered) values += d.sampledValues.size();
    EXPECT_LE(values, 2U) << "samples before the failing one may have been handed on";
}
