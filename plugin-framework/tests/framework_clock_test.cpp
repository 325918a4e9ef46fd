// The framework's default clock is the host's timer service: its time and its sleeps, so that a host whose
// clock runs fast makes the long waits of reboots and uploads short.
#include "plugin-framework/framework_clock.hpp"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <vector>

#include "common/cvcom.hpp"
#include "common/tests/process_end_guard.hpp"
#include "common/usec_timers.hpp"
#include "tests/support/stopped_by_end.hpp"

namespace {

// A host clock that stands far from the machine's and only counts its sleeps.
uint64_t hostNow = 42000000000000ULL;
std::vector<uint32_t> hostSleeps;

uint64_t hostTime() { return hostNow; }
// The host sleep after which the end of the process begins (0: none).
size_t endAtSleep = 0;

int32_t hostSleep(uint32_t us) {
    hostSleeps.push_back(us);
    hostNow += us;
    if (hostSleeps.size() == endAtSleep) crv::processEnd::begin();
    return S_OK;
}
int32_t notNeeded() { return E_NOTIMPL; }

class HostTimers : public IFunctionBinder {
public:
    int32_t QueryInterface(const IID& iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!IsSameGUID(&iid, &IID_IUnknown) && !IsSameGUID(&iid, &IID_IFunctionBinder) &&
            !IsSameGUID(&iid, &IID_IPosixMicrosecondTimers)) {
            return E_NOINTERFACE;
        }
        AddRef();
        *object = static_cast<IFunctionBinder*>(this);
        return S_OK;
    }
    uint32_t AddRef() override { return ++count; }
    uint32_t Release() override { return --count; }  // a static object: never deleted
    int32_t GetFunction(CV_PROC* function, const char* name) override {
        if (function == nullptr || name == nullptr) return E_POINTER;
        if (std::strcmp(name, "getRelativeTimeAsUsec") == 0) {
            *function = reinterpret_cast<CV_PROC>(&hostTime);
        } else if (std::strcmp(name, "sleepUsec") == 0) {
            *function = reinterpret_cast<CV_PROC>(&hostSleep);
        } else {
            *function = reinterpret_cast<CV_PROC>(&notNeeded);
        }
        return S_OK;
    }

private:
    uint32_t count = 1;
};

HostTimers hostTimers;

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t CvGetClassObject(IUnknown*& object, const IID& iid,
                                                                          const std::shared_ptr<spdlog::logger>&) {
    object = nullptr;
    if (!IsSameGUID(&iid, &IID_IPosixMicrosecondTimers)) return E_NOINTERFACE;
    hostTimers.AddRef();
    object = &hostTimers;
    return S_OK;
}

TEST(FrameworkClockTest, WaitsGoThroughTheHostsTimers) {
    char text[32];
    std::snprintf(text, sizeof text, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&CvGetClassObject)));
    ::setenv("CvGetClassObject", text, 1);

    EXPECT_GE(crv::frameworkClock().getRelativeTimeAsUsec(), 42000000000000ULL);
    crv::frameworkSleepMs(2500);  // a reboot-sized wait, in host-sized steps
    EXPECT_EQ(hostSleeps, (std::vector<uint32_t>{1000000, 1000000, 500000}));
    EXPECT_EQ(crv::frameworkTimeMs(), (42000000000000ULL + 2500000) / 1000);

    // A wait that the end of the process may cut short looks at it between steps of 50 ms: whole while
    // the process goes on, and no further step once the end has begun.
    hostSleeps.clear();
    EXPECT_TRUE(crv::frameworkSleepMsUnlessEnding(120));
    EXPECT_EQ(hostSleeps, (std::vector<uint32_t>{50000, 50000, 20000}));
    {
        crv::test::ProcessEndGuard end;
        hostSleeps.clear();
        endAtSleep = 3;
        EXPECT_FALSE(crv::frameworkSleepMsUnlessEnding(2500));
        EXPECT_EQ(hostSleeps, (std::vector<uint32_t>{50000, 50000, 50000}));
        endAtSleep = 0;
        EXPECT_FALSE(crv::frameworkSleepMsUnlessEnding(2500));
        EXPECT_EQ(hostSleeps.size(), 3u);
    }

    // The wait for a drive to come back sleeps in the same steps and throws the end's stop instead of
    // answering false: at once when the end had begun (even a wait of 0 ms), and after the step in which
    // it began. While the process goes on it sleeps the time whole, 0 ms included.
    hostSleeps.clear();
    crv::frameworkWaitMs(120);
    crv::frameworkWaitMs(0);
    EXPECT_EQ(hostSleeps, (std::vector<uint32_t>{50000, 50000, 20000}));
    {
        crv::test::ProcessEndGuard end;
        struct Case {
            size_t endAtSleep;  // 0: the end began before the wait
            uint64_t waitMs;
            size_t sleeps;
        };
        for (Case const& c : {Case{2, 9000, 2}, Case{1, 60, 1}, Case{0, 9000, 0}, Case{0, 0, 0}}) {
            crv::processEnd::resetForTest();
            if (c.endAtSleep == 0) end.begin();
            hostSleeps.clear();
            endAtSleep = c.endAtSleep;
            EXPECT_TRUE(test_support::stoppedByTheEnd([&] { crv::frameworkWaitMs(c.waitMs); })) << c.waitMs;
            EXPECT_EQ(hostSleeps.size(), c.sleeps) << c.waitMs;
        }
        endAtSleep = 0;
    }

    // A clock installed by a test takes over, and the host's comes back when it is removed.
    struct Still : crv::IFrameworkClock {
        uint64_t getRelativeTimeAsUsec() override { return 7; }
        void sleepUsec(uint64_t) override {}
    } still;
    crv::setFrameworkClock(&still);
    EXPECT_EQ(crv::frameworkClock().getRelativeTimeAsUsec(), 7U);
    crv::setFrameworkClock(nullptr);
    EXPECT_GE(crv::frameworkClock().getRelativeTimeAsUsec(), 42000000000000ULL);
}

// The clean-up after a failure swallows the end's stop of its waits, so that the failure stays the answer;
// whatever else it throws passes, and so does an OperationAborted while the process goes on.
TEST(FrameworkClockTest, CleanUpAfterAFailureKeepsTheFailureWhenTheEndStopsIt) {
    struct Still : crv::IFrameworkClock {
        uint64_t getRelativeTimeAsUsec() override { return 7; }
        void sleepUsec(uint64_t) override {}
    } still;
    crv::setFrameworkClock(&still);
    bool ranOn = false;
    {
        crv::test::ProcessEndGuard end;
        end.begin();
        EXPECT_NO_THROW(crv::cleanUpUnlessEnding([&] {
            crv::frameworkWaitMs(1500);
            ranOn = true;
        }));
        EXPECT_FALSE(ranOn);
        EXPECT_THROW(crv::cleanUpUnlessEnding([] { throw crv::OstrelException("gone", crv::CrvErrorCode::BusUnavailable, 0); }),
                     crv::OstrelException);
    }
    EXPECT_THROW(crv::cleanUpUnlessEnding([] {
                     throw crv::OstrelException("stopped", crv::CrvErrorCode::OperationAborted, 0);
                 }),
                 crv::OstrelException);
    crv::cleanUpUnlessEnding([&] { crv::frameworkWaitMs(1500); });
    crv::setFrameworkClock(nullptr);
}
