// The host's microsecond timers through the service object and its C functions.

#include <time.h>

#include <gtest/gtest.h>

#include "common/comptr.hpp"
#include "common/usec_timers.hpp"
#include "core/platform/class_factory.hpp"
#include "core/platform/host_services.hpp"
#include "core/platform/posix/services.hpp"

namespace {

using crv::ComPtr;
namespace posix = crv::platform::posix;

// Registration is repeated on every call, so a test can run alone or in any order. The object is
// returned without a fatal assertion, because ASSERT macros need a function returning void; each
// caller therefore checks the pointer with ASSERT_TRUE before using it.
ComPtr<IPosixMicrosecondTimers> createTimers() {
    crv::platform::registerHostServices();
    ComPtr<IPosixMicrosecondTimers> timers;
    EXPECT_EQ(CvGetClassObject(timers.out(), IID_IPosixMicrosecondTimers, nullptr), S_OK);
    return timers;
}

// This holds only while nothing else in the process keeps a timer object. The other tests keep
// theirs in local variables, which are released when the test returns.
TEST(UsecTimers, ClockFunctionsNeedAUseButPureComputationsDoNot) {
    // No timer object exists yet in this program, so the service is not in use.
    USEC_TIME_POINT point{5, 6};
    EXPECT_EQ(posix::getRelativeTimePoint(&point), CV_E_NOT_DEFINED);
    EXPECT_EQ(posix::startUsecTimer(&point, 1), CV_E_NOT_DEFINED);
    EXPECT_EQ(posix::isUsecTimerExpired(&point), CV_E_NOT_DEFINED);
    EXPECT_EQ(posix::sleepUsec(1), CV_E_NOT_DEFINED);
    EXPECT_EQ(posix::waitUsec(1), CV_E_NOT_DEFINED);
    // This function returns the time itself and has no status to report, so 0 stands for "not in
    // use".
    EXPECT_EQ(posix::getRelativeTimeAsUsec(), 0u);
    // Pure arithmetic on the argument: 5 * 1000000 + 6 = 5000006, with no clock involved.
    EXPECT_EQ(posix::castTimePointToUsec(&point), 5000006u);
    EXPECT_EQ(posix::dereferenceUsecTimers(), CV_E_NOT_DEFINED);

    {
        // The inner block matters: its end releases the object, and with it the use that the last
        // check expects to be gone.
        auto timers = createTimers();
        ASSERT_TRUE(timers);
        EXPECT_EQ(timers->getRelativeTimePoint(&point), S_OK);
        EXPECT_GT(timers->getRelativeTimeAsUsec(), 0u);
    }
    // The last object gave its use back.
    EXPECT_EQ(posix::getRelativeTimePoint(&point), CV_E_NOT_DEFINED);
}

TEST(UsecTimers, ElapsedTimeBorrowsAndRefusesAnEndBeforeTheStart) {
    auto timers = createTimers();
    ASSERT_TRUE(timers);
    struct Case {
        USEC_TIME_POINT start, end;
        uint64_t result;
        USEC_TIME_POINT elapsed;
    };
    // The first case borrows a second: 7.1 s - 5.9 s leaves 1 s and 200000 us. In the last two the
    // end is earlier, once by a single microsecond, and the result is 0 just as for equal points.
    const Case cases[] = {
        {{5, 900000}, {7, 100000}, 1200000, {1, 200000}},
        {{5, 100000}, {7, 900000}, 2800000, {2, 800000}},
        {{5, 100000}, {5, 100000}, 0, {0, 0}},
        {{7, 100000}, {5, 900000}, 0, {99, 99}},  // end before start: elapsed untouched
        {{5, 100001}, {5, 100000}, 0, {99, 99}},
    };
    for (const auto& c : cases) {
        // 99 is a marker: an untouched output is what tells an end before the start from a true
        // zero length.
        USEC_TIME_POINT elapsed{99, 99};
        EXPECT_EQ(timers->evalElapsedTimeUsec(&c.start, &c.end, &elapsed), c.result);
        EXPECT_EQ(elapsed.seconds, c.elapsed.seconds);
        EXPECT_EQ(elapsed.microseconds, c.elapsed.microseconds);
        EXPECT_EQ(timers->evalElapsedTimeUsec(&c.start, &c.end, nullptr), c.result);
    }
    USEC_TIME_POINT same{3, 4}, elapsed{9, 9};
    EXPECT_EQ(timers->evalElapsedTimeUsec(&same, &same, &elapsed), 0u);
    EXPECT_EQ(elapsed.seconds, 0u);
    EXPECT_EQ(elapsed.microseconds, 0u);
    EXPECT_EQ(timers->evalElapsedTimeUsec(nullptr, &same, &elapsed), 0u);
}

TEST(UsecTimers, TimersCarryIntoSecondsAndExpireAtTheirPoint) {
    auto timers = createTimers();
    ASSERT_TRUE(timers);
    USEC_TIME_POINT before{}, deadline{}, after{};
    ASSERT_EQ(timers->getRelativeTimePoint(&before), S_OK);
    ASSERT_EQ(timers->startUsecTimer(&deadline, 2500000), S_OK);
    ASSERT_EQ(timers->getRelativeTimePoint(&after), S_OK);
    // The sum must be carried into the seconds: 2.5 s after {10, 700000} is {13, 200000}, not {12,
    // 1200000}.
    EXPECT_LT(deadline.microseconds, 1000000u);
    // The service reads its clock somewhere between the two readings around the call, so the
    // deadline has to lie between each of them plus 2.5 s.
    const uint64_t at = timers->castTimePointToUsec(&deadline);
    EXPECT_GE(at, timers->castTimePointToUsec(&before) + 2500000);
    EXPECT_LE(at, timers->castTimePointToUsec(&after) + 2500000);
    EXPECT_EQ(timers->isUsecTimerExpired(&deadline), S_FALSE);

    // A point already passed, the present point, a point one microsecond ahead of a far future.
    EXPECT_EQ(timers->isUsecTimerExpired(&before), S_OK);
    USEC_TIME_POINT now{};
    ASSERT_EQ(timers->getRelativeTimePoint(&now), S_OK);
    EXPECT_EQ(timers->isUsecTimerExpired(&now), S_OK);
    // Only the seconds are raised, which keeps the microseconds below one million.
    USEC_TIME_POINT far{now.seconds + 1000, now.microseconds};
    EXPECT_EQ(timers->isUsecTimerExpired(&far), S_FALSE);
    EXPECT_EQ(timers->isUsecTimerExpired(nullptr), E_POINTER);
    EXPECT_EQ(timers->startUsecTimer(nullptr, 1), E_POINTER);
}

TEST(UsecTimers, SleepsAndWaitsEndOnlyAfterTheirTime) {
    auto timers = createTimers();
    ASSERT_TRUE(timers);
    // The waits use a quarter of each value, rounded down: 0, 249, 250, 1000 and 1625 us.
    for (uint32_t microseconds : {0u, 999u, 1000u, 4000u, 6500u}) {
        USEC_TIME_POINT start{}, end{};
        ASSERT_EQ(timers->getRelativeTimePoint(&start), S_OK);
        EXPECT_EQ(timers->sleepUsec(microseconds), S_OK);
        ASSERT_EQ(timers->getRelativeTimePoint(&end), S_OK);
        // Only the lower bound is checked, since the scheduler may wake a thread arbitrarily late.
        EXPECT_GE(timers->evalElapsedTimeUsec(&start, &end, nullptr), microseconds) << microseconds;

        ASSERT_EQ(timers->getRelativeTimePoint(&start), S_OK);
        EXPECT_EQ(timers->waitUsec(microseconds / 4), S_OK);
        ASSERT_EQ(timers->getRelativeTimePoint(&end), S_OK);
        EXPECT_GE(timers->evalElapsedTimeUsec(&start, &end, nullptr), microseconds / 4) << microseconds;
    }
    EXPECT_EQ(timers->posixUSleep(100), S_OK);
    EXPECT_EQ(timers->posixNanoSleep(100000), S_OK);
    // The length is signed: zero is a valid sleep, and a negative value is refused.
    EXPECT_EQ(timers->posixNanoSleep(0), S_OK);
    EXPECT_EQ(timers->posixNanoSleep(-1), E_INVALIDARG);
}

// Counts processor time of the calling thread alone, which stands still while it sleeps.
// Nanoseconds are cut to whole microseconds: 1 s and 2500999 ns give 1002500.
uint64_t threadCpuMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// A long wait sleeps for most of its time: the waiting thread uses a small part of a processor, however
// long a caller (or a peer that stretches the wait) makes it.
TEST(UsecTimers, ALongWaitSleepsInsteadOfSpinning) {
    auto timers = createTimers();
    ASSERT_TRUE(timers);
    constexpr uint32_t kWait = 300000;
    USEC_TIME_POINT start{}, end{};
    const uint64_t cpuBefore = threadCpuMicroseconds();
    ASSERT_EQ(timers->getRelativeTimePoint(&start), S_OK);
    EXPECT_EQ(timers->waitUsec(kWait), S_OK);
    ASSERT_EQ(timers->getRelativeTimePoint(&end), S_OK);
    const uint64_t cpuUsed = threadCpuMicroseconds() - cpuBefore;
    EXPECT_GE(timers->evalElapsedTimeUsec(&start, &end, nullptr), kWait);
    // The limit is 75000 us of processor time for a wait of 300000 us; a pure spin would use close
    // to the full length on an idle machine.
    EXPECT_LT(cpuUsed, kWait / 4) << "the wait kept the processor busy";
}

TEST(UsecTimers, TheFunctionsBoundByNameAreTheService) {
    auto timers = createTimers();
    ASSERT_TRUE(timers);
    CV_PROC function = nullptr;
    ASSERT_EQ(timers->GetFunction(&function, "getRelativeTimePoint"), S_OK);
    // The lookup yields an untyped function pointer, so the cast must repeat the real signature
    // exactly; calling through another type is undefined.
    auto getPoint = reinterpret_cast<int32_t (*)(USEC_TIME_POINT*)>(function);
    ASSERT_EQ(timers->GetFunction(&function, "castTimePointToUsec"), S_OK);
    auto cast = reinterpret_cast<uint64_t (*)(const USEC_TIME_POINT*)>(function);
    USEC_TIME_POINT first{}, second{};
    // The bound function takes no object. It works here because the timers object above holds the
    // service in use, so it must outlive these calls.
    ASSERT_EQ(getPoint(&first), S_OK);
    ASSERT_EQ(timers->getRelativeTimePoint(&second), S_OK);
    // Both readings must come from the same clock for this order to hold; they may be equal when
    // taken within one microsecond.
    EXPECT_LE(cast(&first), cast(&second));
}

}  // namespace
