// The OS port: bounded text copies, error texts, the EtherCAT receive filter, opening raw Ethernet
// through the host service, locks and worker threads.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/realtime_thread.hpp"
#include "common/usec_timers_api_cli.hpp"
#include "ethercat/src/master/os/os_error.hpp"
#include "ethercat/src/master/os/os_ethernet.hpp"
#include "ethercat/src/master/os/os_lock.hpp"
#include "ethercat/src/master/os/os_thread.hpp"
#include "ethercat/src/master/os/os_time.hpp"
#include "ethercat/tests/support/fake_host.hpp"

using ecat_test::FakeHost;

namespace {

// Calls the master's OS functions directly, with a fake host standing in for the network and for a
// worker's delay. The text, error, filter, lock and time tests need no preparation and run without
// the fixture; those that open Ethernet or start workers use it, because the fake host is one
// shared instance that has to be reset, and the timers have to be referenced, before each of them.
// Worker tests share one pattern: create the worker, poll an atomic for its progress, free the
// handle, and only then judge the final counts.
class OsPort : public ::testing::Test {
protected:
    void SetUp() override {
        FakeHost::instance().reset();
        ASSERT_GE(referenceUsecTimers(), 0);
    }
    void TearDown() override { dereferenceUsecTimers(); }
};

TEST(CopyStrWithEllipsis, CutsLongTextsAndRefusesTinyBuffers) {
    struct Case {
        // The capacity told to the function, smaller than the real 32-byte array, so that the byte
        // at this index can be inspected afterwards.
        size_t size;
        const char* source;
        const char* expected;
        bool returnsDestination;
    };
    const Case cases[] = {
        {10, "abcdefghijklmnopqrst", "abcdef...", true},   // 6 characters, "..." and the NUL fill 10 bytes
        {5, "abcd", "abcd", true},                          // fits with its NUL
        {5, "abcde", "a...", true},
        {4, "ab", "", false},                               // 4 bytes or fewer: empty text, null
        {1, "ab", "", false},
        {8, nullptr, "", true},
        {8, "", "", true},
    };
    for (const Case& c : cases) {
        char buffer[32];
        // The fill makes any write visible: with size 10, index 10 must still hold 'x' after the
        // call. It also shows that an empty result was really terminated by the function.
        std::memset(buffer, 'x', sizeof buffer);
        char* result = copyStrWithEllipsis(buffer, c.size, c.source);
        EXPECT_STREQ(buffer, c.expected) << c.size << " " << (c.source ? c.source : "(null)");
        EXPECT_EQ(result == buffer, c.returnsDestination) << c.size;
        EXPECT_EQ(buffer[c.size], 'x') << "nothing written behind the buffer";
    }
    EXPECT_EQ(copyStrWithEllipsis(nullptr, 10, "abc"), nullptr);
    // With size 0 there is no room even for a terminator, so the single byte must stay as it was.
    char untouched = 'x';
    EXPECT_EQ(copyStrWithEllipsis(&untouched, 0, "abc"), nullptr);
    EXPECT_EQ(untouched, 'x');
}

TEST(OsErrorText, EmptyForZeroNullForNoBufferAndTheHostTextOtherwise) {
    // The old text proves that error number 0 overwrites the buffer with an empty string instead
    // of leaving it alone.
    char buffer[64] = "old";
    EXPECT_EQ(getOsErrorText(buffer, sizeof buffer, 0), buffer);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(getOsErrorText(nullptr, 64, ENOENT), nullptr);
    EXPECT_EQ(getOsErrorText(buffer, sizeof buffer, ENOENT), buffer);
    EXPECT_STREQ(buffer, std::strerror(ENOENT));
    // A text too long for the buffer is shortened, not refused: 8 bytes hold 4 characters, three
    // dots and the NUL, hence length 7 and the dots at offset 4.
    EXPECT_EQ(getOsErrorText(buffer, 8, ENOENT), buffer);
    EXPECT_EQ(std::strlen(buffer), 7u);
    EXPECT_STREQ(buffer + 4, "...");
    EXPECT_TRUE(os::OsError::getOsErrorText(0).empty());

    // The number set through the C function must be seen by both the C and the C++ getter.
    setLastError(EPIPE);
    EXPECT_EQ(getLastError(), EPIPE);
    EXPECT_EQ(os::OsError::getLastError(), EPIPE);
}

TEST(EtherCATReadFilter, DropsShortForeignAndOwnFrames) {
    struct Case {
        const char* what;
        size_t length;
        uint16_t etherType;
        uint8_t sourceFirstByte;
        bool passes;
    };
    const Case cases[] = {
        {"27 bytes", 27, 0x88A4, 0x03, false},
        {"IPv4", 60, 0x0800, 0x03, false},
        {"the master's own frame", 60, 0x88A4, 0x01, false},
        {"answer of the segment", 60, 0x88A4, 0x03, true},
        {"28 bytes", 28, 0x88A4, 0x03, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> frame(c.length, 0);
        // Bytes 6 to 11 are the source address, behind the six destination bytes. Only its first
        // byte differs between the cases, so 0x01 there gives the master's own address and 0x03
        // that of a returned frame.
        for (int i = 6; i < 12; ++i) frame[static_cast<size_t>(i)] = 0x01;
        frame[6] = c.sourceFirstByte;
        // The EtherType goes in high byte first: 0x88A4 becomes 0x88 at offset 12 and 0xA4 at
        // offset 13.
        frame[12] = static_cast<uint8_t>(c.etherType >> 8);
        frame[13] = static_cast<uint8_t>(c.etherType);
        uint32_t length = static_cast<uint32_t>(c.length);
        // The filter gives its verdict through the length: 0 drops the frame, an unchanged length
        // lets it pass. The 27 and 28 byte cases pin the shortest accepted frame.
        ec_os_detail::EtherCATReadFilter(nullptr, frame.data(), &length);
        EXPECT_EQ(length != 0, c.passes) << c.what;
        if (c.passes) {
            EXPECT_EQ(length, c.length) << c.what;
        }
    }
}

TEST_F(OsPort, OpensWithTheFilterOnlyForEtherCATAndClosesItsReference) {
    // A successful open has to clear the text, so a caller never reads an earlier message as a new
    // failure.
    char error[128] = "stale";
    void* handle = ethernetOpen("ecat0", 0x88A4, error, sizeof error);
    ASSERT_NE(handle, nullptr);
    EXPECT_STREQ(error, "");
    EXPECT_NE(FakeHost::instance().lastFilter(), nullptr);
    EXPECT_EQ(FakeHost::instance().lastEtherType(), 0xA488) << "EtherType in network byte order";
    EXPECT_EQ(FakeHost::instance().ethernetReferences(), 1);
    // A receive call sleeps until a frame comes, but only briefly: callers look at their own timers in
    // between, and a waiting thread never spins on a CPU (the operational thread runs at real-time priority).
    EXPECT_GE(FakeHost::instance().lastReadTimeoutUsec(), 100);
    EXPECT_LE(FakeHost::instance().lastReadTimeoutUsec(), 1000);

    // The fake host remembers the latest open only, so a null filter here belongs to the IPv4
    // handle, not to the first one.
    void* other = ethernetOpen("eth1", 0x0800, error, sizeof error);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(FakeHost::instance().lastFilter(), nullptr);

    // Receiving from this fake host finds nothing at once; sending reports the bytes the host sent.
    uint8_t buffer[1518];
    // Zero means that no frame has arrived and is no failure; a failure is -1, as the receive
    // after closing shows.
    EXPECT_EQ(ethernetRecv(handle, buffer, sizeof buffer), 0);
    std::vector<uint8_t> frame(60, 0);
    frame[12] = 0x88;
    frame[13] = 0xA4;
    EXPECT_EQ(ethernetSend(handle, frame.data(), frame.size()), 60);
    // One write is made to fail, and the sender must see -1 instead of a byte count.
    FakeHost::instance().failWrites(1);
    EXPECT_EQ(ethernetSend(handle, frame.data(), frame.size()), -1);

    EXPECT_GE(ethernetClose(other), 0);
    EXPECT_GE(ethernetClose(handle), 0);
    EXPECT_EQ(FakeHost::instance().openConnections(), 0);
    EXPECT_EQ(FakeHost::instance().ethernetReferences(), 0);
    EXPECT_EQ(ethernetRecv(handle, buffer, sizeof buffer), -1) << "an unbound client answers a failure";
}

TEST_F(OsPort, RefusedInterfaceGivesTheHostTextAndLeavesNoReference) {
    FakeHost::instance().refuseInterface("ecat9", EACCES);
    char error[256] = "stale";
    // Cleared first, so that the EACCES found below can only come from the refused open.
    errno = 0;
    EXPECT_EQ(ethernetOpen("ecat9", 0x88A4, error, sizeof error), nullptr);
    EXPECT_EQ(errno, EACCES) << "the error number behind the host's status";
    EXPECT_NE(std::string(error).find(std::strerror(EACCES)), std::string::npos) << error;
    EXPECT_EQ(FakeHost::instance().ethernetReferences(), 0);
    // The message is cut to fit a small buffer as well: 12 bytes hold 8 characters, the dots from
    // offset 8 and the NUL.
    char tiny[12];
    EXPECT_EQ(ethernetOpen("ecat9", 0x88A4, tiny, sizeof tiny), nullptr);
    EXPECT_STREQ(tiny + 8, "...");
}

TEST_F(OsPort, OneShotWorkerRunsOnceAfterItsDelay) {
    // The arguments after the context are the stack size, the delay, 1 for a single run and 0 for
    // normal priority.
    std::atomic<int> calls{0};
    void* handle = createAsyncEvent([](void* a) { static_cast<std::atomic<int>*>(a)->fetch_add(1); }, &calls,
                                    256 * 1024, 500, 1, 0);
    ASSERT_NE(handle, nullptr);
    // Polls for about 30 seconds at the least before giving up, yet ends as soon as the call is
    // seen, so a loaded machine does not fail the test.
    for (int i = 0; i < 30000 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The worker is freed before the count is read, so the 1 below is final.
    EXPECT_EQ(freeAsyncEvent(handle), 0);
    EXPECT_EQ(calls.load(), 1);
    const auto sleeps = FakeHost::instance().sleeps();
    // Must be fatal, since the next line indexes the list.
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(sleeps[0], 500u);
    EXPECT_EQ(freeAsyncEvent(nullptr), -1);
}

TEST_F(OsPort, StoppingAOneShotWorkerDuringItsDelayPreventsTheCall) {
    // The worker's delay is held open until the stop flag is set by freeAsyncEvent.
    static std::atomic<async_proc_object*> record{nullptr};
    // Static because the hook captures nothing and can reach only objects of static lifetime.
    static std::atomic<bool> sleeping{false};
    std::atomic<int> calls{0};
    FakeHost::instance().setSleepHook([](uint32_t) {
        sleeping.store(true);
        for (int i = 0; i < 30000; ++i) {
            async_proc_object* r = record.load();
            // The worker may reach its delay before the test has stored the handle, so a null
            // record means keep waiting, not stop.
            if (r != nullptr && r->stop.load() != 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    void* handle = createAsyncEvent([](void* a) { static_cast<std::atomic<int>*>(a)->fetch_add(1); }, &calls,
                                    256 * 1024, 500, 1, 0);
    ASSERT_NE(handle, nullptr);
    record.store(static_cast<async_proc_object*>(handle));
    // Freeing starts only once the worker is known to be in its delay; otherwise the test could
    // pass without touching that case.
    for (int i = 0; i < 30000 && !sleeping.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(freeAsyncEvent(handle), 0);
    record.store(nullptr);
    FakeHost::instance().setSleepHook(nullptr);
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(OsPort, FreeingAPeriodicWorkerWaitsForTheCallInProgress) {
    struct Shared {
        std::atomic<int> started{0};
        std::atomic<int> finished{0};
    } shared;
    void* handle = createAsyncEvent(
        [](void* a) {
            auto* s = static_cast<Shared*>(a);
            s->started.fetch_add(1);
            // The long call makes it likely that freeing falls into the middle of one. If freeing
            // did not wait, started would be one ahead of finished, and the worker could still use
            // this test's stack variables.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            s->finished.fetch_add(1);
        },
        &shared, 256 * 1024, 100, 0, 0);
    ASSERT_NE(handle, nullptr);
    for (int i = 0; i < 30000 && shared.started.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(freeAsyncEvent(handle), 0);
    EXPECT_GE(shared.started.load(), 1);
    EXPECT_EQ(shared.started.load(), shared.finished.load());
}

TEST_F(OsPort, HighPriorityWorkerRunsWhetherOrNotFifoIsGranted) {
    struct Shared {
        std::atomic<int> policy{-1};
        std::atomic<int> priority{-1};
    } shared;
    void* handle = createAsyncEvent(
        [](void* a) {
            auto* s = static_cast<Shared*>(a);
            int policy = 0;
            sched_param parameter{};
            pthread_getschedparam(pthread_self(), &policy, &parameter);
            // Priority is stored before policy because the test polls the policy: once that is no
            // longer -1, the priority is there too.
            s->priority.store(parameter.sched_priority);
            s->policy.store(policy);
        },
        &shared, 256 * 1024, 2000, 1, 1);
    ASSERT_NE(handle, nullptr);
    for (int i = 0; i < 30000 && shared.policy.load() == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(freeAsyncEvent(handle), 0);
    // Real-time scheduling depends on the rights of the process. Both outcomes pass, but a granted
    // FIFO must carry the agreed priority, and a refusal must leave the worker running under the
    // default policy.
    if (shared.policy.load() == SCHED_FIFO) {
        EXPECT_EQ(shared.priority.load(), crv::REALTIME_FIFO_PRIORITY);
    } else {
        EXPECT_EQ(shared.policy.load(), SCHED_OTHER);
    }
    std::printf("SCHED_FIFO %d for a high-priority worker: %s\n", crv::REALTIME_FIFO_PRIORITY,
                shared.policy.load() == SCHED_FIFO ? "granted" : "refused");
}

TEST_F(OsPort, WorkerWithAnImpossibleStackIsRefused) {
    errno = 0;
    // A stack of 16 bytes is far below what pthreads accepts, so no thread starts and the caller
    // gets null with an error number.
    EXPECT_EQ(createAsyncEvent([](void*) {}, nullptr, 16, 0, 1, 0), nullptr);
    EXPECT_NE(errno, 0);
}

TEST(OsLock, RecursiveLockNestsAndGuardExcludesOtherThreads) {
    void* recursive = allocLock(1);
    ASSERT_NE(recursive, nullptr);
    EXPECT_EQ(acquireLock(recursive), 0);
    // A second acquire by the same thread succeeds only on a recursive lock, and each acquire
    // needs its own release.
    EXPECT_EQ(acquireLock(recursive), 0);
    EXPECT_EQ(releaseLock(recursive), 0);
    EXPECT_EQ(releaseLock(recursive), 0);
    freeLock(recursive);

    void* plain = allocLock(0);
    ASSERT_NE(plain, nullptr);
    // Starts as true, so the test fails if the other thread never reports.
    bool otherGot = true;
    {
        lock_handle_guard guard(plain);
        std::thread other([&] {
            otherGot = pthread_mutex_trylock(static_cast<pthread_mutex_t*>(plain)) == 0;
            if (otherGot) releaseLock(plain);
        });
        // Joined inside the guard's scope, so the attempt surely happens while the lock is held.
        other.join();
    }
    EXPECT_FALSE(otherGot);
    EXPECT_EQ(pthread_mutex_trylock(static_cast<pthread_mutex_t*>(plain)), 0) << "released by the guard";
    releaseLock(plain);
    freeLock(plain);
}

TEST(OsTime, WallClockStampInSecondsAndMicroseconds) {
    ec_timet stamp{};
    const time_t before = ::time(nullptr);
    getCurrentTime(&stamp);
    // One second of difference is allowed because the clock may tick between the two readings: 100
    // before and 101 in the stamp is fine.
    EXPECT_LE(static_cast<time_t>(stamp.sec) - before, 1);
    EXPECT_GE(static_cast<time_t>(stamp.sec), before);
    EXPECT_LT(stamp.usec, 1000000u);
    EXPECT_EQ(currentThreadId(), static_cast<uint64_t>(pthread_self()));
}

}  // namespace
