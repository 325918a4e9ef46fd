// A bus plug-in for the core's tests: the real entry layer around a scriptable hardware accessor.
//
// The plug-in that the tests load by default has the entry layer here. Its variants export theirs from
// fake_plugin_variant.cpp, around makeFakeHardwareAccessor() of this source (compiled with FAKE_VARIANT, once
// for all of them).

#include <dlfcn.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "common/exceptions.hpp"
#include "common/export_library.hpp"
#include "common/logger.hpp"
#include "common/process_end.hpp"
#include "core/tests/fake_plugin/fake_hardware_accessor.hpp"
#include "plugin-framework/i_hardware_accessor.hpp"

namespace crv::test {
namespace {

// Made at its first use: a variant's entry objects make the accessor, which writes to the script, while the
// objects of fake_plugin_variant.cpp are made, which may come before those of this source.
FakeScript& theScript() {
    // C++ builds a function-local static once, even when several threads arrive together, so the
    // accessor, the sampler and the exported fakeScript() share this one object.
    static FakeScript instance;
    return instance;
}
// Bound only when this source's own static objects are set up. Code that can run earlier, such as
// the accessor's constructor, has to call theScript() instead of using this name.
FakeScript& script = theScript();

// Runs the step the test set for `operation`, once.
void runDuring(const char* operation) {
    // The step is taken out under the lock but run after its release: std::mutex is not recursive,
    // and a step that calls back into the host may reach another operation here that locks it.
    std::function<void()> step;
    {
        std::lock_guard<std::mutex> lock(script.mutex);
        auto found = script.during.find(operation);
        if (found == script.during.end()) {
            return;
        }
        // Moved out before the erase, which destroys the map entry. Because the entry is gone
        // before the step runs, a step that re-enters the same operation does not start itself
        // again.
        step = std::move(found->second);
        script.during.erase(found);
    }
    step();
}

// Asks the dynamic loader which file holds this very function, so a copy installed under another
// name reports that name. Loaded from a path ending in /libcorvanem_fake.so it gives
// "libcorvanem_fake.so", the name that fakeBus("fake") puts in its id.
std::string ownFileName() {
    Dl_info info{};
    // dladdr answers 0 when the address belongs to no loaded object; the listing then carries
    // "unknown" instead of failing.
    if (dladdr(reinterpret_cast<void*>(&ownFileName), &info) == 0 || info.dli_fname == nullptr) {
        return "unknown";
    }
    return std::filesystem::path(info.dli_fname).filename().string();
}

// Holds no state: the methods go through answer(), which notes the call and looks for a scripted
// failure under a name prefixed with "sampler.". The handle is not looked up in script.devices and
// script.throwing is not consulted here.
class FakeSampler final : public SamplerInterface {
public:
    ResultVoid configure(DeviceHandle handle, const SamplerConfiguration&) override {
        return answer("sampler.configure", handle);
    }
    ResultVoid start(DeviceHandle handle, SamplerNotify* notify, int64_t applicationData) override {
        {
            // Scoped so that the lock is released before answer() takes it again. The arguments
            // are stored first, so they are there for the test even when the start is answered
            // with a failure.
            std::lock_guard<std::mutex> lock(script.mutex);
            script.lastNotify = notify;
            script.lastApplicationData = applicationData;
        }
        return answer("sampler.start", handle);
    }
    ResultSampleDataArray getData(DeviceHandle handle) override {
        // answer() yields a ResultVoid, so an error has to be rebuilt in the type this method
        // returns. These constructors take the text first, while the ResultVoid made in answer()
        // takes the code first.
        ResultVoid r = answer("sampler.getData", handle);
        if (r.hasError()) {
            return ResultSampleDataArray(r.getError(), r.getErrorCode(), r.getExErrorCode());
        }
        // Success gives exactly one sample, with iteration number 1, whether or not start() was
        // called before.
        SampleData data;
        data.iterationNumber = 1;
        return ResultSampleDataArray(std::vector<SampleData>{data});
    }
    ResultVoid stop(DeviceHandle handle) override { return answer("sampler.stop", handle); }
    ResultSamplerState getState(DeviceHandle handle) override {
        ResultVoid r = answer("sampler.getState", handle);
        if (r.hasError()) {
            return ResultSamplerState(r.getError(), r.getErrorCode(), r.getExErrorCode());
        }
        // Running is a fixed answer; start() and stop() do not change it.
        return ResultSamplerState(SamplerState::Running);
    }
    ResultVoid getLastError(DeviceHandle handle) override { return answer("sampler.getLastError", handle); }

private:
    // Takes script.mutex itself, so callers must not hold it. The call is recorded before the
    // failure lookup, so failed calls count too.
    ResultVoid answer(const char* operation, DeviceHandle handle) {
        std::lock_guard<std::mutex> lock(script.mutex);
        script.calls.push_back(operation);
        script.handles.push_back(handle.value);
        auto failure = script.failures.find(operation);
        if (failure != script.failures.end()) {
            return ResultVoid(failure->second.code, failure->second.exCode, failure->second.text);
        }
        return ResultVoid();
    }
};

// One object for the whole library, handed out as a plain pointer by getSamplerInterface(). It
// lives until the library is unloaded, so the pointer must not be used after that.
FakeSampler sampler;

// Everything a test can set or inspect lives in the script, not in this object. The private
// helpers fall into two groups: record(), scripted() and check() expect script.mutex to be held,
// while plain(), value(), text(), number(), bytes(), remember() and upload() take it themselves
// and would deadlock under a caller's lock.
class FakeHardwareAccessor final : public IHardwareAccessor {
public:
    FakeHardwareAccessor() {
        logger = cvlog::Logger::getLogger(cvlog::CORVANE_TEST);
        FakeScript& made = theScript();
        std::lock_guard<std::mutex> lock(made.mutex);
        // Building an accessor overwrites the offered list, so a test that wants other ids must
        // set them after the plug-in has made its accessor.
        made.busHardwareIds = {BusHardwareId("Fake Bus", "FAKE PROTOCOL", ownFileName(), "fake bus")};
    }

    ResultBusHwIds getBusHardwareIds() const override {
        std::lock_guard<std::mutex> lock(script.mutex);
        record("getBusHardwareIds", 0);
        // This failure comes before the per-operation ones and before a scripted throw.
        // FakeScript::reset() does not clear it, unlike an entry in failures.
        if (script.listingFailure) {
            return ResultBusHwIds(script.listingFailure->code, script.listingFailure->exCode,
                                  script.listingFailure->text);
        }
        if (auto failure = scripted<ResultBusHwIds>("getBusHardwareIds")) {
            return *failure;
        }
        return ResultBusHwIds(script.busHardwareIds);
    }

    ResultVoid openBusHardware(const BusHardwareId& id, const BusHardwareOptions& options) override {
        std::lock_guard<std::mutex> lock(script.mutex);
        record("openBusHardware", 0);
        // Kept before the scripted answer, so a test can see the options of a refused open as
        // well. The bus joins openBuses only on success, and opening it twice adds it twice.
        script.lastOptions = options;
        if (auto failure = scripted<ResultVoid>("openBusHardware")) {
            return *failure;
        }
        script.openBuses.push_back(id);
        return ResultVoid();
    }

    ResultVoid closeBusHardware(const BusHardwareId& id) override {
        // Must come before the lock, since runDuring() locks the same mutex and the step runs
        // without it.
        runDuring("closeBusHardware");
        std::lock_guard<std::mutex> lock(script.mutex);
        record("closeBusHardware", 0);
        // Removes the first match only, and leaves the loop at once because the erase invalidates
        // the iterator. A bus that is not open is not treated as an error.
        for (auto it = script.openBuses.begin(); it != script.openBuses.end(); ++it) {
            if (it->equals(id)) {
                script.openBuses.erase(it);
                break;
            }
        }
        // Checked after the removal, so a scripted failure or throw still leaves the bus closed in
        // the plug-in. removeDevice() works the other way round and keeps the device on failure.
        if (auto failure = scripted<ResultVoid>("closeBusHardware")) {
            return *failure;
        }
        return ResultVoid();
    }

    ResultVoid setBusState(const BusHardwareId&, const std::string& state) override {
        std::lock_guard<std::mutex> lock(script.mutex);
        record("setBusState", 0);
        // The same field also receives the state from setDeviceState(), so it holds whichever was
        // set last.
        script.lastState = state;
        if (auto failure = scripted<ResultVoid>("setBusState")) {
            return *failure;
        }
        return ResultVoid();
    }

    ResultDeviceHandle addDevice(const DeviceId& id) override {
        std::lock_guard<std::mutex> lock(script.mutex);
        record("addDevice", 0);
        if (auto failure = scripted<ResultDeviceHandle>("addDevice")) {
            return *failure;
        }
        // Handles count up from nextHandle: the first device gets 1000, the next 1001. Removal
        // does not give a number back, so a stale handle is not mistaken for a newer device. A
        // scripted failure returns above and uses no number.
        DeviceHandle handle(script.nextHandle++);
        script.devices.emplace(handle.value, id);
        return ResultDeviceHandle(handle);
    }

    ResultVoid removeDevice(DeviceHandle handle) override {
        runDuring("removeDevice");
        std::lock_guard<std::mutex> lock(script.mutex);
        // A scripted failure or an unknown handle returns before the erase, so the device stays as
        // it was.
        auto checked = check<ResultVoid>("removeDevice", handle);
        if (checked) {
            return *checked;
        }
        script.devices.erase(handle.value);
        return ResultVoid();
    }

    ResultDeviceId getDeviceId(DeviceHandle handle) override {
        std::lock_guard<std::mutex> lock(script.mutex);
        if (auto checked = check<ResultDeviceId>("getDeviceId", handle)) {
            return *checked;
        }
        // at() cannot throw here: check() found the handle under the same lock.
        return ResultDeviceId(script.devices.at(handle.value));
    }

    ResultVoid connectToDevice(DeviceHandle h) override { return plain<ResultVoid>("connectToDevice", h); }
    ResultVoid disconnectDevice(DeviceHandle h) override {
        // Runs ahead of the handle check, so the step is used up even when the handle turns out to
        // be unknown. plain() locks afterwards.
        runDuring("disconnectDevice");
        return plain<ResultVoid>("disconnectDevice", h);
    }
    ResultVoid rebootDevice(DeviceHandle h) override { return plain<ResultVoid>("rebootDevice", h); }
    ResultConnectionState getConnectionState(DeviceHandle h) override {
        // Copied in a lock of its own because value() locks again. Connecting or disconnecting
        // does not alter this state; only the test does.
        DeviceConnectionStateInfo state;
        {
            std::lock_guard<std::mutex> lock(script.mutex);
            state = script.connectionState;
        }
        return value<ResultConnectionState>("getConnectionState", h, state);
    }
    ResultConnectionState checkConnectionState(DeviceHandle h) override {
        // Unlike getConnectionState(), this does not look at script.connectionState.
        return value<ResultConnectionState>("checkConnectionState", h, DeviceConnectionStateInfo::Connected);
    }
    // number() is evaluated, and its lock released, before value() is entered, so the two locks do
    // not nest. The numeric getters share one scripted value; the recorded operation name tells
    // them apart.
    ResultInt getDeviceVendorId(DeviceHandle h) override { return value<ResultInt>("getDeviceVendorId", h, number()); }
    ResultInt getDeviceProductCode(DeviceHandle h) override {
        return value<ResultInt>("getDeviceProductCode", h, number());
    }
    ResultString getDeviceName(DeviceHandle h) override { return text("getDeviceName", h); }
    ResultString getDeviceHardwareVersion(DeviceHandle h) override { return text("getDeviceHardwareVersion", h); }
    ResultString getDeviceFirmwareBuildId(DeviceHandle h) override { return text("getDeviceFirmwareBuildId", h); }
    ResultString getDeviceBootloaderBuildId(DeviceHandle h) override { return text("getDeviceBootloaderBuildId", h); }
    ResultString getDeviceSerialNumber(DeviceHandle h) override { return text("getDeviceSerialNumber", h); }
    ResultArrayByte getDeviceUid(DeviceHandle h) override { return value<ResultArrayByte>("getDeviceUid", h, bytes()); }
    ResultInt getDeviceBootloaderVersion(DeviceHandle h) override {
        return value<ResultInt>("getDeviceBootloaderVersion", h, number());
    }
    ResultInt getDeviceHardwareGroup(DeviceHandle h) override {
        return value<ResultInt>("getDeviceHardwareGroup", h, number());
    }
    ResultString getDeviceState(DeviceHandle h) override { return text("getDeviceState", h); }
    ResultVoid setDeviceState(DeviceHandle h, const std::string& state) override {
        {
            std::lock_guard<std::mutex> lock(script.mutex);
            script.lastState = state;
        }
        return plain<ResultVoid>("setDeviceState", h);
    }

    ResultDeviceIds scanDevices(const BusHardwareId&, CrvScanBusCallback* callback) override {
        std::vector<DeviceId> toReport;
        bool untilEnd = false;
        {
            // Held only while the script is read. The reports and the wait below run unlocked, so
            // a callback may call back into the plug-in and the test may change the script
            // meanwhile.
            std::lock_guard<std::mutex> lock(script.mutex);
            record("scanDevices", 0);
            if (auto failure = scripted<ResultDeviceIds>("scanDevices")) {
                return *failure;
            }
            toReport = script.scanDevices;
            untilEnd = script.scanUntilEnd;
        }
        std::vector<DeviceId> found;
        // An empty optional means carry on; a filled one is the result the scan must return at
        // once. Without a callback the scan runs through silently.
        auto report = [&](BusScanInfo info, int32_t data) -> std::optional<ResultDeviceIds> {
            if (callback == nullptr) {
                return std::nullopt;
            }
            ResultVoid answer = callback->callback(info, found, data);
            // An error answered to Finished is ignored, as there is nothing left to stop.
            if (answer.hasError() && info != BusScanInfo::Finished) {
                return ResultDeviceIds(answer);
            }
            return std::nullopt;
        };
        if (auto stop = report(BusScanInfo::Start, 0)) {
            return *stop;
        }
        if (untilEnd) {
            // Polls about once a millisecond, 30000 times at most. If the end has not begun by
            // then, the scan goes on to report its devices as usual.
            for (int i = 0; i < 30000 && !processEnd::begun(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (processEnd::begun()) {
                return ResultDeviceIds(processEnd::stopped());
            }
        }
        for (size_t i = 0; i < toReport.size(); ++i) {
            // Added before the report, so the list passed to the callback already contains the new
            // device.
            found.push_back(toReport[i]);
            if (auto stop = report(BusScanInfo::FoundDevice, 0)) {
                return *stop;
            }
            // Integer percentage of the devices reported: three devices give 33, 66 and 100. With
            // no devices the loop body is not entered, so there is no division by zero and only
            // Start and Finished are sent.
            if (auto stop = report(BusScanInfo::Progress, static_cast<int32_t>((i + 1) * 100 / toReport.size()))) {
                return *stop;
            }
        }
        report(BusScanInfo::Finished, 0);
        return ResultDeviceIds(found);
    }

    ResultVoid getSamplerInterface(SamplerInterface*& samplerInterface, RootAccessorLock& lock) override {
        std::lock_guard<std::mutex> guard(script.mutex);
        record("getSamplerInterface", 0);
        // Compares addresses, not contents: the host must pass the very same lock object in later
        // calls. A different one is refused before any scripted answer is considered, and
        // FakeScript::reset() does not forget the first.
        if (script.samplerLock != nullptr && script.samplerLock != &lock) {
            samplerInterface = nullptr;
            return ResultVoid(CrvErrorCode::InvalidArguments, 0, "Invalid lock reference.");
        }
        script.samplerLock = &lock;
        if (auto failure = scripted<ResultVoid>("getSamplerInterface")) {
            // An answered error also sets the pointer to null, so the caller cannot go on with an
            // old one. A scripted throw leaves it untouched.
            samplerInterface = nullptr;
            return *failure;
        }
        samplerInterface = &sampler;
        return ResultVoid();
    }

    ResultVoid activateBootloader(DeviceHandle h) override { return plain<ResultVoid>("activateBootloader", h); }
    ResultVoid sendBootloaderCmdWithoutResponse(DeviceHandle h, const std::vector<uint8_t>& command, uint32_t timeoutMs,
                                                bool wait) override {
        {
            // Stored before plain() checks the handle, so the arguments of a refused call are
            // visible too.
            std::lock_guard<std::mutex> lock(script.mutex);
            script.lastCommand = command;
            script.lastTimeoutMs = timeoutMs;
            script.lastWait = wait;
        }
        return plain<ResultVoid>("sendBootloaderCmdWithoutResponse", h);
    }
    ResultArrayByte sendBootloaderCmd(DeviceHandle h, const std::vector<uint8_t>& command,
                                      uint32_t timeoutMs) override {
        {
            std::lock_guard<std::mutex> lock(script.mutex);
            // lastWait is not written here and keeps the value from an earlier
            // sendBootloaderCmdWithoutResponse().
            script.lastCommand = command;
            script.lastTimeoutMs = timeoutMs;
        }
        return value<ResultArrayByte>("sendBootloaderCmd", h, bytes());
    }

    ResultInt readNumber(DeviceHandle h, OdIndex index) override {
        // Remembered before the handle check, so a refused read also updates the last index. The
        // value returned does not depend on the index.
        remember(index);
        return value<ResultInt>("readNumber", h, number());
    }
    ResultString readString(DeviceHandle h, OdIndex index) override {
        remember(index);
        return text("readString", h);
    }
    ResultArrayByte readBytes(DeviceHandle h, OdIndex index) override {
        remember(index);
        return value<ResultArrayByte>("readBytes", h, bytes());
    }
    ResultVoid writeNumber(DeviceHandle h, int64_t v, OdIndex index, uint32_t bitLength) override {
        remember(index);
        {
            std::lock_guard<std::mutex> lock(script.mutex);
            // The bit length is only noted; the value is kept in full and not cut to that width.
            script.lastValue = v;
            script.lastBitLength = bitLength;
        }
        return plain<ResultVoid>("writeNumber", h);
    }
    ResultVoid writeBytes(DeviceHandle h, const std::vector<uint8_t>& data, OdIndex index) override {
        remember(index);
        {
            std::lock_guard<std::mutex> lock(script.mutex);
            // Uploads store their image in the same field, so a test should look at it before the
            // next write or upload.
            script.lastImage = data;
        }
        return plain<ResultVoid>("writeBytes", h);
    }
    ResultArrayInt readNumberArray(DeviceHandle h, uint16_t index) override {
        {
            std::lock_guard<std::mutex> lock(script.mutex);
            // Only the index is set, as the call has no subindex; lastSubIndex still belongs to an
            // earlier access.
            script.lastIndex = index;
        }
        std::vector<int64_t> numbers;
        {
            std::lock_guard<std::mutex> lock(script.mutex);
            numbers = script.numbers;
        }
        return value<ResultArrayInt>("readNumberArray", h, numbers);
    }

    ResultVoid firmwareUpload(DeviceHandle h, const std::vector<uint8_t>& image, CrvDataTransferCallback* cb) override {
        // The empty bootloader argument clears lastBootloaderImage, so no image from an earlier
        // upload is left to mislead a test.
        return upload("firmwareUpload", h, {}, image, cb);
    }
    ResultVoid bootloaderUpload(DeviceHandle h, const std::vector<uint8_t>& image,
                                CrvDataTransferCallback* cb) override {
        return upload("bootloaderUpload", h, image, {}, cb);
    }
    ResultVoid bootloaderFirmwareUpload(DeviceHandle h, const std::vector<uint8_t>& bootloader,
                                        const std::vector<uint8_t>& firmware, CrvDataTransferCallback* cb) override {
        return upload("bootloaderFirmwareUpload", h, bootloader, firmware, cb);
    }
    ResultVoid strixUpload(DeviceHandle h, const std::vector<uint8_t>& program, CrvDataTransferCallback* cb) override {
        // The program ends up in lastImage just as firmware does; the recorded operation name is
        // what distinguishes the two.
        return upload("strixUpload", h, {}, program, cb);
    }

private:
    // Callers hold script.mutex.
    static void record(const char* operation, uint32_t handle) {
        // Both lists grow together, so calls[i] and handles[i] describe the same call.
        if (script.recording) {
            script.calls.push_back(operation);
            script.handles.push_back(handle);
        }
    }

    // An empty result tells the caller to do its normal work. A throw takes precedence over a
    // failure, and the caller's lock_guard releases the mutex as the exception passes. Entries are
    // not used up: they apply to later calls until the test removes them.
    template <class R>
    static std::optional<R> scripted(const std::string& operation) {
        if (script.throwing.count(operation) != 0) {
            // One kind applies to all the operations listed in throwing.
            switch (script.throwKind) {
            case FakeScript::Throw::Standard: throw std::runtime_error("fake " + operation + " threw");
            case FakeScript::Throw::Ostrel: throw ProtocolException("fake " + operation + " threw");
            case FakeScript::Throw::NonStandard: throw 17;
            }
        }
        auto failure = script.failures.find(operation);
        if (failure != script.failures.end()) {
            return R(failure->second.code, failure->second.exCode, failure->second.text);
        }
        return std::nullopt;
    }

    // The plug-in side's handle check, then the scripted answer.
    template <class R>
    static std::optional<R> check(const char* operation, DeviceHandle handle) {
        // Recorded first, so calls with an unknown handle appear in the record as well. Such a
        // handle is refused before any scripted failure or throw is looked at.
        record(operation, handle.value);
        if (script.devices.count(handle.value) == 0) {
            return R(CrvErrorCode::InvalidArguments, 0, "Invalid device handle");
        }
        return scripted<R>(operation);
    }

    template <class R>
    R plain(const char* operation, DeviceHandle handle) {
        std::lock_guard<std::mutex> lock(script.mutex);
        if (auto checked = check<R>(operation, handle)) {
            return *checked;
        }
        // A default-constructed result means success.
        return R();
    }

    // `v` must be the caller's own copy, taken before this call, since the script's fields may be
    // read only under the lock.
    template <class R, class V>
    R value(const char* operation, DeviceHandle handle, const V& v) {
        std::lock_guard<std::mutex> lock(script.mutex);
        if (auto checked = check<R>(operation, handle)) {
            return *checked;
        }
        return R(v);
    }

    ResultString text(const char* operation, DeviceHandle handle) {
        // The copy is made in an inner scope so that its lock has ended when the next one is
        // taken; locking twice in one scope would deadlock.
        std::string t;
        {
            std::lock_guard<std::mutex> lock(script.mutex);
            t = script.text;
        }
        std::lock_guard<std::mutex> lock(script.mutex);
        if (auto checked = check<ResultString>(operation, handle)) {
            return *checked;
        }
        return ResultString(t, false);
    }

    static int64_t number() {
        std::lock_guard<std::mutex> lock(script.mutex);
        return script.number;
    }
    static std::vector<uint8_t> bytes() {
        std::lock_guard<std::mutex> lock(script.mutex);
        return script.bytes;
    }
    static void remember(OdIndex index) {
        std::lock_guard<std::mutex> lock(script.mutex);
        script.lastIndex = index.getIndex();
        script.lastSubIndex = index.getSubIndex();
    }

    ResultVoid upload(const char* operation, DeviceHandle handle, const std::vector<uint8_t>& bootloader,
                      const std::vector<uint8_t>& image, CrvDataTransferCallback* callback) {
        int steps = 0;
        {
            // Covers the check and the copying only; it has to be released before the reports,
            // whose callback may re-enter the plug-in. A refused upload leaves the last images
            // unchanged, in contrast to writeBytes().
            std::lock_guard<std::mutex> lock(script.mutex);
            if (auto checked = check<ResultVoid>(operation, handle)) {
                return *checked;
            }
            script.lastBootloaderImage = bootloader;
            script.lastImage = image;
            steps = script.uploadProgressSteps;
        }
        auto report = [&](DataTransferInfo info, int32_t data) {
            {
                std::lock_guard<std::mutex> lock(script.mutex);
                // Noted before the callback is asked, so uploadReports also holds the report at
                // which the callback stopped the upload.
                script.uploadReports.push_back(info);
            }
            return callback != nullptr ? callback->callback(info, data) : ResultVoid();
        };
        ResultVoid answer = report(DataTransferInfo::Init, 0);
        if (answer.hasError()) {
            return answer;
        }
        for (int i = 1; i <= steps; ++i) {
            // Two steps report 50 and 100, three report 33, 66 and 100. With zero steps the loop
            // is skipped, so the division is not reached and Init is followed directly by
            // Finished.
            answer = report(DataTransferInfo::Progress, i * 100 / steps);
            if (answer.hasError()) {
                return answer;
            }
        }
        // The answer is dropped: the upload counts as done, and an error from the callback no
        // longer changes the result.
        report(DataTransferInfo::Finished, 0);
        return ResultVoid();
    }
};

}  // namespace

#ifdef FAKE_VARIANT
// The class sits in an unnamed namespace, so other sources can build it only through this
// function. Accessors made by further calls share the one script of the library.
std::shared_ptr<IHardwareAccessor> makeFakeHardwareAccessor() {
    return std::make_shared<FakeHardwareAccessor>();
}
#endif

}  // namespace crv::test

// C linkage keeps the exported name equal to FAKE_SCRIPT_SYMBOL. The lookup goes by name alone, so
// the signature must be kept in step with FakeScriptFunction by hand. The pointer is good only
// while the library stays loaded, which ScriptHandle ensures by holding the library.
extern "C" CORVANE_EXPORT crv::test::FakeScript* fakeScript() {
    return &crv::test::theScript();
}

#ifndef FAKE_VARIANT
// Left out when FAKE_VARIANT is defined, since a variant exports its own entry layer and the two
// would clash in one library.
CORVANE_PLUGIN_ENTRY(crv::test::FakeHardwareAccessor, hardwareAccessor, cvlog::CORVANE_TEST,
                     crv::LogModule::CorvaneModbus, "FAKE PROTOCOL", "Fake Bus, Other Fake Bus", "Not implemented yet")
#endif
