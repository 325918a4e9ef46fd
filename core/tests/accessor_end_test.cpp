// The end of the process: from its start no call reaches a plug-in; the call inside a plug-in is waited
// for, bounded, and the samplers that still run are stopped.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

#include "common/process_end.hpp"
#include "core/tests/core_test_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace crv::test {
namespace {

class AccessorEndTest : public CoreFixture {
protected:
    void TearDown() override {
        CoreFixture::TearDown();
        processEnd::resetForTest();
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(fake->mutex);
        return fake->calls;
    }
};

void expectRefused(const Result& result, const std::string& what) {
    EXPECT_EQ(result.getErrorCode(), CrvErrorCode::OperationAborted) << what;
    EXPECT_EQ(result.getError(), CorvaneAccessorCore::PROCESS_ENDING_TEXT) << what;
}

TEST_F(AccessorEndTest, FromTheEndOnNoCallReachesAPlugInAndTheRunningSamplersAreStopped) {
    const DeviceHandle connected = addDevice(1);
    const DeviceHandle added = addDevice(2, false);
    fake->reset();

    test_support::LogCapture log(cvlog::CORVANE_CORE);
    ASSERT_FALSE(processEnd::begun());
    core->endOfProcess();
    EXPECT_TRUE(core->isProcessEnding());
    // The core's own end begins with it: its kept static objects stay for a thread still inside the core.
    EXPECT_TRUE(processEnd::begun());
    EXPECT_FALSE(core->endWaitGaveUp());
    EXPECT_FALSE(log.contains(CorvaneAccessorCore::END_WAIT_GAVE_UP_TEXT)) << log.str();
    // The connected device's sampler (the fake's always runs) is stopped; the other device has none.
    EXPECT_EQ(calls(), (std::vector<std::string>{"getSamplerInterface", "sampler.getState", "sampler.stop"}));
    fake->reset();

    SamplerInterface& sampler = core->getSamplerInterface();
    const BusHardwareId other("Fake Bus", "FAKE PROTOCOL", "elsewhere", "x");
    const std::pair<const char*, std::function<Result*()>> operations[] = {
        {"listAvailableBusHardware", [&] { return new ResultBusHwIds(core->listAvailableBusHardware()); }},
        {"openBusHardwareWithProtocol",
         [&] { return new ResultVoid(core->openBusHardwareWithProtocol(other, BusHardwareOptions())); }},
        {"closeBusHardware", [&] { return new ResultVoid(core->closeBusHardware(bus)); }},
        {"setBusState", [&] { return new ResultVoid(core->setBusState(bus, "OPERATIONAL")); }},
        {"addDevice", [&] { return new ResultDeviceHandle(core->addDevice(DeviceId(bus, 3, "three"))); }},
        {"scanDevices", [&] { return new ResultDeviceIds(core->scanDevices(bus, nullptr)); }},
        {"connectDevice", [&] { return new ResultVoid(core->connectDevice(added)); }},
        {"disconnectDevice", [&] { return new ResultVoid(core->disconnectDevice(connected)); }},
        {"removeDevice", [&] { return new ResultVoid(core->removeDevice(connected)); }},
        {"getDeviceName", [&] { return new ResultString(core->getDeviceName(connected)); }},
        {"rebootDevice", [&] { return new ResultVoid(core->rebootDevice(connected)); }},
        {"readNumber", [&] { return new ResultInt(core->readNumber(connected, od(0x1018, 1))); }},
        {"writeNumber", [&] { return new ResultVoid(core->writeNumber(connected, 5, od(0x2000, 0), 32)); }},
        {"uploadFirmware", [&] { return new ResultVoid(core->uploadFirmware(connected, {1, 2}, nullptr)); }},
        {"sampler.start", [&] { return new ResultVoid(sampler.start(connected, nullptr, 0)); }},
        {"sampler.stop", [&] { return new ResultVoid(sampler.stop(connected)); }},
    };
    for (const auto& [name, operation] : operations) {
        std::unique_ptr<Result> result(operation());
        expectRefused(*result, name);
    }
    EXPECT_TRUE(calls().empty());
    // The device table is kept as it was: the ids are the core's own.
    EXPECT_EQ(core->getDeviceIds().getResult().size(), 2u);

    core->endOfProcess();
    EXPECT_TRUE(calls().empty());
}

// Reports the scan's start, then holds the scan inside the plug-in until the end has begun.
class HeldScan : public CrvScanBusCallback {
public:
    // With hold false it only reports the start.
    explicit HeldScan(CorvaneAccessorCore& core, bool hold = true) : core(core), hold(hold) {}
    ResultVoid callback(BusScanInfo info, const std::vector<DeviceId>&, int32_t) override {
        if (info != BusScanInfo::Start) {
            return ResultVoid();
        }
        inside.set_value();
        if (!hold) {
            return ResultVoid();
        }
        // A guard against a hang only: the end begins as soon as the test sees the scan inside.
        for (int i = 0; i < 30000 && !core.isProcessEnding(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        endReturnedWhileInside = endReturned.load();
        return ResultVoid();
    }
    CorvaneAccessorCore& core;
    bool hold;
    std::promise<void> inside;
    std::atomic<bool> endReturned{false};
    bool endReturnedWhileInside = false;
};

TEST_F(AccessorEndTest, TheEndWaitsForTheCallInsideAPlugInBeforeItStopsTheSamplers) {
    addDevice(1);
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->scanDevices = {DeviceId(bus, 1, "one")};
    }
    fake->reset();
    HeldScan held(*core);
    std::future<void> inside = held.inside.get_future();
    std::future<ResultDeviceIds> scan = std::async(std::launch::async, [&] { return core->scanDevices(bus, &held); });
    ASSERT_EQ(inside.wait_for(std::chrono::seconds(30)), std::future_status::ready);

    // A wait far beyond any machine's delay: the verdict rests on the order of events alone.
    core->endOfProcess(std::chrono::minutes(1));
    held.endReturned = true;
    const ResultDeviceIds found = scan.get();
    EXPECT_FALSE(held.endReturnedWhileInside);
    // The scan begun before the end runs to its end; the samplers are stopped after it.
    EXPECT_FALSE(found.hasError()) << found.getError();
    EXPECT_EQ(calls(), (std::vector<std::string>{"scanDevices", "getSamplerInterface", "sampler.getState",
                                                 "sampler.stop"}));
}

TEST_F(AccessorEndTest, TheEndStopsThePlugInsWorkInFlight) {
    // The scan stays inside the plug-in until the plug-in is told of the end: the core tells it before it
    // waits for the call inside, which then returns at once with the stopped work's answer.
    addDevice(1);
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->scanUntilEnd = true;
    }
    fake->reset();
    HeldScan started(*core, false);
    std::future<void> inside = started.inside.get_future();
    std::future<ResultDeviceIds> scan =
        std::async(std::launch::async, [&] { return core->scanDevices(bus, &started); });
    ASSERT_EQ(inside.wait_for(std::chrono::seconds(30)), std::future_status::ready);

    core->endOfProcess(std::chrono::minutes(1));
    const ResultDeviceIds found = scan.get();
    EXPECT_FALSE(core->endWaitGaveUp()) << "the stopped scan returned";
    EXPECT_EQ(found.getErrorCode(), CrvErrorCode::OperationAborted);
    EXPECT_EQ(found.getError(), processEnd::STOPPED_TEXT);
    // The samplers are stopped after the scan returned, within the end.
    EXPECT_EQ(calls(), (std::vector<std::string>{"scanDevices", "getSamplerInterface", "sampler.getState",
                                                 "sampler.stop"}));
}

TEST_F(AccessorEndTest, ACallThatStaysInsideLongerDoesNotHoldTheEnd) {
    // The call holds the core lock until the end has returned: whatever the wait, it runs out first.
    addDevice(1);
    fake->reset();
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder([&] {
        std::lock_guard<RootAccessorLock> lock(core->getCoreLock());
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    test_support::LogCapture log(cvlog::CORVANE_CORE);
    core->endOfProcess(std::chrono::milliseconds(10));
    release.set_value();
    holder.join();
    EXPECT_TRUE(core->isProcessEnding());
    // The end says that its wait gave up: the exit tests look for this line.
    EXPECT_TRUE(core->endWaitGaveUp());
    EXPECT_TRUE(log.contains(std::string(CorvaneAccessorCore::END_WAIT_GAVE_UP_TEXT) + " (10 ms)")) << log.str();
    EXPECT_TRUE(calls().empty());
    expectRefused(core->readNumber(DeviceHandle(), od(0x1018, 1)), "readNumber");
}

}  // namespace
}  // namespace crv::test
