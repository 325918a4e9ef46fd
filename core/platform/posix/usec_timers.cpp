// The POSIX host's microsecond timers: CLOCK_MONOTONIC in microseconds.
//
// Test hook (builds with CORVANE_TEST_HOOKS only; production builds ignore it): the environment variable
// CORVANE_TEST_CLOCK_SCALE, a whole factor from 1 to 1,000,000 read once at the first use of the clock,
// makes the service's clock run that many times faster than real time. Time points stay consistent with
// each other (now = origin + real elapsed x factor), and sleepUsec, waitUsec, posixUSleep and
// posixNanoSleep return after 1/factor of the real time, so that code that takes all of its time from
// this service (every plug-in) runs its long waits fast under test.

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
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
    uint64_t factor = 1;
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
            char* end = nullptr;
            const unsigned long long factor = std::strtoull(text, &end, 10);
            if (end != text && *end == '\0' && factor >= 1 && factor <= 1000000) c.factor = factor;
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
    return c.factor == 1 ? real : c.origin + (real - c.origin) * c.factor;
}

// Sleeps for `nanoseconds` of the service's clock (real time / factor), resuming after signals.
int32_t sleepScaled(uint64_t nanoseconds) {
    nanoseconds /= serviceClock().factor;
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
    if (microseconds >= 1000) {
        // Sleep coarsely with margin for whole milliseconds, then spin so that the call ends on time.
        const uint32_t milliseconds = microseconds / 1000;
        const uint32_t coarse = milliseconds <= 3 ? milliseconds - 1 : milliseconds == 4 ? 3 : milliseconds;
        const int32_t status = sleepScaled(static_cast<uint64_t>(coarse) * 1000000u);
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
