#pragma once

#include <cstdint>

#include "common/exceptions.hpp"
#include "common/process_end.hpp"

namespace crv {

// The one time source of the framework's waits: reboots, bootloader activation, command polls and
// uploads read the time and sleep through it, never through the standard library directly. The default
// is the host's microsecond timers; a test installs a clock of its own (a fast one, or one that only
// counts) so that the long waits of a reboot take no real time.
class IFrameworkClock {
public:
    virtual ~IFrameworkClock() = default;
    // A monotonic time in microseconds; only differences are meaningful.
    virtual uint64_t getRelativeTimeAsUsec() = 0;
    // Suspends the calling thread for that long (a signal does not cut the wait short).
    virtual void sleepUsec(uint64_t usec) = 0;
    // Suspends the calling thread until the clock reads `deadlineUsec` (at once when it already does).
    // Unlike sleepUsec, which may spin to end on time, this one gives the processor up for all but at most
    // a few tens of microseconds: meant for threads that pace a cycle at real-time priority, which must
    // let the other threads of their processor run between cycles. A clock without a sleep of its own in
    // the kernel sleeps the difference with sleepUsec.
    virtual void sleepUntilUsec(uint64_t deadlineUsec) {
        uint64_t const now = getRelativeTimeAsUsec();
        if (deadlineUsec > now) sleepUsec(deadlineUsec - now);
    }
    // Sleeps like sleepUsec, but not while the process ends (common/process_end.hpp): true when the whole
    // time passed, false when the end had begun before or during the sleep. The host's clock looks at the
    // end every END_LOOK_USEC; a clock of a test, whose sleeps take no real time, sleeps the time whole.
    virtual bool sleepUsecUnlessEnding(uint64_t usec);

    static constexpr uint64_t END_LOOK_USEC = 50000;
};

// The clock in use now.
IFrameworkClock& frameworkClock();
// Installs a clock for the whole plug-in; null goes back to the default. The caller keeps the object
// alive while it is installed. Meant for tests; not to be switched while a wait runs.
void setFrameworkClock(IFrameworkClock* clock);

inline void frameworkSleepMs(uint64_t ms) { frameworkClock().sleepUsec(ms * 1000); }
// A pause between two attempts (a busy lock retried 1 ms apart): sleeps through sleepUntilUsec, which gives
// the processor up where sleepUsec may spin through a wait of a millisecond. The caller looks at the end
// of the process itself (InterProcessLock gives its retries up once it has begun).
inline void frameworkPauseUsec(uint64_t usec) {
    IFrameworkClock& clock = frameworkClock();
    clock.sleepUntilUsec(clock.getRelativeTimeAsUsec() + usec);
}
// The waits for a drive to come back (a reboot, the pauses between reconnection attempts, a drive that
// changes its mode) go through frameworkWaitMs: it sleeps like sleepUsecUnlessEnding and, once the end of
// the process has begun (before the wait, even one of 0 ms, or during it), throws OstrelException with
// OperationAborted and the end's text (processEnd::throwIfBegun). The work then stops at its next wait with
// no check of its own, and the plug-in's boundary answers that error. Only where an exception may pass:
// never in a thread function, a destructor or a noexcept path, which keep to sleepUsec.
void frameworkWaitMs(uint64_t ms);
// For a wait whose caller has something to finish when the end stops it (an upload that must leave the
// drive's bootloader, a file that must be closed) or that must not throw: false when the end of the process
// cut the sleep short (IFrameworkClock::sleepUsecUnlessEnding).
inline bool frameworkSleepMsUnlessEnding(uint64_t ms) { return frameworkClock().sleepUsecUnlessEnding(ms * 1000); }
// Runs the clean-up after a failure, whose answer stays that failure: the end of the process may stop the
// clean-up's waits (frameworkWaitMs), and that stop is swallowed here rather than answered in place of the
// failure. Any other exception passes.
template <class Work>
void cleanUpUnlessEnding(Work&& work) {
    try {
        work();
    } catch (OstrelException const& e) {
        if (e.getErrorCode() != CrvErrorCode::OperationAborted || !processEnd::begun()) throw;
    }
}
inline uint64_t frameworkTimeMs() { return frameworkClock().getRelativeTimeAsUsec() / 1000; }

}  // namespace crv
