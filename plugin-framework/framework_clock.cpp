#include "plugin-framework/framework_clock.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/process_end.hpp"
#include "common/usec_timers_api_cli.hpp"

namespace crv {
namespace {

// The host's microsecond timers, bound on first use; a plug-in used without a host (its own tests) falls
// back to the steady clock of the standard library (sleep_for resumes after a signal). Either way the
// choice is made once and kept for the life of the plug-in.
class HostClock final : public IFrameworkClock {
public:
    uint64_t getRelativeTimeAsUsec() override {
        if (hostTimers()) {
            uint64_t const now = ::getRelativeTimeAsUsec();
            if (now != 0) return now;  // 0: the host's timers failed; the steady clock stands in
        }
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    void sleepUsec(uint64_t usec) override {
        if (!hostTimers()) {
            std::this_thread::sleep_for(std::chrono::microseconds(usec));
            return;
        }
        while (usec > 0) {
            uint32_t const part = static_cast<uint32_t>(std::min<uint64_t>(usec, 1000000));
            if (::sleepUsec(part) < 0) std::this_thread::sleep_for(std::chrono::microseconds(part));
            usec -= part;
        }
    }

    bool sleepUsecUnlessEnding(uint64_t usec) override {
        // In pieces that add up to the time asked for, whatever the clock reads.
        while (usec > 0) {
            if (processEnd::begun()) return false;
            uint64_t const piece = std::min(usec, END_LOOK_USEC);
            sleepUsec(piece);
            usec -= piece;
        }
        return !processEnd::begun();
    }

    void sleepUntilUsec(uint64_t deadlineUsec) override {
        if (!hostTimers()) {
            IFrameworkClock::sleepUntilUsec(deadlineUsec);
            return;
        }
        // The host's plain sleep (its clock's time, so a fast test clock shortens it alike) for all but the
        // last stretch, which sleepUsec spins so that the deadline is kept. A sleep cut short or woken late
        // is followed by one more round; the rounds are counted, so a clock that stalls cannot hold it.
        uint64_t now = ::getRelativeTimeAsUsec();
        if (now == 0) {
            IFrameworkClock::sleepUntilUsec(deadlineUsec);  // the host's clock failed; the steady clock stands in
            return;
        }
        uint64_t rounds = 3 + (deadlineUsec > now ? (deadlineUsec - now) / 1000000 : 0);
        for (; rounds > 0 && now != 0 && now < deadlineUsec; --rounds, now = ::getRelativeTimeAsUsec()) {
            uint64_t const rest = deadlineUsec - now;
            if (rest <= SPIN_AT_MOST_USEC) {
                (void)::sleepUsec(static_cast<uint32_t>(rest));
                return;
            }
            uint64_t const slept = std::min<uint64_t>(rest - SPIN_AT_MOST_USEC, 1000000);
            if (::posixNanoSleep(static_cast<int64_t>(slept) * 1000) < 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(slept));
            }
        }
    }

private:
    // The longest stretch at the end of sleepUntilUsec that is spun rather than slept: about what a wake-up
    // from the kernel's sleep costs, so that the deadline is kept without holding the processor.
    static constexpr uint64_t SPIN_AT_MOST_USEC = 20;

    bool hostTimers() {
        std::call_once(bindOnce, [this] { bound = !initializeUsecTimers().hasError(); });
        return bound;
    }
    std::once_flag bindOnce;
    bool bound = false;
};

std::atomic<IFrameworkClock*> installedClock{nullptr};

// Made on first use and never destroyed: a plug-in thread that nothing stopped before the process ends
// (a scan without a callback, say) still reads the clock while the process's static objects go away.
HostClock& defaultClock() {
    static HostClock* const clock = new HostClock();
    return *clock;
}

}  // namespace

IFrameworkClock& frameworkClock() {
    IFrameworkClock* clock = installedClock.load(std::memory_order_acquire);
    return clock != nullptr ? *clock : defaultClock();
}

void setFrameworkClock(IFrameworkClock* clock) { installedClock.store(clock, std::memory_order_release); }

bool IFrameworkClock::sleepUsecUnlessEnding(uint64_t usec) {
    if (processEnd::begun()) return false;
    sleepUsec(usec);
    return !processEnd::begun();
}

void frameworkWaitMs(uint64_t ms) {
    if (!frameworkClock().sleepUsecUnlessEnding(ms * 1000)) processEnd::throwIfBegun();
}

}  // namespace crv
