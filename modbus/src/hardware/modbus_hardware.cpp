#include "modbus/src/hardware/modbus_hardware.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/logger.hpp"
#include "common/process_end.hpp"
#include "modbus/src/end_gated_adapter.hpp"
#include "modbus/src/network/arp_helper.hpp"
#include "modbus/src/network/mac_parser.hpp"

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

ResultVoid ModbusHardware::openDeviceConnection(DeviceDescriptor& device) {
    const bool bootloaderActive = (device.stateInfo.stateFlags & DeviceStateInfo::STATE_FLAG_BOOTLOADER_ACTIVE) != 0;
    if (bootloaderActive && isNetworkBus() && modbusAdapter->getTransportType() == TransportType::TCP) {
        logger->debug("Bootloader active, switching from TCP to UDP");
        const DeviceId tcpId = device.id;
        ArpHelper arp(tcpId.getDeviceId(), tcpId.getBusHardwareId().getHardwareSpecifier(), tcpId.getExtraId());
        ResultVoid arpSetup = arp.setupUdpArpEntries();
        if (arpSetup.hasError()) return arpSetup;
        const BusHardwareId tcpBus = tcpId.getBusHardwareId();
        const BusHardwareId udpBus(tcpBus.getBusHardware(), PROTOCOL_ETHERNET_UDP, tcpBus.getHardwareSpecifier(),
                                   tcpBus.getExtraHardwareSpecifier(), tcpBus.getName());
        device.id = DeviceId(udpBus, arp.getUdpIPv4Address(), tcpId.getDescription(), arp.getRemoteMacAddress(),
                             tcpId.getExtraStringId());
        // Kept per drive: several drives of one bus may be on their UDP links one after the other.
        tcpDeviceIds[arp.getUdpIPv4Address()] = tcpId.getDeviceId();
        (void)modbusAdapter->setTransportType(TransportType::UDP);
        return modbusAdapter->connectDevice(device.id);
    }
    (void)modbusAdapter->setTransportType(TransportType::TCP);
    return modbusAdapter->connectDevice(device.id);
}

void ModbusHardware::closeDeviceConnection(DeviceDescriptor& device) {
    if (isNetworkBus() && modbusAdapter->getTransportType() == TransportType::UDP) {
        logger->debug("Closing connection, switching back to TCP");
        ResultVoid disconnected = modbusAdapter->disconnectDevice(device.id);
        if (disconnected.hasError()) {
            logger->critical("Unable to disconnect device {}", device.id.toString());
            return;
        }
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
        const BusHardwareId udpBus = udpId.getBusHardwareId();
        const BusHardwareId tcpBus(udpBus.getBusHardware(), BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP,
                                   udpBus.getHardwareSpecifier(), udpBus.getExtraHardwareSpecifier(), udpBus.getName());
        device.id = DeviceId(tcpBus, tcpAddress, udpId.getDescription(), arp.getRemoteMacAddress(),
                             udpId.getExtraStringId());
        (void)modbusAdapter->setTransportType(TransportType::TCP);
        return;
    }
    (void)modbusAdapter->disconnectDevice(device.id);
}

ResultVoid ModbusHardware::onDeviceConnect(DeviceDescriptor& device) {
    if (modbusAdapter->getTransportType() != TransportType::TCP ||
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
    // A drive whose bootloader did not answer the handshake is not connected: the connect fails rather
    // than report success for a device that is left disconnected.
    if (device.stateInfo.connectionState == DeviceConnectionStateInfo::Disconnected) {
        return ResultVoid(CrvErrorCode::CommunicationError,
                          "Communication with the bootloader failed: the drive does not answer the bootloader handshake");
    }
    return ResultVoid();
}

// --- scan ---------------------------------------------------------------------------------------------

void ModbusHardware::prepareForScanBus() { modbusAdapter->setMinimumTimeout(); }

void ModbusHardware::finishScanBus() { modbusAdapter->setNominalTimeout(); }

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
    return transmitHandler->readFromOd(odIndex, device.id);
}

ResultString ModbusHardware::readString(DeviceDescriptor const& device, OdIndex odIndex) {
    if (logger->should_log(spdlog::level::debug)) {
        logger->debug("calling readString() on device id: {} at index {}", device.id.toString(), odIndex.toString());
    }
    return transmitHandler->readStringFromOd(odIndex, device.id);
}

ResultArrayByte ModbusHardware::readBytes(DeviceDescriptor const& device, OdIndex odIndex) {
    if (logger->should_log(spdlog::level::debug)) {
        logger->debug("calling readBytes() on device id: {} at index {}", device.id.toString(), odIndex.toString());
    }
    return transmitHandler->readBytesFromOd(odIndex, device.id);
}

ResultVoid ModbusHardware::writeBytes(DeviceDescriptor const& device, std::vector<uint8_t> const& data, OdIndex odIndex) {
    if (logger->should_log(spdlog::level::debug)) {
        logger->debug("calling writeBytes() on device id: {} at index {}", device.id.toString(), odIndex.toString());
    }
    return transmitHandler->writeBytesToOd(odIndex, device.id, data);
}

ResultVoid ModbusHardware::writeNumber(DeviceDescriptor const& device, int64_t value, OdIndex odIndex,
                                       uint32_t bitLength) {
    if (logger->should_log(spdlog::level::debug)) {
        logger->debug("calling writeNumber() on device id: {} at index {} with value {}", device.id.toString(),
                      odIndex.toString(), value);
    }
    ResultMessageLength length = convertBitLengthToMessageLength(bitLength);
    if (length.hasError()) return ResultVoid(length);
    return transmitHandler->writeToOd(odIndex, length.getResult(), static_cast<int32_t>(static_cast<uint32_t>(value)),
                                      device.id);
}

}  // namespace crv
