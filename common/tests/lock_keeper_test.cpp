// The lock keeper: locks held by key from one call to another on a keeper thread, a second hold of a key
// refused before any file is touched, busy locks retried through the caller's sleep, failures that leave
// no thread behind, release from any thread, and everything given back when the keeper goes.

#include "common/lock_keeper.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "common/platform_paths.hpp"
#include "common/process_end.hpp"
#include "common/tests/process_end_guard.hpp"
#include "common/tests/test_folder.hpp"
#include "tests/support/new_threads.hpp"

namespace crv {
namespace {

using paths::Location;

class LockKeeperTest : public ::testing::Test {
protected:
    void SetUp() override { paths::redirect(Location::LockFolder, folder.path()); }
    void TearDown() override { paths::redirect(Location::LockFolder, ""); }

    // Whether another holder could take the lock now (an open-file lock excludes this process too).
    static bool isFree(std::string const& name) {
        InterProcessLock probe(nullptr);
        return probe.acquire(name.c_str(), 0) == 0;
    }
    // A keeper whose pauses only count: no real time passes.
    LockKeeper countingKeeper() {
        return LockKeeper(logger, [this](uint64_t usec) {
            ++sleeps;
            slept += usec;
        });
    }

    test::TestFolder folder{"corvane-keeper"};
    std::ostringstream logText;
    std::shared_ptr<spdlog::logger> logger = [this] {
        auto made = std::make_shared<spdlog::logger>("keeper_test",
                                                     std::make_shared<spdlog::sinks::ostream_sink_mt>(logText));
        made->set_pattern("%l %v");
        return made;
    }();
    std::atomic<int> sleeps{0};
    std::atomic<uint64_t> slept{0};
};

TEST_F(LockKeeperTest, HoldsByKeyUntilReleasedAndRefusesASecondHoldOfTheKey) {
    test::NewThreads const started;
    LockKeeper keeper(logger);
    ASSERT_EQ(keeper.hold("/dev/ttyACM0", "_dev_ttyACM0", 0), 0);
    EXPECT_TRUE(std::filesystem::exists(folder / "_dev_ttyACM0"));
    EXPECT_FALSE(isFree("_dev_ttyACM0"));
    EXPECT_EQ(started.onceAt(1), 1u);  // one keeper per held lock
    EXPECT_TRUE(keeper.holds("/dev/ttyACM0"));
    EXPECT_FALSE(keeper.holds("/dev/ttyACM0/"));

    // The same key again: refused at once, under any lock name, without touching a file.
    EXPECT_EQ(keeper.hold("/dev/ttyACM0", "other", 1000), EEXIST);
    EXPECT_FALSE(std::filesystem::exists(folder / "other"));
    ASSERT_EQ(keeper.hold("eth0", "EtherCATNetwork_eth0", 0), 0);
    EXPECT_EQ(keeper.keys(), (std::vector<std::string>{"/dev/ttyACM0", "eth0"}));
    EXPECT_EQ(started.onceAt(2), 2u);

    EXPECT_EQ(keeper.release("eth1"), EBADF);
    EXPECT_EQ(keeper.size(), 2u);
    EXPECT_EQ(keeper.release("/dev/ttyACM0"), 0);
    // Released when release returns; the lock file stays for the next holder.
    EXPECT_TRUE(isFree("_dev_ttyACM0"));
    EXPECT_TRUE(std::filesystem::exists(folder / "_dev_ttyACM0"));
    EXPECT_EQ(keeper.release("/dev/ttyACM0"), EBADF);
    EXPECT_EQ(keeper.keys(), (std::vector<std::string>{"eth0"}));
    EXPECT_EQ(started.onceAt(1), 1u);
    EXPECT_TRUE(logText.str().empty()) << logText.str();
}

TEST_F(LockKeeperTest, ABusyLockIsRetriedThroughTheSleepAndFailsWithoutLeavingAThread) {
    InterProcessLock other(nullptr);  // another holder: open-file locks exclude within one process too
    ASSERT_EQ(other.acquire("busy", 0), 0);
    LockKeeper keeper = countingKeeper();
    test::NewThreads const started;
    struct Case {
        size_t retries;
        int sleeps;
    };
    for (Case const c : {Case{0, 0}, Case{1, 1}, Case{25, 25}}) {
        sleeps = 0;
        slept = 0;
        EXPECT_EQ(keeper.hold("drive", "busy", c.retries), ETIMEDOUT) << c.retries;
        EXPECT_EQ(sleeps.load(), c.sleeps) << c.retries;
        EXPECT_EQ(slept.load(), 1000u * c.sleeps) << c.retries;  // 1 ms apart
        EXPECT_TRUE(keeper.empty());
        EXPECT_EQ(started.onceAt(0), 0u) << c.retries;
    }
    EXPECT_NE(logText.str().find("error InterProcessLock error: Connection timed out"), std::string::npos);

    // Two keys that name one lock exclude each other like two processes.
    LockKeeper second = countingKeeper();
    ASSERT_EQ(second.hold("a:b", LockKeeper::sanitisedLockName("a:b"), 0), 0);
    EXPECT_EQ(keeper.hold("a.b", LockKeeper::sanitisedLockName("a.b"), 3), ETIMEDOUT);
}

TEST_F(LockKeeperTest, BadNamesAndFileErrorsAreErrorNumbers) {
    LockKeeper keeper = countingKeeper();
    std::filesystem::create_symlink(folder / "elsewhere", folder / "planted");
    std::filesystem::create_directory(folder / "folder");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0666), 0);
    struct Case {
        char const* name;
        int status;
    };
    for (Case const c : {Case{"", EINVAL}, Case{"a/b", EINVAL}, Case{"..", EINVAL}, Case{"planted", ELOOP},
                         Case{"folder", EISDIR}, Case{"fifo", EINVAL}}) {
        EXPECT_EQ(keeper.hold("key", c.name, 5), c.status) << c.name;
        EXPECT_EQ(sleeps.load(), 0) << c.name;  // only a busy lock is tried again
        EXPECT_FALSE(keeper.holds("key"));
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "elsewhere"));  // the link was not followed
    EXPECT_NE(logText.str().find("error InterProcessLock error: Invalid lock name \"a/b\""), std::string::npos);
    EXPECT_NE(logText.str().find("error InterProcessLock error: the lock file of \"fifo\" is not a regular file."),
              std::string::npos);
}

TEST_F(LockKeeperTest, ReleasedFromAnotherThreadAndGivenBackWhenTheKeeperGoes) {
    auto keeper = std::make_unique<LockKeeper>(logger);
    std::thread([&] { EXPECT_EQ(keeper->hold("eth0", "EtherCATNetwork_eth0", 0), 0); }).join();
    EXPECT_FALSE(isFree("EtherCATNetwork_eth0"));
    EXPECT_EQ(keeper->release("eth0"), 0);  // taken on one thread, released on another
    EXPECT_TRUE(isFree("EtherCATNetwork_eth0"));

    test::NewThreads const started;
    ASSERT_EQ(keeper->hold("one", "one", 0), 0);
    ASSERT_EQ(keeper->hold("two", "two", 0), 0);
    keeper.reset();
    EXPECT_TRUE(isFree("one"));
    EXPECT_TRUE(isFree("two"));
    EXPECT_EQ(started.onceAt(0), 0u);
}

// The end of the process gives the attempts on a busy lock up at once: begun before the hold, no pause is
// taken; begun during a pause, none follows it. The hold answers ECANCELED (not ETIMEDOUT after all its
// retries), leaves no thread behind and logs no error.
TEST_F(LockKeeperTest, TheEndOfTheProcessGivesTheRetriesOfABusyLockUp) {
    InterProcessLock other(nullptr);
    ASSERT_EQ(other.acquire("busy-at-end", 0), 0);
    test::NewThreads const started;
    struct Case {
        const char* name;
        int endAtPause;  // 0: begun before the hold
        int pauses;
    };
    for (Case const c : {Case{"begun before the hold", 0, 0}, Case{"begun during the first pause", 1, 1},
                         Case{"begun during the third pause", 3, 3}}) {
        test::ProcessEndGuard end;
        std::atomic<int> pauses{0};
        LockKeeper keeper(logger, [&](uint64_t) {
            if (++pauses == c.endAtPause) end.begin();
        });
        if (c.endAtPause == 0) end.begin();
        EXPECT_EQ(keeper.hold("drive", "busy-at-end", 1000), ECANCELED) << c.name;
        EXPECT_EQ(pauses.load(), c.pauses) << c.name;
        EXPECT_TRUE(keeper.empty()) << c.name;
        EXPECT_EQ(started.onceAt(0), 0u) << c.name;
    }
    EXPECT_EQ(logText.str().find("error"), std::string::npos) << logText.str();
    // The lock object says the same, and as a result the end's stop.
    test::ProcessEndGuard end;
    end.begin();
    InterProcessLock late(nullptr);
    ResultVoid const stopped = late.tryAcquire("busy-at-end", 1000);
    EXPECT_EQ(stopped.getErrorCode(), CrvErrorCode::OperationAborted);
    EXPECT_EQ(stopped.getError(), processEnd::STOPPED_TEXT);
}

// A process that ends with locks still held (a bus left open) ends cleanly: the keeper's end at exit gives
// the locks back and joins the keepers, neither hanging nor crashing.
TEST_F(LockKeeperTest, AProcessEndingWithLocksHeldEndsCleanly) {
    pid_t const child = ::fork();
    if (child == 0) {
        static LockKeeper keeper(nullptr);
        if (keeper.hold("a", "exit-a", 0) != 0 || keeper.hold("b", "exit-b", 0) != 0) ::_exit(1);
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(isFree("exit-a"));
}

// A keeper thread that cannot be started is an error number, not an exception. Run in a fresh process
// (this program again, only the disabled test below) whose address space has no room left for another
// thread's stack: a fresh one, since a process that has run threads may reuse one of their stacks.
TEST_F(LockKeeperTest, AKeeperThreadThatCannotStartIsAnErrorNumber) {
    pid_t const child = ::fork();
    if (child == 0) {
        ::setenv("CORVANE_TEST_KEEPER_FOLDER", folder.path().c_str(), 1);
        ::execl("/proc/self/exe", "keeper-child", "--gtest_also_run_disabled_tests",
                "--gtest_filter=*DISABLED_HoldWithoutRoomForAThread", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(isFree("drive"));
}

TEST(LockKeeperChild, DISABLED_HoldWithoutRoomForAThread) {
    char const* lockFolder = std::getenv("CORVANE_TEST_KEEPER_FOLDER");
    ASSERT_NE(lockFolder, nullptr);
    paths::redirect(Location::LockFolder, lockFolder);
    LockKeeper keeper(nullptr);
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    ASSERT_GT(pages, 0);
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    rlimit const before = limit;
    limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (1 << 20);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
    int status = -1;
    EXPECT_NO_THROW(status = keeper.hold("drive", "drive", 0));
    EXPECT_TRUE(status == EAGAIN || status == ENOMEM) << status;
    EXPECT_TRUE(keeper.empty());
    // The room comes back before the process ends: the leak check of a sanitized build runs its own thread
    // at exit and would die for want of a stack.
    EXPECT_EQ(::setrlimit(RLIMIT_AS, &before), 0);
}

TEST(LockKeeperName, KeepsOnlyLettersDigitsDashAndUnderscore) {
    struct Case {
        char const* text;
        char const* name;
    };
    for (Case const c : {Case{"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2", "_sys_devices_pci0000_00_0000_00_14_0_usb1_1-2"},
                         Case{"enp0s31f6", "enp0s31f6"}, Case{"a b.c\xC3\xA4", "a_b_c__"}, Case{"../x-_", "___x-_"},
                         Case{"", ""}}) {
        EXPECT_EQ(LockKeeper::sanitisedLockName(c.text), c.name) << c.text;
    }
}

}  // namespace
}  // namespace crv
