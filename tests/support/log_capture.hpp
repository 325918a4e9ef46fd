#pragma once

// Collects what one module's logger writes while a test runs: every level, message text only (or each
// record as the pattern given shows it, e.g. "[%l] %v" with its level).

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include "common/logger.hpp"

namespace test_support {

class LogCapture {
public:
    explicit LogCapture(const char* module, const char* pattern = "%v")
        : logger(cvlog::Logger::getLogger(module)), level(logger->level()) {
        sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
        sink->set_pattern(pattern);
        sink->set_level(spdlog::level::trace);
        logger->sinks().push_back(sink);
        logger->sinks().push_back(hook);
        logger->set_level(spdlog::level::trace);
    }
    ~LogCapture() {
        logger->set_level(level);
        auto& sinks = logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
        sinks.erase(std::remove(sinks.begin(), sinks.end(), hook), sinks.end());
    }

    // Runs `step` on the logging thread, as the record is logged, at every record whose text contains
    // `part` (from then on; an empty step stops it): a test's event at a chosen point of the code's way.
    void atLine(std::string part, std::function<void()> step) {
        std::lock_guard<std::mutex> guard(hook->stepLock);
        hook->part = std::move(part);
        hook->step = std::move(step);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string str() const {
        logger->flush();
        return text.str();
    }
    bool contains(const std::string& part) const { return str().find(part) != std::string::npos; }
    // Whether one whole line reads exactly so.
    bool hasLine(const std::string& line) const { return ("\n" + str()).find("\n" + line + "\n") != std::string::npos; }
    size_t count(const std::string& part) const {
        const std::string all = str();
        size_t n = 0;
        for (size_t pos = all.find(part); pos != std::string::npos; pos = all.find(part, pos + part.size())) ++n;
        return n;
    }

private:
    struct Hook : spdlog::sinks::base_sink<spdlog::details::null_mutex> {
        void sink_it_(spdlog::details::log_msg const& message) override {
            std::lock_guard<std::mutex> guard(stepLock);
            if (step && std::string_view(message.payload.data(), message.payload.size()).find(part) != std::string_view::npos)
                step();
        }
        void flush_() override {}
        std::mutex stepLock;
        std::string part;
        std::function<void()> step;
    };

    std::shared_ptr<spdlog::logger> logger;
    spdlog::level::level_enum level;
    std::ostringstream text;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
    std::shared_ptr<Hook> hook = std::make_shared<Hook>();
};

}  // namespace test_support
