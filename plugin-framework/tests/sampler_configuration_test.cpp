/*
 * Pins down which sampler configurations are accepted, which are refused and with what exact code
 * and text, and what a refusal leaves behind in the sampler's state and last error. The fixture
 * tests go through the bench's helpers, each of which takes the host lock, asks the bus for the
 * drive's sampler and calls it. No run takes place here: the one call of start is expected to be
 * refused. The last two tests need no bus, because they call static functions for trigger
 * conditions and error texts directly.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/logger.hpp"
#include "plugin-framework/sampler_misc.hpp"
#include "sampler_fixture.hpp"

using namespace crv;
using namespace crv::test;

namespace {

// GoogleTest builds a new fixture object for each test, so every test gets its own bus, drive,
// host lock and sampler, and changes to the bus do not leak into the next one.
class SamplerConfigurationTest : public ::testing::Test, public SamplerBench {};

// One row of the rule table: a change that is applied to a configuration which is valid without
// it, and the answer that configure must then give.
struct Rule {
    std::string name;
    std::function<void(SamplerConfiguration&)> change;
    CrvErrorCode code;
    std::string message;  // empty: accepted
    // Selects the base configuration: true for the software sampler, false for the one in the
    // drive.
    bool software = true;
};

}  // namespace

// The first two rows break several rules at once and expect only the message of the earliest,
// which fixes the order of the checks. All rows run on the same sampler, one after the other.
TEST_F(SamplerConfigurationTest, RulesAreCheckedInOrderWithTheirMessages) {
    auto const invalid = CrvErrorCode::InvalidArguments;
    // A run takes duration / period + 1 samples per channel, so 3047 ms at 1 ms is 3048 samples
    // and just fits. Two channels of 1525 make 3050 and are refused, while two of 1524 make
    // exactly 3048. Five channels of 509 are only 2545 samples, but a buffer holds 254, so each
    // channel needs 3 buffers and the 15 together exceed the 12 there are.
    std::vector<Rule> const rules = {
        {"version first", [](auto& c) { c.version = 0; c.periodMilliseconds = 0; c.trackedAddresses.clear(); }, invalid,
         "Unsupported version of the sampler configuration."},
        {"period before the rest", [](auto& c) { c.periodMilliseconds = 0; c.trackedAddresses.clear(); }, invalid,
         "Invalid period."},
        {"no launch condition", [](auto& c) { c.startTrigger.condition = Cond::TC_FALSE; }, invalid,
         "A launch condition is missing."},
        {"no addresses", [](auto& c) { c.trackedAddresses.clear(); }, invalid, "No tracking addresses specified."},
        {"13 addresses", [](auto& c) { c.trackedAddresses.assign(13, POSITION); }, invalid, "Too many tracking addresses."},
        {"12 addresses", [](auto& c) { c.trackedAddresses.assign(12, POSITION); }, CrvErrorCode::Success, ""},
        {"software without an end", [](auto& c) { c.durationMilliseconds = 0; }, invalid, "No conditions to end sampling."},
        {"software ends by stop TC_TRUE",
         [](auto& c) { c.durationMilliseconds = 0; c.stopTrigger = {Cond::TC_TRUE, STATUSWORD, 0}; },
         CrvErrorCode::Success, ""},
        {"continuous", [](auto& c) { c.mode = SamplerMode::Continuous; c.durationMilliseconds = 0; }, CrvErrorCode::Success, ""},
        {"continuous with a duration", [](auto& c) { c.mode = SamplerMode::Continuous; }, invalid,
         "Duration and stop condition are incompatible with Continuous mode."},
        {"continuous in firmware mode", [](auto& c) { c.mode = SamplerMode::Continuous; }, invalid,
         "Continuous sampling is not supported in firmware mode.", false},
        {"mode 3", [](auto& c) { c.mode = static_cast<SamplerMode>(3); }, invalid, "Invalid sampler mode (3)."},
        {"firmware without duration", [](auto& c) { c.durationMilliseconds = 0; }, invalid,
         "The duration is required to calculate the number of samples.", false},
        {"firmware 3048 samples", [](auto& c) { c.periodMilliseconds = 1; c.durationMilliseconds = 3047; },
         CrvErrorCode::Success, "", false},
        {"firmware 3049 samples", [](auto& c) { c.periodMilliseconds = 1; c.durationMilliseconds = 3048; }, invalid,
         "The amount of data exceeds the capacity of the available buffer.", false},
        {"firmware two channels of 1525",
         [](auto& c) { c.periodMilliseconds = 1; c.durationMilliseconds = 1524; c.trackedAddresses = {POSITION, VELOCITY}; },
         invalid, "The amount of data exceeds the capacity of the available buffer.", false},
        {"firmware two channels of 1524",
         [](auto& c) { c.periodMilliseconds = 1; c.durationMilliseconds = 1523; c.trackedAddresses = {POSITION, VELOCITY}; },
         CrvErrorCode::Success, "", false},
        {"firmware five channels need 15 buffers",
         [](auto& c) { c.periodMilliseconds = 1; c.durationMilliseconds = 508; c.trackedAddresses.assign(5, POSITION); },
         invalid, "The number of buffers required exceeds the number available.", false},
        {"invalid start condition", [](auto& c) { c.startTrigger = {static_cast<Cond>(5), STATUSWORD, 0}; }, invalid,
         "Invalid start trigger condition (5)."},
        {"bit 16 of a 16-bit object", [](auto& c) { c.startTrigger = {Cond::TC_SET, STATUSWORD, 16}; }, invalid,
         "Invalid bit number for start trigger 0x6041:0x00."},
        {"bit 15 of a 16-bit object", [](auto& c) { c.startTrigger = {Cond::TC_SET, STATUSWORD, 15}; },
         CrvErrorCode::Success, ""},
        {"REAL32 compared", [](auto& c) { c.startTrigger = {Cond::TC_GREATER, REAL, 1}; }, CrvErrorCode::Success, ""},
        {"UNSIGNED24 trigger", [](auto& c) { c.startTrigger = {Cond::TC_GREATER, SMALL, 1}; }, invalid,
         "The start trigger address 0x4022:0x00 is of an inapplicable data type."},
        {"INTEGER64 stop trigger", [](auto& c) { c.stopTrigger = {Cond::TC_EQUAL, WIDE, 1}; }, invalid,
         "The stop trigger address 0x4021:0x00 is of an inapplicable data type."},
        {"missing trigger object", [](auto& c) { c.startTrigger = {Cond::TC_EQUAL, OdIndex(0x3333, 0), 1}; },
         CrvErrorCode::ODDoesNotExist, "Failed to determine data type of start trigger 0x3333:0x00."},
        {"tracked INTEGER64", [](auto& c) { c.trackedAddresses = {POSITION, WIDE}; }, invalid,
         "Unsupported type (0015, length: 64) of tracked address 0x4021:0x00."},
        {"tracked string", [](auto& c) { c.trackedAddresses = {TEXT}; }, invalid,
         "Unsupported type (0009, length: 0) of tracked address 0x1008:0x00."},
        {"tracked UNSIGNED24, array and record members",
         [](auto& c) { c.trackedAddresses = {SMALL, VOLTAGE, RECORD_MEMBER}; }, CrvErrorCode::Success, ""},
        {"unreadable stop address is measured",
         [](auto& c) { c.stopTrigger = {Cond::TC_TRUE, OdIndex(0x3333, 0), 0}; }, CrvErrorCode::ODDoesNotExist,
         "Failed to measure the duration of a number read operation for the device " +
             DeviceId(SAMPLER_BUS, 1, "sampled drive").toString() + " with address 0x3333:0x00."},
    };
    for (Rule const& rule : rules) {
        SCOPED_TRACE(rule.name);
        // The base is built anew for every row, so a change never carries over into the next one.
        SamplerConfiguration c = rule.software ? software({POSITION}, 10, 100) : firmware({POSITION}, 10, 100);
        rule.change(c);
        ResultVoid const answer = configure(c);
        EXPECT_EQ(answer.getErrorCode(), rule.code);
        // Accepted rows leave the message empty, and their error text is not compared; the code
        // alone decides.
        if (!rule.message.empty()) {
            EXPECT_EQ(answer.getError(), rule.message);
        }
        // A refusal also undoes an earlier success: the row with 12 addresses leaves the sampler
        // Configured, and the refused row after it must bring it back to Unconfigured.
        EXPECT_EQ(state(), rule.code == CrvErrorCode::Success ? SamplerState::Configured : SamplerState::Unconfigured);
        // Each configure replaces the last error, so a success clears what the refused row before
        // it left there.
        EXPECT_EQ(lastError().getErrorCode(), rule.code);
    }
}

TEST_F(SamplerConfigurationTest, FirmwareModeNeedsTheDrivesSamplerObjects) {
    // Without the model the bus hands reads of 0x5000 to 0x5031 on to the plain fake drive, which
    // stands for firmware that has no sampler.
    bus.fw.present = false;
    ResultVoid const refused = configure(firmware({POSITION}, 10, 100));
    EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::OperationNotSupported);
    EXPECT_EQ(refused.getError(), "The sampler implementation is not supported by the device firmware.");
    // Software mode does not need them; the interface version is still asked and found old.
    ASSERT_FALSE(configure(software({POSITION}, 10, 100)).hasError());
}

TEST_F(SamplerConfigurationTest, AFailedConfigurationMakesTheOldOneUnstartable) {
    // A valid configuration comes first, so that the refusal of start below is due to the failed
    // second one and not to a sampler that was never configured.
    ASSERT_FALSE(configure(software({POSITION}, 10, 100)).hasError());
    SamplerConfiguration bad = software({POSITION}, 0, 100);
    EXPECT_TRUE(configure(bad).hasError());
    // The local variable hides the member function of the same name from its own initializer on,
    // so the call has to go through this.
    ResultVoid const start = this->start();
    EXPECT_EQ(start.getErrorCode(), CrvErrorCode::InvalidOperation);
    EXPECT_EQ(start.getError(), "The sampler is not configured.");
    // The refused start does not replace the last error: it still tells why configure failed.
    EXPECT_EQ(lastError().getError(), "Invalid period.");
}

TEST_F(SamplerConfigurationTest, OneSamplerPerConnectedDevice) {
    // Each call of sampler() asks the bus again, so equal addresses show that the bus keeps one
    // object per device instead of making a new one.
    Sampler* first = &sampler();
    EXPECT_EQ(first, &sampler());
    EXPECT_EQ(bus.samplerCount(), 1U);

    auto const bootloader = std::make_shared<DeviceDescriptor>(DeviceId(SAMPLER_BUS, 2, "in its bootloader"));
    bootloader->stateInfo.connectionState = DeviceConnectionStateInfo::ConnectedBootloader;
    // A pointer that is neither null nor valid, and is never dereferenced. Only with such a start
    // value does the last check prove that the refusal itself sets the pointer to null.
    OdSamplerInterface* none = reinterpret_cast<OdSamplerInterface*>(1);
    ResultVoid const refused = bus.getSamplerInterface(none, bootloader, &hostLock);
    EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(refused.getError(), "The device is not connected to the firmware.");
    EXPECT_EQ(none, nullptr);
}

TEST_F(SamplerConfigurationTest, InterfaceVersionDecidesTheWidthOfTheSmallSetUpValues) {
    // Both passes use the same sampler, so the second one also shows that configure determines the
    // version again: a result kept from the first pass would still say new.
    for (bool newInterface : {true, false}) {
        SCOPED_TRACE(newInterface);
        // The flag changes the structure words the drive model answers for sub-index 0xFF: arrays
        // of UNSIGNED32 for the new interface, records for the set-up objects of the old one.
        bus.fw.newInterface = newInterface;
        ASSERT_FALSE(configure(firmware({POSITION}, 10, 100)).hasError());
        // Both versions pass the availability check with their own object types.
        EXPECT_EQ(sampler().isFirmwareImplementationNewVersion(), newInterface);
    }
}

// Calls the condition check on its own, with the previous value given or missing, so each edge
// rule is tested without a run or any timing.
TEST(SamplerTriggerTest, ConditionsAnswerAsTheTableSays) {
    struct Case {
        Cond condition;
        // The bit number for the bitwise conditions, otherwise the threshold.
        uint32_t t;
        int64_t v;
        // The value before v. Empty means there is none yet, as at the first sample of a run.
        std::optional<int64_t> p;
        bool expected;
    };
    // Bit 3 is the value 8, so 8 has it set and 7 does not; 9 after 8 is no toggle because the bit
    // is set in both. Edge conditions without a previous value answer false. TC_ONE_EDGE with 2
    // accepts 5 to 8 but not 5 to 7, and with 0 it accepts the fall from 5 to 4 but not the rise
    // to 6. TC_MULTI_EDGE with 10 needs a change of more than 10 either way: 111 and 89 from 100
    // pass, 110 does not. An unknown condition is never met.
    std::vector<Case> const cases = {
        {Cond::TC_FALSE, 0, 1, 0, false},
        {Cond::TC_TRUE, 0, 0, std::nullopt, true},
        {Cond::TC_SET, 3, 8, std::nullopt, true},
        {Cond::TC_SET, 3, 7, std::nullopt, false},
        {Cond::TC_CLEAR, 3, 7, std::nullopt, true},
        {Cond::TC_RISING_EDGE, 3, 8, std::nullopt, false},
        {Cond::TC_RISING_EDGE, 3, 8, 0, true},
        {Cond::TC_RISING_EDGE, 3, 8, 8, false},
        {Cond::TC_FALLING_EDGE, 3, 0, 8, true},
        {Cond::TC_FALLING_EDGE, 3, 8, 0, false},
        {Cond::TC_BIT_TOGGLE, 3, 0, 8, true},
        {Cond::TC_BIT_TOGGLE, 3, 9, 8, false},
        {Cond::TC_GREATER, 10, 11, std::nullopt, true},
        {Cond::TC_GREATER, 10, -1, std::nullopt, false},
        {Cond::TC_GREATER_OR_EQUAL, 10, 10, std::nullopt, true},
        {Cond::TC_LESS, 10, 10, std::nullopt, false},
        {Cond::TC_LESS, 10, -5, std::nullopt, true},
        {Cond::TC_LESS_OR_EQUAL, 10, 10, std::nullopt, true},
        {Cond::TC_EQUAL, 10, 10, std::nullopt, true},
        {Cond::TC_NOT_EQUAL, 10, 10, std::nullopt, false},
        {Cond::TC_ONE_EDGE, 0, 4, 5, true},
        {Cond::TC_ONE_EDGE, 0, 6, 5, false},
        {Cond::TC_ONE_EDGE, 2, 8, 5, true},
        {Cond::TC_ONE_EDGE, 2, 7, 5, false},
        {Cond::TC_ONE_EDGE, 2, 8, std::nullopt, false},
        {Cond::TC_MULTI_EDGE, 10, 111, 100, true},
        {Cond::TC_MULTI_EDGE, 10, 89, 100, true},
        {Cond::TC_MULTI_EDGE, 10, 110, 100, false},
        {Cond::TC_MULTI_EDGE, 0xFFFFFFF6, 111, 100, true},  // -10 as a signed 32-bit threshold
        {static_cast<Cond>(5), 0, 0, 0, false},
    };
    for (Case const& c : cases) {
        // The previous value is not part of the trace: the three rising-edge rows with v=8 print
        // alike and can only be told apart by the expected answer.
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.condition) << " t=" << c.t << " v=" << c.v);
        // A missing previous value is passed as a null pointer, otherwise the pointer leads into
        // the row itself, which outlives the call.
        EXPECT_EQ(Sampler::checkTriggerCondition(c.condition, c.t, c.v, c.p ? &*c.p : nullptr), c.expected);
    }
}

TEST(SamplerMiscTest, StateNamesAndErrorForms) {
    EXPECT_EQ(SamplerMisc::castStateToString(SamplerState::Cancelled), "Cancelled");
    // A state without a name is printed as its number instead of failing.
    EXPECT_EQ(SamplerMisc::castStateToString(static_cast<SamplerState>(7)), "7");
    // An extended code appears, after a comma, only when the error has one: the first result
    // prints its code alone, the second one prints 200,5.
    EXPECT_EQ(SamplerMisc::formatError(ResultVoid(CrvErrorCode::InvalidArguments, "Invalid period.")),
              "(602) Invalid period.");
    EXPECT_EQ(SamplerMisc::formatError(ResultVoid(CrvErrorCode::CommunicationError, 5, "lost")), "(200,5) lost");
    ResultVoid const passed =
        SamplerMisc::logAndReturnInvalidArguments("bad", cvlog::Logger::getLogger(cvlog::CORVANE_TEST));
    EXPECT_EQ(passed.getErrorCode(), CrvErrorCode::InvalidArguments);
    // The helper passes the error on with no extended code, so formatError would print a single
    // number for it.
    EXPECT_EQ(passed.getExErrorCode(), 0U);
}
