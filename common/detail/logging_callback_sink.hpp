#pragma once

// The sink through which a module logger feeds the application's logging callback.
//
// One sink is installed on a module logger for good (by the logger's owner before its threads log: the
// core when it is built, a plug-in's meta object when the host first steers it) and the callback is
// attached to it and detached from it, so the logger's sink list never changes while other threads log.
// Without a callback the sink lets nothing through.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "common/callbacks.hpp"

namespace crv::detail {

class LoggingCallbackSink final : public spdlog::sinks::base_sink<std::recursive_mutex> {
public:
    // message text, formatted line, logger name, level, time in ms since 1970, thread id
    using Function = std::function<void(const std::string&, const std::string&, const std::string&, unsigned int,
                                        uint64_t, uint64_t)>;

    LoggingCallbackSink();

    // Attaches a callback that receives the records of level `level` and above; a null callback detaches.
    void attach(CrvLoggingCallback* callback, spdlog::level::level_enum level);
    void attach(Function function, spdlog::level::level_enum level);
    // Removes the callback; returns whether one was attached.
    bool detach();
    bool attached() const;

    // Adds a new sink to the logger's list; removes it again. Call these only while no other thread logs
    // through the logger (before the owner's threads log, and when the owner is destroyed).
    static std::shared_ptr<LoggingCallbackSink> install(const std::shared_ptr<spdlog::logger>& logger);
    static void uninstall(const std::shared_ptr<spdlog::logger>& logger,
                          const std::shared_ptr<LoggingCallbackSink>& sink);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    Function function;
    std::atomic<bool> hasFunction{false};
};

}  // namespace crv::detail
