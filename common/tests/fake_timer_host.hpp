/*
 * Serves a monotonic clock and sleep functions by name through a reference-counted binder, and
 * publishes the address of the factory that creates it as hex text in the environment. A client
 * reads that text, calls the factory for a Timers object and asks it for each function pointer.
 * The clock functions all rest on nowUsec(), so time points, deadlines and differences share one
 * scale. The environment variable must be set before a client looks for the factory.
 */
#pragma once

// A stand-in for the host's microsecond-timer service, for tests of plug-in code that needs the host's
// clock. Include it in exactly one test source, build that program with ENABLE_EXPORTS (the client checks
// that the factory is an exported "CvGetClassObject") and call publishFakeTimerHost() before the code
// under test takes its timers reference.

#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <ctime>

#include "common/cvcom.hpp"
#include "common/usec_timers.hpp"

namespace crv::test::fake_host {

// Whole microseconds, rounded down: 2 s and 3,500 ns give 2,000,003.
inline uint64_t nowUsec() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

inline uint64_t castTimePointToUsec(const USEC_TIME_POINT* p) {
    // Widened before multiplying, since 5,000 s is already 5,000,000,000 us, more than 32 bits
    // hold.
    return static_cast<uint64_t>(p->seconds) * 1000000u + p->microseconds;
}
inline int32_t getRelativeTimePoint(USEC_TIME_POINT* p) {
    const uint64_t now = nowUsec();
    p->seconds = static_cast<uint32_t>(now / 1000000u);
    p->microseconds = static_cast<uint32_t>(now % 1000000u);
    return S_OK;
}
// Stores a deadline, not a start time. Adding before splitting carries into the seconds: 1,999,990
// + 20 becomes 2 s and 10 us.
inline int32_t startUsecTimer(USEC_TIME_POINT* p, uint32_t us) {
    const uint64_t at = nowUsec() + us;
    p->seconds = static_cast<uint32_t>(at / 1000000u);
    p->microseconds = static_cast<uint32_t>(at % 1000000u);
    return S_OK;
}
// The deadline itself counts as expired. S_FALSE is a success code too, so callers must compare
// with S_OK.
inline int32_t isUsecTimerExpired(const USEC_TIME_POINT* p) { return nowUsec() >= castTimePointToUsec(p) ? S_OK : S_FALSE; }
inline uint64_t getRelativeTimeAsUsec() { return nowUsec(); }
inline uint64_t evalElapsedTimeUsec(const USEC_TIME_POINT* a, const USEC_TIME_POINT* b, USEC_TIME_POINT*) {
    const uint64_t x = castTimePointToUsec(a), y = castTimePointToUsec(b);
    // An end before the start gives 0 instead of a huge wrapped unsigned value.
    return y > x ? y - x : 0;
}
inline int32_t posixNanoSleep(int64_t ns) {
    // nanosleep needs a nanosecond part below one second: 1,500,000,000 becomes 1 s and
    // 500,000,000 ns.
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ::nanosleep(&ts, nullptr);
    return S_OK;
}
inline int32_t sleepUsec(uint32_t us) { return posixNanoSleep(static_cast<int64_t>(us) * 1000); }
inline int32_t posixUSleep(uint32_t us) { return sleepUsec(us); }

// The timer service object: binds the functions above by name.
class Timers : public IFunctionBinder {
public:
    int32_t QueryInterface(const IID& iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!IsSameGUID(&iid, &IID_IUnknown) && !IsSameGUID(&iid, &IID_IFunctionBinder) &&
            !IsSameGUID(&iid, &IID_IPosixMicrosecondTimers)) {
            return E_NOINTERFACE;
        }
        AddRef();
        *object = static_cast<IFunctionBinder*>(this);
        return S_OK;
    }
    uint32_t AddRef() override { return __atomic_add_fetch(&count, 1, __ATOMIC_SEQ_CST); }
    uint32_t Release() override {
        const uint32_t left = __atomic_sub_fetch(&count, 1, __ATOMIC_SEQ_CST);
        if (left == 0) delete this;
        return left;
    }
    // Callers cast the pointer back before calling, so each function's signature must match what
    // the client expects under that name. "waitUsec" has no function of its own and gets
    // sleepUsec.
    int32_t GetFunction(CV_PROC* function, const char* name) override {
        if (function == nullptr || name == nullptr) return E_POINTER;
        *function = nullptr;
#define CV_FAKE_ROW(fn)                                         \
    if (std::strcmp(name, #fn) == 0) {                          \
        *function = reinterpret_cast<CV_PROC>(&fake_host::fn); \
        return S_OK;                                            \
    }
        CV_FAKE_ROW(castTimePointToUsec)
        CV_FAKE_ROW(startUsecTimer)
        CV_FAKE_ROW(isUsecTimerExpired)
        CV_FAKE_ROW(getRelativeTimePoint)
        CV_FAKE_ROW(getRelativeTimeAsUsec)
        CV_FAKE_ROW(evalElapsedTimeUsec)
        CV_FAKE_ROW(sleepUsec)
        CV_FAKE_ROW(posixUSleep)
        CV_FAKE_ROW(posixNanoSleep)
        if (std::strcmp(name, "waitUsec") == 0) {
            *function = reinterpret_cast<CV_PROC>(&fake_host::sleepUsec);
            return S_OK;
        }
#undef CV_FAKE_ROW
        return E_NOTIMPL;
    }

private:
    virtual ~Timers() = default;
    uint32_t count = 1;
};

}  // namespace crv::test::fake_host

// C linkage and default visibility keep the exported name exactly as written, which a lookup by
// symbol name depends on.
extern "C" __attribute__((visibility("default"))) int32_t CvGetClassObject(IUnknown*& object, const IID& iid,
                                                                          const std::shared_ptr<spdlog::logger>&) {
    object = nullptr;
    if (!IsSameGUID(&iid, &IID_IPosixMicrosecondTimers)) return E_NOINTERFACE;
    // A new object for every call; its initial count of 1 passes to the caller, hence no AddRef().
    object = new crv::test::fake_host::Timers();
    return S_OK;
}

namespace crv::test {

// Writes the fake factory's address into the environment, as the host does at start-up.
inline void publishFakeTimerHost() {
    char text[32];
    // Padded because the client accepts exactly sixteen digits.
    std::snprintf(text, sizeof text, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&CvGetClassObject)));
    ::setenv("CvGetClassObject", text, 1);
}

}  // namespace crv::test
