#include "common/inter_process_lock.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "common/platform_paths.hpp"
#include "common/tests/test_folder.hpp"

namespace fs = std::filesystem;
using crv::InterProcessLock;
using crv::paths::Location;
using crv::test::TestFolder;

namespace {

// A lock folder of its own, open to every user like "/tmp".
class LockFolder {
public:
    LockFolder() {
        ::chmod(folder.path().c_str(), 01777);
        crv::paths::redirect(Location::LockFolder, folder.path());
    }
    ~LockFolder() { crv::paths::redirect(Location::LockFolder, ""); }
    std::string operator/(const std::string& name) const { return folder / name; }

private:
    TestFolder folder{"corvane-locks"};
};

struct CapturedLogger {
    std::ostringstream text;
    std::shared_ptr<spdlog::logger> logger;
    CapturedLogger() {
        logger = std::make_shared<spdlog::logger>("ipl_test", std::make_shared<spdlog::sinks::ostream_sink_mt>(text));
        logger->set_pattern("%l %v");
        logger->set_level(spdlog::level::trace);
    }
};

// A second process that runs body and exits with its answer; the parent talks to it through pipes.
class Child {
public:
    explicit Child(const std::function<int(int readFd, int writeFd)>& body) {
        int down[2], up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::close(down[1]);
            ::close(up[0]);
            ::_exit(body(down[0], up[1]));
        }
        ::close(down[0]);
        ::close(up[1]);
        toChild = down[1];
        fromChild = up[0];
    }
    ~Child() {
        if (pid > 0) wait();
    }
    // A child that has already given up has closed its end: writing to it must not kill the test.
    void send() {
        ::signal(SIGPIPE, SIG_IGN);
        (void)!::write(toChild, "x", 1);
    }
    bool receive() {
        char c;
        return ::read(fromChild, &c, 1) == 1;
    }
    int wait() {
        ::close(toChild);
        ::close(fromChild);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    static void signal(int fd) { (void)!::write(fd, "x", 1); }
    static void await(int fd) {
        char c;
        (void)!::read(fd, &c, 1);
    }

private:
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
};

// A child that takes name, reports, holds it until told, then releases it and reports again.
Child holder(const std::string& name) {
    return Child([name](int in, int out) {
        InterProcessLock lock(nullptr);
        const int error = lock.acquire(name.c_str(), 0);
        Child::signal(out);
        if (error != 0) return 100 + error;
        Child::await(in);
        return 0;
    });
}

}  // namespace

TEST(InterProcessLock, CreatesTheLockFileForEveryUserWithoutTouchingTheUmask) {
    LockFolder folder;
    const mode_t previous = ::umask(077);
    {
        InterProcessLock lock(nullptr);
        EXPECT_EQ(lock.acquire("corvane_modify_arp_table", 0), 0);
        EXPECT_EQ(lock.getLockName(), "corvane_modify_arp_table");
        EXPECT_EQ(::umask(077), 077);
    }
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::stat((folder / "corvane_modify_arp_table").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0666u);

    // The file stays and is reused; a leading '/' names the same file.
    auto again = std::make_unique<InterProcessLock>(nullptr);
    EXPECT_EQ(again->acquire("/corvane_modify_arp_table", 0), 0);
    EXPECT_TRUE(fs::exists(folder / "corvane_modify_arp_table"));
    EXPECT_FALSE(fs::exists(folder / "/corvane_modify_arp_table/"));

    if (::geteuid() == 0) {
        // A process of another user can take a lock whose file root created.
        again.reset();
        Child nobody([&](int, int) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0) {
                return 90;
            }
            InterProcessLock lock(nullptr);
            return lock.acquire("corvane_modify_arp_table", 0);
        });
        EXPECT_EQ(nobody.wait(), 0);
    }
}

TEST(InterProcessLock, AnotherProcessWaitsTimesOutAndGetsTheLockOnceReleased) {
    LockFolder folder;
    Child other = holder("ttyACM0");
    ASSERT_TRUE(other.receive());

    InterProcessLock lock(nullptr);
    EXPECT_EQ(lock.acquire("ttyACM0", 0), ETIMEDOUT);  // one attempt, no sleep
    EXPECT_EQ(lock.acquire("ttyACM0", 20), ETIMEDOUT);
    // A lock on another name is independent.
    InterProcessLock unrelated(nullptr);
    EXPECT_EQ(unrelated.acquire("ttyACM1", 0), 0);

    other.send();  // the holder releases
    // Still retrying when the holder lets go: taken at a later attempt (at most about 10 s of attempts).
    EXPECT_EQ(lock.acquire("ttyACM0", 10000), 0);
    EXPECT_EQ(other.wait(), 0);

    // And the other way round: the holder is this process now.
    Child late = Child([](int, int) {
        InterProcessLock lock(nullptr);
        return lock.acquire("ttyACM0", 5);
    });
    EXPECT_EQ(late.wait(), ETIMEDOUT);
}

TEST(InterProcessLock, TwoLocksOfOneProcessNeverReleaseEachOther) {
    LockFolder folder;
    auto first = std::make_unique<InterProcessLock>(nullptr);
    ASSERT_EQ(first->acquire("sdb", 0), 0);
    {
        InterProcessLock second(nullptr);
        EXPECT_EQ(second.acquire("sdb", 3), ETIMEDOUT);
    }  // the failed second lock closes its own file only
    {
        Child other = holder("sdb");
        ASSERT_TRUE(other.receive());
        other.send();
        EXPECT_EQ(other.wait(), 100 + ETIMEDOUT) << "the first lock was lost";
    }
    first.reset();
    Child other = holder("sdb");
    ASSERT_TRUE(other.receive());
    other.send();
    EXPECT_EQ(other.wait(), 0);
}

TEST(InterProcessLock, RefusesNamesThatAreNoPlainFileName) {
    LockFolder folder;
    fs::create_directory(folder / "sub");
    const char* bad[] = {"", "/", "a/b", "/a/b", "..", "../etc", "a..b", "sub/x", "sub/../x"};
    for (const char* name : bad) {
        CapturedLogger captured;
        InterProcessLock lock(captured.logger);
        EXPECT_EQ(lock.acquire(name, 0), EINVAL) << name;
        EXPECT_FALSE(lock.acquireLogged(name, 0)) << name;
        EXPECT_NE(captured.text.str().find("error InterProcessLock error: Invalid lock name \"" + std::string(name) + "\""),
                  std::string::npos)
            << captured.text.str();
        const auto result = lock.tryAcquire(name, 0);
        EXPECT_EQ(result.getErrorCode(), crv::CrvErrorCode::InvalidArguments) << name;
        EXPECT_NE(result.getError().find("Invalid lock name"), std::string::npos) << result.getError();
    }
    EXPECT_TRUE(fs::is_empty(folder / "sub"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / ""), fs::directory_iterator()), 1);
}

TEST(InterProcessLock, DoesNotFollowASymbolicLinkAtTheLockPath) {
    LockFolder folder;
    TestFolder elsewhere;
    fs::create_symlink(elsewhere / "target", folder / "planted");
    InterProcessLock lock(nullptr);
    EXPECT_EQ(lock.acquire("planted", 0), ELOOP);
    EXPECT_FALSE(fs::exists(elsewhere / "target"));
    const auto result = lock.tryAcquire("planted", 0);
    EXPECT_TRUE(result.hasError());
    EXPECT_EQ(result.getExErrorCode(), static_cast<uint32_t>(ELOOP));
}

TEST(InterProcessLock, LogsReleaseOfAHeldLockAndFailuresOnly) {
    LockFolder folder;
    CapturedLogger captured;
    {
        InterProcessLock lock(captured.logger);
        EXPECT_TRUE(lock.acquireLogged("usb-0483_5740", 0));
    }
    EXPECT_EQ(captured.text.str(), "trace InterProcessLock released(0,0): usb-0483_5740\n");

    captured.text.str("");
    Child other = holder("usb-0483_5740");
    ASSERT_TRUE(other.receive());
    {
        InterProcessLock lock(captured.logger);
        EXPECT_FALSE(lock.acquireLogged("usb-0483_5740", 2));
        const auto result = lock.tryAcquire("usb-0483_5740", 0);
        EXPECT_EQ(result.getErrorCode(), crv::CrvErrorCode::TimeoutError);
        EXPECT_EQ(result.getExErrorCode(), static_cast<uint32_t>(ETIMEDOUT));
    }  // nothing held: nothing released, nothing logged
    EXPECT_EQ(captured.text.str(), "error InterProcessLock error: Connection timed out\n");
    other.send();
    EXPECT_EQ(other.wait(), 0);

    // A missing lock folder: the open's error number.
    crv::paths::redirect(Location::LockFolder, folder / "missing");
    InterProcessLock lock(captured.logger);
    EXPECT_EQ(lock.acquire("x", 0), ENOENT);
}
