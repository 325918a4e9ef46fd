#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/plugin_api_meta.hpp"
#include "common/sampler_interface.hpp"
#include "plugin-framework/i_bus_hardware.hpp"
#include "plugin-framework/i_hardware_factory.hpp"
#include "plugin-framework/od_sampler_interface.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// The plug-in's one object behind its exported pluginApi and pluginOd: the bus-hardware factories, the
// bus hardware it opened, and the device table that turns the plug-in's own device handles (index in
// bits 0-15, generation in bits 16-31, never 0) into device records, each bound to the bus hardware that
// serves the device. Every device operation resolves the handle and hands the record's descriptor to
// that bus hardware.
//
// A call may lend the host's lock while it waits (a disconnection stops the device's sampler and waits
// for the notification in delivery), and that notification may remove the device or close its bus. So
// each call holds the device's record, and with it the bus hardware, until it returns: a record taken out
// of the table lives on for the calls that still use it, and the table is looked at again after the wait.
// What each waiting call decides again after its wait is listed with IBusHardware; here, a disconnection
// and a removal count as the application's release of the device (DeviceDescriptor::releases), a removal
// is a Departure for its length, and a bus is marked closing before its close. The application's callbacks
// of uploads and scans reach the bus wrapped (IBusHardware::TransferCallback, ScanCallback), which decide
// again after each report.
//
// A plug-in derives one accessor whose constructor registers its factories, in the order their ids are
// listed, and sets the module logger. The accessor takes no lock: the host calls it under its core lock.
class IHardwareAccessor : public IPluginApi, public IOdAccessor {
public:
    struct DeviceRecord {
        DeviceRecord(DeviceId const& id, std::shared_ptr<IBusHardware> hardware);
        // The descriptor, in a block of its own that the device's sampler shares (it holds no bus).
        std::shared_ptr<DeviceDescriptor> const sharedDescriptor;
        DeviceDescriptor& descriptor;
        std::shared_ptr<IBusHardware> hardware;
    };

    struct DeviceEntry {
        std::shared_ptr<DeviceRecord> record;  // empty while the slot is free; shared with the calls using it
        DeviceHandle handle;                 // the handle of the slot now, or of its next device
    };

    class ResultDeviceRecord : public Result {
    public:
        explicit ResultDeviceRecord(std::shared_ptr<DeviceRecord> value) : result(std::move(value)) {}
        ResultDeviceRecord(CrvErrorCode const& code, std::string const& text) : Result(code, 0, text) {}
        explicit ResultDeviceRecord(Result const& other) : Result(other) {}
        ~ResultDeviceRecord() override;
        // The record, held for as long as the result (or a copy of the pointer) lives.
        DeviceRecord* getResult() const { return result.get(); }
        std::shared_ptr<DeviceRecord> const& getRecord() const { return result; }

    private:
        std::shared_ptr<DeviceRecord> result;
    };

    // The host-facing sampler: resolves the handle and forwards to the device's own sampler.
    class SamplerImplementation : public SamplerInterface {
    public:
        explicit SamplerImplementation(IHardwareAccessor& accessor);
        ~SamplerImplementation() override;

        ResultVoid configure(DeviceHandle deviceHandle, SamplerConfiguration const& samplerConfiguration) override;
        ResultVoid start(DeviceHandle deviceHandle, SamplerNotify* samplerNotify, int64_t applicationData) override;
        ResultSampleDataArray getData(DeviceHandle deviceHandle) override;
        ResultVoid stop(DeviceHandle deviceHandle) override;
        ResultSamplerState getState(DeviceHandle deviceHandle) override;
        ResultVoid getLastError(DeviceHandle deviceHandle) override;

        ResultVoid getSamplerInterface(OdSamplerInterface*& samplerInterface, DeviceHandle deviceHandle);
        // Keeps the first lock handed over; the same again or null (clears) is accepted, another refused.
        bool setRootAccessorLock(RootAccessorLock* lock);

    private:
        // The device's record, its sampler and its bus, held for the length of one call: a notification that
        // the call delivers may disconnect or remove the device, reboot it or close the bus, and the call
        // still ends on live objects.
        struct Held {
            std::shared_ptr<DeviceRecord> record;
            std::shared_ptr<IBusHardware> bus;
            std::shared_ptr<OdSamplerInterface> sampler;
        };
        ResultVoid hold(Held& held, DeviceHandle deviceHandle);

        IHardwareAccessor& accessor;
        RootAccessorLock* rootAccessorLock = nullptr;
    };

    // Number of device entries that handles can address.
    static constexpr size_t MAX_DEVICE_ENTRIES = 0x10000;

    IHardwareAccessor();
    ~IHardwareAccessor() override;
    IHardwareAccessor(IHardwareAccessor const&) = delete;
    IHardwareAccessor& operator=(IHardwareAccessor const&) = delete;

    // --- IPluginApi ---
    ResultBusHwIds getBusHardwareIds() const override;
    ResultVoid openBusHardware(BusHardwareId const& busHwId, BusHardwareOptions const& options) override;
    ResultVoid closeBusHardware(BusHardwareId const& busHwId) override;
    ResultVoid setBusState(BusHardwareId const& busHwId, std::string const& state) override;
    ResultDeviceHandle addDevice(DeviceId const& deviceId) override;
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
    ResultVoid setDeviceState(DeviceHandle handle, std::string const& state) override;
    ResultDeviceIds scanDevices(BusHardwareId const& busHwId, CrvScanBusCallback* callback) override;
    ResultVoid getSamplerInterface(SamplerInterface*& samplerInterface,
                                   RootAccessorLock& rootAccessorLock) override;
    ResultVoid activateBootloader(DeviceHandle handle) override;
    ResultVoid sendBootloaderCmdWithoutResponse(DeviceHandle handle, std::vector<uint8_t> const& command,
                                                uint32_t timeoutMs, bool waitForExecution) override;
    ResultArrayByte sendBootloaderCmd(DeviceHandle handle, std::vector<uint8_t> const& command,
                                      uint32_t timeoutMs) override;

    // --- IOdAccessor ---
    ResultInt readNumber(DeviceHandle handle, OdIndex odIndex) override;
    ResultString readString(DeviceHandle handle, OdIndex odIndex) override;
    ResultArrayByte readBytes(DeviceHandle handle, OdIndex odIndex) override;
    ResultVoid writeNumber(DeviceHandle handle, int64_t value, OdIndex odIndex, uint32_t bitLength) override;
    ResultVoid writeBytes(DeviceHandle handle, std::vector<uint8_t> const& data, OdIndex odIndex) override;
    ResultArrayInt readNumberArray(DeviceHandle handle, uint16_t index) override;
    ResultVoid firmwareUpload(DeviceHandle handle, std::vector<uint8_t> const& firmware,
                              CrvDataTransferCallback* callback) override;
    ResultVoid bootloaderUpload(DeviceHandle handle, std::vector<uint8_t> const& bootloader,
                                CrvDataTransferCallback* callback) override;
    ResultVoid bootloaderFirmwareUpload(DeviceHandle handle, std::vector<uint8_t> const& bootloader,
                                        std::vector<uint8_t> const& firmware, CrvDataTransferCallback* callback) override;
    ResultVoid strixUpload(DeviceHandle handle, std::vector<uint8_t> const& program,
                           CrvDataTransferCallback* callback) override;

    ResultDeviceRecord validateDeviceHandle(DeviceHandle handle);
    std::optional<std::shared_ptr<IBusHardware>> getOpenedBusHardwareById(BusHardwareId const& busHwId);
    std::optional<std::shared_ptr<IBusHardware>> createBusHardwareById(BusHardwareId const& busHwId);
    std::vector<DeviceHandle> getConnectedDevices();

    // Whether a bus hardware is still open; asked when the plug-in's statics are destroyed.
    bool hasOpenBusHardware() const { return !openedBusHardware.empty(); }

    // The plug-in's module logger; the entry objects copy it when they are built.
    std::shared_ptr<spdlog::logger> const& getModuleLogger() const { return logger; }

protected:
    // The logger set by the derived constructor, or the "corvane_unknown" module logger while none is set.
    spdlog::logger& log() const;
    // Runs one upload step on the device's bus with the framework's callback in place of the application's;
    // one that needs the drive's firmware (a Strix program) is refused for a device connected to its bootloader.
    template <typename Step>
    ResultVoid upload(DeviceHandle handle, CrvDataTransferCallback* callback, Step&& step, bool needsFirmware = false);

    std::vector<std::unique_ptr<IHardwareFactory>> hardwareFactories;
    std::vector<std::shared_ptr<IBusHardware>> openedBusHardware;
    // Entries live on the heap: a record keeps its address while the table grows.
    std::vector<std::unique_ptr<DeviceEntry>> deviceEntries;
    SamplerImplementation samplerImplementation;
    std::shared_ptr<spdlog::logger> logger;
};

}  // namespace crv
