/*
 * Lets a plug-in call the host's timer service as plain C functions. A table pairs function
 * pointers with names, referenceUsecTimers passes it to FunctionBinder, and the wrappers forward
 * through the pointers. While its pointer is null, a wrapper returns CV_E_NOT_DEFINED, or 0 if its
 * result is a uint64_t, so take a reference first.
 */
#include "common/usec_timers_api_cli.hpp"

#include "common/function_binder.hpp"

namespace platform::any {

// These signatures must match the interface by hand, because the cast in the table hides a
// mismatch from the compiler.
uint64_t (*pfncastTimePointToUsec)(const USEC_TIME_POINT*) = nullptr;
int32_t (*pfnstartUsecTimer)(USEC_TIME_POINT*, uint32_t) = nullptr;
int32_t (*pfnisUsecTimerExpired)(const USEC_TIME_POINT*) = nullptr;
int32_t (*pfngetRelativeTimePoint)(USEC_TIME_POINT*) = nullptr;
uint64_t (*pfngetRelativeTimeAsUsec)() = nullptr;
uint64_t (*pfnevalElapsedTimeUsec)(const USEC_TIME_POINT*, const USEC_TIME_POINT*, USEC_TIME_POINT*) = nullptr;
int32_t (*pfnsleepUsec)(uint32_t) = nullptr;
int32_t (*pfnwaitUsec)(uint32_t) = nullptr;
int32_t (*pfnposixUSleep)(uint32_t) = nullptr;
int32_t (*pfnposixNanoSleep)(int64_t) = nullptr;

// Builds the slot and the name from one token: startUsecTimer gives the address of
// pfnstartUsecTimer and "startUsecTimer". A misspelt name finds no pointer and does not compile.
#define CV_BIND_ROW(name) {reinterpret_cast<CV_PROC*>(&pfn##name), #name}
bind_functions usecTimersFunctions[] = {
    CV_BIND_ROW(castTimePointToUsec), CV_BIND_ROW(startUsecTimer),   CV_BIND_ROW(isUsecTimerExpired),
    CV_BIND_ROW(getRelativeTimePoint), CV_BIND_ROW(getRelativeTimeAsUsec), CV_BIND_ROW(evalElapsedTimeUsec),
    CV_BIND_ROW(sleepUsec),           CV_BIND_ROW(waitUsec),         CV_BIND_ROW(posixUSleep),
    CV_BIND_ROW(posixNanoSleep),
};
#undef CV_BIND_ROW

// The count is computed from the array, now 10, so an added row is included by itself.
functions_binding usecTimersBinding = {usecTimersFunctions, sizeof usecTimersFunctions / sizeof usecTimersFunctions[0],
                                       0, nullptr};

}  // namespace platform::any

using namespace platform::any;

extern "C" {

// Asks for the POSIX interface because the table includes the two plain sleeps, which
// IMicrosecondTimers lacks.
int32_t referenceUsecTimers(void) { return FunctionBinder::Reference(usecTimersBinding, IID_IPosixMicrosecondTimers); }

int32_t dereferenceUsecTimers(void) {
    const int32_t status = FunctionBinder::Unbind(usecTimersBinding);
    return status == E_INVALIDARG ? CV_E_NOT_DEFINED : status;
}

uint64_t castTimePointToUsec(const USEC_TIME_POINT* point) {
    // The pointer is read once, so the null test and the call use the same value. The other
    // wrappers do likewise.
    auto function = pfncastTimePointToUsec;
    return function ? function(point) : 0;
}

int32_t startUsecTimer(USEC_TIME_POINT* point, uint32_t microseconds) {
    auto function = pfnstartUsecTimer;
    return function ? function(point, microseconds) : CV_E_NOT_DEFINED;
}

int32_t isUsecTimerExpired(const USEC_TIME_POINT* point) {
    auto function = pfnisUsecTimerExpired;
    return function ? function(point) : CV_E_NOT_DEFINED;
}

int32_t getRelativeTimePoint(USEC_TIME_POINT* point) {
    auto function = pfngetRelativeTimePoint;
    return function ? function(point) : CV_E_NOT_DEFINED;
}

uint64_t getRelativeTimeAsUsec(void) {
    auto function = pfngetRelativeTimeAsUsec;
    return function ? function() : 0;
}

uint64_t evalElapsedTimeUsec(const USEC_TIME_POINT* start, const USEC_TIME_POINT* end, USEC_TIME_POINT* elapsed) {
    auto function = pfnevalElapsedTimeUsec;
    // Without a binding elapsed is not written and keeps its old contents.
    return function ? function(start, end, elapsed) : 0;
}

int32_t sleepUsec(uint32_t microseconds) {
    auto function = pfnsleepUsec;
    return function ? function(microseconds) : CV_E_NOT_DEFINED;
}

int32_t waitUsec(uint32_t microseconds) {
    auto function = pfnwaitUsec;
    return function ? function(microseconds) : CV_E_NOT_DEFINED;
}

int32_t posixUSleep(uint32_t microseconds) {
    auto function = pfnposixUSleep;
    return function ? function(microseconds) : CV_E_NOT_DEFINED;
}

// The 32-bit microsecond arguments above end at about 71 minutes; this signed 64-bit count reaches
// further.
int32_t posixNanoSleep(int64_t nanoseconds) {
    auto function = pfnposixNanoSleep;
    return function ? function(nanoseconds) : CV_E_NOT_DEFINED;
}
}
