#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/result.hpp"
#include "modbus/src/message.hpp"

namespace spdlog {
class logger;
}

namespace crv {
// The CANopen plug-in has classes of the same names; a build or a test that links both keeps them apart.
inline namespace modbus {

// Field setters on the option-free layout (index offset 0). A setter with a check leaves the message
// unchanged when the check fails and answers the check's result.
class Coder {
public:
    static ResultVoid setFunctionCode(Message& message, FunctionCode functionCode);
    static ResultVoid setMeiType(Message& message, MEIType meiType);
    static void setProtocolOptionField(Message& message, ProtocolOptions options);
    static ResultVoid setNodeId(Message& message, uint8_t nodeId);
    static void setIndex(Message& message, uint16_t index);
    static void setSubIndex(Message& message, uint8_t subIndex);
    static ResultVoid setStartAddress(Message& message, uint16_t startAddress);
    static ResultVoid setNumberOfData(Message& message, uint16_t numberOfData);
    static void setData(Message& message, std::vector<uint8_t> const& data);
    // Number of data, the Write option and the value's little-endian bytes.
    static ResultVoid setSdoData(Message& message, int32_t value, MessageLength length);
    static std::vector<uint8_t> convertBigEndianToLittleEndianByteVector(MessageLength length, int32_t value);

    static const std::shared_ptr<spdlog::logger>& logger;
};

}  // namespace modbus
}  // namespace crv
