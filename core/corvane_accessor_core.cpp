#include "core/corvane_accessor_core.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/exit_list.hpp"
#include "common/logger.hpp"
#include "common/process_end.hpp"

#include "common/detail/logging_callback_sink.hpp"
#include "common/network_adapters.hpp"
#include "core/platform/class_factory.hpp"

namespace crv {

namespace {

constexpr uint32_t INDEX_MASK = 0xFFFF;
constexpr uint32_t GENERATION_ONE = 0x10000;

// The next handle of a slot after a removal: generation + 1, where 0 is skipped.
DeviceHandle nextGeneration(DeviceHandle handle) {
    uint32_t generation = (handle.value >> 16) + 1;
    if ((generation & 0xFFFF) == 0) {
        generation = 1;
    }
    DeviceHandle next;
    next.value = ((generation & 0xFFFF) << 16) | (handle.value & INDEX_MASK);
    return next;
}

DeviceHandle handleOf(uint32_t value) {
    DeviceHandle handle;
    handle.value = value;
    return handle;
}

// Whether two ids denote one device; the device number, the cheapest part, is compared first.
bool sameDevice(const DeviceId& a, const DeviceId& b) {
    return a.getDeviceId() == b.getDeviceId() && a.equals(b);
}

// The core's sampler errors use texts of their own for the two checks.
std::string samplerText(const Result& check) {
    switch (check.getErrorCode()) {
    case CrvErrorCode::InvalidArguments: return "The handle of the device is invalid.";
    case CrvErrorCode::InvalidOperation: return "The device is not connected.";
    default: return check.getError();
    }
}

// The host's network-adapter service with an enumerator of its shared snapshot, held for one listing of
// bus hardware. Failing to get either is of no consequence: the plug-ins then read the system themselves.
class AdapterSnapshot {
public:
    explicit AdapterSnapshot(const std::shared_ptr<spdlog::logger>& logger) {
        IUnknown* object = nullptr;
        if (CvGetClassObject(object, IID_INetworkAdapters, logger) != S_OK || object == nullptr) {
            return;
        }
        void* service = nullptr;
        if (object->QueryInterface(IID_INetworkAdapters, &service) == S_OK && service != nullptr) {
            adapters = static_cast<INetworkAdapters*>(service);
        }
        object->Release();
        if (adapters == nullptr) {
            return;
        }
        adapters->SetUseSharedSnapshot(-1);
        if (adapters->Enumerate(&enumerator, 0) != S_OK) {
            enumerator = nullptr;
        }
    }
    ~AdapterSnapshot() {
        if (adapters != nullptr) {
            adapters->Release();
        }
        if (enumerator != nullptr) {
            enumerator->Release();
        }
    }
    AdapterSnapshot(const AdapterSnapshot&) = delete;
    AdapterSnapshot& operator=(const AdapterSnapshot&) = delete;

private:
    INetworkAdapters* adapters = nullptr;
    IEnumNetworkAdapters* enumerator = nullptr;
};

// How often a call that waits for the core lock looks whether the end of the process has begun.
constexpr std::chrono::milliseconds END_LOOK_WHILE_WAITING{20};

// The accessors that have loaded plug-ins, which the exit handler ends.
using LoadedAccessors = ExitList<CorvaneAccessorCore>;

void endLoadedAccessors() {
    LoadedAccessors::forEach([](CorvaneAccessorCore& accessor) { accessor.endOfProcess(); });
}

}  // namespace

// --- ResultDescriptor ---

CorvaneAccessorCore::ResultDescriptor::ResultDescriptor(DeviceRecord* found) : Result(), record(found) {}
CorvaneAccessorCore::ResultDescriptor::ResultDescriptor(const CrvErrorCode& code, uint32_t exCode,
                                                        const std::string& text)
    : Result(code, exCode, text) {}
CorvaneAccessorCore::ResultDescriptor::~ResultDescriptor() = default;

// --- construction ---

CorvaneAccessorCore::CorvaneAccessorCore(std::string folder)
    : profinetDcp(PROFINET_SCAN_TIMEOUT_MS, PROFINET_RESPONSE_TIMEOUT_MS),
      sampler(this),
      logger(cvlog::Logger::getLogger(cvlog::CORVANE_CORE)), pluginFolder(std::move(folder)) {
    deviceTable.reserve(MAX_DEVICES);
    loggingCallbackSink = detail::LoggingCallbackSink::install(logger);
}

CorvaneAccessorCore::~CorvaneAccessorCore() {
    LoadedAccessors::remove(this);
    try {
        forceCloseAll();
    } catch (...) {
    }
    try {
        loggingCallbackSink->detach();
        detail::LoggingCallbackSink::uninstall(logger, loggingCallbackSink);
    } catch (...) {
    }
}

void CorvaneAccessorCore::forceCloseAll() {
    {
        std::lock_guard<RootAccessorLock> lock(coreLock);
        logger->debug("force close all devices");
        try {
            for (size_t i = 0; i < deviceTable.size(); ++i) {
                const DeviceRecord& record = deviceTable[i];
                if (!record.entry) {
                    continue;
                }
                DeviceHandle handle = record.handle;
                if (record.entry->connected) {
                    ResultVoid result = disconnectDevice(handle);
                    if (result.hasError()) {
                        logger->warn("{}", result.getError());
                    }
                }
                removeDevice(handle);
            }
        } catch (const std::exception&) {
            logger->warn("Closing all devices failed");
        }
    }
    logger->debug("force close all bus hardware");
    // Taken out of the list first: a close may deliver a notification that calls back into the accessor.
    std::list<std::shared_ptr<OpenBusHardwareReference>> closing;
    {
        std::lock_guard<RootAccessorLock> lock(coreLock);
        closing.swap(openBusHardware);
    }
    for (auto& bus : closing) {
        auto plugin = pluginManager.findPlugin(bus->busHardwareId());
        if (plugin) {
            plugin->api->closeBusHardware(bus->busHardwareId());
        }
    }
}

std::string CorvaneAccessorCore::getModuleDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&CorvaneAccessorCore::getModuleDirectory), &info) == 0 ||
        info.dli_fname == nullptr) {
        return std::string();
    }
    std::error_code ec;
    std::filesystem::path file = std::filesystem::canonical(info.dli_fname, ec);
    if (ec) {
        file = std::filesystem::path(info.dli_fname);
    }
    return file.parent_path().string();
}

// --- the calls' entry ---

ResultVoid CorvaneAccessorCore::refusedAtEnd() {
    return ResultVoid(CrvErrorCode::OperationAborted, 0, PROCESS_ENDING_TEXT);
}

// The end is looked at before the lock, in short steps while the call waits for it (the end does not
// wake a wait for the lock), and once more when the lock is held: a call that gets the lock after the end
// began lets it go at once, so that no call touches anything once the end has begun.
CorvaneAccessorCore::CallLock::CallLock(const CorvaneAccessorCore& core) {
    if (core.processEnding.load()) {
        return;
    }
    if (!core.coreLock.try_lock()) {
        do {
            if (core.processEnding.load()) {
                return;
            }
        } while (!core.coreLock.try_lock_for(END_LOOK_WHILE_WAITING));
    }
    if (core.processEnding.load()) {
        core.coreLock.unlock();
        return;
    }
    held = &core.coreLock;
}

CorvaneAccessorCore::CallLock::~CallLock() {
    if (held != nullptr) {
        held->unlock();
    }
}

// --- handle checks ---

CorvaneAccessorCore::ResultDescriptor CorvaneAccessorCore::getDeviceDescriptor(DeviceHandle handle) {
    // Every device operation starts here: at the end of the process none reaches a plug-in.
    if (processEnding.load()) {
        const ResultVoid refused = refusedAtEnd();
        return ResultDescriptor(refused.getErrorCode(), refused.getExErrorCode(), refused.getError());
    }
    uint32_t index = handle.value & INDEX_MASK;
    if (index < deviceTable.size()) {
        DeviceRecord& record = deviceTable[index];
        if (record.entry && record.handle.value == handle.value) {
            return ResultDescriptor(&record);
        }
    }
    logger->error("Invalid device handle: {}", handle.toString());
    return ResultDescriptor(CrvErrorCode::InvalidArguments, 0, "Invalid device handle");
}

CorvaneAccessorCore::ResultDescriptor CorvaneAccessorCore::getConnectedDeviceDescriptor(DeviceHandle handle) {
    ResultDescriptor descriptor = getDeviceDescriptor(handle);
    if (descriptor.hasError()) {
        return descriptor;
    }
    const DeviceEntry& entry = *descriptor.getResult()->entry;
    if (!entry.connected) {
        return ResultDescriptor(CrvErrorCode::InvalidOperation, 0,
                                fmt::format("Device {} is not connected", entry.deviceId.toString()));
    }
    return descriptor;
}

CorvaneAccessorCore::DeviceEntry* CorvaneAccessorCore::liveEntry(DeviceHandle handle) {
    uint32_t index = handle.value & INDEX_MASK;
    if (index >= deviceTable.size()) {
        return nullptr;
    }
    DeviceRecord& record = deviceTable[index];
    return record.entry && record.handle.value == handle.value ? &*record.entry : nullptr;
}

// The forwarding calls copy what they need (the plug-in, the plug-in's handle) before the plug-in call and
// touch nothing of the record after it: a notification delivered meanwhile may have removed the device.
template <class R, class F>
R CorvaneAccessorCore::forwardDevice(DeviceHandle handle, bool needsConnection, F&& call) {
    const CallLock lock(*this);
    if (!lock) {
        return R(refusedAtEnd());
    }
    ResultDescriptor descriptor = needsConnection ? getConnectedDeviceDescriptor(handle) : getDeviceDescriptor(handle);
    if (descriptor.hasError()) {
        return R(static_cast<const Result&>(descriptor));
    }
    const DeviceEntry& entry = *descriptor.getResult()->entry;
    std::shared_ptr<IPluginApi> api = entry.busHardware->getPluginApi();
    return call(*api, entry.pluginHandle);
}

template <class R, class F>
R CorvaneAccessorCore::forwardOd(DeviceHandle handle, F&& call) {
    const CallLock lock(*this);
    if (!lock) {
        return R(refusedAtEnd());
    }
    ResultDescriptor descriptor = getConnectedDeviceDescriptor(handle);
    if (descriptor.hasError()) {
        return R(static_cast<const Result&>(descriptor));
    }
    const DeviceEntry& entry = *descriptor.getResult()->entry;
    std::shared_ptr<IPluginOd> od = entry.busHardware->getPluginOd();
    return call(*od, entry.pluginHandle);
}

template <class R, class F>
R CorvaneAccessorCore::forwardFollowingState(DeviceHandle handle, F&& forward) {
    const CallLock lock(*this);
    if (!lock) {
        return R(refusedAtEnd());
    }
    R answer = forward();
    followPluginState(handle);
    return answer;
}

void CorvaneAccessorCore::followPluginState(DeviceHandle handle) {
    DeviceEntry* const live = liveEntry(handle);
    if (live == nullptr || !live->connected || processEnding.load()) {
        return;
    }
    const ResultConnectionState state = live->busHardware->getPluginApi()->getConnectionState(live->pluginHandle);
    if (!state.hasError() && state.getResult() == DeviceConnectionStateInfo::Disconnected) {
        logger->debug("Device {} was disconnected by its plug-in", live->deviceId.toString());
        live->connected = false;
    }
}

// --- logging ---

void CorvaneAccessorCore::setLoggingLevel(LogLevel level) {
    const CallLock lock(*this);
    if (!lock) {
        return;
    }
    logger->info("Setting logging level \"{}\" to Corvane Core.", LogLevelConverter::toString(level));
    auto value = static_cast<int>(level);
    // Values without a level name switch the core logger off.
    logger->set_level(value >= 0 && value <= static_cast<int>(LogLevel::Off) ? static_cast<spdlog::level::level_enum>(value)
                                                                            : spdlog::level::off);
    // A plug-in's meta object installs its callback sink at its first call.
    std::lock_guard<std::mutex> registry(loggingLock);
    pluginManager.setLoggingLevel(level);
}

// The callbacks form one registry: each change is one step under loggingLock (the core lock too for a
// setLoggingCallback, as for every call that takes it), in which the callbacks attached are released and
// the new one attached. The wait for the released ones (for the call of each in progress, and its
// farewell record) follows once both locks are let go: the callback may call the accessor meanwhile,
// even set or unset callbacks, and nothing that it may wait for is held. But for the core lock of an
// outer call (an upload's or a scan's progress callback that sets or unsets one) or the loan of it that
// this thread borrows (a notification under a stop, a callback's call that a set waits for): the wait
// passes it on to the old callback's delivery thread (see root_accessor_lock.hpp).
void CorvaneAccessorCore::setLoggingCallback(CrvLoggingCallback* callback, const LogModule& module) {
    std::vector<std::shared_ptr<detail::LoggingCallbackSink>> released;
    {
        const CallLock lock(*this);
        if (!lock) {
            return;
        }
        std::lock_guard<std::mutex> registry(loggingLock);
        releaseLoggingCallbacks();
        // A null callback is taken as "no callback": the sinks would call through it.
        if (callback != nullptr && module != LogModule::CorvaneCore) {
            pluginManager.setLoggingCallback(callback, module);
        } else if (callback != nullptr) {
            auto level = logger->level();
            loggingCallbackSink->attach(callback, level);
            logger->debug("Sink with log level \"{}\" has been attached to logger \"{}\"",
                          LogLevelConverter::toString(static_cast<LogLevel>(level)), cvlog::CORVANE_CORE);
            pluginManager.unsetLoggingCallback();
        }
        released = detail::LoggingCallbackSink::everySink();
    }
    for (auto const& sink : released) sink->awaitReleased(&coreLock);
}

void CorvaneAccessorCore::unsetLoggingCallback() {
    // Without the core lock: the exit's hook calls it while threads may still hold that lock, and a
    // callback may call it from any thread.
    std::vector<std::shared_ptr<detail::LoggingCallbackSink>> released;
    {
        std::lock_guard<std::mutex> registry(loggingLock);
        releaseLoggingCallbacks();
        released = detail::LoggingCallbackSink::everySink();
    }
    for (auto const& sink : released) sink->awaitReleased(&coreLock);
}

void CorvaneAccessorCore::releaseLoggingCallbacks() {
    if (loggingCallbackSink->attached()) {
        logger->debug("Callback sink removed from logger \"{}\"", cvlog::CORVANE_CORE);
        loggingCallbackSink->release();
    }
    pluginManager.unsetLoggingCallback();
}

// --- bus hardware ---

void CorvaneAccessorCore::loadDllsIfNotLoaded() {
    logger->trace("loadDllsIfNotLoaded");
    if (pluginsLoaded) {
        return;
    }
    std::string folder = pluginFolder.empty() ? getModuleDirectory() : pluginFolder;
    logger->debug("load so/dll from path: {}", folder);
    std::unique_lock<std::mutex> registry(loggingLock);
    size_t const loaded = pluginManager.loadPlugins(folder);
    registry.unlock();
    if (loaded > 0) {
        pluginsLoaded = true;
        // Registered anew after each loading, so that the end runs before the static objects of the
        // plug-ins just loaded are destroyed.
        LoadedAccessors::add(this, &endLoadedAccessors);
    }
}

void CorvaneAccessorCore::endOfProcess(std::chrono::milliseconds wait) {
    if (processEnding.exchange(true)) {
        return;
    }
    processEnd::begin();
    try {
        pluginManager.endOfProcess();
    } catch (...) {
    }
    std::unique_lock<RootAccessorLock> lock(coreLock, std::defer_lock);
    if (!lock.try_lock_for(wait)) {
        endWaitsGivenUp.fetch_add(1);
        processEnd::traceWaitGaveUp("the call in flight inside a plug-in", wait);
        try {
            logger->error("{} ({} ms)", END_WAIT_GAVE_UP_TEXT, wait.count());
        } catch (...) {
        }
        return;
    }
    try {
        stopRunningSamplers();
    } catch (...) {
    }
}

void CorvaneAccessorCore::stopRunningSamplers() {
    // A stop may deliver a notification that removes devices or closes buses: each device is looked at
    // through copies, and the table by index.
    for (size_t i = 0; i < deviceTable.size(); ++i) {
        const DeviceRecord& record = deviceTable[i];
        if (!record.entry || !record.entry->connected) {
            continue;
        }
        const std::shared_ptr<IPluginApi> api = record.entry->busHardware->getPluginApi();
        const DeviceHandle pluginHandle = record.entry->pluginHandle;
        SamplerInterface* pluginSampler = nullptr;
        if (api->getSamplerInterface(pluginSampler, coreLock).hasError() || pluginSampler == nullptr) {
            continue;
        }
        const ResultSamplerState state = pluginSampler->getState(pluginHandle);
        if (!state.hasError() &&
            (state.getResult() == SamplerState::Ready || state.getResult() == SamplerState::Running)) {
            (void)pluginSampler->stop(pluginHandle);
        }
    }
}

std::shared_ptr<OpenBusHardwareReference> CorvaneAccessorCore::findOpenBusHardware(const BusHardwareId& busHwId) const {
    for (const auto& bus : openBusHardware) {
        if (bus->busHardwareId().equals(busHwId)) {
            return bus;
        }
    }
    return nullptr;
}

bool CorvaneAccessorCore::isOpen(const std::shared_ptr<OpenBusHardwareReference>& bus) const {
    return std::find(openBusHardware.begin(), openBusHardware.end(), bus) != openBusHardware.end();
}

ResultBusHwIds CorvaneAccessorCore::listAvailableBusHardware() {
    const CallLock lock(*this);
    if (!lock) {
        return ResultBusHwIds(refusedAtEnd());
    }
    try {
        loadDllsIfNotLoaded();
        // Holding an enumerator of the shared adapter snapshot for the listing makes every plug-in that
        // enumerates network adapters see the same snapshot: the system's table is read once.
        AdapterSnapshot snapshot(logger);
        std::vector<BusHardwareId> ids = pluginManager.getBusHardwareIds();
        return ResultBusHwIds(ids);
    } catch (const std::exception& e) {
        logger->error("{}", e.what());
        return ResultBusHwIds(CrvErrorCode::GeneralError, 0, e.what());
    }
}

ResultVoid CorvaneAccessorCore::openBusHardwareWithProtocol(const BusHardwareId& busHwId,
                                                            const BusHardwareOptions& options) {
    const CallLock lock(*this);
    if (!lock) {
        return refusedAtEnd();
    }
    try {
        loadDllsIfNotLoaded();
    } catch (const std::exception& e) {
        // Loading failed beyond the single plug-in (out of memory, an unreadable folder): no exception
        // leaves the accessor.
        logger->error("{}", e.what());
        return ResultVoid(CrvErrorCode::GeneralError, 0, e.what());
    }
    std::shared_ptr<OpenBusHardwareReference> bus = findOpenBusHardware(busHwId);
    if (bus == nullptr) {
        logger->trace("hardware not open -> opening");
        return openNewBusHardware(busHwId, options);
    }
    if (bus->busHardwareOptions().equals(options)) {
        bus->increment();
        logger->trace("bus hardware {} now at count {}", busHwId.toString(), bus->getCount());
        return ResultVoid();
    }
    std::string text = "BUS already open with different options. Current options: " +
                       bus->busHardwareOptions().toString() + ", given options: " + options.toString();
    logger->error("{}", text);
    return ResultVoid(CrvErrorCode::GeneralError, 0, text);
}

ResultVoid CorvaneAccessorCore::openNewBusHardware(const BusHardwareId& busHwId, const BusHardwareOptions& options) {
    auto plugin = pluginManager.findPlugin(busHwId);
    if (!plugin) {
        logger->error("Plug-in management could not load all necessary classes; Hardware: {}, {}",
                      busHwId.toString(), options.toString());
        return ResultVoid(CrvErrorCode::GeneralError, 0, "The plug-in management failed to load all necessary classes.");
    }
    ResultVoid opened = plugin->api->openBusHardware(busHwId, options);
    if (opened.hasError()) {
        return opened;
    }
    openBusHardware.push_back(
        std::make_shared<OpenBusHardwareReference>(busHwId, options, plugin->api, plugin->meta, plugin->od));
    openBusHardware.back()->increment();
    return ResultVoid();
}

ResultVoid CorvaneAccessorCore::closeBusHardware(const BusHardwareId& busHwId) {
    const CallLock lock(*this);
    if (!lock) {
        return refusedAtEnd();
    }
    const std::shared_ptr<OpenBusHardwareReference> bus = findOpenBusHardware(busHwId);
    if (bus == nullptr) {
        return ResultVoid(CrvErrorCode::GeneralError, 0,
                          "Given bus hardware id " + busHwId.toString() + " is not available.");
    }
    // Every close takes the bus hardware's devices out of the table, also when another opener keeps it open.
    // Each disconnection may deliver a notification that removes devices, adds devices or closes this bus:
    // the bus is held, the table is walked by index, and walked again while a device of the bus was added
    // meanwhile (a bounded number of times; a device added into the table on and on stays).
    constexpr int MAX_SWEEPS = 8;
    for (int sweep = 0; sweep < MAX_SWEEPS && isOpen(bus); ++sweep) {
        bool removedAny = false;
        for (size_t i = 0; i < deviceTable.size(); ++i) {
            const DeviceRecord& record = deviceTable[i];
            if (record.entry && record.entry->busHardware == bus) {
                DeviceHandle handle = record.handle;
                disconnectDevice(handle);
                removeDevice(handle);
                removedAny = true;
            }
        }
        if (!removedAny) {
            break;
        }
    }
    if (!isOpen(bus)) {
        // Closed meanwhile by a notification: the bus is closed, as asked.
        return ResultVoid();
    }
    bus->decrement();
    logger->trace("bus hardware {} now at count {}", busHwId.toString(), bus->getCount());
    if (bus->getCount() != 0) {
        return ResultVoid();
    }
    logger->trace("closing bus hardware");
    // Out of the list before the plug-in closes it: a notification delivered during the close finds it
    // closed, neither closes it again nor adds a device to it.
    openBusHardware.remove(bus);
    std::shared_ptr<IPluginApi> api = bus->getPluginApi();
    ResultVoid closed = api->closeBusHardware(busHwId);
    if (closed.hasError()) {
        logger->debug("Closing hardware {} failed: {}", busHwId.toString(), closed.getError());
    }
    return closed;
}

bool CorvaneAccessorCore::isBusHardwareOpen(const BusHardwareId& busHwId) const {
    // Once the end has begun no bus is there for the application's calls.
    const CallLock lock(*this);
    return lock && findOpenBusHardware(busHwId) != nullptr;
}

ResultVoid CorvaneAccessorCore::setBusState(const BusHardwareId& busHwId, const std::string& state) {
    const CallLock lock(*this);
    if (!lock) {
        return refusedAtEnd();
    }
    std::shared_ptr<OpenBusHardwareReference> bus = findOpenBusHardware(busHwId);
    if (bus == nullptr) {
        return ResultVoid(CrvErrorCode::InvalidOperation, 0,
                          "Given bus hardware id " + busHwId.toString() + " is not available.");
    }
    std::shared_ptr<IPluginApi> api = bus->getPluginApi();
    return api->setBusState(busHwId, state);
}

// --- device table ---

ResultDeviceHandle CorvaneAccessorCore::addDevice(const DeviceId& deviceId) {
    const CallLock lock(*this);
    if (!lock) {
        return ResultDeviceHandle(refusedAtEnd());
    }
    std::optional<size_t> freeIndex;
    for (size_t i = 0; i < deviceTable.size(); ++i) {
        const DeviceRecord& record = deviceTable[i];
        if (record.entry) {
            if (sameDevice(record.entry->deviceId, deviceId)) {
                logger->error("Device {} already exists", deviceId.toString());
                return ResultDeviceHandle(CrvErrorCode::InvalidOperation, 0, "Device already exists");
            }
        } else if (!freeIndex) {
            freeIndex = i;
        }
    }
    if (!freeIndex && deviceTable.size() >= MAX_DEVICES) {
        return ResultDeviceHandle(CrvErrorCode::GeneralError, 0, "Too much devices.");
    }
    std::shared_ptr<OpenBusHardwareReference> bus = findOpenBusHardware(deviceId.getBusHardwareId());
    if (bus == nullptr) {
        logger->error("Bus hardware id not found");
        return ResultDeviceHandle(CrvErrorCode::InvalidArguments, 0, "Bus hardware id not found.");
    }
    std::shared_ptr<IPluginApi> api = bus->getPluginApi();
    ResultDeviceHandle added = api->addDevice(deviceId);
    if (added.hasError()) {
        logger->error("Error getting internal handle");
        return added;
    }
    DeviceRecord* record = nullptr;
    if (freeIndex) {
        record = &deviceTable[*freeIndex];
    } else {
        deviceTable.push_back(DeviceRecord{std::nullopt, handleOf(GENERATION_ONE + static_cast<uint32_t>(deviceTable.size()))});
        record = &deviceTable.back();
    }
    record->entry = DeviceEntry{deviceId, bus,
                                std::make_shared<ObjectDictionaryCore>(DeviceLink{record->handle, &odDeviceAccess}),
                                added.getResult(), false};
    logger->debug("Add Device: {} and return handle {}", deviceId.toString(), record->handle.toString());
    return ResultDeviceHandle(record->handle);
}

ResultVoid CorvaneAccessorCore::removeDevice(DeviceHandle handle) {
    const CallLock lock(*this);
    if (!lock) {
        return refusedAtEnd();
    }
    logger->debug("Remove device with handle {}", handle.toString());
    ResultDescriptor descriptor = getDeviceDescriptor(handle);
    if (descriptor.hasError()) {
        logger->error("Unable to remove device with handle {}. Error is {}", handle.toString(), descriptor.getError());
        return ResultVoid(static_cast<const Result&>(descriptor));
    }
    // Each plug-in call may lend the core lock to a notification in delivery, which may remove this device
    // itself: the device is then gone as asked, and its slot (perhaps another device's by now) is left alone.
    const std::shared_ptr<IPluginApi> api = descriptor.getResult()->entry->busHardware->getPluginApi();
    const DeviceHandle pluginHandle = descriptor.getResult()->entry->pluginHandle;
    if (descriptor.getResult()->entry->connected) {
        api->disconnectDevice(pluginHandle);
        if (liveEntry(handle) == nullptr) {
            return ResultVoid();
        }
    }
    api->removeDevice(pluginHandle);
    if (liveEntry(handle) == nullptr) {
        return ResultVoid();
    }
    DeviceRecord& record = deviceTable[handle.value & INDEX_MASK];
    record.entry.reset();
    record.handle = nextGeneration(record.handle);
    return ResultVoid();
}

ResultDeviceIds CorvaneAccessorCore::getDeviceIds() {
    const CallLock lock(*this);
    if (!lock) {
        return ResultDeviceIds(refusedAtEnd());
    }
    logger->debug("Get DeviceIds");
    std::vector<DeviceId> ids;
    for (const auto& record : deviceTable) {
        if (record.entry) {
            ids.push_back(record.entry->deviceId);
        }
    }
    return ResultDeviceIds(ids);
}

ResultDeviceId CorvaneAccessorCore::getDeviceId(DeviceHandle handle) {
    if (logger->should_log(spdlog::level::debug)) {
        logger->debug("Get DeviceId with handle {}", handle.toString());
    }
    return forwardDevice<ResultDeviceId>(handle, false,
                                         [](IPluginApi& api, DeviceHandle h) { return api.getDeviceId(h); });
}

// --- device operations ---

ResultVoid CorvaneAccessorCore::connectDevice(DeviceHandle handle) {
    const CallLock lock(*this);
    if (!lock) {
        return refusedAtEnd();
    }
    ResultDescriptor descriptor = getDeviceDescriptor(handle);
    if (descriptor.hasError()) {
        return ResultVoid(static_cast<const Result&>(descriptor));
    }
    DeviceEntry& entry = *descriptor.getResult()->entry;
    if (entry.connected) {
        return ResultVoid(CrvErrorCode::GeneralError, 0,
                          fmt::format("Device {} already connected", entry.deviceId.toString()));
    }
    std::shared_ptr<IPluginApi> api = entry.busHardware->getPluginApi();
    ResultVoid connected = api->connectToDevice(entry.pluginHandle);
    // The connection may have lent the core lock to a notification that removed the device.
    DeviceEntry* const live = liveEntry(handle);
    if (live == nullptr) {
        logger->error("Invalid device handle: {}", handle.toString());
        return ResultVoid(CrvErrorCode::InvalidArguments, 0, "Invalid device handle");
    }
    if (connected.hasError()) {
        return connected;
    }
    live->connected = true;
    return ResultVoid();
}

ResultVoid CorvaneAccessorCore::disconnectDevice(DeviceHandle handle) {
    const CallLock lock(*this);
    if (!lock) {
        return refusedAtEnd();
    }
    ResultDescriptor descriptor = getDeviceDescriptor(handle);
    if (descriptor.hasError()) {
        return ResultVoid(static_cast<const Result&>(descriptor));
    }
    DeviceEntry& entry = *descriptor.getResult()->entry;
    if (!entry.connected) {
        return ResultVoid(CrvErrorCode::GeneralError, 0,
                          fmt::format("Device {} already disconnected", entry.deviceId.toString()));
    }
    std::shared_ptr<IPluginApi> api = entry.busHardware->getPluginApi();
    ResultVoid disconnected = api->disconnectDevice(entry.pluginHandle);
    // The disconnection stops the device's sampler and may lend the core lock to a notification in
    // delivery: one that removed the device (or closed its bus) has disconnected it as asked.
    DeviceEntry* const live = liveEntry(handle);
    if (live == nullptr) {
        return ResultVoid();
    }
    live->connected = false;
    return disconnected;
}

#define CRV_FORWARD_API(R, connected, operation)                                                    \
    return forwardDevice<R>(handle, connected,                                                      \
                            [&](IPluginApi& api, DeviceHandle h) { return api.operation(h); })

ResultVoid CorvaneAccessorCore::rebootDevice(DeviceHandle handle) {
    return forwardFollowingState<ResultVoid>(handle, [&] { CRV_FORWARD_API(ResultVoid, true, rebootDevice); });
}
ResultInt CorvaneAccessorCore::getDeviceVendorId(DeviceHandle handle) {
    CRV_FORWARD_API(ResultInt, false, getDeviceVendorId);
}
ResultInt CorvaneAccessorCore::getDeviceProductCode(DeviceHandle handle) {
    CRV_FORWARD_API(ResultInt, false, getDeviceProductCode);
}
ResultString CorvaneAccessorCore::getDeviceName(DeviceHandle handle) {
    CRV_FORWARD_API(ResultString, false, getDeviceName);
}
ResultString CorvaneAccessorCore::getDeviceHardwareVersion(DeviceHandle handle) {
    CRV_FORWARD_API(ResultString, false, getDeviceHardwareVersion);
}
ResultString CorvaneAccessorCore::getDeviceFirmwareBuildId(DeviceHandle handle) {
    CRV_FORWARD_API(ResultString, false, getDeviceFirmwareBuildId);
}
ResultString CorvaneAccessorCore::getDeviceBootloaderBuildId(DeviceHandle handle) {
    CRV_FORWARD_API(ResultString, false, getDeviceBootloaderBuildId);
}
ResultString CorvaneAccessorCore::getDeviceSerialNumber(DeviceHandle handle) {
    CRV_FORWARD_API(ResultString, false, getDeviceSerialNumber);
}
ResultArrayByte CorvaneAccessorCore::getDeviceUid(DeviceHandle handle) {
    CRV_FORWARD_API(ResultArrayByte, false, getDeviceUid);
}
ResultInt CorvaneAccessorCore::getDeviceBootloaderVersion(DeviceHandle handle) {
    CRV_FORWARD_API(ResultInt, false, getDeviceBootloaderVersion);
}
ResultInt CorvaneAccessorCore::getDeviceHardwareGroup(DeviceHandle handle) {
    CRV_FORWARD_API(ResultInt, false, getDeviceHardwareGroup);
}
ResultConnectionState CorvaneAccessorCore::getConnectionState(DeviceHandle handle) {
    CRV_FORWARD_API(ResultConnectionState, false, getConnectionState);
}
ResultConnectionState CorvaneAccessorCore::checkConnectionState(DeviceHandle handle) {
    CRV_FORWARD_API(ResultConnectionState, false, checkConnectionState);
}
ResultString CorvaneAccessorCore::getDeviceState(DeviceHandle handle) {
    CRV_FORWARD_API(ResultString, true, getDeviceState);
}
ResultVoid CorvaneAccessorCore::activateBootloader(DeviceHandle handle) {
    return forwardFollowingState<ResultVoid>(handle, [&] { CRV_FORWARD_API(ResultVoid, true, activateBootloader); });
}

ResultVoid CorvaneAccessorCore::setDeviceState(DeviceHandle handle, const std::string& state) {
    return forwardDevice<ResultVoid>(handle, true,
                                     [&](IPluginApi& api, DeviceHandle h) { return api.setDeviceState(h, state); });
}

ResultVoid CorvaneAccessorCore::sendBootloaderCmdWithoutResponse(DeviceHandle handle,
                                                                 const std::vector<uint8_t>& command,
                                                                 unsigned int timeoutMs, bool waitForExecution) {
    return forwardDevice<ResultVoid>(handle, true, [&](IPluginApi& api, DeviceHandle h) {
        return api.sendBootloaderCmdWithoutResponse(h, command, timeoutMs, waitForExecution);
    });
}

ResultArrayByte CorvaneAccessorCore::sendBootloaderCmd(DeviceHandle handle, const std::vector<uint8_t>& command,
                                                       unsigned int timeoutMs) {
    return forwardDevice<ResultArrayByte>(
        handle, true, [&](IPluginApi& api, DeviceHandle h) { return api.sendBootloaderCmd(h, command, timeoutMs); });
}

ResultDeviceIds CorvaneAccessorCore::scanDevices(const BusHardwareId& busHwId, CrvScanBusCallback* callback) {
    const CallLock lock(*this);
    if (!lock) {
        return ResultDeviceIds(refusedAtEnd());
    }
    std::shared_ptr<OpenBusHardwareReference> bus = findOpenBusHardware(busHwId);
    if (bus == nullptr) {
        return ResultDeviceIds(CrvErrorCode::GeneralError, 0,
                               "Bus hardware with id " + busHwId.toString() + " is not open.");
    }
    try {
        std::shared_ptr<IPluginApi> api = bus->getPluginApi();
        return api->scanDevices(busHwId, callback);
    } catch (const std::exception& e) {
        logger->error("{}", e.what());
        return ResultDeviceIds(CrvErrorCode::GeneralError, 0, e.what());
    }
}

ResultVoid CorvaneAccessorCore::getProtocolSpecificAccessor(const BusHardwareId&) {
    return ResultVoid(CrvErrorCode::OperationNotSupported, 0, "The requested operation is not supported.");
}

// --- object access and uploads ---

ResultInt CorvaneAccessorCore::readNumber(DeviceHandle handle, OdIndex odIndex) {
    return forwardOd<ResultInt>(handle, [&](IPluginOd& od, DeviceHandle h) { return od.readNumber(h, odIndex); });
}

ResultString CorvaneAccessorCore::readString(DeviceHandle handle, OdIndex odIndex) {
    return forwardOd<ResultString>(handle, [&](IPluginOd& od, DeviceHandle h) { return od.readString(h, odIndex); });
}

ResultArrayByte CorvaneAccessorCore::readBytes(DeviceHandle handle, OdIndex odIndex) {
    return forwardOd<ResultArrayByte>(handle,
                                      [&](IPluginOd& od, DeviceHandle h) { return od.readBytes(h, odIndex); });
}

ResultVoid CorvaneAccessorCore::writeNumber(DeviceHandle handle, int64_t value, OdIndex odIndex,
                                            unsigned int bitLength) {
    return forwardOd<ResultVoid>(handle, [&](IPluginOd& od, DeviceHandle h) {
        if (bitLength != 8 && bitLength != 16 && bitLength != 32) {
            return ResultVoid(CrvErrorCode::InvalidArguments, 0, "Invalid bit length");
        }
        // The value must fit the width as a signed or as an unsigned number.
        const int64_t lowest = -(int64_t{1} << (bitLength - 1));
        const int64_t highest = (int64_t{1} << bitLength) - 1;
        if (value < lowest || value > highest) {
            return ResultVoid(CrvErrorCode::InvalidArguments, 0, "Invalid value");
        }
        return od.writeNumber(h, value, odIndex, bitLength);
    });
}

ResultVoid CorvaneAccessorCore::writeBytes(DeviceHandle handle, const std::vector<uint8_t>& data, OdIndex odIndex) {
    return forwardOd<ResultVoid>(handle,
                                 [&](IPluginOd& od, DeviceHandle h) { return od.writeBytes(h, data, odIndex); });
}

ResultArrayInt CorvaneAccessorCore::readNumberArray(DeviceHandle handle, uint16_t index) {
    return forwardOd<ResultArrayInt>(handle,
                                     [&](IPluginOd& od, DeviceHandle h) { return od.readNumberArray(h, index); });
}

ResultVoid CorvaneAccessorCore::uploadFirmware(DeviceHandle handle, const std::vector<uint8_t>& firmware,
                                               CrvDataTransferCallback* callback) {
    return forwardFollowingState<ResultVoid>(handle, [&] {
        return forwardOd<ResultVoid>(handle, [&](IPluginOd& od, DeviceHandle h) {
            return od.firmwareUpload(h, firmware, callback);
        });
    });
}

ResultVoid CorvaneAccessorCore::uploadBootloader(DeviceHandle handle, const std::vector<uint8_t>& bootloader,
                                                 CrvDataTransferCallback* callback) {
    return forwardFollowingState<ResultVoid>(handle, [&] {
        return forwardOd<ResultVoid>(handle, [&](IPluginOd& od, DeviceHandle h) {
            return od.bootloaderUpload(h, bootloader, callback);
        });
    });
}

ResultVoid CorvaneAccessorCore::uploadBootloaderFirmware(DeviceHandle handle, const std::vector<uint8_t>& bootloader,
                                                         const std::vector<uint8_t>& firmware,
                                                         CrvDataTransferCallback* callback) {
    return forwardFollowingState<ResultVoid>(handle, [&] {
        return forwardOd<ResultVoid>(handle, [&](IPluginOd& od, DeviceHandle h) {
            return od.bootloaderFirmwareUpload(h, bootloader, firmware, callback);
        });
    });
}

ResultVoid CorvaneAccessorCore::uploadStrix(DeviceHandle handle, const std::vector<uint8_t>& program,
                                            CrvDataTransferCallback* callback) {
    return forwardFollowingState<ResultVoid>(handle, [&] {
        return forwardOd<ResultVoid>(handle, [&](IPluginOd& od, DeviceHandle h) {
            return od.strixUpload(h, program, callback);
        });
    });
}

namespace {

// Reads an upload image: a regular file only, of at most MAX_UPLOAD_FILE_BYTES. The file is opened
// without blocking and checked before a byte is read, so that a FIFO, a device such as /dev/zero or a
// directory never holds the caller; a file that grows past the limit while it is read is refused too.
// Opening problems answer "Error while opening file {}"; a read failure throws (its text goes into the
// caller's reading message).
class UploadFile {
public:
    explicit UploadFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
    ~UploadFile() {
        if (fd >= 0) ::close(fd);
    }
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;

    bool isRegular(off_t& size) const {
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
        size = info.st_size;
        return true;
    }

    // False when the file holds more than `limit` bytes.
    bool readAll(std::vector<uint8_t>& content, size_t limit, size_t expected) const {
        content.clear();
        content.reserve(std::min(expected, limit));
        uint8_t buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error(std::strerror(errno));
            }
            if (got == 0) return true;
            if (content.size() + static_cast<size_t>(got) > limit) return false;
            content.insert(content.end(), buffer, buffer + got);
        }
    }

private:
    int fd;
};

}  // namespace

ResultVoid CorvaneAccessorCore::readUploadFile(const std::string& path, int32_t fileKind,
                                               CrvDataTransferCallback* callback, bool firmwareWording,
                                               std::vector<uint8_t>& content) {
    try {
        if (callback != nullptr) {
            ResultVoid answer = callback->callback(DataTransferInfo::FileOpen, fileKind);
            if (answer.hasError()) {
                return answer;
            }
        }
        UploadFile file(path);
        off_t size = 0;
        if (!file.isRegular(size)) {
            return ResultVoid(CrvErrorCode::ResourceUnavailable, 0, fmt::format("Error while opening file {}", path));
        }
        const std::string tooLarge =
            fmt::format("File {} is larger than an upload can carry ({} bytes at most)", path, MAX_UPLOAD_FILE_BYTES);
        if (static_cast<uint64_t>(size) > MAX_UPLOAD_FILE_BYTES ||
            !file.readAll(content, MAX_UPLOAD_FILE_BYTES, static_cast<size_t>(size))) {
            content.clear();
            return ResultVoid(CrvErrorCode::ResourceUnavailable, 0, tooLarge);
        }
        return ResultVoid();
    } catch (const std::exception& e) {
        content.clear();
        return ResultVoid(CrvErrorCode::ResourceUnavailable, 0,
                          firmwareWording ? fmt::format("Error {} while reading firmware file {}", e.what(), path)
                                          : fmt::format("Error {} while reading file {}", e.what(), path));
    }
}

// The file variants read their files without the core lock, so that a slow file (a network share, a
// large image) keeps no other caller waiting; the byte variant they end in takes the lock itself. Once
// the end has begun they answer at once, with no report and no file read.

ResultVoid CorvaneAccessorCore::uploadFirmwareFromFile(DeviceHandle handle, const std::string& path,
                                                       CrvDataTransferCallback* callback) {
    if (processEnding.load()) {
        return refusedAtEnd();
    }
    std::vector<uint8_t> image;
    ResultVoid read = readUploadFile(path, 0, callback, true, image);
    if (read.hasError()) {
        return read;
    }
    return uploadFirmware(handle, image, callback);
}

ResultVoid CorvaneAccessorCore::uploadBootloaderFromFile(DeviceHandle handle, const std::string& path,
                                                         CrvDataTransferCallback* callback) {
    if (processEnding.load()) {
        return refusedAtEnd();
    }
    std::vector<uint8_t> image;
    ResultVoid read = readUploadFile(path, 1, callback, false, image);
    if (read.hasError()) {
        return read;
    }
    return uploadBootloader(handle, image, callback);
}

ResultVoid CorvaneAccessorCore::uploadBootloaderFirmwareFromFile(DeviceHandle handle, const std::string& bootloaderPath,
                                                                 const std::string& firmwarePath,
                                                                 CrvDataTransferCallback* callback) {
    if (processEnding.load()) {
        return refusedAtEnd();
    }
    std::vector<uint8_t> firmware;
    ResultVoid read = readUploadFile(firmwarePath, 0, callback, false, firmware);
    if (read.hasError()) {
        return read;
    }
    std::vector<uint8_t> bootloader;
    read = readUploadFile(bootloaderPath, 1, callback, false, bootloader);
    if (read.hasError()) {
        return read;
    }
    return uploadBootloaderFirmware(handle, bootloader, firmware, callback);
}

ResultVoid CorvaneAccessorCore::uploadStrixFromFile(DeviceHandle handle, const std::string& path,
                                                    CrvDataTransferCallback* callback) {
    {
        const CallLock lock(*this);
        if (!lock) {
            return refusedAtEnd();
        }
        ResultDescriptor descriptor = getConnectedDeviceDescriptor(handle);
        if (descriptor.hasError()) {
            return ResultVoid(static_cast<const Result&>(descriptor));
        }
    }
    std::vector<uint8_t> program;
    ResultVoid read = readUploadFile(path, 0, callback, false, program);
    if (read.hasError()) {
        return read;
    }
    return uploadStrix(handle, program, callback);
}

// --- sampler ---

SamplerInterface& CorvaneAccessorCore::getSamplerInterface() {
    return sampler;
}

ProfinetDCP& CorvaneAccessorCore::getProfinetDCP() {
    return profinetDcp;
}

CorvaneAccessorCore::SamplerImplementation::SamplerImplementation(CorvaneAccessorCore* owner) : accessor(owner) {}

namespace {

// Runs one sampler operation: core lock, connected check with the sampler's texts, the plug-in's sampler
// fetched with the core lock, then the call with the plug-in's handle. `fail` builds the operation's
// error result from (text, code, extended code).
template <class R, class Fail, class Call>
R forwardSampler(CorvaneAccessorCore& core, DeviceHandle handle, Fail&& fail, Call&& call) {
    const CorvaneAccessorCore::CallLock lock(core);
    if (!lock) {
        const ResultVoid refused = CorvaneAccessorCore::refusedAtEnd();
        return fail(refused.getError(), refused.getErrorCode(), refused.getExErrorCode());
    }
    auto descriptor = core.getConnectedDeviceDescriptor(handle);
    if (descriptor.hasError()) {
        return fail(samplerText(descriptor), descriptor.getErrorCode(), descriptor.getExErrorCode());
    }
    const auto& entry = *descriptor.getResult()->entry;
    std::shared_ptr<IPluginApi> api = entry.busHardware->getPluginApi();
    SamplerInterface* pluginSampler = nullptr;
    ResultVoid fetched = api->getSamplerInterface(pluginSampler, core.getCoreLock());
    if (fetched.hasError()) {
        return fail(fetched.getError(), fetched.getErrorCode(), fetched.getExErrorCode());
    }
    if (pluginSampler == nullptr) {
        return fail("The plug-in offers no sampler.", CrvErrorCode::GeneralError, 0);
    }
    return call(*pluginSampler, entry.pluginHandle);
}

auto voidFailure = [](const std::string& text, CrvErrorCode code, uint32_t exCode) {
    return ResultVoid(code, exCode, text);
};

}  // namespace

ResultVoid CorvaneAccessorCore::SamplerImplementation::configure(DeviceHandle handle,
                                                                 const SamplerConfiguration& configuration) {
    return forwardSampler<ResultVoid>(*accessor, handle, voidFailure, [&](SamplerInterface& s, DeviceHandle h) {
        return s.configure(h, configuration);
    });
}

ResultVoid CorvaneAccessorCore::SamplerImplementation::start(DeviceHandle handle, SamplerNotify* notify,
                                                             int64_t applicationData) {
    return forwardSampler<ResultVoid>(*accessor, handle, voidFailure, [&](SamplerInterface& s, DeviceHandle h) {
        return s.start(h, notify, applicationData);
    });
}

ResultSampleDataArray CorvaneAccessorCore::SamplerImplementation::getData(DeviceHandle handle) {
    return forwardSampler<ResultSampleDataArray>(
        *accessor, handle,
        [](const std::string& text, CrvErrorCode code, uint32_t exCode) {
            return ResultSampleDataArray(text, code, exCode);
        },
        [&](SamplerInterface& s, DeviceHandle h) { return s.getData(h); });
}

ResultVoid CorvaneAccessorCore::SamplerImplementation::stop(DeviceHandle handle) {
    return forwardSampler<ResultVoid>(*accessor, handle, voidFailure,
                                      [&](SamplerInterface& s, DeviceHandle h) { return s.stop(h); });
}

ResultSamplerState CorvaneAccessorCore::SamplerImplementation::getState(DeviceHandle handle) {
    return forwardSampler<ResultSamplerState>(
        *accessor, handle,
        [](const std::string& text, CrvErrorCode code, uint32_t exCode) {
            return ResultSamplerState(text, code, exCode);
        },
        [&](SamplerInterface& s, DeviceHandle h) { return s.getState(h); });
}

ResultVoid CorvaneAccessorCore::SamplerImplementation::getLastError(DeviceHandle handle) {
    return forwardSampler<ResultVoid>(*accessor, handle, voidFailure,
                                      [&](SamplerInterface& s, DeviceHandle h) { return s.getLastError(h); });
}

}  // namespace crv
