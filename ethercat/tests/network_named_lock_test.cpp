// Named locks: in-process, lock file, and both; attempts counted on a virtual clock, ownership by thread,
// and the lock file never followed through a link nor taken when it is not a regular file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/process_end.hpp"
#include "common/tests/process_end_guard.hpp"
#include "ethercat/src/network/ethercat_network.hpp"
#include "ethercat/src/network/named_lock.hpp"
#include "ethercat/tests/support/network_fixture.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace {

using platform::any::AbsoluteNamedLock;
using platform::any::GlobalNamedLock;
using platform::any::LocalNamedLock;
using platform::any::NamedLockBase;

// Sets one lock object against another of the same name and reads the errno-style result of each
// attempt. The fixture puts a counting clock in place of the framework clock, so a pause between
// attempts takes no time and can be counted, and a hook in that clock lets a test act in the
// middle of a wait. Two check templates run one sequence over the three kinds of lock; the
// remaining tests look at names, threads and what already lies in the lock folder.
const std::string& lockFolder() {
    static std::string const folder = ecat_test::useOwnLockFolder("namedlock");
    return folder;
}
// Calls lockFolder() during static initialization, so the folder is chosen before a test makes its
// first lock file.
const bool folderSet = !lockFolder().empty();

// Time moves only when somebody sleeps, so even 5000 attempts end at once.
class CountingClock : public crv::IFrameworkClock {
public:
    uint64_t getRelativeTimeAsUsec() override { return now; }
    void sleepUsec(uint64_t usec) override {
        now += usec;
        ++sleeps;
        // The count is raised first, so the hook gets 1 during the first pause.
        if (atSleep) atSleep(sleeps);
    }
    uint64_t now = 0;
    int sleeps = 0;
    std::function<void(int)> atSleep;  // called after each sleep with the count so far
};

class NamedLocks : public ::testing::Test {
protected:
    // The address of a fixture member is handed over, so TearDown has to take it back before the
    // member is destroyed.
    void SetUp() override { crv::setFrameworkClock(&clock); }
    void TearDown() override { crv::setFrameworkClock(nullptr); }
    CountingClock clock;
};

// Both locks are used from one thread: the second is refused because another object holds the
// name, not because another thread does.
template <class Lock>
void checkKind(CountingClock& clock, const std::string& name) {
    Lock first(name);
    Lock second(name);
    EXPECT_EQ(first.releaseAndClose(), EBADF) << "not held yet";
    ASSERT_EQ(first.createAndHold(0), 0);
    EXPECT_EQ(first.createAndHold(0), EEXIST) << "held already: nothing changes";
    EXPECT_TRUE(first.isHeld());

    // The clock is shared by the checks of all three kinds, so its count starts again here.
    clock.sleeps = 0;
    EXPECT_EQ(second.createAndHold(0), ETIME);
    EXPECT_EQ(clock.sleeps, 0) << "zero attempts: one try, no pause";
    EXPECT_EQ(second.createAndHold(3), ETIME);
    EXPECT_EQ(clock.sleeps, 3) << "three more tries, 1 ms apart";
    EXPECT_FALSE(second.isHeld());

    EXPECT_EQ(first.releaseAndClose(), 0);
    EXPECT_EQ(second.createAndHold(0), 0) << "free again";
    EXPECT_EQ(second.releaseAndClose(), 0);
}

TEST_F(NamedLocks, EachKindExcludesASecondHolderAndCountsItsAttempts) {
    checkKind<LocalNamedLock>(clock, "local-kind");
    checkKind<GlobalNamedLock>(clock, "global-kind");
    checkKind<AbsoluteNamedLock>(clock, "absolute-kind");
    EXPECT_EQ(::access((lockFolder() + "/global-kind").c_str(), F_OK), 0) << "the lock file stays for reuse";
}

// The end of the process gives the attempts on a busy lock up, of each kind: begun before, no pause is
// taken; begun during a pause, no attempt follows. The connection's lock of an interface then answers the
// end's stop rather than a time-out after its 5000 attempts.
template <class Lock>
void checkEndGivesUp(CountingClock& clock, const std::string& name) {
    // Stays held through all rounds, so an attempt of the second lock can end only by time-out or
    // by the end of the process.
    Lock first(name);
    ASSERT_EQ(first.createAndHold(0), 0);
    // 0 begins the end before the first attempt, 1 and 3 within that pause. With 3, three tries
    // fail with a pause after each, and the count stays at 3 because the wait is given up there.
    for (int endAt : {0, 1, 3}) {
        // Lives for one round: an end still in force in the next one would leave no pauses to
        // count.
        crv::test::ProcessEndGuard end;
        clock.sleeps = 0;
        clock.atSleep = [&](int sleeps) {
            if (sleeps == endAt) end.begin();
        };
        if (endAt == 0) end.begin();
        Lock second(name);
        EXPECT_EQ(second.createAndHold(5000), ECANCELED) << name << " " << endAt;
        EXPECT_EQ(clock.sleeps, endAt) << name;
        EXPECT_FALSE(second.isHeld()) << name;
    }
    // The hook refers to variables of the loop that are gone by now, so it must not be called
    // again.
    clock.atSleep = nullptr;
    EXPECT_EQ(first.releaseAndClose(), 0);
}

TEST_F(NamedLocks, TheEndOfTheProcessGivesTheAttemptsOnABusyLockUp) {
    checkEndGivesUp<LocalNamedLock>(clock, "local-end");
    checkEndGivesUp<GlobalNamedLock>(clock, "global-end");
    checkEndGivesUp<AbsoluteNamedLock>(clock, "absolute-end");

    // Takes the lock under the very name the network composes for this interface, which makes the
    // interface look busy to lockEtherCATNetwork below.
    GlobalNamedLock other(rt::EtherCATNetwork::composeEtherCATNetworkGlobalLockName("ecat-end"));
    ASSERT_EQ(other.createAndHold(0), 0);
    {
        crv::test::ProcessEndGuard end;
        clock.sleeps = 0;
        clock.atSleep = [&](int sleeps) {
            if (sleeps == 2) end.begin();
        };
        rt::Status const stopped = rt::EtherCATNetwork::lockEtherCATNetwork("ecat-end", 5000);
        // Cleared before the guard it refers to goes out of scope.
        clock.atSleep = nullptr;
        EXPECT_EQ(stopped.code, rt::StatusCode::OperationAborted) << stopped.message;
        EXPECT_EQ(stopped.message, crv::processEnd::STOPPED_TEXT);
        EXPECT_EQ(clock.sleeps, 2);
    }
    EXPECT_EQ(other.releaseAndClose(), 0);
    EXPECT_TRUE(rt::EtherCATNetwork::lockEtherCATNetwork("ecat-end", 0).ok()) << "nothing was left held";
    EXPECT_TRUE(rt::EtherCATNetwork::unlockEtherCATNetwork("ecat-end").ok());
}

TEST_F(NamedLocks, AnEmptyNameIsRefusedAtConstruction) {
    try {
        GlobalNamedLock lock("");
        FAIL() << "constructed";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Missing lock name.");
    }
    EXPECT_THROW(LocalNamedLock(""), std::invalid_argument);
    EXPECT_THROW(AbsoluteNamedLock(""), std::invalid_argument);
}

TEST_F(NamedLocks, AnInProcessLockIsReleasedOnlyByItsOwnerThread) {
    LocalNamedLock lock("owned");
    ASSERT_EQ(lock.createAndHold(0), 0);
    int fromOther = 0;
    // The join comes before the result is read, so a plain int is enough.
    std::thread([&] { fromOther = lock.releaseAndClose(); }).join();
    EXPECT_EQ(fromOther, EBADF);
    EXPECT_TRUE(lock.isHeld());
    EXPECT_EQ(lock.releaseAndClose(), 0);
}

TEST_F(NamedLocks, TheLockFileIsReusedButNeverALinkOrASpecialFile) {
    std::string const leftover = lockFolder() + "/leftover";
    int const fd = ::open(leftover.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        GlobalNamedLock lock("leftover");
        // The lock goes out of scope while held; the file has to outlive it.
        EXPECT_EQ(lock.createAndHold(0), 0);
    }
    EXPECT_EQ(::access(leftover.c_str(), F_OK), 0);

    std::string const target = lockFolder() + "/target";
    ::close(::open(target.c_str(), O_CREAT | O_RDWR, 0600));
    // The target exists and is a regular file, so only the link itself can be the reason for the
    // refusal.
    ASSERT_EQ(::symlink(target.c_str(), (lockFolder() + "/linked").c_str()), 0);
    GlobalNamedLock linked("linked");
    EXPECT_NE(linked.createAndHold(0), 0) << "a symbolic link is not followed";
    EXPECT_FALSE(linked.isHeld());

    // Opening a FIFO for reading blocks by default until a writer comes, so it also matters that
    // the attempt returns at all.
    ASSERT_EQ(::mkfifo((lockFolder() + "/fifo").c_str(), 0600), 0);
    GlobalNamedLock fifo("fifo");
    EXPECT_EQ(fifo.createAndHold(0), EINVAL);
    GlobalNamedLock escaping("../escape");
    EXPECT_EQ(escaping.createAndHold(0), EINVAL);
    // The combined kind gives its in-process part back when the file part fails.
    AbsoluteNamedLock both("fifo");
    EXPECT_EQ(both.createAndHold(0), EINVAL);
    // Had the combined lock kept its in-process part, this attempt under the same name would end
    // with ETIME.
    LocalNamedLock local("fifo");
    EXPECT_EQ(local.createAndHold(0), 0);
}

}  // namespace
