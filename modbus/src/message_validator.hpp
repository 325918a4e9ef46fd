#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "modbus/src/message.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// Checks of object-access PDUs: single fields, exception responses, and a response against its request.
class MessageValidator {
public:
    static ResultVoid validateFunctionCode(uint8_t functionCode);
    static ResultVoid validateMeiType(uint8_t meiType);
    static ResultVoid validateSlaveAddress(uint8_t slaveAddress);
    static ResultVoid validateStartAddress(uint16_t startAddress);
    static ResultVoid validateNumberOfData(uint16_t numberOfData);
    static ResultVoid validateNodeId(uint8_t nodeId);

    // The response against the request it answers (which the builder made). The caller has run
    // checkForExceptionMessageRespond on it first.
    static ResultVoid validateResponse(Message const& request, Message const& response);

    // Whether the first `size` bytes of a response PDU (all of it, or as much as has come) may answer the
    // request: false as soon as one of them shows that they do not. A response carries the request's
    // function code or its exception code; an object access's response also carries the request's fields
    // up to its number of data (MEI type, options, node id, the optional bytes, index, sub-index and start
    // address: those that validateResponse compares), so an answer that names another object, another
    // part of it or the other direction of the transfer is none.
    static bool mayAnswer(std::vector<uint8_t> const& request, uint8_t const* response, size_t size);

    // Fails for an exception response (or one too short to be any response). For the service exception
    // 0xFFFF001E whose data carry a length, objectLength receives that length.
    static ResultVoid checkForExceptionMessageRespond(Message const& response, std::optional<uint32_t>& objectLength);
    static ResultVoid checkForExceptionMessageRespond(Message const& response);

    // "Protocol version error, supported protocol control byte(s): 0x01, 0x21"
    static std::string handleProtocolException(std::vector<uint8_t> const& supported);

    static constexpr uint16_t MAX_NUMBER_OF_DATA = 253;
    static constexpr uint32_t ABORT_OBJECT_TOO_LARGE = 0xFFFF001E;

    static const std::shared_ptr<spdlog::logger>& logger;
};

}  // namespace crv
