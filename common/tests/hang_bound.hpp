#pragma once

// A bound for a test that has none of its own: a test whose code may loop or block for ever (under a lock's
// mutex, say) cannot be stopped from inside, so when it has not ended within the bound the program ends
// there, failed, with the test's name. Made at the top of the test; its end (the test's) disarms it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace crv::test {

class HangBound {
public:
    explicit HangBound(std::chrono::seconds bound) {
        ::testing::TestInfo const* const test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string const name =
            test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : std::string("the test");
        watchdog = std::thread([this, bound, name] {
            std::unique_lock<std::mutex> guard(lock);
            if (changed.wait_for(guard, bound, [this] { return ended; })) return;
            std::fprintf(stderr, "FAILED: %s did not end within %lld s\n", name.c_str(),
                         static_cast<long long>(bound.count()));
            std::fflush(nullptr);
            std::_Exit(1);
        });
    }
    ~HangBound() {
        {
            std::lock_guard<std::mutex> guard(lock);
            ended = true;
        }
        changed.notify_all();
        watchdog.join();
    }
    HangBound(HangBound const&) = delete;
    HangBound& operator=(HangBound const&) = delete;

private:
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
    std::thread watchdog;
};

}  // namespace crv::test
