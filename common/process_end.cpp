#include "common/process_end.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "common/exceptions.hpp"

namespace crv::processEnd {
namespace {
// Trivially destructible: read by plug-in threads while the process's static objects go.
std::atomic<bool> ending{false};
// The count of the end's clock (now) when the end began.
std::atomic<std::chrono::steady_clock::rep> beganAt{0};
// The end steps, trivially destructible too; a slot is taken by one compare-exchange.
std::atomic<void (*)()> endSteps[MAX_END_STEPS] = {};
std::atomic<bool> stepsRun{false};
#if defined(CORVANE_TEST_HOOKS)
// The count at which a test makes the end's clock stand (setNowForTest); 0: the steady clock runs.
std::atomic<std::chrono::steady_clock::rep> standingAt{0};
#endif

// The end's clock: the steady clock, or in a test build the time a test set.
std::chrono::steady_clock::rep now() noexcept {
#if defined(CORVANE_TEST_HOOKS)
    if (auto const standing = standingAt.load(std::memory_order_acquire); standing != 0) return standing;
#endif
    return std::chrono::steady_clock::now().time_since_epoch().count();
}
}  // namespace

bool begun() noexcept { return ending.load(std::memory_order_acquire); }

void begin() noexcept {
    // The moment first, so that whoever sees the end begun finds it.
    std::chrono::steady_clock::rep first = 0;
    beganAt.compare_exchange_strong(first, now(), std::memory_order_acq_rel);
    ending.store(true, std::memory_order_release);
    if (stepsRun.exchange(true, std::memory_order_acq_rel)) return;
    for (auto& slot : endSteps) {
        void (*step)() = slot.load(std::memory_order_acquire);
        if (step == nullptr) break;
        step();
    }
}

bool atBegin(void (*step)()) noexcept {
    for (auto& slot : endSteps) {
        void (*expected)() = nullptr;
        if (slot.compare_exchange_strong(expected, step, std::memory_order_acq_rel) || expected == step) return true;
    }
    return false;
}

std::chrono::milliseconds leftOfTheEnd(std::chrono::milliseconds bound) noexcept {
    if (!begun()) return std::chrono::milliseconds(0);
    using Clock = std::chrono::steady_clock;
    Clock::duration const began{beganAt.load(std::memory_order_acquire)};
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(began + bound - Clock::duration(now()));
    return std::max(left, std::chrono::milliseconds(0));
}

ResultVoid stopped() { return ResultVoid(CrvErrorCode::OperationAborted, 0, STOPPED_TEXT); }

bool isStop(Result const& answer) {
    return answer.getErrorCode() == CrvErrorCode::OperationAborted && answer.getError() == STOPPED_TEXT;
}

void throwIfBegun() {
    if (begun()) throw OstrelException(STOPPED_TEXT, CrvErrorCode::OperationAborted, 0);
}

void traceWaitGaveUp([[maybe_unused]] char const* what, [[maybe_unused]] std::chrono::milliseconds bound) noexcept {
#if defined(CORVANE_TEST_HOOKS)
    if (!begun() || std::getenv("CORVANE_TEST_EXIT_WAITS") == nullptr) return;
    char line[160];
    int const length = std::snprintf(line, sizeof line, "exit wait gave up: %s (%lld ms)\n", what,
                                     static_cast<long long>(bound.count()));
    if (length > 0) (void)!::write(STDERR_FILENO, line, std::min(static_cast<size_t>(length), sizeof line - 1));
#endif
}

void resetForTest() noexcept {
    ending.store(false, std::memory_order_release);
    stepsRun.store(false, std::memory_order_release);
    beganAt.store(0, std::memory_order_release);
    setNowForTest(std::chrono::steady_clock::time_point());
}

void setNowForTest([[maybe_unused]] std::chrono::steady_clock::time_point now) noexcept {
#if defined(CORVANE_TEST_HOOKS)
    standingAt.store(now.time_since_epoch().count(), std::memory_order_release);
#endif
}

}  // namespace crv::processEnd
