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
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/tests/core_test_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/log_ticker.hpp"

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

// The first lines of a program set the level and the callback before anything loaded the plug-ins: a
// plug-in loaded later gets the level, but a callback set for its module before it was loaded reaches it
// only once it is set again. A callback for the core works from the start.
TEST(AccessorLoggingBeforeLoadingTest, ACallbackSetBeforeThePluginsWereLoadedReachesNoPlugin) {
    testLogFolder();
    struct Case {
        LogModule module;
        bool setAgainAfterLoading;
        bool pluginRecords;
    };
    Case const cases[] = {{LogModule::CorvaneModbus, false, false},
                          {LogModule::CorvaneModbus, true, true},
                          {LogModule::CorvaneCore, false, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.module) * 10 + (c.setAgainAfterLoading ? 1 : 0));
        TempFolder folder;
        installPlugin(folder, CORE_FAKE_PLUGIN, "fake");
        LogCapture capture;
        auto core = std::make_unique<CorvaneAccessorCore>(folder.path);
        core->setLoggingLevel(LogLevel::Debug);
        core->setLoggingCallback(&capture, c.module);
        ASSERT_FALSE(core->listAvailableBusHardware().hasError());
        if (c.setAgainAfterLoading) core->setLoggingCallback(&capture, c.module);
        BusHardwareId const bus = fakeBus("fake");
        ASSERT_FALSE(core->openBusHardwareWithProtocol(bus, BusHardwareOptions()).hasError());
        ResultDeviceHandle const added = core->addDevice(DeviceId(bus, 1, "drive"));
        ASSERT_FALSE(added.hasError()) << added.getError();
        ASSERT_FALSE(core->connectDevice(added.getResult()).hasError());
        ASSERT_FALSE(core->readNumber(added.getResult(), od(0x6064, 0)).hasError());
        std::vector<LogRecord> const records = capture.take();
        bool const fromPlugin = std::any_of(records.begin(), records.end(), [](LogRecord const& r) {
            return r.logger == "corvane_test" && r.message.find("calling readNumber()") != std::string::npos;
        });
        EXPECT_EQ(fromPlugin, c.pluginRecords);
        bool const fromCore = std::any_of(records.begin(), records.end(),
                                          [](LogRecord const& r) { return r.logger == "corvane_core"; });
        EXPECT_EQ(fromCore, c.module == LogModule::CorvaneCore);
        core->unsetLoggingCallback();
        core.reset();
    }
    spdlog::get(cvlog::CORVANE_CORE)->set_level(spdlog::level::info);
    spdlog::get(cvlog::CORVANE_TEST)->set_level(spdlog::level::info);
}

// The application has one logging callback at a time, on one module's logger: setting one, for whatever
// module, releases the one set before, which gets nothing more, whichever logger it hung on.
TEST_F(AccessorLoggingTest, SettingACallbackReleasesTheOneSetBeforeWhateverItsModule) {
    DeviceHandle const handle = addDevice(1);
    core->setLoggingLevel(LogLevel::Debug);
    LogCapture first;
    LogCapture second;
    auto logBoth = [&] {
        coreLog()->warn("a core record");
        ASSERT_FALSE(core->readNumber(handle, od(0x6064, 0)).hasError());  // a record of the plug-in's logger
    };
    auto loggers = [](LogCapture& capture) {
        std::set<std::string> names;
        for (auto const& r : capture.take()) names.insert(r.logger);
        return names;
    };
    struct Case {
        LogModule before;
        LogModule after;
    };
    Case const cases[] = {{LogModule::CorvaneCore, LogModule::CorvaneModbus},
                          {LogModule::CorvaneModbus, LogModule::CorvaneCore},
                          {LogModule::CorvaneModbus, LogModule::CorvaneModbus},
                          {LogModule::CorvaneModbus, LogModule::CorvaneEtherCAT}};
    for (auto const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.before) * 10 + static_cast<int>(c.after));
        core->setLoggingCallback(&first, c.before);
        logBoth();
        std::string const own = c.before == LogModule::CorvaneCore ? "corvane_core" : "corvane_test";
        EXPECT_EQ(loggers(first), std::set<std::string>{own});
        core->setLoggingCallback(&second, c.after);
        (void)first.take();  // the removal's own record
        (void)second.take();
        logBoth();
        EXPECT_TRUE(first.take().empty());
        std::set<std::string> expected;
        if (c.after == LogModule::CorvaneCore) expected = {"corvane_core"};
        if (c.after == LogModule::CorvaneModbus) expected = {"corvane_test"};
        EXPECT_EQ(loggers(second), expected);
        core->unsetLoggingCallback();
        (void)second.take();
    }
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
    std::atomic<int> calls{0};
};

// A callback that replaces itself by `next` from inside its first record.
class SelfReplacingCallback : public CrvLoggingCallback {
public:
    SelfReplacingCallback(CorvaneAccessor& accessor, CrvLoggingCallback& next) : accessor(accessor), next(next) {}
    void callback(const std::string& message, const std::string&, const std::string&, unsigned int, uint64_t,
                  size_t) override {
        std::unique_lock<std::mutex> guard(lock);
        messages.push_back(message);
        if (messages.size() > 1) return;
        guard.unlock();
        accessor.setLoggingCallback(&next, LogModule::CorvaneCore);
        guard.lock();
        replaced = true;
        changed.notify_all();
    }
    // Waits (bounded, only against a hang) until the callback has replaced itself.
    bool waitReplaced() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), [this] { return replaced; });
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> guard(lock);
        return messages;
    }

private:
    CorvaneAccessor& accessor;
    CrvLoggingCallback& next;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> messages;
    bool replaced = false;
};

TEST_F(AccessorLoggingTest, ACallbackMayRemoveOrReplaceItself) {
    SelfRemovingCallback callback(*core);
    core->setLoggingCallback(&callback, LogModule::CorvaneCore);
    coreLog()->error("first");
    coreLog()->error("second");
    deliverLogRecords();
    EXPECT_EQ(callback.calls.load(), 1);
    coreLog()->error("third");
    deliverLogRecords();
    EXPECT_EQ(callback.calls.load(), 1);

    // Replaced from inside its first record: the records queued behind it reach neither callback (they
    // were logged before the new one was set), those logged later reach the new one only.
    SelfReplacingCallback replacing(*core, capture);
    core->setLoggingCallback(&replacing, LogModule::CorvaneCore);
    coreLog()->error("one");
    coreLog()->error("two");
    ASSERT_TRUE(replacing.waitReplaced());
    coreLog()->error("three");
    EXPECT_EQ(replacing.seen(), std::vector<std::string>{"one"});
    std::vector<std::string> next;
    for (const auto& r : capture.take()) next.push_back(r.message);
    EXPECT_EQ(std::count(next.begin(), next.end(), "one"), 0);
    EXPECT_EQ(next.back(), "three");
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


TEST_F(AccessorLoggingTest, EveryThreadsRecordsReachACallbackThatCallsTheAccessorOnItsOwnThread) {
    // A thread logs while an accessor call joins it with the core lock held, as a stop joins its
    // harvester, and the application's thread logs with the lock held too; the callback calls the accessor
    // for each record. The join returns, and the records arrive afterwards, in their order, with the
    // logging thread's id, all on one thread that is neither the logging one nor the joining one.
    AccessorCallingCallback callback(*core);
    core->setLoggingCallback(&callback, LogModule::CorvaneCore);
    size_t loggedBy = 0;
    std::thread::id worker;
    {
        std::lock_guard<RootAccessorLock> held(core->getCoreLock());
        std::promise<void> logged;
        std::future<void> done = logged.get_future();
        std::thread thread([&] {
            loggedBy = static_cast<size_t>(::syscall(SYS_gettid));
            for (int i = 0; i < 50; ++i) coreLog()->warn("library record {}", i);
            logged.set_value();
        });
        worker = thread.get_id();
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // The thread waits for the lock that this one holds while it waits for the thread: for good.
            std::fprintf(stderr, "FAILED: the logging thread did not end within 20 s: it hangs\n");
            std::fflush(nullptr);
            std::_Exit(1);
        }
        thread.join();
        coreLog()->warn("application record");
    }
    ASSERT_TRUE(callback.waitFor(51));
    std::vector<AccessorCallingCallback::Seen> seen = callback.copy();
    ASSERT_EQ(seen.size(), 51U);
    for (size_t i = 0; i < seen.size(); ++i) {
        bool const last = i == 50;
        EXPECT_EQ(seen[i].message, last ? std::string("application record") : "library record " + std::to_string(i));
        EXPECT_EQ(seen[i].loggedBy, last ? static_cast<size_t>(::syscall(SYS_gettid)) : loggedBy);
        EXPECT_NE(seen[i].calledOn, worker);
        EXPECT_NE(seen[i].calledOn, std::this_thread::get_id());
        EXPECT_EQ(seen[i].calledOn, seen[0].calledOn);
        EXPECT_TRUE(seen[i].answered);
    }
    core->unsetLoggingCallback();
}

// Removes the device when it gets the plug-in's record of a read, and notes whether it was ever called on
// the thread that made the read (inside the call that logged). The delivery may run while the read is still
// in progress: the removal then waits for the core lock, and the read answers as without the callback.
class RemovingCallback : public CrvLoggingCallback {
public:
    RemovingCallback(CorvaneAccessor& accessor, DeviceHandle handle) : accessor(accessor), handle(handle) {}
    void callback(const std::string& message, const std::string&, const std::string&, unsigned int, uint64_t,
                  size_t) override {
        if (std::this_thread::get_id() == reader) {
            enteredOnTheReader = true;
            return;
        }
        if (message.rfind("calling readNumber()", 0) != 0 || removed.load()) return;
        removal = accessor.removeDevice(handle);
        removed = true;
    }
    CorvaneAccessor& accessor;
    DeviceHandle handle;
    std::thread::id const reader = std::this_thread::get_id();
    std::atomic<bool> enteredOnTheReader{false};
    std::atomic<bool> removed{false};
    ResultVoid removal;
};

TEST_F(AccessorLoggingTest, ACallbackThatRemovesTheDeviceIsNeverEnteredDuringTheCallThatLogged) {
    DeviceHandle handle = addDevice(1);
    core->setLoggingLevel(LogLevel::Trace);
    RemovingCallback callback(*core, handle);
    core->setLoggingCallback(&callback, LogModule::CorvaneModbus);
    ResultInt read = core->readNumber(handle, od(0x6064, 0));
    EXPECT_FALSE(read.hasError()) << read.getError();
    deliverLogRecords();
    core->unsetLoggingCallback();
    EXPECT_FALSE(callback.enteredOnTheReader.load());
    ASSERT_TRUE(callback.removed.load());
    EXPECT_FALSE(callback.removal.hasError()) << callback.removal.getError();
    EXPECT_TRUE(core->getDeviceIds().getResult().empty());
    EXPECT_TRUE(core->readNumber(handle, od(0x6064, 0)).hasError());
}

// Logs on the logger of the other module from inside each call, and counts the calls.
class LoggingInsideCallback : public CrvLoggingCallback {
public:
    explicit LoggingInsideCallback(const char* other) : other(other) {}
    void callback(const std::string& message, const std::string&, const std::string&, unsigned int, uint64_t,
                  size_t) override {
        std::lock_guard<std::mutex> guard(lock);
        messages.push_back(message);
        if (messages.size() > 100) return;  // the bound of a test that fails
        spdlog::get(other)->warn("logged by the callback on {}", other);
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> guard(lock);
        return messages;
    }

private:
    const char* other;
    std::mutex lock;
    std::vector<std::string> messages;
};

TEST_F(AccessorLoggingTest, RecordsThatTheCallbacksOwnCallsLogReachNoCallback) {
    // One callback on the core's logger, one on the plug-in's (another image of the process), each of which
    // logs on the other's logger: neither gets what the other's calls log, nor its own.
    LoggingInsideCallback onCore(cvlog::CORVANE_TEST);
    LoggingInsideCallback onPlugin(cvlog::CORVANE_CORE);
    core->setLoggingCallback(&onCore, LogModule::CorvaneCore);
    core->getPluginManager().setLoggingCallback(&onPlugin, LogModule::CorvaneModbus);
    coreLog()->warn("for the core's callback");
    pluginLog()->warn("for the plug-in's callback");
    std::thread worker([&] { coreLog()->warn("for the core's callback from a thread"); });
    worker.join();
    deliverLogRecords();
    EXPECT_EQ(onCore.seen(),
              (std::vector<std::string>{"for the core's callback", "for the core's callback from a thread"}));
    EXPECT_EQ(onPlugin.seen(), std::vector<std::string>{"for the plug-in's callback"});
    core->getPluginManager().unsetLoggingCallback();
    core->unsetLoggingCallback();
}

// Holds the record "held" until released (or runs `whileHeld` in its call, out of its lock); keeps every
// message with the time it came (before or after the test's mark).
class HeldCallback : public CrvLoggingCallback {
public:
    HeldCallback() = default;
    explicit HeldCallback(std::function<void()> whileHeld) : whileHeld(std::move(whileHeld)) {}
    void callback(const std::string& message, const std::string&, const std::string&, unsigned int, uint64_t,
                  size_t) override {
        std::unique_lock<std::mutex> guard(lock);
        messages.push_back(message);
        afterMark.push_back(marked);
        changed.notify_all();
        if (message != "held") return;
        if (!whileHeld) {
            changed.wait_for(guard, std::chrono::seconds(10), [this] { return released; });
            return;
        }
        guard.unlock();
        whileHeld();
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), [this] {
            return std::find(messages.begin(), messages.end(), "held") != messages.end();
        });
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
    void mark() {
        std::lock_guard<std::mutex> guard(lock);
        marked = true;
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> guard(lock);
        return messages;
    }
    bool anyAfterMark() {
        std::lock_guard<std::mutex> guard(lock);
        return std::find(afterMark.begin(), afterMark.end(), true) != afterMark.end();
    }

private:
    std::function<void()> const whileHeld;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> messages;
    std::vector<bool> afterMark;
    bool released = false;
    bool marked = false;
};

TEST_F(AccessorLoggingTest, ReplacingOrRemovingACallbackWaitsOnlyForTheRecordInItsHandsNotForTheQueue) {
    // A holds its first record while a thousand more are queued for it, until the replacing (then the
    // removing) call has begun; that call returns once A's record is done, without the queue: A gets not
    // the queued records (but those the delivery took in the meantime) and nothing after the call returned
    // but the removal's own line, B none of the records logged before it was set.
    core->setLoggingLevel(LogLevel::Debug);
    test_support::LogCapture lines(cvlog::CORVANE_CORE);
    auto releaseOnRemoval = [&lines](HeldCallback& held, size_t removals) {
        return std::thread([&lines, &held, removals] {
            for (int i = 0; i < 30000 && lines.count("Callback sink removed") < removals; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            held.release();
        });
    };
    auto queuedIn = [](std::vector<std::string> const& messages) {
        return std::count_if(messages.begin(), messages.end(),
                             [](std::string const& m) { return m.rfind("queued", 0) == 0; });
    };
    HeldCallback a;
    core->setLoggingCallback(&a, LogModule::CorvaneCore);
    coreLog()->warn("held");
    ASSERT_TRUE(a.waitEntered());
    for (int i = 0; i < 1000; ++i) coreLog()->warn("queued {}", i);
    std::thread releasing = releaseOnRemoval(a, 1);
    core->setLoggingCallback(&capture, LogModule::CorvaneCore);
    a.mark();
    releasing.join();
    coreLog()->warn("after");
    std::vector<LogRecord> const b = capture.take();
    std::vector<std::string> const seenByA = a.seen();
    EXPECT_NE(std::find(seenByA.begin(), seenByA.end(), "held"), seenByA.end());
    EXPECT_EQ(seenByA.back(), "Callback sink removed from logger \"corvane_core\"");
    EXPECT_LT(queuedIn(seenByA), 1000);
    EXPECT_FALSE(a.anyAfterMark());
    ASSERT_FALSE(b.empty());
    for (const auto& r : b) EXPECT_EQ(r.message.rfind("queued", 0), std::string::npos) << r.message;
    EXPECT_EQ(b.back().message, "after");

    HeldCallback c;
    core->setLoggingCallback(&c, LogModule::CorvaneCore);
    coreLog()->warn("held");
    ASSERT_TRUE(c.waitEntered());
    for (int i = 0; i < 1000; ++i) coreLog()->warn("queued {}", i);
    releasing = releaseOnRemoval(c, lines.count("Callback sink removed") + 1);
    core->unsetLoggingCallback();
    c.mark();
    releasing.join();
    coreLog()->warn("after");
    deliverLogRecords();
    std::vector<std::string> const seenByC = c.seen();
    EXPECT_EQ(seenByC.back(), "Callback sink removed from logger \"corvane_core\"");
    EXPECT_LT(queuedIn(seenByC), 1000);
    EXPECT_FALSE(c.anyAfterMark());
}

// The bound of a wait that only a hang outlasts: each call that it bounds returns at once otherwise. A call
// still running then fails the test at once; the program ends there, since the threads that hang hold what
// any further test would need.
constexpr auto kHangBound = std::chrono::seconds(5);

template <class T>
T returnedOrExit(std::future<T>& call, const char* what) {
    if (call.wait_for(kHangBound) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: %s did not return within %lld s: it hangs\n", what,
                     static_cast<long long>(kHangBound.count()));
        std::fflush(nullptr);
        std::_Exit(1);
    }
    return call.get();
}

// Runs `action` once, inside a call whose thread holds the core lock: on a scan's first device found, or on
// an upload's first report.
class ProgressAction : public CrvScanBusCallback, public CrvDataTransferCallback {
public:
    explicit ProgressAction(std::function<void()> action) : action(std::move(action)) {}
    ResultVoid callback(BusScanInfo info, const std::vector<DeviceId>&, int32_t) override {
        if (info == BusScanInfo::FoundDevice) once();
        return ResultVoid();
    }
    ResultVoid callback(DataTransferInfo, int32_t) override {
        once();
        return ResultVoid();
    }

private:
    void once() {
        if (done) return;
        done = true;
        action();
    }

    std::function<void()> const action;
    bool done = false;
};

TEST_F(AccessorLoggingTest, ASetOrUnsetInsideAScanLendsTheCoreLockToTheOldCallsWaitingForIt) {
    // A scan's progress callback, under the core lock, sets (then unsets) the logging callback while the
    // old callback's call is in an accessor call, which waits for that lock. The set returns once that call
    // has answered; the old callback is called no more, the new one gets what is logged afterwards.
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->scanDevices = {DeviceId(bus, 1, "one")};
    }
    for (bool const replace : {true, false}) {
        SCOPED_TRACE(replace ? "set" : "unset");
        std::atomic<bool> answered{false};
        HeldCallback old([&] { answered = !core->getDeviceIds().hasError(); });
        core->setLoggingCallback(&old, LogModule::CorvaneCore);
        bool entered = false;
        bool answeredOnReturn = false;
        ProgressAction action([&] {
            coreLog()->warn("held");
            entered = old.waitEntered();
            if (replace) {
                core->setLoggingCallback(&capture, LogModule::CorvaneCore);
            } else {
                core->unsetLoggingCallback();
            }
            answeredOnReturn = answered.load();
            old.mark();
            coreLog()->warn("after");
        });
        std::future<ResultDeviceIds> scan =
            std::async(std::launch::async, [&] { return core->scanDevices(bus, &action); });
        // Otherwise the set waits for the old call, which waits for the lock that the scan holds: for good.
        ResultDeviceIds const found = returnedOrExit(scan, "the scan whose callback sets the logging callback");
        EXPECT_FALSE(found.hasError()) << found.getError();
        ASSERT_TRUE(entered);
        EXPECT_TRUE(answeredOnReturn);
        deliverLogRecords();
        EXPECT_EQ(old.seen(), std::vector<std::string>{"held"});
        EXPECT_FALSE(old.anyAfterMark());
        std::vector<LogRecord> const next = capture.take();
        ASSERT_EQ(next.empty(), !replace);
        if (replace) {
            EXPECT_EQ(next.back().message, "after");
        }
        core->unsetLoggingCallback();
    }
}

// One logging callback of a chain. Its first call waits until the callback is released (replaced or
// removed), then acts, and every later call only counts.
class ChainLink : public CrvLoggingCallback {
public:
    void callback(const std::string&, const std::string&, const std::string&, unsigned int, uint64_t,
                  size_t) override {
        {
            std::unique_lock<std::mutex> guard(lock);
            if (entered) return;
            entered = true;
            changed.notify_all();
            // Bounded only against a hang: every link is released before the test ends.
            if (!changed.wait_for(guard, std::chrono::seconds(30), [this] { return released; })) return;
        }
        if (act) act();
    }
    void detaching() override {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kHangBound, [this] { return entered; });
    }

    std::function<void()> act;

private:
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};

TEST_F(AccessorLoggingTest, ChainsOfSetsFromCallbacksUnderTheCoreLockNeverCloseACircleOfWaits) {
    // An upload's or a scan's progress callback (its thread holds the core lock) replaces logging callback
    // 0 by 1 and waits for 0's call in progress. That call, on 0's delivery thread, which the lock is lent
    // to, acts in turn: it replaces 1 by 2 (or removes it) and waits for 1's call, and so on down the
    // chain, each set made once the next callback is in its call; the last call in the chain calls the
    // accessor, which takes the core lock. Each set lets go of the lock before it waits, so only passing
    // it on along the waits lets the last call in: the outer call returns, with that call answered.
    enum class Act { Set, Unset, Call };
    struct Case {
        const char* name;
        std::vector<Act> acts;  // of callbacks 0, 1, ...
    };
    const std::vector<Case> cases = {
        {"the old callback calls the accessor", {Act::Call}},
        {"the old callback sets another, the one it replaces calls the accessor", {Act::Set, Act::Call}},
        {"the old callback unsets the one that replaced it, which calls the accessor", {Act::Unset, Act::Call}},
        {"two levels deeper", {Act::Set, Act::Set, Act::Set, Act::Call}},
    };
    DeviceHandle const handle = addDevice(1);
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->scanDevices = {DeviceId(bus, 1, "one")};
    }
    for (bool const upload : {true, false}) {
        for (Case const& c : cases) {
            SCOPED_TRACE(std::string(upload ? "upload: " : "scan: ") + c.name);
            std::vector<std::unique_ptr<ChainLink>> links;
            for (size_t i = 0; i <= c.acts.size() + 1; ++i) links.push_back(std::make_unique<ChainLink>());
            std::atomic<bool> answered{false};
            for (size_t i = 0; i < c.acts.size(); ++i) {
                ChainLink& next = *links[i + 1];
                ChainLink& afterNext = *links[i + 2];
                switch (c.acts[i]) {
                    case Act::Set:
                        links[i]->act = [&] {
                            if (next.waitEntered()) core->setLoggingCallback(&afterNext, LogModule::CorvaneCore);
                        };
                        break;
                    case Act::Unset:
                        links[i]->act = [&] {
                            if (next.waitEntered()) core->unsetLoggingCallback();
                        };
                        break;
                    case Act::Call:
                        links[i]->act = [&] { answered = !core->getDeviceIds().hasError(); };
                        break;
                }
            }
            test_support::LogTicker ticker(coreLog());
            core->setLoggingCallback(links[0].get(), LogModule::CorvaneCore);
            ASSERT_TRUE(links[0]->waitEntered());
            bool answeredOnReturn = false;
            auto const door = [&] {
                core->setLoggingCallback(links[1].get(), LogModule::CorvaneCore);
                answeredOnReturn = answered.load();
            };
            ProgressAction action(door);
            std::future<ResultVoid> outer = std::async(std::launch::async, [&] {
                if (upload) return core->uploadFirmware(handle, {1, 2, 3}, &action);
                return ResultVoid(core->scanDevices(bus, &action));
            });
            ResultVoid const done = returnedOrExit(outer, "the outer call whose callback sets the logging callback");
            EXPECT_FALSE(done.hasError()) << done.getError();
            EXPECT_TRUE(answeredOnReturn) << "the outer set returned before the last call in the chain answered";
            core->unsetLoggingCallback();
        }
    }
}

}  // namespace
}  // namespace crv::test
