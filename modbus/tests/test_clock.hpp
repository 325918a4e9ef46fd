#pragma once

// The framework clocks the Modbus tests run on in place of the host's.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "plugin-framework/framework_clock.hpp"

namespace crv::test {

// Virtual time that records every sleep and takes none, the framework clock while it lives; a step of the
// test can run at a chosen sleep (the first is 1).
class SleepRecorder final : public IFrameworkClock {
public:
    SleepRecorder() { setFrameworkClock(this); }
    ~SleepRecorder() override { setFrameworkClock(nullptr); }
    uint64_t getRelativeTimeAsUsec() override { return now; }
    void sleepUsec(uint64_t usec) override {
        now += usec;
        sleptMs.push_back(usec / 1000);
        if (atSleep && *atSleep == sleptMs.size()) step();
    }
    uint64_t now = 1'000'000;
    std::vector<uint64_t> sleptMs;
    std::optional<size_t> atSleep;
    std::function<void()> step;
};

// A clock that moves a fixed step at every reading and never sleeps: the time a wait took, and how often
// it read the clock, are exact.
class SteppingClock final : public IFrameworkClock {
public:
    explicit SteppingClock(uint64_t stepUs) : stepUs(stepUs) {}
    uint64_t getRelativeTimeAsUsec() override { return now += stepUs; }
    void sleepUsec(uint64_t) override {}
    uint64_t readings() const { return now.load() / stepUs; }
    std::atomic<uint64_t> now{0};
    const uint64_t stepUs;
};

// Time that stands still: a wait kept by this clock never runs out by the clock, so it ends only by its
// own count of polls (the TCP adapter's: as many 5 ms polls as its time-out holds), which a slow machine
// stretches instead of eating.
class StillClock final : public IFrameworkClock {
public:
    uint64_t getRelativeTimeAsUsec() override { return 1'000'000; }
    void sleepUsec(uint64_t usec) override { std::this_thread::sleep_for(std::chrono::microseconds(usec)); }
};

// Real time a tenth as fast: a time-out that an answer is meant to meet lasts ten times as long in real
// time, so that a slow machine does not turn the answer into a late one.
class SlowClock final : public IFrameworkClock {
public:
    uint64_t getRelativeTimeAsUsec() override {
        return static_cast<uint64_t>(
                   std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                       .count()) /
               10;
    }
    void sleepUsec(uint64_t usec) override { std::this_thread::sleep_for(std::chrono::microseconds(usec * 10)); }
};

// Real time ten times over: the framework's waits take a tenth of their time.
class FastClock final : public IFrameworkClock {
public:
    uint64_t getRelativeTimeAsUsec() override {
        return 10 * static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::steady_clock::now().time_since_epoch())
                                               .count());
    }
    void sleepUsec(uint64_t usec) override { std::this_thread::sleep_for(std::chrono::microseconds(usec / 10)); }
};

}  // namespace crv::test
