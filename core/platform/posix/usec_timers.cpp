// The POSIX host's microsecond timers: CLOCK_MONOTONIC in microseconds.
//
// Test hook (builds with CORVANE_TEST_HOOKS only; production builds ignore it): the environment variable
// CORVANE_TEST_CLOCK_SCALE, a factor from 0.001 to 1,000,000 read once at the first use of the clock
// (see parseClockScale), makes the service's clock run that many times as fast as real time. Time points
// stay consistent with each other (now = origin + real elapsed x factor), and sleepUsec, waitUsec,
// posixUSleep and posixNanoSleep return after 1/factor of the real time. Code that takes all of its time
// from this service (every plug-in) thus runs its long waits fast under test with a factor above 1, and
// with one below 1 gives a peer's answer that many times more real time before a time-out takes it for
// a lost one, however slow the machine.

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "core/platform/class_factory.hpp"
#include "core/platform/posix/services.hpp"

namespace crv::platform::posix {
namespace {

constexpr uint64_t kMicrosecondsPerSecond = 1000000;

struct Clock {
    ClockScale scale;
    uint64_t origin = 0;  // real microseconds at which the scaled clock starts
};

uint64_t realMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * kMicrosecondsPerSecond + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

const Clock& serviceClock() {
    static const Clock instance = [] {
        Clock c;
#if defined(CORVANE_TEST_HOOKS)
        if (const char* text = std::getenv("CORVANE_TEST_CLOCK_SCALE")) {
            (void)parseClockScale(text, c.scale);
        }
#endif
        c.origin = realMicroseconds();
        return c;
    }();
    return instance;
}

uint64_t nowMicroseconds() {
    const Clock& c = serviceClock();
    const uint64_t real = realMicroseconds();
    return c.scale.isRealTime() ? real : c.origin + c.scale.clockOf(real - c.origin);
}

// Sleeps for `nanoseconds` of real time, resuming after signals.
int32_t sleepReal(uint64_t nanoseconds) {
    timespec request{static_cast<time_t>(nanoseconds / 1000000000u), static_cast<long>(nanoseconds % 1000000000u)};
    if (request.tv_sec == 0 && request.tv_nsec == 0) {
        std::this_thread::yield();
        return S_OK;
    }
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0) {
        if (errno != EINTR) return cvStatusFromErrno(errno);
        request = remaining;
    }
    return S_OK;
}

// Sleeps for `nanoseconds` of the service's clock (real time / factor), resuming after signals.
int32_t sleepScaled(uint64_t nanoseconds) { return sleepReal(serviceClock().scale.realOf(nanoseconds)); }

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

std::mutex useLock;
uint64_t useCount = 0;
std::atomic<bool> inUse{false};

bool clockAvailable() { return inUse.load(std::memory_order_relaxed); }

USEC_TIME_POINT toTimePoint(uint64_t microseconds) {
    return USEC_TIME_POINT{static_cast<uint32_t>(microseconds / kMicrosecondsPerSecond),
                           static_cast<uint32_t>(microseconds % kMicrosecondsPerSecond)};
}

bool isBefore(const USEC_TIME_POINT& a, const USEC_TIME_POINT& b) {
    return a.seconds < b.seconds || (a.seconds == b.seconds && a.microseconds < b.microseconds);
}

// Spins until the clock has passed `deadline`.
void spinUntil(const USEC_TIME_POINT& deadline) {
    for (;;) {
        const USEC_TIME_POINT now = toTimePoint(nowMicroseconds());
        if (!isBefore(now, deadline)) return;
        pause();
    }
}

USEC_TIME_POINT deadlineAfter(uint32_t microseconds) { return toTimePoint(nowMicroseconds() + microseconds); }

}  // namespace

namespace {

// a * b / c rounded down, for b * c below 2^64 (so the remainder's product is); UINT64_MAX where the
// result would not fit.
uint64_t mulDiv(uint64_t a, uint64_t b, uint64_t c) {
    const uint64_t whole = a / c;
    const uint64_t part = a % c * b / c;
    if (whole != 0 && b > (UINT64_MAX - part) / whole) return UINT64_MAX;
    return whole * b + part;
}

}  // namespace

uint64_t ClockScale::clockOf(uint64_t real) const {
    return isRealTime() ? real : mulDiv(real, numerator, denominator);
}

uint64_t ClockScale::realOf(uint64_t clock) const {
    return isRealTime() ? clock : mulDiv(clock, denominator, numerator);
}

bool parseClockScale(const char* text, ClockScale& scale) {
    constexpr int kMostFractionDigits = 6;
    constexpr uint64_t kMostFactor = 1000000;
    constexpr uint64_t kLeastFactorInverse = 1000;  // 0.001
    if (text == nullptr) return false;
    uint64_t numerator = 0;
    uint64_t denominator = 1;
    bool digits = false;
    bool point = false;
    int fractionDigits = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '.') {
            if (point || !digits) return false;
            point = true;
            digits = false;
            continue;
        }
        if (*c < '0' || *c > '9') return false;
        digits = true;
        if (point && ++fractionDigits > kMostFractionDigits) return false;
        numerator = numerator * 10 + static_cast<uint64_t>(*c - '0');
        if (point) denominator *= 10;
        // Past the largest factor with the most fraction digits: too large whatever follows.
        if (numerator > kMostFactor * 1000000) return false;
    }
    if (!digits) return false;  // empty, or a point with no digit behind it
    if (numerator > kMostFactor * denominator || numerator * kLeastFactorInverse < denominator) return false;
    const uint64_t common = std::gcd(numerator, denominator);
    scale.numerator = numerator / common;
    scale.denominator = denominator / common;
    return true;
}

int32_t referenceUsecTimers() {
    std::lock_guard<std::mutex> lock(useLock);
    if (useCount == UINT64_MAX) return CV_E_TOO_MANY_REFS;
    if (useCount++ == 0) {
        serviceClock();  // reads the test scale once, before the first time point
        inUse = true;
    }
    return S_OK;
}

int32_t dereferenceUsecTimers() {
    std::lock_guard<std::mutex> lock(useLock);
    if (useCount == 0) return CV_E_NOT_DEFINED;
    if (--useCount == 0) inUse = false;
    return S_OK;
}

uint64_t castTimePointToUsec(const USEC_TIME_POINT* point) {
    if (point == nullptr) return 0;
    return static_cast<uint64_t>(point->seconds) * kMicrosecondsPerSecond + point->microseconds;
}

int32_t startUsecTimer(USEC_TIME_POINT* point, uint32_t microseconds) {
    if (point == nullptr) return E_POINTER;
    if (!clockAvailable()) return CV_E_NOT_DEFINED;
    *point = deadlineAfter(microseconds);
    return S_OK;
}

int32_t isUsecTimerExpired(const USEC_TIME_POINT* point) {
    if (point == nullptr) return E_POINTER;
    if (!clockAvailable()) return CV_E_NOT_DEFINED;
    return isBefore(toTimePoint(nowMicroseconds()), *point) ? S_FALSE : S_OK;
}

int32_t getRelativeTimePoint(USEC_TIME_POINT* point) {
    if (point == nullptr) return E_POINTER;
    if (!clockAvailable()) return CV_E_NOT_DEFINED;
    *point = toTimePoint(nowMicroseconds());
    return S_OK;
}

uint64_t getRelativeTimeAsUsec() { return clockAvailable() ? nowMicroseconds() : 0; }

uint64_t evalElapsedTimeUsec(const USEC_TIME_POINT* start, const USEC_TIME_POINT* end, USEC_TIME_POINT* elapsed) {
    if (start == nullptr || end == nullptr) return 0;
    if (start == end) {
        if (elapsed) *elapsed = USEC_TIME_POINT{0, 0};
        return 0;
    }
    if (isBefore(*end, *start)) return 0;
    uint32_t seconds = end->seconds - start->seconds;
    int64_t microseconds = static_cast<int64_t>(end->microseconds) - static_cast<int64_t>(start->microseconds);
    if (microseconds < 0) {
        seconds -= 1;
        microseconds += static_cast<int64_t>(kMicrosecondsPerSecond);
    }
    if (elapsed) *elapsed = USEC_TIME_POINT{seconds, static_cast<uint32_t>(microseconds)};
    return static_cast<uint64_t>(seconds) * kMicrosecondsPerSecond + static_cast<uint64_t>(microseconds);
}

int32_t sleepUsec(uint32_t microseconds) {
    if (!clockAvailable()) return CV_E_NOT_DEFINED;
    const USEC_TIME_POINT deadline = deadlineAfter(microseconds);
    // The real time the wait takes (its own length on a clock not scaled).
    const uint64_t real = serviceClock().scale.realOf(microseconds);
    if (real >= 1000) {
        // Sleep coarsely with margin for whole milliseconds of real time, then spin so that the call ends
        // on time: the spin lasts what the kernel's wake-up may cost, not a millisecond of a slowed clock.
        const uint64_t milliseconds = real / 1000;
        const uint64_t coarse = milliseconds <= 3 ? milliseconds - 1 : milliseconds == 4 ? 3 : milliseconds;
        const int32_t status = sleepReal(coarse * 1000000u);
        if (status < 0) return status;
    }
    spinUntil(deadline);
    return S_OK;
}

int32_t waitUsec(uint32_t microseconds) {
    if (!clockAvailable()) return CV_E_NOT_DEFINED;
    if (microseconds == 0) return S_OK;
    // A precise wait spins only for its last stretch: a long one sleeps first, as sleepUsec does, so that
    // a caller (or a peer that stretches the wait) never holds a processor busy for the whole time.
    return sleepUsec(microseconds);
}

int32_t posixUSleep(uint32_t microseconds) { return sleepScaled(static_cast<uint64_t>(microseconds) * 1000u); }

int32_t posixNanoSleep(int64_t nanoseconds) {
    if (nanoseconds < 0) return E_INVALIDARG;
    return sleepScaled(static_cast<uint64_t>(nanoseconds));
}

namespace {

const BindTableRow kTimerFunctions[] = {
    {reinterpret_cast<CV_PROC>(&castTimePointToUsec), "castTimePointToUsec"},
    {reinterpret_cast<CV_PROC>(&startUsecTimer), "startUsecTimer"},
    {reinterpret_cast<CV_PROC>(&isUsecTimerExpired), "isUsecTimerExpired"},
    {reinterpret_cast<CV_PROC>(&getRelativeTimePoint), "getRelativeTimePoint"},
    {reinterpret_cast<CV_PROC>(&getRelativeTimeAsUsec), "getRelativeTimeAsUsec"},
    {reinterpret_cast<CV_PROC>(&evalElapsedTimeUsec), "evalElapsedTimeUsec"},
    {reinterpret_cast<CV_PROC>(&sleepUsec), "sleepUsec"},
    {reinterpret_cast<CV_PROC>(&waitUsec), "waitUsec"},
    {reinterpret_cast<CV_PROC>(&posixUSleep), "posixUSleep"},
    {reinterpret_cast<CV_PROC>(&posixNanoSleep), "posixNanoSleep"},
};

// The timer service object; it holds one use of the service for its life.
class MicrosecondTimersImpl final
    : public InterfaceImplementationT<IPosixMicrosecondTimers, IID_IPosixMicrosecondTimers> {
public:
    MicrosecondTimersImpl() : useStatus_(posix::referenceUsecTimers()) {}
    ~MicrosecondTimersImpl() override {
        if (useStatus_ >= 0) posix::dereferenceUsecTimers();
    }
    int32_t useStatus() const { return useStatus_; }

    int32_t GetFunction(CV_PROC* function, const char* name) override {
        return lookupFunction(kTimerFunctions, sizeof kTimerFunctions / sizeof kTimerFunctions[0], function, name);
    }
    uint64_t castTimePointToUsec(const USEC_TIME_POINT* point) override { return posix::castTimePointToUsec(point); }
    int32_t startUsecTimer(USEC_TIME_POINT* point, uint32_t microseconds) override {
        return posix::startUsecTimer(point, microseconds);
    }
    int32_t isUsecTimerExpired(const USEC_TIME_POINT* point) override { return posix::isUsecTimerExpired(point); }
    int32_t getRelativeTimePoint(USEC_TIME_POINT* point) override { return posix::getRelativeTimePoint(point); }
    uint64_t getRelativeTimeAsUsec() override { return posix::getRelativeTimeAsUsec(); }
    uint64_t evalElapsedTimeUsec(const USEC_TIME_POINT* start, const USEC_TIME_POINT* end,
                                 USEC_TIME_POINT* elapsed) override {
        return posix::evalElapsedTimeUsec(start, end, elapsed);
    }
    int32_t sleepUsec(uint32_t microseconds) override { return posix::sleepUsec(microseconds); }
    int32_t waitUsec(uint32_t microseconds) override { return posix::waitUsec(microseconds); }
    int32_t posixUSleep(uint32_t microseconds) override { return posix::posixUSleep(microseconds); }
    int32_t posixNanoSleep(int64_t nanoseconds) override { return posix::posixNanoSleep(nanoseconds); }

protected:
    bool answersAlso(const IID& iid) const override {
        return IsSameGUID(&iid, &IID_IFunctionBinder) || IsSameGUID(&iid, &IID_IMicrosecondTimers);
    }

private:
    const int32_t useStatus_;
};

}  // namespace

int32_t createMicrosecondTimers(IUnknown*& object) {
    object = nullptr;
    auto* timers = new (std::nothrow) MicrosecondTimersImpl();
    if (timers == nullptr) return E_OUTOFMEMORY;
    const int32_t status = timers->useStatus();
    if (status < 0) {
        timers->Release();
        return status;
    }
    object = static_cast<IPosixMicrosecondTimers*>(timers);
    return S_OK;
}

}  // namespace crv::platform::posix
