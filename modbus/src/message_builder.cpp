/*
 * Lays out object-access requests as bytes, in a plain form whose value bytes start at 12 and a
 * counter form in which one extra byte at 4 shifts all that follows by one. Addresses and lengths
 * go out high byte first. No transfer state is kept here: in a segmented transfer the caller
 * supplies the counter and carries the offset from call to call.
 */
#include "modbus/src/message_builder.hpp"

#include "common/logger.hpp"

namespace crv {

const std::shared_ptr<spdlog::logger>& MessageBuilder::logger = cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS);

namespace {

void putAddress(Message& message, size_t at, OdIndex const& odIndex) {
    message.setByte(at, static_cast<uint8_t>(odIndex.getIndex() >> 8));
    message.setByte(at + 1, static_cast<uint8_t>(odIndex.getIndex() & 0xFF));
    message.setByte(at + 2, odIndex.getSubIndex());
}

void putWord(Message& message, size_t at, uint16_t value) {
    message.setByte(at, static_cast<uint8_t>(value >> 8));
    message.setByte(at + 1, static_cast<uint8_t>(value & 0xFF));
}

}  // namespace

void MessageBuilder::setMessageDefaults(Message& message) {
    message.setByte(0, static_cast<uint8_t>(FunctionCode::EncapsulatedInterfaceTransport));
    message.setByte(1, static_cast<uint8_t>(MEIType::CanOpenGeneralReference));
    // Byte 4 is the node id only in the plain form; the extended builders put the counter there,
    // so they write their headers themselves.
    message.setByte(4, 1);
}

Message MessageBuilder::createReadMessage(OdIndex const& odIndex) {
    // The zero fill already gives the options, start address and length that a plain read needs.
    Message message(12);
    setMessageDefaults(message);
    putAddress(message, 5, odIndex);
    return message;
}

Message MessageBuilder::createWriteMessage(OdIndex const& odIndex, MessageLength length, uint32_t value) {
    const size_t count = static_cast<size_t>(length);
    Message message(12 + count);
    setMessageDefaults(message);
    message.setByte(2, ProtocolOptions::Write);
    message.setByte(3, 0);
    putAddress(message, 5, odIndex);
    putWord(message, 8, 0);
    putWord(message, 10, static_cast<uint16_t>(count));
    for (size_t i = 0; i < count; ++i) {
        // Value bytes go low byte first, unlike the header words: 0x1234 as TwoBytes is sent as 34
        // 12. Bytes of the value above the given length are dropped.
        message.setByte(12 + i, static_cast<uint8_t>((value >> (8 * i)) & 0xFF));
    }
    return message;
}

Message MessageBuilder::createReadMessageExtended(OdIndex const& odIndex, uint8_t counter, uint16_t startAddress,
                                                  bool moreData) {
    // The options byte is 0x20, or 0xA0 with moreData. The length stays 0 because a read carries
    // no value bytes.
    std::vector<uint8_t> bytes = {0x2B, 0x0D,
                                  static_cast<uint8_t>(ProtocolOptions::CounterByte | (moreData ? ProtocolOptions::MoreData : 0)),
                                  0x00, counter, 0x01,
                                  static_cast<uint8_t>(odIndex.getIndex() >> 8),
                                  static_cast<uint8_t>(odIndex.getIndex() & 0xFF),
                                  odIndex.getSubIndex(),
                                  static_cast<uint8_t>(startAddress >> 8),
                                  static_cast<uint8_t>(startAddress & 0xFF),
                                  0x00, 0x00};
    return Message(std::move(bytes));
}

Message MessageBuilder::createWriteMessageExtended(OdIndex const& odIndex, uint8_t counter, uint16_t& offset,
                                                   std::vector<uint8_t> const& data) {
    const size_t start = offset;
    const size_t remaining = data.size() > start ? data.size() - start : 0;
    std::vector<uint8_t> bytes;
    size_t count;
    uint8_t options;
    // Both limits fill the 253 bytes a Modbus PDU may have: 12 + 241 plain, 13 + 240 with counter.
    // The test of start keeps a short last chunk in the counter form: 500 bytes go as 240, 240 and
    // 20, and those 20 still need the counter.
    const bool single = start == 0 && remaining <= MAX_PLAIN_DATA;
    if (single) {
        count = remaining;
        options = ProtocolOptions::Write;
    } else if (remaining > CHUNK_DATA) {
        count = CHUNK_DATA;
        options = ProtocolOptions::MoreData | ProtocolOptions::CounterByte | ProtocolOptions::Write;
    } else {
        count = remaining;
        options = ProtocolOptions::CounterByte | ProtocolOptions::Write;
    }
    bytes.reserve(13 + count);
    bytes.push_back(0x2B);
    bytes.push_back(0x0D);
    bytes.push_back(options);
    bytes.push_back(0x00);
    if (!single) bytes.push_back(counter);
    bytes.push_back(0x01);
    bytes.push_back(static_cast<uint8_t>(odIndex.getIndex() >> 8));
    bytes.push_back(static_cast<uint8_t>(odIndex.getIndex() & 0xFF));
    bytes.push_back(odIndex.getSubIndex());
    bytes.push_back(static_cast<uint8_t>(start >> 8));
    bytes.push_back(static_cast<uint8_t>(start & 0xFF));
    bytes.push_back(0x00);
    // The high length byte can be fixed at 0, since count is at most 241.
    bytes.push_back(static_cast<uint8_t>(count));
    bytes.insert(bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(start),
                 data.begin() + static_cast<std::ptrdiff_t>(start + count));
    // Moves the caller's offset to the next unsent byte; the transfer is complete when it equals
    // the data size. Empty data gives a 12-byte request and leaves the offset at 0.
    offset = static_cast<uint16_t>(start + count);
    return Message(std::move(bytes));
}

}  // namespace crv
