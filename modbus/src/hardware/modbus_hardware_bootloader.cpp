// The Modbus bus hardware's bootloader, reboot and device-state operations: command blocks travel in OL
// frames on a virtual COM port, as datagrams on a network drive's UDP link, and through the bootloader
// objects on RTU; a plain Modbus TCP link cannot carry them.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/process_end.hpp"
#include "modbus/src/hardware/modbus_hardware.hpp"
#include "plugin-framework/framework_clock.hpp"
#include "plugin-framework/protocol_constants.hpp"

namespace crv {

ResultString ModbusHardware::getDeviceState(DeviceDescriptor&) {
    return ResultString(CrvErrorCode::GeneralError, "Not implemented yet");
}

ResultVoid ModbusHardware::setDeviceState(DeviceDescriptor&, std::string const&) {
    return ResultVoid(CrvErrorCode::GeneralError, "Not implemented yet");
}

ResultBootloaderCommandBlock ModbusHardware::sendBootloaderCmd(DeviceDescriptor const& device,
                                                               BootloaderCommandBlock const& command, uint32_t timeoutMs) {
    logger->debug("ModbusHardware::sendBootloaderCmd()");
    switch (transportOf(device)) {
        case TransportType::VCP: {
            ResultVoid sent = modbusAdapter->sendOlFrame(device.id, command.getContent());
            if (sent.hasError()) return ResultBootloaderCommandBlock(sent);
            modbusAdapter->setAdditionalTimeout(device.id, std::chrono::milliseconds(timeoutMs));
            ResultArrayByte received = modbusAdapter->receiveOlFrame(device.id);
            modbusAdapter->setAdditionalTimeout(device.id, std::chrono::milliseconds(0));
            if (received.hasError()) return ResultBootloaderCommandBlock(received);
            return ResultBootloaderCommandBlock(BootloaderCommandBlock(received.getResult()));
        }
        case TransportType::UDP: {
            modbusAdapter->setAdditionalTimeout(device.id, std::chrono::milliseconds(timeoutMs));
            ResultMessage answer = modbusAdapter->sendMessage(device.id, Message(command.getContent()));
            modbusAdapter->setAdditionalTimeout(device.id, std::chrono::milliseconds(0));
            if (answer.hasError()) return ResultBootloaderCommandBlock(answer);
            return ResultBootloaderCommandBlock(BootloaderCommandBlock(answer.getResult().getData()));
        }
        case TransportType::RTU:
            return IBusHardware::sendBootloaderCmd(device, command, timeoutMs);
        case TransportType::TCP:
            break;
    }
    return ResultBootloaderCommandBlock(CrvErrorCode::GeneralError, "Not supported");
}

ResultVoid ModbusHardware::sendBootloaderCmdWithoutResponse(DeviceDescriptor const& device,
                                                            BootloaderCommandBlock const& command, uint32_t timeoutMs,
                                                            bool waitForExecution) {
    switch (transportOf(device)) {
        case TransportType::VCP:
        case TransportType::UDP:
            return modbusAdapter->sendOlFrame(device.id, command.getContent());
        case TransportType::RTU:
            return IBusHardware::sendBootloaderCmdWithoutResponse(device, command, timeoutMs, waitForExecution);
        case TransportType::TCP:
            break;
    }
    return ResultVoid(CrvErrorCode::GeneralError, "Not supported");
}

ResultVoid ModbusHardware::doBootloaderMagic(DeviceDescriptor const& device) {
    return shakeHands(device, MAGIC_ATTEMPTS, nullptr);
}

// Each failed exchange renews the device's link (the UDP link closes on a time-out), so that the next
// attempt, and whatever follows the handshake, goes out on an open one: a lost or late answer costs one
// attempt, never the link.
ResultVoid ModbusHardware::shakeHands(DeviceDescriptor const& device, int attempts,
                                      std::function<bool()> const& between) {
    logger->trace("ModbusHardware::doBootloaderMagic: Doing bootloader magic");
    DeviceDescriptor copy(device);
    BootloaderCommunicationScope scope(*this, copy, true);
    if (!inBootloaderWork(copy) && processEnd::begun()) return processEnd::stopped();
    const BootloaderCommandBlock magic(protocol::BL_CMD_MAGIC, getBootloaderProtocolVersion(copy));
    ResultBootloaderCommandBlock answer(CrvErrorCode::CommunicationError, "MAGIC not sent");
    for (int attempt = 0; attempt < attempts; ++attempt) {
        answer = sendBootloaderCmd(copy, magic, MAGIC_TIMEOUT_MS);
        if (!answer.hasError() || processEnd::isStop(answer)) break;
        logger->error("ModbusHardware::doBootloaderMagic: Unable to send MAGIC command: {}", answer.getError());
        (void)modbusAdapter->disconnectDevice(copy.id);
        (void)modbusAdapter->connectDevice(copy.id);
        if (between && between()) return ResultVoid(answer);
    }
    if (answer.hasError()) {
        logger->error("ModbusHardware::doBootloaderMagic: Unable to send MAGIC command: {}", answer.getError());
        return ResultVoid(answer);
    }
    logger->trace("ModbusHardware::doBootloaderMagic: Validating MAGIC response...");
    ResultVoid valid = answer.getResult().validateOKAY(protocol::BL_CMD_MAGIC);
    if (valid.hasError()) {
        logger->error("ModbusHardware::doBootloaderMagic: Invalid magic response: {}", valid.getError());
        return valid;
    }
    return ResultVoid();
}

// A device on its UDP bootloader link: the handshake of doBootloaderMagic, then the Get Version query. A
// bootloader that answers the query FAILED is asked again by the base's check, which on this link reads
// nothing (the link carries command blocks only). A drive whose bootloader does not answer may run its
// firmware again: after each unanswered handshake its firmware is read on its Modbus TCP link, and a drive
// found there is Connected at once. The connects of an activation (the device in bootloader communication)
// shake hands once each: each of them opens the link anew, and the activation connects again.
ResultConnectionState ModbusHardware::doCheckConnectionState(DeviceDescriptor const& device, uint32_t waitSeconds) {
    if (transportOf(device) == TransportType::TCP) return checkTcpLink(device, waitSeconds);
    if (transportOf(device) != TransportType::UDP) {
        return IBusHardware::doCheckConnectionState(device, waitSeconds);
    }
    logger->debug("ModbusHardware::doCheckConnectionState: Query the bootloader...");
    std::optional<ResultConnectionState> firmware;
    const auto foundInFirmware = [&] {
        firmware = checkFirmwareBehindBootloaderLink(device);
        return !firmware->hasError() || processEnd::isStop(*firmware);
    };
    const ResultVoid magic = shakeHands(device, inBootloaderWork(device) ? 1 : MAGIC_ATTEMPTS, foundInFirmware);
    // A handshake that the end stopped says nothing of the drive: the check answers the stop.
    if (processEnd::isStop(magic)) return ResultConnectionState(magic);
    if (magic.hasError()) {
        if (firmware && (!firmware->hasError() || processEnd::isStop(*firmware))) return *firmware;
        logger->debug("Communication with the bootloader failed");
        return ResultConnectionState(DeviceConnectionStateInfo::Disconnected);
    }
    const BootloaderCommandBlock query(protocol::BL_CMD_GET_VERSION, getBootloaderProtocolVersion(device));
    ResultBootloaderCommandBlock answer = sendBootloaderCmd(device, query, waitSeconds);
    if (answer.hasError()) {
        logger->trace("No response from the bootloader");
        return ResultConnectionState(answer);
    }
    logger->trace("Got response from the bootloader");
    if (answer.getResult().validateNotFailed(protocol::BL_CMD_GET_VERSION).hasError()) {
        return IBusHardware::doCheckConnectionState(device, waitSeconds);
    }
    logger->debug("The bootloader is active");
    return ResultConnectionState(DeviceConnectionStateInfo::ConnectedBootloader);
}

ResultConnectionState ModbusHardware::checkFirmwareBehindBootloaderLink(DeviceDescriptor const& device) {
    const std::optional<DeviceId> tcpId = firmwareIdOf(device.id);
    if (!tcpId) return ResultConnectionState(CrvErrorCode::InvalidOperation, "No TCP address is known for the device");
    if (processEnd::begun()) return ResultConnectionState(processEnd::stopped());
    DeviceDescriptor copy(device);
    copy.id = *tcpId;
    const ResultVoid connected = modbusAdapter->connectDevice(copy.id);
    if (connected.hasError()) return ResultConnectionState(connected);
    const ResultInt type = readNumber(copy, deviceTypeOdIndex);
    (void)modbusAdapter->disconnectDevice(copy.id);
    if (type.hasError()) return ResultConnectionState(type);
    if (static_cast<uint32_t>(type.getResult()) == protocol::BOOTLOADER_DEVICE_TYPE) {
        return ResultConnectionState(CrvErrorCode::CommunicationError, "The drive answers as a bootloader on Modbus TCP");
    }
    logger->debug("The firmware is active");
    return ResultConnectionState(DeviceConnectionStateInfo::Connected);
}

// A device on its Modbus TCP link: the base's check reads the drive's device type (the link carries no
// query of a bootloader). A drive that took no new TCP connection (refused, timed out, unreachable) may
// run its bootloader, which is asked on its UDP link as a connect asks it, with a copy of the device:
// ConnectedBootloader when it answers the handshake, Disconnected when it does not. Otherwise, and when the
// link could not be opened (the MAC unknown, or a process that may not change the host's neighbour table),
// the check answers the link's own error.
ResultConnectionState ModbusHardware::checkTcpLink(DeviceDescriptor const& device, uint32_t waitSeconds) {
    const ResultConnectionState checked = readOnTcpLink(device, waitSeconds);
    if (!tookNoConnection(checked)) return checked;
    if (processEnd::begun()) return ResultConnectionState(processEnd::stopped());
    DeviceDescriptor copy(device);
    bool opened = false;
    const ResultVoid answered = askBootloaderOfRefusingDrive(copy, opened);
    if (!answered.hasError()) {
        closeDeviceConnection(copy);
        return ResultConnectionState(DeviceConnectionStateInfo::ConnectedBootloader);
    }
    if (processEnd::isStop(answered)) return ResultConnectionState(answered);
    if (!opened) return checked;
    logger->debug("Communication with the bootloader failed");
    return ResultConnectionState(DeviceConnectionStateInfo::Disconnected);
}

// The base's check on the device's Modbus TCP link. A drive that restarted meanwhile ended the connection
// under the read: the read is made once more, on the new connection that the adapter opens, unless the
// first one found already that the drive takes none.
ResultConnectionState ModbusHardware::readOnTcpLink(DeviceDescriptor const& device, uint32_t waitSeconds) {
    const ResultConnectionState checked = IBusHardware::doCheckConnectionState(device, waitSeconds);
    if (checked.getErrorCode() != CrvErrorCode::CommunicationError || processEnd::isStop(checked) ||
        tookNoConnection(checked)) {
        return checked;
    }
    logger->debug("The drive does not answer on its connection: checking again on a new one");
    return IBusHardware::doCheckConnectionState(device, waitSeconds);
}

// A drive that did not take the reboot's request on its Modbus TCP link may have restarted into its
// bootloader meanwhile: the link is checked as the connection check checks it, and a drive that takes no
// TCP connection is looked for in its bootloader as a connect looks for it (the device goes over to its UDP
// link), and the reboot goes on with its bootloader's command. Every other bus link is checked as the base
// checks it.
ResultConnectionState ModbusHardware::findRebootingDrive(DeviceDescriptor& device, ResultVoid const& request) {
    if (transportOf(device) != TransportType::TCP) return IBusHardware::findRebootingDrive(device, request);
    if (processEnd::begun()) return ResultConnectionState(request);
    const ResultConnectionState checked =
        tookNoConnection(request) ? ResultConnectionState(request) : readOnTcpLink(device, 0);
    if (!tookNoConnection(checked) || processEnd::begun()) return checked;
    const ResultVoid moved = moveToBootloaderLink(device);
    if (moved.hasError()) return ResultConnectionState(processEnd::isStop(moved) ? moved : request);
    return ResultConnectionState(DeviceConnectionStateInfo::ConnectedBootloader);
}

bool ModbusHardware::carriesBootloaderCommands(DeviceDescriptor const& device) const {
    return transportOf(device) != TransportType::TCP;
}

bool ModbusHardware::carriesObjectAccess(DeviceDescriptor const& device) const {
    return transportOf(device) != TransportType::UDP;
}

// A reboot of a device on its UDP bootloader link whose drive its check found in its firmware: the device
// goes back to its Modbus TCP link first, so that the reboot goes out from the firmware there.
void ModbusHardware::followCheckedState(DeviceDescriptor& device, DeviceConnectionStateInfo found) {
    if (device.stateInfo.connectionState != DeviceConnectionStateInfo::ConnectedBootloader ||
        found != DeviceConnectionStateInfo::Connected || inBootloaderWork(device)) {
        return;
    }
    if (const ResultVoid returned = returnToFirmwareLink(device); returned.hasError()) {
        // The link is closed either way: the device is not connected.
        if (!processEnd::isStop(returned)) (void)disconnectDevice(device);
        return;
    }
    IBusHardware::followCheckedState(device, found);
}

// A drive on the virtual COM port leaves the USB bus while it reboots: the port is closed, and opened
// again once the drive is back. The end of the process stops the waits (frameworkWaitMs throws).
ResultVoid ModbusHardware::onReboot(uint32_t rebootTimeMs) {
    if (modbusAdapter->getTransportType() != TransportType::VCP) return IBusHardware::onReboot(rebootTimeMs);
    (void)modbusAdapter->closeBus();
    frameworkWaitMs(static_cast<uint64_t>(rebootTimeMs) + 8500);
    ResultVoid opened(CrvErrorCode::BusUnavailable, "The port did not come back");
    for (int attempt = 0; attempt < 5; ++attempt) {
        frameworkWaitMs(static_cast<uint64_t>(rebootTimeMs) + 1000);
        opened = modbusAdapter->openBus(busHardwareOptions);
        if (!opened.hasError()) break;
    }
    return opened;
}

bool ModbusHardware::bootloaderWithObject() const {
    return modbusAdapter->getTransportType() == TransportType::RTU;
}

uint32_t ModbusHardware::bootloaderWaitInSeconds() const {
    switch (modbusAdapter->getTransportType()) {
        case TransportType::RTU: return 7;
        case TransportType::VCP: return 0;
        default: return 3;
    }
}

}  // namespace crv
