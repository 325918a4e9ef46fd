#pragma once

// The USB bus: every USB drive of the maker attached to the machine, presented as the devices of one bus.
// A device is known by the hub port it is plugged into (device id: port << 16 | hub), by the sysfs path of
// its virtual COM port's interface (extra id bytes, the "base location path") and by its port name (extra
// string id). For each connected device the bus keeps an inner Modbus bus hardware over the drive's
// virtual COM port (OL-framed transport) and holds the port's inter-process lock, named by the base
// location path, from just before the connection is opened until just after it is closed.
//
// The bus takes no lock of its own: calls into one USB bus must not overlap (the host serialises them).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bus_hardware_id.hpp"
#include "common/device_descriptor.hpp"
#include "common/result.hpp"
#include "plugin-framework/i_bus_hardware.hpp"

namespace crv {

class ModbusUsbHardware : public IBusHardware {
public:
    // One open connection: the device as its inner bus hardware knows it, and that bus hardware.
    struct DeviceRecord {
        DeviceDescriptor descriptor;
        std::shared_ptr<IBusHardware> busHardware;
    };

    // An entry of the device table. handle: index in the table (low 16 bits) and generation (high 16
    // bits, at least 1); record: engaged while the entry holds an open connection.
    struct DeviceEntry {
        std::optional<DeviceRecord> record;
        uint32_t handle = 0;
    };

    // The record of a valid handle (pointing into the device table), or InvalidArguments.
    class ResultDeviceRecord : public Result {
    public:
        explicit ResultDeviceRecord(DeviceRecord* record) : record(record) {}
        ResultDeviceRecord(CrvErrorCode code, std::string const& text) : Result(code, 0, text) {}
        ~ResultDeviceRecord() override;
        DeviceRecord* getResult() const { return record; }

    private:
        DeviceRecord* record = nullptr;
    };

    explicit ModbusUsbHardware(BusHardwareId const& id);

    // --- object access (forwarded to the device's inner bus hardware) ---
    ResultInt readNumber(DeviceDescriptor const& device, OdIndex odIndex) override;
    ResultString readString(DeviceDescriptor const& device, OdIndex odIndex) override;
    ResultArrayByte readBytes(DeviceDescriptor const& device, OdIndex odIndex) override;
    ResultVoid writeNumber(DeviceDescriptor const& device, int64_t value, OdIndex odIndex, uint32_t bitLength) override;
    ResultVoid writeBytes(DeviceDescriptor const& device, std::vector<uint8_t> const& data, OdIndex odIndex) override;

    // --- the bus ---
    BusHardwareId getBusHardwareId() const override;
    ResultVoid openBus(BusHardwareOptions const& options) override;
    ResultVoid closeBus() override;
    ResultString getDeviceState(DeviceDescriptor& device) override;
    ResultVoid setDeviceState(DeviceDescriptor& device, std::string const& state) override;
    void setAdditionalTimeout(DeviceDescriptor const& device, uint32_t milliseconds) override;

    // --- bootloader commands (forwarded) ---
    ResultVoid sendBootloaderCmdWithoutResponse(DeviceDescriptor const& device, BootloaderCommandBlock const& command,
                                                uint32_t timeoutMs, bool waitForExecution) override;
    ResultBootloaderCommandBlock sendBootloaderCmd(DeviceDescriptor const& device, BootloaderCommandBlock const& command,
                                                   uint32_t timeoutMs) override;

    // --- connections, scan and reboot ---
    ResultVoid openDeviceConnection(DeviceDescriptor& device) override;
    void closeDeviceConnection(DeviceDescriptor& device) override;
    ResultVoid onBeforeDeviceConnection(DeviceDescriptor& device) override;
    void onAfterDeviceDisconnection(DeviceDescriptor& device) override;
    ResultVoid scanDevicesInternal(std::vector<DeviceId> const& known, std::vector<DeviceId>& found,
                                   CrvScanBusCallback* callback) override;
    void prepareForScanBus() override;
    void finishScanBus() override;
    bool bootloaderWithObject() const override;
    uint32_t bootloaderWaitInSeconds() const override;
    ResultVoid onReboot(uint32_t rebootTimeMs) override;

    ~ModbusUsbHardware() override;

    // The path that names the physical port: the device path before its last "#USBMI(", else all of it.
    std::string getBaseLocationPath(std::string const& devicePath) const;
    // (port << 16) | hub of a USB location text such as "Port_#0002.Hub_#1004", or GeneralError.
    ResultInt decodeHubPortInfo(std::string const& location) const;

    ResultDeviceRecord validateDeviceHandle(uint32_t handle);
    // A lost port (BusUnavailable) answers as a time-out; every other result passes unchanged.
    static ResultVoid checkVcpResultForIoError(Result const& result);

    // One USB bus per id in the process: the ids of every USB bus that exists now.
    static bool isHardwareWithIdConstructed(BusHardwareId const& id);
    static void onHwIdConstruct(BusHardwareId const& id);
    static void onHwIdDeconstruct(BusHardwareId const& id);

    // The inner device's number on its bus: the Modbus slave address of the drive behind its VCP.
    static constexpr unsigned INNER_DEVICE_ID = 5;
    // Added to the framework's reboot time while a drive re-enumerates on USB.
    static constexpr int64_t REBOOT_EXTRA_WAIT_MS = 8500;

private:
    // Probes one of the maker's ports for the scan unless another process holds the port's lock (then the
    // port is in use and left alone; its id goes to busyDeviceIds). A port this process holds is
    // reported as found without a probe: its drive is connected here.
    ResultVoid probeUnlessBusy(std::vector<DeviceId> const& known, std::vector<DeviceId>& found,
                               CrvScanBusCallback* callback, DeviceDescriptor& candidate);

    std::vector<DeviceEntry> deviceEntries;
    bool busOpen = false;
    // The maker's ports that the last scan left alone because another process held them.
    std::vector<DeviceId> busyDeviceIds;

    // The bus ids of the instances that exist. Kept at the end of the process (common/process_end.hpp): a
    // bus that a late call builds or destroys while the exit destroys static objects still finds it.
    static std::vector<BusHardwareId>& constructedhwIds;
};

}  // namespace crv
