#pragma once

// The Modbus bus hardware: one object per opened serial port, virtual COM port or network adapter, over
// one transport adapter that it shares with its transmit handler, both through the end's gate
// (EndGatedAdapter: once the end of the process has begun, nothing more goes out). The framework's base
// holds the common logic; this class fills in the bus operations, the object access, and the switch of a
// network drive between its Modbus TCP link and its UDP bootloader link.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bus_hardware_options.hpp"
#include "modbus/src/i_modbus_adapter.hpp"
#include "modbus/src/message.hpp"
#include "modbus/src/transmit_handler.hpp"
#include "plugin-framework/i_bus_hardware.hpp"

namespace crv {

class ArpHelper;

class ModbusHardware : public IBusHardware {
public:
    ModbusHardware(BusHardwareId const& id, std::shared_ptr<IModbusAdapter> const& adapter);
    ~ModbusHardware() override;

    // --- object access ---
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

    // --- the bootloader (bootloader, reboot and state source) ---
    ResultVoid sendBootloaderCmdWithoutResponse(DeviceDescriptor const& device, BootloaderCommandBlock const& command,
                                                uint32_t timeoutMs, bool waitForExecution) override;
    ResultBootloaderCommandBlock sendBootloaderCmd(DeviceDescriptor const& device, BootloaderCommandBlock const& command,
                                                   uint32_t timeoutMs) override;

    // --- connections and scan ---
    ResultVoid openDeviceConnection(DeviceDescriptor& device) override;
    void closeDeviceConnection(DeviceDescriptor& device) override;
    ResultVoid onDeviceConnect(DeviceDescriptor& device) override;
    ResultVoid scanDevicesInternal(std::vector<DeviceId> const& known, std::vector<DeviceId>& found,
                                   CrvScanBusCallback* callback) override;
    void updateDeviceDescriptorId(DeviceDescriptor& device) override;
    void prepareForScanBus() override;
    void finishScanBus() override;
    ResultVoid updateConnectionState(DeviceDescriptor& device) override;
    ResultConnectionState doCheckConnectionState(DeviceDescriptor const& device, uint32_t waitSeconds) override;
    ResultVoid doBootloaderMagic(DeviceDescriptor const& device) override;
    bool bootloaderWithObject() const override;
    bool carriesBootloaderCommands(DeviceDescriptor const& device) const override;
    ResultConnectionState findRebootingDrive(DeviceDescriptor& device, ResultVoid const& request) override;
    ResultVoid btFwUpload(DeviceDescriptor& device, std::vector<uint8_t> const& bootloader,
                          std::vector<uint8_t> const& firmware, CrvDataTransferCallback* callback,
                          bool uploadBootloader, bool uploadFirmware) override;
    bool carriesObjectAccess(DeviceDescriptor const& device) const override;
    void followCheckedState(DeviceDescriptor& device, DeviceConnectionStateInfo found) override;
    uint32_t bootloaderWaitInSeconds() const override;
    ResultVoid onReboot(uint32_t rebootTimeMs) override;

    static ResultMessageLength convertBitLengthToMessageLength(uint32_t bitLength);

    // The protocol of a network drive reached over its UDP bootloader link.
    static constexpr char const* PROTOCOL_ETHERNET_UDP = ETHERNET_UDP_PROTOCOL;
    // What the refused Modbus TCP connect of a drive that runs its bootloader says.
    static constexpr char CONNECTION_REFUSED[] = "Connection refused";
    // How a request begins its answer when the adapter's new connection to a drive whose connection had
    // ended failed (refused, timed out, unreachable).
    static constexpr char NO_NEW_CONNECTION[] = "TCP Socket is closed: ";
    static constexpr int MAGIC_ATTEMPTS = 10;
    static constexpr uint32_t MAGIC_TIMEOUT_MS = 1000;
    // How long the probe of a drive that does not answer Modbus TCP waits for its bootloader's answer to
    // the handshake (a quarter more before the link gives up).
    static constexpr int32_t PROBE_ANSWER_MS = 300;

    // The transport of the device's exchanges: on a network bus its own link (the UDP bootloader link while
    // its DeviceId names it, else Modbus TCP), so that one drive on its bootloader link leaves the others of
    // the bus on theirs; elsewhere the adapter's.
    TransportType transportOf(DeviceDescriptor const& device) const;

private:
    bool isNetworkBus() const;
    // The switch of a network drive to its UDP bootloader link (static ARP entry, DeviceId rewritten) and
    // back to Modbus TCP.
    ResultVoid openBootloaderLink(DeviceDescriptor& device);
    void leaveBootloaderLink(DeviceDescriptor& device);
    // The DeviceId of the drive's UDP link at the address that the helper bound to its MAC.
    static DeviceId bootloaderLinkId(DeviceId const& tcpId, ArpHelper const& arp);
    // The device goes on its UDP link, whose ARP entry the helper has set.
    void takeBootloaderLink(DeviceDescriptor& device, ArpHelper const& arp);
    ResultVoid findInBootloader(DeviceDescriptor& device, ResultVoid const& refused);
    // Asks the bootloader of a drive that does not answer Modbus TCP, once and shortly, on its UDP link,
    // which is opened with the MAC of its DeviceId or else with the one that the host's neighbour table
    // holds for its address (the DeviceId then carries it). Answers the handshake's result; a failure leaves
    // the device on its TCP address again and the neighbour table as it was. opened: whether the link was
    // opened (a MAC was known, the process may change the neighbour table, and an address was bound).
    ResultVoid askBootloaderOfRefusingDrive(DeviceDescriptor& device, bool& opened);
    ResultVoid askBootloaderOnce(DeviceDescriptor const& device, DeviceId const& udpId);
    // A device connected over Modbus TCP whose drive restarted into its bootloader goes over to its UDP link,
    // as a connect finds it there; its TCP connection is closed once the bootloader answered.
    ResultVoid moveToBootloaderLink(DeviceDescriptor& device);
    // The connection check of a device on its Modbus TCP link (see doCheckConnectionState).
    ResultConnectionState checkTcpLink(DeviceDescriptor const& device, uint32_t waitSeconds);
    // The handshake of doBootloaderMagic in at most `attempts` attempts. `between`, when given, runs after
    // each failed attempt (once the link is renewed) and ends the handshake with that attempt's failure by
    // answering true.
    ResultVoid shakeHands(DeviceDescriptor const& device, int attempts, std::function<bool()> const& between);
    // The base's check on the Modbus TCP link, made once more on a new connection after a failure of the
    // link that did not show already that the drive takes no connection.
    ResultConnectionState readOnTcpLink(DeviceDescriptor const& device, uint32_t waitSeconds);
    // The Modbus TCP DeviceId of a device on its UDP bootloader link (none once the link is unknown).
    std::optional<DeviceId> firmwareIdOf(DeviceId const& udpId) const;
    // Whether the firmware of a device on its UDP bootloader link answers on its Modbus TCP link: Connected
    // when it reads the device type there (a connection of its own, closed again), else the failure.
    ResultConnectionState checkFirmwareBehindBootloaderLink(DeviceDescriptor const& device);
    // A device on its UDP bootloader link whose firmware answers goes back to its Modbus TCP link.
    ResultVoid returnToFirmwareLink(DeviceDescriptor& device);
    // Object access on a UDP bootloader link, which carries bootloader command blocks only, is refused
    // before anything is sent; success elsewhere.
    ResultVoid refuseOnBootloaderLink(DeviceDescriptor const& device) const;
    static bool isRefusal(std::string const& error);
    // Whether a request or a check failed because the drive took no TCP connection: refused, or (on a
    // new connection) timed out or unreachable; not the end's stop. The bootloader is asked after these.
    static bool tookNoConnection(Result const& answer);
    // Whether a Modbus TCP connect failed on the network (refused, timed out, unreachable), not by the end.
    static bool isConnectFailure(ResultVoid const& connected);

    BusHardwareOptions busHardwareOptions;
    // While a scan runs: its candidates are addresses that answered a ping, drives or not; one that does not
    // answer Modbus TCP is not asked on a bootloader link by what the neighbour table knows of it.
    bool scanning = false;
    // The TCP address of each drive now on its UDP bootloader link, by the UDP address it was given.
    std::map<uint32_t, uint32_t> tcpDeviceIds;
    std::shared_ptr<IModbusAdapter> modbusAdapter;
    std::shared_ptr<TransmitHandler> transmitHandler;
};

}  // namespace crv
