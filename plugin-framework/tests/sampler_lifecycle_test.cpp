#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/logger.hpp"
#include "plugin-framework/sampler_misc.hpp"

#include "sampler_fixture.hpp"

using namespace crv;
using namespace crv::test;
using S = SamplerState;

namespace {

class SamplerLifecycleTest : public ::testing::Test, public SamplerBench {
protected:
    static SamplerConfiguration endless() {
        SamplerConfiguration c = software({POSITION}, 1, 0);
        c.mode = SamplerMode::Continuous;
        return c;
    }
};

}  // namespace

TEST_F(SamplerLifecycleTest, StartAndStopRefuseTheWrongStates) {
    ResultVoid const unconfigured = start();
    EXPECT_EQ(unconfigured.getErrorCode(), CrvErrorCode::InvalidOperation);
    EXPECT_EQ(unconfigured.getError(), "The sampler is not configured.");

    ASSERT_FALSE(configure(endless()).hasError());
    ResultVoid const inactive = stop();
    EXPECT_EQ(inactive.getErrorCode(), CrvErrorCode::InvalidOperation);
    EXPECT_EQ(inactive.getError(), "The sampler is inactive.");

    ASSERT_FALSE(start().hasError());
    EXPECT_EQ(start().getError(), "The sampler is active.");
    EXPECT_EQ(configure(endless()).getError(), "The sampler is active.");
    ASSERT_FALSE(stop().hasError());
    EXPECT_EQ(state(), S::Cancelled);
    EXPECT_FALSE(stop().hasError()) << "stopping a finished run does nothing";
    EXPECT_EQ(state(), S::Cancelled);
    // A finished run starts again with its configuration.
    ASSERT_FALSE(start().hasError());
    ASSERT_FALSE(stop().hasError());
}

TEST_F(SamplerLifecycleTest, NotificationsFollowTheStateSequence) {
    RecordingNotify notify;
    SamplerConfiguration c = software({POSITION}, 1, 4);
    ASSERT_FALSE(configure(c).hasError());
    ASSERT_FALSE(start(&notify, -77).hasError());
    ASSERT_TRUE(notify.waitForFinal());
    EXPECT_EQ(waitForEnd(), S::Completed);
    EXPECT_FALSE(stop().hasError());
    EXPECT_EQ(state(), S::Completed);
    EXPECT_FALSE(lastError().hasError());

    std::vector<RecordingNotify::Report> const reports = notify.copy();
    ASSERT_GE(reports.size(), 4U);
    EXPECT_EQ(reports[0].state, S::Ready);
    EXPECT_EQ(reports[1].state, S::Running);
    EXPECT_EQ(reports.back().state, S::Completed);
    for (size_t i = 2; i + 1 < reports.size(); ++i) {
        EXPECT_EQ(reports[i].state, S::Running);
        EXPECT_EQ(reports[i].data.size(), 1U);
    }
    for (auto const& r : reports) {
        EXPECT_EQ(r.applicationData, -77);
        EXPECT_EQ(r.code, CrvErrorCode::Success);
    }
    EXPECT_TRUE(data().empty()) << "with a notify the data go there";
    dropSampler();
}

TEST_F(SamplerLifecycleTest, StopWhileTheHarvesterWaitsForTheHostLock) {
    RecordingNotify notify;
    ASSERT_FALSE(configure(endless()).hasError());
    ASSERT_FALSE(start(&notify, 5).hasError());
    {
        // The application thread holds the host lock for a while, as a long call would.
        std::lock_guard<RootAccessorLock> guard(hostLock);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_FALSE(sampler().stop().hasError());
        EXPECT_EQ(sampler().getState().getResult(), S::Cancelled);
        EXPECT_EQ(sampler().getLastError().getError(),
                  "The operation has been aborted by a request from the application.");
    }
    // The last report of the run was delivered when stop returned (on the stopping thread), or is being
    // delivered by the herald thread that had taken it already.
    ASSERT_TRUE(notify.waitForFinal());
    std::vector<RecordingNotify::Report> const reports = notify.copy();
    EXPECT_EQ(reports.back().state, S::Cancelled);
    EXPECT_EQ(reports.back().code, CrvErrorCode::OperationAborted);
    EXPECT_EQ(reports.back().applicationData, 5);
    dropSampler();
}

TEST_F(SamplerLifecycleTest, StopEndsAWaitBetweenSamplesAtOnce) {
    SamplerConfiguration c = software({POSITION}, 60000, 0);  // a minute between samples
    c.mode = SamplerMode::Continuous;
    ASSERT_FALSE(configure(c).hasError());
    for (bool firmware : {false, true}) {
        SCOPED_TRACE(firmware);
        if (firmware) {
            SamplerConfiguration f = firmware ? SamplerBench::firmware({POSITION}, 60000, 120000) : c;
            f.startTrigger = {Cond::TC_SET, STATUSWORD, 0};  // never met: Ready polls once a minute
            ASSERT_FALSE(configure(f).hasError());
        }
        ASSERT_FALSE(start().hasError());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        uint64_t const before = steadyUsec();
        ASSERT_FALSE(stop().hasError());
        uint64_t const latency = steadyUsec() - before;
        std::printf("stop latency (%s): %.3f ms\n", firmware ? "firmware" : "software", latency / 1000.0);
        EXPECT_LT(latency, 30000000U) << "stop waited for the period";
        EXPECT_EQ(state(), S::Cancelled);
    }
    // The firmware run's stop switched the drive's sampler off.
    EXPECT_EQ(bus.fw.enable, 0U);
}

namespace {

// Error lines of the samplers' logger (the fake bus has none of its own), while the object lives; made
// before the sampler's threads start and dropped after they have ended.
class ErrorLines {
public:
    ErrorLines() : logger(cvlog::Logger::getLogger(cvlog::CORVANE_UNKNOWN)), sink(std::make_shared<Sink>()) {
        logger->sinks().push_back(sink);
    }
    ~ErrorLines() { logger->sinks().pop_back(); }
    ErrorLines(ErrorLines const&) = delete;
    ErrorLines& operator=(ErrorLines const&) = delete;

    bool errorsVisible() const { return logger->should_log(spdlog::level::err); }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(sink->linesLock);
        return sink->lines;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        void sink_it_(spdlog::details::log_msg const& message) override {
            if (message.level < spdlog::level::err) return;
            std::lock_guard<std::mutex> guard(linesLock);
            lines.emplace_back(message.payload.data(), message.payload.size());
        }
        void flush_() override {}
        std::mutex linesLock;
        std::vector<std::string> lines;
    };
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<Sink> sink;
};

}  // namespace

TEST_F(SamplerLifecycleTest, NotificationsMayCallBackIntoTheAccessor) {
    // The host ends a run (the application's stop, or the drop of a disconnection) while it holds the host
    // lock and the herald thread is delivering a report of the run whose notification asks the host for
    // the sampler's state: the notification gets the lock while the host waits for it, the host returns
    // with every report of the run delivered (that one included), and nothing waits for a time-out.
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "dropped" : "stopped");
        ErrorLines errors;
        ASSERT_TRUE(errors.errorsVisible());
        RecordingNotify notify;
        std::mutex gateLock;
        std::condition_variable gate;
        bool entered = false;  // the held report is being delivered
        bool ending = false;   // the test thread holds the host lock and ends the run now
        std::vector<S> answers;  // the state that each notification read, in delivery order
        size_t const held = 4;   // Ready, Running, two data reports
        notify.reaction = [&](S) {
            if (notify.copy().size() == held) {
                std::unique_lock<std::mutex> guard(gateLock);
                entered = true;
                gate.notify_all();
                gate.wait_for(guard, std::chrono::seconds(30), [&] { return ending; });
            }
            std::lock_guard<RootAccessorLock> host(hostLock);
            S const now = sampler().getState().getResult();
            sampler().getLastError();
            std::lock_guard<std::mutex> guard(gateLock);
            answers.push_back(now);
        };
        ASSERT_FALSE(configure(endless()).hasError());
        ASSERT_FALSE(start(&notify, 3).hasError());
        {
            std::unique_lock<std::mutex> guard(gateLock);
            ASSERT_TRUE(gate.wait_for(guard, std::chrono::seconds(30), [&] { return entered; }));
        }
        std::vector<RecordingNotify::Report> atReturn;
        size_t returnedAtReturn = 0;
        size_t answersAtReturn = 0;
        {
            std::lock_guard<RootAccessorLock> host(hostLock);
            {
                std::lock_guard<std::mutex> guard(gateLock);
                ending = true;
            }
            gate.notify_all();
            if (drop) {
                bus.stopDeviceSampler(device);
            } else {
                ASSERT_FALSE(sampler().stop().hasError());
                EXPECT_EQ(sampler().getState().getResult(), S::Cancelled);
            }
            atReturn = notify.copy();
            returnedAtReturn = notify.returnedCount();
            std::lock_guard<std::mutex> guard(gateLock);
            answersAtReturn = answers.size();
        }
        EXPECT_EQ(returnedAtReturn, atReturn.size()) << "a notification was still running when the host returned";
        EXPECT_EQ(answersAtReturn, atReturn.size()) << "a notification did not get the host lock before the return";
        ASSERT_GT(atReturn.size(), held);
        EXPECT_EQ(atReturn[0].state, S::Ready);
        EXPECT_EQ(atReturn[1].state, S::Running);
        EXPECT_EQ(atReturn.back().state, S::Cancelled);
        EXPECT_EQ(atReturn.back().code, CrvErrorCode::OperationAborted);
        for (size_t i = 2; i + 1 < atReturn.size(); ++i) {
            EXPECT_EQ(atReturn[i].state, S::Running) << i;
            EXPECT_EQ(atReturn[i].data.size(), 1U) << i;
        }
        for (auto const& r : atReturn) EXPECT_EQ(r.applicationData, 3);
        // Each sample once and in order: the tracked counter counts up on every read.
        std::vector<SampledValue> const values = notify.values();
        for (size_t i = 1; i < values.size(); ++i) EXPECT_EQ(values[i].value, values[i - 1].value + 1) << i;
        {
            // The held notification asked once the run had ended: the stopped sampler is Cancelled; the
            // dropped one is gone, and the host answers for a new one.
            std::lock_guard<std::mutex> guard(gateLock);
            ASSERT_GE(answers.size(), held);
            EXPECT_EQ(answers[held - 1], drop ? S::Unconfigured : S::Cancelled);
            for (size_t i = held; i < answers.size(); ++i) EXPECT_EQ(answers[i], answers[held - 1]) << i;
        }
        dropSampler();
        EXPECT_EQ(SamplerHerald::referenceCount(), 0U);
        EXPECT_EQ(notify.copy().size(), atReturn.size()) << "a report came after the host had returned";
        EXPECT_EQ(errors.lines(), std::vector<std::string>{});
    }
}

TEST_F(SamplerLifecycleTest, ANotificationMayStopAndDropItsOwnSampler) {
    RecordingNotify notify;
    std::atomic<bool> stopped{false};
    notify.reaction = [&](S s) {
        if (s != S::Running || stopped.exchange(true)) return;
        std::lock_guard<RootAccessorLock> guard(hostLock);
        sampler().stop();
    };
    ASSERT_FALSE(configure(endless()).hasError());
    ASSERT_FALSE(start(&notify).hasError());
    ASSERT_TRUE(notify.waitForFinal());
    EXPECT_EQ(state(), S::Cancelled);
    dropSampler();

    // Now the last reference to the herald goes from inside a notification on the herald thread.
    RecordingNotify dropping;
    std::atomic<bool> dropped{false};
    dropping.reaction = [&](S s) {
        if (s != S::Completed || dropped.exchange(true)) return;
        std::lock_guard<RootAccessorLock> guard(hostLock);
        bus.stopDeviceSampler(device);
    };
    SamplerConfiguration once = software({POSITION}, 1, 0);
    once.stopTrigger = {Cond::TC_TRUE, VOLTAGE, 0};
    ASSERT_FALSE(configure(once).hasError());
    ASSERT_FALSE(start(&dropping).hasError());
    for (int i = 0; i < 30000 && !dropped.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(dropped.load());
    for (int i = 0; i < 30000 && SamplerHerald::referenceCount() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(SamplerHerald::referenceCount(), 0U);
    EXPECT_EQ(state(), S::Unconfigured) << "a fresh sampler";
    // The herald thread, left to end on its own, ends once the notification returns.
    for (int i = 0; i < 30000 && SamplerHerald::runningThreads() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(SamplerHerald::runningThreads(), 0U);
}

TEST_F(SamplerLifecycleTest, DroppingTheLastSamplerWaitsBoundedForABlockedNotification) {
    RecordingNotify notify;
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
    // A data report that waits for a lock of the application's own (not the host lock, which the drop
    // lends to it) while the application holds it around the drop.
    std::mutex applicationLock;
    notify.reaction = [&](S s) {
        if (s != S::Running || entered.exchange(true)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        { std::lock_guard<std::mutex> guard(applicationLock); }
        left = true;
    };
    ASSERT_FALSE(configure(endless()).hasError());
    ASSERT_FALSE(start(&notify).hasError());
    for (int i = 0; i < 30000 && !entered.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(entered.load());
    {
        std::lock_guard<std::mutex> application(applicationLock);
        std::lock_guard<RootAccessorLock> guard(hostLock);
        uint64_t const before = steadyUsec();
        bus.stopDeviceSampler(device);  // the harvester ends; the herald thread is stuck in the notification
        std::printf("dropped after %.1f ms\n", (steadyUsec() - before) / 1000.0);
        EXPECT_EQ(SamplerHerald::referenceCount(), 0U);
    }
    // Once the application's lock is free the notification returns and the old herald thread ends on its own.
    for (int i = 0; i < 30000 && !left.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(left.load());
    // It starts no further report: it ends without touching the notify again.
    for (int i = 0; i < 30000 && SamplerHerald::runningThreads() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(SamplerHerald::runningThreads(), 0U);
}

TEST_F(SamplerLifecycleTest, NoReportStartsAfterTheDropAndReportsKeepTheirOrder) {
    // Another sampler of the plug-in keeps the herald thread running past this sampler's drop.
    auto const log = cvlog::Logger::getLogger(cvlog::CORVANE_TEST);
    ASSERT_FALSE(SamplerHerald::addReference(log).hasError());
    RecordingNotify notify;
    std::atomic<bool> dropped{false};
    std::atomic<int> late{0};
    // A slow application: reports pile up in the queue while the herald thread delivers one.
    notify.reaction = [&](S) {
        if (dropped.load()) ++late;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    };
    ASSERT_FALSE(configure(endless()).hasError());
    ASSERT_FALSE(start(&notify, 11).hasError());
    for (int i = 0; i < 30000 && notify.copy().size() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        std::lock_guard<RootAccessorLock> guard(hostLock);
        bus.stopDeviceSampler(device);
        dropped = true;
    }
    // Give a report that the herald thread might still hold the chance to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(late.load(), 0) << "a report started after the drop had returned";
    std::vector<RecordingNotify::Report> const reports = notify.copy();
    ASSERT_GE(reports.size(), 3U);
    EXPECT_EQ(reports[0].state, S::Ready);
    EXPECT_EQ(reports[1].state, S::Running);
    EXPECT_EQ(reports.back().state, S::Cancelled);
    for (size_t i = 2; i + 1 < reports.size(); ++i) EXPECT_EQ(reports[i].data.size(), 1U) << i;
    std::vector<SampledValue> const values = notify.values();
    for (size_t i = 1; i < values.size(); ++i) EXPECT_LT(values[i - 1].value, values[i].value) << i;
    EXPECT_EQ(SamplerHerald::referenceCount(), 1U);
    ASSERT_FALSE(SamplerHerald::release(log).hasError());
}

TEST_F(SamplerLifecycleTest, DisconnectingTheDeviceCancelsAndDropsItsSampler) {
    RecordingNotify notify;
    ASSERT_FALSE(configure(endless()).hasError());
    ASSERT_FALSE(start(&notify, 9).hasError());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        std::lock_guard<RootAccessorLock> guard(hostLock);
        ASSERT_FALSE(bus.disconnectDevice(device).hasError());
        EXPECT_EQ(bus.samplerCount(), 0U);
    }
    ASSERT_TRUE(notify.waitForFinal());
    EXPECT_EQ(notify.copy().back().state, S::Cancelled);
    EXPECT_EQ(SamplerHerald::referenceCount(), 0U);
    device.stateInfo.connectionState = DeviceConnectionStateInfo::Connected;
    EXPECT_EQ(state(), S::Unconfigured);
}

TEST(SamplerHeraldTest, ReferencesFlushOrderAndContainedExceptions) {
    crv::platform::registerHostServices();
    auto const log = cvlog::Logger::getLogger(cvlog::CORVANE_TEST);
    ResultVoid const none = SamplerHerald::release(log);
    EXPECT_EQ(none.getErrorCode(), CrvErrorCode::InvalidOperation);
    EXPECT_EQ(none.getError(), "No references to the herald.");

    ASSERT_FALSE(SamplerHerald::addReference(log).hasError());
    ASSERT_FALSE(SamplerHerald::addReference(log).hasError());
    EXPECT_EQ(SamplerHerald::referenceCount(), 2U);

    struct Recorder : public SamplerNotify {
        void notify(ResultVoid const&, SamplerState, std::vector<SampleData> const&, int64_t data) override {
            {
                std::lock_guard<std::mutex> guard(lock);
                seen.emplace_back(data, std::this_thread::get_id());
            }
            if (data == 100) {
                entered = true;
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (data == 1) throw std::runtime_error("callback failed");
            if (data == 2) throw 42;
        }
        std::vector<std::pair<int64_t, std::thread::id>> copy() {
            std::lock_guard<std::mutex> guard(lock);
            return seen;
        }
        std::mutex lock;
        std::vector<std::pair<int64_t, std::thread::id>> seen;
        std::atomic<bool> entered{false};
        std::atomic<bool> release{false};
    } recorder;

    // The herald thread is held inside a first notification, so the next ones stay queued.
    ASSERT_FALSE(SamplerHerald::queueNotify(recorder, ResultVoid(), S::Running, {}, 100, log).hasError());
    for (int i = 0; i < 30000 && !recorder.entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(recorder.entered);
    std::thread other([&] { SamplerHerald::queueNotify(recorder, ResultVoid(), S::Running, {}, 50, log); });
    other.join();
    for (int64_t i = 0; i < 4; ++i) {
        ASSERT_FALSE(SamplerHerald::queueNotify(recorder, ResultVoid(), S::Running, {}, i, log).hasError());
    }
    // This thread's records are delivered here, in order, past the throwing ones; the other thread's
    // record stays for the herald thread.
    ASSERT_FALSE(SamplerHerald::flushPendingNotificationsForCurrentThread(log).hasError());
    auto const flushed = recorder.copy();
    ASSERT_EQ(flushed.size(), 5U);
    for (int64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(flushed[1 + i].first, i);
        EXPECT_EQ(flushed[1 + i].second, std::this_thread::get_id());
    }
    recorder.release = true;
    for (int i = 0; i < 30000 && recorder.copy().size() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(recorder.copy().size(), 6U);
    EXPECT_EQ(recorder.copy().back().first, 50);

    ASSERT_FALSE(SamplerHerald::release(log).hasError());
    EXPECT_EQ(SamplerHerald::referenceCount(), 1U);
    ASSERT_FALSE(SamplerHerald::release(log).hasError());
    EXPECT_EQ(SamplerHerald::referenceCount(), 0U);
}
