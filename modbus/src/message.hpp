#pragma once

// One Modbus object-access PDU (function 0x2B, MEI type 0x0D), function code first, without slave
// address, CRC or transport header, and the small value types around it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace crv {
// The CANopen plug-in has classes of the same names; a build or a test that links both keeps them apart.
inline namespace modbus {

enum class FunctionCode : uint8_t {
    EncapsulatedInterfaceTransport = 0x2B,
};

enum class MEIType : uint8_t {
    CanOpenGeneralReference = 0x0D,
};

// Number of value bytes of a numeric object.
enum class MessageLength : uint8_t {
    OneByte = 1,
    TwoBytes = 2,
    ThreeBytes = 3,
    FourBytes = 4,
};

// The protocol options byte (byte 2 of every PDU) as a bit set.
struct ProtocolOptions {
    static constexpr uint8_t Write = 0x01;
    static constexpr uint8_t EncodedData = 0x02;
    static constexpr uint8_t NetworkId = 0x04;
    static constexpr uint8_t CounterByte = 0x20;
    static constexpr uint8_t ExtraByte = 0x40;
    static constexpr uint8_t MoreData = 0x80;

    uint8_t value = 0;

    bool has(uint8_t bit) const { return (value & bit) != 0; }
};

class Message {
public:
    // Twelve zero bytes: the length of an option-free request without data.
    Message();
    explicit Message(size_t length);
    explicit Message(std::vector<uint8_t> const& bytes);
    explicit Message(std::vector<uint8_t>&& bytes);
    Message(Message const& other) = default;
    Message(Message&& other) noexcept = default;
    Message& operator=(Message const& other) = default;
    Message& operator=(Message&& other) noexcept = default;
    virtual ~Message();

    std::vector<uint8_t> const& getData() const { return data; }
    size_t size() const { return data.size(); }

    // The byte at a position; GeneralError "Cannot get message data byte {}, message too short" past the end.
    ResultByte getByte(size_t position) const;
    // Stores a byte, growing the message with zero bytes when the position lies past its end.
    void setByte(size_t position, uint8_t value);

    // "MODBUS Message[data: [0x2B, 0x0D, ...]]"
    std::string toString() const;

private:
    std::vector<uint8_t> data;
};

class ResultMessage : public Result {
public:
    ResultMessage(Message const& value) : result(value) {}
    explicit ResultMessage(std::string const& text) : Result(text) {}
    ResultMessage(CrvErrorCode const& code, std::string const& text) : Result(code, 0, text) {}
    ResultMessage(CrvErrorCode const& code, uint32_t const exCode, std::string const& text)
        : Result(code, exCode, text) {}
    explicit ResultMessage(Result const& other) : Result(other) {}
    ~ResultMessage() override;

    Message const& getResult() const { return result; }

private:
    Message result;
};

class ResultProtocolOptions : public Result {
public:
    ResultProtocolOptions(ProtocolOptions const& value) : result(value) {}
    explicit ResultProtocolOptions(std::string const& text) : Result(text) {}
    ResultProtocolOptions(CrvErrorCode const& code, std::string const& text) : Result(code, 0, text) {}
    ResultProtocolOptions(CrvErrorCode const& code, uint32_t const exCode, std::string const& text)
        : Result(code, exCode, text) {}
    explicit ResultProtocolOptions(Result const& other) : Result(other) {}
    ~ResultProtocolOptions() override;

    ProtocolOptions getResult() const { return result; }

private:
    ProtocolOptions result;
};

class ResultMessageLength : public Result {
public:
    ResultMessageLength(MessageLength const& value) : result(value) {}
    explicit ResultMessageLength(std::string const& text) : Result(text) {}
    ResultMessageLength(CrvErrorCode const& code, std::string const& text) : Result(code, 0, text) {}
    ResultMessageLength(CrvErrorCode const& code, uint32_t const exCode, std::string const& text)
        : Result(code, exCode, text) {}
    explicit ResultMessageLength(Result const& other) : Result(other) {}
    ~ResultMessageLength() override;

    MessageLength getResult() const { return result; }

private:
    // An error result carries 0.
    MessageLength result = static_cast<MessageLength>(0);
};

}  // namespace modbus
}  // namespace crv
