#pragma once

// The process-wide accessor: loads the bus plug-ins, keeps the open bus hardware and the device table
// under the core lock and forwards every device operation to the plug-in that serves the device.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/plugin_api_meta.hpp"
#include "core/corvane_accessor.hpp"
#include "core/od/object_dictionary_core.hpp"
#include "core/od/od_device_access.hpp"
#include "core/od/od_library_core.hpp"
#include "core/open_bus_hardware_reference.hpp"
#include "core/plugin_manager.hpp"
#include "core/profinet/profinet_dcp_impl.hpp"

namespace crv {

namespace detail {
class LoggingCallbackSink;
}

class CorvaneAccessorCore : public CorvaneAccessorEx {
public:
    // Most records the device table holds.
    static constexpr uint32_t MAX_DEVICES = 0x4000;
    // Time-outs of the Profinet DCP service, in milliseconds.
    static constexpr uint32_t PROFINET_SCAN_TIMEOUT_MS = 2000;
    static constexpr uint32_t PROFINET_RESPONSE_TIMEOUT_MS = 1000;

    // One slot of the device table.
    struct DeviceEntry {
        DeviceId deviceId;
        // The open bus hardware that serves the device; shared with the open list, and held by a call over
        // the plug-in's work, so that it outlives a close made meanwhile.
        std::shared_ptr<OpenBusHardwareReference> busHardware;
        // The device's own dictionary, linked to the device. Shared: the application may still hold a
        // dictionary that the device has replaced, or that of a removed device.
        std::shared_ptr<ObjectDictionaryCore> objectDictionary;
        DeviceHandle pluginHandle;
        bool connected = false;
    };
    struct DeviceRecord {
        std::optional<DeviceEntry> entry;
        DeviceHandle handle;
    };

    // A handle check's answer: the record found, or an error and no record.
    class ResultDescriptor : public Result {
    public:
        explicit ResultDescriptor(DeviceRecord* record);
        ResultDescriptor(const CrvErrorCode& code, uint32_t exCode, const std::string& text);
        ~ResultDescriptor() override;
        DeviceRecord* getResult() const { return record; }

    private:
        DeviceRecord* record = nullptr;
    };

    // The core's sampler: forwards every call to the sampler of the device's plug-in.
    class SamplerImplementation : public SamplerInterface {
    public:
        explicit SamplerImplementation(CorvaneAccessorCore* accessor);
        ResultVoid configure(DeviceHandle handle, const SamplerConfiguration& configuration) override;
        ResultVoid start(DeviceHandle handle, SamplerNotify* notify, int64_t applicationData) override;
        ResultSampleDataArray getData(DeviceHandle handle) override;
        ResultVoid stop(DeviceHandle handle) override;
        ResultSamplerState getState(DeviceHandle handle) override;
        ResultVoid getLastError(DeviceHandle handle) override;

    private:
        CorvaneAccessorCore* accessor;
    };

    // How each of the application's calls takes the core lock. Once the end of the process has begun it
    // takes none and the call answers at once (refusedAtEnd; a call without an answer does nothing): a call
    // that the end gave up waiting for, whose progress callback may never return, may hold the lock for
    // good. A call that waits for the lock as the end begins gives its wait up too. Only the end itself and
    // the accessor's destruction take the lock otherwise.
    class CallLock {
    public:
        explicit CallLock(const CorvaneAccessorCore& core);
        ~CallLock();
        CallLock(const CallLock&) = delete;
        CallLock& operator=(const CallLock&) = delete;
        // Whether the call holds the lock: false once the end has begun.
        explicit operator bool() const { return held != nullptr; }

    private:
        RootAccessorLock* held = nullptr;
    };

    // pluginFolder: where the plug-ins are looked for; empty means the folder of the core's own file.
    explicit CorvaneAccessorCore(std::string pluginFolder = {});
    ~CorvaneAccessorCore() override;
    CorvaneAccessorCore(const CorvaneAccessorCore&) = delete;
    CorvaneAccessorCore& operator=(const CorvaneAccessorCore&) = delete;

    void setLoggingLevel(LogLevel level) override;
    void setLoggingCallback(CrvLoggingCallback* callback, const LogModule& module) override;
    void unsetLoggingCallback() override;

    ResultBusHwIds listAvailableBusHardware() override;
    ResultVoid openBusHardwareWithProtocol(const BusHardwareId& busHwId, const BusHardwareOptions& options) override;
    ResultVoid closeBusHardware(const BusHardwareId& busHwId) override;
    ResultVoid setBusState(const BusHardwareId& busHwId, const std::string& state) override;

    ResultDeviceHandle addDevice(const DeviceId& deviceId) override;
    ResultVoid removeDevice(DeviceHandle handle) override;
    ResultDeviceId getDeviceId(DeviceHandle handle) override;
    ResultDeviceIds getDeviceIds() override;
    ResultVoid connectDevice(DeviceHandle handle) override;
    ResultVoid disconnectDevice(DeviceHandle handle) override;
    ResultVoid rebootDevice(DeviceHandle handle) override;
    ResultInt getDeviceVendorId(DeviceHandle handle) override;
    ResultInt getDeviceProductCode(DeviceHandle handle) override;
    ResultString getDeviceName(DeviceHandle handle) override;
    ResultString getDeviceHardwareVersion(DeviceHandle handle) override;
    ResultString getDeviceFirmwareBuildId(DeviceHandle handle) override;
    ResultString getDeviceBootloaderBuildId(DeviceHandle handle) override;
    ResultString getDeviceSerialNumber(DeviceHandle handle) override;
    ResultArrayByte getDeviceUid(DeviceHandle handle) override;
    ResultInt getDeviceBootloaderVersion(DeviceHandle handle) override;
    ResultInt getDeviceHardwareGroup(DeviceHandle handle) override;
    ResultConnectionState getConnectionState(DeviceHandle handle) override;
    ResultConnectionState checkConnectionState(DeviceHandle handle) override;
    ResultString getDeviceState(DeviceHandle handle) override;
    ResultVoid setDeviceState(DeviceHandle handle, const std::string& state) override;
    ResultDeviceIds scanDevices(const BusHardwareId& busHwId, CrvScanBusCallback* callback) override;
    ResultVoid getProtocolSpecificAccessor(const BusHardwareId& busHwId) override;
    bool isBusHardwareOpen(const BusHardwareId& busHwId) const override;

    ResultInt readNumber(DeviceHandle handle, OdIndex odIndex) override;
    ResultString readString(DeviceHandle handle, OdIndex odIndex) override;
    ResultArrayByte readBytes(DeviceHandle handle, OdIndex odIndex) override;
    ResultVoid writeNumber(DeviceHandle handle, int64_t value, OdIndex odIndex, unsigned int bitLength) override;
    ResultVoid writeBytes(DeviceHandle handle, const std::vector<uint8_t>& data, OdIndex odIndex) override;
    ResultArrayInt readNumberArray(DeviceHandle handle, uint16_t index) override;

    // The largest image file the file variants read: far above any drive's flash, and small enough that
    // a wrong path (a disk image, a sparse file) is refused at once instead of being read into memory.
    static constexpr uint64_t MAX_UPLOAD_FILE_BYTES = uint64_t{256} << 20;

    ResultVoid uploadFirmwareFromFile(DeviceHandle handle, const std::string& path,
                                      CrvDataTransferCallback* callback) override;
    ResultVoid uploadFirmware(DeviceHandle handle, const std::vector<uint8_t>& firmware,
                              CrvDataTransferCallback* callback) override;
    ResultVoid uploadBootloaderFromFile(DeviceHandle handle, const std::string& path,
                                        CrvDataTransferCallback* callback) override;
    ResultVoid uploadBootloader(DeviceHandle handle, const std::vector<uint8_t>& bootloader,
                                CrvDataTransferCallback* callback) override;
    ResultVoid uploadBootloaderFirmwareFromFile(DeviceHandle handle, const std::string& bootloaderPath,
                                                const std::string& firmwarePath,
                                                CrvDataTransferCallback* callback) override;
    ResultVoid uploadBootloaderFirmware(DeviceHandle handle, const std::vector<uint8_t>& bootloader,
                                        const std::vector<uint8_t>& firmware,
                                        CrvDataTransferCallback* callback) override;
    ResultVoid uploadStrixFromFile(DeviceHandle handle, const std::string& path,
                                   CrvDataTransferCallback* callback) override;
    ResultVoid uploadStrix(DeviceHandle handle, const std::vector<uint8_t>& program,
                           CrvDataTransferCallback* callback) override;

    OdLibrary& getObjectDictionaryLibrary() override;
    ResultObjectDictionary assignObjectDictionary(DeviceHandle handle, const ObjectDictionary& dictionary) override;
    ResultObjectDictionary autoAssignObjectDictionary(DeviceHandle handle, const std::string& folder) override;
    ResultObjectDictionary getAssignedObjectDictionary(DeviceHandle handle) override;

    ProfinetDCP& getProfinetDCP() override;
    SamplerInterface& getSamplerInterface() override;

    ResultVoid activateBootloader(DeviceHandle handle) override;
    ResultVoid sendBootloaderCmdWithoutResponse(DeviceHandle handle, const std::vector<uint8_t>& command,
                                                unsigned int timeoutMs, bool waitForExecution) override;
    ResultArrayByte sendBootloaderCmd(DeviceHandle handle, const std::vector<uint8_t>& command,
                                      unsigned int timeoutMs) override;

    // The handle check and the handle check followed by the connected check; the caller holds the core lock.
    ResultDescriptor getDeviceDescriptor(DeviceHandle handle);
    ResultDescriptor getConnectedDeviceDescriptor(DeviceHandle handle);

    // The folder that holds the core's own file (the extension module, or a test program linking the core).
    static std::string getModuleDirectory();

    // The end of the process. Once the accessor has loaded plug-ins it registers an exit handler that
    // calls this; registered after the loading, the handler runs before the plug-ins' static objects are
    // destroyed. From the start of the end every call of the application answers at once, refused
    // (OperationAborted, PROCESS_ENDING_TEXT; see CallLock), and no call reaches a plug-in: a thread the
    // application left running reaches nothing that the exit tears down. The core's own end begins too
    // (processEnd::begin in the core's image), so that the core's kept static objects (processEnd::Kept)
    // stay for a thread still inside the core when the exit runs. Each plug-in is told that the process
    // ends (IPluginEnd), so that its work in flight stops at its next step. The end then waits, at most
    // `wait` (END_WAIT at exit), for the call inside a plug-in to return (each such call holds the core
    // lock) and stops the samplers that still run; a call that stays inside longer keeps running, and its
    // samplers with it: the end then says so, with an error line on the core's log (END_WAIT_GAVE_UP_TEXT)
    // and in endWaitGaveUp. A second end does nothing.
    static constexpr char PROCESS_ENDING_TEXT[] = "The process is ending: the call does not reach the bus.";
    // The answer of a call refused because the process is ending.
    static ResultVoid refusedAtEnd();
    static constexpr char END_WAIT_GAVE_UP_TEXT[] =
        "The end of the process gave up waiting for a call inside a plug-in; the call runs on";
    static constexpr std::chrono::milliseconds END_WAIT{2000};
    void endOfProcess(std::chrono::milliseconds wait = END_WAIT);
    bool isProcessEnding() const { return processEnding.load(); }
    // Whether this accessor's end gave up its wait for a call inside a plug-in.
    bool endWaitGaveUp() const { return endWaitsGivenUp.load() != 0; }

    // The core lock; the plug-ins' samplers take it before they touch a bus.
    RootAccessorLock& getCoreLock() { return coreLock; }
    PluginManager& getPluginManager() { return pluginManager; }

private:
    template <class R, class F>
    R forwardDevice(DeviceHandle handle, bool needsConnection, F&& call);
    template <class R, class F>
    R forwardOd(DeviceHandle handle, F&& call);
    // Runs a forwarding call that may end with the plug-in's device disconnected on the plug-in's own
    // account (an upload, a reboot or a bootloader activation after which the drive did not answer again),
    // and then makes the core's connected flag follow the plug-in's connection state (followPluginState).
    template <class R, class F>
    R forwardFollowingState(DeviceHandle handle, F&& forward);
    // Under the core lock: a device of `handle` that is still in the table, connected in the core's view,
    // and that its plug-in reports Disconnected is disconnected in the core's view too, so that connect
    // connects it again and the calls that need a connection answer that it is not connected.
    void followPluginState(DeviceHandle handle);

    void loadDllsIfNotLoaded();
    // Stops every sampler that runs on a connected device; the caller holds the core lock.
    void stopRunningSamplers();
    ResultVoid openNewBusHardware(const BusHardwareId& busHwId, const BusHardwareOptions& options);
    std::shared_ptr<OpenBusHardwareReference> findOpenBusHardware(const BusHardwareId& busHwId) const;
    bool isOpen(const std::shared_ptr<OpenBusHardwareReference>& bus) const;
    // The device of `handle` when it is still in the table, else null; no log line. Asked again after a
    // plug-in call that may have lent the core lock to a notification in delivery: that notification may
    // have removed the device (and put another into its slot, under a new handle).
    DeviceEntry* liveEntry(DeviceHandle handle);
    // Reads a file whole for an upload, after the FileOpen report.
    ResultVoid readUploadFile(const std::string& path, int32_t fileKind, CrvDataTransferCallback* callback,
                              bool firmwareWording, std::vector<uint8_t>& content);
    void forceCloseAll();
    // Under loggingLock: removes the callback of the core and of every plug-in, without waiting for them.
    void releaseLoggingCallbacks();
    // Gives the record's device a linked copy of source (the common last step of both assignments).
    ResultObjectDictionary attachObjectDictionary(DeviceEntry& entry, const ObjectDictionary& source);

    PluginManager pluginManager;
    bool pluginsLoaded = false;
    std::atomic<bool> processEnding{false};
    std::atomic<unsigned> endWaitsGivenUp{0};
    OdLibraryCore odLibrary{this};
    ProfinetDCPImpl profinetDcp;
    SamplerImplementation sampler;
    std::list<std::shared_ptr<OpenBusHardwareReference>> openBusHardware;
    mutable RootAccessorLock coreLock;
    // The logging callbacks' registry (taken after the core lock): every attachment and removal of a
    // callback, in the core and in the plug-ins, and every installation of a plug-in's callback sink (its
    // meta object installs it at the first call that steers its logging) happen under it.
    std::mutex loggingLock;
    std::vector<DeviceRecord> deviceTable;
    std::shared_ptr<spdlog::logger> logger;
    // Installed on the core logger for the accessor's life; the application's callback is attached to it.
    std::shared_ptr<detail::LoggingCallbackSink> loggingCallbackSink;
    std::string pluginFolder;
    // How the devices' dictionaries reach their devices: this accessor's own object access.
    OdDeviceAccessOf<CorvaneAccessor> odDeviceAccess{*this};
};

}  // namespace crv
