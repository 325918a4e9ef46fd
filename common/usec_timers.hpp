#pragma once

// The host's microsecond-timer service as the plug-ins see it: the time-point record and the component
// interfaces. Plug-ins call the service as C functions (common/usec_timers_api_cli.hpp).

#include <cstdint>
#include <string>

#include "common/cvcom.hpp"
#include "common/result.hpp"

extern "C" {
// A point of the host's monotonic clock: the low 32 bits of its whole seconds and its microseconds
// (0 to 999,999).
typedef struct _USEC_TIME_POINT {
    uint32_t seconds;
    uint32_t microseconds;
} USEC_TIME_POINT;
}

// The timer service. Each operation is the C function of the same name.
struct IMicrosecondTimers : public IFunctionBinder {
    virtual uint64_t castTimePointToUsec(const USEC_TIME_POINT* point) = 0;
    virtual int32_t startUsecTimer(USEC_TIME_POINT* point, uint32_t microseconds) = 0;
    virtual int32_t isUsecTimerExpired(const USEC_TIME_POINT* point) = 0;
    virtual int32_t getRelativeTimePoint(USEC_TIME_POINT* point) = 0;
    virtual uint64_t getRelativeTimeAsUsec() = 0;
    virtual uint64_t evalElapsedTimeUsec(const USEC_TIME_POINT* start, const USEC_TIME_POINT* end,
                                         USEC_TIME_POINT* elapsed) = 0;
    virtual int32_t sleepUsec(uint32_t microseconds) = 0;
    virtual int32_t waitUsec(uint32_t microseconds) = 0;

protected:
    ~IMicrosecondTimers() = default;
};

// The POSIX host's timer service (IID_IPosixMicrosecondTimers): the same contract and two plain sleeps.
struct IPosixMicrosecondTimers : public IMicrosecondTimers {
    virtual int32_t posixUSleep(uint32_t microseconds) = 0;
    virtual int32_t posixNanoSleep(int64_t nanoseconds) = 0;

protected:
    ~IPosixMicrosecondTimers() = default;
};

namespace crv {

// Take and drop one reference on the plug-in's timer functions (referenceUsecTimers and
// dereferenceUsecTimers); a failure is errorReferencingUsecTimers(status, "initialize" or "finalize").
ResultVoid initializeUsecTimers();
ResultVoid finalizeUsecTimers();

// ResourceUnavailable with the status as extended code and the text "Failed to <verb> microsecond
// timers." followed by the status text; logged on "corvane_core".
ResultVoid errorReferencingUsecTimers(int32_t status, const std::string& verb);

}  // namespace crv
