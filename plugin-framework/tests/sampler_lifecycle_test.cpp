#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/detail/logging_callback_sink.hpp"
#include "common/logger.hpp"
#include "plugin-framework/i_hardware_accessor.hpp"
#include "plugin-framework/i_hardware_factory.hpp"
#include "plugin-framework/sampler_herald.hpp"
#include "plugin-framework/sampler_misc.hpp"
#include "tests/support/log_ticker.hpp"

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
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    // A data report that waits for a lock of the application's own (not the host lock, which the drop
    // lends to it) while the application holds it around the drop.
    std::mutex applicationLock;
    notify.reaction = [&](S s) {
        if (inside.fetch_add(1) != 0) ++overlaps;
        if (s == S::Running && !entered.exchange(true)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            { std::lock_guard<std::mutex> guard(applicationLock); }
            left = true;
        }
        inside.fetch_sub(1);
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
    // It delivers the rest of the run, which the drop left to it, after that notification, and nothing else:
    // the notify is entered by one thread at a time, and the run's reports all come on the herald thread.
    for (int i = 0; i < 30000 && SamplerHerald::runningThreads() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(SamplerHerald::runningThreads(), 0U);
    EXPECT_EQ(overlaps.load(), 0) << "the notify was entered by two threads at once";
    std::vector<RecordingNotify::Report> const reports = notify.copy();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().state, S::Cancelled);
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](auto const& r) { return r.state == S::Cancelled; }), 1);
    for (auto const& r : reports) EXPECT_NE(r.thread, std::this_thread::get_id());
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

    // The herald thread is held inside a first notification (of another thread, so that the flush below
    // does not wait for it), so the next ones stay queued.
    std::thread holder([&] { SamplerHerald::queueNotify(recorder, ResultVoid(), S::Running, {}, 100, log); });
    holder.join();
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

namespace {

// Sleeps take no real time beyond a moment (a reboot's waits included); the time moves by what is slept.
class InstantClock final : public IFrameworkClock {
public:
    InstantClock() { setFrameworkClock(this); }
    ~InstantClock() override { setFrameworkClock(nullptr); }
    InstantClock(InstantClock const&) = delete;
    InstantClock& operator=(InstantClock const&) = delete;

    uint64_t getRelativeTimeAsUsec() override { return time.load(); }
    void sleepUsec(uint64_t usec) override {
        time.fetch_add(usec);
        std::this_thread::sleep_for(std::chrono::microseconds(std::min<uint64_t>(usec, 100)));
    }

private:
    std::atomic<uint64_t> time{1000000};
};

// Makes the bench's bus for the plug-in's accessor; keeps no reference to it, so a closed bus goes.
class SamplerBusFactory : public IHardwareFactory {
public:
    std::string getBusHardware() const override { return SAMPLER_BUS.getBusHardware(); }
    std::vector<BusHardwareId> getHardwareIds() const override { return {SAMPLER_BUS}; }
    std::shared_ptr<IBusHardware> createBusHardware(BusHardwareId const& id) const override {
        auto bus = std::make_shared<SamplerBus>(id);
        SamplerBench::prepare(*bus);
        made = bus;
        return bus;
    }
    mutable std::weak_ptr<SamplerBus> made;
};

// The ways a notification may take a device's sampler away.
enum class Way { Disconnect, Remove, CloseBus, Reboot };

char const* wayName(Way way) {
    switch (way) {
        case Way::Disconnect: return "disconnect";
        case Way::Remove: return "remove";
        case Way::CloseBus: return "close the bus";
        case Way::Reboot: return "reboot";
    }
    return "?";
}

// The plug-in's accessor with the bench's bus open and its drive connected; every call as the core makes
// it, with the host lock held.
class AccessorBench {
public:
    class Accessor : public IHardwareAccessor {
    public:
        Accessor() {
            auto made = std::make_unique<SamplerBusFactory>();
            factory = made.get();
            hardwareFactories.push_back(std::move(made));
        }
        SamplerBusFactory* factory;
    };

    AccessorBench() {
        crv::platform::registerHostServices();
        std::lock_guard<RootAccessorLock> guard(hostLock);
        if (accessor.openBusHardware(SAMPLER_BUS, {}).hasError()) throw std::runtime_error("bus not opened");
        ResultDeviceHandle const added = accessor.addDevice(DeviceId(SAMPLER_BUS, 1, "sampled drive"));
        if (added.hasError()) throw std::runtime_error("device not added");
        handle = added.getResult();
        if (accessor.connectToDevice(handle).hasError()) throw std::runtime_error("device not connected");
        if (accessor.getSamplerInterface(sampler, hostLock).hasError()) throw std::runtime_error("no sampler");
    }

    // Takes the device's sampler away; the caller holds the host lock. A bus is closed as the core closes
    // it: its devices are disconnected and removed first.
    ResultVoid dropBy(Way way) {
        switch (way) {
            case Way::Disconnect: return accessor.disconnectDevice(handle);
            case Way::Remove: return accessor.removeDevice(handle);
            case Way::CloseBus: {
                ResultVoid const disconnected = accessor.disconnectDevice(handle);
                if (disconnected.hasError()) return disconnected;
                ResultVoid const removed = accessor.removeDevice(handle);
                if (removed.hasError()) return removed;
                return accessor.closeBusHardware(SAMPLER_BUS);
            }
            case Way::Reboot: return accessor.rebootDevice(handle);
        }
        return ResultVoid(CrvErrorCode::GeneralError, "no such way");
    }

    // What became of the device and its bus after the drop, once the calls have returned.
    void expectDropped(Way way) {
        std::lock_guard<RootAccessorLock> guard(hostLock);
        std::shared_ptr<SamplerBus> const bus = accessor.factory->made.lock();
        switch (way) {
            case Way::Disconnect:
                EXPECT_EQ(accessor.getConnectionState(handle).getResult(), DeviceConnectionStateInfo::Disconnected);
                break;
            case Way::Remove:
                EXPECT_EQ(accessor.getConnectionState(handle).getError(), "Invalid device handle");
                break;
            case Way::CloseBus:
                EXPECT_FALSE(accessor.hasOpenBusHardware());
                EXPECT_EQ(bus, nullptr) << "the closed bus outlived the calls";
                break;
            case Way::Reboot:
                EXPECT_EQ(accessor.getConnectionState(handle).getResult(), DeviceConnectionStateInfo::Connected);
                if (bus != nullptr) {
                    EXPECT_EQ(bus->drives[1].reboots, 1);
                }
                break;
        }
        if (bus != nullptr) {
            EXPECT_EQ(bus->samplerCount(), 0U) << "the sampler was not dropped, or made anew";
        }
    }

    RootAccessorLock hostLock;
    Accessor accessor;  // after the lock: its samplers end before it goes
    SamplerInterface* sampler = nullptr;
    DeviceHandle handle;
};

// Adds and connects a second device on the bench's bus, drive 2, which samples as drive 1 does.
void connectSecondDrive(AccessorBench& bench, DeviceHandle& second) {
    std::lock_guard<RootAccessorLock> host(bench.hostLock);
    std::shared_ptr<SamplerBus> const bus = bench.accessor.factory->made.lock();
    ASSERT_NE(bus, nullptr);
    bus->drives[2] = bus->drives[1];
    ResultDeviceHandle const added = bench.accessor.addDevice(DeviceId(SAMPLER_BUS, 2, "second drive"));
    ASSERT_FALSE(added.hasError()) << added.getError();
    second = added.getResult();
    ASSERT_FALSE(bench.accessor.connectToDevice(second).hasError());
}

// A notification of another sampler of the plug-in that holds the herald thread until it is released,
// so that the reports queued meanwhile are left to the thread that ends their run.
class HeraldBlocker : public SamplerNotify {
public:
    void notify(ResultVoid const&, SamplerState, std::vector<SampleData> const&, int64_t) override {
        std::unique_lock<std::mutex> guard(lock);
        entered = true;
        changed.notify_all();
        changed.wait_for(guard, std::chrono::seconds(30), [this] { return released; });
        left = true;
        changed.notify_all();
    }
    bool waitUntilEntered() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), [this] { return entered; });
    }
    bool releaseAndWait() {
        std::unique_lock<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
        return changed.wait_for(guard, std::chrono::seconds(30), [this] { return left; });
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    bool left = false;
};

// Holds a notification in delivery until the test thread, with the host lock held, begins the call that
// waits for it.
class DeliveryGate {
public:
    // In the notification: says that it is in delivery, then waits for the call. The wait is bounded only
    // against a hang; a gate that its bound let go says so (letGoByItsBound).
    void holdUntilEnding() {
        std::unique_lock<std::mutex> guard(lock);
        entered = true;
        changed.notify_all();
        if (!changed.wait_for(guard, std::chrono::seconds(30), [this] { return ending; })) lapsed = true;
    }
    bool waitUntilEntered() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), [this] { return entered; });
    }
    // Whether the held notification went on because the bound ran out, not because the test let it go.
    bool letGoByItsBound() {
        std::lock_guard<std::mutex> guard(lock);
        return lapsed;
    }
    // On the test thread, with the host lock held, just before the call.
    void end() {
        {
            std::lock_guard<std::mutex> guard(lock);
            ending = true;
        }
        changed.notify_all();
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool ending = false;
    bool lapsed = false;
};

// Waits (bounded, only against a hang) until `ready` holds.
template <class Ready>
bool waitUntil(Ready&& ready) {
    for (int i = 0; i < 30000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ready();
}

size_t finalReports(std::vector<RecordingNotify::Report> const& reports) {
    size_t finals = 0;
    for (auto const& r : reports) {
        if (r.state == S::Completed || r.state == S::Failed || r.state == S::Cancelled) ++finals;
    }
    return finals;
}

class SamplerDropTest : public ::testing::Test {
protected:
    InstantClock clock;
};

}  // namespace

TEST_F(SamplerDropTest, ANotificationMayDropTheSamplerThatIsBeingStopped) {
    // The application stops a running sampler with the host lock held. One of the run's notifications
    // takes the sampler away meanwhile: on the herald thread, while the stop waits for that very
    // notification (it lends the notification the host lock), or on the stopping thread itself, which
    // delivers the run's last reports. The stop and the drop both succeed, the run's final report comes
    // exactly once before the stop returns, and nothing touches the dropped sampler, its device or its
    // bus afterwards (the sanitizer build sees every touch).
    for (Way way : {Way::Disconnect, Way::Remove, Way::CloseBus, Way::Reboot}) {
        for (bool firmware : {false, true}) {
            for (bool sameThread : {false, true}) {
                SCOPED_TRACE(std::string(wayName(way)) + (firmware ? ", firmware" : ", software") +
                             (sameThread ? ", on the stopping thread" : ", on the herald thread"));
                AccessorBench bench;
                RecordingNotify notify;
                DeliveryGate gate;
                std::optional<ResultVoid> dropped;
                std::thread::id const stopper = std::this_thread::get_id();
                notify.reaction = [&](S) {
                    std::vector<RecordingNotify::Report> const seen = notify.copy();
                    if (sameThread) {
                        // The first data report that the stopping thread delivers; it holds the host lock.
                        if (std::this_thread::get_id() != stopper || dropped || seen.back().data.empty()) return;
                        dropped = bench.dropBy(way);
                        return;
                    }
                    if (seen.size() != 3) return;  // Ready, Running, the first data
                    gate.holdUntilEnding();
                    std::lock_guard<RootAccessorLock> host(bench.hostLock);  // lent by the stop
                    dropped = bench.dropBy(way);
                };
                SamplerConfiguration config = firmware ? SamplerBench::firmware({POSITION}, 10, 30000)
                                                       : SamplerBench::software({POSITION}, 1, 0);
                config.mode = firmware ? SamplerMode::Normal : SamplerMode::Continuous;
                auto const log = cvlog::Logger::getLogger(cvlog::CORVANE_TEST);
                HeraldBlocker blocker;
                {
                    std::lock_guard<RootAccessorLock> host(bench.hostLock);
                    ASSERT_FALSE(bench.sampler->configure(bench.handle, config).hasError());
                }
                if (sameThread) {
                    ASSERT_FALSE(SamplerHerald::addReference(log).hasError());
                    ASSERT_FALSE(SamplerHerald::queueNotify(blocker, ResultVoid(), S::Running, {}, 0, log).hasError());
                    ASSERT_TRUE(blocker.waitUntilEntered());
                }
                {
                    std::lock_guard<RootAccessorLock> host(bench.hostLock);
                    ASSERT_FALSE(bench.sampler->start(bench.handle, &notify, 21).hasError());
                }
                if (sameThread) {
                    ASSERT_TRUE(waitUntil([] { return SamplerHerald::queuedRecords() >= 3; }));
                } else {
                    ASSERT_TRUE(gate.waitUntilEntered());
                }
                ResultVoid stopped;
                std::vector<RecordingNotify::Report> atReturn;
                size_t returnedAtReturn = 0;
                {
                    std::lock_guard<RootAccessorLock> host(bench.hostLock);
                    gate.end();
                    stopped = bench.sampler->stop(bench.handle);
                    atReturn = notify.copy();
                    returnedAtReturn = notify.returnedCount();
                }
                if (sameThread) {
                    EXPECT_TRUE(blocker.releaseAndWait());
                    ASSERT_FALSE(SamplerHerald::release(log).hasError());
                }
                ASSERT_TRUE(dropped.has_value()) << "no notification dropped the sampler";
                EXPECT_FALSE(dropped->hasError()) << dropped->getError();
                EXPECT_FALSE(stopped.hasError()) << stopped.getError();
                ASSERT_GE(atReturn.size(), 4U);
                EXPECT_EQ(returnedAtReturn, atReturn.size()) << "a notification still ran when the stop returned";
                EXPECT_EQ(atReturn[0].state, S::Ready);
                EXPECT_EQ(atReturn.back().state, S::Cancelled);
                EXPECT_EQ(atReturn.back().code, CrvErrorCode::OperationAborted);
                EXPECT_EQ(finalReports(atReturn), 1U);
                for (auto const& r : atReturn) EXPECT_EQ(r.applicationData, 21);
                bench.expectDropped(way);
                EXPECT_EQ(SamplerHerald::referenceCount(), 0U) << "the dropped sampler was not destroyed";
                EXPECT_TRUE(waitUntil([] { return SamplerHerald::runningThreads() == 0; }));
                EXPECT_EQ(notify.copy().size(), atReturn.size()) << "a report came after the stop had returned";
            }
        }
    }
}

TEST_F(SamplerDropTest, ACallThatEndsAFinishedRunAnswersWhenANotificationDropsTheSampler) {
    // A run has ended on its own (one sample, then Completed) while the herald thread delivers its data
    // report; the application's next call, with the host lock held, delivers the run's last report and
    // waits for that one first, lending it the host lock, and the notification takes the sampler away.
    // The call answers for the sampler it began with: a start or a configuration is refused (its device
    // was taken away during the call) and starts nothing, the state is the run's own.
    enum class Call { Start, Configure, GetState };
    for (Way way : {Way::Disconnect, Way::Remove, Way::CloseBus, Way::Reboot}) {
        for (Call call : {Call::Start, Call::Configure, Call::GetState}) {
            SCOPED_TRACE(std::string(wayName(way)) + ", call " + std::to_string(static_cast<int>(call)));
            AccessorBench bench;
            RecordingNotify notify;
            RecordingNotify next;  // the start's notification
            DeliveryGate gate;
            std::optional<ResultVoid> dropped;
            notify.reaction = [&](S s) {
                if (s != S::Running || notify.copy().back().data.empty()) return;
                gate.holdUntilEnding();
                std::lock_guard<RootAccessorLock> host(bench.hostLock);  // lent by the call
                dropped = bench.dropBy(way);
            };
            SamplerConfiguration once = SamplerBench::software({POSITION}, 1, 0);
            once.stopTrigger = {Cond::TC_TRUE, VOLTAGE, 0};
            {
                std::lock_guard<RootAccessorLock> host(bench.hostLock);
                ASSERT_FALSE(bench.sampler->configure(bench.handle, once).hasError());
                ASSERT_FALSE(bench.sampler->start(bench.handle, &notify, 5).hasError());
            }
            ASSERT_TRUE(gate.waitUntilEntered());
            // The run's last report is queued: the harvester is done.
            ASSERT_TRUE(waitUntil([] { return SamplerHerald::queuedRecords() == 1; }));
            ResultVoid answer;
            ResultSamplerState state(S::Unconfigured);
            {
                std::lock_guard<RootAccessorLock> host(bench.hostLock);
                gate.end();
                switch (call) {
                    case Call::Start: answer = bench.sampler->start(bench.handle, &next, 6); break;
                    case Call::Configure: answer = bench.sampler->configure(bench.handle, once); break;
                    case Call::GetState: state = bench.sampler->getState(bench.handle); break;
                }
            }
            ASSERT_TRUE(dropped.has_value()) << "no notification dropped the sampler";
            EXPECT_FALSE(dropped->hasError()) << dropped->getError();
            if (call == Call::GetState) {
                EXPECT_FALSE(state.hasError()) << state.getError();
                EXPECT_EQ(state.getResult(), S::Completed);
            } else {
                EXPECT_EQ(answer.getErrorCode(), CrvErrorCode::InvalidOperation);
                EXPECT_EQ(answer.getError(), "The sampler was taken away during the call: its device was "
                                             "disconnected, removed or rebooted.");
            }
            std::vector<RecordingNotify::Report> const reports = notify.copy();
            ASSERT_FALSE(reports.empty());
            EXPECT_EQ(reports.back().state, S::Completed);
            EXPECT_EQ(finalReports(reports), 1U);
            EXPECT_EQ(notify.returnedCount(), reports.size());
            bench.expectDropped(way);
            EXPECT_EQ(SamplerHerald::referenceCount(), 0U) << "a harvester was started, or the sampler kept";
            EXPECT_TRUE(next.copy().empty());
            EXPECT_TRUE(waitUntil([] { return SamplerHerald::runningThreads() == 0; }));
        }
    }
}

TEST_F(SamplerDropTest, ACallThatTakesTheDeviceAwayRefusesTheNewRunThatItsNotificationStarts) {
    // The application takes the device away (disconnection, removal, the bus's close, a reboot) with the
    // host lock held while the run's notification is in delivery; the call stops the run and waits for that
    // notification, lending it the host lock, and the notification configures and starts the device's
    // sampler again. The device is on its way out: both are refused as for a disconnected device, no
    // sampler is made anew, and nothing runs on the device once the call has returned.
    for (Way way : {Way::Disconnect, Way::Remove, Way::CloseBus, Way::Reboot}) {
        for (bool firmware : {false, true}) {
            SCOPED_TRACE(std::string(wayName(way)) + (firmware ? ", firmware" : ", software"));
            AccessorBench bench;
            RecordingNotify notify;
            RecordingNotify again;  // the restarted run's notification
            DeliveryGate gate;
            std::optional<ResultVoid> configured;
            std::optional<ResultVoid> started;
            SamplerConfiguration config = firmware ? SamplerBench::firmware({POSITION}, 10, 30000)
                                                   : SamplerBench::software({POSITION}, 1, 0);
            config.mode = firmware ? SamplerMode::Normal : SamplerMode::Continuous;
            notify.reaction = [&](S) {
                if (notify.copy().size() != 3) return;  // Ready, Running, the first data
                gate.holdUntilEnding();
                std::lock_guard<RootAccessorLock> host(bench.hostLock);  // lent by the call
                configured = bench.sampler->configure(bench.handle, config);
                started = bench.sampler->start(bench.handle, &again, 8);
            };
            {
                std::lock_guard<RootAccessorLock> host(bench.hostLock);
                ASSERT_FALSE(bench.sampler->configure(bench.handle, config).hasError());
                ASSERT_FALSE(bench.sampler->start(bench.handle, &notify, 7).hasError());
            }
            ASSERT_TRUE(gate.waitUntilEntered());
            ResultVoid dropped;
            {
                std::lock_guard<RootAccessorLock> host(bench.hostLock);
                gate.end();
                dropped = bench.dropBy(way);
            }
            EXPECT_FALSE(dropped.hasError()) << dropped.getError();
            ASSERT_TRUE(configured.has_value() && started.has_value()) << "the notification did not run";
            for (ResultVoid const* refused : {&*configured, &*started}) {
                EXPECT_EQ(refused->getErrorCode(), CrvErrorCode::InvalidOperation) << refused->getError();
                EXPECT_EQ(refused->getError(), IBusHardware::cszDeviceNotConnected);
            }
            EXPECT_EQ(finalReports(notify.copy()), 1U);
            bench.expectDropped(way);
            EXPECT_TRUE(again.copy().empty()) << "a run was started on the device on its way out";
            EXPECT_EQ(SamplerHerald::referenceCount(), 0U) << "a harvester was started, or the sampler kept";
            EXPECT_TRUE(waitUntil([] { return SamplerHerald::runningThreads() == 0; }));
        }
    }
}

TEST_F(SamplerDropTest, AStartThatEndsAFinishedRunDecidesAgainWhenItsNotificationStartedANewRun) {
    // A run has ended on its own while the herald thread delivers its data report; the application's next
    // start or configuration delivers the run's last report, waiting for the one in delivery first and
    // lending it the host lock, and that notification configures and starts the sampler again. The call
    // looks again after its wait: it finds the new run going and answers that the sampler is active, and
    // the new run goes on to its end (no second thread over it).
    enum class Call { Start, Configure };
    for (Call call : {Call::Start, Call::Configure}) {
        SCOPED_TRACE(call == Call::Start ? "start" : "configure");
        AccessorBench bench;
        RecordingNotify notify;
        RecordingNotify next;   // the outer start's notification
        RecordingNotify again;  // the run the notification starts
        DeliveryGate gate;
        std::optional<ResultVoid> restarted;
        SamplerConfiguration once = SamplerBench::software({POSITION}, 1, 0);
        once.stopTrigger = {Cond::TC_TRUE, VOLTAGE, 0};
        notify.reaction = [&](S s) {
            if (s != S::Running || notify.copy().back().data.empty()) return;
            gate.holdUntilEnding();
            std::lock_guard<RootAccessorLock> host(bench.hostLock);  // lent by the call
            ResultVoid const configured = bench.sampler->configure(bench.handle, once);
            restarted = configured.hasError() ? configured : bench.sampler->start(bench.handle, &again, 9);
        };
        {
            std::lock_guard<RootAccessorLock> host(bench.hostLock);
            ASSERT_FALSE(bench.sampler->configure(bench.handle, once).hasError());
            ASSERT_FALSE(bench.sampler->start(bench.handle, &notify, 5).hasError());
        }
        ASSERT_TRUE(gate.waitUntilEntered());
        ASSERT_TRUE(waitUntil([] { return SamplerHerald::queuedRecords() == 1; }));
        ResultVoid answer;
        {
            std::lock_guard<RootAccessorLock> host(bench.hostLock);
            gate.end();
            answer = call == Call::Start ? bench.sampler->start(bench.handle, &next, 6)
                                         : bench.sampler->configure(bench.handle, once);
        }
        ASSERT_TRUE(restarted.has_value()) << "the notification did not run";
        EXPECT_FALSE(restarted->hasError()) << restarted->getError();
        EXPECT_EQ(answer.getErrorCode(), CrvErrorCode::InvalidOperation) << answer.getError();
        EXPECT_EQ(answer.getError(), "The sampler is active.");
        // The new run ends on its own (one sample), and its reports are its own notification's.
        EXPECT_TRUE(waitUntil([&] { return finalReports(again.copy()) == 1; })) << "the new run did not end";
        {
            std::lock_guard<RootAccessorLock> host(bench.hostLock);
            EXPECT_EQ(bench.sampler->getState(bench.handle).getResult(), S::Completed);
        }
        EXPECT_EQ(finalReports(notify.copy()), 1U);
        EXPECT_TRUE(next.copy().empty());
        for (auto const& r : again.copy()) EXPECT_EQ(r.applicationData, 9);
    }
}

TEST_F(SamplerDropTest, ARemovalOrDisconnectionEndsWhateverRunIsLeftOnTheDevice) {
    // The bus's disconnection hook leaves the sampler alone: it fails (the bus refuses), or it answers
    // success without stopping anything. A removal, or the disconnection itself, still ends whatever run
    // is left on the device: the run ends, Cancelled, once, and no sampler stays.
    struct Case {
        Way way;
        ResultVoid hook;
    };
    Case const cases[] = {{Way::Remove, ResultVoid(CrvErrorCode::CommunicationError, "the bus refuses")},
                          {Way::Disconnect, ResultVoid()}};
    for (Case const& c : cases) {
        SCOPED_TRACE(wayName(c.way));
        AccessorBench bench;
        RecordingNotify notify;
        SamplerConfiguration config = SamplerBench::software({POSITION}, 1, 0);
        config.mode = SamplerMode::Continuous;
        {
            std::lock_guard<RootAccessorLock> host(bench.hostLock);
            ASSERT_FALSE(bench.sampler->configure(bench.handle, config).hasError());
            ASSERT_FALSE(bench.sampler->start(bench.handle, &notify, 3).hasError());
            bench.accessor.factory->made.lock()->onDeviceDisconnectAnswer = c.hook;
            ASSERT_FALSE(bench.dropBy(c.way).hasError());
        }
        bench.expectDropped(c.way);
        std::vector<RecordingNotify::Report> const reports = notify.copy();
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().state, S::Cancelled);
        EXPECT_EQ(finalReports(reports), 1U);
    }
}

namespace {

// Runs `call` on a thread of its own and waits for it at most `limit`. A call still running then hangs for
// good, holding locks that every later test would need: the test fails and the process ends at once.
template <class Call>
void returnsWithin(std::string const& what, std::chrono::seconds limit, Call&& call) {
    std::packaged_task<void()> task(std::forward<Call>(call));
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: %s did not return within %lld s: it hangs\n", what.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(nullptr);
        std::_Exit(1);
    }
    runner.join();
    done.get();
}

// The application's logging callback on the module logger of the bench's samplers, at trace level, for the
// life of the object: each record makes an accessor call as the core makes it, with the host lock held.
class AccessorCallingLog {
public:
    explicit AccessorCallingLog(AccessorBench& bench)
        : logger(cvlog::Logger::getLogger(cvlog::CORVANE_UNKNOWN)), levelBefore(logger->level()) {
        logger->set_level(spdlog::level::trace);
        sink = detail::LoggingCallbackSink::install(logger);
        sink->attach(
            [this, &bench](std::string const& message, std::string const&, std::string const&, unsigned int,
                           uint64_t, uint64_t) {
                std::lock_guard<RootAccessorLock> host(bench.hostLock);
                bool const open = bench.accessor.hasOpenBusHardware();
                std::lock_guard<std::mutex> guard(lock);
                messages.push_back(message);
                if (!open) ++closedAnswers;
                changed.notify_all();
            },
            spdlog::level::trace);
    }
    ~AccessorCallingLog() {
        sink->detach();
        detail::LoggingCallbackSink::uninstall(logger, sink);
        logger->set_level(levelBefore);
    }
    AccessorCallingLog(AccessorCallingLog const&) = delete;
    AccessorCallingLog& operator=(AccessorCallingLog const&) = delete;

    // Waits (bounded, only against a hang) for a record that contains `text`.
    bool waitFor(std::string const& text) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), [&] {
            return std::any_of(messages.begin(), messages.end(),
                               [&](std::string const& m) { return m.find(text) != std::string::npos; });
        });
    }
    int wrongAnswers() {
        std::lock_guard<std::mutex> guard(lock);
        return closedAnswers;
    }

private:
    std::shared_ptr<spdlog::logger> const logger;
    spdlog::level::level_enum const levelBefore;
    std::shared_ptr<detail::LoggingCallbackSink> sink;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> messages;
    int closedAnswers = 0;
};

}  // namespace

TEST_F(SamplerDropTest, ALoggingCallbackThatCallsTheAccessorHoldsUpNoCallThatEndsARun) {
    // The application's logging callback calls the accessor for every record, from whichever thread logs
    // it. A call that ends a running sampler with the host lock held (a stop, a disconnection, a removal)
    // waits for the harvester, which logs that it was aborted: the call returns, the record reaches the
    // callback, and the callback's accessor call goes through.
    enum class Call { Stop, Disconnect, Remove };
    for (Call call : {Call::Stop, Call::Disconnect, Call::Remove}) {
        for (bool firmware : {false, true}) {
            std::string const name = std::string(call == Call::Stop ? "stop" : call == Call::Disconnect ? "disconnect"
                                                                                                       : "remove") +
                                     (firmware ? ", firmware" : ", software");
            SCOPED_TRACE(name);
            AccessorBench bench;
            RecordingNotify notify;
            AccessorCallingLog log(bench);
            SamplerConfiguration config = firmware ? SamplerBench::firmware({POSITION}, 10, 30000)
                                                   : SamplerBench::software({POSITION}, 1, 0);
            config.mode = firmware ? SamplerMode::Normal : SamplerMode::Continuous;
            {
                std::lock_guard<RootAccessorLock> host(bench.hostLock);
                ASSERT_FALSE(bench.sampler->configure(bench.handle, config).hasError());
                ASSERT_FALSE(bench.sampler->start(bench.handle, &notify, 4).hasError());
            }
            ASSERT_TRUE(waitUntil([&] {
                auto const states = notify.states();
                return std::find(states.begin(), states.end(), S::Running) != states.end();
            }));
            ResultVoid answer(CrvErrorCode::GeneralError, "not called");
            returnsWithin(name, std::chrono::seconds(20), [&] {
                std::lock_guard<RootAccessorLock> host(bench.hostLock);
                switch (call) {
                    case Call::Stop: answer = bench.sampler->stop(bench.handle); break;
                    case Call::Disconnect: answer = bench.dropBy(Way::Disconnect); break;
                    case Call::Remove: answer = bench.dropBy(Way::Remove); break;
                }
            });
            EXPECT_FALSE(answer.hasError()) << answer.getError();
            EXPECT_TRUE(log.waitFor("has been aborted by a request from the application"));
            EXPECT_EQ(log.wrongAnswers(), 0);
            std::vector<RecordingNotify::Report> const reports = notify.copy();
            ASSERT_FALSE(reports.empty());
            EXPECT_EQ(reports.back().state, S::Cancelled);
            EXPECT_EQ(finalReports(reports), 1U);
        }
    }
}

TEST_F(SamplerDropTest, AReportThatStartsTheSamplerAgainDuringTheCallThatDeliversItLeavesTheNewRunGoing) {
    // A stop, or a getState after the run has ended on its own, delivers the run's last reports on the
    // calling thread (waiting for one in delivery on the herald thread first), and the final report's
    // notification configures and starts the sampler again. The later request stands: the call answers
    // for the run it ended (the stop with success, getState with that run's final state), the new run goes
    // on with its own notification, the next getState sees it, a later stop ends it with its own final
    // report, and nothing is left once the device goes.
    enum class Call { Stop, GetState };
    for (Call call : {Call::Stop, Call::GetState}) {
        for (bool firmware : {false, true}) {
            std::string const name =
                std::string(call == Call::Stop ? "stop" : "getState") + (firmware ? ", firmware" : ", software");
            SCOPED_TRACE(name);
            {
                AccessorBench bench;
                RecordingNotify first;
                RecordingNotify again;
                DeliveryGate gate;
                std::optional<ResultVoid> restarted;
                SamplerConfiguration endless = firmware ? SamplerBench::firmware({POSITION}, 10, 30000)
                                                        : SamplerBench::software({POSITION}, 1, 0);
                endless.mode = firmware ? SamplerMode::Normal : SamplerMode::Continuous;
                SamplerConfiguration once = SamplerBench::software({POSITION}, 1, 0);
                once.stopTrigger = {Cond::TC_TRUE, VOLTAGE, 0};
                first.reaction = [&](S s) {
                    if (call == Call::GetState && s == S::Running && first.copy().back().data.size() != 0) {
                        gate.holdUntilEnding();  // the run ends meanwhile; its final report stays queued
                        return;
                    }
                    if (s != S::Cancelled && s != S::Completed) return;
                    std::lock_guard<RootAccessorLock> host(bench.hostLock);  // the caller's, or lent by it
                    ResultVoid const configured = bench.sampler->configure(bench.handle, endless);
                    restarted = configured.hasError() ? configured : bench.sampler->start(bench.handle, &again, 2);
                };
                {
                    std::lock_guard<RootAccessorLock> host(bench.hostLock);
                    ASSERT_FALSE(bench.sampler->configure(bench.handle, call == Call::Stop ? endless : once).hasError());
                    ASSERT_FALSE(bench.sampler->start(bench.handle, &first, 1).hasError());
                }
                if (call == Call::GetState) {
                    ASSERT_TRUE(gate.waitUntilEntered());
                    ASSERT_TRUE(waitUntil([] { return SamplerHerald::queuedRecords() == 1; }));
                } else {
                    ASSERT_TRUE(waitUntil([&] {
                        auto const states = first.states();
                        return std::find(states.begin(), states.end(), S::Running) != states.end();
                    }));
                }
                ResultVoid stopped(CrvErrorCode::GeneralError, "not called");
                ResultSamplerState state(S::Unconfigured);
                size_t firstAtReturn = 0;
                {
                    std::lock_guard<RootAccessorLock> host(bench.hostLock);
                    gate.end();
                    if (call == Call::Stop) {
                        stopped = bench.sampler->stop(bench.handle);
                    } else {
                        state = bench.sampler->getState(bench.handle);
                    }
                    firstAtReturn = first.copy().size();
                }
                ASSERT_TRUE(restarted.has_value()) << "the final report was not delivered during the call";
                EXPECT_FALSE(restarted->hasError()) << restarted->getError();
                if (call == Call::Stop) {
                    EXPECT_FALSE(stopped.hasError()) << stopped.getError();
                } else {
                    EXPECT_EQ(state.getResult(), S::Completed);
                }
                std::vector<RecordingNotify::Report> const reports = first.copy();
                EXPECT_EQ(reports.size(), firstAtReturn) << "a report of the ended run came after the call";
                EXPECT_EQ(reports.back().state, call == Call::Stop ? S::Cancelled : S::Completed);
                EXPECT_EQ(finalReports(reports), 1U);
                ResultVoid stoppedAgain;
                // The new run is going: its first reports arrive on the herald thread.
                EXPECT_TRUE(waitUntil([&] {
                    auto const states = again.states();
                    return std::find(states.begin(), states.end(), S::Running) != states.end();
                }));
                {
                    std::lock_guard<RootAccessorLock> host(bench.hostLock);
                    S const now = bench.sampler->getState(bench.handle).getResult();
                    EXPECT_TRUE(now == S::Ready || now == S::Running) << "the new run is not going";
                    stoppedAgain = bench.sampler->stop(bench.handle);
                    EXPECT_EQ(bench.sampler->getState(bench.handle).getResult(), S::Cancelled);
                }
                EXPECT_FALSE(stoppedAgain.hasError()) << stoppedAgain.getError();
                std::vector<RecordingNotify::Report> const newRun = again.copy();
                ASSERT_FALSE(newRun.empty());
                EXPECT_EQ(newRun.front().state, S::Ready);
                EXPECT_EQ(newRun.back().state, S::Cancelled);
                EXPECT_EQ(finalReports(newRun), 1U);
                for (auto const& r : newRun) EXPECT_EQ(r.applicationData, 2);
                EXPECT_EQ(first.copy().size(), firstAtReturn);
            }
            EXPECT_EQ(SamplerHerald::referenceCount(), 0U) << "the sampler kept a reference to the herald";
            EXPECT_TRUE(waitUntil([] { return SamplerHerald::runningThreads() == 0; }));
        }
    }
}

TEST_F(SamplerDropTest, ALoggingCallbackMayStartAnotherSamplerOfThePlugInOnARecordOfAStart) {
    // The application's logging callback gets the records that a sampler's start logs about the plug-in's
    // herald (on its delivery thread, once they are logged). On such a record it starts the sampler of
    // another device of the same plug-in, which takes the herald too: both starts succeed.
    AccessorBench bench;
    AccessorBench other;
    RecordingNotify notify;
    RecordingNotify otherNotify;
    std::mutex startedLock;
    std::condition_variable startedChanged;
    std::optional<ResultVoid> otherStarted;
    auto const logger = cvlog::Logger::getLogger(cvlog::CORVANE_UNKNOWN);
    auto const levelBefore = logger->level();
    logger->set_level(spdlog::level::trace);
    auto const sink = detail::LoggingCallbackSink::install(logger);
    SamplerConfiguration config = SamplerBench::software({POSITION}, 1, 0);
    config.mode = SamplerMode::Continuous;
    sink->attach(
        [&](std::string const& message, std::string const&, std::string const&, unsigned int, uint64_t, uint64_t) {
            if (message.find("reference(s) to the samplers herald thread") == std::string::npos) return;
            {
                std::lock_guard<std::mutex> guard(startedLock);
                if (otherStarted) return;
            }
            std::lock_guard<RootAccessorLock> host(other.hostLock);
            ResultVoid const configured = other.sampler->configure(other.handle, config);
            ResultVoid const answer = configured.hasError() ? configured : other.sampler->start(other.handle, &otherNotify, 6);
            std::lock_guard<std::mutex> guard(startedLock);
            otherStarted = answer;
            startedChanged.notify_all();
        },
        spdlog::level::trace);
    ResultVoid started(CrvErrorCode::GeneralError, "not called");
    returnsWithin("the start", std::chrono::seconds(20), [&] {
        std::lock_guard<RootAccessorLock> host(bench.hostLock);
        ResultVoid const configured = bench.sampler->configure(bench.handle, config);
        started = configured.hasError() ? configured : bench.sampler->start(bench.handle, &notify, 5);
    });
    {
        std::unique_lock<std::mutex> guard(startedLock);
        startedChanged.wait_for(guard, std::chrono::seconds(30), [&] { return otherStarted.has_value(); });
    }
    sink->detach();
    detail::LoggingCallbackSink::uninstall(logger, sink);
    logger->set_level(levelBefore);
    EXPECT_FALSE(started.hasError()) << started.getError();
    ASSERT_TRUE(otherStarted.has_value()) << "the callback did not run";
    EXPECT_FALSE(otherStarted->hasError()) << otherStarted->getError();
    for (AccessorBench* b : {&bench, &other}) {
        std::lock_guard<RootAccessorLock> host(b->hostLock);
        EXPECT_FALSE(b->sampler->stop(b->handle).hasError());
    }
    EXPECT_EQ(finalReports(notify.copy()), 1U);
    EXPECT_EQ(finalReports(otherNotify.copy()), 1U);
}

TEST_F(SamplerDropTest, EverySamplerCallOfANotificationAnswersThatADeviceOnItsWayOutIsNotConnected) {
    // The application takes the device away (disconnection, removal, reboot) while its run goes; the call
    // stops the run, and the run's final notification asks the device's sampler for its state, its last
    // error and its data, stops it, and configures and starts it again. The device is on its way out: every
    // one of these answers that it is not connected. None answers for a sampler made anew meanwhile (which
    // would say Unconfigured, or inactive, as if the device had a sampler that the application never used).
    enum class Call { GetState, GetLastError, GetData, Stop, Configure, Start };
    struct Answer {
        Call call;
        CrvErrorCode code;
        std::string text;
    };
    for (Way way : {Way::Disconnect, Way::Remove, Way::Reboot}) {
        SCOPED_TRACE(wayName(way));
        RecordingNotify notify;
        RecordingNotify again;  // the run the notification would start
        AccessorBench bench;
        SamplerConfiguration config = SamplerBench::software({POSITION}, 1, 0);
        config.mode = SamplerMode::Continuous;
        std::vector<Answer> answers;
        notify.reaction = [&](S s) {
            if (s != S::Cancelled) return;
            std::lock_guard<RootAccessorLock> host(bench.hostLock);  // held or lent by the call
            SamplerInterface& sampler = *bench.sampler;
            ResultSamplerState const state = sampler.getState(bench.handle);
            answers.push_back({Call::GetState, state.getErrorCode(), state.getError()});
            ResultVoid const last = sampler.getLastError(bench.handle);
            answers.push_back({Call::GetLastError, last.getErrorCode(), last.getError()});
            ResultSampleDataArray const data = sampler.getData(bench.handle);
            answers.push_back({Call::GetData, data.getErrorCode(), data.getError()});
            ResultVoid const stopped = sampler.stop(bench.handle);
            answers.push_back({Call::Stop, stopped.getErrorCode(), stopped.getError()});
            ResultVoid const configured = sampler.configure(bench.handle, config);
            answers.push_back({Call::Configure, configured.getErrorCode(), configured.getError()});
            ResultVoid const started = sampler.start(bench.handle, &again, 4);
            answers.push_back({Call::Start, started.getErrorCode(), started.getError()});
        };
        ResultVoid dropped;
        {
            std::lock_guard<RootAccessorLock> host(bench.hostLock);
            ASSERT_FALSE(bench.sampler->configure(bench.handle, config).hasError());
            ASSERT_FALSE(bench.sampler->start(bench.handle, &notify, 3).hasError());
        }
        ASSERT_TRUE(waitUntil([&] { return notify.copy().size() >= 3; }));  // Ready, Running, data
        {
            std::lock_guard<RootAccessorLock> host(bench.hostLock);
            dropped = bench.dropBy(way);
        }
        EXPECT_FALSE(dropped.hasError()) << dropped.getError();
        ASSERT_TRUE(notify.waitForFinal());
        ASSERT_EQ(answers.size(), 6U) << "the final notification did not run during the call";
        for (Answer const& a : answers) {
            SCOPED_TRACE("call " + std::to_string(static_cast<int>(a.call)));
            EXPECT_EQ(a.code, CrvErrorCode::InvalidOperation) << a.text;
            EXPECT_EQ(a.text, IBusHardware::cszDeviceNotConnected);
        }
        EXPECT_EQ(finalReports(notify.copy()), 1U);
        bench.expectDropped(way);
        EXPECT_TRUE(again.copy().empty()) << "a run was started on the device on its way out";
        EXPECT_TRUE(waitUntil([] { return SamplerHerald::runningThreads() == 0; }));
    }
}

TEST_F(SamplerDropTest, ADeviceLeftOnAClosedBusTakesNoNewRun) {
    // The plug-in's close of a bus keeps the devices that are still on it (the core removes them first; a
    // device that notifications add again during each of its sweeps stays). Such a device takes no new
    // sampler run on the closed bus: configure and start answer that it is not connected, whether its
    // sampler was made (and configured) before the close or is asked for after it, and nothing runs.
    for (bool madeBefore : {true, false}) {
        SCOPED_TRACE(madeBefore ? "sampler made before the close" : "sampler asked for after the close");
        RecordingNotify notify;
        AccessorBench bench;
        SamplerConfiguration config = SamplerBench::software({POSITION}, 1, 0);
        config.mode = SamplerMode::Continuous;
        ResultVoid configured;
        ResultVoid started;
        {
            std::lock_guard<RootAccessorLock> host(bench.hostLock);
            if (madeBefore) {
                ASSERT_FALSE(bench.sampler->configure(bench.handle, config).hasError());
            }
            ASSERT_FALSE(bench.accessor.closeBusHardware(SAMPLER_BUS).hasError());
            ASSERT_EQ(bench.accessor.getConnectionState(bench.handle).getResult(), DeviceConnectionStateInfo::Connected);
            configured = bench.sampler->configure(bench.handle, config);
            started = bench.sampler->start(bench.handle, &notify, 2);
        }
        for (ResultVoid const* refused : {&configured, &started}) {
            EXPECT_EQ(refused->getErrorCode(), CrvErrorCode::InvalidOperation) << refused->getError();
            EXPECT_EQ(refused->getError(), IBusHardware::cszDeviceNotConnected);
        }
        EXPECT_TRUE(notify.copy().empty()) << "a run was started on the closed bus";
        {
            std::lock_guard<RootAccessorLock> host(bench.hostLock);
            EXPECT_FALSE(bench.accessor.removeDevice(bench.handle).hasError());
        }
    }
}

namespace {

// A run's reports in their order: Ready first (when the run got to announce it: `announced`), then Running
// ones whose samples come in the order read (the tracked counter counts up on every read), and the final
// report, once and last.
void expectRunInOrder(std::vector<RecordingNotify::Report> const& reports, S final, bool announced) {
    ASSERT_FALSE(reports.empty());
    if (announced) {
        EXPECT_EQ(reports.front().state, S::Ready);
    }
    EXPECT_EQ(reports.back().state, final);
    EXPECT_EQ(finalReports(reports), 1U);
    std::optional<int64_t> last;
    for (size_t i = 0; i + 1 < reports.size(); ++i) {
        EXPECT_EQ(reports[i].state, i == 0 && reports[i].state == S::Ready ? S::Ready : S::Running) << i;
        for (SampleData const& d : reports[i].data) {
            for (SampledValue const& v : d.sampledValues) {
                if (last) {
                    EXPECT_GT(v.value, *last) << i;
                }
                last = v.value;
            }
        }
    }
}

// Whether an error line of the samplers' logger begins with `text`.
bool logged(ErrorLines& errors, std::string const& text) {
    std::vector<std::string> const lines = errors.lines();
    return std::any_of(lines.begin(), lines.end(), [&](std::string const& l) { return l.rfind(text, 0) == 0; });
}

// What a call logs when it gives up its wait for a report in delivery.
char const* const GAVE_UP = "A notification still runs on the samplers herald thread after";

}  // namespace

TEST_F(SamplerDropTest, ARunStartedWhileAnOldHeraldThreadStillDeliversAReportOfTheDeviceReportsWithoutAFurtherCall) {
    // The device's last sampler is dropped while the herald thread delivers a report of its run X, which
    // leaves that thread to end on its own: the report disconnects the device itself, or it waits (for the
    // test) longer than the disconnection waits for it. The device is connected again and run Y started
    // (from that report, or by the program); Y starts a new herald. Y's reports, its final one included,
    // arrive without any further call, and X's all arrive too, each run's in its order.
    enum class Leave { FromTheReport, AfterAGivenUpWait };
    for (Leave leave : {Leave::FromTheReport, Leave::AfterAGivenUpWait}) {
        SCOPED_TRACE(leave == Leave::FromTheReport ? "the report reconnects and starts Y" : "the drop gave up");
        ErrorLines errors;
        ASSERT_TRUE(errors.errorsVisible());
        {
            RecordingNotify x;
            RecordingNotify y;
            DeliveryGate gate;
            AccessorBench bench;  // goes first, with whatever run is left
            std::atomic<bool> acted{false};
            std::vector<ResultVoid> answers;  // disconnect, connect, configure, start
            SamplerConfiguration endless = SamplerBench::software({POSITION}, 1, 0);
            endless.mode = SamplerMode::Continuous;
            SamplerConfiguration once = SamplerBench::software({POSITION}, 1, 0);
            once.stopTrigger = {Cond::TC_TRUE, VOLTAGE, 0};  // Ready, Running, one sample, Completed
            auto const restart = [&] {
                answers.push_back(bench.dropBy(Way::Disconnect));
                answers.push_back(bench.accessor.connectToDevice(bench.handle));
                answers.push_back(bench.sampler->configure(bench.handle, once));
                answers.push_back(bench.sampler->start(bench.handle, &y, 2));
            };
            x.reaction = [&](S s) {
                // X's first data report, on the herald thread.
                if (s != S::Running || x.copy().back().data.empty() || acted.exchange(true)) return;
                if (leave == Leave::AfterAGivenUpWait) {
                    gate.holdUntilEnding();
                    return;
                }
                {
                    std::lock_guard<RootAccessorLock> host(bench.hostLock);
                    restart();
                }
                // Until Y's run is over, its four reports delivered or waiting in the queue, so that none of
                // them is queued after this report has returned.
                EXPECT_TRUE(waitUntil([&] { return y.copy().size() + SamplerHerald::queuedRecords() >= 4; }));
            };
            {
                std::lock_guard<RootAccessorLock> host(bench.hostLock);
                ASSERT_FALSE(bench.sampler->configure(bench.handle, endless).hasError());
                ASSERT_FALSE(bench.sampler->start(bench.handle, &x, 1).hasError());
            }
            if (leave == Leave::AfterAGivenUpWait) {
                ASSERT_TRUE(gate.waitUntilEntered());
                std::lock_guard<RootAccessorLock> host(bench.hostLock);
                restart();  // the disconnection waits HERALD_STOP_WAIT_MS for the held report, then gives up
                ASSERT_TRUE(logged(errors, GAVE_UP)) << "the disconnection did not give up its wait";
            }
            // Nothing calls the accessor until Y's final report has arrived; the held report still runs until
            // the test lets it go. Y's reports that came only once the gate's hang bound had let it go waited
            // for it.
            EXPECT_TRUE(y.waitForFinal()) << "Y's reports wait for a later call";
            EXPECT_FALSE(gate.letGoByItsBound()) << "Y's reports waited for X's held report to end";
            gate.end();
            ASSERT_TRUE(x.waitForFinal());
            ASSERT_EQ(answers.size(), 4U) << "X's report did not act";
            for (ResultVoid const& answer : answers) EXPECT_FALSE(answer.hasError()) << answer.getError();
            expectRunInOrder(y.copy(), S::Completed, true);
            expectRunInOrder(x.copy(), S::Cancelled, true);
        }
        EXPECT_EQ(SamplerHerald::referenceCount(), 0U);
        EXPECT_TRUE(waitUntil([] { return SamplerHerald::runningThreads() == 0; }));
    }
}

TEST_F(SamplerDropTest, AStopAfterAnEarlierStopGaveUpItsWaitReturnsWithItsRunsReports) {
    // A report of run X is held on the herald thread longer than the stop of X (on the same sampler), or
    // the disconnection of the device, waits for it: that wait gives up. The device's next run Y (after a
    // new connection for the disconnected device) is stopped by the program while X's report still runs:
    // the stop does not give up at once for the earlier one; it returns with every report of Y delivered,
    // Cancelled last. X's remaining reports follow its held one.
    enum class Earlier { Stop, Disconnect };
    for (Earlier earlier : {Earlier::Stop, Earlier::Disconnect}) {
        SCOPED_TRACE(earlier == Earlier::Stop ? "the stop of X gave up" : "the disconnection gave up");
        ErrorLines errors;
        ASSERT_TRUE(errors.errorsVisible());
        {
            RecordingNotify x;
            RecordingNotify y;
            DeliveryGate gate;
            AccessorBench bench;  // goes first, with whatever run is left
            std::atomic<bool> held{false};
            SamplerConfiguration endless = SamplerBench::software({POSITION}, 1, 0);
            endless.mode = SamplerMode::Continuous;
            x.reaction = [&](S s) {
                if (s == S::Running && !x.copy().back().data.empty() && !held.exchange(true)) gate.holdUntilEnding();
            };
            {
                std::lock_guard<RootAccessorLock> host(bench.hostLock);
                ASSERT_FALSE(bench.sampler->configure(bench.handle, endless).hasError());
                ASSERT_FALSE(bench.sampler->start(bench.handle, &x, 1).hasError());
            }
            ASSERT_TRUE(gate.waitUntilEntered());
            {
                std::lock_guard<RootAccessorLock> host(bench.hostLock);
                if (earlier == Earlier::Stop) {
                    ASSERT_FALSE(bench.sampler->stop(bench.handle).hasError());
                } else {
                    ASSERT_FALSE(bench.dropBy(Way::Disconnect).hasError());
                    ASSERT_FALSE(bench.accessor.connectToDevice(bench.handle).hasError());
                }
                ASSERT_TRUE(logged(errors, GAVE_UP)) << "the earlier wait did not give up";
                ASSERT_FALSE(bench.sampler->configure(bench.handle, endless).hasError());
                ASSERT_FALSE(bench.sampler->start(bench.handle, &y, 2).hasError());
            }
            // Y's first reports (Ready, Running, a sample), delivered by a herald thread or queued behind the
            // held report.
            ASSERT_TRUE(waitUntil([&] { return y.copy().size() + SamplerHerald::queuedRecords() >= 3; }));
            ResultVoid stopped(CrvErrorCode::GeneralError, "not called");
            std::vector<RecordingNotify::Report> atReturn;
            size_t returnedAtReturn = 0;
            {
                std::lock_guard<RootAccessorLock> host(bench.hostLock);
                stopped = bench.sampler->stop(bench.handle);
                atReturn = y.copy();
                returnedAtReturn = y.returnedCount();
            }
            EXPECT_FALSE(stopped.hasError()) << stopped.getError();
            EXPECT_EQ(returnedAtReturn, atReturn.size()) << "a report of Y still ran when its stop returned";
            expectRunInOrder(atReturn, S::Cancelled, true);
            EXPECT_EQ(x.returnedCount() + 1, x.copy().size()) << "X's held report did not wait for the test";
            gate.end();
            ASSERT_TRUE(x.waitForFinal());
            expectRunInOrder(x.copy(), S::Cancelled, true);
            EXPECT_EQ(y.copy().size(), atReturn.size()) << "a report of Y came after its stop had returned";
        }
        EXPECT_EQ(SamplerHerald::referenceCount(), 0U);
        EXPECT_TRUE(waitUntil([] { return SamplerHerald::runningThreads() == 0; }));
    }
}

TEST_F(SamplerDropTest, AnotherDevicesReportsGoOnOnTheHeraldThreadWhileAStopDeliversItsRunsRestAndAfterItGaveUp) {
    // Run A's first report (Ready) is held on the herald thread while A's next reports and every report of
    // run B, on a second device, queue behind it (A then waits a minute for its next sample; B has ended).
    // The application stops A with the host lock held. Either the held report returns as soon as the stop
    // lends it the lock: the stop delivers A's rest on its own thread, and the first of those notifications
    // waits there for B's final report, which the herald thread delivers meanwhile. Or the held report goes
    // on after the stop: the stop gives up its wait and returns, the test lets the report go, and A's rest
    // and then B's reports arrive on the herald thread without any further call.
    enum class Stop { DeliversOnItsThread, GivesUp };
    for (Stop stop : {Stop::DeliversOnItsThread, Stop::GivesUp}) {
        SCOPED_TRACE(stop == Stop::DeliversOnItsThread ? "the stop delivers A's rest" : "the stop gave up");
        ErrorLines errors;
        ASSERT_TRUE(errors.errorsVisible());
        {
            RecordingNotify a;
            RecordingNotify b;
            DeliveryGate gate;
            AccessorBench bench;  // goes first, with whatever run is left
            DeviceHandle second;
            ASSERT_NO_FATAL_FAILURE(connectSecondDrive(bench, second));
            std::atomic<std::thread::id> stopper{std::thread::id()};
            std::atomic<bool> waitedForB{false};
            std::optional<bool> bDuringTheStop;
            a.reaction = [&](S s) {
                if (std::this_thread::get_id() == stopper.load()) {
                    // The first of A's reports that the stop delivers waits until B's run has been delivered.
                    if (!waitedForB.exchange(true)) bDuringTheStop = b.waitForFinal();
                    return;
                }
                if (s != S::Ready) return;
                gate.holdUntilEnding();
                std::lock_guard<RootAccessorLock> host(bench.hostLock);  // lent by the stop, or free after it
            };
            SamplerConfiguration slow = SamplerBench::software({POSITION}, 60000, 0);  // a minute between samples
            slow.mode = SamplerMode::Continuous;
            SamplerConfiguration once = SamplerBench::software({POSITION}, 1, 0);
            once.stopTrigger = {Cond::TC_TRUE, VOLTAGE, 0};  // Ready, Running, one sample, Completed
            {
                std::lock_guard<RootAccessorLock> host(bench.hostLock);
                ASSERT_FALSE(bench.sampler->configure(bench.handle, slow).hasError());
                ASSERT_FALSE(bench.sampler->start(bench.handle, &a, 1).hasError());
            }
            ASSERT_TRUE(gate.waitUntilEntered());
            {
                std::lock_guard<RootAccessorLock> host(bench.hostLock);
                ASSERT_FALSE(bench.sampler->configure(second, once).hasError());
                ASSERT_FALSE(bench.sampler->start(second, &b, 2).hasError());
            }
            // A's Running and first sample, and B's four reports.
            ASSERT_TRUE(waitUntil([] { return SamplerHerald::queuedRecords() >= 6; }));
            ResultVoid stopped(CrvErrorCode::GeneralError, "not called");
            std::vector<RecordingNotify::Report> aAtReturn;
            size_t aReturnedAtReturn = 0;
            {
                std::lock_guard<RootAccessorLock> host(bench.hostLock);
                if (stop == Stop::DeliversOnItsThread) {
                    stopper = std::this_thread::get_id();
                    gate.end();
                }
                stopped = bench.sampler->stop(bench.handle);
                aAtReturn = a.copy();
                aReturnedAtReturn = a.returnedCount();
            }
            EXPECT_FALSE(stopped.hasError()) << stopped.getError();
            ASSERT_FALSE(aAtReturn.empty());
            std::thread::id const heraldThread = aAtReturn.front().thread;
            if (stop == Stop::DeliversOnItsThread) {
                ASSERT_TRUE(bDuringTheStop.has_value()) << "the stop delivered no report of A";
                EXPECT_TRUE(*bDuringTheStop) << "the herald thread delivered no report of B while the stop "
                                                "delivered A's";
                EXPECT_EQ(aReturnedAtReturn, aAtReturn.size()) << "a report of A still ran when its stop returned";
                expectRunInOrder(aAtReturn, S::Cancelled, true);
                for (size_t i = 1; i < aAtReturn.size(); ++i) {
                    EXPECT_EQ(aAtReturn[i].thread, stopper.load()) << "A's rest not delivered by the stop: " << i;
                }
                EXPECT_EQ(errors.lines(), std::vector<std::string>{}) << "the stop gave up its wait";
            } else {
                ASSERT_TRUE(logged(errors, GAVE_UP)) << "the stop did not give up its wait";
                EXPECT_EQ(aAtReturn.size(), 1U) << "A's rest did not wait for its held report";
                gate.end();
                EXPECT_TRUE(b.waitForFinal()) << "B's reports wait for a later call";
                ASSERT_TRUE(a.waitForFinal());
                expectRunInOrder(a.copy(), S::Cancelled, true);
                for (auto const& r : a.copy()) EXPECT_EQ(r.thread, heraldThread) << "a report of A on another thread";
            }
            EXPECT_FALSE(gate.letGoByItsBound()) << "A's held report was let go by its hang bound";
            expectRunInOrder(b.copy(), S::Completed, true);
            for (auto const& r : b.copy()) EXPECT_EQ(r.thread, heraldThread) << "a report of B on another thread";
            {
                std::lock_guard<RootAccessorLock> host(bench.hostLock);
                EXPECT_EQ(bench.sampler->getState(second).getResult(), S::Completed);
            }
        }
        EXPECT_EQ(SamplerHerald::referenceCount(), 0U);
        EXPECT_TRUE(waitUntil([] { return SamplerHerald::runningThreads() == 0; }));
    }
}

TEST_F(SamplerDropTest, ARunStartedAndStoppedFromAReportThatAStopDeliversHasItsReportsWhenItsStopReturns) {
    // A slow notification holds the herald thread while run X's reports pile up; the application stops X,
    // and the stop delivers X's pending reports on its own thread, which holds the host lock. The first of
    // them configures and starts run Y of the same device, then stops Y or reboots the device (which stops
    // Y too), or leaves Y going. The call that ends Y returns with every report of Y delivered, its final
    // Cancelled last; the stop of X returns with X's. A Y left going reports on the herald thread, and the
    // program's stop of it returns with its reports.
    enum class Next { StopsY, Reboots, LeavesYGoing };
    for (Next next : {Next::StopsY, Next::Reboots, Next::LeavesYGoing}) {
        SCOPED_TRACE(next == Next::StopsY ? "stops Y" : next == Next::Reboots ? "reboots" : "leaves Y going");
        RecordingNotify x;
        RecordingNotify y;
        DeliveryGate gate;
        AccessorBench bench;  // goes first, with whatever run is left
        std::atomic<std::thread::id> stopper{std::thread::id()};
        SamplerConfiguration config = SamplerBench::software({POSITION}, 1, 0);
        config.mode = SamplerMode::Continuous;
        std::optional<ResultVoid> started;
        std::optional<ResultVoid> acted;
        std::vector<RecordingNotify::Report> yAtActReturn;
        size_t yReturnedAtActReturn = 0;
        bool first = true;
        x.reaction = [&](S) {
            if (std::this_thread::get_id() != stopper) {
                if (!first) return;
                // X's Ready, on the herald thread: held until the stop waits for it, which lends it the lock.
                first = false;
                gate.holdUntilEnding();
                std::lock_guard<RootAccessorLock> host(bench.hostLock);
                return;
            }
            // The stopping thread, which holds the host lock, delivers the rest of X's reports.
            if (started) return;
            std::lock_guard<RootAccessorLock> host(bench.hostLock);
            ResultVoid const configured = bench.sampler->configure(bench.handle, config);
            started = configured.hasError() ? configured : bench.sampler->start(bench.handle, &y, 2);
            switch (next) {
                case Next::StopsY: acted = bench.sampler->stop(bench.handle); break;
                case Next::Reboots: acted = bench.dropBy(Way::Reboot); break;
                case Next::LeavesYGoing: acted = ResultVoid(); break;
            }
            yAtActReturn = y.copy();
            yReturnedAtActReturn = y.returnedCount();
        };
        {
            std::lock_guard<RootAccessorLock> host(bench.hostLock);
            ASSERT_FALSE(bench.sampler->configure(bench.handle, config).hasError());
            ASSERT_FALSE(bench.sampler->start(bench.handle, &x, 1).hasError());
        }
        ASSERT_TRUE(gate.waitUntilEntered());
        // Running and two data reports wait behind the slow one.
        ASSERT_TRUE(waitUntil([] { return SamplerHerald::queuedRecords() >= 3; }));
        ResultVoid stopped(CrvErrorCode::GeneralError, "not called");
        std::vector<RecordingNotify::Report> xAtReturn;
        returnsWithin("the stop", std::chrono::seconds(20), [&] {
            std::lock_guard<RootAccessorLock> host(bench.hostLock);
            stopper = std::this_thread::get_id();
            gate.end();
            stopped = bench.sampler->stop(bench.handle);
            xAtReturn = x.copy();
        });
        EXPECT_FALSE(stopped.hasError()) << stopped.getError();
        ASSERT_TRUE(started.has_value()) << "no report of X was delivered by the stop";
        ASSERT_FALSE(started->hasError()) << started->getError();
        ASSERT_TRUE(acted.has_value());
        EXPECT_FALSE(acted->hasError()) << acted->getError();
        expectRunInOrder(xAtReturn, S::Cancelled, true);
        if (next == Next::LeavesYGoing) {
            // Y reports on the herald thread once the host lock is free, without a further call.
            ASSERT_TRUE(waitUntil([&] { return y.copy().size() >= 3; })) << "Y did not report";
            std::lock_guard<RootAccessorLock> host(bench.hostLock);
            EXPECT_FALSE(bench.sampler->stop(bench.handle).hasError());
            yAtActReturn = y.copy();
            yReturnedAtActReturn = y.returnedCount();
        }
        EXPECT_EQ(yReturnedAtActReturn, yAtActReturn.size()) << "a report of Y still ran when Y was ended";
        // Y got no host lock to announce anything before it was ended from X's report.
        expectRunInOrder(yAtActReturn, S::Cancelled, next == Next::LeavesYGoing);
        if (next == Next::Reboots) bench.expectDropped(Way::Reboot);
        EXPECT_EQ(x.copy().size(), xAtReturn.size()) << "a report of X came after the stop had returned";
        EXPECT_EQ(y.copy().size(), yAtActReturn.size()) << "a report of Y came after Y was ended";
        for (auto const& r : y.copy()) EXPECT_EQ(r.applicationData, 2);
    }
}

TEST_F(SamplerDropTest, ARunStartedAndEndedFromTheFinalReportOfTheRunBeforeItHasItsReportsWhenThatCallReturns) {
    // Run X ends on its own; its final report, on the herald thread, configures and starts run Y of the
    // same device and then stops Y or reboots the device. The call that ends Y returns, inside X's final
    // report, with every report of Y delivered, its final Cancelled last.
    enum class Next { StopsY, Reboots };
    for (Next next : {Next::StopsY, Next::Reboots}) {
        SCOPED_TRACE(next == Next::StopsY ? "stops Y" : "reboots");
        RecordingNotify x;
        RecordingNotify y;
        AccessorBench bench;  // goes first, with whatever run is left
        std::optional<ResultVoid> started;
        std::optional<ResultVoid> acted;
        std::vector<RecordingNotify::Report> yAtActReturn;
        size_t yReturnedAtActReturn = 0;
        SamplerConfiguration endless = SamplerBench::software({POSITION}, 1, 0);
        endless.mode = SamplerMode::Continuous;
        x.reaction = [&](S s) {
            if (s != S::Completed) return;
            std::lock_guard<RootAccessorLock> host(bench.hostLock);
            ResultVoid const configured = bench.sampler->configure(bench.handle, endless);
            started = configured.hasError() ? configured : bench.sampler->start(bench.handle, &y, 2);
            if (started->hasError()) return;
            acted = next == Next::StopsY ? bench.sampler->stop(bench.handle) : bench.dropBy(Way::Reboot);
            yAtActReturn = y.copy();
            yReturnedAtActReturn = y.returnedCount();
        };
        SamplerConfiguration once = SamplerBench::software({POSITION}, 1, 0);
        once.stopTrigger = {Cond::TC_TRUE, VOLTAGE, 0};
        {
            std::lock_guard<RootAccessorLock> host(bench.hostLock);
            ASSERT_FALSE(bench.sampler->configure(bench.handle, once).hasError());
            ASSERT_FALSE(bench.sampler->start(bench.handle, &x, 1).hasError());
        }
        ASSERT_TRUE(x.waitForFinal());
        ASSERT_TRUE(started.has_value() && acted.has_value()) << "X's final report did not act";
        EXPECT_FALSE(started->hasError()) << started->getError();
        EXPECT_FALSE(acted->hasError()) << acted->getError();
        EXPECT_EQ(yReturnedAtActReturn, yAtActReturn.size()) << "a report of Y still ran when Y was ended";
        // Y got no host lock to announce anything before it was ended from X's report.
        expectRunInOrder(yAtActReturn, S::Cancelled, false);
        expectRunInOrder(x.copy(), S::Completed, true);
        if (next == Next::Reboots) bench.expectDropped(Way::Reboot);
        EXPECT_EQ(y.copy().size(), yAtActReturn.size()) << "a report of Y came after Y was ended";
    }
}

TEST_F(SamplerLifecycleTest, AHarvesterIsNeverStartedOverTheThreadOfARunningRun) {
    // start and configure refuse a sampler whose run is going, or whose ended run left its thread (its
    // reports may have started a new run), before start comes to its harvester; nothing between lends the
    // host lock. The harvester's start keeps its own refusal all the same, reached here directly: replacing
    // a thread that still runs would end the process. The running run goes on, its reports its own.
    RecordingNotify notify;
    RecordingNotify other;
    ASSERT_FALSE(configure(endless()).hasError());
    ASSERT_FALSE(start(&notify, 11).hasError());
    ResultVoid const refused = host([&](Sampler& s) { return s.startHarvester(&other, 12); });
    EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::InvalidOperation);
    EXPECT_EQ(refused.getError(), "The sampler is active.");
    size_t const seen = notify.copy().size();
    ASSERT_TRUE(waitUntil([&] { return notify.copy().size() >= seen + 2; })) << "the running run stopped";
    EXPECT_EQ(state(), S::Running);
    ASSERT_FALSE(stop().hasError());
    ASSERT_TRUE(notify.waitForFinal());
    std::vector<RecordingNotify::Report> const reports = notify.copy();
    EXPECT_EQ(reports.back().state, S::Cancelled);
    for (auto const& r : reports) EXPECT_EQ(r.applicationData, 11);
    EXPECT_TRUE(other.copy().empty());
    dropSampler();
}

namespace {

// The logging registry as the core runs it, on a sink of its own: a set replaces the callback under the
// host lock and then, with the lock let go, waits for the old callback's call in progress, which the lock
// is passed on to (LoggingCallbackSink::awaitReleased); an unset does so without the host lock. A ticker
// gives each callback attached its first call soon. The first call of callback i waits until it is
// released, then acts: it sets callback i + 2 (or unsets) once callback i + 1 is in its first call, or
// calls the host (takes the host lock), or nothing.
class LoggingChain {
public:
    enum class Act { None, Set, Unset, Call };

    // `hostCall`: what the host call does under the host lock (nothing by default).
    LoggingChain(RootAccessorLock& hostLock, std::vector<Act> acts, std::function<void()> hostCall = {})
        : hostLock(hostLock), acts(std::move(acts)), hostCall(std::move(hostCall)), links(this->acts.size() + 2) {
        logger->set_level(spdlog::level::trace);
        ticker.emplace(logger);
    }
    ~LoggingChain() {
        ticker.reset();
        sink->detach();
    }
    LoggingChain(LoggingChain const&) = delete;
    LoggingChain& operator=(LoggingChain const&) = delete;

    void set(size_t i) {
        {
            std::lock_guard<RootAccessorLock> host(hostLock);
            detail::LoggingCallbackSink::Batch batch;
            batch.closes = [this, i] { note([&] { links[i].released = true; }); };
            sink->attach([this, i](auto const&...) { first(i); }, spdlog::level::trace, std::move(batch));
        }
        sink->awaitReleased(&hostLock);
    }
    bool waitEntered(size_t i) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(5), [&] { return links[i].entered; });
    }

    std::atomic<bool> answered{false};  // the host call at the end of the chain

private:
    struct Link {
        bool entered = false;
        bool released = false;
    };

    void note(std::function<void()> const& change) {
        std::lock_guard<std::mutex> guard(lock);
        change();
        changed.notify_all();
    }
    void first(size_t i) {
        {
            std::unique_lock<std::mutex> guard(lock);
            if (links[i].entered) return;
            links[i].entered = true;
            changed.notify_all();
            // Bounded only against a hang: every callback is released before the chain goes.
            if (!changed.wait_for(guard, std::chrono::seconds(30), [&] { return links[i].released; })) return;
        }
        switch (i < acts.size() ? acts[i] : Act::None) {
            case Act::Set:
                if (waitEntered(i + 1)) set(i + 2);
                break;
            case Act::Unset:
                if (waitEntered(i + 1)) {
                    sink->release();
                    sink->awaitReleased(&hostLock);
                }
                break;
            case Act::Call: {
                std::lock_guard<RootAccessorLock> host(hostLock);
                if (hostCall) hostCall();
                answered = true;
                break;
            }
            case Act::None:
                break;
        }
    }

    RootAccessorLock& hostLock;
    std::vector<Act> const acts;
    std::function<void()> const hostCall;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Link> links;
    std::shared_ptr<detail::LoggingCallbackSink> const sink = std::make_shared<detail::LoggingCallbackSink>();
    std::shared_ptr<spdlog::logger> const logger = std::make_shared<spdlog::logger>("sampler chain", sink);
    std::optional<test_support::LogTicker> ticker;
};

}  // namespace

TEST_F(SamplerLifecycleTest, ANotificationUnderAStopMayReplaceTheLoggingCallbackWhoseCallWaitsForTheLock) {
    // The application stops a running sampler with the host lock held while the herald thread delivers a
    // report of the run: the stop waits for it, lending it the lock. The notification replaces logging
    // callback 0 by 1 (the set takes the lent lock, lets go of it and waits for 0's call in progress), and
    // 0's call acts down a chain as in the registry's own test; the last one calls the host. Each set lets
    // go of the lock before it waits, so only passing it on along the waits lets that call in. The stop
    // waits for the notification without giving up, returns with every report of the run delivered, and
    // the notification object is never entered by two threads at once.
    using Act = LoggingChain::Act;
    struct Case {
        const char* name;
        std::vector<Act> acts;
    };
    const std::vector<Case> cases = {
        {"the old callback calls the host", {Act::Call}},
        {"the old callback sets another, the one it replaces calls the host", {Act::Set, Act::Call}},
        {"the old callback unsets the one that replaced it, which calls the host", {Act::Unset, Act::Call}},
        {"two levels deeper", {Act::Set, Act::Set, Act::Set, Act::Call}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorLines errors;
        ASSERT_TRUE(errors.errorsVisible());
        RecordingNotify notify;
        LoggingChain chain(hostLock, c.acts);
        chain.set(0);
        ASSERT_TRUE(chain.waitEntered(0));
        std::mutex gateLock;
        std::condition_variable gate;
        bool held = false;
        bool ending = false;
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        std::atomic<bool> answeredOnReturn{false};
        std::atomic<bool> acted{false};
        notify.reaction = [&](S s) {
            if (inside.fetch_add(1) != 0) ++overlaps;
            if (s == S::Running && !acted.exchange(true)) {
                {
                    std::unique_lock<std::mutex> guard(gateLock);
                    held = true;
                    gate.notify_all();
                    gate.wait_for(guard, std::chrono::seconds(30), [&] { return ending; });
                }
                chain.set(1);
                answeredOnReturn = chain.answered.load();
            }
            inside.fetch_sub(1);
        };
        ASSERT_FALSE(configure(endless()).hasError());
        ASSERT_FALSE(start(&notify).hasError());
        {
            std::unique_lock<std::mutex> guard(gateLock);
            ASSERT_TRUE(gate.wait_for(guard, std::chrono::seconds(5), [&] { return held; }));
        }
        std::future<std::pair<ResultVoid, size_t>> stopped = std::async(std::launch::async, [&] {
            std::lock_guard<RootAccessorLock> host(hostLock);
            {
                std::lock_guard<std::mutex> guard(gateLock);
                ending = true;
                gate.notify_all();
            }
            ResultVoid const answer = sampler().stop();
            return std::make_pair(answer, notify.returnedCount());
        });
        if (stopped.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            std::fprintf(stderr, "FAILED: the stop did not return within 5 s: it hangs\n");
            std::fflush(nullptr);
            std::_Exit(1);
        }
        auto const [answer, returnedAtReturn] = stopped.get();
        EXPECT_FALSE(answer.hasError()) << answer.getError();
        EXPECT_TRUE(answeredOnReturn.load()) << "the notification's set returned before the host call answered";
        std::vector<RecordingNotify::Report> const reports = notify.copy();
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(returnedAtReturn, reports.size()) << "a report of the run came after the stop had returned";
        EXPECT_EQ(reports.back().state, S::Cancelled);
        EXPECT_EQ(overlaps.load(), 0) << "the notification object was entered by two threads at once";
        EXPECT_EQ(errors.lines(), std::vector<std::string>{}) << "the stop gave up its wait";
    }
}

TEST_F(SamplerLifecycleTest, AStopIsNotMadeToWaitForANotificationThatWaitsForIt) {
    // A notification replaces logging callback 0, whose call in progress stops the notification's own run
    // (the lock passed on to it by the set's wait): the stop would wait for the notification, which waits
    // for the stop. The stop sees that through the lock and does not wait, the set returns, and the run's
    // remaining reports follow the notification on the herald thread, one call at a time.
    ErrorLines errors;
    ASSERT_TRUE(errors.errorsVisible());
    RecordingNotify notify;
    std::optional<ResultVoid> stopped;
    LoggingChain chain(hostLock, {LoggingChain::Act::Call}, [&] { stopped = sampler().stop(); });
    chain.set(0);
    ASSERT_TRUE(chain.waitEntered(0));
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<bool> acted{false};
    notify.reaction = [&](S s) {
        if (inside.fetch_add(1) != 0) ++overlaps;
        if (s == S::Running && !acted.exchange(true)) chain.set(1);
        inside.fetch_sub(1);
    };
    ASSERT_FALSE(configure(endless()).hasError());
    ASSERT_FALSE(start(&notify).hasError());
    if (!notify.waitForFinal(std::chrono::milliseconds(5000))) {
        std::fprintf(stderr, "FAILED: the run did not end within 5 s: the stop and the notification hang\n");
        std::fflush(nullptr);
        std::_Exit(1);
    }
    ASSERT_TRUE(stopped.has_value());
    EXPECT_FALSE(stopped->hasError()) << stopped->getError();
    EXPECT_EQ(overlaps.load(), 0) << "the notification object was entered by two threads at once";
    std::vector<RecordingNotify::Report> const reports = notify.copy();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().state, S::Cancelled);
    for (auto const& r : reports) EXPECT_EQ(r.thread, reports.front().thread) << "a report came on another thread";
    EXPECT_EQ(errors.lines(), std::vector<std::string>{"A notification on the samplers herald thread waits for this "
                                                       "call; the remaining notifications of its sampler are "
                                                       "delivered after it without waiting for it."});
}

TEST_F(SamplerLifecycleTest, AStopThatWaitsAlreadySeesANotificationComeToWaitForIt) {
    // Logging callback 0's call stops a run with the host lock held while the herald thread delivers one of
    // the run's reports: the stop waits for that notification, lending it the lock. Only then does the
    // notification replace callback 0, and the set waits for 0's call, which is the stop: the circle forms
    // during the stop's wait, not before it. The stop sees it there and leaves the run's remaining reports to
    // the herald thread; a stop that looked for it only as it began waits its whole bound and gives up.
    ErrorLines errors;
    ASSERT_TRUE(errors.errorsVisible());
    auto const sink = std::make_shared<detail::LoggingCallbackSink>();
    auto const logger = std::make_shared<spdlog::logger>("stopping callback", sink);
    logger->set_level(spdlog::level::trace);
    std::mutex gateLock;
    std::condition_variable gate;
    bool held = false;
    bool stopNow = false;
    std::optional<std::thread::id> stopper;
    std::optional<ResultVoid> stopped;
    sink->attach(
        [&](auto const&...) {
            {
                std::unique_lock<std::mutex> guard(gateLock);
                if (stopper) return;  // only the first call stops
                stopper = std::this_thread::get_id();
                gate.notify_all();
                if (!gate.wait_for(guard, std::chrono::seconds(30), [&] { return stopNow; })) return;
            }
            std::optional<ResultVoid> answer;
            {
                std::lock_guard<RootAccessorLock> host(hostLock);
                answer = sampler().stop();
            }
            std::lock_guard<std::mutex> guard(gateLock);
            stopped = answer;
            gate.notify_all();
        },
        spdlog::level::trace);
    RecordingNotify notify;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<bool> acted{false};
    std::atomic<bool> stopWaited{false};
    notify.reaction = [&](S s) {
        if (inside.fetch_add(1) != 0) ++overlaps;
        if (s == S::Running && !acted.exchange(true)) {
            std::thread::id stopperThread;
            {
                std::unique_lock<std::mutex> guard(gateLock);
                held = true;
                gate.notify_all();
                gate.wait_for(guard, std::chrono::seconds(30), [&] { return stopper.has_value(); });
                stopperThread = stopper.value_or(std::thread::id());
            }
            // Until the stop waits for this thread (its loan of the host lock names it).
            std::thread::id const me = std::this_thread::get_id();
            stopWaited = waitUntil([&] { return hostLock.waitsFor(stopperThread, me); });
            // Past the stop's first look, which comes at once once it waits: the circle forms later.
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * SamplerHerald::CIRCLE_LOOK_MS));
            {
                std::lock_guard<RootAccessorLock> host(hostLock);
                sink->attach([](auto const&...) {}, spdlog::level::trace);
            }
            sink->awaitReleased(&hostLock);
        }
        inside.fetch_sub(1);
    };
    std::optional<test_support::LogTicker> ticker;
    ticker.emplace(logger);
    ASSERT_FALSE(configure(endless()).hasError());
    ASSERT_FALSE(start(&notify).hasError());
    {
        std::unique_lock<std::mutex> guard(gateLock);
        ASSERT_TRUE(gate.wait_for(guard, std::chrono::seconds(30), [&] { return held && stopper.has_value(); }));
        stopNow = true;
        gate.notify_all();
    }
    if (!notify.waitForFinal(std::chrono::milliseconds(20000))) {
        std::fprintf(stderr, "FAILED: the run did not end within 20 s: the stop and the notification hang\n");
        std::fflush(nullptr);
        std::_Exit(1);
    }
    {
        std::unique_lock<std::mutex> guard(gateLock);
        EXPECT_TRUE(gate.wait_for(guard, std::chrono::seconds(30), [&] { return stopped.has_value(); }));
    }
    ticker.reset();
    sink->detach();
    EXPECT_TRUE(stopWaited.load()) << "the stop never waited for the notification";
    ASSERT_TRUE(stopped.has_value());
    EXPECT_FALSE(stopped->hasError()) << stopped->getError();
    EXPECT_EQ(overlaps.load(), 0) << "the notification object was entered by two threads at once";
    std::vector<RecordingNotify::Report> const reports = notify.copy();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().state, S::Cancelled);
    for (auto const& r : reports) EXPECT_EQ(r.thread, reports.front().thread) << "a report came on another thread";
    EXPECT_EQ(errors.lines(), std::vector<std::string>{"A notification on the samplers herald thread waits for this "
                                                       "call; the remaining notifications of its sampler are "
                                                       "delivered after it without waiting for it."});
}

namespace {

// A logging callback's call that stops a sampler (or disconnects its device) while the sampler's
// notification runs, and a call of that notification (under the lock the stop lends it) whose callback
// replaces that logging callback: the stop waits for the notification, the replacement's settle for the
// logging callback's call. The registry is run as the core runs it, on a sink of its own: a set attaches
// under the host lock and then waits for the old callback's call with LoggingCallbackSink::awaitReleased.
enum class ZAct { Stop, Disconnect };
enum class Door { Upload, Scan, SecondStop };

char const* doorName(Door door) {
    switch (door) {
        case Door::Upload: return "an upload";
        case Door::Scan: return "a scan";
        case Door::SecondStop: return "a second sampler's stop";
    }
    return "?";
}

// Runs `action` on a call's first progress report (its thread holds the host lock).
class FirstReport : public CrvScanBusCallback, public CrvDataTransferCallback {
public:
    explicit FirstReport(std::function<void()> action) : action(std::move(action)) {}
    ResultVoid callback(BusScanInfo, std::vector<DeviceId> const&, int32_t) override {
        once();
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

// Flags that threads raise and wait for, each wait bounded against a hang only.
class Flags {
public:
    void raise(std::atomic<bool>& flag) {
        {
            std::lock_guard<std::mutex> guard(lock);
            flag = true;
        }
        changed.notify_all();
    }
    bool await(std::atomic<bool> const& flag, std::chrono::seconds bound) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, bound, [&] { return flag.load(); });
    }

private:
    std::mutex lock;
    std::condition_variable changed;
};

void exitIfHung(bool returned, std::string const& what) {
    if (returned) return;
    std::fprintf(stderr, "FAILED: %s within 5 s: the waits hang\n", what.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace

TEST_F(SamplerDropTest, ALoggingCallbackThatStopsASamplerWhoseNotificationReplacesItEndsFromEveryDoor) {
    // Logging callback Z's call (on its delivery thread) stops sampler S1, or disconnects its device, with
    // the host lock held while S1's notification runs on the herald thread: the stop lends the lock to the
    // herald thread and waits for it. The notification makes a call under that lock (an upload or a scan
    // of the second drive, or the stop of the second drive's sampler, whose report it then delivers) whose
    // callback replaces Z: the set waits for Z's call, lending the lock back to Z's thread. The stop sees
    // the circle and ends its wait, and has the lock back at once (the loan made after its own is to its
    // own thread); Z's call returns, the set and the notification end, and another thread's call gets the
    // lock. The calls under the lock never overlap.
    constexpr auto kBound = std::chrono::seconds(5);  // only a hang reaches it
    for (ZAct zAct : {ZAct::Stop, ZAct::Disconnect}) {
        for (Door door : {Door::Upload, Door::Scan, Door::SecondStop}) {
            std::string const name = std::string(zAct == ZAct::Stop ? "stop" : "disconnect") + ", " + doorName(door);
            SCOPED_TRACE(name);
            AccessorBench bench;
            DeviceHandle second;
            ASSERT_NO_FATAL_FAILURE(connectSecondDrive(bench, second));
            std::atomic<int> inside{0};
            std::atomic<int> overlaps{0};
            std::atomic<int> unheld{0};
            auto const guarded = [&] {
                if (!bench.hostLock.heldByCurrentThread()) ++unheld;
                if (inside.fetch_add(1) != 0) ++overlaps;
                std::this_thread::yield();
                inside.fetch_sub(1);
            };

            auto const sink = std::make_shared<detail::LoggingCallbackSink>();
            auto const logger = std::make_shared<spdlog::logger>("stop chain", sink);
            logger->set_level(spdlog::level::trace);
            auto const set = [&](detail::LoggingCallbackSink::Function fn) {
                {
                    std::lock_guard<RootAccessorLock> host(bench.hostLock);
                    guarded();
                    sink->attach(std::move(fn), spdlog::level::trace);
                }
                sink->awaitReleased(&bench.hostLock);
            };

            Flags flags;
            std::atomic<bool> notificationHeld{false};
            std::atomic<bool> zStopping{false};
            std::atomic<bool> zReturned{false};
            std::atomic<bool> replaced{false};
            std::atomic<bool> doorReturned{false};
            std::atomic<bool> zActed{false};
            std::atomic<bool> inSecondStop{false};
            std::optional<ResultVoid> zAnswer;
            std::optional<ResultVoid> doorAnswer;
            std::thread::id heraldThread;

            auto const replaceZ = [&] {
                guarded();
                set([](auto const&...) {});
                guarded();
                flags.raise(replaced);
            };
            RecordingNotify second2;
            second2.reaction = [&](S) {
                if (inSecondStop.load() && std::this_thread::get_id() == heraldThread && !replaced.load()) replaceZ();
            };
            RecordingNotify first;
            std::atomic<bool> notified{false};
            first.reaction = [&](S s) {
                if (s != S::Running || notified.exchange(true)) return;
                heraldThread = std::this_thread::get_id();
                flags.raise(notificationHeld);
                if (!flags.await(zStopping, kBound)) return;
                FirstReport report(replaceZ);
                std::lock_guard<RootAccessorLock> host(bench.hostLock);  // lent by Z's stop
                guarded();
                switch (door) {
                    case Door::Upload:
                        doorAnswer = bench.accessor.strixUpload(second, std::vector<uint8_t>(3000, 7), &report);
                        break;
                    case Door::Scan: doorAnswer = ResultVoid(bench.accessor.scanDevices(SAMPLER_BUS, &report)); break;
                    case Door::SecondStop:
                        inSecondStop = true;
                        doorAnswer = bench.sampler->stop(second);
                        inSecondStop = false;
                        break;
                }
                guarded();
                flags.raise(doorReturned);
            };

            SamplerConfiguration config = SamplerBench::software({POSITION}, 1, 0);
            config.mode = SamplerMode::Continuous;
            {
                std::lock_guard<RootAccessorLock> host(bench.hostLock);
                if (door == Door::SecondStop) {
                    ASSERT_FALSE(bench.sampler->configure(second, config).hasError());
                    ASSERT_FALSE(bench.sampler->start(second, &second2, 2).hasError());
                }
                ASSERT_FALSE(bench.sampler->configure(bench.handle, config).hasError());
            }
            // Detached before what its callbacks use goes, however the test ends.
            std::unique_ptr<void, std::function<void(void*)>> const detachAtEnd(sink.get(),
                                                                                [&](void*) { sink->detach(); });
            // Z: its first call waits for the notification to be in delivery, then acts.
            set([&](auto const&...) {
                if (zActed.exchange(true)) return;
                if (!flags.await(notificationHeld, kBound)) return;
                {
                    std::lock_guard<RootAccessorLock> host(bench.hostLock);
                    guarded();
                    flags.raise(zStopping);
                    zAnswer = zAct == ZAct::Stop ? bench.sampler->stop(bench.handle) : bench.dropBy(Way::Disconnect);
                    guarded();
                }
                flags.raise(zReturned);
            });
            test_support::LogTicker ticker(logger);
            {
                std::lock_guard<RootAccessorLock> host(bench.hostLock);
                ASSERT_FALSE(bench.sampler->start(bench.handle, &first, 1).hasError());
            }
            exitIfHung(flags.await(zReturned, kBound), name + ": the logging callback's call did not return");
            exitIfHung(flags.await(doorReturned, kBound), name + ": the notification's call did not return");
            std::future<bool> other = std::async(std::launch::async, [&] {
                std::lock_guard<RootAccessorLock> host(bench.hostLock);
                guarded();
                return !bench.accessor.getConnectionState(second).hasError();
            });
            exitIfHung(other.wait_for(kBound) == std::future_status::ready, name + ": another thread's call");
            EXPECT_TRUE(other.get());
            EXPECT_TRUE(replaced.load()) << "the notification's call did not replace the logging callback";
            ASSERT_TRUE(zAnswer.has_value());
            EXPECT_FALSE(zAnswer->hasError()) << zAnswer->getError();
            ASSERT_TRUE(doorAnswer.has_value());
            EXPECT_FALSE(doorAnswer->hasError()) << doorAnswer->getError();
            EXPECT_EQ(overlaps.load(), 0) << "two calls ran under the host lock at once";
            EXPECT_EQ(unheld.load(), 0) << "a call ran without the host lock";
            exitIfHung(first.waitForFinal(std::chrono::milliseconds(5000)), name + ": the first run's last report");
            EXPECT_EQ(first.copy().back().state, S::Cancelled);
        }
    }
}
