// The flush of one harvester's notifications (a stopped run) against the herald thread delivering the
// same harvester's earlier ones: the application gets each notification once, in queue order, and all
// of them before the flush returns, whether the flush runs on another thread or inside a notification.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/logger.hpp"
#include "common/process_end.hpp"
#include "common/tests/process_end_guard.hpp"
#include "core/platform/host_services.hpp"
#include "plugin-framework/sampler_herald.hpp"
#include "plugin-framework/sampler_misc.hpp"

#include "sampler_fixture.hpp"

using namespace crv;
using namespace crv::test;

namespace {

constexpr auto WAIT = std::chrono::seconds(30);  // every wait ends at its event; this only bounds a hang

// Records which notifications began and which ended. The one numbered `holdAt` waits inside the call
// until released; the one numbered `flushAt` flushes the records of thread `flushThread` from inside.
class Recorder : public SamplerNotify {
public:
    void notify(ResultVoid const&, SamplerState, std::vector<SampleData> const&, int64_t number) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            begun.push_back(number);
            changed.notify_all();
        }
        if (number == holdAt) {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait_for(guard, WAIT, [this] { return released; });
        }
        if (number == flushAt) {
            SamplerHerald::flushPendingNotificationsForThread(flushThread,
                                                              cvlog::Logger::getLogger(cvlog::CORVANE_TEST));
            std::lock_guard<std::mutex> guard(lock);
            begunWhenFlushed = begun;
        }
        std::lock_guard<std::mutex> guard(lock);
        ended.push_back(number);
        changed.notify_all();
    }

    void release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }

    bool waitUntilBegun(int64_t number) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, WAIT, [&] { return std::find(begun.begin(), begun.end(), number) != begun.end(); });
    }

    bool waitUntilEnded(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, WAIT, [&] { return ended.size() >= count; });
    }

    std::vector<int64_t> endedNow() {
        std::lock_guard<std::mutex> guard(lock);
        return ended;
    }

    int64_t holdAt = -1;
    int64_t flushAt = -1;
    uint64_t flushThread = 0;
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    std::vector<int64_t> begun;
    std::vector<int64_t> ended;
    std::vector<int64_t> begunWhenFlushed;
};

// Queues the given notifications from a thread of its own, as a harvester does; answers that thread's number.
uint64_t queueFromOwnThread(Recorder& recorder, std::vector<int64_t> const& numbers) {
    uint64_t id = 0;
    std::thread harvester([&] {
        id = SamplerHerald::currentThreadId();
        for (int64_t number : numbers) {
            SamplerHerald::queueNotify(recorder, ResultVoid(), SamplerState::Running, {}, number,
                                       cvlog::Logger::getLogger(cvlog::CORVANE_TEST));
        }
    });
    harvester.join();
    return id;
}

class HeraldFlushTest : public ::testing::Test {
protected:
    void SetUp() override {
        crv::platform::registerHostServices();
        ASSERT_FALSE(SamplerHerald::addReference(cvlog::Logger::getLogger(cvlog::CORVANE_TEST)).hasError());
    }
    // Ends the herald thread, which may still be returning from the last notification. A thread that the
    // release left to end on its own (a flush gave up waiting for its notification) may still deliver the
    // rest of that run: waited for here, so that it never calls a recorder that is gone.
    void TearDown() override {
        SamplerHerald::release(cvlog::Logger::getLogger(cvlog::CORVANE_TEST));
        auto const hang = std::chrono::steady_clock::now() + WAIT;
        while (SamplerHerald::runningThreads() != 0 && std::chrono::steady_clock::now() < hang) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(SamplerHerald::runningThreads(), 0U);
    }

    // A member, so that it outlives the herald thread.
    Recorder recorder;
};

}  // namespace

TEST_F(HeraldFlushTest, AFlushWaitsForTheRecordInDeliveryAndKeepsTheOrder) {
    recorder.holdAt = 1;
    // The herald thread is inside notification 1 while 2 and 3 of the same harvester are queued.
    uint64_t const harvester = queueFromOwnThread(recorder, {1, 2, 3});
    ASSERT_TRUE(recorder.waitUntilBegun(1));
    std::vector<int64_t> endedAtReturn;
    std::thread stopper([&] {
        SamplerHerald::flushPendingNotificationsForThread(harvester, cvlog::Logger::getLogger(cvlog::CORVANE_TEST));
        endedAtReturn = recorder.endedNow();
    });
    // Give the flush the chance to find notification 1 still in delivery; any interleaving must pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    recorder.release();
    stopper.join();
    EXPECT_EQ(endedAtReturn, (std::vector<int64_t>{1, 2, 3}));
    ASSERT_TRUE(recorder.waitUntilEnded(3));
    EXPECT_EQ(recorder.endedNow(), (std::vector<int64_t>{1, 2, 3}));
}

namespace {

// Keeps the text of every line logged through it.
class LinesSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    bool saw(std::string_view part) {
        std::lock_guard<std::mutex> guard(linesLock);
        return std::any_of(lines.begin(), lines.end(), [part](std::string const& line) {
            return line.find(part) != std::string::npos;
        });
    }

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override {
        std::lock_guard<std::mutex> guard(linesLock);
        lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

private:
    std::mutex linesLock;
    std::vector<std::string> lines;
};

}  // namespace

namespace {

// Begins the end of the process and sleeps until the shared bound of the end's waits has run out by the
// clock (counted from a moment after the end began), not by what the code under test makes of it.
void beginTheEndAndOutlastItsBound(ProcessEndGuard& end) {
    end.begin();
    std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(SamplerHerald::HERALD_END_WAIT_MS));
}

}  // namespace

TEST_F(HeraldFlushTest, AtTheEndAFlushWaitsForARunningNotificationOnlyWhatIsLeftOfTheEndsShortBound) {
    // Once the end of the process has begun, the herald's waits for a notification that runs on share
    // HERALD_END_WAIT_MS from that moment. A stop made once that has passed (as the module's end is) waits
    // for nothing, where before the end it waits HERALD_STOP_WAIT_MS: the flush's line says so.
    auto const& logger = cvlog::Logger::getLogger(cvlog::CORVANE_TEST);
    recorder.holdAt = 1;
    uint64_t const harvester = queueFromOwnThread(recorder, {1, 2});
    ASSERT_TRUE(recorder.waitUntilBegun(1));
    ProcessEndGuard end;
    beginTheEndAndOutlastItsBound(end);
    auto const sink = std::make_shared<LinesSink>();
    logger->sinks().push_back(sink);
    EXPECT_FALSE(SamplerHerald::flushPendingNotificationsForThread(harvester, logger).hasError());
    auto& sinks = logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    recorder.release();
    // The held call ends; the rest, left to the herald thread, is dropped there once the end has begun: the
    // next record of another harvester is the next call.
    ASSERT_TRUE(recorder.waitUntilEnded(1));
    EXPECT_TRUE(sink->saw("still runs on the samplers herald thread after 0 ms"));
    queueFromOwnThread(recorder, {3});
    ASSERT_TRUE(recorder.waitUntilEnded(2));
    EXPECT_EQ(recorder.endedNow(), (std::vector<int64_t>{1, 3})) << "the rest of the run was delivered at the end";
}

namespace {

// Waits (bounded, only against a hang) until every herald thread has ended.
bool heraldThreadsEnded() {
    auto const hang = std::chrono::steady_clock::now() + WAIT;
    while (SamplerHerald::runningThreads() != 0 && std::chrono::steady_clock::now() < hang) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return SamplerHerald::runningThreads() == 0;
}

}  // namespace

TEST(HeraldEndTest, AtTheEndTheLastReleaseStillWaitsForAnIdleHeraldThread) {
    // The end's short bound is for waits that meet a notification in progress. A herald thread that
    // delivers none ends as soon as it is told to: the last release waits for it as before the end, so
    // the thread has ended (and is not left running) however long ago the end began.
    crv::platform::registerHostServices();
    auto const& logger = cvlog::Logger::getLogger(cvlog::CORVANE_TEST);
    ASSERT_TRUE(heraldThreadsEnded());
    ASSERT_FALSE(SamplerHerald::addReference(logger).hasError());
    ProcessEndGuard end;
    beginTheEndAndOutlastItsBound(end);
    auto const sink = std::make_shared<LinesSink>();
    logger->sinks().push_back(sink);
    EXPECT_FALSE(SamplerHerald::release(logger).hasError());
    auto& sinks = logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    EXPECT_FALSE(sink->saw("did not stop")) << "the idle herald thread was left to end on its own";
    EXPECT_TRUE(heraldThreadsEnded());
}

TEST(HeraldEndTest, TheEndsWaitsForNotificationsShareOneBound) {
    // Once the end has begun, the waits that meet a notification in progress last together at most
    // HERALD_END_WAIT_MS from that moment. Once that has passed, each such wait gives up at once: the last
    // release of a herald thread inside a notification, and a flush that meets a notification of a herald
    // started after it. The test build's trace of the exit's waits tells each wait's bound.
#if !defined(CORVANE_TEST_HOOKS)
    GTEST_SKIP() << "the trace of the exit's waits is in test builds only";
#else
    crv::platform::registerHostServices();
    auto const& logger = cvlog::Logger::getLogger(cvlog::CORVANE_TEST);
    ASSERT_TRUE(heraldThreadsEnded());
    Recorder first;
    Recorder second;
    first.holdAt = 1;
    second.holdAt = 3;
    ASSERT_FALSE(SamplerHerald::addReference(logger).hasError());
    queueFromOwnThread(first, {1, 2});
    ASSERT_TRUE(first.waitUntilBegun(1));
    ::setenv("CORVANE_TEST_EXIT_WAITS", "1", 1);
    ::testing::internal::CaptureStderr();
    std::string traced;
    {
        ProcessEndGuard end;
        beginTheEndAndOutlastItsBound(end);
        EXPECT_FALSE(SamplerHerald::release(logger).hasError());  // leaves notification 1 running
        bool const started = !SamplerHerald::addReference(logger).hasError();
        EXPECT_TRUE(started);
        if (started) {
            uint64_t const harvester = queueFromOwnThread(second, {3, 4});
            if (second.waitUntilBegun(3)) {
                EXPECT_FALSE(SamplerHerald::flushPendingNotificationsForThread(harvester, logger).hasError());
            }
        }
        traced = ::testing::internal::GetCapturedStderr();
        ::unsetenv("CORVANE_TEST_EXIT_WAITS");
        first.release();
        second.release();
        if (started) SamplerHerald::release(logger);
        EXPECT_TRUE(heraldThreadsEnded());
    }
    std::vector<std::string> waits;
    std::string line;
    for (std::istringstream lines(traced); std::getline(lines, line);) {
        if (line.rfind("exit wait gave up: ", 0) == 0) waits.push_back(line);
    }
    EXPECT_EQ(waits, (std::vector<std::string>{"exit wait gave up: the samplers herald thread (0 ms)",
                                               "exit wait gave up: a sampler notification in delivery (0 ms)"}))
        << traced;
#endif
}

TEST(HeraldEndDeathTest, AtTheModulesEndTheWaitsForANotificationShareTheEndsBound) {
    // The module's end (the exit's destruction of the plug-in's static objects) stops a herald still
    // referenced and waits for the herald threads: with a notification still running, each of its waits
    // gives up at once once the end's shared bound has run out, and the exit goes on.
#if !defined(CORVANE_TEST_HOOKS)
    GTEST_SKIP() << "the trace of the exit's waits is in test builds only";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("CORVANE_TEST_EXIT_WAITS", "1", 1);
            crv::platform::registerHostServices();
            auto const& logger = cvlog::Logger::getLogger(cvlog::CORVANE_TEST);
            // Never destroyed: its notification still runs when the process ends.
            static auto* const held = new Recorder();
            held->holdAt = 1;
            if (SamplerHerald::addReference(logger).hasError()) std::_Exit(2);
            queueFromOwnThread(*held, {1});
            if (!held->waitUntilBegun(1)) std::_Exit(3);
            ProcessEndGuard end;
            beginTheEndAndOutlastItsBound(end);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "exit wait gave up: the samplers herald thread \\(0 ms\\).*"
        "exit wait gave up: the samplers herald threads at the module's end \\(0 ms\\)");
#endif
}

TEST_F(HeraldFlushTest, AFlushFromInsideANotificationDeliversTheRestAtOnce) {
    // A notification that stops its own run: notification 1 flushes its harvester's records, which
    // arrive inside that call; the herald thread does not deliver them again.
    recorder.holdAt = 0;
    recorder.flushAt = 1;
    queueFromOwnThread(recorder, {0});   // holds the herald thread while 1, 2 and 3 are queued
    ASSERT_TRUE(recorder.waitUntilBegun(0));
    recorder.flushThread = queueFromOwnThread(recorder, {1, 2, 3});
    recorder.release();
    ASSERT_TRUE(recorder.waitUntilEnded(4));
    {
        std::lock_guard<std::mutex> guard(recorder.lock);
        EXPECT_EQ(recorder.begunWhenFlushed, (std::vector<int64_t>{0, 1, 2, 3}));
        EXPECT_EQ(recorder.ended, (std::vector<int64_t>{0, 2, 3, 1}));
    }
    // Nothing more arrives: a further record of another harvester is the next one delivered.
    queueFromOwnThread(recorder, {4});
    ASSERT_TRUE(recorder.waitUntilEnded(5));
    EXPECT_EQ(recorder.endedNow(), (std::vector<int64_t>{0, 2, 3, 1, 4}));
}

namespace {

// A notification object that frees itself, as the binding's relay does: it holds itself for the run until
// the final report, and for each delivery from its announcement to the end of its call; once nothing holds
// it, it counts as freed, and whatever reaches it afterwards is counted as a touch of freed memory.
class SelfFreeingNotify : public SamplerNotify {
public:
    void deliveryBegins() override {
        std::lock_guard<std::mutex> guard(lock);
        if (freed) ++afterFree;
        ++open;
    }
    void notify(ResultVoid const&, SamplerState state, std::vector<SampleData> const&, int64_t number) override {
        std::lock_guard<std::mutex> guard(lock);
        if (freed) ++afterFree;
        called.push_back(number);
        threads.insert(std::this_thread::get_id());
        if (state == SamplerState::Cancelled) finished = true;
    }
    void deliver(ResultVoid const& lastError, SamplerState state, std::vector<SampleData> const& data,
                 int64_t number) override {
        notify(lastError, state, data, number);
        std::lock_guard<std::mutex> guard(lock);
        if (freed) ++afterFree;
        --open;
        ++ends;
        if (finished && open == 0 && !freed) {
            freed = true;
            freedAfter = called;
        }
        changed.notify_all();
    }

    bool waitUntilEnded(int count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, WAIT, [&] { return ends >= count; });
    }

    std::mutex lock;
    std::condition_variable changed;
    int open = 0;
    int ends = 0;
    bool finished = false;
    bool freed = false;
    int afterFree = 0;
    std::vector<int64_t> called;
    std::vector<int64_t> freedAfter;  // the calls made when it was freed
    std::set<std::thread::id> threads;  // that the calls came on
};

// Holds the thread that writes the herald thread's trace line "processing", between taking a record off
// the queue and calling its notification object, until released. Holds no lock of its own meanwhile, so
// that the other threads log on.
class HoldingSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    bool waitUntilHolding() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, WAIT, [this] { return holding; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override {
        std::string_view const text(msg.payload.data(), msg.payload.size());
        if (text.find("herald thread processing") == std::string_view::npos) return;
        std::unique_lock<std::mutex> guard(lock);
        if (holding) return;  // only the first one
        holding = true;
        changed.notify_all();
        changed.wait_for(guard, WAIT, [this] { return released; });
    }
    void flush_() override {}

private:
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
};

}  // namespace

TEST_F(HeraldFlushTest, AFlushThatGaveUpLeavesTheRestToFollowTheDeliveryOnTheHeraldThread) {
    // The herald thread has taken report 1 off the queue but not called it yet when a stop flushes the
    // run: the flush waits for that delivery (HERALD_STOP_WAIT_MS of real time, the one long wait here),
    // gives up and returns without the final report 2, which the herald thread delivers right after 1:
    // the object is entered by one thread at a time, in the run's order. An object that frees itself once
    // the final report has come and no delivery is in progress is freed only after both calls; nothing
    // reaches it afterwards.
    auto const& logger = cvlog::Logger::getLogger(cvlog::CORVANE_TEST);
    auto const sink = std::make_shared<HoldingSink>();
    spdlog::level::level_enum const level = logger->level();
    logger->sinks().push_back(sink);
    logger->set_level(spdlog::level::trace);
    SelfFreeingNotify notify;
    uint64_t harvester = 0;
    std::thread producer([&] {
        harvester = SamplerHerald::currentThreadId();
        SamplerHerald::queueNotify(notify, ResultVoid(), SamplerState::Running, {}, 1, logger);
        // Queued once the herald thread is held with report 1, so that it stays for the flush.
        if (sink->waitUntilHolding()) {
            SamplerHerald::queueNotify(notify, ResultVoid(), SamplerState::Cancelled, {}, 2, logger);
        }
    });
    producer.join();
    EXPECT_TRUE(sink->waitUntilHolding());
    EXPECT_EQ(SamplerHerald::queuedRecords(), 1U);
    EXPECT_FALSE(SamplerHerald::flushPendingNotificationsForThread(harvester, logger).hasError());
    auto const [freedAtFlush, calledAtFlush] = [&] {
        std::lock_guard<std::mutex> guard(notify.lock);
        return std::make_pair(notify.freed, notify.called);
    }();
    sink->release();
    EXPECT_TRUE(notify.waitUntilEnded(2));
    logger->set_level(level);
    auto& sinks = logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());

    std::lock_guard<std::mutex> guard(notify.lock);
    EXPECT_FALSE(freedAtFlush) << "freed while the herald thread's delivery was in progress";
    EXPECT_EQ(calledAtFlush, std::vector<int64_t>{}) << "the flush delivered beside the herald thread";
    EXPECT_EQ(notify.called, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(notify.threads.size(), 1U) << "the reports came on more than one thread";
    EXPECT_TRUE(notify.freed);
    EXPECT_EQ(notify.freedAfter, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(notify.afterFree, 0) << "calls reached the object after it was freed";
}

namespace {

// An application's object that keeps the default delivery and frees itself in its final notify, as the
// rules allow: the plug-in touches it no more once that notify has returned (the sanitizer build reports
// any touch of the freed object).
class FreedInFinalNotify : public SamplerNotify {
public:
    explicit FreedInFinalNotify(std::atomic<int>& calls) : calls(calls) {}
    void notify(ResultVoid const&, SamplerState state, std::vector<SampleData> const&, int64_t) override {
        ++calls;
        if (state == SamplerState::Cancelled) delete this;
    }

private:
    std::atomic<int>& calls;
};

}  // namespace

TEST_F(HeraldFlushTest, AnObjectWithTheDefaultDeliveryMayFreeItselfInItsFinalNotify) {
    // Once by the herald thread, once by a flush on this thread.
    auto const& logger = cvlog::Logger::getLogger(cvlog::CORVANE_TEST);
    std::atomic<int> calls{0};
    auto* const delivered = new FreedInFinalNotify(calls);
    std::thread([&] {
        SamplerHerald::queueNotify(*delivered, ResultVoid(), SamplerState::Running, {}, 0, logger);
        SamplerHerald::queueNotify(*delivered, ResultVoid(), SamplerState::Cancelled, {}, 0, logger);
        SamplerHerald::queueNotify(recorder, ResultVoid(), SamplerState::Running, {}, 1, logger);
    }).join();
    ASSERT_TRUE(recorder.waitUntilEnded(1));
    EXPECT_EQ(calls.load(), 2);

    recorder.holdAt = 2;
    queueFromOwnThread(recorder, {2});  // holds the herald thread, so that the flush delivers both
    ASSERT_TRUE(recorder.waitUntilBegun(2));
    auto* const flushed = new FreedInFinalNotify(calls);
    uint64_t harvester = 0;
    std::thread([&] {
        harvester = SamplerHerald::currentThreadId();
        SamplerHerald::queueNotify(*flushed, ResultVoid(), SamplerState::Running, {}, 0, logger);
        SamplerHerald::queueNotify(*flushed, ResultVoid(), SamplerState::Cancelled, {}, 0, logger);
    }).join();
    EXPECT_FALSE(SamplerHerald::flushPendingNotificationsForThread(harvester, logger).hasError());
    EXPECT_EQ(calls.load(), 4);
    recorder.release();
    ASSERT_TRUE(recorder.waitUntilEnded(2));
}

namespace {

// A notification that calls back into the host (takes the host lock), after doing `first`.
struct CallsTheHost : public SamplerNotify {
    explicit CallsTheHost(RootAccessorLock& hostLock) : hostLock(hostLock) {}
    void notify(ResultVoid const&, SamplerState, std::vector<SampleData> const&, int64_t) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            entered = true;
            changed.notify_all();
        }
        if (first) first();
        std::lock_guard<RootAccessorLock> host(hostLock);
        answered = true;
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, WAIT, [this] { return entered; });
    }
    RootAccessorLock& hostLock;
    std::function<void()> first;
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    std::atomic<bool> answered{false};
};

}  // namespace

TEST(HeraldDropTest, TheLastReleasePassesTheHostLockOnToTheNotificationItWaitsFor) {
    // The herald thread delivers a notification that calls back into the host (takes the host lock, which
    // the application holds from before the notification began) while the application drops the plug-in's
    // last sampler: the release waits for the herald thread with the lock passed on to it, so the
    // notification goes on, the thread ends, and the release returns with it ended, without giving up its
    // wait. While the release waits, the notification may start another sampler of the plug-in (a herald
    // of its own, since the release took the old one away) and drop it again: the release waits holding
    // none of the herald's own locks.
    crv::platform::registerHostServices();
    auto const& logger = cvlog::Logger::getLogger(cvlog::CORVANE_TEST);
    struct Case {
        char const* name;
        bool startsAnotherSampler;
    };
    for (Case const c : {Case{"calls the host", false},
                         Case{"starts and drops another sampler, then calls the host", true}}) {
        SCOPED_TRACE(c.name);
        RootAccessorLock hostLock;
        CallsTheHost notify(hostLock);
        std::atomic<bool> another{false};
        if (c.startsAnotherSampler) {
            notify.first = [&] {
                // Once the release has taken the herald away (it drops the last reference first).
                for (int i = 0; i < 30000 && SamplerHerald::referenceCount() != 0; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                another = !SamplerHerald::addReference(logger).hasError() && !SamplerHerald::release(logger).hasError();
            };
        }
        ASSERT_FALSE(SamplerHerald::addReference(logger).hasError());
        {
            std::lock_guard<RootAccessorLock> host(hostLock);
            std::thread([&] {
                SamplerHerald::queueNotify(notify, ResultVoid(), SamplerState::Running, {}, 0, logger);
            }).join();
            ASSERT_TRUE(notify.waitEntered());
            EXPECT_FALSE(SamplerHerald::release(logger, &hostLock).hasError());
            EXPECT_TRUE(notify.answered.load()) << "the release returned while the notification waited for the lock";
            EXPECT_EQ(another.load(), c.startsAnotherSampler);
            EXPECT_EQ(SamplerHerald::runningThreads(), 0U) << "the herald thread was left to end on its own";
        }
        // A thread left running ends once it has the lock: the notification object stays until then.
        for (int i = 0; i < 30000 && SamplerHerald::runningThreads() != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

namespace {

class SamplerReportsTest : public ::testing::Test, public SamplerBench {};

}  // namespace

TEST_F(SamplerReportsTest, AFinishedStateIsAnsweredOnlyAfterEveryReportOfTheRun) {
    // Whoever sees the run finished (getState of a run that ended, stop of a running one) has received
    // all of its reports, the final one included: an application may let go of its notify then.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        RecordingNotify notify;
        bool const stopping = round % 2 == 1;
        SamplerConfiguration c = software({POSITION}, 1, stopping ? 0 : 2);
        if (stopping) c.mode = SamplerMode::Continuous;
        ASSERT_FALSE(configure(c).hasError());
        ASSERT_FALSE(start(&notify, round).hasError());
        SamplerState const final = stopping ? (stop(), state()) : waitForEnd();
        std::vector<RecordingNotify::Report> const reports = notify.copy();
        ASSERT_EQ(final, stopping ? SamplerState::Cancelled : SamplerState::Completed);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().state, final);
        for (size_t i = 0; i + 1 < reports.size(); ++i) {
            EXPECT_TRUE(reports[i].state == SamplerState::Ready || reports[i].state == SamplerState::Running);
        }
        dropSampler();
    }
}
