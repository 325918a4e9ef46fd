#pragma once

#include <cstddef>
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

// Field getters and value decoding of object-access responses. Header fields are big-endian, values
// little-endian; k, the index offset, is the number of optional bytes that the options byte announces.
class Decoder {
public:
    // Byte 1. The message must hold two bytes (std::out_of_range otherwise).
    static uint8_t getExceptionCode(Message const& message);
    static int calculateIndexOffset(ProtocolOptions options);
    static ResultInt getIndexOffset(Message const& message);
    static ResultProtocolOptions getProtocolOptionsField(Message const& message);
    static ResultByte getCounterByte(Message const& message);
    static ResultByte getNetworkId(Message const& message);
    static ResultByte getEncodedData(Message const& message);
    static ResultByte getAndValidateFunctionCode(Message const& message);
    static ResultByte getAndValidateMeiType(Message const& message);
    static ResultByte getAndValidateNodeId(Message const& message);
    static ResultUInt16 getIndex(Message const& message);
    static ResultByte getSubindex(Message const& message);
    static ResultUInt16 getAndValidateStartAddress(Message const& message);
    static ResultUInt16 getAndValidateNumberOfData(Message const& message);
    static ResultArrayByte getData(Message const& message, uint16_t count);
    // Appends the data bytes (number-of-data field) to bytes; positions past the end count as zero.
    static void appdendData(Message const& message, std::vector<uint8_t>& bytes);
    // The 1- to 4-byte value of a read response.
    static ResultInt getSdoValue(Message const& message);

    static ResultVoid isExtendedException(Message const& message);
    static ResultByte getExtendedExceptionMeiType(Message const& message);
    static ResultByte getExtendedExceptionCode(Message const& message);
    static ResultUInt16 getExtendedExceptionLength(Message const& message);
    static ResultArrayByte getExtendedExceptionData(Message const& message, uint16_t length);

    // Up to four bytes from start, least significant first; std::out_of_range for a start past the end.
    static uint32_t convertLittleEndianVectorToUint32T(std::vector<uint8_t> const& bytes, size_t start);
    static uint32_t convertLittleEndianVectorToUint32T(std::vector<uint8_t> const& bytes);
    static uint32_t convertBigEndianVectorToUint32T(std::vector<uint8_t> const& bytes);

    static const std::shared_ptr<spdlog::logger>& logger;
};

}  // namespace modbus
}  // namespace crv
