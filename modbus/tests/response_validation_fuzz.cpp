// Any bytes as the answer to a request: the exception check, the check against the request and the
// decoding must answer a result for every input, never crash or throw.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "modbus/src/decoder.hpp"
#include "modbus/src/message_builder.hpp"
#include "modbus/src/message_validator.hpp"
#include "modbus/src/transmit_handler.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace crv;
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const Message requests[] = {
        MessageBuilder::createReadMessage(OdIndex(0x2510, 0)),
        MessageBuilder::createReadMessageExtended(OdIndex(0x2510, 0), selector, 240, (selector & 1) != 0),
        MessageBuilder::createWriteMessage(OdIndex(0x2500, 4), MessageLength::FourBytes, 0x01020304),
    };
    const Message& request = requests[selector % 3];
    std::vector<uint8_t> bytes(data + 1, data + size);
    // Half of the inputs start with the request's echo, so that the deeper checks are reached too.
    if ((selector & 0x80) != 0) {
        for (size_t i = 0; i < bytes.size() && i < 10; ++i) bytes[i] = request.getData()[i];
    }
    const Message response(bytes);

    std::optional<uint32_t> length;
    ResultVoid exception = MessageValidator::checkForExceptionMessageRespond(response, length);
    if (!exception.hasError()) {
        ResultVoid valid = MessageValidator::validateResponse(request, response);
        if (!valid.hasError()) {
            std::vector<uint8_t> collected;
            Decoder::appdendData(response, collected);
            (void)Decoder::getSdoValue(response);
            (void)Decoder::getCounterByte(response);
            (void)Decoder::getAndValidateStartAddress(response);
        }
    }
    (void)Decoder::getData(response, static_cast<uint16_t>(size));
    (void)Decoder::getAndValidateNodeId(response);
    (void)Decoder::getEncodedData(response);
    (void)Decoder::getIndex(response);
    if (response.size() >= 2) {
        (void)Decoder::getExtendedExceptionCode(response);
        (void)Decoder::getExtendedExceptionLength(response);
        (void)Decoder::getExtendedExceptionData(response, static_cast<uint16_t>(size * 3));
    }
    (void)TransmitHandler::convertVectorOfBytesToString(bytes);
    return 0;
}
