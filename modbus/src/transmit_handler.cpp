/*
 * Reads and writes a drive's objects by sending requests through the adapter and putting each
 * answer through checks in a fixed order: transport error, exception answer, match with the
 * request. A failed check ends the call, except the abort that tells a byte read the object's
 * length and moves it on to chunks. Single values take one exchange, byte arrays a loop whose
 * counter and progress are locals, so no transfer state outlives a call.
 */
#include "modbus/src/transmit_handler.hpp"

#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/logger.hpp"
#include "modbus/src/decoder.hpp"
#include "modbus/src/message_builder.hpp"
#include "modbus/src/message_validator.hpp"

namespace crv {

namespace {

// A failed exchange of a write or a byte read: GeneralError with the exchange's text, except the end of the
// process's stop, which keeps its OperationAborted so that the caller sees why nothing more was done.
ResultVoid failedExchange(Result const& response) {
    if (response.getErrorCode() == CrvErrorCode::OperationAborted) return ResultVoid(response);
    return ResultVoid(CrvErrorCode::GeneralError, response.getError());
}

std::string tooBigText(uint32_t length) {
    return fmt::format("Too big data: the object holds {} bytes, a read over Modbus reaches at most {}", length,
                       TransmitHandler::MAX_OBJECT_SIZE);
}

}  // namespace

// The adapter must not be null, since the exchanges call through it unchecked.
TransmitHandler::TransmitHandler(std::shared_ptr<IModbusAdapter> adapter)
    : logger(cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS)), adapter(std::move(adapter)) {}

TransmitHandler::~TransmitHandler() = default;

// A failed exchange is handed on as it came, without the rewording that failedExchange does for
// writes and byte reads. The exception check precedes validateResponse so that a drive's refusal
// reaches the caller as that refusal.
ResultInt TransmitHandler::readFromOd(OdIndex const& odIndex, DeviceId const& deviceId) {
    const Message request = MessageBuilder::createReadMessage(odIndex);
    ResultMessage response = adapter->sendMessage(deviceId, request);
    if (response.hasError()) return ResultInt(response);
    ResultVoid exception = MessageValidator::checkForExceptionMessageRespond(response.getResult());
    if (exception.hasError()) return ResultInt(exception);
    ResultVoid valid = MessageValidator::validateResponse(request, response.getResult());
    if (valid.hasError()) return ResultInt(valid);
    return Decoder::getSdoValue(response.getResult());
}

ResultVoid TransmitHandler::writeToOd(OdIndex const& odIndex, MessageLength length, int32_t value,
                                      DeviceId const& deviceId) {
    // The cast keeps the bit pattern of a negative value: -1 goes to the builder as 0xFFFFFFFF.
    const Message request = MessageBuilder::createWriteMessage(odIndex, length, static_cast<uint32_t>(value));
    ResultMessage response = adapter->sendMessage(deviceId, request);
    if (response.hasError()) return failedExchange(response);
    ResultVoid exception = MessageValidator::checkForExceptionMessageRespond(response.getResult());
    if (exception.hasError()) return exception;
    return MessageValidator::validateResponse(request, response.getResult());
}

// Starts with a plain read and turns to chunked reads if the drive aborts it as too large and
// names the length. The loop ends after the answer to a request that did not carry MoreData. An
// error midway drops the bytes gathered so far.
ResultArrayByte TransmitHandler::readBytesFromOd(OdIndex const& odIndex, DeviceId const& deviceId) {
    bool first = true;
    uint32_t remaining = 0;
    bool more = true;
    uint8_t counter = 0;
    uint16_t start = 0;
    std::vector<uint8_t> bytes;
    while (true) {
        const Message request = first ? MessageBuilder::createReadMessage(odIndex)
                                      : MessageBuilder::createReadMessageExtended(odIndex, counter, start, more);
        ResultMessage response = adapter->sendMessage(deviceId, request);
        if (response.hasError()) return ResultArrayByte(failedExchange(response));

        std::optional<uint32_t> objectLength;
        ResultVoid exception = MessageValidator::checkForExceptionMessageRespond(response.getResult(), objectLength);
        if (exception.hasError()) {
            // Only the first request may switch to chunks; the same abort later, or one without a
            // length, is an error. Nothing has been counted yet, so the chunks begin with counter
            // 0 and start 0.
            if (first && exception.getExErrorCode() == MessageValidator::ABORT_OBJECT_TOO_LARGE && objectLength) {
                // Chunks are addressed by a 16-bit start: past it the drive would answer the object's
                // beginning again, so such an object is refused before any of its bytes is taken.
                if (*objectLength > MAX_OBJECT_SIZE) {
                    const std::string text = tooBigText(*objectLength);
                    logger->error("Unable to read bytes. Error is {}", text);
                    return ResultArrayByte(CrvErrorCode::InvalidArguments, text);
                }
                remaining = *objectLength;
                first = false;
                continue;
            }
            logger->error("Unable to read bytes. Error is {}", exception.getError());
            return ResultArrayByte(exception);
        }
        ResultVoid valid = MessageValidator::validateResponse(request, response.getResult());
        if (valid.hasError()) return ResultArrayByte(valid);
        ResultUInt16 count = Decoder::getAndValidateNumberOfData(response.getResult());
        if (count.hasError()) return ResultArrayByte(count);
        const uint16_t n = count.getResult();
        // An empty answer does not end the loop by itself: if this request carried MoreData, one
        // closing request without it still follows.
        if (n == 0) {
            logger->warn("Received no data");
            more = false;
        }
        Decoder::appdendData(response.getResult(), bytes);
        ++counter;
        start = static_cast<uint16_t>(start + n);
        if (!first) {
            // The surplus bytes are already appended and stay in the result; only the next request
            // becomes the last one.
            if (n > remaining) {
                logger->warn("Did not receive expected amount of data");
                more = false;
                remaining = 0;
            } else {
                remaining -= n;
                // Here more is settled for the next request. With answers of CHUNK_DATA bytes, an
                // object of 2 * CHUNK_DATA + 1 leaves CHUNK_DATA + 1 after the first, so the
                // second still asks for more; then 1 is left and the third is the last.
                if (remaining <= MessageBuilder::CHUNK_DATA) more = false;
            }
        }
        // Looks at the request just answered, because more may already be cleared for the next
        // one; testing more here would lose the final chunk.
        const bool requestedMore = (request.getData()[2] & ProtocolOptions::MoreData) != 0;
        if (!requestedMore) return ResultArrayByte(bytes);
    }
}

ResultString TransmitHandler::readStringFromOd(OdIndex const& odIndex, DeviceId const& deviceId) {
    if (odIndex.getSubIndex() != 0) {
        return ResultString(CrvErrorCode::GeneralError, "When reading String from Od the subindex must be zero");
    }
    ResultArrayByte bytes = readBytesFromOd(odIndex, deviceId);
    if (bytes.hasError()) return ResultString(bytes);
    return ResultString(convertVectorOfBytesToString(bytes.getResult()), false);
}

// Sends at least one request, even for empty data. A failure midway returns at once and does not
// undo the chunks the drive has already accepted.
ResultVoid TransmitHandler::writeBytesToOd(OdIndex const& odIndex, DeviceId const& deviceId,
                                           std::vector<uint8_t> const& data) {
    // The start address of a chunk is 16 bits wide: a longer object would wrap it and overwrite its own
    // beginning on the drive.
    if (data.size() > MAX_OBJECT_SIZE) return ResultVoid(CrvErrorCode::InvalidArguments, "Too big data");
    uint8_t counter = 0;
    uint16_t offset = 0;
    size_t sent = 0;
    do {
        const Message request = MessageBuilder::createWriteMessageExtended(odIndex, counter, offset, data);
        // The data carried is worked out from the size of the built request: 13 bytes of it are
        // overhead with CounterByte set, otherwise 12. A request of 113 bytes with the flag counts
        // as 100.
        const size_t taken = (request.getData()[2] & ProtocolOptions::CounterByte) != 0
                                 ? request.size() - 13
                                 : request.size() - 12;
        ResultMessage response = adapter->sendMessage(deviceId, request);
        if (response.hasError()) return failedExchange(response);
        ResultVoid exception = MessageValidator::checkForExceptionMessageRespond(response.getResult());
        if (exception.hasError()) return exception;
        ResultVoid valid = MessageValidator::validateResponse(request, response.getResult());
        if (valid.hasError()) return valid;
        ++counter;
        sent += taken;
    } while (sent < data.size());
    return ResultVoid();
}

// Zero bytes are copied too, so the string may hold embedded or trailing NULs.
std::string TransmitHandler::convertVectorOfBytesToString(std::vector<uint8_t> const& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace crv
