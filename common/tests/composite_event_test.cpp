#include "common/composite_event.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/tests/fake_timer_host.hpp"

using platform::any::CompositeEvent;
using Wake = CompositeEvent::Wake;
using namespace std::chrono_literals;

namespace {

uint32_t flagsNow(const CompositeEvent& event) {
    uint32_t flags = 0;
    event.waitBits(flags, CompositeEvent::NO_WAIT);
    return flags;
}

// A thread that waits on the event and reports what it saw and how long its wait took. It announces its
// thread id so that the test can see when it sleeps in the kernel.
struct Waiter {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    int answer = -1;
    uint32_t flags = 0xA5A5A5A5;  // what every wait overwrites
    std::chrono::steady_clock::duration took{};
    std::thread thread;

    Waiter(const CompositeEvent& event, uint32_t timeoutMs) {
        thread = std::thread([this, &event, timeoutMs] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            const auto start = std::chrono::steady_clock::now();
            answer = event.waitBits(flags, timeoutMs);
            took = std::chrono::steady_clock::now() - start;
            done = true;
        });
    }
    ~Waiter() {
        if (thread.joinable()) thread.join();
    }

    // True once the thread sleeps in the futex call (its current system call is futex), within 30 s.
    bool sleeping() const {
        for (int i = 0; i < 30000; ++i) {
            if (tid != 0) {
                std::ifstream syscallFile("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
                long number = -1;
                if (syscallFile >> number && number == SYS_futex) return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // True once the thread has returned, within 30 s (a bound against a wait that never ends).
    bool returned() {
        for (int i = 0; i < 30000 && !done; ++i) std::this_thread::sleep_for(1ms);
        return done;
    }
};

class CompositeEventWithHost : public ::testing::Test {
protected:
    void SetUp() override { crv::test::publishFakeTimerHost(); }
};

}  // namespace

// Runs before any test publishes the host (under CTest every test runs in a process of its own).
TEST(CompositeEvent, WithoutTheHostOnlyTimedWaitsFailUntilTheHostIsThere) {
    if (std::getenv("CvGetClassObject") != nullptr) GTEST_SKIP() << "a host is already published";
    CompositeEvent event;
    uint32_t flags = 0;
    EXPECT_EQ(event.waitBits(flags, 10), 0x4D);  // the error-number part of the host's "not defined" status
    EXPECT_EQ(event.waitBits(flags, CompositeEvent::NO_WAIT), ETIME);
    EXPECT_EQ(event.setBits(1, Wake::None), 0);
    EXPECT_EQ(event.waitBits(flags, CompositeEvent::INFINITE_WAIT), 0);
    EXPECT_EQ(flags, 1u);
    EXPECT_EQ(event.resetBits(1), 0);

    crv::test::publishFakeTimerHost();
    const int answer = event.waitBits(flags, 10);  // takes the reference now
    EXPECT_TRUE(answer == ETIMEDOUT || answer == ETIME) << answer;
}

TEST_F(CompositeEventWithHost, PollSetAndResetFlags) {
    CompositeEvent event;
    uint32_t flags = 99;
    EXPECT_EQ(event.waitBits(flags, CompositeEvent::NO_WAIT), ETIME);
    EXPECT_EQ(flags, 0u);

    EXPECT_EQ(event.setBits(4, Wake::None), 0);
    for (int i = 0; i < 2; ++i) {  // a flag stays set for every later waiter
        EXPECT_EQ(event.waitBits(flags, CompositeEvent::NO_WAIT), 0);
        EXPECT_EQ(flags, 4u);
    }
    EXPECT_EQ(event.waitBits(flags, 1000), 0);  // a set flag answers a timed wait at once
    EXPECT_EQ(flags, 4u);
    EXPECT_EQ(event.waitBits(flags, CompositeEvent::INFINITE_WAIT), 0);
    EXPECT_EQ(flags, 4u);

    EXPECT_EQ(event.setBits(3, Wake::All), 0);
    EXPECT_EQ(event.resetBits(2), 0);
    EXPECT_EQ(flagsNow(event), 5u);
    EXPECT_EQ(event.resetBits(0xFFFFFFFF), 0);
    EXPECT_EQ(event.waitBits(flags, CompositeEvent::NO_WAIT), ETIME);
}

TEST_F(CompositeEventWithHost, RefusesEmptyMasksAndUnknownWakeWithoutChange) {
    CompositeEvent event;
    ASSERT_EQ(event.setBits(8, Wake::None), 0);
    const struct {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"set, empty mask, wake none", [&] { return event.setBits(0, Wake::None); }},
        {"set, empty mask, wake one", [&] { return event.setBits(0, Wake::One); }},
        {"set, empty mask, wake all", [&] { return event.setBits(0, Wake::All); }},
        {"set, wake 3", [&] { return event.setBits(1, static_cast<Wake>(3)); }},
        {"set, wake -1", [&] { return event.setBits(1, static_cast<Wake>(-1)); }},
        {"reset, empty mask", [&] { return event.resetBits(0); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), EINVAL) << c.what;
        EXPECT_EQ(flagsNow(event), 8u) << c.what;
    }
}

TEST_F(CompositeEventWithHost, SleepingWaiterWakesOnlyWhenWoken) {
    CompositeEvent event;
    Waiter waiter(event, CompositeEvent::INFINITE_WAIT);
    ASSERT_TRUE(waiter.sleeping());

    // A flag set without a wake leaves the sleeper asleep...
    EXPECT_EQ(event.setBits(1, Wake::None), 0);
    std::this_thread::sleep_for(50ms);  // real time: the span in which a wrong wake would show
    EXPECT_FALSE(waiter.done);
    // ...until someone wakes it.
    EXPECT_EQ(event.setBits(2, Wake::One), 0);
    ASSERT_TRUE(waiter.returned());
    EXPECT_EQ(waiter.answer, 0);
    EXPECT_EQ(waiter.flags, 3u);
}

TEST_F(CompositeEventWithHost, WakeOneWakesOneAndWakeAllWakesTheRest) {
    CompositeEvent event;
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < 3; ++i) waiters.push_back(std::make_unique<Waiter>(event, CompositeEvent::INFINITE_WAIT));
    for (auto& w : waiters) ASSERT_TRUE(w->sleeping());

    auto returnedCount = [&] {
        int n = 0;
        for (auto& w : waiters) n += w->done ? 1 : 0;
        return n;
    };
    EXPECT_EQ(event.setBits(1, Wake::One), 0);
    for (int i = 0; i < 30000 && returnedCount() == 0; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // real time: the span in which a second, wrong wake would show
    EXPECT_EQ(returnedCount(), 1);

    EXPECT_EQ(event.setBits(1, Wake::All), 0);
    for (auto& w : waiters) {
        ASSERT_TRUE(w->returned());
        EXPECT_EQ(w->answer, 0);
        EXPECT_EQ(w->flags, 1u);
    }
}

TEST_F(CompositeEventWithHost, TimedWaitRunsOutOrEndsOnAFlag) {
    CompositeEvent event;
    {
        // A wait that nobody ends returns by itself once its time is up, not before.
        Waiter timed(event, 10);
        ASSERT_TRUE(timed.returned());
        EXPECT_TRUE(timed.answer == ETIMEDOUT || timed.answer == ETIME) << timed.answer;
        EXPECT_EQ(timed.flags, 0u);
        EXPECT_GE(timed.took, 10ms);
    }

    // A flag set while a long timed wait sleeps ends it with the flag.
    Waiter waiter(event, 60000);
    ASSERT_TRUE(waiter.sleeping());
    EXPECT_EQ(event.setBits(0x80000000, Wake::One), 0);
    ASSERT_TRUE(waiter.returned());
    EXPECT_EQ(waiter.answer, 0);
    EXPECT_EQ(waiter.flags, 0x80000000u);
}

TEST(CompositeEvent, InterlockedHelpers) {
    uint32_t word = 0x0F;
    EXPECT_EQ(CompositeEvent::interlocked32BitsSet(&word, 0xF0), 0x0Fu);
    EXPECT_EQ(CompositeEvent::interlocked32BitsQuery(&word), 0xFFu);
    EXPECT_EQ(CompositeEvent::interlocked32BitsReset(&word, 0x3C), 0xFFu);
    EXPECT_EQ(CompositeEvent::interlocked32BitsQuery(&word), 0xC3u);
}
