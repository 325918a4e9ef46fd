#pragma once

// Whether the framework clock runs at most `factor` times as fast as real time, as the timer service's
// test hook (CORVANE_TEST_CLOCK_SCALE below 1) makes it. A test that slows the clock so that an answer
// is in time on a busy machine checks with this that the slowing reached the clock that its code reads: a
// build without the test hooks, a variable set after the service's first use of its clock, or a clock that
// the plug-in bound before the host's services were there (it then keeps the standard library's steady
// clock) all run at real speed.
//
// Both readings lie inside a real interval of at least 2 ms: a clock at real speed advances by about the
// whole interval, a slowed one by at most `factor` of it (and a microsecond of rounding per reading). A
// slowed clock cannot run ahead, so the check holds however long the machine keeps the thread waiting.

#include <chrono>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "plugin-framework/framework_clock.hpp"

namespace test_support {

inline ::testing::AssertionResult frameworkClockRunsAtMost(double factor) {
    using std::chrono::steady_clock;
    const steady_clock::time_point realStart = steady_clock::now();
    const uint64_t clockStart = crv::frameworkClock().getRelativeTimeAsUsec();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const uint64_t clockEnd = crv::frameworkClock().getRelativeTimeAsUsec();
    const auto realUsec =
        std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - realStart).count();
    const double allowed = static_cast<double>(realUsec + 1) * factor + 2;
    const uint64_t advanced = clockEnd - clockStart;
    if (static_cast<double>(advanced) <= allowed) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the framework clock advanced " << advanced << " us in " << realUsec
                                         << " us of real time; slowed by " << factor << " it would be at most "
                                         << allowed << " us";
}

}  // namespace test_support
