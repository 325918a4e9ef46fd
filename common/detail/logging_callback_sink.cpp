#include "common/detail/logging_callback_sink.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>
#include <utility>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

#include "common/logger.hpp"

namespace cvlog {
namespace {
thread_local bool libraryThread = false;
}  // namespace

void markLibraryThread() { libraryThread = true; }

bool isLibraryThread() { return libraryThread; }

}  // namespace cvlog

namespace crv::detail {

namespace {

constexpr const char* CALLBACK_PATTERN = "[%H:%M:%S.%f] [%L] %v";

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

}  // namespace

// One attachment of a callback: its function, the records waiting for its delivery thread and the calls
// in progress. Shared by the sink (while attached), its delivery thread and each call in progress.
struct LoggingCallbackSink::Attachment {
    explicit Attachment(Function fn) : function(std::move(fn)) {}

    Function const function;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Record> queue;
    bool closing = false;         // detached: no call begins and no record is queued any more
    bool ending = false;          // the delivery thread stops, dropping what is still queued
    bool delivering = false;      // the delivery thread runs
    uint32_t calls = 0;           // calls of the function in progress, on any thread
    std::thread::id deliveryThread;

    // The attachment whose callback runs on this thread now, if any: a record logged meanwhile on this
    // thread comes from the callback's own calls and is not handed to it.
    static thread_local Attachment const* calling;

    void call(Record const& record) {
        Attachment const* const outer = calling;
        calling = this;
        struct Done {
            Attachment& self;
            Attachment const* outer;
            ~Done() {
                calling = outer;
                std::lock_guard<std::mutex> guard(self.lock);
                --self.calls;
                self.changed.notify_all();
            }
        } const done{*this, outer};
        function(record.message, record.line, record.name, record.level, record.timeMs, record.threadId);
    }

    static void deliver(std::shared_ptr<Attachment> self) {
        cvlog::markLibraryThread();
        for (;;) {
            Record record;
            {
                std::unique_lock<std::mutex> guard(self->lock);
                self->changed.wait(guard, [&self] { return self->ending || !self->queue.empty(); });
                if (self->ending) break;
                record = std::move(self->queue.front());
                self->queue.pop_front();
                ++self->calls;
            }
            try {
                self->call(record);
            } catch (...) {
                // The application's exception ends nothing but its own call.
            }
        }
        std::lock_guard<std::mutex> guard(self->lock);
        self->delivering = false;
        self->changed.notify_all();
    }

    // No call begins from now on. The records already queued are still delivered, and the calls in progress
    // on other threads are waited for, then the delivery thread ends; all of it waited for at most
    // DETACH_WAIT_MS in all (what is left then is dropped), and not on the delivery thread itself.
    void end() {
        bool const onOwnCall = calling == this;
        std::thread::id const me = std::this_thread::get_id();
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DETACH_WAIT_MS);
        uint32_t const own = onOwnCall ? 1U : 0U;
        std::unique_lock<std::mutex> guard(lock);
        closing = true;
        if (deliveryThread != me) {
            changed.wait_until(guard, deadline, [this, own] { return (queue.empty() || !delivering) && calls == own; });
        }
        ending = true;
        queue.clear();
        changed.notify_all();
        changed.wait_until(guard, deadline, [this, own, me] {
            return calls == own && (!delivering || deliveryThread == me);
        });
    }
};

thread_local LoggingCallbackSink::Attachment const* LoggingCallbackSink::Attachment::calling = nullptr;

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
    attach(
        [callback](const std::string& message, const std::string& line, const std::string& name, unsigned int lvl,
                   uint64_t timeMs, uint64_t threadId) {
            callback->callback(message, line, name, lvl, timeMs, static_cast<size_t>(threadId));
        },
        level);
}

void LoggingCallbackSink::attach(Function fn, spdlog::level::level_enum level) {
    if (!fn) {
        detach();
        return;
    }
    auto fresh = std::make_shared<Attachment>(std::move(fn));
    try {
        // Started from the attaching (the application's) thread, so that it takes that thread's
        // scheduling, never a real-time harvester's.
        std::lock_guard<std::mutex> guard(fresh->lock);
        std::thread delivery(&Attachment::deliver, fresh);
        fresh->deliveryThread = delivery.get_id();
        fresh->delivering = true;
        delivery.detach();
    } catch (const std::exception&) {
        // Without a delivery thread the library's threads hand their records to the callback themselves.
    }
    std::shared_ptr<Attachment> previous;
    {
        std::lock_guard<std::mutex> guard(lock);
        previous = std::exchange(current, fresh);
        set_level(level);
    }
    if (previous) previous->end();
}

bool LoggingCallbackSink::detach() {
    std::shared_ptr<Attachment> previous;
    {
        std::lock_guard<std::mutex> guard(lock);
        previous = std::move(current);
        current.reset();
        set_level(spdlog::level::off);
    }
    if (!previous) return false;
    previous->end();
    return true;
}

bool LoggingCallbackSink::attached() const {
    std::lock_guard<std::mutex> guard(lock);
    return current != nullptr;
}

void LoggingCallbackSink::log(const spdlog::details::log_msg& msg) {
    if (msg.level == spdlog::level::off || Attachment::calling != nullptr) return;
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
    {
        std::lock_guard<std::mutex> guard(attachment->lock);
        if (attachment->closing) return;
        if (cvlog::isLibraryThread() && attachment->delivering) {
            if (attachment->queue.size() < MAX_QUEUED) {
                attachment->queue.push_back(std::move(record));
                attachment->changed.notify_all();
            }
            return;
        }
        ++attachment->calls;
    }
    attachment->call(record);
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
