/*
 * Checks the port locks within one process and between two. ChildHolder forks and runs this same
 * program again, limited to the disabled test HoldPortInChild; the port and the lock folder travel
 * in environment variables, the verdict comes back over one pipe, and closing the other tells the
 * child to let go. A test must read report() before it probes the port, because until then the
 * child may not have tried the lock yet.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "modbus/src/ostrel_usb_vcp_locker.hpp"
#include "plugin-libs/usb/tests/usb_fixture.hpp"

namespace crv {
namespace {

using Locker = OstrelUsbVcpLocker;

// A second process (this test program again, running only HoldPortInChild) that locks a port, says
// "LOCKED" or "FAILED <text>" on its standard output and holds the port until its standard input closes.
class ChildHolder {
public:
    ChildHolder(std::string const& port, std::string const& lockFolder) {
        int toChild[2];
        int fromChild[2];
        // O_CLOEXEC drops these descriptors at exec, while the dup2 copies on 0 and 1 stay open.
        // Otherwise the child would keep a write end of its own input pipe and never see it close.
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) std::abort();
        pid = ::fork();
        // If exec fails, _exit ends the copy without running the parent's exit handlers, and
        // report() then meets end of file and returns "no report: ".
        if (pid == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::setenv("CORVANE_TEST_LOCKER_PORT", port.c_str(), 1);
            ::setenv("CORVANE_TEST_LOCK_FOLDER", lockFolder.c_str(), 1);
            ::execl("/proc/self/exe", "locker-child", "--gtest_also_run_disabled_tests",
                    "--gtest_filter=*DISABLED_HoldPortInChild", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        // The parent has closed its copy of the child's write end, so the child's exit shows up
        // here as end of file.
        input = toChild[1];
        output = fromChild[0];
    }
    ~ChildHolder() {
        // Release comes before waitpid: the child blocks on its input, so waiting first would hang
        // both processes.
        release();
        ::close(output);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    // The child's report line, waiting at most 20 s.
    std::string report() {
        std::string line;
        for (int i = 0; i < 20000; ++i) {
            pollfd p{output, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            char c = 0;
            if (::read(output, &c, 1) != 1) break;
            if (c == '\n') {
                // The test framework prints to the same stream, so lines such as "[ RUN ..." are
                // dropped until one starts with a verdict word.
                if (line.rfind("LOCKED", 0) == 0 || line.rfind("FAILED", 0) == 0) return line;
                line.clear();
            } else {
                line.push_back(c);
            }
        }
        return "no report: " + line;
    }
    void release() {
        if (input >= 0) ::close(input);
        // With -1 stored, a second call, such as the destructor's after join(), cannot close a
        // descriptor number that has since been reused.
        input = -1;
    }
    // Waits for the child to end (it ends once released).
    void join() {
        // Returning only after the child has exited means its locks are gone before the caller
        // probes the port.
        release();
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, 0) == pid) pid = -1;
    }

private:
    pid_t pid = -1;
    int input = -1;
    int output = -1;
};

// The DISABLED_ prefix keeps ordinary runs from starting this; it needs the environment and pipes
// that ChildHolder sets up.
TEST(UsbVcpLockerTest, DISABLED_HoldPortInChild) {
    const char* port = std::getenv("CORVANE_TEST_LOCKER_PORT");
    ASSERT_NE(port, nullptr);
    const auto result = Locker::lockOstrelUsbVcpDevice(port);
    // The leading newline puts the verdict at the start of a line, and endl flushes it: unflushed
    // text would stay in the child while both sides wait.
    std::cout << "\n" << (result.hasError() ? "FAILED " + result.getError() : std::string("LOCKED")) << std::endl;
    char c = 0;
    while (::read(0, &c, 1) == 1) {
    }
    if (!result.hasError()) {
        EXPECT_FALSE(Locker::unlockOstrelUsbVcpDevice(port).hasError());
    }
}

TEST(UsbVcpLockerTest, LockNamesKeepOnlyLettersDigitsDashAndUnderscore) {
    EXPECT_EQ(Locker::generateNamedMutexName("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0"),
              "_sys_devices_pci0000_00_0000_00_14_0_usb1_1-2_1-2_1_0");
    EXPECT_EQ(Locker::generateNamedMutexName("/dev/ttyACM0"), "_dev_ttyACM0");
    EXPECT_EQ(Locker::generateNamedMutexName("/dev/ttyACM0/"), "_dev_ttyACM0_");
    // The mapping works on bytes: two dots and a slash give three underscores, and the two bytes
    // of the accented letter give two more.
    EXPECT_EQ(Locker::generateNamedMutexName("../x\xc3\xa9"), "___x__");
    EXPECT_EQ(Locker::generateNamedMutexName(""), "");
}

TEST(UsbVcpLockerTest, WithinTheProcess) {
    test::UsbFixture fx;
    const std::string port = "/dev/ttyACM0";
    ASSERT_FALSE(Locker::lockOstrelUsbVcpDevice(port).hasError());
    EXPECT_TRUE(std::filesystem::exists(fx.path("lock/_dev_ttyACM0")));
    EXPECT_TRUE(Locker::ownLock(port));
    // Ports are compared by the name as given, so a trailing slash makes another port.
    EXPECT_FALSE(Locker::ownLock(port + "/"));
    EXPECT_FALSE(Locker::notLocked(port));

    const auto again = Locker::lockOstrelUsbVcpDevice(port);
    EXPECT_EQ(again.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(again.getError(), "VCP device is already locked");

    // A different name is a different port.
    ASSERT_FALSE(Locker::lockOstrelUsbVcpDevice(port + "/").hasError());
    EXPECT_FALSE(Locker::unlockOstrelUsbVcpDevice(port + "/").hasError());

    EXPECT_FALSE(Locker::unlockOstrelUsbVcpDevice(port).hasError());
    EXPECT_FALSE(Locker::ownLock(port));
    ASSERT_FALSE(Locker::lockOstrelUsbVcpDevice(port).hasError());
    EXPECT_FALSE(Locker::unlockOstrelUsbVcpDevice(port).hasError());

    const auto never = Locker::unlockOstrelUsbVcpDevice("/dev/ttyACM7");
    EXPECT_EQ(never.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(never.getError(), "The VCP device /dev/ttyACM7 is not in the locked devices list.");

    EXPECT_TRUE(Locker::notLocked(port));
    EXPECT_FALSE(Locker::ownLock(port));
    // The list is static and outlives this test, so a leftover entry would reach the next one.
    EXPECT_TRUE(Locker::lockedDevices.empty());

    // An empty name is no lock file; a symbolic link planted as a lock file is not followed.
    EXPECT_EQ(Locker::lockOstrelUsbVcpDevice("").getError(),
              "Unable to lock VCP device (maybe locked by another instance)");
    // The link has the very name that "/dev/ttyACM3" maps to, so the lock attempt must meet it.
    std::filesystem::create_symlink(fx.path("proc/mounts"), fx.path("lock/_dev_ttyACM3"));
    EXPECT_TRUE(Locker::lockOstrelUsbVcpDevice("/dev/ttyACM3").hasError());
    EXPECT_TRUE(Locker::lockedDevices.empty());
}

TEST(UsbVcpLockerTest, AgainstASecondProcess) {
    test::UsbFixture fx;
    const std::string port = "/sys/devices/pci0000:00/usb1/1-2/1-2:1.0";
    {
        ChildHolder child(port, fx.path("lock"));
        ASSERT_EQ(child.report(), "LOCKED");
        const auto busy = Locker::lockOstrelUsbVcpDevice(port);
        EXPECT_EQ(busy.getErrorCode(), CrvErrorCode::GeneralError);
        EXPECT_EQ(busy.getError(), "Unable to lock VCP device (maybe locked by another instance)");
        // This process holds nothing, so the answer has to come from the other process's lock.
        EXPECT_FALSE(Locker::notLocked(port));
        EXPECT_TRUE(Locker::lockedDevices.empty());
        child.join();
        // Once the other process has let go, the port is free at once.
        EXPECT_TRUE(Locker::notLocked(port));
    }
    ASSERT_FALSE(Locker::lockOstrelUsbVcpDevice(port).hasError());
    {
        ChildHolder child(port, fx.path("lock"));
        EXPECT_EQ(child.report(), "FAILED Unable to lock VCP device (maybe locked by another instance)");
    }
    EXPECT_FALSE(Locker::unlockOstrelUsbVcpDevice(port).hasError());
    {
        // A fresh process getting the lock shows that unlocking freed it for others, not just in
        // this process's list.
        ChildHolder child(port, fx.path("lock"));
        EXPECT_EQ(child.report(), "LOCKED");
    }
}

}  // namespace
}  // namespace crv
