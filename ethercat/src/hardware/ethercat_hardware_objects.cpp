// Object access of the EtherCAT bus hardware, and the mapping of the network runtime's statuses onto the
// system's results.

#include <array>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ethercat/src/hardware/ethercat_hardware.hpp"
#include "common/process_end.hpp"
#include "ethercat/src/hardware/network_access.hpp"
#include "ethercat/src/network/network_detail.hpp"

namespace crv {

// Reads and writes device objects over the bus and turns the network's statuses into the system's
// results. A read or write first passes checkConnectedDeviceId, which demands an open bus and a
// connected device and yields the slave number, and only then calls the network with that number.
// What the network answers goes through castStatusToResult, which takes its error code from
// castStatusCodeToErrorCode. The handle methods build the refusals for operations that this bus
// does not carry out, with the details in the log and a fixed text in the result.
CrvErrorCode EtherCATHardware::castStatusCodeToErrorCode(rt::StatusCode code) {
    // The position in the table is the numeric value of the status code, so the entries must keep
    // the order of rt::StatusCode. Code 5 gives ODDoesNotExist and code 16, the last entry, gives
    // TimeoutError.
    static constexpr std::array<CrvErrorCode, 17> table = {
        CrvErrorCode::Success,           CrvErrorCode::GeneralError,          CrvErrorCode::BusUnavailable,
        CrvErrorCode::CommunicationError, CrvErrorCode::ProtocolError,        CrvErrorCode::ODDoesNotExist,
        CrvErrorCode::ODInvalidAccess,   CrvErrorCode::ODTypeMismatch,        CrvErrorCode::OperationAborted,
        CrvErrorCode::OperationNotSupported, CrvErrorCode::InvalidOperation,  CrvErrorCode::InvalidArguments,
        CrvErrorCode::AccessDenied,      CrvErrorCode::ResourceNotFound,      CrvErrorCode::ResourceUnavailable,
        CrvErrorCode::OutOfMemory,       CrvErrorCode::TimeoutError,
    };
    // The unsigned conversion turns a negative code into a very large index, so the one upper
    // bound below covers both ends. A code of 17 or more becomes GeneralError.
    auto const index = static_cast<uint32_t>(code);
    return index < table.size() ? table[index] : CrvErrorCode::GeneralError;
}

ResultVoid EtherCATHardware::castStatusToResult(rt::Status const& status) {
    if (status.code == rt::StatusCode::Success) return ResultVoid();
    // Once the end of the process has begun the network's waits are refused, and a failure then is the
    // end's: the call was stopped, whatever wait ran out first. A success stands: it was confirmed.
    if (rt::detail::endRefusesWaits()) return processEnd::stopped();
    // The extended code and the message travel along with the mapped code, since several details
    // of the network's answer would be lost in the mapping alone.
    return ResultVoid(castStatusCodeToErrorCode(status.code), static_cast<uint32_t>(status.exErrorCode), status.message);
}

// Writes 0 to slave before any check, so a caller that gets an error never sees a leftover number.
// With requireConnected false only the range of the id is checked.
ResultVoid EtherCATHardware::convertDeviceIdToSlave(uint16_t& slave, DeviceId const& deviceId, bool requireConnected) {
    slave = 0;
    unsigned int const number = deviceId.getDeviceId();
    // Valid ids run from 1 to MAX_SLAVES - 1; 0 stays free as the value for "no slave". This check
    // must come before connectedSlaves is indexed with the number.
    if (number < 1 || number >= MAX_SLAVES) {
        std::string const message = fmt::format("{} is not valid device Id.", number);
        log().error(message);
        return ResultVoid(CrvErrorCode::InvalidArguments, message);
    }
    if (requireConnected && !connectedSlaves.test(number)) {
        std::string const message = fmt::format("Device {} is not connected to the network.", number);
        log().error(message);
        return ResultVoid(CrvErrorCode::InvalidArguments, message);
    }
    slave = static_cast<uint16_t>(number);
    return ResultVoid();
}

// The open check comes first, and the id is looked at only when it passes, so a closed bus is
// reported as such and not as a missing device. The slave pointer may be null when only the check
// matters; otherwise it receives 0 on failure.
ResultVoid EtherCATHardware::checkConnectedDeviceId(DeviceId const& deviceId, uint16_t* slave) {
    uint16_t found = 0;
    ResultVoid result = checkOpen();
    if (!result.hasError()) result = convertDeviceIdToSlave(found, deviceId, true);
    if (slave) *slave = found;
    return result;
}

// The operation's name goes to the log only; the caller gets the general text with
// InvalidOperation.
ResultVoid EtherCATHardware::handleInvalidOperation(std::string const& operation) const {
    constexpr char text[] = "The requested operation is not valid on this hardware bus.";
    log().error("{} is not valid operation on EtherCAT hardware bus.", operation);
    log().error(text);
    return ResultVoid(CrvErrorCode::InvalidOperation, text);
}

ResultVoid EtherCATHardware::handleOperationNotSupported(std::string const& operation) const {
    log().error("{} is not supported operation on EtherCAT hardware bus.", operation);
    log().error(cszOperationNotSupported);
    return ResultVoid(CrvErrorCode::OperationNotSupported, cszOperationNotSupported);
}

// The reason is logged as a warning and not handed on: the caller sees OperationAborted with the
// fixed text, whatever error stopped the operation.
ResultVoid EtherCATHardware::handleOperationAborted(std::string const& operation, ResultVoid const& reason) const {
    log().warn("The operation {} has been aborted by following reason: {}", operation, reason.getError());
    log().error(cszOperationAborted);
    return ResultVoid(CrvErrorCode::OperationAborted, cszOperationAborted);
}

ResultInt EtherCATHardware::readNumber(DeviceDescriptor const& device, OdIndex odIndex) {
    log().trace("EtherCATHardware({})::readNumber({}, {})", name(), device.id.getDeviceId(), odIndex.toString());
    uint16_t slave = 0;
    ResultVoid connected = checkConnectedDeviceId(device.id, &slave);
    if (connected.hasError()) return ResultInt(connected);
    uint64_t value = 0;
    rt::Status const status = network->readNumber(value, slave, odIndex.getIndex(), odIndex.getSubIndex());
    if (status.code != rt::StatusCode::Success) return ResultInt(castStatusToResult(status));
    // The 64 bits are kept and only read as signed: all ones become -1. No sign extension is done
    // here, so a value of 0xFFFF from the network is returned as 65535.
    return ResultInt(static_cast<int64_t>(value));
}

ResultString EtherCATHardware::readString(DeviceDescriptor const& device, OdIndex odIndex) {
    log().trace("EtherCATHardware({})::readString({}, {})", name(), device.id.getDeviceId(), odIndex.toString());
    uint16_t slave = 0;
    ResultVoid connected = checkConnectedDeviceId(device.id, &slave);
    if (connected.hasError()) return ResultString(connected);
    // The network's readString takes no sub-index, so any other than 0 is refused here instead of
    // being dropped silently.
    if (odIndex.getSubIndex() != 0) {
        std::string const message = fmt::format("{} is not valid sub-index.", odIndex.getSubIndex());
        log().error(message);
        return ResultString(CrvErrorCode::InvalidArguments, message);
    }
    std::string text;
    rt::Status const status = network->readString(text, slave, odIndex.getIndex(), false);
    if (status.code != rt::StatusCode::Success) return ResultString(castStatusToResult(status));
    return ResultString(text, false);
}

ResultArrayByte EtherCATHardware::readBytes(DeviceDescriptor const& device, OdIndex odIndex) {
    log().trace("EtherCATHardware({})::readBytes({}, {})", name(), device.id.getDeviceId(), odIndex.toString());
    uint16_t slave = 0;
    ResultVoid connected = checkConnectedDeviceId(device.id, &slave);
    if (connected.hasError()) return ResultArrayByte(connected);
    std::vector<uint8_t> bytes;
    rt::Status const status = network->readBytes(bytes, slave, odIndex.getIndex(), odIndex.getSubIndex());
    if (status.code != rt::StatusCode::Success) return ResultArrayByte(castStatusToResult(status));
    return ResultArrayByte(bytes);
}

ResultVoid EtherCATHardware::writeNumber(DeviceDescriptor const& device, int64_t value, OdIndex odIndex,
                                         uint32_t bitLength) {
    log().trace("EtherCATHardware({})::writeNumber({}, {}, value: {}; length: {})", name(), device.id.getDeviceId(),
                odIndex.toString(), value, bitLength);
    uint16_t slave = 0;
    ResultVoid connected = checkConnectedDeviceId(device.id, &slave);
    if (connected.hasError()) return connected;
    // The length is narrowed to eight bits in the call below, where 256 would turn into 0 and 264
    // into 8. Lengths up to 255 pass unchanged, 0 included.
    if (bitLength >= 256) {
        std::string const message = fmt::format("{} is not valid length in bits.", bitLength);
        log().error(message);
        return ResultVoid(CrvErrorCode::InvalidArguments, message);
    }
    // A negative value is passed as its two's complement bits, so -1 goes out as 64 ones, with
    // bitLength alongside to tell the width.
    return castStatusToResult(network->writeNumber(slave, odIndex.getIndex(), odIndex.getSubIndex(),
                                                   static_cast<uint64_t>(value), static_cast<uint8_t>(bitLength)));
}

ResultVoid EtherCATHardware::writeBytes(DeviceDescriptor const& device, std::vector<uint8_t> const& data,
                                        OdIndex odIndex) {
    // Only the size of the data is traced, not its content.
    log().trace("EtherCATHardware({})::writeBytes({}, {}, size: {})", name(), device.id.getDeviceId(),
                odIndex.toString(), data.size());
    uint16_t slave = 0;
    ResultVoid connected = checkConnectedDeviceId(device.id, &slave);
    if (connected.hasError()) return connected;
    return castStatusToResult(network->writeBytes(slave, odIndex.getIndex(), odIndex.getSubIndex(), data));
}

}  // namespace crv
