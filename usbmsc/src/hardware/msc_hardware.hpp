#pragma once

// The bus hardware of the mass-storage plug-in: the bus "USB BUS" with protocol "MSC", on which every
// drive of the maker that the computer mounts as a USB mass-storage volume is one device. It opens no
// port: drives are found through the USB enumeration, locked per drive against other processes while
// connected, and reached only through files in their volume's mount directory.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/bus_hardware_id.hpp"
#include "plugin-framework/firmware_parser.hpp"
#include "plugin-framework/i_bus_hardware.hpp"

namespace crv {

class MscHardware : public IBusHardware {
public:
    explicit MscHardware(BusHardwareId const& busHwId);
    ~MscHardware() override;

    // Object access (the drive's command file).
    ResultInt readNumber(DeviceDescriptor const& device, OdIndex odIndex) override;
    ResultString readString(DeviceDescriptor const& device, OdIndex odIndex) override;
    ResultArrayByte readBytes(DeviceDescriptor const& device, OdIndex odIndex) override;
    ResultVoid writeNumber(DeviceDescriptor const& device, int64_t value, OdIndex odIndex, uint32_t bitLength) override;
    ResultVoid writeBytes(DeviceDescriptor const& device, std::vector<uint8_t> const& data, OdIndex odIndex) override;
    ResultVoid strixUpload(DeviceDescriptor& device, std::vector<uint8_t> const& program,
                           CrvDataTransferCallback* callback) override;
    // A Strix program upload to a drive in its bootloader answers this bus's own refusal.
    ResultVoid refuseWithoutFirmware(DeviceDescriptor const& device, FirmwareCall call) const override;

    // The bus.
    BusHardwareId getBusHardwareId() const override;
    ResultVoid openBus(BusHardwareOptions const& options) override;
    ResultVoid closeBus() override;
    ResultString getDeviceState(DeviceDescriptor& device) override;
    ResultVoid setDeviceState(DeviceDescriptor& device, std::string const& state) override;
    ResultDeviceIds scanDevices(std::vector<DeviceId> const& known, CrvScanBusCallback* callback) override;
    void setAdditionalTimeout(DeviceDescriptor const& device, uint32_t milliseconds) override;

    // The bootloader.
    ResultVoid activateBootloader(DeviceDescriptor& device) override;
    ResultVoid sendBootloaderCmdWithoutResponse(DeviceDescriptor const& device, BootloaderCommandBlock const& command,
                                                uint32_t timeoutMs, bool waitForExecution) override;
    ResultBootloaderCommandBlock sendBootloaderCmd(DeviceDescriptor const& device, BootloaderCommandBlock const& command,
                                                   uint32_t timeoutMs) override;

    // Connection hooks and the bus-specific steps of the common logic.
    ResultVoid openDeviceConnection(DeviceDescriptor& device) override;
    void closeDeviceConnection(DeviceDescriptor& device) override;
    ResultVoid onBeforeDeviceConnection(DeviceDescriptor& device) override;
    void onAfterDeviceDisconnection(DeviceDescriptor& device) override;
    ResultVoid scanDevicesInternal(std::vector<DeviceId> const& known, std::vector<DeviceId>& found,
                                   CrvScanBusCallback* callback) override;
    void prepareForScanBus() override;
    void finishScanBus() override;
    ResultConnectionState doCheckConnectionState(DeviceDescriptor const& device, uint32_t waitSeconds) override;
    ResultVoid doBootloaderMagic(DeviceDescriptor const& device) override;
    bool bootloaderWithObject() const override;
    ResultVoid btFwUpload(DeviceDescriptor& device, std::vector<uint8_t> const& bootloader,
                          std::vector<uint8_t> const& firmware, CrvDataTransferCallback* callback,
                          bool uploadBootloader, bool uploadFirmware) override;
    ResultVoid getDeviceInfo(DeviceDescriptor& device) override;
    // The framework's reboot with the drive's own request (the reboot time as well) and the volume's return.
    ResultVoid requestReboot(DeviceDescriptor& device, bool& taken) override;
    ResultVoid reconnectAfterReboot(DeviceDescriptor& device, bool leftBootloader) override;
    ResultVoid onReboot(uint32_t rebootTimeMs) override;
    BootloaderCommandBlock::ProtocolVersion getBootloaderProtocolVersion(DeviceDescriptor const& device) override;

    // One image written as the drive's firmware file in bootloader mode, then the reboot.
    ResultVoid uploadFirmwareData(DeviceDescriptor& device, FirmwareParser& image, CrvDataTransferCallback* callback);

    static bool isHardwareWithIdConstructed(BusHardwareId const& busHwId);
    static void onHwIdConstruct(BusHardwareId const& busHwId);
    static void onHwIdDeconstruct(BusHardwareId const& busHwId);

    // The bus ids of the instances that exist. Kept at the end of the process (common/process_end.hpp): a
    // bus that a late call builds or destroys while the exit destroys static objects still finds it.
    static std::vector<BusHardwareId>& constructedhwIds;

    // Pause after a reboot write before the drive is looked for, and how long it is looked for.
    static constexpr uint64_t rebootPauseMs = 1500;
    static constexpr uint64_t rebootWaitMs = 15000;

private:
    // After the drive left the bus: disconnect, pause, wait for it by its key and connect again.
    ResultVoid reconnectAfterModeChange(DeviceDescriptor& device, char const* failureLog);
    // A connected drive that restarted on its own (a power cycle, into its bootloader) may have come back
    // under another mount path: the descriptor follows it there by its key, as a connect would.
    void followMovedVolume(DeviceDescriptor& device);

    std::map<std::string, std::string> busOptions;
    bool busOpen = false;
};

// The mount path of a connected device; files are reached only on drives that a connection found on the
// bus, never on a path that a caller's device id alone names.
ResultString connectedMountPath(DeviceDescriptor const& device);

}  // namespace crv
