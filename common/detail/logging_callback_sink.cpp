#include "common/detail/logging_callback_sink.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/os.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include "common/library_thread.hpp"
#include "common/logger.hpp"
#include "common/process_end.hpp"

namespace crv::detail {

namespace {

constexpr const char* CALLBACK_PATTERN = "[%H:%M:%S.%f] [%L] %v";
// A delivery thread's name: this prefix and its own id. The name is the mark that every image of the
// process reads (each has its own copy of this code); a thread started from a delivery thread (by a
// callback's call) inherits the name but not the id, so it is no delivery thread.
constexpr char DELIVERY_NAME_PREFIX[] = "crvlog ";

struct Record {
    std::string message;
    std::string line;
    std::string name;
    unsigned int level = 0;
    uint64_t timeMs = 0;
    uint64_t threadId = 0;
};

std::unique_ptr<spdlog::formatter> callbackFormatter() {
    return std::make_unique<spdlog::pattern_formatter>(CALLBACK_PATTERN, spdlog::pattern_time_type::local);
}

std::string deliveryName(size_t threadId) {
    char name[16] = {};
    std::snprintf(name, sizeof name, "%s%zu", DELIVERY_NAME_PREFIX, threadId);
    return name;
}

// Whether this thread is a delivery thread; read once per thread in this image.
bool onDeliveryThread() {
    thread_local bool const delivery = [] {
        char name[16] = {};
        if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return false;
        return deliveryName(spdlog::details::os::thread_id()) == name;
    }();
    return delivery;
}

// The record that a thread queued last on some attachment: a detach that follows on the same thread hands
// it over (the removal's own line).
struct LastQueued {
    void const* attachment = nullptr;
    uint64_t sequence = 0;
};
thread_local LastQueued lastQueued;

}  // namespace

// One attachment of a callback: its function, the records waiting for its delivery thread. Shared by the
// sink (while attached) and its delivery thread.
struct LoggingCallbackSink::Attachment {
    Attachment(Function fn, Batch hooks) : function(std::move(fn)), batch(std::move(hooks)) {}
    // An attachment that nobody settled (its sink went first) lets its delivery thread go.
    ~Attachment() {
        if (thread.joinable()) thread.detach();
    }
    Attachment(Attachment const&) = delete;
    Attachment& operator=(Attachment const&) = delete;

    struct Queued {
        Record record;
        uint64_t sequence;
    };

    Function const function;
    Batch const batch;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Queued> queue;
    uint64_t queuedCount = 0;    // records queued so far (their sequence numbers)
    uint64_t handedCount = 0;    // records whose turn is over (handed over, or dropped by the detach)
    uint64_t dropped = 0;        // dropped for a full queue since the last notice
    std::string droppedLogger;   // the logger name of the notice
    bool closing = false;        // detached: nothing is queued or handed over any more (but the farewell)
    bool busy = false;           // the delivery thread is in the application's code (a batch)
    bool running = false;        // the delivery thread has not ended
    bool closedByItself = false; // detached from inside the callback's own call
    bool letGo = false;          // let go at the end of the process: the callback is touched no more
    std::thread::id deliveryThread;
    std::thread thread;          // joined (or let go) by settle(), once; let go by close() on itself

    // The delivery thread.
    static void deliver(std::shared_ptr<Attachment> self) {
        std::string const name = deliveryName(spdlog::details::os::thread_id());
        ::pthread_setname_np(::pthread_self(), name.c_str());
        std::unique_ptr<spdlog::formatter> const noticeFormatter = callbackFormatter();
        std::unique_lock<std::mutex> guard(self->lock);
        for (;;) {
            self->changed.wait(guard, [&self] { return self->closing || !self->queue.empty() || self->dropped > 0; });
            if (self->closing && self->queue.empty()) break;
            self->busy = true;
            guard.unlock();
            self->hook(self->batch.begins);
            guard.lock();
            for (size_t handed = 0; handed < MAX_BATCH; ++handed) {
                Record record;
                uint64_t sequence = 0;
                if (!self->queue.empty()) {
                    record = std::move(self->queue.front().record);
                    sequence = self->queue.front().sequence;
                    self->queue.pop_front();
                } else if (self->dropped > 0 && !self->closing) {
                    record = self->notice(*noticeFormatter);
                } else {
                    break;
                }
                guard.unlock();
                try {
                    self->function(record.message, record.line, record.name, record.level, record.timeMs,
                                   record.threadId);
                } catch (...) {
                    // The application's exception ends nothing but its own call.
                }
                guard.lock();
                self->handedCount = std::max(self->handedCount, sequence);
                self->changed.notify_all();
                if (self->closedByItself || self->letGo) break;
            }
            // A callback that detached itself may be gone once that call has returned: nothing touches it
            // any more, not even to end the batch; nor one let go at the end.
            if (!self->closedByItself && !self->letGo) {
                guard.unlock();
                self->hook(self->batch.ends);
                guard.lock();
            }
            self->busy = false;
            self->changed.notify_all();
        }
        self->running = false;
        self->changed.notify_all();
    }

    void hook(std::function<void()> const& call) const {
        if (!call) return;
        try {
            call();
        } catch (...) {
        }
    }

    // Under the lock: the notice of the records dropped since the last one, which it counts no more.
    Record notice(spdlog::formatter& noticeFormatter) {
        Record record;
        record.message = fmt::format(DROPPED_TEXT, dropped);
        record.name = droppedLogger;
        record.level = static_cast<unsigned int>(spdlog::level::warn);
        spdlog::details::log_msg msg(record.name, spdlog::level::warn, record.message);
        spdlog::memory_buf_t formatted;
        noticeFormatter.format(msg, formatted);
        record.line.assign(formatted.data(), formatted.size());
        record.timeMs = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count());
        record.threadId = static_cast<uint64_t>(msg.thread_id);
        dropped = 0;
        return record;
    }

    // Ends the attachment: nothing is queued or handed over from now on. With `farewell`, the record that
    // this thread queued last stays queued and is still handed over. Returns whether the caller is to
    // settle it: not on the delivery thread itself, whose call goes on and is the last.
    bool close(bool farewell) {
        std::unique_lock<std::mutex> guard(lock);
        bool const keep = farewell && lastQueued.attachment == this;
        std::erase_if(queue, [&](Queued const& queued) { return !keep || queued.sequence != lastQueued.sequence; });
        closing = true;
        dropped = 0;
        changed.notify_all();
        guard.unlock();
        hook(batch.closes);
        if (deliveryThread != std::this_thread::get_id()) return true;
        guard.lock();
        closedByItself = true;
        guard.unlock();
        thread.detach();
        // Inside the callback's own call, which is the last one.
        hook(batch.over);
        return false;
    }

    // Once closed: waits until the delivery thread has ended (the call in progress and the farewell
    // handed over), so that no code of this image runs on it any more, and tells the callback that it is
    // over; passes `coreLock` on to the delivery thread meanwhile whenever it is this thread's (held, or
    // lent to it). Once this image's end has begun, lets the thread go instead: it touches the callback no
    // more.
    void settle(RootAccessorLock* coreLock) {
        std::unique_lock<std::mutex> guard(lock);
        if (processEnd::begun()) {
            letGo = true;
            queue.clear();
            bool const ended = !running;
            guard.unlock();
            if (!thread.joinable()) return;
            if (ended) {
                thread.join();
            } else {
                thread.detach();
            }
            return;
        }
        guard.unlock();
        {
            // The wait, known to the lock; a loan ends once the delivery thread has let go of the lock,
            // before `over` runs.
            RootAccessorLock::Loan const loan(coreLock, deliveryThread);
            guard.lock();
            changed.wait(guard, [this] { return !running; });
            guard.unlock();
        }
        if (thread.joinable()) thread.join();
        hook(batch.over);
    }

    // Waits until the records queued now have had their turn, until `deadline` at most.
    bool awaitQueued(std::chrono::steady_clock::time_point deadline) {
        if (deliveryThread == std::this_thread::get_id()) return false;
        std::unique_lock<std::mutex> guard(lock);
        uint64_t const target = queuedCount;
        return changed.wait_until(guard, deadline, [&] { return closing || handedCount >= target; });
    }
};

LoggingCallbackSink::LoggingCallbackSink() : formatter(callbackFormatter()) { set_level(spdlog::level::off); }

LoggingCallbackSink::~LoggingCallbackSink() {
    try {
        detach();
    } catch (...) {
    }
}

void LoggingCallbackSink::attach(CrvLoggingCallback* callback, spdlog::level::level_enum level) {
    if (callback == nullptr) {
        detach();
        return;
    }
    callback->attached();
    attach(
        [callback](const std::string& message, const std::string& line, const std::string& name, unsigned int lvl,
                   uint64_t timeMs, uint64_t threadId) {
            callback->callback(message, line, name, lvl, timeMs, static_cast<size_t>(threadId));
        },
        level, Batch{[callback] { callback->batchBegins(); }, [callback] { callback->batchEnds(); },
                     [callback] { callback->detached(); }, [callback] { callback->detaching(); }});
}

void LoggingCallbackSink::attach(Function fn, spdlog::level::level_enum level, Batch batch) {
    if (!fn) {
        detach();
        return;
    }
    auto fresh = std::make_shared<Attachment>(std::move(fn), std::move(batch));
    try {
        // Started from the attaching (the application's) thread, so that it takes that thread's
        // scheduling, never a real-time harvester's.
        std::lock_guard<std::mutex> guard(fresh->lock);
        fresh->thread = startLibraryThread(&Attachment::deliver, fresh);
        fresh->deliveryThread = fresh->thread.get_id();
        fresh->running = true;
    } catch (const std::exception&) {
        // Without a delivery thread nothing can reach the callback: it is not attached, and over.
        fresh->hook(fresh->batch.over);
        fresh.reset();
    }
    std::lock_guard<std::mutex> guard(lock);
    std::shared_ptr<Attachment> previous = std::exchange(current, fresh);
    set_level(fresh ? level : spdlog::level::off);
    if (previous && previous->close(false)) released.emplace_back(std::this_thread::get_id(), std::move(previous));
}

bool LoggingCallbackSink::detach() {
    bool const was = release();
    awaitReleased();
    return was;
}

bool LoggingCallbackSink::release() {
    // Closed under the sink's lock, so that a record is handed only to the attachment it was queued for
    // and no other thread's attach or release comes in between.
    std::lock_guard<std::mutex> guard(lock);
    std::shared_ptr<Attachment> previous = std::move(current);
    current.reset();
    set_level(spdlog::level::off);
    if (!previous) return false;
    if (previous->close(true)) released.emplace_back(std::this_thread::get_id(), std::move(previous));
    return true;
}

void LoggingCallbackSink::awaitReleased(RootAccessorLock* coreLock) {
    std::thread::id const me = std::this_thread::get_id();
    // One at a time, taken off the list first: settling one may run code (the callback's `over`) that
    // releases more.
    for (;;) {
        std::shared_ptr<Attachment> next;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto const mine = std::find_if(released.begin(), released.end(),
                                           [me](auto const& entry) { return entry.first == me; });
            if (mine == released.end()) return;
            next = std::move(mine->second);
            released.erase(mine);
        }
        next->settle(coreLock);
    }
}

bool LoggingCallbackSink::attached() const {
    std::lock_guard<std::mutex> guard(lock);
    return current != nullptr;
}

bool LoggingCallbackSink::deliverQueued(std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<Attachment> attachment;
    {
        std::lock_guard<std::mutex> guard(lock);
        attachment = current;
    }
    return !attachment || attachment->awaitQueued(deadline);
}

void LoggingCallbackSink::log(const spdlog::details::log_msg& msg) {
    if (msg.level == spdlog::level::off || onDeliveryThread()) return;
    std::shared_ptr<Attachment> attachment;
    Record record;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!current) return;
        attachment = current;
        spdlog::memory_buf_t formatted;
        formatter->format(msg, formatted);
        record.line.assign(formatted.data(), formatted.size());
    }
    record.message.assign(msg.payload.data(), msg.payload.size());
    record.name.assign(msg.logger_name.data(), msg.logger_name.size());
    record.level = static_cast<unsigned int>(msg.level);
    record.timeMs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count());
    record.threadId = static_cast<uint64_t>(msg.thread_id);
    std::lock_guard<std::mutex> guard(attachment->lock);
    if (attachment->closing) return;
    if (attachment->queue.size() >= MAX_QUEUED) {
        if (attachment->dropped++ == 0) attachment->droppedLogger = record.name;
        return;
    }
    uint64_t const sequence = ++attachment->queuedCount;
    attachment->queue.push_back(Attachment::Queued{std::move(record), sequence});
    lastQueued = LastQueued{attachment.get(), sequence};
    attachment->changed.notify_all();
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

std::vector<std::shared_ptr<LoggingCallbackSink>> LoggingCallbackSink::everySink() {
    // The loggers first, out of the registry's lock: a callback that looks a logger up meanwhile must not
    // wait for this one.
    std::vector<std::shared_ptr<spdlog::logger>> loggers;
    spdlog::apply_all([&loggers](std::shared_ptr<spdlog::logger> logger) { loggers.push_back(std::move(logger)); });
    std::vector<std::shared_ptr<LoggingCallbackSink>> found;
    for (auto const& logger : loggers) {
        for (auto const& sink : logger->sinks()) {
            // A sink of another image of the process is found too (the class is the same).
            if (auto callbackSink = std::dynamic_pointer_cast<LoggingCallbackSink>(sink)) {
                found.push_back(std::move(callbackSink));
            }
        }
    }
    return found;
}

}  // namespace crv::detail

namespace cvlog {

void awaitReleasedCallbacks() {
    for (auto const& sink : crv::detail::LoggingCallbackSink::everySink()) sink->awaitReleased();
}

bool deliverQueuedRecords(std::chrono::milliseconds bound) {
    auto const deadline = std::chrono::steady_clock::now() + bound;
    bool all = true;
    for (auto const& sink : crv::detail::LoggingCallbackSink::everySink()) {
        all = sink->deliverQueued(deadline) && all;
    }
    return all;
}

}  // namespace cvlog
