// The end of the process: from its start no call reaches a plug-in; the call inside a plug-in is waited
// for, bounded, and the samplers that still run are stopped.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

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
    // The core's own table is not read either: a call after the end touches nothing.
    expectRefused(core->getDeviceIds(), "getDeviceIds");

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

// An upload's progress callback that does not return until the test lets it go, as one that never
// returns: its call stays inside the plug-in, holding the core lock.
class StuckProgress : public CrvDataTransferCallback {
public:
    ResultVoid callback(DataTransferInfo info, int32_t) override {
        if (info == DataTransferInfo::Progress && !entered.exchange(true)) {
            inside.set_value();
            // A guard against a hang only: the test lets it go once it has looked at every call.
            (void)release.wait_for(std::chrono::minutes(5));
        }
        return ResultVoid();
    }
    std::atomic<bool> entered{false};
    std::promise<void> inside;
    std::shared_future<void> release;
};

// Lets the stuck callback go when the test ends, however it ends: declared after the calls' futures, it
// goes before them, so that a call still waiting for the lock gets it and their threads end.
struct LetGoAtTheEnd {
    std::promise<void> release;
    ~LetGoAtTheEnd() {
        try {
            release.set_value();
        } catch (const std::future_error&) {
        }
    }
};

// Notes the reports that uploads hand to it, from any thread.
class ReportsSeen : public CrvDataTransferCallback {
public:
    ResultVoid callback(DataTransferInfo info, int32_t data) override {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(std::to_string(static_cast<int>(info)) + ":" + std::to_string(data));
        return ResultVoid();
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(seen);
    }

private:
    std::mutex mutex;
    std::vector<std::string> seen;
};

// Sets the core's and the fake plug-in's logger back to the levels they had, however the test ends.
struct KeepLoggingLevels {
    std::shared_ptr<spdlog::logger> core = spdlog::get(cvlog::CORVANE_CORE);
    std::shared_ptr<spdlog::logger> plugin = spdlog::get(cvlog::CORVANE_TEST);
    spdlog::level::level_enum coreLevel = core->level();
    spdlog::level::level_enum pluginLevel = plugin->level();
    ~KeepLoggingLevels() {
        core->set_level(coreLevel);
        plugin->set_level(pluginLevel);
    }
};

// The test's pauses of a millisecond within which a call that waits for the core lock as the end begins
// gives its wait up: about half a second.
constexpr size_t END_LOOK_PAUSES = 500;

// A result's error code and text, as one text.
std::string answerOf(const Result& result) {
    return std::to_string(static_cast<int>(result.getErrorCode())) + " " + result.getError();
}

TEST_F(AccessorEndTest, EveryCallAfterTheEndAnswersAtOnceWhileACallThatTheEndGaveUpOnHoldsTheLock) {
    const DeviceHandle connected = addDevice(1);
    const DeviceHandle added = addDevice(2, false);
    const ResultObjectDictionary dictionary = core->getAssignedObjectDictionary(connected);
    ASSERT_FALSE(dictionary.hasError()) << dictionary.getError();
    const std::string image = folder.file("image.bin");
    std::ofstream(image) << "image";
    // Kept to the end of the program: a callback that a faulty set attached late must stay callable.
    static LogCapture records;
    // A level that the call after the end would change.
    KeepLoggingLevels levels;
    core->setLoggingLevel(LogLevel::Warning);
    ASSERT_EQ(levels.core->level(), spdlog::level::warn);
    ASSERT_EQ(levels.plugin->level(), spdlog::level::warn);

    StuckProgress stuck;
    ReportsSeen reports;  // the calls after the end report to it
    std::future<ResultVoid> upload;
    std::future<std::string> waiting;
    std::map<std::string, std::future<std::string>> answers;
    LetGoAtTheEnd letGo;
    stuck.release = letGo.release.get_future().share();
    std::future<void> inside = stuck.inside.get_future();
    upload = std::async(std::launch::async, [&] { return core->uploadFirmware(connected, {1, 2, 3}, &stuck); });
    ASSERT_EQ(inside.wait_for(std::chrono::seconds(30)), std::future_status::ready);

    // A call that waits for the lock when the end begins gives its wait up too.
    waiting = std::async(std::launch::async, [&] { return answerOf(core->readNumber(connected, od(0x1018, 1))); });
    for (int i = 0; i < 30000 && core->getCoreLock().snapshot().waiting == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(core->getCoreLock().snapshot().waiting, 0u) << "the read does not wait for the lock";

    core->endOfProcess(std::chrono::milliseconds(10));
    ASSERT_TRUE(core->endWaitGaveUp());
    // The waiting read gives up within a fraction of a second of the end, while the call that holds the lock
    // is still inside. Counted in the test's own pauses of a millisecond, so that a machine busy enough to
    // stretch them gives the read's look at the end as much more time.
    size_t pauses = 0;
    while (pauses < END_LOOK_PAUSES && waiting.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        ++pauses;
    }
    EXPECT_LT(pauses, END_LOOK_PAUSES) << "the read that waited for the lock still waits after the end began";
    fake->reset();

    SamplerInterface& sampler = core->getSamplerInterface();
    CrvDataTransferCallback* const reporting = &reports;
    const std::string refused =
        answerOf(ResultVoid(CrvErrorCode::OperationAborted, 0, CorvaneAccessorCore::PROCESS_ENDING_TEXT));
    // The calls without a result: the logging calls change nothing, and no bus is open for the application.
    const std::map<std::string, std::function<std::string()>> withoutAResult = {
        {"setLoggingLevel",
         [&] {
             core->setLoggingLevel(LogLevel::Trace);
             return std::string("returned");
         }},
        {"setLoggingCallback",
         [&] {
             core->setLoggingCallback(&records, LogModule::CorvaneCore);
             return std::string("returned");
         }},
        {"unsetLoggingCallback",
         [&] {
             core->unsetLoggingCallback();
             return std::string("returned");
         }},
        {"isBusHardwareOpen", [&] { return std::string(core->isBusHardwareOpen(bus) ? "open" : "not open"); }},
    };
    const std::map<std::string, std::string> answersWithoutAResult = {{"setLoggingLevel", "returned"},
                                                                      {"setLoggingCallback", "returned"},
                                                                      {"unsetLoggingCallback", "returned"},
                                                                      {"isBusHardwareOpen", "not open"}};
    std::map<std::string, std::function<std::string()>> operations = {
        {"listAvailableBusHardware", [&] { return answerOf(core->listAvailableBusHardware()); }},
        {"openBusHardwareWithProtocol",
         [&] { return answerOf(core->openBusHardwareWithProtocol(bus, BusHardwareOptions())); }},
        {"closeBusHardware", [&] { return answerOf(core->closeBusHardware(bus)); }},
        {"setBusState", [&] { return answerOf(core->setBusState(bus, "OPERATIONAL")); }},
        {"scanDevices", [&] { return answerOf(core->scanDevices(bus, nullptr)); }},
        {"addDevice", [&] { return answerOf(core->addDevice(DeviceId(bus, 3, "three"))); }},
        {"removeDevice", [&] { return answerOf(core->removeDevice(added)); }},
        {"getDeviceIds", [&] { return answerOf(core->getDeviceIds()); }},
        {"getDeviceId", [&] { return answerOf(core->getDeviceId(connected)); }},
        {"connectDevice", [&] { return answerOf(core->connectDevice(added)); }},
        {"disconnectDevice", [&] { return answerOf(core->disconnectDevice(connected)); }},
        {"rebootDevice", [&] { return answerOf(core->rebootDevice(connected)); }},
        {"getDeviceVendorId", [&] { return answerOf(core->getDeviceVendorId(connected)); }},
        {"getDeviceProductCode", [&] { return answerOf(core->getDeviceProductCode(connected)); }},
        {"getDeviceName", [&] { return answerOf(core->getDeviceName(connected)); }},
        {"getDeviceHardwareVersion", [&] { return answerOf(core->getDeviceHardwareVersion(connected)); }},
        {"getDeviceFirmwareBuildId", [&] { return answerOf(core->getDeviceFirmwareBuildId(connected)); }},
        {"getDeviceBootloaderBuildId", [&] { return answerOf(core->getDeviceBootloaderBuildId(connected)); }},
        {"getDeviceSerialNumber", [&] { return answerOf(core->getDeviceSerialNumber(connected)); }},
        {"getDeviceUid", [&] { return answerOf(core->getDeviceUid(connected)); }},
        {"getDeviceBootloaderVersion", [&] { return answerOf(core->getDeviceBootloaderVersion(connected)); }},
        {"getDeviceHardwareGroup", [&] { return answerOf(core->getDeviceHardwareGroup(connected)); }},
        {"getConnectionState", [&] { return answerOf(core->getConnectionState(connected)); }},
        {"checkConnectionState", [&] { return answerOf(core->checkConnectionState(connected)); }},
        {"getDeviceState", [&] { return answerOf(core->getDeviceState(connected)); }},
        {"setDeviceState", [&] { return answerOf(core->setDeviceState(connected, "OPERATIONAL")); }},
        {"readNumber", [&] { return answerOf(core->readNumber(connected, od(0x1018, 1))); }},
        {"readString", [&] { return answerOf(core->readString(connected, od(0x1008, 0))); }},
        {"readBytes", [&] { return answerOf(core->readBytes(connected, od(0x1008, 0))); }},
        {"writeNumber", [&] { return answerOf(core->writeNumber(connected, 5, od(0x2000, 0), 32)); }},
        {"writeBytes", [&] { return answerOf(core->writeBytes(connected, {1, 2}, od(0x2000, 0))); }},
        {"readNumberArray", [&] { return answerOf(core->readNumberArray(connected, 0x2000)); }},
        {"uploadFirmware", [&] { return answerOf(core->uploadFirmware(connected, {1, 2}, reporting)); }},
        {"uploadBootloader", [&] { return answerOf(core->uploadBootloader(connected, {1, 2}, reporting)); }},
        {"uploadBootloaderFirmware",
         [&] { return answerOf(core->uploadBootloaderFirmware(connected, {1}, {2}, reporting)); }},
        {"uploadStrix", [&] { return answerOf(core->uploadStrix(connected, {1, 2}, reporting)); }},
        {"uploadFirmwareFromFile", [&] { return answerOf(core->uploadFirmwareFromFile(connected, image, reporting)); }},
        {"uploadBootloaderFromFile",
         [&] { return answerOf(core->uploadBootloaderFromFile(connected, image, reporting)); }},
        {"uploadBootloaderFirmwareFromFile",
         [&] { return answerOf(core->uploadBootloaderFirmwareFromFile(connected, image, image, reporting)); }},
        {"uploadStrixFromFile", [&] { return answerOf(core->uploadStrixFromFile(connected, image, reporting)); }},
        {"assignObjectDictionary",
         [&] { return answerOf(core->assignObjectDictionary(connected, dictionary.getResult())); }},
        {"autoAssignObjectDictionary", [&] { return answerOf(core->autoAssignObjectDictionary(connected, "")); }},
        {"getAssignedObjectDictionary", [&] { return answerOf(core->getAssignedObjectDictionary(connected)); }},
        {"activateBootloader", [&] { return answerOf(core->activateBootloader(connected)); }},
        {"sendBootloaderCmdWithoutResponse",
         [&] { return answerOf(core->sendBootloaderCmdWithoutResponse(connected, {1}, 100, false)); }},
        {"sendBootloaderCmd", [&] { return answerOf(core->sendBootloaderCmd(connected, {1}, 100)); }},
        {"sampler.configure", [&] { return answerOf(sampler.configure(connected, SamplerConfiguration())); }},
        {"sampler.start", [&] { return answerOf(sampler.start(connected, nullptr, 0)); }},
        {"sampler.getData", [&] { return answerOf(sampler.getData(connected)); }},
        {"sampler.stop", [&] { return answerOf(sampler.stop(connected)); }},
        {"sampler.getState", [&] { return answerOf(sampler.getState(connected)); }},
        {"sampler.getLastError", [&] { return answerOf(sampler.getLastError(connected)); }},
    };
    operations.insert(withoutAResult.begin(), withoutAResult.end());
    // Each call on a thread of its own, all at once: a call that waits for the lock holds up only itself.
    for (const auto& [name, operation] : operations) {
        answers.emplace(name, std::async(std::launch::async, operation));
    }
    // A bound against a hang only: a call that answers at once is back long before it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (auto& [name, answer] : answers) {
        if (answer.wait_until(deadline) != std::future_status::ready) {
            ADD_FAILURE() << name << " waits for the lock of the call that the end gave up on";
            continue;
        }
        const auto without = answersWithoutAResult.find(name);
        EXPECT_EQ(answer.get(), without != answersWithoutAResult.end() ? without->second : refused) << name;
    }
    if (waiting.wait_until(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "the read that waited for the lock waits on after the end began";
    } else {
        EXPECT_EQ(waiting.get(), refused);
    }
    // Nothing reached the plug-in, no upload reported anything (a file's FileOpen neither), the levels are
    // those set before the end, and the callback set after the end was not attached.
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(reports.take(), std::vector<std::string>{});
    EXPECT_EQ(levels.core->level(), spdlog::level::warn);
    EXPECT_EQ(levels.plugin->level(), spdlog::level::warn);
    cvlog::Logger::getLogger(cvlog::CORVANE_CORE)->error("logged after the end");
    EXPECT_TRUE(records.take().empty());

    // The stuck call goes on once its callback returns.
    letGo.release.set_value();
    EXPECT_FALSE(upload.get().hasError());
}

}  // namespace
}  // namespace crv::test
