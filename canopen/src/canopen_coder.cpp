/*
 * Writes the fields of an SDO frame into its data bytes, one setter per field. Byte 0 collects the
 * command specifier and flags, bytes 1 to 3 the index and subindex, and the bytes from 4 on the
 * value or block size. Several setters share bits of byte 0, so the caller has to pick those that
 * fit the frame's command.
 */
#include "canopen/src/canopen_coder.hpp"

#include <fmt/format.h>

#include "canopen/src/canopen_log.hpp"
#include "common/exceptions.hpp"
#include "common/logger.hpp"

namespace crv {

// The logger is looked up on the first call and reused afterwards.
spdlog::logger& canopenLog() {
    static const std::shared_ptr<spdlog::logger>& logger = cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN);
    return *logger;
}

namespace {

// Client (request) and server (response) codes of each CommandSpecifier value 1..7.
constexpr uint8_t kRequestCode[8] = {0, 1, 0, 2, 3, 6, 5, 4};
// Slot 0 in both tables is only a filler, since setCommandSpecifier rejects values below 1.
constexpr uint8_t kResponseCode[8] = {0, 3, 1, 2, 0, 5, 6, 4};

// Sets or clears one bit of byte 0 and leaves the other seven alone, so unlike the ORing setters
// it can be repeated with another value.
void setBit(CanMessage& message, int bit, bool on) {
    uint8_t& byte = message.data.at(0);
    byte = on ? static_cast<uint8_t>(byte | (1u << bit)) : static_cast<uint8_t>(byte & ~(1u << bit));
}

int lengthBytes(MessageLength length) {
    const int bytes = static_cast<int>(length);
    if (bytes < 1 || bytes > 4) {
        throw InvalidArgumentException(fmt::format("The SDO value length {} is outside of 1 to 4 bytes", bytes));
    }
    return bytes;
}

}  // namespace

void Coder::setCommandSpecifier(CanMessage& message, CommandSpecifier const& specifier, bool isRequest) {
    const auto value = static_cast<int32_t>(specifier);
    if (value < 1 || value > 7) {
        throw InvalidArgumentException(fmt::format("The command specifier {} is not implemented or allowed.", value));
    }
    const uint8_t code = isRequest ? kRequestCode[value] : kResponseCode[value];
    uint8_t& byte = message.data.at(0);
    // Value 1 has request code 1 and response code 3, so it gives 0x20 in a request and 0x60 in a
    // response. A code already present would mix with the new one, as nothing is cleared first.
    byte = static_cast<uint8_t>(byte | (code << 5));
    canopenLog().trace("set command specifier {} in CAN message", value);
}

void Coder::setToggleBit(CanMessage& message, bool toggle) {
    setBit(message, 4, toggle);
    canopenLog().trace("set toggle bit {} in CAN message", toggle);
}

void Coder::alternateToggleBit(CanMessage& message) {
    // Mask 0x10 is bit 4, the one setToggleBit writes.
    setToggleBit(message, (message.data.at(0) & 0x10) == 0);
    canopenLog().trace("alternate toggle bit in CAN message");
}

void Coder::setSdoNormalTransfer(CanMessage& message, bool normal) {
    setBit(message, 1, !normal);
    canopenLog().trace("set normal transfer {} in CAN message", normal);
}

void Coder::setSdoSizeIndicated(CanMessage& message, bool indicated) {
    setBit(message, 0, indicated);
    canopenLog().trace("set is size indicated {} in CAN message", indicated);
}

void Coder::setSdoLength(CanMessage& message, MessageLength length) {
    const int bytes = lengthBytes(length);
    uint8_t& byte = message.data.at(0);
    // The field counts the unused bytes of the four data bytes. Two bytes give 2 << 2 = 0x08; with
    // request code 1 (0x20), the expedited bit (0x02) and the size bit (0x01) byte 0 becomes 0x2B.
    byte = static_cast<uint8_t>(byte | ((4 - bytes) << 2));
    canopenLog().trace("set CAN MessageLength to {} in CAN message", bytes);
}

void Coder::setLastSegment(CanMessage& message, bool last) {
    // This is the same bit that setSdoSizeIndicated writes; its meaning depends on the command.
    setBit(message, 0, last);
    canopenLog().trace("set the last segment {} in CAN message", last);
}

void Coder::setClientSubcommand(CanMessage& message, SubCommandSpecifier subcommand) {
    const auto value = static_cast<uint8_t>(subcommand);
    uint8_t& byte = message.data.at(0);
    // Fills bits 1-0, which the transfer type and size setters also use, and ORs, so those bits
    // must still be zero.
    byte = static_cast<uint8_t>(byte | (value & 0x03));
    canopenLog().trace("set the sub-command specifier to {} in CAN message", value);
}

void Coder::setBlockSize(CanMessage& message, uint8_t size) {
    message.data.at(4) = size;
    canopenLog().trace("set the block size to {} in CAN message", size);
}

void Coder::setSdoIndex(CanMessage& message, int32_t index) {
    // The cast turns a negative index into a large unsigned number, so one comparison covers both
    // ends of the range.
    if (static_cast<uint32_t>(index) > 0xFFFF) {
        throw InvalidArgumentException(fmt::format("The index {} is outside of the scope from 0x0000 to 0xFFFF", index));
    }
    message.data.at(2);  // both bytes present before either changes
    message.data.at(1) = static_cast<uint8_t>(index & 0xFF);
    message.data.at(2) = static_cast<uint8_t>((index >> 8) & 0xFF);
    canopenLog().trace("set Index {} in CAN message", index);
}

void Coder::setSdoSubindex(CanMessage& message, uint8_t subindex) {
    message.data.at(3) = subindex;
    canopenLog().trace("set Sub-Index {} in CAN message", subindex);
}

void Coder::setSdoData(CanMessage& message, MessageLength length, int64_t value) {
    const int bytes = lengthBytes(length);
    message.data.at(3 + bytes);  // the last byte written is present before any changes
    for (int k = 0; k < bytes; ++k) {
        // The value is cut to its low bytes without a range check: -2 in two bytes is stored as FE
        // FF, and 0x12345 in two bytes as 45 23.
        message.data.at(4 + k) = static_cast<uint8_t>((static_cast<uint64_t>(value) >> (8 * k)) & 0xFF);
    }
    canopenLog().trace("set sdo data: {} with the length: {} in CAN message", value, bytes);
}

}  // namespace crv
