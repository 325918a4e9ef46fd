/*
 * Checks Modbus object-access PDUs and reports a failure as a ResultVoid with an error code and
 * text. Three kinds of check share one static logger: single field values, a received response
 * tested for an exception, and a normal response compared with its request. While bytes are still
 * arriving, mayAnswer judges the part at hand. For a whole response,
 * checkForExceptionMessageRespond comes first, because validateResponse would see an exception
 * only as an unexpected function code. Both comparisons take their span from echoedLength, so they
 * agree on the fields a response must repeat.
 */
#include "modbus/src/message_validator.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/canopen_errorcode_util.hpp"
#include "common/logger.hpp"
#include "modbus/src/decoder.hpp"

namespace crv {

const std::shared_ptr<spdlog::logger>& MessageValidator::logger = cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS);

namespace {

// For values out of range: the log gets its own wording at debug level, the caller a separate text
// under ProtocolError.
ResultVoid fieldError(std::string const& logText, std::string const& text) {
    MessageValidator::logger->debug(logText);
    return ResultVoid(CrvErrorCode::ProtocolError, text);
}

// For responses that do not fit their request: logged at error level, with the code left to the
// caller.
ResultVoid responseError(std::string const& logText, CrvErrorCode code, std::string const& text) {
    MessageValidator::logger->error(logText);
    return ResultVoid(code, text);
}

std::string hexDump(std::vector<uint8_t> const& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The separator goes in front of a byte, so none trails the dump; bytes 32, 64 and so on
        // start a new line.
        if (i != 0) out += (i % 32 == 0) ? "\n" : " ";
        out += fmt::format("{:02X}", bytes[i]);
    }
    return out;
}

}  // namespace

ResultVoid MessageValidator::validateFunctionCode(uint8_t functionCode) {
    // The mask drops the exception bit, so 0x2B and its exception form 0xAB both pass.
    // checkForExceptionMessageRespond needs that to get as far as decoding an exception.
    if ((functionCode & 0x7F) == static_cast<uint8_t>(FunctionCode::EncapsulatedInterfaceTransport)) return ResultVoid();
    return fieldError(fmt::format("Invalid Function Code {}, only Encapsulated Interface Transport is supported", functionCode),
                      fmt::format("Unknown function code {}", functionCode));
}

ResultVoid MessageValidator::validateMeiType(uint8_t meiType) {
    if (meiType == static_cast<uint8_t>(MEIType::CanOpenGeneralReference)) return ResultVoid();
    return fieldError(fmt::format("Invalid MEI Type {}, only CANopen General Reference is supported", meiType),
                      fmt::format("Unknown MEI Type {}", meiType));
}

ResultVoid MessageValidator::validateSlaveAddress(uint8_t slaveAddress) {
    if (slaveAddress >= 1 && slaveAddress <= 247) return ResultVoid();
    return fieldError(fmt::format("Invalid slave address {}", slaveAddress),
                      fmt::format("Slave address {} must be within range (1-247)", slaveAddress));
}

ResultVoid MessageValidator::validateStartAddress(uint16_t startAddress) {
    if (startAddress == 0) return ResultVoid();
    return fieldError(fmt::format("Invalid Start Address {}, start Address must be 0x0000", startAddress),
                      fmt::format("Invalid start address {}, start address must be 0x0000", startAddress));
}

ResultVoid MessageValidator::validateNumberOfData(uint16_t numberOfData) {
    if (numberOfData <= MAX_NUMBER_OF_DATA) return ResultVoid();
    return fieldError(fmt::format("Invalid number of data bytes {}", numberOfData),
                      fmt::format("Invalid Number of Data {}, number of data must be within range 0-{}", numberOfData,
                                  MAX_NUMBER_OF_DATA));
}

ResultVoid MessageValidator::validateNodeId(uint8_t nodeId) {
    if (nodeId >= 1 && nodeId <= 127) return ResultVoid();
    return fieldError(fmt::format("Invalid node id {}", nodeId),
                      fmt::format("Invalid node id {}, node id must be within range {}-{}", nodeId, 1, 127));
}

namespace {

// How many bytes at the front of an object access's response repeat the request's (a shorter request
// counts as zeros there): all up to the number of data.
size_t echoedLength(std::vector<uint8_t> const& request) {
    // A request too short to hold the options byte counts as having options 0, in line with the
    // zeros assumed for its other absent bytes.
    const uint8_t options = request.size() > 2 ? request[2] : 0;
    return 10 + static_cast<size_t>(Decoder::calculateIndexOffset(ProtocolOptions{options}));
}

}  // namespace

// The order of the tests matters: size 0 returns before response[0] is read, and the exception
// form is accepted before the plain function codes are compared, since an exception repeats none
// of the request's other fields.
bool MessageValidator::mayAnswer(std::vector<uint8_t> const& request, uint8_t const* response, size_t size) {
    if (size == 0) return true;
    if (request.empty()) return false;
    const uint8_t function = request[0];
    if (response[0] == static_cast<uint8_t>(function | 0x80)) return true;
    if (response[0] != function) return false;
    // For other function codes the layout is not known here, so a matching function code is
    // enough.
    if (function != static_cast<uint8_t>(FunctionCode::EncapsulatedInterfaceTransport)) return true;
    // Only bytes that have come are compared, so a prefix passes until one differs. With request
    // 2B 0D 00 00 05, the prefix 2B 0D 00 passes, but 2B 0D 00 00 06 fails at index 4.
    const size_t echoed = std::min(size, echoedLength(request));
    for (size_t i = 1; i < echoed; ++i) {
        if (response[i] != (i < request.size() ? request[i] : 0)) return false;
    }
    return true;
}

ResultVoid MessageValidator::validateResponse(Message const& request, Message const& response) {
    auto const& req = request.getData();
    auto const& res = response.getData();
    if (req.empty() || res.empty() || req[0] != res[0]) {
        return responseError("Unexpected function code", CrvErrorCode::ProtocolError, "Unexpected response");
    }
    if (req[0] != static_cast<uint8_t>(FunctionCode::EncapsulatedInterfaceTransport)) {
        return responseError("Can not validate", CrvErrorCode::InvalidOperation, "Can not validate");
    }
    // The options byte at index 2 decides both the layout and the direction of the transfer, so a
    // request without it cannot be compared.
    if (req.size() < 3) {
        return responseError("The message is too short", CrvErrorCode::ProtocolError, "The message is too short");
    }
    // k is the count of optional bytes, which shift all later fields. The number of data therefore
    // sits at 10 + k and 11 + k, and 12 + k bytes are the least a response can have; that check
    // keeps the reads below in range.
    const size_t k = echoedLength(req) - 10;
    if (res.size() < 12 + k) {
        return responseError("The message is too short", CrvErrorCode::ProtocolError, "The message is too short");
    }
    for (size_t i = 0; i <= 9 + k; ++i) {
        const uint8_t expected = i < req.size() ? req[i] : 0;
        if (res[i] != expected) {
            std::string text = fmt::format("Error in the reponse. Expected {}[{}], was {}.", expected, i, res[i]);
            return responseError(text, CrvErrorCode::ProtocolError, text);
        }
    }
    const size_t numberOfData = (static_cast<size_t>(res[10 + k]) << 8) | res[11 + k];
    // A response to a write only confirms it: its number of data is 0 and nothing follows that
    // field.
    if ((req[2] & ProtocolOptions::Write) != 0) {
        if (numberOfData != 0 || res.size() != 12 + k) {
            return responseError("Error in the read reponse", CrvErrorCode::ProtocolError, "Error in the read reponse");
        }
        return ResultVoid();
    }
    // Here the number of data must account for exactly the bytes that follow it: with k = 0 and 4
    // data bytes the response has 16 bytes. The limit of 253 applies to the whole PDU, so at k = 0
    // it leaves room for 241 data bytes.
    if (12 + k + numberOfData != res.size() || res.size() > MAX_NUMBER_OF_DATA) {
        return responseError("Unexpected message size", CrvErrorCode::ProtocolError, "Unexpected message size");
    }
    return ResultVoid();
}

ResultVoid MessageValidator::checkForExceptionMessageRespond(Message const& response) {
    std::optional<uint32_t> ignored;
    return checkForExceptionMessageRespond(response, ignored);
}

// Success means only that the response is no exception; its fields are still unchecked.
// objectLength is written in one case alone and otherwise keeps the caller's value, so pass it in
// empty to tell whether a length came.
ResultVoid MessageValidator::checkForExceptionMessageRespond(Message const& response,
                                                             std::optional<uint32_t>& objectLength) {
    auto const& bytes = response.getData();
    if (bytes.size() < 2) return ResultVoid(CrvErrorCode::ProtocolError, "The message is too short");
    ResultVoid functionCode = validateFunctionCode(bytes[0]);
    if (functionCode.hasError()) return functionCode;
    // Past this line the function code can only be the exception form, as validateFunctionCode has
    // refused the others.
    if (bytes[0] == static_cast<uint8_t>(FunctionCode::EncapsulatedInterfaceTransport)) return ResultVoid();
    // An ordinary exception has its code in the second byte, which goes into the result as the
    // extended code. 0xFF there announces an extended exception, whose own code is at index 5.
    if (bytes[1] != 0xFF) return ResultVoid(CrvErrorCode::ProtocolError, bytes[1], "Received exception");

    if (bytes.size() < 7) return ResultVoid(CrvErrorCode::ProtocolError, "The message is too short");
    ResultUInt16 length = Decoder::getExtendedExceptionLength(response);
    if (length.hasError()) return ResultVoid(CrvErrorCode::GeneralError, length.getError());
    ResultArrayByte data = Decoder::getExtendedExceptionData(response, length.getResult());
    if (data.hasError()) return ResultVoid(CrvErrorCode::GeneralError, data.getError());
    std::vector<uint8_t> const exceptionData = data.getResult();
    // The level is tested first so that the dump is not built when trace is off.
    if (logger->should_log(spdlog::level::trace)) {
        logger->trace("Extended exception data: {}", hexDump(exceptionData));
    }

    const uint8_t code = bytes[5];
    if (code == 0xAE) return ResultVoid(CrvErrorCode::ProtocolError, handleProtocolException(exceptionData));
    if (code == 0xCE) {
        const uint32_t abortCode = exceptionData.empty() ? 0 : Decoder::convertLittleEndianVectorToUint32T(exceptionData);
        // The data hold the abort code in bytes 0 to 3 and the length in bytes 4 to 7, hence the
        // need for 8 bytes. For example, 1E 00 FF FF 10 00 00 00 gives abort code 0xFFFF001E and
        // length 16.
        if (abortCode == ABORT_OBJECT_TOO_LARGE && exceptionData.size() > 7) {
            objectLength = Decoder::convertLittleEndianVectorToUint32T(exceptionData, 4);
        }
        return ResultVoid(ErrorCodeUtil::getResultErrorCode(abortCode), abortCode,
                          fmt::format("Service Exception, error code: 0x{:08X}", abortCode));
    }
    return ResultVoid(CrvErrorCode::ProtocolError, "Invalid extended exception code");
}

// An empty list is accepted and leaves nothing after the colon and space.
std::string MessageValidator::handleProtocolException(std::vector<uint8_t> const& supported) {
    std::string list;
    for (size_t i = 0; i < supported.size(); ++i) list += (i == 0 ? fmt::format("0x{:02X}", supported[i]) : fmt::format(", 0x{:02X}", supported[i]));
    return fmt::format("Protocol version error, supported protocol control byte(s): {}", list);
}

}  // namespace crv
