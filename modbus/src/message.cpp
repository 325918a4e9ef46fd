/*
 * Holds a PDU as a plain byte vector that refuses reads past its end but grows on writes, so a
 * builder can fill positions in any order. Nothing here checks the bytes against the protocol.
 */
#include "modbus/src/message.hpp"

#include <fmt/format.h>

namespace crv {

Message::Message() : data(12, 0) {}

Message::Message(size_t length) : data(length, 0) {}

Message::Message(std::vector<uint8_t> const& bytes) : data(bytes) {}

Message::Message(std::vector<uint8_t>&& bytes) : data(std::move(bytes)) {}

Message::~Message() = default;

ResultByte Message::getByte(size_t position) const {
    if (position >= data.size()) {
        return ResultByte(CrvErrorCode::GeneralError,
                          fmt::format("Cannot get message data byte {}, message too short", position));
    }
    return ResultByte(data[position]);
}

void Message::setByte(size_t position, uint8_t value) {
    // Writing position 14 of a 12-byte message makes it 15 bytes long, with byte 13 left zero.
    if (position >= data.size()) data.resize(position + 1, 0);
    data[position] = value;
}

std::string Message::toString() const {
    std::string joined;
    // Each byte takes four characters plus a two-character separator.
    joined.reserve(data.size() * 6);
    for (size_t i = 0; i < data.size(); ++i) {
        if (i != 0) joined += ", ";
        joined += fmt::format("0x{0:02X}", data[i]);
    }
    return fmt::format("MODBUS Message[data: [{0:}]]", joined);
}

ResultMessage::~ResultMessage() = default;
ResultProtocolOptions::~ResultProtocolOptions() = default;
ResultMessageLength::~ResultMessageLength() = default;

}  // namespace crv
