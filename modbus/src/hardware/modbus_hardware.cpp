#include "modbus/src/hardware/modbus_hardware.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/logger.hpp"
#include "common/process_end.hpp"
#include "modbus/src/end_gated_adapter.hpp"
#include "modbus/src/modbus_tcp_adapter.hpp"
#include "plugin-libs/network/arp_helper.hpp"
#include "plugin-libs/network/bootloader_link_entries.hpp"
#include "plugin-libs/network/mac_parser.hpp"
#include "plugin-framework/protocol_constants.hpp"

namespace crv {

ModbusHardware::ModbusHardware(BusHardwareId const& id, std::shared_ptr<IModbusAdapter> const& adapter)
    : modbusAdapter(std::make_shared<EndGatedAdapter>(adapter)),
      transmitHandler(std::make_shared<TransmitHandler>(modbusAdapter)) {
    busHardwareId = id;
    logger = cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS);
}

ModbusHardware::~ModbusHardware() = default;

bool ModbusHardware::isNetworkBus() const {
    return modbusAdapter->getBusHardwareId().getBusHardware() == BUS_HARDWARE_ID_NETWORK;
}

// --- the bus -------------------------------------------------------------------------------------------

BusHardwareId ModbusHardware::getBusHardwareId() const { return busHardwareId; }

ResultVoid ModbusHardware::openBus(BusHardwareOptions const& options) {
    logger->debug("calling openBus() on bus hw id: {} with the options {}", busHardwareId.toString(), options.toString());
    busHardwareOptions = options;
    return modbusAdapter->openBus(busHardwareOptions);
}

ResultVoid ModbusHardware::closeBus() {
    logger->debug("calling closeBus() on bus hw id: {}", busHardwareId.toString());
    return modbusAdapter->closeBus();
}

void ModbusHardware::setAdditionalTimeout(DeviceDescriptor const& device, uint32_t milliseconds) {
    modbusAdapter->setAdditionalTimeout(device.id, std::chrono::milliseconds(milliseconds));
}

// --- connections ------------------------------------------------------------------------------------------

TransportType ModbusHardware::transportOf(DeviceDescriptor const& device) const {
    if (!isNetworkBus()) return modbusAdapter->getTransportType();
    return onBootloaderUdpLink(device.id) ? TransportType::UDP : TransportType::TCP;
}

ResultVoid ModbusHardware::openDeviceConnection(DeviceDescriptor& device) {
    if (inBootloaderWork(device) && isNetworkBus() && transportOf(device) == TransportType::TCP) {
        logger->debug("Bootloader active, switching from TCP to UDP");
        return openBootloaderLink(device);
    }
    (void)modbusAdapter->setTransportType(TransportType::TCP);
    const ResultVoid connected = modbusAdapter->connectDevice(device.id);
    if (!connected.hasError()) return connected;
    return findInBootloader(device, connected);
}

ResultVoid ModbusHardware::openBootloaderLink(DeviceDescriptor& device) {
    const DeviceId tcpId = device.id;
    ArpHelper arp(tcpId.getDeviceId(), tcpId.getBusHardwareId().getHardwareSpecifier(), tcpId.getExtraId());
    ResultVoid arpSetup = arp.setupUdpArpEntries();
    if (arpSetup.hasError()) return arpSetup;
    takeBootloaderLink(device, arp);
    return modbusAdapter->connectDevice(device.id);
}

DeviceId ModbusHardware::bootloaderLinkId(DeviceId const& tcpId, ArpHelper const& arp) {
    const BusHardwareId tcpBus = tcpId.getBusHardwareId();
    const BusHardwareId udpBus(tcpBus.getBusHardware(), PROTOCOL_ETHERNET_UDP, tcpBus.getHardwareSpecifier(),
                               tcpBus.getExtraHardwareSpecifier(), tcpBus.getName());
    return DeviceId(udpBus, arp.getUdpIPv4Address(), tcpId.getDescription(), arp.getRemoteMacAddress(),
                    tcpId.getExtraStringId());
}

void ModbusHardware::takeBootloaderLink(DeviceDescriptor& device, ArpHelper const& arp) {
    const DeviceId tcpId = device.id;
    device.id = bootloaderLinkId(tcpId, arp);
    // Kept per drive: several drives of one bus may be on their UDP links, each on its own.
    tcpDeviceIds[arp.getUdpIPv4Address()] = tcpId.getDeviceId();
    // Restored by the end of the process if the program ends with the link open.
    BootloaderLinkEntries::opened(arp.getUdpIPv4Address(), tcpId.getDeviceId(),
                                  tcpId.getBusHardwareId().getHardwareSpecifier(), arp.getRemoteMacAddress());
}

// A network drive that does not answer Modbus TCP may be running its bootloader (an upload that did not end
// left it there, or another program's), which answers only on its UDP link, and may keep no network stack at
// the drive's own address: the TCP connect is refused, times out or finds no route. On a connect of its own
// (not one of a call that changes the drive's mode, a reboot's or an upload's, which waits for the firmware)
// a drive whose MAC is known, from its DeviceId or from the host's neighbour table (the address answered on
// the link), is asked once, as the connection check asks a bootloader: one that answers the handshake is
// connected on that link (the connection check that follows finds it in its bootloader, so that an upload or
// a reboot can bring it back); else the connect answers the TCP connect's failure, with the DeviceId it was
// given.
ResultVoid ModbusHardware::findInBootloader(DeviceDescriptor& device, ResultVoid const& refused) {
    if (!isNetworkBus() || transportOf(device) != TransportType::TCP || device.departures != 0 ||
        !isConnectFailure(refused) || processEnd::begun()) {
        return refused;
    }
    const DeviceId given = device.id;
    bool opened = false;
    const ResultVoid answered = askBootloaderOfRefusingDrive(device, opened);
    if (!answered.hasError()) return answered;
    device.id = given;
    // A step that the end of the process stopped is the connect's answer.
    return processEnd::isStop(answered) ? answered : refused;
}

// The probe of the UDP link leaves the host's neighbour table as it found it when no bootloader answers:
// the address it borrowed is bound to the MAC beside the table's other entries, and only its own entry is
// deleted again. Only a bootloader that answers makes it the link's setup (the MAC's other entries go). A
// process that may not change the table does not look for the bootloader: nothing is pinged, bound or sent,
// and the caller answers as for a drive whose bootloader could not be asked.
ResultVoid ModbusHardware::askBootloaderOfRefusingDrive(DeviceDescriptor& device, bool& opened) {
    opened = false;
    if (device.id.getExtraId().empty()) {
        const DeviceId& id = device.id;
        const std::vector<uint8_t> mac =
            scanning ? std::vector<uint8_t>()
                     : ArpHelper(id.getDeviceId(), id.getBusHardwareId().getHardwareSpecifier(), {}).neighbourMac();
        if (mac.empty()) return ResultVoid(CrvErrorCode::ResourceUnavailable, "The drive's MAC is not known");
        device.id = DeviceId(id.getBusHardwareId(), id.getDeviceId(), id.getDescription(), mac, id.getExtraStringId());
    }
    if (ResultVoid const allowed = ArpHelper::mayChangeTable(); allowed.hasError()) {
        logger->debug("The drive's bootloader is not looked for: {}", allowed.getError());
        return allowed;
    }
    logger->debug("The drive does not answer on Modbus TCP: asking its bootloader on the UDP link");
    const DeviceId tcpId = device.id;
    ArpHelper arp(tcpId.getDeviceId(), tcpId.getBusHardwareId().getHardwareSpecifier(), tcpId.getExtraId());
    ResultVoid answered = arp.probeUdpArpEntry();
    if (answered.hasError()) return answered;
    opened = true;
    const DeviceId udpId = bootloaderLinkId(tcpId, arp);
    answered = modbusAdapter->connectDevice(udpId);
    if (!answered.hasError()) {
        answered = askBootloaderOnce(device, udpId);
        if (!answered.hasError()) answered = arp.keepProbeUdpArpEntry();
        if (!answered.hasError()) {
            logger->debug("The drive answers in its bootloader");
            takeBootloaderLink(device, arp);
            return answered;
        }
        (void)modbusAdapter->disconnectDevice(udpId);
    }
    (void)arp.dropProbeUdpArpEntry();
    return answered;
}

// One short question: the MAGIC handshake, with an answer awaited for PROBE_ANSWER_MS (the UDP link's own
// wait shortened, its quarter of grace after it), so that a machine that is no drive's bootloader holds the
// connect up no longer than that.
ResultVoid ModbusHardware::askBootloaderOnce(DeviceDescriptor const& device, DeviceId const& udpId) {
    const BootloaderCommandBlock magic(protocol::BL_CMD_MAGIC, getBootloaderProtocolVersion(device));
    // The link waits its base time plus the additional time: a negative one shortens it.
    modbusAdapter->setAdditionalTimeout(udpId,
                                        std::chrono::milliseconds(PROBE_ANSWER_MS - ModbusTcpAdapter::UDP_BASE_TIMEOUT_MS));
    const ResultMessage answer = modbusAdapter->sendMessage(udpId, Message(magic.getContent()));
    modbusAdapter->setAdditionalTimeout(udpId, std::chrono::milliseconds(0));
    if (answer.hasError()) return ResultVoid(answer);
    return BootloaderCommandBlock(answer.getResult().getData()).validateOKAY(protocol::BL_CMD_MAGIC);
}

ResultVoid ModbusHardware::moveToBootloaderLink(DeviceDescriptor& device) {
    const DeviceId tcpId = device.id;
    bool opened = false;
    const ResultVoid found = askBootloaderOfRefusingDrive(device, opened);
    if (!found.hasError()) (void)modbusAdapter->disconnectDevice(tcpId);
    return found;
}

bool ModbusHardware::isRefusal(std::string const& error) { return error.find(CONNECTION_REFUSED) != std::string::npos; }

bool ModbusHardware::tookNoConnection(Result const& answer) {
    if (answer.getErrorCode() != CrvErrorCode::CommunicationError || processEnd::isStop(answer)) return false;
    return isRefusal(answer.getError()) || answer.getError().rfind(NO_NEW_CONNECTION, 0) == 0;
}

bool ModbusHardware::isConnectFailure(ResultVoid const& connected) {
    return connected.getErrorCode() == CrvErrorCode::CommunicationError && !processEnd::isStop(connected);
}

void ModbusHardware::closeDeviceConnection(DeviceDescriptor& device) {
    if (isNetworkBus() && transportOf(device) == TransportType::UDP) {
        logger->debug("Closing connection, switching back to TCP");
        ResultVoid disconnected = modbusAdapter->disconnectDevice(device.id);
        if (disconnected.hasError()) {
            logger->critical("Unable to disconnect device {}", device.id.toString());
            return;
        }
        leaveBootloaderLink(device);
        return;
    }
    (void)modbusAdapter->disconnectDevice(device.id);
}

void ModbusHardware::leaveBootloaderLink(DeviceDescriptor& device) {
    const DeviceId udpId = device.id;
    auto saved = tcpDeviceIds.find(udpId.getDeviceId());
    if (saved == tcpDeviceIds.end()) {
        logger->error("No TCP address is known for device {}", udpId.toString());
        (void)modbusAdapter->setTransportType(TransportType::TCP);
        return;
    }
    const uint32_t tcpAddress = saved->second;
    tcpDeviceIds.erase(saved);
    ArpHelper arp(tcpAddress, udpId.getBusHardwareId().getHardwareSpecifier(), udpId.getExtraId());
    (void)arp.restoreTcpArpEntry();
    BootloaderLinkEntries::closed(udpId.getDeviceId(), udpId.getBusHardwareId().getHardwareSpecifier());
    const BusHardwareId udpBus = udpId.getBusHardwareId();
    const BusHardwareId tcpBus(udpBus.getBusHardware(), BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP,
                               udpBus.getHardwareSpecifier(), udpBus.getExtraHardwareSpecifier(), udpBus.getName());
    device.id = DeviceId(tcpBus, tcpAddress, udpId.getDescription(), arp.getRemoteMacAddress(),
                         udpId.getExtraStringId());
    (void)modbusAdapter->setTransportType(TransportType::TCP);
}

std::optional<DeviceId> ModbusHardware::firmwareIdOf(DeviceId const& udpId) const {
    auto saved = tcpDeviceIds.find(udpId.getDeviceId());
    if (saved == tcpDeviceIds.end()) return std::nullopt;
    const BusHardwareId udpBus = udpId.getBusHardwareId();
    const BusHardwareId tcpBus(udpBus.getBusHardware(), BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP,
                               udpBus.getHardwareSpecifier(), udpBus.getExtraHardwareSpecifier(), udpBus.getName());
    return DeviceId(tcpBus, saved->second, udpId.getDescription(), udpId.getExtraId(), udpId.getExtraStringId());
}

ResultVoid ModbusHardware::returnToFirmwareLink(DeviceDescriptor& device) {
    if (!isNetworkBus() || transportOf(device) != TransportType::UDP) return ResultVoid();
    logger->debug("The drive runs its firmware again: device {} goes back to its Modbus TCP link", device.id.toString());
    closeDeviceConnection(device);
    if (transportOf(device) != TransportType::TCP) {
        return ResultVoid(CrvErrorCode::CommunicationError, "The bootloader link could not be closed");
    }
    return modbusAdapter->connectDevice(device.id);
}

ResultVoid ModbusHardware::refuseOnBootloaderLink(DeviceDescriptor const& device) const {
    if (transportOf(device) != TransportType::UDP) return ResultVoid();
    return ResultVoid(CrvErrorCode::InvalidOperation, cszDeviceConnectedToBootloader);
}

ResultVoid ModbusHardware::onDeviceConnect(DeviceDescriptor& device) {
    if (transportOf(device) != TransportType::TCP ||
        device.stateInfo.connectionState != DeviceConnectionStateInfo::Connected) {
        return ResultVoid();
    }
    ResultString text = readString(device, OdIndex(0x200F, 0x00));
    if (processEnd::isStop(text)) return ResultVoid(text);
    if (text.hasError()) text = readString(device, OdIndex(0x6503, 0x00));
    if (processEnd::isStop(text)) return ResultVoid(text);
    if (text.hasError()) return ResultVoid();
    ResultArrayByte mac = MacParser::parseMacAddress(text.getResult());
    if (mac.hasError()) return ResultVoid();
    logger->debug("Device MAC address is: {}", text.getResult());
    const DeviceId& id = device.id;
    device.id = DeviceId(id.getBusHardwareId(), id.getDeviceId(), id.getDescription(), mac.getResult(),
                         id.getExtraStringId());
    return ResultVoid();
}

void ModbusHardware::updateDeviceDescriptorId(DeviceDescriptor& device) {
    (void)onDeviceConnect(device);
    IBusHardware::updateDeviceDescriptorId(device);
}

ResultVoid ModbusHardware::updateConnectionState(DeviceDescriptor& device) {
    ResultVoid updated = IBusHardware::updateConnectionState(device);
    if (updated.hasError()) return updated;
    // A drive that left its bootloader for its firmware while its device was on its UDP link (the check
    // found the firmware on Modbus TCP): the device goes back to that link, so that the work that asked
    // (an upload, a connect) goes on from the firmware.
    if (device.stateInfo.connectionState == DeviceConnectionStateInfo::Connected &&
        transportOf(device) == TransportType::UDP) {
        const ResultVoid returned = returnToFirmwareLink(device);
        if (returned.hasError()) {
            if (!processEnd::isStop(returned)) (void)disconnectDevice(device);
            return returned;
        }
    }
    // A drive that restarted into its bootloader under its Modbus TCP connection (the check found it on its
    // UDP link): the device goes over to that link, so that the work that asked (an upload) goes on there.
    if (device.stateInfo.connectionState == DeviceConnectionStateInfo::ConnectedBootloader &&
        transportOf(device) == TransportType::TCP) {
        const ResultVoid moved = moveToBootloaderLink(device);
        if (moved.hasError()) {
            if (!processEnd::isStop(moved)) (void)disconnectDevice(device);
            return moved;
        }
    }
    // A drive whose bootloader did not answer the handshake is not connected: the connect fails rather
    // than report success for a device that is left disconnected.
    if (device.stateInfo.connectionState == DeviceConnectionStateInfo::Disconnected) {
        return ResultVoid(CrvErrorCode::CommunicationError,
                          "Communication with the bootloader failed: the drive does not answer the bootloader handshake");
    }
    return ResultVoid();
}

// --- uploads ------------------------------------------------------------------------------------------

// Every firmware and bootloader upload of a network drive works with its bootloader on the UDP link, for
// which the host's neighbour table binds an address to the drive's MAC. A process that may not change the
// table would find that out only with the drive already in its bootloader, and leave it there: it is
// refused before anything is sent, and the drive stays where it is.
ResultVoid ModbusHardware::btFwUpload(DeviceDescriptor& device, std::vector<uint8_t> const& bootloader,
                                      std::vector<uint8_t> const& firmware, CrvDataTransferCallback* callback,
                                      bool uploadBootloader, bool uploadFirmware) {
    if (isNetworkBus()) {
        if (ResultVoid const allowed = ArpHelper::mayChangeTable(); allowed.hasError()) {
            logger->error(allowed.getError());
            return TransferCallback::refusedBeforeSending(callback, allowed);
        }
    }
    return IBusHardware::btFwUpload(device, bootloader, firmware, callback, uploadBootloader, uploadFirmware);
}

// --- scan ---------------------------------------------------------------------------------------------

void ModbusHardware::prepareForScanBus() {
    scanning = true;
    modbusAdapter->setMinimumTimeout();
}

void ModbusHardware::finishScanBus() {
    scanning = false;
    modbusAdapter->setNominalTimeout();
}

ResultVoid ModbusHardware::scanDevicesInternal(std::vector<DeviceId> const& known, std::vector<DeviceId>& found,
                                               CrvScanBusCallback* callback) {
    IModbusAdapter::Probe probe = [this](std::vector<DeviceId> const& knownIds, std::vector<DeviceId>& foundIds,
                                         CrvScanBusCallback* scanCallback, DeviceDescriptor& candidate) {
        return testDeviceConnection(knownIds, foundIds, scanCallback, candidate);
    };
    return modbusAdapter->scanDevices(probe, known, found, callback);
}

// --- object access -------------------------------------------------------------------------------------

ResultMessageLength ModbusHardware::convertBitLengthToMessageLength(uint32_t bitLength) {
    if (bitLength % 8 != 0) {
        return ResultMessageLength(CrvErrorCode::GeneralError,
                                   fmt::format("Cannot convert following bit length as MessageLength enum: {}", bitLength));
    }
    const uint32_t bytes = bitLength / 8;
    if (bytes >= 1 && bytes <= 4) return ResultMessageLength(static_cast<MessageLength>(bytes));
    return ResultMessageLength(CrvErrorCode::GeneralError, fmt::format("Invalid message length: {}", bytes));
}

ResultInt ModbusHardware::readNumber(DeviceDescriptor const& device, OdIndex odIndex) {
    if (logger->should_log(spdlog::level::debug)) {
        logger->debug("calling readNumber() on device id: {} at index {}", device.id.toString(), odIndex.toString());
    }
    if (ResultVoid const refused = refuseOnBootloaderLink(device); refused.hasError()) return ResultInt(refused);
    return transmitHandler->readFromOd(odIndex, device.id);
}

ResultString ModbusHardware::readString(DeviceDescriptor const& device, OdIndex odIndex) {
    if (logger->should_log(spdlog::level::debug)) {
        logger->debug("calling readString() on device id: {} at index {}", device.id.toString(), odIndex.toString());
    }
    if (ResultVoid const refused = refuseOnBootloaderLink(device); refused.hasError()) return ResultString(refused);
    return transmitHandler->readStringFromOd(odIndex, device.id);
}

ResultArrayByte ModbusHardware::readBytes(DeviceDescriptor const& device, OdIndex odIndex) {
    if (logger->should_log(spdlog::level::debug)) {
        logger->debug("calling readBytes() on device id: {} at index {}", device.id.toString(), odIndex.toString());
    }
    if (ResultVoid const refused = refuseOnBootloaderLink(device); refused.hasError()) return ResultArrayByte(refused);
    return transmitHandler->readBytesFromOd(odIndex, device.id);
}

ResultVoid ModbusHardware::writeBytes(DeviceDescriptor const& device, std::vector<uint8_t> const& data, OdIndex odIndex) {
    if (logger->should_log(spdlog::level::debug)) {
        logger->debug("calling writeBytes() on device id: {} at index {}", device.id.toString(), odIndex.toString());
    }
    if (ResultVoid const refused = refuseOnBootloaderLink(device); refused.hasError()) return refused;
    return transmitHandler->writeBytesToOd(odIndex, device.id, data);
}

ResultVoid ModbusHardware::writeNumber(DeviceDescriptor const& device, int64_t value, OdIndex odIndex,
                                       uint32_t bitLength) {
    if (logger->should_log(spdlog::level::debug)) {
        logger->debug("calling writeNumber() on device id: {} at index {} with value {}", device.id.toString(),
                      odIndex.toString(), value);
    }
    if (ResultVoid const refused = refuseOnBootloaderLink(device); refused.hasError()) return refused;
    ResultMessageLength length = convertBitLengthToMessageLength(bitLength);
    if (length.hasError()) return ResultVoid(length);
    return transmitHandler->writeToOd(odIndex, length.getResult(), static_cast<int32_t>(static_cast<uint32_t>(value)),
                                      device.id);
}

}  // namespace crv
