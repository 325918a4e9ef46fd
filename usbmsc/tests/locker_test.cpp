// Discovery and locking of drives: the scan leaves out drives held by this or another process (with
// includeOwnLocks it keeps this process's own), the lock is refused to a second holder, unlocking checks
// the list, the lock name keeps letters, digits, '-' and '_', and the wait for a returning drive.

#include <gtest/gtest.h>

#include "common/platform_paths.hpp"
#include "common/process_end.hpp"
#include "common/tests/process_end_guard.hpp"
#include "plugin-libs/usb/tests/usb_fixture.hpp"
#include "usbmsc/src/ostrel_usb_msc_locker.hpp"
#include "usbmsc/tests/msc_test_support.hpp"

namespace crv::test {
namespace {

using Locker = OstrelUsbMscLocker;
using Scanner = OstrelUsbMscScanner;

// Two of the maker's drives with mounted volumes, one port without a volume, one drive of another maker.
class DriveTree : public ::testing::Test {
protected:
    void SetUp() override {
        const auto hub = fx.addHub(1, 5, "1-2");
        first = fx.addDevice(hub, 2, "5e3b", "0005", "A1");
        fx.addVcp(first, "ttyACM0");
        fx.addMsc(first, "sdb");
        fx.mount("sdb", "/media/first");
        second = fx.addDevice(hub, 3, "5e3b", "0001", "");
        fx.addMsc(second, "sdc", true);
        fx.mount("sdc1", "/media/second");
        const auto portOnly = fx.addDevice(hub, 4, "5e3b", "0005", "B2");
        fx.addVcp(portOnly, "ttyACM1");
        const auto other = fx.addDevice(hub, 1, "abcd", "0001", "");
        fx.addMsc(other, "sdd");
        fx.mount("sdd", "/media/other");
        firstKey = fx.path(first);
        secondKey = fx.path(second);
    }
    void TearDown() override {
        while (!Locker::lockedDevices.empty()) Locker::unlockOstrelUsbMscDevice(Locker::lockedDevices.keys().front());
    }
    std::vector<std::string> mounts(bool includeOwnLocks) {
        std::vector<std::string> out;
        for (const auto& device : Scanner::scanAvailableOstrelMscDevices(includeOwnLocks)) out.push_back(device.mscMountPoint);
        return out;
    }

    UsbFixture fx;
    std::string first, second, firstKey, secondKey;
};

TEST_F(DriveTree, ScanListsFreeDrivesAndOwnOnRequest) {
    EXPECT_EQ(mounts(false), (std::vector<std::string>{"/media/first", "/media/second"}));
    ASSERT_FALSE(Locker::lockOstrelUsbMscDevice(firstKey).hasError());
    EXPECT_TRUE(Locker::ownLock(firstKey));
    EXPECT_EQ(mounts(false), (std::vector<std::string>{"/media/second"}));
    EXPECT_EQ(mounts(true), (std::vector<std::string>{"/media/first", "/media/second"}));
    // notLocked probes leave nothing behind.
    EXPECT_TRUE(Locker::notLocked(secondKey));
    EXPECT_FALSE(Locker::notLocked(firstKey));
    EXPECT_EQ(Locker::lockedDevices.size(), 1u);
}

TEST_F(DriveTree, LockingTwiceAndUnlockingUnknownKeys) {
    ASSERT_FALSE(Locker::lockOstrelUsbMscDevice(firstKey).hasError());
    const ResultVoid again = Locker::lockOstrelUsbMscDevice(firstKey);
    EXPECT_EQ(again.getError(), "MSC device is already locked");
    EXPECT_EQ(Locker::lockedDevices.size(), 1u);
    const ResultVoid unknown = Locker::unlockOstrelUsbMscDevice("/sys/none");
    EXPECT_EQ(unknown.getError(), "The MSC device /sys/none is not in the locked devices list.");
    EXPECT_EQ(Locker::lockedDevices.size(), 1u);
    EXPECT_FALSE(Locker::unlockOstrelUsbMscDevice(firstKey).hasError());
    EXPECT_TRUE(Locker::lockedDevices.empty());
    // The lock file stays where the lock was.
    EXPECT_TRUE(std::filesystem::exists(paths::path(paths::Location::LockFolder, Locker::generateNamedMutexName(firstKey))));
}

TEST_F(DriveTree, ADriveHeldByAnotherProcessIsNeitherListedNorLockable) {
    auto other = std::make_unique<ForeignLockHolder>(
        paths::path(paths::Location::LockFolder, Locker::generateNamedMutexName(secondKey)));
    ASSERT_TRUE(other->held);
    EXPECT_EQ(mounts(false), (std::vector<std::string>{"/media/first"}));
    EXPECT_EQ(mounts(true), (std::vector<std::string>{"/media/first"}));
    EXPECT_EQ(Locker::lockOstrelUsbMscDevice(secondKey).getError(), "Unable to lock MSC device");
    EXPECT_TRUE(Locker::lockedDevices.empty());
    other.reset();
    EXPECT_FALSE(Locker::lockOstrelUsbMscDevice(secondKey).hasError());
}

// Once the end of the process has begun, a drive that another process holds is not waited for: the lock
// answers the end's stop at once instead of its second of attempts, and nothing is held.
TEST_F(DriveTree, TheEndOfTheProcessGivesTheAttemptsOnAHeldDriveUp) {
    ForeignLockHolder other(paths::path(paths::Location::LockFolder, Locker::generateNamedMutexName(secondKey)));
    ASSERT_TRUE(other.held);
    ProcessEndGuard end;
    end.begin();
    const ResultVoid stopped = Locker::lockOstrelUsbMscDevice(secondKey);
    EXPECT_EQ(stopped.getErrorCode(), CrvErrorCode::OperationAborted);
    EXPECT_EQ(stopped.getError(), processEnd::STOPPED_TEXT);
    EXPECT_TRUE(Locker::lockedDevices.empty());
}

TEST_F(DriveTree, WaitingForADrive) {
    SteppingClock clock;
    const auto found = Scanner::waitForDevice(secondKey, 15000);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->mscMountPoint, "/media/second");
    EXPECT_EQ(clock.slept.load(), 500000u);  // the first look comes after 500 ms
    clock.slept = 0;
    EXPECT_FALSE(Scanner::waitForDevice("/sys/none", 0));
    EXPECT_EQ(clock.slept.load(), 500000u);  // a time-out of 0 still looks once
    clock.slept = 0;
    EXPECT_FALSE(Scanner::waitForDevice("/sys/none", 15000));
    EXPECT_GE(clock.slept.load(), 14000000u);
    EXPECT_LE(clock.slept.load(), 15500000u);
}

TEST(MscLockName, OnlyLettersDigitsDashAndUnderscore) {
    EXPECT_EQ(Locker::generateNamedMutexName("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2"),
              "_sys_devices_pci0000_00_0000_00_14_0_usb1_1-2");
    EXPECT_EQ(Locker::generateNamedMutexName("a b.c\xC3\xA4"), "a_b_c__");
    EXPECT_EQ(Locker::generateNamedMutexName("a:b"), Locker::generateNamedMutexName("a.b"));
}

}  // namespace
}  // namespace crv::test
