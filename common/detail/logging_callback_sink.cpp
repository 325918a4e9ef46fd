#include "common/detail/logging_callback_sink.hpp"

#include <algorithm>
#include <chrono>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink-inl.h>

// The compiled logging library carries the base sink for std::mutex only; the callback sink uses a recursive
// mutex so that a callback may detach itself.
template class spdlog::sinks::base_sink<std::recursive_mutex>;

namespace crv::detail {

namespace {
constexpr const char* CALLBACK_PATTERN = "[%H:%M:%S.%f] [%L] %v";
}

LoggingCallbackSink::LoggingCallbackSink() {
    set_level(spdlog::level::off);
    set_formatter(std::make_unique<spdlog::pattern_formatter>(CALLBACK_PATTERN, spdlog::pattern_time_type::local));
}

void LoggingCallbackSink::attach(CrvLoggingCallback* callback, spdlog::level::level_enum level) {
    if (callback == nullptr) {
        detach();
        return;
    }
    attach(
        [callback](const std::string& message, const std::string& line, const std::string& name, unsigned int lvl,
                   uint64_t timeMs, uint64_t threadId) {
            callback->callback(message, line, name, lvl, timeMs, static_cast<size_t>(threadId));
        },
        level);
}

void LoggingCallbackSink::attach(Function fn, spdlog::level::level_enum level) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    function = std::move(fn);
    hasFunction = static_cast<bool>(function);
    formatter_ = std::make_unique<spdlog::pattern_formatter>(CALLBACK_PATTERN, spdlog::pattern_time_type::local);
    set_level(hasFunction ? level : spdlog::level::off);
}

bool LoggingCallbackSink::detach() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    bool had = hasFunction;
    set_level(spdlog::level::off);
    hasFunction = false;
    function = nullptr;
    return had;
}

bool LoggingCallbackSink::attached() const {
    return hasFunction;
}

void LoggingCallbackSink::sink_it_(const spdlog::details::log_msg& msg) {
    if (!hasFunction || msg.level == spdlog::level::off) {
        return;
    }
    // A callback may detach itself (or attach another) while it runs: call a copy.
    Function fn = function;
    if (!fn) {
        return;
    }
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string message(msg.payload.data(), msg.payload.size());
    std::string line(formatted.data(), formatted.size());
    std::string name(msg.logger_name.data(), msg.logger_name.size());
    auto timeMs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count());
    fn(message, line, name, static_cast<unsigned int>(msg.level), timeMs, static_cast<uint64_t>(msg.thread_id));
}

std::shared_ptr<LoggingCallbackSink> LoggingCallbackSink::install(const std::shared_ptr<spdlog::logger>& logger) {
    auto sink = std::make_shared<LoggingCallbackSink>();
    if (logger) {
        logger->sinks().push_back(sink);
    }
    return sink;
}

void LoggingCallbackSink::uninstall(const std::shared_ptr<spdlog::logger>& logger,
                                    const std::shared_ptr<LoggingCallbackSink>& sink) {
    if (!logger || !sink) {
        return;
    }
    auto& sinks = logger->sinks();
    auto it = std::find(sinks.begin(), sinks.end(), sink);
    if (it != sinks.end()) {
        sinks.erase(it);
    }
}

}  // namespace crv::detail
