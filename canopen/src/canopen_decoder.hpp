#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "canopen/src/can_message.hpp"
#include "canopen/src/nmt_handler.hpp"
#include "canopen/src/sdo_types.hpp"

namespace crv {

// The CANopen plug-in's own, kept apart from the Modbus plug-in's class of the same name.
inline namespace canopen {

// Reads single fields of an SDO frame (CiA 301). The getters that answer "optional" are empty outside the
// SDO window, COB-IDs 0x580..0x67F (the responses and requests of nodes 1..127), or when the frame does
// not carry the field. Bytes outside the frame's data raise std::out_of_range.
class Decoder {
public:
    static constexpr uint32_t SDO_WINDOW_FIRST = 0x580;
    static constexpr uint32_t SDO_WINDOW_LAST = 0x67F;

    static bool isInSdoWindow(CanMessage const& message);
    // The expedited value's width of the command bytes 0x23/0x43 (4) to 0x2F/0x4F (1).
    static std::optional<MessageLength> getDataLengthFromMessageInfo(CanMessage const& message);
    static std::optional<SdoMessageType> getSdoMessageType(CanMessage const& message);
    // A one-byte state report at 0x701..0x77F (boot-up or heartbeat), top bit masked.
    static std::optional<NmtState> getNmtState(CanMessage const& message);
    static CommandSpecifier getCommandSpecifierRequest(CanMessage const& message);
    static CommandSpecifier getCommandSpecifierResponse(CanMessage const& message);
    // 7 - n: the data bytes of a segment.
    static int32_t getSdoSegmentedLength(CanMessage const& message);
    static std::vector<uint8_t> getSdoSegmentedValue(CanMessage const& message);
    static uint32_t getBlockSize(CanMessage const& message);
    static int32_t getBlockSequenceNumber(CanMessage const& message);
    // The description of the abort code in bytes 4-7, or "Unkown Error".
    static std::string getSdoErrorDescription(CanMessage const& message);
    static std::optional<uint16_t> getIndex(CanMessage const& message);
    static std::optional<uint8_t> getSubindex(CanMessage const& message);
    // The expedited value, zero-extended; throws InvalidArgumentException (602) "Message has not data
    // length info: ..." when the command byte names no length.
    static int64_t getSdoValue(CanMessage const& message);
};

}  // namespace canopen

}  // namespace crv
