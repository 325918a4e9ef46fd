#pragma once

// The contract between the core and a bus plug-in, and the plug-in's entry objects.
//
// A plug-in exports three data symbols, "pluginMeta", "pluginApi" and "pluginOd"; the host takes each
// symbol's address as a pointer to IPluginMeta, IPluginApi and IPluginOd and calls their virtual
// operations. The objects belong to the plug-in: the host never deletes them. Both sides pass standard
// library objects and the shared result types, so they must be built with the same compiler and library.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/callbacks.hpp"
#include "common/log_level.hpp"
#include "common/root_accessor_lock.hpp"
#include "common/sampler_interface.hpp"
#include "common/types.hpp"

#if !defined(SWIG)
namespace spdlog {
class logger;
}
#endif

namespace crv {

namespace detail {
class LoggingCallbackSink;
}

// The module header version that every plug-in of this system carries and the host requires.
inline constexpr int32_t MODULE_HEADER_VERSION = 2;

// Bus-hardware-specific and protocol-specific interfaces of a plug-in. No plug-in offers one.
class IBusHardwareFunctions;
class IBusProtocolFunctions;

class InterfaceResultBusHardwareFunctions : public Result {
public:
    explicit InterfaceResultBusHardwareFunctions(IBusHardwareFunctions* functions);
    InterfaceResultBusHardwareFunctions(const CrvErrorCode& code, uint32_t exCode, const std::string& text);
    explicit InterfaceResultBusHardwareFunctions(const Result& other);
    ~InterfaceResultBusHardwareFunctions() override;
    IBusHardwareFunctions* getResult() const { return functions; }

private:
    IBusHardwareFunctions* functions = nullptr;
};

class InterfaceResultBusProtocolFunctions : public Result {
public:
    explicit InterfaceResultBusProtocolFunctions(IBusProtocolFunctions* functions);
    InterfaceResultBusProtocolFunctions(const CrvErrorCode& code, uint32_t exCode, const std::string& text);
    explicit InterfaceResultBusProtocolFunctions(const Result& other);
    ~InterfaceResultBusProtocolFunctions() override;
    IBusProtocolFunctions* getResult() const { return functions; }

private:
    IBusProtocolFunctions* functions = nullptr;
};

// Describes the plug-in and steers its module logger. The header version is the first data member,
// directly behind the table pointer; the host reads it before it calls any operation.
class IPluginMeta {
public:
    virtual ResultString getProtocol() const = 0;
    virtual ResultString getBusHardware() const = 0;
    virtual uint32_t getMajorVersion() const = 0;
    virtual uint32_t getMinorVersion() const = 0;
    virtual uint32_t getBugfixVersion() const = 0;
    virtual void setLoggingLevel(LogLevel level) = 0;
    virtual void setLoggingCallback(CrvLoggingCallback* callback, const LogModule& module) = 0;
    virtual void unsetLoggingCallback() = 0;
    virtual InterfaceResultBusHardwareFunctions getBusHardwareSpecificClass() = 0;
    virtual InterfaceResultBusProtocolFunctions getBusProtocolSpecificClass() = 0;

    int32_t getModuleHeaderVersion() const { return moduleHeaderVersion; }

protected:
    explicit IPluginMeta(int32_t headerVersion) : moduleHeaderVersion(headerVersion) {}
    ~IPluginMeta() = default;  // the host never deletes a plug-in object

    int32_t moduleHeaderVersion;
};

// Bus hardware and device operations of a plug-in. Device handles are the plug-in's own.
class IPluginApi {
public:
    virtual ResultBusHwIds getBusHardwareIds() const = 0;
    virtual ResultVoid openBusHardware(const BusHardwareId& busHwId, const BusHardwareOptions& options) = 0;
    virtual ResultVoid closeBusHardware(const BusHardwareId& busHwId) = 0;
    virtual ResultVoid setBusState(const BusHardwareId& busHwId, const std::string& state) = 0;
    virtual ResultDeviceHandle addDevice(const DeviceId& deviceId) = 0;
    virtual ResultVoid removeDevice(DeviceHandle handle) = 0;
    virtual ResultDeviceId getDeviceId(DeviceHandle handle) = 0;
    virtual ResultVoid connectToDevice(DeviceHandle handle) = 0;
    virtual ResultVoid disconnectDevice(DeviceHandle handle) = 0;
    virtual ResultVoid rebootDevice(DeviceHandle handle) = 0;
    virtual ResultConnectionState getConnectionState(DeviceHandle handle) = 0;
    virtual ResultConnectionState checkConnectionState(DeviceHandle handle) = 0;
    virtual ResultInt getDeviceVendorId(DeviceHandle handle) = 0;
    virtual ResultInt getDeviceProductCode(DeviceHandle handle) = 0;
    virtual ResultString getDeviceName(DeviceHandle handle) = 0;
    virtual ResultString getDeviceHardwareVersion(DeviceHandle handle) = 0;
    virtual ResultString getDeviceFirmwareBuildId(DeviceHandle handle) = 0;
    virtual ResultString getDeviceBootloaderBuildId(DeviceHandle handle) = 0;
    virtual ResultString getDeviceSerialNumber(DeviceHandle handle) = 0;
    virtual ResultArrayByte getDeviceUid(DeviceHandle handle) = 0;
    virtual ResultInt getDeviceBootloaderVersion(DeviceHandle handle) = 0;
    virtual ResultInt getDeviceHardwareGroup(DeviceHandle handle) = 0;
    virtual ResultString getDeviceState(DeviceHandle handle) = 0;
    virtual ResultVoid setDeviceState(DeviceHandle handle, const std::string& state) = 0;
    virtual ResultDeviceIds scanDevices(const BusHardwareId& busHwId, CrvScanBusCallback* callback) = 0;
    virtual ResultVoid getSamplerInterface(SamplerInterface*& samplerInterface,
                                           RootAccessorLock& rootAccessorLock) = 0;
    virtual ResultVoid activateBootloader(DeviceHandle handle) = 0;
    virtual ResultVoid sendBootloaderCmdWithoutResponse(DeviceHandle handle, const std::vector<uint8_t>& command,
                                                        uint32_t timeoutMs, bool waitForExecution) = 0;
    virtual ResultArrayByte sendBootloaderCmd(DeviceHandle handle, const std::vector<uint8_t>& command,
                                              uint32_t timeoutMs) = 0;

protected:
    ~IPluginApi() = default;  // the host never deletes a plug-in object
};

// The end of the process for a plug-in (the exported "pluginEnd", which a plug-in may leave out): the
// host calls it from its exit handler, before the exit destroys the plug-in's static objects. From then on
// the plug-in's work in flight stops at its next step (common/process_end.hpp). Returns at once.
class IPluginEnd {
public:
    virtual void endOfProcess() = 0;

protected:
    ~IPluginEnd() = default;  // the host never deletes a plug-in object
};

// Object access and uploads addressed by device handle.
class IOdAccessor {
public:
    virtual ResultInt readNumber(DeviceHandle handle, OdIndex odIndex) = 0;
    virtual ResultString readString(DeviceHandle handle, OdIndex odIndex) = 0;
    virtual ResultArrayByte readBytes(DeviceHandle handle, OdIndex odIndex) = 0;
    virtual ResultVoid writeNumber(DeviceHandle handle, int64_t value, OdIndex odIndex, uint32_t bitLength) = 0;
    virtual ResultVoid writeBytes(DeviceHandle handle, const std::vector<uint8_t>& data, OdIndex odIndex) = 0;
    virtual ResultArrayInt readNumberArray(DeviceHandle handle, uint16_t index) = 0;
    virtual ResultVoid firmwareUpload(DeviceHandle handle, const std::vector<uint8_t>& firmware,
                                      CrvDataTransferCallback* callback) = 0;
    virtual ResultVoid bootloaderUpload(DeviceHandle handle, const std::vector<uint8_t>& bootloader,
                                        CrvDataTransferCallback* callback) = 0;
    virtual ResultVoid bootloaderFirmwareUpload(DeviceHandle handle, const std::vector<uint8_t>& bootloader,
                                                const std::vector<uint8_t>& firmware,
                                                CrvDataTransferCallback* callback) = 0;
    virtual ResultVoid strixUpload(DeviceHandle handle, const std::vector<uint8_t>& program,
                                   CrvDataTransferCallback* callback) = 0;
    virtual ~IOdAccessor() = default;
};

// The object-access interface as the plug-in exports it.
class IPluginOd : public IOdAccessor {};

// The plug-in's hardware accessor: the plug-in side of every operation of IPluginApi and IOdAccessor, with
// the plug-in's module logger (getModuleLogger). Declared with the plug-in framework
// (plugin-framework/i_hardware_accessor.hpp), which every plug-in carries.
class IHardwareAccessor;

#if !defined(SWIG)

// What differs between the plug-ins' entry layers.
struct PluginDescription {
    std::string moduleName;          // module logger, e.g. "corvane_modbus"
    LogModule ownModule;             // the module the logging callback answers to
    std::string protocols;           // names joined by ", "
    std::string busHardware;         // names joined by ", "
    std::string specificClassText;   // text of the two specific-class results
    int32_t headerVersion = MODULE_HEADER_VERSION;
};

// The exported "pluginMeta": describes the plug-in and attaches the application's logging callback to its
// module logger. The callback goes through one sink that is installed on the module logger when the host
// first steers it (the level, the callback: the host does so as soon as it has taken the plug-in, before any
// other call) and removed when this object is destroyed, so attaching and removing the callback never
// changes the logger's sink list while the plug-in's threads log. The module loggers are shared by every
// image of the process; a plug-in that the host refuses is never steered and adds nothing to them, so
// nothing of it is taken off them when the exit destroys its objects. The exported object of a plug-in that
// the host took is never destroyed once the end of the process has begun (export_library.hpp), so the sink
// stays on the logger while a thread that outlived the host's wait still logs. Replacing or removing the
// callback does not wait for its call in progress: the host calls these under its locks, and waits for it
// once it has let them go, through the sink (LoggingCallbackSink::awaitReleased, on the same thread).
class PluginApiMeta final : public IPluginMeta {
public:
    explicit PluginApiMeta(PluginDescription description);
    ~PluginApiMeta();
    PluginApiMeta(const PluginApiMeta&) = delete;
    PluginApiMeta& operator=(const PluginApiMeta&) = delete;

    ResultString getProtocol() const override;
    ResultString getBusHardware() const override;
    uint32_t getMajorVersion() const override;
    uint32_t getMinorVersion() const override;
    uint32_t getBugfixVersion() const override;
    void setLoggingLevel(LogLevel level) override;
    void setLoggingCallback(CrvLoggingCallback* callback, const LogModule& module) override;
    void unsetLoggingCallback() override;
    InterfaceResultBusHardwareFunctions getBusHardwareSpecificClass() override;
    InterfaceResultBusProtocolFunctions getBusProtocolSpecificClass() override;

private:
    // Installs the sink on the first call; whether there is one.
    bool installSink();

    std::shared_ptr<spdlog::logger> logger;
    std::once_flag sinkInstalled;
    std::shared_ptr<detail::LoggingCallbackSink> callbackSink;
    PluginDescription description;
};

// The exported "pluginApi": logs one line per call and forwards to the hardware accessor. Whatever the
// accessor throws is answered as a result; nothing is thrown across the plug-in boundary.
class IPluginApiHal : public IPluginApi {
public:
    explicit IPluginApiHal(std::shared_ptr<IHardwareAccessor> accessor);

    ResultBusHwIds getBusHardwareIds() const override;
    ResultVoid openBusHardware(const BusHardwareId& busHwId, const BusHardwareOptions& options) override;
    ResultVoid closeBusHardware(const BusHardwareId& busHwId) override;
    ResultVoid setBusState(const BusHardwareId& busHwId, const std::string& state) override;
    ResultDeviceHandle addDevice(const DeviceId& deviceId) override;
    ResultVoid removeDevice(DeviceHandle handle) override;
    ResultDeviceId getDeviceId(DeviceHandle handle) override;
    ResultVoid connectToDevice(DeviceHandle handle) override;
    ResultVoid disconnectDevice(DeviceHandle handle) override;
    ResultVoid rebootDevice(DeviceHandle handle) override;
    ResultConnectionState getConnectionState(DeviceHandle handle) override;
    ResultConnectionState checkConnectionState(DeviceHandle handle) override;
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
    ResultString getDeviceState(DeviceHandle handle) override;
    ResultVoid setDeviceState(DeviceHandle handle, const std::string& state) override;
    ResultDeviceIds scanDevices(const BusHardwareId& busHwId, CrvScanBusCallback* callback) override;
    ResultVoid getSamplerInterface(SamplerInterface*& samplerInterface,
                                   RootAccessorLock& rootAccessorLock) override;
    ResultVoid activateBootloader(DeviceHandle handle) override;
    ResultVoid sendBootloaderCmdWithoutResponse(DeviceHandle handle, const std::vector<uint8_t>& command,
                                                uint32_t timeoutMs, bool waitForExecution) override;
    ResultArrayByte sendBootloaderCmd(DeviceHandle handle, const std::vector<uint8_t>& command,
                                      uint32_t timeoutMs) override;

protected:
    std::shared_ptr<IHardwareAccessor> accessor;
    std::shared_ptr<spdlog::logger> logger;
};

class PluginApi final : public IPluginApiHal {
public:
    using IPluginApiHal::IPluginApiHal;
};

// The exported "pluginOd": logs one line per call and forwards to the hardware accessor, answering
// exceptions as results like IPluginApiHal.
class IPluginOdHal : public IPluginOd {
public:
    explicit IPluginOdHal(std::shared_ptr<IHardwareAccessor> accessor);

    ResultInt readNumber(DeviceHandle handle, OdIndex odIndex) override;
    ResultString readString(DeviceHandle handle, OdIndex odIndex) override;
    ResultArrayByte readBytes(DeviceHandle handle, OdIndex odIndex) override;
    ResultVoid writeNumber(DeviceHandle handle, int64_t value, OdIndex odIndex, uint32_t bitLength) override;
    ResultVoid writeBytes(DeviceHandle handle, const std::vector<uint8_t>& data, OdIndex odIndex) override;
    ResultArrayInt readNumberArray(DeviceHandle handle, uint16_t index) override;
    ResultVoid firmwareUpload(DeviceHandle handle, const std::vector<uint8_t>& firmware,
                              CrvDataTransferCallback* callback) override;
    ResultVoid bootloaderUpload(DeviceHandle handle, const std::vector<uint8_t>& bootloader,
                                CrvDataTransferCallback* callback) override;
    ResultVoid bootloaderFirmwareUpload(DeviceHandle handle, const std::vector<uint8_t>& bootloader,
                                        const std::vector<uint8_t>& firmware,
                                        CrvDataTransferCallback* callback) override;
    ResultVoid strixUpload(DeviceHandle handle, const std::vector<uint8_t>& program,
                           CrvDataTransferCallback* callback) override;

protected:
    std::shared_ptr<IHardwareAccessor> accessor;
    std::shared_ptr<spdlog::logger> logger;
};

class PluginOd final : public IPluginOdHal {
public:
    using IPluginOdHal::IPluginOdHal;
};

// The exported "pluginEnd".
class PluginEnd final : public IPluginEnd {
public:
    void endOfProcess() override;
};

#endif  // !SWIG

}  // namespace crv
