#pragma once

// The POSIX host's services: their creators for the class-factory registry and the host's own use counts.

#include <cstdint>

#include "common/cvcom.hpp"
#include "common/usec_timers.hpp"

namespace crv::platform::posix {

int32_t createMicrosecondTimers(IUnknown*& object);
int32_t createNetworkAdapters(IUnknown*& object);
int32_t createSocket(IUnknown*& object);
int32_t createEthernetSocket(IUnknown*& object);

// Uses of the timer service: the clock-reading functions answer CV_E_NOT_DEFINED while there is none.
int32_t referenceUsecTimers();
int32_t dereferenceUsecTimers();

// Uses of raw Ethernet access (see core/platform/host_services.hpp).
int32_t referenceEthernetAPI();
int32_t dereferenceEthernetAPI();

// The timer functions that the service binds by name (common/usec_timers_api_cli.hpp gives their
// contract).
uint64_t castTimePointToUsec(const USEC_TIME_POINT* point);
int32_t startUsecTimer(USEC_TIME_POINT* point, uint32_t microseconds);
int32_t isUsecTimerExpired(const USEC_TIME_POINT* point);
int32_t getRelativeTimePoint(USEC_TIME_POINT* point);
uint64_t getRelativeTimeAsUsec();
uint64_t evalElapsedTimeUsec(const USEC_TIME_POINT* start, const USEC_TIME_POINT* end, USEC_TIME_POINT* elapsed);
int32_t sleepUsec(uint32_t microseconds);
int32_t waitUsec(uint32_t microseconds);
int32_t posixUSleep(uint32_t microseconds);
int32_t posixNanoSleep(int64_t nanoseconds);

// How fast the service's clock runs against real time: numerator / denominator times as fast, in lowest
// terms. 1/1, real time, is the only scale of a build without test hooks.
struct ClockScale {
    uint64_t numerator = 1;
    uint64_t denominator = 1;

    bool isRealTime() const { return numerator == denominator; }
    // The clock's time in a stretch of real time, and the real time a stretch of the clock's takes (both
    // rounded down, and the largest number where the exact one is larger).
    uint64_t clockOf(uint64_t real) const;
    uint64_t realOf(uint64_t clock) const;
};

// The text of the test hook's CORVANE_TEST_CLOCK_SCALE: a decimal factor from 0.001 to 1,000,000, digits
// with at most six after a point ("10", "0.1", "2.5"), nothing else (no sign, space or exponent). A
// factor below 1 slows the clock down. Answers false, and leaves `scale` alone, for any other text.
bool parseClockScale(const char* text, ClockScale& scale);

}  // namespace crv::platform::posix
