#pragma once

// The REST plug-in's bus hardware: one host network interface, the drives on its IPv4 network reached
// through their HTTP interface (objects and file posts) and, for bootloader commands, through the UDP
// bootloader link. One instance per bus hardware id in the process.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugin-framework/i_bus_hardware.hpp"
#include "restful-api/src/network/network_types.hpp"

namespace spdlog {
class logger;
}

namespace crv {

class RESTHardware : public IBusHardware {
public:
    // The program file of a Strix upload and the drive's bootloader port.
    static constexpr char STRIX_FILE_NAME[] = "vmmcode.usr";
    static constexpr uint16_t BOOTLOADER_PORT = 4711;
    // Most bytes of one byte-array write.
    static constexpr size_t MAX_WRITE_BYTES = 512;

    // A new instance, or none when one with an equal id exists.
    static std::shared_ptr<RESTHardware> CreateInstance(BusHardwareId const& id);
    // One id per host network interface; an enumeration error is logged as a warning.
    static std::vector<BusHardwareId> getHardwareIds(std::shared_ptr<spdlog::logger> const& logger);
    // Whether a number written to the index is read back and compared.
    static bool doWorkaroundAndVerify(OdIndex const& index);

    explicit RESTHardware(BusHardwareId const& id);
    ~RESTHardware() override;

    // --- object access ---
    ResultInt readNumber(DeviceDescriptor const& device, OdIndex odIndex) override;
    ResultString readString(DeviceDescriptor const& device, OdIndex odIndex) override;
    ResultArrayByte readBytes(DeviceDescriptor const& device, OdIndex odIndex) override;
    ResultVoid writeNumber(DeviceDescriptor const& device, int64_t value, OdIndex odIndex, uint32_t bitLength) override;
    ResultVoid writeBytes(DeviceDescriptor const& device, std::vector<uint8_t> const& data, OdIndex odIndex) override;
    ResultVoid strixUpload(DeviceDescriptor& device, std::vector<uint8_t> const& program,
                           CrvDataTransferCallback* callback) override;

    // --- the bus ---
    BusHardwareId getBusHardwareId() const override;
    ResultVoid openBus(BusHardwareOptions const& options) override;
    ResultVoid closeBus() override;
    ResultString getDeviceState(DeviceDescriptor& device) override;
    ResultVoid setDeviceState(DeviceDescriptor& device, std::string const& state) override;
    ResultDeviceIds scanDevices(std::vector<DeviceId> const& known, CrvScanBusCallback* callback) override;
    void setAdditionalTimeout(DeviceDescriptor const& device, uint32_t milliseconds) override;

    // --- bootloader commands ---
    ResultVoid sendBootloaderCmdWithoutResponse(DeviceDescriptor const& device, BootloaderCommandBlock const& command,
                                                uint32_t timeoutMs, bool waitForExecution) override;
    ResultBootloaderCommandBlock sendBootloaderCmd(DeviceDescriptor const& device, BootloaderCommandBlock const& command,
                                                   uint32_t timeoutMs) override;

    // --- connection hooks ---
    ResultVoid openDeviceConnection(DeviceDescriptor& device) override;
    void closeDeviceConnection(DeviceDescriptor& device) override;
    ResultVoid onBeforeDeviceConnection(DeviceDescriptor& device) override;
    ResultVoid onDeviceConnect(DeviceDescriptor& device) override;
    void onDeviceReboots(DeviceDescriptor& device) override;
    // A drive named by its MAC alone is reached in its firmware at an address: the record follows the check
    // to Connected only with the address in its device id (see rest_hardware.cpp).
    void followCheckedState(DeviceDescriptor& device, DeviceConnectionStateInfo found) override;
    ResultVoid scanDevicesInternal(std::vector<DeviceId> const& known, std::vector<DeviceId>& found,
                                   CrvScanBusCallback* callback) override;
    void updateDeviceDescriptorId(DeviceDescriptor& device) override;
    void prepareForScanBus() override;
    void finishScanBus() override;
    ResultVoid uploadFwData(DeviceDescriptor const& device, std::string const& fileName,
                            std::vector<uint8_t> const& data, CrvDataTransferCallback* callback) override;
    bool beginBootloaderCommunication(DeviceDescriptor& device) override;
    bool endBootloaderCommunication(DeviceDescriptor& device) override;
    ResultVoid btFwUpload(DeviceDescriptor& device, std::vector<uint8_t> const& bootloader,
                          std::vector<uint8_t> const& firmware, CrvDataTransferCallback* callback,
                          bool uploadBootloader, bool uploadFirmware) override;

    // Whether an interface is selected; logs the operation's error otherwise.
    bool checkSelectedNetwork(const char* operation) const;
    std::optional<NetworkInterface> const& getSelectedNetworkInterface() const { return selectedNetworkInterface; }
    int32_t getEthernetApiStatus() const { return ethernetApiStatus; }

private:
    static std::vector<BusHardwareId>::iterator findInstanceLocked(BusHardwareId const& id);
    static void onCreateInstance(BusHardwareId const& id);
    static void onDestroyInstance(BusHardwareId const& id);
    // The drive's dotted IPv4 address.
    static std::string addressText(DeviceDescriptor const& device);
    // Whether the link reaches the drive's bootloader by its MAC: one older than 5.0, or of unknown version
    // (a 5.0 or later one answers at the drive's address).
    static bool bootloaderReachedByMac(DeviceDescriptor const& device);
    // One bootloader command over the UDP link (timeoutMs 0: no wait for its execution; answer null: none
    // wanted), in a link of its own when the drive's bootloader is reached by its MAC and none is open.
    ResultVoid exchangeBootloaderCmd(DeviceDescriptor const& device, BootloaderCommandBlock const& command,
                                     uint32_t timeoutMs, std::vector<uint8_t>* answer);
    // Whether this process sends the bootloader link's requests as raw frames; the host's raw Ethernet
    // service is asked for the first time only, and kept for the instance's life once it is had.
    bool rawFramesPossible();

    std::optional<NetworkInterface> selectedNetworkInterface;
    std::map<std::string, std::string> busOptions;
    int32_t ethernetApiStatus = 1;

    // The bus ids of the instances that exist. Kept at the end of the process (common/process_end.hpp): a
    // bus that a late call builds or destroys while the exit destroys static objects still finds it.
    static std::vector<BusHardwareId>& busHardwareIdInstances;
    static std::recursive_mutex instancesLock;
};

}  // namespace crv
