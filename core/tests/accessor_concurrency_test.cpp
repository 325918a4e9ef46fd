// Several application threads calling the accessor at once: the core lock serialises them, and the
// operations that take no lock answer while another thread holds it.

#include <atomic>
#include <future>
#include <thread>

#include "core/tests/core_test_fixture.hpp"

namespace crv::test {
namespace {

class AccessorConcurrencyTest : public CoreFixture {};

TEST_F(AccessorConcurrencyTest, ThreadsCallingAtOnceEachGetTheirOwnAnswers) {
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        // Recording is switched off because 6 threads with 200 rounds each would otherwise pile up
        // thousands of recorded calls.
        fake->recording = false;
    }
    constexpr int threads = 6;
    constexpr int rounds = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                // Each thread has its own range, as i stays below 1000: thread 2 uses 2000 to
                // 2199. No two threads can add the same device and be refused as a duplicate.
                unsigned int number = static_cast<unsigned int>(t * 1000 + i);
                ResultDeviceHandle added = core->addDevice(DeviceId(bus, number, "drive"));
                if (added.hasError()) {
                    ++failures;
                    continue;
                }
                DeviceHandle handle = added.getResult();
                // The chain stops at the first failure and counts the round once. Comparing the
                // device id with this thread's own number catches an answer that belongs to
                // another thread.
                if (core->connectDevice(handle).hasError() ||
                    core->readNumber(handle, od(0x6064, 0)).getResult() != 42 ||
                    core->writeNumber(handle, i, od(0x6040, 0), 16).hasError() ||
                    core->getDeviceId(handle).getResult().getDeviceId() != number ||
                    core->getSamplerInterface().getState(handle).hasError() ||
                    core->removeDevice(handle).hasError()) {
                    ++failures;
                }
                // These answers depend on what the other threads do at the moment, so they are not
                // checked; the calls only add contention.
                core->listAvailableBusHardware();
                core->isBusHardwareOpen(bus);
                core->getDeviceIds();
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(core->getDeviceIds().getResult().empty());
    EXPECT_TRUE(fake->devices.empty());
}

// A scan callback that calls the accessor again on the same thread, under the core lock.
class ReenteringScanCallback : public CrvScanBusCallback {
public:
    explicit ReenteringScanCallback(CorvaneAccessor& accessor) : accessor(accessor) {}
    ResultVoid callback(BusScanInfo info, const std::vector<DeviceId>& found, int32_t) override {
        if (info == BusScanInfo::FoundDevice) {
            // This runs inside scanDevices on the thread that holds the core lock, so the lock has
            // to admit its owner again; otherwise the scan would deadlock here.
            ResultDeviceHandle added = accessor.addDevice(found.back());
            if (!added.hasError()) {
                handles.push_back(added.getResult());
            }
        }
        return ResultVoid();
    }
    // Held by reference, so the accessor must outlive the callback.
    CorvaneAccessor& accessor;
    std::vector<DeviceHandle> handles;
};

TEST_F(AccessorConcurrencyTest, ACallbackMayCallTheAccessorWhileTheScanHoldsTheLock) {
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->scanDevices = {DeviceId(bus, 1, "one"), DeviceId(bus, 2, "two")};
    }
    ReenteringScanCallback callback(*core);
    // A second thread competes for the lock while the scan runs.
    std::thread other([&] {
        for (int i = 0; i < 50; ++i) {
            core->getDeviceIds();
        }
    });
    ResultDeviceIds found = core->scanDevices(bus, &callback);
    // The join comes before the fatal assertion: returning from the test with a joinable thread
    // would terminate the program.
    other.join();
    ASSERT_FALSE(found.hasError());
    EXPECT_EQ(callback.handles.size(), 2u);
    EXPECT_EQ(core->getDeviceIds().getResult().size(), 2u);
}

TEST_F(AccessorConcurrencyTest, LockFreeOperationsAnswerWhileAnotherThreadHoldsTheCoreLock) {
    // Held until the test ends, so an operation in the other thread that needed the lock would
    // block, and the test would hang instead of reporting a failure.
    std::unique_lock<RootAccessorLock> held(core->getCoreLock());
    // The async policy forces a separate thread. A deferred call would run on this one, which owns
    // the lock, and prove nothing.
    auto answers = std::async(std::launch::async, [&] {
        ResultVoid unsupported = core->getProtocolSpecificAccessor(bus);
        SamplerInterface* sampler = &core->getSamplerInterface();
        ProfinetDCP* dcp = &core->getProfinetDCP();
        return unsupported.getErrorCode() == CrvErrorCode::OperationNotSupported && sampler != nullptr &&
               dcp != nullptr;
    });
    EXPECT_TRUE(answers.get());
}

}  // namespace
}  // namespace crv::test
