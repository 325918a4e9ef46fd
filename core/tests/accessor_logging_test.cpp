// The application's logging callback on the core logger and on a plug-in's module logger, its levels,
// and attaching and removing it while other threads log.

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace crv::test
