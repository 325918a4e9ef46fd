#pragma once

// The EtherCAT plug-in's bus hardware: one host network interface, the EtherCAT network behind it driven by
// the plug-in's own master through the network runtime. Devices are the network's slaves, addressed by
// their position (1 to 199). This class is the one place where the runtime's statuses (and through them
// the master's integer results) become the system's results.

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ethercat/src/master/types.hpp"
#include "plugin-framework/i_bus_hardware.hpp"

#include "ethercat/src/network/ethercat_network.hpp"

namespace spdlog {
class logger;
}

namespace crv {

class EtherCATNetworkAccess;

class EtherCATHardware : public IBusHardware {
public:
    // A host network interface as the adapter service names it.
    struct NetworkInterface {
        std::string name;
        std::string description;
    };

    // Slave positions a device id may name; position 0 is the whole network.
    static constexpr uint32_t MAX_SLAVES = 200;

    // Owns the network object of the id's interface (the hardware specifier); nothing is sent yet.
    explicit EtherCATHardware(BusHardwareId const& id);
    // Over another network: a scripted one in tests.
    EtherCATHardware(BusHardwareId const& id, std::unique_ptr<EtherCATNetworkAccess> network);
    ~EtherCATHardware() override;

    // --- object access ---
    ResultInt readNumber(DeviceDescriptor const& device, OdIndex odIndex) override;
    ResultString readString(DeviceDescriptor const& device, OdIndex odIndex) override;
    ResultArrayByte readBytes(DeviceDescriptor const& device, OdIndex odIndex) override;
    ResultVoid writeNumber(DeviceDescriptor const& device, int64_t value, OdIndex odIndex, uint32_t bitLength) override;
    ResultVoid writeBytes(DeviceDescriptor const& device, std::vector<uint8_t> const& data, OdIndex odIndex) override;
    ResultVoid strixUpload(DeviceDescriptor& device, std::vector<uint8_t> const& program,
                           CrvDataTransferCallback* callback) override;
    // A slave in BOOT gets no SDO: the network's own check answers an object access there ("SDO read/write
    // is not available in BOOT state."), before anything is sent.
    ResultVoid refuseWithoutFirmware(DeviceDescriptor const& device, FirmwareCall call) const override;

    // --- the bus ---
    BusHardwareId getBusHardwareId() const override;
    ResultVoid openBus(BusHardwareOptions const& options) override;
    ResultVoid closeBus() override;
    ResultVoid setBusState(std::string const& state) override;
    ResultString getDeviceState(DeviceDescriptor& device) override;
    ResultVoid setDeviceState(DeviceDescriptor& device, std::string const& state) override;
    ResultDeviceIds scanDevices(std::vector<DeviceId> const& known, CrvScanBusCallback* callback) override;
    void setAdditionalTimeout(DeviceDescriptor const& device, uint32_t milliseconds) override;

    // --- bootloader ---
    ResultVoid activateBootloader(DeviceDescriptor& device) override;
    ResultVoid sendBootloaderCmdWithoutResponse(DeviceDescriptor const& device, BootloaderCommandBlock const& command,
                                                uint32_t timeoutMs, bool waitForExecution) override;
    ResultBootloaderCommandBlock sendBootloaderCmd(DeviceDescriptor const& device, BootloaderCommandBlock const& command,
                                                   uint32_t timeoutMs) override;

    // --- connection hooks ---
    ResultVoid openDeviceConnection(DeviceDescriptor& device) override;
    void closeDeviceConnection(DeviceDescriptor& device) override;
    void onDeviceReboots(DeviceDescriptor& device) override;
    ResultConnectionState findRebootingDrive(DeviceDescriptor& device, ResultVoid const& request) override;
    ResultVoid scanDevicesInternal(std::vector<DeviceId> const& known, std::vector<DeviceId>& found,
                                   CrvScanBusCallback* callback) override;
    void prepareForScanBus() override;
    void finishScanBus() override;
    ResultConnectionState doCheckConnectionState(DeviceDescriptor const& device, uint32_t waitSeconds) override;
    ResultVoid doBootloaderMagic(DeviceDescriptor const& device) override;
    ResultVoid uploadFwData(DeviceDescriptor const& device, std::string const& fileName,
                            std::vector<uint8_t> const& data, CrvDataTransferCallback* callback) override;
    bool beginBootloaderCommunication(DeviceDescriptor& device) override;
    bool endBootloaderCommunication(DeviceDescriptor& device) override;

    // --- helpers ---
    static CrvErrorCode castStatusCodeToErrorCode(rt::StatusCode code);
    static ResultVoid castStatusToResult(rt::Status const& status);
    // An EtherCAT state name, optionally followed by "+ACK" or "+ERROR" (both set the error bit).
    static ResultVoid convertStringToState(ec_state& state, std::string const& text);
    // The state's name; with the error bit "+ERROR" (read form) or "+ACK" (request form).
    static std::string stateToText(uint32_t state, bool readForm);
    // An option as an unsigned 32-bit number; throws std::invalid_argument or std::out_of_range.
    static uint32_t getUnsignedOption(std::map<std::string, std::string> const& options, std::string const& key,
                                      uint32_t defaultValue);
    static std::string castDeviceDescriptorToShortDeviceDesc(DeviceDescriptor const& device);
    static std::vector<BusHardwareId> getHardwareIds(std::shared_ptr<spdlog::logger> const& logger);
    static ResultVoid enumerateNetworkInterfaces(std::vector<NetworkInterface>& out,
                                                 std::shared_ptr<spdlog::logger> const& logger);
    static ResultVoid handleFailedEnumNetworkInterfaces(int32_t status, std::shared_ptr<spdlog::logger> const& logger);

    ResultVoid checkOpen();
    ResultVoid convertDeviceIdToSlave(uint16_t& slave, DeviceId const& deviceId, bool requireConnected);
    ResultVoid checkConnectedDeviceId(DeviceId const& deviceId, uint16_t* slave = nullptr);
    ResultVoid handleInvalidOperation(std::string const& operation) const;
    ResultVoid handleOperationNotSupported(std::string const& operation) const;
    ResultVoid handleOperationAborted(std::string const& operation, ResultVoid const& reason) const;
    ResultVoid putNetworkIntoState(ec_state state);

    // For tests and the plug-in: what the object holds.
    ec_state getFirmwareModeState() const { return firmwareModeState; }
    uint32_t getBootloaderCommunicationRequests() const { return bootloaderCommunicationRequests.load(); }
    bool isOpen() const { return connectedSlaves.test(0); }

private:
    ResultVoid incBootloaderCommunicationRequests();
    ResultVoid decBootloaderCommunicationRequests();
    ResultVoid putNetworkIntoBootloaderMode();
    ResultVoid putNetworkIntoFirmwareMode();
    // Brings a slave that came back from a reboot up to the network's state before it is used.
    void resynchroniseSlave(uint16_t slave);
    // Detects the slaves again when the network lost some while it was idle.
    ResultVoid redetectIdleNetwork();
    // Runs one network operation again every 10 ms while it fails, for up to 5 s.
    template <typename Operation>
    ResultVoid retryFor5s(std::string const& shortDesc, std::string const& failureText, Operation&& operation);
    ResultVoid uploadFWData(std::string const& shortDesc, uint16_t slave, std::vector<uint8_t> const& data,
                            CrvDataTransferCallback* callback);
    ResultVoid uploadStrixProgram(std::string const& shortDesc, uint32_t majorVersion, uint16_t slave,
                                  std::vector<uint8_t> const& program, CrvDataTransferCallback* callback);
    ResultVoid checkAndStopStrixProgram(std::string const& shortDesc, uint16_t slave);
    ResultVoid stopRunningMotor(std::string const& shortDesc, uint16_t slave);
    ResultVoid deleteStrixProgram(std::string const& shortDesc, uint16_t slave);
    std::string name() const;

    ec_state firmwareModeState = EC_STATE_PRE_OP;
    std::unique_ptr<EtherCATNetworkAccess> network;
    std::bitset<MAX_SLAVES> connectedSlaves;
    std::atomic<uint32_t> bootloaderCommunicationRequests{0};
    // Bootloader activations per slave, given back when the slave's connection closes.
    std::array<uint32_t, MAX_SLAVES> activations{};
    // Slaves the network found when the bus opened (or was detected again).
    unsigned slavesFound = 0;
};

}  // namespace crv
