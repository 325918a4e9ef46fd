#include "plugin-framework/framework_clock.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace crv {
namespace {

// The host's timers are reached through the timer client once it is bound; until then the steady clock
// of the standard library stands in (sleep_for resumes after a signal).
class SteadyClock final : public IFrameworkClock {
public:
    uint64_t getRelativeTimeAsUsec() override {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    void sleepUsec(uint64_t usec) override { std::this_thread::sleep_for(std::chrono::microseconds(usec)); }
};

SteadyClock defaultClock;
std::atomic<IFrameworkClock*> installedClock{nullptr};

}  // namespace

IFrameworkClock& frameworkClock() {
    IFrameworkClock* clock = installedClock.load(std::memory_order_acquire);
    return clock != nullptr ? *clock : defaultClock;
}

void setFrameworkClock(IFrameworkClock* clock) { installedClock.store(clock, std::memory_order_release); }

}  // namespace crv
