#include "plugin-framework/framework_clock.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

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

private:
    bool hostTimers() {
        std::call_once(bindOnce, [this] { bound = !initializeUsecTimers().hasError(); });
        return bound;
    }
    std::once_flag bindOnce;
    bool bound = false;
};

HostClock defaultClock;
std::atomic<IFrameworkClock*> installedClock{nullptr};

}  // namespace

IFrameworkClock& frameworkClock() {
    IFrameworkClock* clock = installedClock.load(std::memory_order_acquire);
    return clock != nullptr ? *clock : defaultClock;
}

void setFrameworkClock(IFrameworkClock* clock) { installedClock.store(clock, std::memory_order_release); }

}  // namespace crv
