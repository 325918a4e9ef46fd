#pragma once

// The sink through which a module logger feeds the application's logging callback.
//
// One sink is installed on a module logger for good (by the logger's owner before its threads log: the
// core when it is built, a plug-in's meta object when the host first steers it) and the callback is
// attached to it and detached from it, so the logger's sink list never changes while other threads log.
// Without a callback the sink lets nothing through.
//
// Where the callback runs. Every record, whichever thread logs it (the application's inside a call of the
// library, or one of the library's own), is queued for the attachment's own delivery thread, which hands
// the records to the callback one at a time, in their order, with the id of the thread that logged each.
// So the callback never runs inside a call of the library, nor with one of its locks held, and nothing in
// the library waits for it: the callback may call the accessor (and take its locks), disconnect or remove
// devices. The sink's own lock is never held while the callback runs. At most MAX_QUEUED records wait;
// more are dropped and counted, and once the delivery has caught up (nothing queued) the callback gets one
// Warning record of its logger saying how many were dropped. The delivery thread hands the records over in
// batches of at most MAX_BATCH, each between the callback's batchBegins and batchEnds.
//
// What the callbacks' own calls log reaches no callback: a record logged on a delivery thread (of any
// sink, in any image of the process: the thread carries its mark in its name) is not queued, so a callback
// that logs through the library does not feed itself.
//
// Detaching (or attaching another callback) ends the attachment: from then on nothing is queued for it,
// what is still queued is dropped, but for the last record that the detaching thread queued (the removal's
// own line), which is still handed over; the detach waits for the record being handed over at that moment
// and for that last one, not for the queue. Once it has returned the old callback is never called again and
// may be freed. A callback may detach or replace itself from inside its own call: that call goes on, no
// other one follows (nor the batch's end: the object may be gone once that call has returned). The wait is bounded (DETACH_WAIT_MS) for one case: a callback whose call waits for
// something that the detaching thread holds. The accessor removes callbacks without the core lock, but
// when another thread attached a callback between that removal and the new attachment (made with the core
// lock held), the new attachment detaches it under the lock, and a call of it that waits for the core lock
// ends only after that detach has given up waiting for it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "common/callbacks.hpp"

namespace crv::detail {

class LoggingCallbackSink : public spdlog::sinks::sink {
public:
    // message text, formatted line, logger name, level, time in ms since 1970, thread id
    using Function = std::function<void(const std::string&, const std::string&, const std::string&, unsigned int,
                                        uint64_t, uint64_t)>;
    // Called around each batch of records on the delivery thread (either may be empty).
    struct Batch {
        std::function<void()> begins;
        std::function<void()> ends;
    };

    static constexpr uint32_t DETACH_WAIT_MS = 2000;
    static constexpr size_t MAX_QUEUED = 10000;
    static constexpr size_t MAX_BATCH = 500;
    static constexpr char DROPPED_TEXT[] = "{} log messages were dropped: the logging callback did not keep up.";

    LoggingCallbackSink();
    ~LoggingCallbackSink() override;
    LoggingCallbackSink(const LoggingCallbackSink&) = delete;
    LoggingCallbackSink& operator=(const LoggingCallbackSink&) = delete;

    // Attaches a callback that receives the records of level `level` and above; a null callback detaches.
    void attach(CrvLoggingCallback* callback, spdlog::level::level_enum level);
    void attach(Function function, spdlog::level::level_enum level, Batch batch = {});
    // Removes the callback; returns whether one was attached.
    bool detach();
    bool attached() const;

    // Waits until the records queued when it is called have been handed over (or the callback was
    // detached), until `deadline` at most; returns whether they were. Returns at once on the delivery
    // thread itself. Virtual: a caller of another image of the process runs the sink's own code.
    virtual bool deliverQueued(std::chrono::steady_clock::time_point deadline);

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
