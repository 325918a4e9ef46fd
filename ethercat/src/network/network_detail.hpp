#pragma once

// Small helpers shared by the network runtime's source files: time budgets on the framework clock (the
// host's monotonic timer service, sped up by the test clock) and the sleeps the runtime waits with.
//
// Once the end of the process has begun (common/process_end.hpp) these refuse to wait for every thread but
// the process-data thread (endRefusesWaits of the master's OS port): a pause is not slept, a sleep under
// way ends at its next look, and a time budget counts as spent. A loop of the runtime or of the bus
// hardware over it thus ends at its next step with the error of a wait that ran out, and the bus hardware
// answers it as stopped by the end.

#include <algorithm>
#include <cstdint>

#include "ethercat/src/master/os/os_thread.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace rt {
namespace detail {

// Whether the calling thread's waits are refused: the end of the process has begun.
inline bool endRefusesWaits() { return ::endRefusesWaits() != 0; }

inline uint64_t nowUsec() { return crv::frameworkClock().getRelativeTimeAsUsec(); }

// Sleeps in slices of at most END_LOOK_USEC, so that an end that begins meanwhile cuts the sleep short:
// true when the whole time passed, false when the end refused it.
inline bool sleepUsec(uint64_t usec) {
    while (usec > 0) {
        if (endRefusesWaits()) return false;
        uint64_t const piece = std::min<uint64_t>(usec, crv::IFrameworkClock::END_LOOK_USEC);
        crv::frameworkClock().sleepUsec(piece);
        usec -= piece;
    }
    return !endRefusesWaits();
}

// The sleep of the operational thread: in the kernel until the deadline, so that its processor serves the
// other threads meanwhile (the thread runs at real-time priority). The framework clock's sleep until a
// deadline does not look at the end of the process, so the cycle goes on through it.
inline void sleepUntilUsec(uint64_t deadlineUsec) { crv::frameworkClock().sleepUntilUsec(deadlineUsec); }

// A time budget started now; spent at once when the end refuses the calling thread's waits.
class UsecTimer {
public:
    explicit UsecTimer(uint64_t budgetUsec) : end(nowUsec() + budgetUsec) {}
    bool expired() const { return endRefusesWaits() || nowUsec() >= end; }
    uint64_t remaining() const {
        if (endRefusesWaits()) return 0;
        uint64_t const now = nowUsec();
        return now >= end ? 0 : end - now;
    }

private:
    uint64_t end;
};

}  // namespace detail
}  // namespace rt
