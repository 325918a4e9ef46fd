// The test hook of the timer service: CORVANE_TEST_CLOCK_SCALE makes the service's clock run faster,
// with consistent time points. The variable is set before main, as a test host sets it before it loads
// the module. Also the text of the factor and the scale's conversions (usec_timers_slowed_test.cpp runs a
// clock slowed down).

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include <gtest/gtest.h>

#include "common/comptr.hpp"
#include "common/usec_timers.hpp"
#include "core/platform/class_factory.hpp"
#include "core/platform/host_services.hpp"
#include "core/platform/posix/services.hpp"

namespace {

[[maybe_unused]] const bool scaleSet = [] { return ::setenv("CORVANE_TEST_CLOCK_SCALE", "100", 1) == 0; }();

using crv::platform::posix::ClockScale;
using crv::platform::posix::parseClockScale;

ClockScale scaleOf(const char* text) {
    ClockScale scale{7, 3};
    EXPECT_TRUE(parseClockScale(text, scale)) << text;
    return scale;
}

TEST(ClockScaleText, FactorsAboveAndBelowOneInLowestTerms) {
    const struct {
        const char* text;
        uint64_t numerator, denominator;
    } cases[] = {
        {"1", 1, 1},       {"10", 10, 1},        {"100", 100, 1},    {"1000000", 1000000, 1}, {"1.0", 1, 1},
        {"0.1", 1, 10},    {"0.10", 1, 10},      {"0.5", 1, 2},      {"2.5", 5, 2},           {"000.25", 1, 4},
        {"0.001", 1, 1000}, {"0.002", 1, 500},   {"999999.999999", 999999999999, 1000000},
    };
    for (const auto& c : cases) {
        const ClockScale scale = scaleOf(c.text);
        EXPECT_EQ(scale.numerator, c.numerator) << c.text;
        EXPECT_EQ(scale.denominator, c.denominator) << c.text;
    }
    EXPECT_TRUE(scaleOf("1").isRealTime());
    EXPECT_TRUE(scaleOf("1.000000").isRealTime());
    EXPECT_FALSE(scaleOf("0.1").isRealTime());
}

TEST(ClockScaleText, AnythingElseIsRefusedAndLeavesTheScaleAlone) {
    const char* const refused[] = {
        "",        ".",       "0",         "0.0",       "0.0009",     "0.000999", "1000000.000001", "1000001",
        "-1",      "+1",      "-0.1",      " 1",        "1 ",         "1\n",      "1.",             ".5",
        "1..0",    "1.2.3",   "1e3",       "0x10",      "0,1",        "1/10",     "0.1234567",      "one",
        "99999999999999999999999999",     "0.1s",
    };
    for (const char* text : refused) {
        ClockScale scale{7, 3};
        EXPECT_FALSE(parseClockScale(text, scale)) << '"' << text << '"';
        EXPECT_EQ(scale.numerator, 7u) << text;
        EXPECT_EQ(scale.denominator, 3u) << text;
    }
    ClockScale scale{7, 3};
    EXPECT_FALSE(parseClockScale(nullptr, scale));
    EXPECT_EQ(scale.numerator, 7u);
}

TEST(ClockScale, ConvertsBetweenTheClockAndRealTime) {
    const ClockScale real{1, 1};
    EXPECT_EQ(real.clockOf(UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(real.realOf(123456789), 123456789u);

    const ClockScale slow = scaleOf("0.1");
    EXPECT_EQ(slow.clockOf(1000), 100u);
    EXPECT_EQ(slow.clockOf(1009), 100u);  // rounded down: the clock never runs ahead
    EXPECT_EQ(slow.realOf(200000), 2000000u);
    EXPECT_EQ(slow.realOf(UINT64_MAX / 5), UINT64_MAX);  // too long to say: as long as can be

    const ClockScale fast = scaleOf("100");
    EXPECT_EQ(fast.clockOf(3), 300u);
    EXPECT_EQ(fast.realOf(299), 2u);
    EXPECT_EQ(fast.clockOf(UINT64_MAX / 10), UINT64_MAX);

    const ClockScale odd = scaleOf("2.5");
    EXPECT_EQ(odd.clockOf(4), 10u);
    EXPECT_EQ(odd.clockOf(5), 12u);
    EXPECT_EQ(odd.realOf(10), 4u);
    // Large numbers keep their precision: the product is never formed in full.
    const uint64_t large = 7000000000000000000ULL;
    EXPECT_EQ(odd.realOf(large), 2800000000000000000ULL);
    EXPECT_EQ(scaleOf("0.002").realOf(large / 1000), large / 1000 * 500);
    EXPECT_EQ(scaleOf("999999.999999").clockOf(1000000), 999999999999u);
}

#if defined(CORVANE_TEST_HOOKS)
TEST(ScaledClock, LongWaitsPassFastAndTimePointsStayConsistent) {
    crv::platform::registerHostServices();
    crv::ComPtr<IPosixMicrosecondTimers> timers;
    ASSERT_EQ(CvGetClassObject(timers.out(), IID_IPosixMicrosecondTimers, nullptr), S_OK);

    const auto realStart = std::chrono::steady_clock::now();
    USEC_TIME_POINT start{}, deadline{}, end{};
    ASSERT_EQ(timers->getRelativeTimePoint(&start), S_OK);
    ASSERT_EQ(timers->startUsecTimer(&deadline, 3000000), S_OK);
    EXPECT_EQ(timers->isUsecTimerExpired(&deadline), S_FALSE);
    // Ten seconds of the service's clock: sleeps of both kinds and a timer that runs out meanwhile.
    EXPECT_EQ(timers->sleepUsec(4000000), S_OK);
    EXPECT_EQ(timers->isUsecTimerExpired(&deadline), S_OK);
    EXPECT_EQ(timers->posixUSleep(3000000), S_OK);
    EXPECT_EQ(timers->posixNanoSleep(3000000000LL), S_OK);
    ASSERT_EQ(timers->getRelativeTimePoint(&end), S_OK);
    const auto realElapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - realStart)
                                 .count();

    const uint64_t elapsed = timers->evalElapsedTimeUsec(&start, &end, nullptr);
    EXPECT_GE(elapsed, 10000000u);
    // The service's clock runs 100 times as fast as the real one, never faster.
    EXPECT_LE(elapsed, static_cast<uint64_t>(realElapsed) * 100 + 100);
    std::printf("10 s of the scaled clock took %.3f s of real time\n", realElapsed / 1e6);
    // The sleeps passed faster than they would on an unscaled clock, which needs all of the 10 s; the
    // bound leaves a loaded machine every moment short of that.
    EXPECT_LT(static_cast<uint64_t>(realElapsed), elapsed);
}
#endif

}  // namespace
