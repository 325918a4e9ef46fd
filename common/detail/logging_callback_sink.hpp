#pragma once

// The sink through which a module logger feeds the application's logging callback.
//
// One sink is installed on a module logger for good (by the logger's owner before its threads log: the
// core when it is built, a plug-in's meta object when the host first steers it) and the callback is
// attached to it and detached from it, so the logger's sink list never changes while other threads log.
// Without a callback the sink lets nothing through.
//
// Where the callback runs. A record logged on a thread of the application (one that called into the
// library) is handed to the callback there, at once, as before. A record logged on a thread that the
// library started and marked (cvlog::markLibraryThread: a sampler's harvester or herald, a bus's receive,
// scan or cyclic thread) goes to the attachment's own delivery thread, which hands the records to the
// callback one at a time, in their order: the library waits for its own threads (a stop joins its
// harvester with the core lock held, a bus's close its cyclic thread with the network's lock held), and
// nothing waits for the delivery thread, so the callback may call the accessor and wait for its locks.
// The record keeps the id of the thread that logged it. At most MAX_QUEUED records wait; more are dropped.
// No lock of the sink is held while the callback runs, and a record that the callback's own calls log on
// its thread is not handed to it again (it still reaches the logger's other sinks).
//
// Detaching (or attaching another callback) ends the attachment: no record is taken and no call begins from
// then on; the records already queued are still handed over and the calls in progress on other threads are
// waited for, at most DETACH_WAIT_MS in all (a callback that waits for something the detaching thread
// holds, such as the core lock, makes it give up after that time: what is still queued is dropped, and the
// call in progress ends after the detach has returned). A callback may detach itself.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "common/callbacks.hpp"

namespace crv::detail {

class LoggingCallbackSink final : public spdlog::sinks::sink {
public:
    // message text, formatted line, logger name, level, time in ms since 1970, thread id
    using Function = std::function<void(const std::string&, const std::string&, const std::string&, unsigned int,
                                        uint64_t, uint64_t)>;

    static constexpr uint32_t DETACH_WAIT_MS = 2000;
    static constexpr size_t MAX_QUEUED = 10000;

    LoggingCallbackSink();
    ~LoggingCallbackSink() override;
    LoggingCallbackSink(const LoggingCallbackSink&) = delete;
    LoggingCallbackSink& operator=(const LoggingCallbackSink&) = delete;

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

    // --- spdlog::sinks::sink ---
    void log(const spdlog::details::log_msg& msg) override;
    void flush() override {}
    // The callback's lines keep their own pattern.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    struct Attachment;

private:
    mutable std::mutex lock;  // guards current and formatter; never held while the callback runs
    std::shared_ptr<Attachment> current;
    std::unique_ptr<spdlog::formatter> formatter;
};

}  // namespace crv::detail
