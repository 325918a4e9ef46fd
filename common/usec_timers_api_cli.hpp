#pragma once

// The host's microsecond timers as C functions of the plug-in. Each function jumps through a pointer that
// is bound by name from the host's timer service while the timer group is referenced
// (referenceUsecTimers ... dereferenceUsecTimers). Unbound, the functions answer CV_E_NOT_DEFINED (0 for
// those that return a time).

#include <cstdint>

#include "common/usec_timers.hpp"

extern "C" {
// Takes one reference on the timer group; the first binds it from the host (IID_IPosixMicrosecondTimers).
CV_EXPORT int32_t referenceUsecTimers(void);
// Drops one reference; the last clears the functions. CV_E_NOT_DEFINED when the group is not bound.
CV_EXPORT int32_t dereferenceUsecTimers(void);

// Seconds x 1,000,000 + microseconds.
CV_EXPORT uint64_t castTimePointToUsec(const USEC_TIME_POINT* point);
// point := now + microseconds.
CV_EXPORT int32_t startUsecTimer(USEC_TIME_POINT* point, uint32_t microseconds);
// S_OK once the point has passed, S_FALSE before.
CV_EXPORT int32_t isUsecTimerExpired(const USEC_TIME_POINT* point);
// point := now.
CV_EXPORT int32_t getRelativeTimePoint(USEC_TIME_POINT* point);
// Now in microseconds; 0 on failure.
CV_EXPORT uint64_t getRelativeTimeAsUsec(void);
// Microseconds from start to end (0 when end is before start); `elapsed` may be null.
CV_EXPORT uint64_t evalElapsedTimeUsec(const USEC_TIME_POINT* start, const USEC_TIME_POINT* end,
                                       USEC_TIME_POINT* elapsed);
// Sleeps coarsely, then spins so that it ends on time.
CV_EXPORT int32_t sleepUsec(uint32_t microseconds);
// Busy wait.
CV_EXPORT int32_t waitUsec(uint32_t microseconds);
// Plain sleeps of the POSIX host.
CV_EXPORT int32_t posixUSleep(uint32_t microseconds);
CV_EXPORT int32_t posixNanoSleep(int64_t nanoseconds);
}
