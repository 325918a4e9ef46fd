#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "plugin-framework/framework_clock.hpp"

namespace crv {

// Waits under lock until ready() holds or the framework clock has moved on by timeoutUsec; answers
// ready() at the end. The time-out is measured on the framework clock alone, so a test clock (scaled or
// stepping) decides how long it lasts in real time. The condition variable is only looked at in short
// slices, which lets a notification end the wait at once without the slice ever setting its length.
template <class Ready>
bool waitOnFrameworkClock(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                          uint64_t timeoutUsec, Ready ready) {
    constexpr uint64_t SLICE_USEC = 1000;
    IFrameworkClock& clock = frameworkClock();
    const uint64_t start = clock.getRelativeTimeAsUsec();
    while (!ready()) {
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
