// The test hook of the timer service: CORVANE_TEST_CLOCK_SCALE makes the service's clock run faster,
// with consistent time points. The variable is set before main, as a test host sets it before it loads
// the module.

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "common/comptr.hpp"
#include "common/usec_timers.hpp"
#include "core/platform/class_factory.hpp"
#include "core/platform/host_services.hpp"

namespace {

const bool scaleSet = [] { return ::setenv("CORVANE_TEST_CLOCK_SCALE", "100", 1) == 0; }();

#if defined(CORVANE_TEST_HOOKS)
TEST(ScaledClock, LongWaitsPassFastAndTimePointsStayConsistent) {
    ASSERT_TRUE(scaleSet);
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
