#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/process_end.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace crv {

// What a wait does once the end of the process has begun (common/process_end.hpp).
enum class AtProcessEnd {
    Stop,    // ends at once: the exchanges with a node or an adapter, which the end stops
    WaitOn,  // waits on: the waits of the end itself (the driver library's exit gate)
};

// Waits under lock until ready() holds, the framework clock has moved on by timeoutUsec or (with
// AtProcessEnd::Stop) the end of the process has begun; answers ready() at the end. A caller tells the end
// from a time-out by processEnd::begun(). The time-out is measured on the framework clock alone, so a test
// clock (scaled or stepping) decides how long it lasts in real time. The condition variable and the end
// are only looked at in short slices of real time, which lets a notification end the wait at once without
// the slice ever setting its length, and the end stop it within a slice.
template <class Ready>
bool waitOnFrameworkClock(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                          uint64_t timeoutUsec, Ready ready, AtProcessEnd atEnd = AtProcessEnd::Stop) {
    constexpr uint64_t SLICE_USEC = 1000;
    IFrameworkClock& clock = frameworkClock();
    const uint64_t start = clock.getRelativeTimeAsUsec();
    while (!ready()) {
        if (atEnd == AtProcessEnd::Stop && processEnd::begun()) {
            return ready();
        }
        const uint64_t elapsed = clock.getRelativeTimeAsUsec() - start;
        if (elapsed >= timeoutUsec) {
            return ready();
        }
        condition.wait_for(lock, std::chrono::microseconds(std::min(SLICE_USEC, timeoutUsec - elapsed)));
    }
    return true;
}

// A deadline on the framework clock.
class FrameworkDeadline {
public:
    explicit FrameworkDeadline(uint64_t usec) : start(frameworkClock().getRelativeTimeAsUsec()), length(usec) {}
    uint64_t remainingUsec() const {
        const uint64_t elapsed = frameworkClock().getRelativeTimeAsUsec() - start;
        return elapsed >= length ? 0 : length - elapsed;
    }
    bool passed() const { return remainingUsec() == 0; }

private:
    uint64_t start;
    uint64_t length;
};

}  // namespace crv
