/*
 * Reads fields and values out of object-access messages and extended exceptions. In an
 * object-access message the options in byte 2 tell how many optional bytes sit from position 4 on,
 * and the fields behind them are found at a base position plus that offset, worked out anew in
 * each call. Failures mostly travel as Result values, and a getter stops at the first one.
 * Extended exceptions have a fixed layout of their own, whose getters first pass through
 * isExtendedException. No message state is kept between calls; getData relies on its caller for
 * the count, which getSdoValue takes from the number-of-data field.
 */
#include "modbus/src/decoder.hpp"

#include <bit>
#include <stdexcept>

#include <fmt/format.h>

#include "common/logger.hpp"
#include "modbus/src/message_validator.hpp"

namespace crv {

const std::shared_ptr<spdlog::logger>& Decoder::logger = cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS);

namespace {

// Carries the error text of an inner step over into another result type. The code becomes
// GeneralError, so a caller can't tell from the code which step failed; errors returned without
// this helper keep their own code.
template <class R>
R nested(Result const& failed) {
    return R(CrvErrorCode::GeneralError, failed.getError());
}

// Joins two bytes, high byte first: 0x12 at the given position and 0x34 after it give 0x1234. If a
// byte can't be read, that byte's error is the answer.
ResultUInt16 word(Message const& message, size_t at) {
    ResultByte high = message.getByte(at);
    if (high.hasError()) return ResultUInt16(high);
    ResultByte low = message.getByte(at + 1);
    if (low.hasError()) return ResultUInt16(low);
    return ResultUInt16(static_cast<uint16_t>((high.getResult() << 8) | low.getResult()));
}

// The byte at 4 + the optional bytes that come before the asked one, when its option bit is set.
ResultByte optionalByte(Message const& message, uint8_t bit, uint8_t before, const char* missing) {
    ResultProtocolOptions options = Decoder::getProtocolOptionsField(message);
    if (options.hasError()) {
        return ResultByte(CrvErrorCode::ProtocolError,
                          fmt::format("Error reading protocol options field: {}", options.getError()));
    }
    const uint8_t value = options.getResult().value;
    if ((value & bit) == 0) return ResultByte(CrvErrorCode::ProtocolError, missing);
    // The optional bytes stand in the order extra byte, counter byte, network id, encoded data,
    // and an absent one leaves no gap. With the extra and counter bytes both set, the network id
    // is at 4 + 2 = 6; with only the counter byte set, it is at 5.
    return message.getByte(4 + static_cast<size_t>(std::popcount(static_cast<unsigned>(value & before))));
}

}  // namespace

uint8_t Decoder::getExceptionCode(Message const& message) { return message.getData().at(1); }

// The mask keeps option bits that announce no byte out of the count. A new optional byte has to be
// added here and to the masks of the optional bytes that follow it, or later fields are read from
// the wrong place.
int Decoder::calculateIndexOffset(ProtocolOptions options) {
    return std::popcount(static_cast<unsigned>(options.value & (ProtocolOptions::EncodedData | ProtocolOptions::NetworkId |
                                                                ProtocolOptions::CounterByte | ProtocolOptions::ExtraByte)));
}

ResultInt Decoder::getIndexOffset(Message const& message) {
    ResultByte options = message.getByte(2);
    if (options.hasError()) return ResultInt(options);
    return ResultInt(calculateIndexOffset(ProtocolOptions{options.getResult()}));
}

ResultProtocolOptions Decoder::getProtocolOptionsField(Message const& message) {
    ResultByte options = message.getByte(2);
    if (options.hasError()) return ResultProtocolOptions(options);
    return ResultProtocolOptions(ProtocolOptions{options.getResult()});
}

ResultByte Decoder::getCounterByte(Message const& message) {
    return optionalByte(message, ProtocolOptions::CounterByte, ProtocolOptions::ExtraByte,
                        "Could not read counter byte, no counter byte option is set in protocol option field");
}

ResultByte Decoder::getNetworkId(Message const& message) {
    return optionalByte(message, ProtocolOptions::NetworkId, ProtocolOptions::ExtraByte | ProtocolOptions::CounterByte,
                        "Could not read network id, no network id option is set in protocol option field");
}

ResultByte Decoder::getEncodedData(Message const& message) {
    return optionalByte(message, ProtocolOptions::EncodedData,
                        ProtocolOptions::ExtraByte | ProtocolOptions::CounterByte | ProtocolOptions::NetworkId,
                        "Could not read encoded data, no encoded data option is set in protocol option field");
}

// A byte that can't be read keeps its own error, while a value the validator refuses comes back as
// GeneralError with the validator's text. The other validating getters make the same distinction.
ResultByte Decoder::getAndValidateFunctionCode(Message const& message) {
    ResultByte code = message.getByte(0);
    if (code.hasError()) return code;
    ResultVoid check = MessageValidator::validateFunctionCode(code.getResult());
    if (check.hasError()) return nested<ResultByte>(check);
    return code;
}

ResultByte Decoder::getAndValidateMeiType(Message const& message) {
    ResultByte mei = message.getByte(1);
    if (mei.hasError()) return mei;
    ResultVoid check = MessageValidator::validateMeiType(mei.getResult());
    if (check.hasError()) return nested<ResultByte>(check);
    return mei;
}

// Without optional bytes the node id is byte 4; with two of them it is byte 6, and the fields
// after it move by the same two.
ResultByte Decoder::getAndValidateNodeId(Message const& message) {
    ResultInt k = getIndexOffset(message);
    if (k.hasError()) return nested<ResultByte>(k);
    ResultByte node = message.getByte(4 + static_cast<size_t>(k.getResult()));
    if (node.hasError()) return node;
    ResultVoid check = MessageValidator::validateNodeId(node.getResult());
    if (check.hasError()) return nested<ResultByte>(check);
    return node;
}

ResultUInt16 Decoder::getIndex(Message const& message) {
    ResultInt k = getIndexOffset(message);
    if (k.hasError()) return nested<ResultUInt16>(k);
    return word(message, 5 + static_cast<size_t>(k.getResult()));
}

ResultByte Decoder::getSubindex(Message const& message) {
    ResultInt k = getIndexOffset(message);
    if (k.hasError()) return nested<ResultByte>(k);
    return message.getByte(7 + static_cast<size_t>(k.getResult()));
}

ResultUInt16 Decoder::getAndValidateStartAddress(Message const& message) {
    ResultInt k = getIndexOffset(message);
    if (k.hasError()) return nested<ResultUInt16>(k);
    ResultUInt16 value = word(message, 8 + static_cast<size_t>(k.getResult()));
    if (value.hasError()) return value;
    ResultVoid check = MessageValidator::validateStartAddress(value.getResult());
    if (check.hasError()) return nested<ResultUInt16>(check);
    return value;
}

ResultUInt16 Decoder::getAndValidateNumberOfData(Message const& message) {
    ResultInt k = getIndexOffset(message);
    if (k.hasError()) return nested<ResultUInt16>(k);
    ResultUInt16 value = word(message, 10 + static_cast<size_t>(k.getResult()));
    if (value.hasError()) return value;
    ResultVoid check = MessageValidator::validateNumberOfData(value.getResult());
    if (check.hasError()) return nested<ResultUInt16>(check);
    return value;
}

// The count is the caller's and is not compared with the number-of-data field. Zero gives an empty
// result even when the message ends before the data area.
ResultArrayByte Decoder::getData(Message const& message, uint16_t count) {
    ResultInt k = getIndexOffset(message);
    if (k.hasError()) return nested<ResultArrayByte>(k);
    if (count == 0) return ResultArrayByte(std::vector<uint8_t>());
    const size_t first = 12 + static_cast<size_t>(k.getResult());
    auto const& bytes = message.getData();
    // Looks for the first missing position before anything is copied, so that the error can name
    // it and the range below stays inside the message. With 14 bytes, no offset and a count of 4,
    // positions 12 and 13 exist and the text names data byte 2.
    for (size_t i = 0; i < count; ++i) {
        if (first + i >= bytes.size()) {
            return ResultArrayByte(CrvErrorCode::ProtocolError,
                                   fmt::format("Could not get data from modbus message. Not enough data bytes in modbus "
                                               "message. Read data byte {} failed",
                                               i));
        }
    }
    return ResultArrayByte(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(first),
                                                bytes.begin() + static_cast<std::ptrdiff_t>(first + count)));
}

// The lenient counterpart of getData, which reports no errors: unreadable options count as offset
// 0 and a missing number-of-data field as no data. What is appended has the announced length, so a
// count of 4 with two bytes present adds those two and two zeros.
void Decoder::appdendData(Message const& message, std::vector<uint8_t>& bytes) {
    ResultInt k = getIndexOffset(message);
    const size_t offset = k.hasError() ? 0 : static_cast<size_t>(k.getResult());
    auto const& data = message.getData();
    const size_t at = 10 + offset;
    const size_t count = (at + 1 < data.size()) ? ((static_cast<size_t>(data[at]) << 8) | data[at + 1]) : 0;
    const size_t first = 12 + offset;
    bytes.reserve(bytes.size() + count);
    for (size_t i = 0; i < count; ++i) bytes.push_back(first + i < data.size() ? data[first + i] : 0);
}

ResultInt Decoder::getSdoValue(Message const& message) {
    // Every read of a number comes here: an answer whose fields are all there and whose value has one to
    // four bytes is read straight from its bytes, without the intermediate results and the copy of the
    // data that the general steps below make. Anything else takes those steps and their error texts.
    auto const& bytes = message.getData();
    // Twelve bytes reach to the end of the number-of-data field without optional bytes, which also
    // makes byte 2 readable. The size is tested again with k, since the field then ends at 11 + k.
    if (bytes.size() >= 12) {
        const size_t k = static_cast<size_t>(calculateIndexOffset(ProtocolOptions{bytes[2]}));
        if (bytes.size() >= 12 + k) {
            const size_t n = (static_cast<size_t>(bytes[10 + k]) << 8) | bytes[11 + k];
            // A count of 1 to 4 with its data present is answered here without asking
            // MessageValidator, so a change to validateNumberOfData does not affect such answers.
            // The upper limit also keeps the shift below 32 bits.
            if (n >= 1 && n <= 4 && bytes.size() >= 12 + k + n) {
                uint32_t value = 0;
                for (size_t i = 0; i < n; ++i) value |= static_cast<uint32_t>(bytes[12 + k + i]) << (8 * i);
                // The value is widened as unsigned, so there is no sign extension: data FE FF
                // gives 65534, not -2. A caller that expects a signed object has to convert by the
                // object's width.
                return ResultInt(static_cast<int64_t>(value));
            }
        }
    }
    ResultUInt16 count = getAndValidateNumberOfData(message);
    if (count.hasError()) return nested<ResultInt>(count);
    const uint16_t n = count.getResult();
    // Catches a zero count that has passed the validator; getData would answer it with an empty
    // vector, and the conversion throws on that.
    if (n == 0) {
        return ResultInt(CrvErrorCode::ProtocolError,
                         fmt::format("Invalid number of data {} for conversation to SDO. Value must be within range (1-4 bytes)", n));
    }
    // Runs before the test for more than four bytes, so a message that is also too short reports
    // the missing data byte rather than the excessive count.
    ResultArrayByte data = getData(message, n);
    if (data.hasError()) return nested<ResultInt>(data);
    if (n > 4) {
        return ResultInt(CrvErrorCode::ProtocolError,
                         fmt::format("Invalid quantity of data bytes {} for conversion to uint32_t (1-4 byte)", n));
    }
    return ResultInt(static_cast<int64_t>(convertLittleEndianVectorToUint32T(data.getResult())));
}

// Success means that the message is an extended exception, and an error means that it is not. A
// message of fewer than two bytes throws std::out_of_range, which the getters below pass on.
ResultVoid Decoder::isExtendedException(Message const& message) {
    if (message.getData().at(1) != 0xFF) {
        return ResultVoid(CrvErrorCode::ProtocolError, "The modbus message is not an extended exception");
    }
    return ResultVoid();
}

ResultByte Decoder::getExtendedExceptionMeiType(Message const& message) {
    ResultVoid extended = isExtendedException(message);
    if (extended.hasError()) return nested<ResultByte>(extended);
    return message.getByte(4);
}

ResultByte Decoder::getExtendedExceptionCode(Message const& message) {
    ResultVoid extended = isExtendedException(message);
    if (extended.hasError()) return nested<ResultByte>(extended);
    return message.getByte(5);
}

ResultUInt16 Decoder::getExtendedExceptionLength(Message const& message) {
    ResultVoid extended = isExtendedException(message);
    if (extended.hasError()) return nested<ResultUInt16>(extended);
    // A message that ends before byte 3 answers with the result of reading byte 3, whereas word
    // would stop at byte 2 first if that is missing too.
    if (message.size() < 4) return ResultUInt16(message.getByte(3));
    return word(message, 2);
}

// The length also counts the MEI type and the exception code in bytes 4 and 5, so the data is two
// bytes shorter and starts at byte 6. A length of 5 gives bytes 6 to 8; below 3 there is no data,
// and the early return keeps the subtraction from wrapping.
ResultArrayByte Decoder::getExtendedExceptionData(Message const& message, uint16_t length) {
    ResultVoid extended = isExtendedException(message);
    if (extended.hasError()) return nested<ResultArrayByte>(extended);
    if (length < 3) return ResultArrayByte(std::vector<uint8_t>());
    auto const& bytes = message.getData();
    const size_t count = static_cast<size_t>(length) - 2;
    if (6 + count > bytes.size()) {
        // Index of the first absent data byte: a message of 8 bytes with length 5 holds data bytes
        // 0 and 1, so the text names 2.
        const size_t missing = bytes.size() > 6 ? bytes.size() - 6 : 0;
        return ResultArrayByte(CrvErrorCode::ProtocolError,
                               fmt::format("Not enough exception data bytes in modbus message. Read data byte {} failed",
                                           missing));
    }
    return ResultArrayByte(std::vector<uint8_t>(bytes.begin() + 6, bytes.begin() + static_cast<std::ptrdiff_t>(6 + count)));
}

// Stops after four bytes or at the end of the vector, leaving the upper bits zero: 01 02 03 from
// start 1 gives 0x0302. A start equal to the size throws as well, so an empty vector always does.
uint32_t Decoder::convertLittleEndianVectorToUint32T(std::vector<uint8_t> const& bytes, size_t start) {
    if (start >= bytes.size()) throw std::out_of_range("start position past the end of the bytes");
    uint32_t value = 0;
    for (size_t i = 0; i < 4 && start + i < bytes.size(); ++i) value |= static_cast<uint32_t>(bytes[start + i]) << (8 * i);
    return value;
}

uint32_t Decoder::convertLittleEndianVectorToUint32T(std::vector<uint8_t> const& bytes) {
    return convertLittleEndianVectorToUint32T(bytes, 0);
}

// Unlike the little-endian conversion, an empty vector gives 0 instead of throwing. Short input is
// not padded at the low end: 12 34 gives 0x1234, and bytes after the fourth are ignored.
uint32_t Decoder::convertBigEndianVectorToUint32T(std::vector<uint8_t> const& bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4 && i < bytes.size(); ++i) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace crv
