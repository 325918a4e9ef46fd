#pragma once

// Small helpers that the context, the state and mailbox functions and the SII functions share: the
// master's timers on the host's timer service (which the end of the process cuts short), the slave-number
// check and the filing of an error record of the calling thread.

#include <stdint.h>

#include "common/cvcom.hpp"
#include "common/usec_timers_api_cli.hpp"
#include "ethercat/src/master/context.hpp"
#include "ethercat/src/master/os/os_thread.hpp"
#include "ethercat/src/master/os/os_time.hpp"

namespace ecx_detail {

// Whether a wait may go on: its time is not up and the end of the process does not refuse it (a wait that
// the end caught ends as one whose time ran out).
inline bool timerRunning(const USEC_TIME_POINT* timer) {
    return endRefusesWaits() == 0 && isUsecTimerExpired(timer) == S_FALSE;
}

inline void startTimer(USEC_TIME_POINT* timer, int usec) {
    startUsecTimer(timer, static_cast<uint32_t>(usec > 0 ? usec : 0));
}

inline void fileError(ecx_context* context, uint16_t slave, uint16_t index, uint8_t subIndex, int32_t type,
                      const ec_errort& codes) {
    ec_errort error = codes;
    getCurrentTime(&error.time);
    error.slave = slave;
    error.index = index;
    error.subIndex = subIndex;
    error.errorType = type;
    error.threadKey = currentThreadId();
    ecx_pusherror(context, &error);
}

inline bool validSlave(const ecx_context* context, uint16_t slave) { return context != nullptr && slave < EC_MAXSLAVE; }

}  // namespace ecx_detail
