// The plug-in side's binding of its host C functions, against a stand-in host: this program exports its
// own CvGetClassObject with a timer service whose look-up of one name can be made to fail. It is built
// without the core, so that its factory is the only one.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/cvcom.hpp"
#include "common/usec_timers_api_cli.hpp"

namespace {

int liveObjects = 0;
int creations = 0;
std::string failingName;

uint64_t fakeCast(const USEC_TIME_POINT* point) { return point ? point->seconds * 1000000ull + point->microseconds : 0; }
int32_t fakeStart(USEC_TIME_POINT* point, uint32_t microseconds) {
    *point = USEC_TIME_POINT{0, microseconds};
    return S_OK;
}
int32_t fakeExpired(const USEC_TIME_POINT*) { return S_OK; }
int32_t fakeNow(USEC_TIME_POINT* point) {
    *point = USEC_TIME_POINT{42, 7};
    return S_OK;
}
uint64_t fakeNowUsec() { return 42000007; }
uint64_t fakeElapsed(const USEC_TIME_POINT*, const USEC_TIME_POINT*, USEC_TIME_POINT*) { return 3; }
int32_t fakeSleep(uint32_t) { return S_OK; }
int32_t fakeNanoSleep(int64_t) { return S_OK; }

class StandInTimers : public IPosixMicrosecondTimers {
public:
    StandInTimers() { ++liveObjects; }
    int32_t QueryInterface(const IID& iid, void** object) override {
        *object = nullptr;
        if (!IsSameGUID(&iid, &IID_IUnknown) && !IsSameGUID(&iid, &IID_IFunctionBinder) &&
            !IsSameGUID(&iid, &IID_IPosixMicrosecondTimers))
            return E_NOINTERFACE;
        ++count_;
        *object = static_cast<IPosixMicrosecondTimers*>(this);
        return S_OK;
    }
    uint32_t AddRef() override { return ++count_; }
    uint32_t Release() override {
        if (--count_ == 0) {
            --liveObjects;
            delete this;
            return 0;
        }
        return count_;
    }
    int32_t GetFunction(CV_PROC* function, const char* name) override {
        *function = nullptr;
        if (failingName == name) return E_NOTIMPL;
        const struct {
            const char* name;
            CV_PROC function;
        } table[] = {
            {"castTimePointToUsec", reinterpret_cast<CV_PROC>(&fakeCast)},
            {"startUsecTimer", reinterpret_cast<CV_PROC>(&fakeStart)},
            {"isUsecTimerExpired", reinterpret_cast<CV_PROC>(&fakeExpired)},
            {"getRelativeTimePoint", reinterpret_cast<CV_PROC>(&fakeNow)},
            {"getRelativeTimeAsUsec", reinterpret_cast<CV_PROC>(&fakeNowUsec)},
            {"evalElapsedTimeUsec", reinterpret_cast<CV_PROC>(&fakeElapsed)},
            {"sleepUsec", reinterpret_cast<CV_PROC>(&fakeSleep)},
            {"waitUsec", reinterpret_cast<CV_PROC>(&fakeSleep)},
            {"posixUSleep", reinterpret_cast<CV_PROC>(&fakeSleep)},
            {"posixNanoSleep", reinterpret_cast<CV_PROC>(&fakeNanoSleep)},
        };
        for (const auto& row : table)
            if (std::strcmp(row.name, name) == 0) {
                *function = row.function;
                return S_OK;
            }
        return E_NOTIMPL;
    }
    uint64_t castTimePointToUsec(const USEC_TIME_POINT* p) override { return fakeCast(p); }
    int32_t startUsecTimer(USEC_TIME_POINT* p, uint32_t us) override { return fakeStart(p, us); }
    int32_t isUsecTimerExpired(const USEC_TIME_POINT* p) override { return fakeExpired(p); }
    int32_t getRelativeTimePoint(USEC_TIME_POINT* p) override { return fakeNow(p); }
    uint64_t getRelativeTimeAsUsec() override { return fakeNowUsec(); }
    uint64_t evalElapsedTimeUsec(const USEC_TIME_POINT* a, const USEC_TIME_POINT* b, USEC_TIME_POINT* e) override {
        return fakeElapsed(a, b, e);
    }
    int32_t sleepUsec(uint32_t us) override { return fakeSleep(us); }
    int32_t waitUsec(uint32_t us) override { return fakeSleep(us); }
    int32_t posixUSleep(uint32_t us) override { return fakeSleep(us); }
    int32_t posixNanoSleep(int64_t ns) override { return fakeNanoSleep(ns); }

private:
    virtual ~StandInTimers() = default;
    uint32_t count_ = 1;
};

}  // namespace

extern "C" CV_EXPORT int32_t CvGetClassObject(IUnknown*& object, const IID& iid,
                                              const std::shared_ptr<spdlog::logger>&) {
    object = nullptr;
    if (!IsSameGUID(&iid, &IID_IPosixMicrosecondTimers)) return E_NOINTERFACE;
    ++creations;
    object = static_cast<IPosixMicrosecondTimers*>(new StandInTimers());
    return S_OK;
}

namespace {

void publish(const void* address) {
    char text[32];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
    ::setenv(cszCvGetClassObject, text, 1);
}

// One sequence, since the client keeps the first factory it accepts for the life of the process.
TEST(FunctionBinding, ReferencesBindFromThePublishedFactoryWithRollback) {
    USEC_TIME_POINT point{};

    // No variable yet; then a variable that names another function: refused, nothing cached.
    ::unsetenv(cszCvGetClassObject);
    EXPECT_EQ(referenceUsecTimers(), CV_E_NOT_DEFINED);
    publish(reinterpret_cast<const void*>(&fakeSleep));
    EXPECT_EQ(referenceUsecTimers(), E_UNEXPECTED);
    EXPECT_EQ(creations, 0);

    publish(reinterpret_cast<const void*>(&CvGetClassObject));

    // The host lacks one name of the table: the group stays unbound, the object is released.
    failingName = "waitUsec";
    EXPECT_EQ(referenceUsecTimers(), E_NOTIMPL);
    EXPECT_EQ(creations, 1);
    EXPECT_EQ(liveObjects, 0);
    EXPECT_EQ(startUsecTimer(&point, 5), CV_E_NOT_DEFINED);  // bound before the failing row, cleared again
    EXPECT_EQ(getRelativeTimeAsUsec(), 0u);

    // The next reference tries the whole binding again.
    failingName.clear();
    EXPECT_EQ(referenceUsecTimers(), S_OK);
    EXPECT_EQ(liveObjects, 1);
    EXPECT_EQ(referenceUsecTimers(), S_OK);
    EXPECT_EQ(creations, 2);  // the second reference only counts
    EXPECT_EQ(getRelativeTimePoint(&point), S_OK);
    EXPECT_EQ(point.seconds, 42u);
    EXPECT_EQ(posixNanoSleep(10), S_OK);

    EXPECT_EQ(dereferenceUsecTimers(), S_OK);
    EXPECT_EQ(getRelativeTimeAsUsec(), 42000007u);  // one reference left: still bound
    EXPECT_EQ(dereferenceUsecTimers(), S_OK);
    EXPECT_EQ(liveObjects, 0);
    EXPECT_EQ(getRelativeTimeAsUsec(), 0u);
    EXPECT_EQ(dereferenceUsecTimers(), CV_E_NOT_DEFINED);

    // The factory is kept: a later change of the variable does not matter.
    ::unsetenv(cszCvGetClassObject);
    EXPECT_EQ(referenceUsecTimers(), S_OK);
    EXPECT_EQ(dereferenceUsecTimers(), S_OK);
}

}  // namespace
