#pragma once

// A scriptable hardware accessor for the core's tests. It is built into small test plug-ins together with
// the real entry layer; the test reaches the plug-in's script through the exported function "fakeScript".

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/plugin_api_meta.hpp"

namespace crv::test {

// An error that an operation answers instead of doing its work.
struct FakeFailure {
    CrvErrorCode code = CrvErrorCode::GeneralError;
    uint32_t exCode = 0;
    std::string text;
};

// What the fake plug-in answers, and what it was asked. The test and the plug-in share this object; both
// take `mutex` around every access.
struct FakeScript {
    std::mutex mutex;

    // Listing: the ids offered, or a failure.
    std::vector<BusHardwareId> busHardwareIds;
    std::optional<FakeFailure> listingFailure;

    // Per operation name ("readNumber", "openBusHardware", ...): a failure to answer, or an exception to
    // throw: "fake <operation> threw" as a standard exception, as a ProtocolException, or an int.
    enum class Throw { Standard, Ostrel, NonStandard };
    std::map<std::string, FakeFailure> failures;
    std::set<std::string> throwing;
    Throw throwKind = Throw::Standard;

    // Values of the reads and identity getters.
    int64_t number = 42;
    std::string text = "fake text";
    std::vector<uint8_t> bytes{1, 2, 3};
    std::vector<int64_t> numbers{7, 8, 9};

    // What getConnectionState answers: a drive that an upload or a reboot left away is Disconnected.
    DeviceConnectionStateInfo connectionState = DeviceConnectionStateInfo::Connected;

    // Bus scan: the devices reported one by one; uploads: the number of Progress reports.
    std::vector<DeviceId> scanDevices;
    // Whether the scan, once it has reported its start, stays inside until the plug-in's end begins and
    // then answers as work stopped by the end (at most 30 s: a guard against a hang only).
    bool scanUntilEnd = false;
    int uploadProgressSteps = 2;

    // Record of the calls: operation names in call order (when `recording`), plus the last arguments.
    bool recording = true;
    std::vector<std::string> calls;
    std::vector<uint32_t> handles;  // the plug-in handle of each recorded device call (0 for others)
    int64_t lastValue = 0;
    uint32_t lastBitLength = 0;
    uint16_t lastIndex = 0;
    uint8_t lastSubIndex = 0;
    std::string lastState;
    std::vector<uint8_t> lastImage;
    std::vector<uint8_t> lastBootloaderImage;
    std::vector<uint8_t> lastCommand;
    uint32_t lastTimeoutMs = 0;
    bool lastWait = false;
    BusHardwareOptions lastOptions;
    std::vector<DataTransferInfo> uploadReports;
    int64_t lastApplicationData = 0;
    SamplerNotify* lastNotify = nullptr;

    // Bus hardware open in the plug-in, and the plug-in's devices (handle to id).
    std::vector<BusHardwareId> openBuses;
    std::map<uint32_t, DeviceId> devices;
    uint32_t nextHandle = 1000;

    // The lock that the first getSamplerInterface handed over.
    RootAccessorLock* samplerLock = nullptr;

    // Per operation ("disconnectDevice", "removeDevice", "closeBusHardware"): a step that runs once inside
    // the next such call, before it does its work and without `mutex`, as a sampler's notification runs
    // while the call waits for it with the host's lock lent; the step may call back into the host.
    std::map<std::string, std::function<void()>> during;

    size_t count(const std::string& operation) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto& call : calls) {
            n += call == operation ? 1 : 0;
        }
        return n;
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        calls.clear();
        handles.clear();
        failures.clear();
        throwing.clear();
    }
};

// The name of the exported function that hands the script to the test.
inline constexpr char FAKE_SCRIPT_SYMBOL[] = "fakeScript";
using FakeScriptFunction = FakeScript*();

}  // namespace crv::test
