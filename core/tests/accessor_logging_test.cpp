// The application's logging callback on the core logger and on a plug-in's module logger, its levels,
// and attaching and removing it while other threads log.

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/tests/core_test_fixture.hpp"

namespace crv::test {
namespace {

class AccessorLoggingTest : public CoreFixture {
protected:
    void TearDown() override {
        core->unsetLoggingCallback();
        spdlog::get(cvlog::CORVANE_CORE)->set_level(spdlog::level::info);
        spdlog::get(cvlog::CORVANE_TEST)->set_level(spdlog::level::info);
        CoreFixture::TearDown();
    }
    std::shared_ptr<spdlog::logger> coreLog() { return spdlog::get(cvlog::CORVANE_CORE); }
    std::shared_ptr<spdlog::logger> pluginLog() { return spdlog::get(cvlog::CORVANE_TEST); }

    LogCapture capture;  // outlives TearDown, which removes it
};

TEST_F(AccessorLoggingTest, TheCoreCallbackKeepsTheLevelItWasAttachedWith) {
    core->setLoggingLevel(LogLevel::Warning);
    core->setLoggingCallback(&capture, LogModule::CorvaneCore);
    core->setLoggingLevel(LogLevel::Trace);
    coreLog()->debug("a debug record");
    coreLog()->warn("a warning record");
    coreLog()->critical("a critical record");
    std::vector<LogRecord> records = capture.take();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "a warning record");
    EXPECT_EQ(records[0].level, 3u);
    EXPECT_EQ(records[0].logger, "corvane_core");
    const std::string tail = "] [W] a warning record\n";
    ASSERT_GT(records[0].line.size(), tail.size());
    EXPECT_EQ(records[0].line.substr(records[0].line.size() - tail.size()), tail);
    EXPECT_EQ(records[0].line.front(), '[');
    EXPECT_EQ(records[1].level, 5u);

    // Attaching again, now at Trace, lowers the threshold; the attachment itself is reported.
    core->setLoggingCallback(&capture, LogModule::CorvaneCore);
    coreLog()->debug("now it passes");
    EXPECT_TRUE(capture.contains("Sink with log level \"Trace\" has been attached to logger \"corvane_core\""));
    EXPECT_TRUE(capture.contains("now it passes"));
    core->unsetLoggingCallback();
    EXPECT_TRUE(capture.contains("Callback sink removed from logger \"corvane_core\""));
    capture.take();
    coreLog()->warn("after removal");
    EXPECT_TRUE(capture.take().empty());
}

TEST_F(AccessorLoggingTest, APluginCallbackHangsOnThePluginsModuleLoggerOnly) {
    DeviceHandle handle = addDevice(1);
    core->setLoggingLevel(LogLevel::Debug);
    size_t sinksBefore = pluginLog()->sinks().size();
    core->setLoggingCallback(&capture, LogModule::CorvaneModbus);  // the fake plug-in's own module
    core->setLoggingCallback(&capture, LogModule::CorvaneModbus);
    EXPECT_EQ(pluginLog()->sinks().size(), sinksBefore);

    ASSERT_FALSE(core->readNumber(handle, od(0x6064, 0)).hasError());
    std::vector<LogRecord> records = capture.take();
    bool forwarded = false;
    for (const auto& r : records) {
        EXPECT_EQ(r.logger, "corvane_test") << r.message;
        forwarded = forwarded || r.message == "calling readNumber() on device handle: 0x03E8 at index 0x6064:0x00";
    }
    EXPECT_TRUE(forwarded);

    // Another module, or the core, takes the callback away from the plug-in.
    core->setLoggingCallback(&capture, LogModule::CorvaneEtherCAT);
    capture.take();
    core->readNumber(handle, od(0x6064, 0));
    EXPECT_TRUE(capture.take().empty());
    core->setLoggingCallback(&capture, LogModule::CorvaneModbus);
    core->setLoggingCallback(&capture, LogModule::CorvaneCore);
    capture.take();
    core->readNumber(handle, od(0x6064, 0));
    for (const auto& r : capture.take()) {
        EXPECT_EQ(r.logger, "corvane_core") << r.message;
    }
}

TEST_F(AccessorLoggingTest, APluginCallbackKeepsThePluginLoggersLevelOfItsAttachment) {
    DeviceHandle handle = addDevice(1);
    core->setLoggingLevel(LogLevel::Info);
    core->setLoggingCallback(&capture, LogModule::CorvaneModbus);
    EXPECT_FALSE(capture.contains("has been attached"));
    core->setLoggingLevel(LogLevel::Trace);
    core->readNumber(handle, od(0x6064, 0));  // its line is a Debug record
    pluginLog()->info("an info record");
    std::vector<LogRecord> records = capture.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "an info record");
    EXPECT_EQ(records[0].level, 2u);

    core->setLoggingCallback(&capture, LogModule::CorvaneModbus);
    EXPECT_TRUE(capture.contains("Sink with log level \"Trace\" has been attached to module logger \"corvane_test\""));
    core->unsetLoggingCallback();
    EXPECT_TRUE(capture.contains("Callback sink removed from module logger \"corvane_test\""));
}

TEST_F(AccessorLoggingTest, ANullCallbackIsTakenAsNoCallback) {
    core->setLoggingCallback(&capture, LogModule::CorvaneCore);
    core->setLoggingCallback(nullptr, LogModule::CorvaneCore);
    coreLog()->error("nobody listens");
    core->setLoggingCallback(nullptr, LogModule::CorvaneModbus);
    pluginLog()->error("nobody listens here either");
    EXPECT_FALSE(capture.contains("nobody listens"));
}

// A callback that removes itself from inside a record.
class SelfRemovingCallback : public CrvLoggingCallback {
public:
    explicit SelfRemovingCallback(CorvaneAccessor& accessor) : accessor(accessor) {}
    void callback(const std::string&, const std::string&, const std::string&, unsigned int, uint64_t,
                  size_t) override {
        ++calls;
        accessor.unsetLoggingCallback();
    }
    CorvaneAccessor& accessor;
    int calls = 0;
};

TEST_F(AccessorLoggingTest, ACallbackMayRemoveItself) {
    SelfRemovingCallback callback(*core);
    core->setLoggingCallback(&callback, LogModule::CorvaneCore);
    coreLog()->error("first");
    coreLog()->error("second");
    EXPECT_EQ(callback.calls, 1);
}

TEST_F(AccessorLoggingTest, AttachingAndRemovingWhileOtherThreadsLogIsSafe) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t) {
        loggers.emplace_back([&, t] {
            auto logger = t == 0 ? coreLog() : pluginLog();
            for (int i = 0; i < 3000 && !stop; ++i) {
                logger->warn("record {} of thread {}", i, t);
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        core->setLoggingCallback(&capture, round % 2 == 0 ? LogModule::CorvaneCore : LogModule::CorvaneModbus);
        core->unsetLoggingCallback();
    }
    stop = true;
    for (auto& thread : loggers) {
        thread.join();
    }
    core->unsetLoggingCallback();
    capture.take();
    coreLog()->warn("after the race");
    EXPECT_TRUE(capture.take().empty());
}


// Calls the accessor for every record (an accessor call takes the core lock) and keeps, per record, its
// message, the id of the thread that logged it and the thread the callback ran on.
class AccessorCallingCallback : public CrvLoggingCallback {
public:
    struct Seen {
        std::string message;
        size_t loggedBy;
        std::thread::id calledOn;
        bool answered;
    };
    explicit AccessorCallingCallback(CorvaneAccessor& accessor) : accessor(accessor) {}
    void callback(const std::string& message, const std::string&, const std::string&, unsigned int, uint64_t,
                  size_t threadId) override {
        bool const answered = !accessor.getDeviceIds().hasError();
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(Seen{message, threadId, std::this_thread::get_id(), answered});
        changed.notify_all();
    }
    // Waits (bounded, only against a hang) until `count` records have arrived.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), [&] { return seen.size() >= count; });
    }
    std::vector<Seen> copy() {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }

private:
    CorvaneAccessor& accessor;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Seen> seen;
};

TEST_F(AccessorLoggingTest, RecordsOfTheLibrarysThreadsReachACallbackThatCallsTheAccessorWhileTheyAreJoined) {
    // A thread of the library logs while an accessor call joins it with the core lock held, as a stop joins
    // its harvester; the callback calls the accessor for each record. The join returns, and the records
    // arrive afterwards, in their order, with the logging thread's id, on a thread that is neither the
    // logging one nor the joining one. A record of the application's own thread arrives at once, on it.
    AccessorCallingCallback callback(*core);
    core->setLoggingCallback(&callback, LogModule::CorvaneCore);
    size_t loggedBy = 0;
    std::thread::id libraryThread;
    {
        std::lock_guard<RootAccessorLock> held(core->getCoreLock());
        std::promise<void> logged;
        std::future<void> done = logged.get_future();
        std::thread worker([&] {
            cvlog::markLibraryThread();
            loggedBy = static_cast<size_t>(::syscall(SYS_gettid));
            for (int i = 0; i < 50; ++i) coreLog()->warn("library record {}", i);
            logged.set_value();
        });
        libraryThread = worker.get_id();
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // The thread waits for the lock that this one holds while it waits for the thread: for good.
            std::fprintf(stderr, "FAILED: the library's thread did not end within 20 s: it hangs\n");
            std::fflush(nullptr);
            std::_Exit(1);
        }
        worker.join();
    }
    ASSERT_TRUE(callback.waitFor(50));
    std::vector<AccessorCallingCallback::Seen> seen = callback.copy();
    ASSERT_EQ(seen.size(), 50U);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].message, "library record " + std::to_string(i));
        EXPECT_EQ(seen[i].loggedBy, loggedBy);
        EXPECT_NE(seen[i].calledOn, libraryThread);
        EXPECT_NE(seen[i].calledOn, std::this_thread::get_id());
        EXPECT_TRUE(seen[i].answered);
    }
    coreLog()->warn("application record");
    seen = callback.copy();
    ASSERT_EQ(seen.size(), 51U) << "the application's record did not arrive at once";
    EXPECT_EQ(seen.back().calledOn, std::this_thread::get_id());
    EXPECT_EQ(seen.back().loggedBy, static_cast<size_t>(::syscall(SYS_gettid)));
    core->unsetLoggingCallback();
}

// Logs a record of its own from inside each call, and counts the calls.
class LoggingInsideCallback : public CrvLoggingCallback {
public:
    void callback(const std::string&, const std::string&, const std::string&, unsigned int, uint64_t,
                  size_t) override {
        if (++calls > 100) return;  // the bound of a test that fails
        spdlog::get(cvlog::CORVANE_CORE)->warn("logged by the callback");
    }
    std::atomic<int> calls{0};
};

TEST_F(AccessorLoggingTest, RecordsThatTheCallbacksOwnCallsLogAreNotHandedToIt) {
    // On the application's thread and on the delivery thread alike: one record, one call.
    LoggingInsideCallback callback;
    core->setLoggingCallback(&callback, LogModule::CorvaneCore);
    coreLog()->warn("from the application");
    EXPECT_EQ(callback.calls.load(), 1);
    std::thread worker([&] {
        cvlog::markLibraryThread();
        coreLog()->warn("from the library");
    });
    worker.join();
    core->unsetLoggingCallback();  // hands over what is queued first
    EXPECT_EQ(callback.calls.load(), 2);
}

// Holds the call of the record "queued 0" until the removal of the callback has begun (its own record).
class HeldCallback : public CrvLoggingCallback {
public:
    void callback(const std::string& message, const std::string&, const std::string&, unsigned int, uint64_t,
                  size_t) override {
        std::unique_lock<std::mutex> guard(lock);
        messages.push_back(message);
        changed.notify_all();
        if (message != "queued 0") return;
        changed.wait_for(guard, std::chrono::seconds(30), [this] { return removing(); });
    }
    bool waitFor(std::string const& message) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), [&] {
            return std::find(messages.begin(), messages.end(), message) != messages.end();
        });
    }
    std::vector<std::string> queued() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        for (auto const& m : messages) {
            if (m.rfind("queued", 0) == 0) out.push_back(m);
        }
        return out;
    }

private:
    bool removing() const {
        return std::any_of(messages.begin(), messages.end(),
                           [](std::string const& m) { return m.rfind("Callback sink removed", 0) == 0; });
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> messages;
};

TEST_F(AccessorLoggingTest, RemovingTheCallbackHandsOverTheQueuedRecordsOfTheLibrarysThreadsFirst) {
    // The library's thread logs three records; the first is in the callback until the application's
    // removal of the callback has begun. The removal waits for that call and hands the other two over
    // before it returns; a record logged after it is not handed over.
    core->setLoggingLevel(LogLevel::Debug);
    HeldCallback callback;
    core->setLoggingCallback(&callback, LogModule::CorvaneCore);
    std::thread worker([&] {
        cvlog::markLibraryThread();
        for (int i = 0; i < 3; ++i) coreLog()->warn("queued {}", i);
    });
    worker.join();
    ASSERT_TRUE(callback.waitFor("queued 0"));
    core->unsetLoggingCallback();
    EXPECT_EQ(callback.queued(), (std::vector<std::string>{"queued 0", "queued 1", "queued 2"}));
    std::thread after([&] {
        cvlog::markLibraryThread();
        coreLog()->warn("queued after the removal");
    });
    after.join();
    coreLog()->warn("queued after the removal too");
    EXPECT_EQ(callback.queued().size(), 3U);
}

}  // namespace
}  // namespace crv::test
