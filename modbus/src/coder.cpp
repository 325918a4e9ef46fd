/*
 * Writes the fields of a Modbus object-access message at fixed byte positions, 16-bit header
 * fields high byte first and an object's value low byte first. Setters whose field has limits ask
 * MessageValidator before they touch the message and hand its error back; the others write
 * straight away. The caller's message carries the state from call to call, and setSdoData chains
 * three steps to fill in count, options and data for one value.
 */
#include "modbus/src/coder.hpp"

#include <spdlog/spdlog.h>

#include "common/logger.hpp"
#include "modbus/src/message_validator.hpp"

namespace crv {

const std::shared_ptr<spdlog::logger>& Coder::logger = cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS);

namespace {

// The high byte goes to the lower position: 0x1234 at 5 puts 0x12 in byte 5 and 0x34 in byte 6.
void setWord(Message& message, size_t at, uint16_t value) {
    message.setByte(at + 1, static_cast<uint8_t>(value & 0xFF));
    message.setByte(at, static_cast<uint8_t>(value >> 8));
}

}  // namespace

ResultVoid Coder::setFunctionCode(Message& message, FunctionCode functionCode) {
    const auto value = static_cast<uint8_t>(functionCode);
    ResultVoid check = MessageValidator::validateFunctionCode(value);
    if (check.hasError()) return check;
    message.setByte(0, value);
    logger->debug("Set message function code to  {}", value);
    return ResultVoid();
}

ResultVoid Coder::setMeiType(Message& message, MEIType meiType) {
    const auto value = static_cast<uint8_t>(meiType);
    ResultVoid check = MessageValidator::validateMeiType(value);
    if (check.hasError()) return check;
    message.setByte(1, value);
    logger->debug("Set message MEI Type to  {}", value);
    return ResultVoid();
}

// Decoder adds the number of optional bytes announced here to its positions from the node id on,
// while the setters below keep theirs fixed, so the two agree only for options that announce none.
void Coder::setProtocolOptionField(Message& message, ProtocolOptions options) {
    message.setByte(3, 0);
    message.setByte(2, options.value);
    logger->debug("Set message protocol options field");
}

ResultVoid Coder::setNodeId(Message& message, uint8_t nodeId) {
    ResultVoid check = MessageValidator::validateNodeId(nodeId);
    if (check.hasError()) return check;
    message.setByte(4, nodeId);
    logger->debug("Set message node id to {}", nodeId);
    return ResultVoid();
}

void Coder::setIndex(Message& message, uint16_t index) {
    setWord(message, 5, index);
    logger->debug("Set message index to {}", index);
}

void Coder::setSubIndex(Message& message, uint8_t subIndex) {
    message.setByte(7, subIndex);
    logger->debug("Set message subindex to {}", subIndex);
}

ResultVoid Coder::setStartAddress(Message& message, uint16_t startAddress) {
    ResultVoid check = MessageValidator::validateStartAddress(startAddress);
    if (check.hasError()) return check;
    setWord(message, 8, startAddress);
    logger->debug("Set message start address to {}", startAddress);
    return ResultVoid();
}

ResultVoid Coder::setNumberOfData(Message& message, uint16_t numberOfData) {
    ResultVoid check = MessageValidator::validateNumberOfData(numberOfData);
    if (check.hasError()) return check;
    setWord(message, 10, numberOfData);
    logger->debug("Set message number of data to {}", numberOfData);
    return ResultVoid();
}

// The data starts right after the number-of-data word. That word is not touched here, so a direct
// caller has to set it to data.size() separately.
void Coder::setData(Message& message, std::vector<uint8_t> const& data) {
    if (!data.empty()) message.setByte(12 + data.size() - 1, 0);
    for (size_t i = 0; i < data.size(); ++i) message.setByte(12 + i, data[i]);
    logger->debug("Set message data");
}

ResultVoid Coder::setSdoData(Message& message, int32_t value, MessageLength length) {
    // The checked step comes first, so a refused length returns before the options or the data
    // change.
    ResultVoid count = setNumberOfData(message, static_cast<uint16_t>(length));
    if (count.hasError()) return count;
    setProtocolOptionField(message, ProtocolOptions{ProtocolOptions::Write});
    setData(message, convertBigEndianToLittleEndianByteVector(length, value));
    return ResultVoid();
}

std::vector<uint8_t> Coder::convertBigEndianToLittleEndianByteVector(MessageLength length, int32_t value) {
    // The unsigned copy lets the shifts work on the plain bit pattern: -2 in two bytes gives FE
    // FF, and 0x12345678 in four gives 78 56 34 12.
    const auto bits = static_cast<uint32_t>(value);
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((bits >> (8 * i)) & 0xFF);
    return bytes;
}

}  // namespace crv
