#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/od_index.hpp"
#include "modbus/src/message.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// Makes the object-access requests. Every request carries node id 1 and reserved byte 0.
class MessageBuilder {
public:
    // Byte 0 = 0x2B, byte 1 = 0x0D, byte 4 = 1; grows the message as needed, touches nothing else.
    static void setMessageDefaults(Message& message);
    static Message createReadMessage(OdIndex const& odIndex);
    static Message createWriteMessage(OdIndex const& odIndex, MessageLength length, uint32_t value);
    static Message createReadMessageExtended(OdIndex const& odIndex, uint8_t counter, uint16_t startAddress,
                                             bool moreData);
    // The next chunk of data from offset on; offset advances by the bytes taken. Up to 241 bytes from
    // offset 0 go whole without counter byte, longer data in chunks of 240 with counter and MoreData and a
    // last chunk without MoreData. Data longer than 65,535 bytes cannot be addressed by the 16-bit start
    // address: the transmit handler refuses it before it calls here.
    static Message createWriteMessageExtended(OdIndex const& odIndex, uint8_t counter, uint16_t& offset,
                                              std::vector<uint8_t> const& data);

    static constexpr size_t MAX_PLAIN_DATA = 241;
    static constexpr size_t CHUNK_DATA = 240;

    static const std::shared_ptr<spdlog::logger>& logger;
};

}  // namespace crv
