// The test hook of the timer service with a factor below 1: CORVANE_TEST_CLOCK_SCALE=0.1 makes the
// service's clock run at a tenth of real time, so that its waits last ten times as long, with consistent
// time points. The variable is set before main, as a test host sets it before it loads the module.

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "common/comptr.hpp"
#include "common/usec_timers.hpp"
#include "core/platform/class_factory.hpp"
#include "core/platform/host_services.hpp"

namespace {

[[maybe_unused]] const bool scaleSet = [] { return ::setenv("CORVANE_TEST_CLOCK_SCALE", "0.1", 1) == 0; }();

uint64_t realMicrosecondsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

#if defined(CORVANE_TEST_HOOKS)
TEST(SlowedClock, WaitsLastTenTimesAsLongAndTimePointsStayConsistent) {
    crv::platform::registerHostServices();
    crv::ComPtr<IPosixMicrosecondTimers> timers;
    ASSERT_EQ(CvGetClassObject(timers.out(), IID_IPosixMicrosecondTimers, nullptr), S_OK);

    const auto realStart = std::chrono::steady_clock::now();
    USEC_TIME_POINT start{}, deadline{}, end{};
    ASSERT_EQ(timers->getRelativeTimePoint(&start), S_OK);
    ASSERT_EQ(timers->startUsecTimer(&deadline, 50000), S_OK);
    // 80 ms of the service's clock in sleeps of every kind, a timer that runs out meanwhile.
    const auto sleepStart = std::chrono::steady_clock::now();
    EXPECT_EQ(timers->sleepUsec(60000), S_OK);
    const uint64_t sleptReal = realMicrosecondsSince(sleepStart);
    EXPECT_EQ(timers->isUsecTimerExpired(&deadline), S_OK);
    EXPECT_EQ(timers->waitUsec(500), S_OK);
    EXPECT_EQ(timers->posixUSleep(9500), S_OK);
    EXPECT_EQ(timers->posixNanoSleep(10000000LL), S_OK);
    ASSERT_EQ(timers->getRelativeTimePoint(&end), S_OK);
    const uint64_t realElapsed = realMicrosecondsSince(realStart);

    const uint64_t elapsed = timers->evalElapsedTimeUsec(&start, &end, nullptr);
    EXPECT_GE(elapsed, 80000u);
    // The service's clock runs at a tenth of real time, never faster; a sleep of it lasts ten times its
    // length in real time at the least.
    EXPECT_LE(elapsed, realElapsed / 10 + 1);
    EXPECT_GE(sleptReal, 600000u);
    EXPECT_GE(realElapsed, 800000u);
    std::printf("80 ms of the slowed clock took %.3f s of real time\n", static_cast<double>(realElapsed) / 1e6);
}
#endif

}  // namespace
