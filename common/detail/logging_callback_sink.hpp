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
// own line), which is still handed over. Ending it and waiting for it are two steps: release() (and the
// replacing attach) only end it, under the sink's lock, and the thread that did waits with awaitReleased()
// once it holds no lock that the callback may need (the core's, a plug-in's): for the call in progress and
// that last record, not for the queue. The wait has no time limit: whatever the callback waits for, nothing
// the waiting thread holds is among it. A thread that sets or unsets the callback from inside an accessor
// call (an upload's or a scan's progress callback) still holds the core lock, though, and one that does so
// from a call that borrows that lock (a notification under a stop, another callback's call that a set
// waits for) is the one thread that the lock admits, even once it has let go of it; the old callback's call
// may be waiting for that lock. So awaitReleased(coreLock) waits through a RootAccessorLock::Loan: for the
// time of the wait the lock goes on to the attachment's delivery thread whenever it is this thread's (held,
// lent to it then or later), so that call gets it, ends and gives it back; the waiting thread does nothing
// under the lock meanwhile. Once awaitReleased() has returned no call of
// the old callback runs and none follows, and it may be freed. detach() is both steps at once. A callback
// may detach or replace itself from inside its own call: nothing waits for that call, which goes on, and no
// other one follows (nor the batch's end: the object may be gone once that call has returned). Once the
// image's end has begun (crv::processEnd) the wait lets the delivery thread go instead: a call in progress
// then may never return (the interpreter ended its thread, or it waits for something the end stopped), and
// the thread touches nothing of the callback once that call has come back, if it ever does.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "common/callbacks.hpp"
#include "common/root_accessor_lock.hpp"

namespace crv::detail {

class LoggingCallbackSink : public spdlog::sinks::sink {
public:
    // message text, formatted line, logger name, level, time in ms since 1970, thread id
    using Function = std::function<void(const std::string&, const std::string&, const std::string&, unsigned int,
                                        uint64_t, uint64_t)>;
    // Called around each batch of records on the delivery thread (any may be empty); `over` once, when no
    // call of the attachment follows and none runs (on the thread that awaited it) but the one that
    // detached it from inside (then on the delivery thread, inside that call); never for an attachment let
    // go at the end of the process.
    // `closes` when the attachment is removed, under the sink's lock, before any wait.
    struct Batch {
        std::function<void()> begins;
        std::function<void()> ends;
        std::function<void()> over;
        std::function<void()> closes;
    };

    static constexpr size_t MAX_QUEUED = 10000;
    static constexpr size_t MAX_BATCH = 500;
    static constexpr char DROPPED_TEXT[] = "{} log messages were dropped: the logging callback did not keep up.";

    LoggingCallbackSink();
    ~LoggingCallbackSink() override;
    LoggingCallbackSink(const LoggingCallbackSink&) = delete;
    LoggingCallbackSink& operator=(const LoggingCallbackSink&) = delete;

    // Attaches a callback that receives the records of level `level` and above; a null callback detaches.
    // An attachment that it replaces is released (see release()): this thread awaits it.
    void attach(CrvLoggingCallback* callback, spdlog::level::level_enum level);
    void attach(Function function, spdlog::level::level_enum level, Batch batch = {});
    // Removes the callback and waits until no call of it runs (release() and awaitReleased()); returns
    // whether one was attached.
    bool detach();
    // Removes the callback without waiting for its call in progress; returns whether one was attached.
    bool release();
    // Waits until no call runs of the callbacks that this thread released from this sink (by release() or
    // by a replacing attach) and has not awaited yet; lets their delivery threads go instead once this
    // image's end has begun. Virtual: a caller of another image of the process runs the sink's own code.
    // With `coreLock`, the wait for each passes that lock on to the attachment's delivery thread whenever
    // it is this thread's (see the top): the caller holds nothing else that a callback may need.
    virtual void awaitReleased(RootAccessorLock* coreLock);
    void awaitReleased() { awaitReleased(nullptr); }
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
    // The callback sinks of every module logger of the process, of every image. Reads the loggers' sink
    // lists: call it only where no sink is being installed meanwhile.
    static std::vector<std::shared_ptr<LoggingCallbackSink>> everySink();

    // --- spdlog::sinks::sink ---
    void log(const spdlog::details::log_msg& msg) override;
    void flush() override {}
    // The callback's lines keep their own pattern.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    struct Attachment;

private:
    mutable std::mutex lock;  // guards current, released and formatter; never held while the callback runs
    std::shared_ptr<Attachment> current;
    // The attachments ended and not yet settled, each with the thread that ended it (and is to settle it).
    std::vector<std::pair<std::thread::id, std::shared_ptr<Attachment>>> released;
    std::unique_ptr<spdlog::formatter> formatter;
};

}  // namespace crv::detail
