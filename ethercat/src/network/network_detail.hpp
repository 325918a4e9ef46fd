#pragma once

// Small helpers shared by the network runtime's source files: time budgets on the framework clock (the
// host's monotonic timer service, sped up by the test clock) and the sleeps the runtime waits with.

#include <cstdint>

#include "plugin-framework/framework_clock.hpp"

namespace rt {
namespace detail {

inline uint64_t nowUsec() { return crv::frameworkClock().getRelativeTimeAsUsec(); }
inline void sleepUsec(uint64_t usec) { crv::frameworkClock().sleepUsec(usec); }
// The sleep of the operational thread: in the kernel until the deadline, so that its processor serves the
// other threads meanwhile (the thread runs at real-time priority).
inline void sleepUntilUsec(uint64_t deadlineUsec) { crv::frameworkClock().sleepUntilUsec(deadlineUsec); }

// A time budget started now.
class UsecTimer {
public:
    explicit UsecTimer(uint64_t budgetUsec) : end(nowUsec() + budgetUsec) {}
    bool expired() const { return nowUsec() >= end; }
    uint64_t remaining() const {
        uint64_t const now = nowUsec();
        return now >= end ? 0 : end - now;
    }

private:
    uint64_t end;
};

}  // namespace detail
}  // namespace rt
