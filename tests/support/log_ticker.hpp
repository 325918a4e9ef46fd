#pragma once

// A thread of the application's (not a delivery thread) that logs a Warning record "tick" every
// millisecond on one logger, for a minute at most, until the object goes: each logging callback attached
// meanwhile soon gets a call.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <spdlog/logger.h>

namespace test_support {

class LogTicker {
public:
    explicit LogTicker(std::shared_ptr<spdlog::logger> logger)
        : thread([this, logger = std::move(logger)] {
              for (int i = 0; i < 60000 && !stopping.load(); ++i) {
                  logger->warn("tick");
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~LogTicker() {
        stopping = true;
        thread.join();
    }
    LogTicker(LogTicker const&) = delete;
    LogTicker& operator=(LogTicker const&) = delete;

private:
    std::atomic<bool> stopping{false};
    std::thread thread;  // last: it uses the flag
};

}  // namespace test_support
