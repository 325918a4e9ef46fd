#pragma once

#include <cstdint>

#include "canopen/src/can_message.hpp"
#include "canopen/src/sdo_types.hpp"

namespace crv {

// The CANopen plug-in's own, kept apart from the Modbus plug-in's class of the same name.
inline namespace canopen {

// Sets single fields of an SDO frame (CiA 301) in the data bytes of a CanMessage. Setters only touch
// their own bits; command specifier and length are ORed in, so a frame is built from zero bytes with each
// field set once. Bytes outside the frame's data raise std::out_of_range and leave the frame unchanged.
class Coder {
public:
    // ORs the client code (request) or the server code (response) into bits 7-5 of byte 0; throws
    // InvalidArgumentException (602) for None or a value outside the table.
    static void setCommandSpecifier(CanMessage& message, CommandSpecifier const& specifier, bool isRequest);
    static void setToggleBit(CanMessage& message, bool toggle);
    static void alternateToggleBit(CanMessage& message);
    // Normal (segmented) transfer clears bit 1, expedited sets it.
    static void setSdoNormalTransfer(CanMessage& message, bool normal);
    static void setSdoSizeIndicated(CanMessage& message, bool indicated);
    // ORs n = 4 - length into bits 3-2; throws InvalidArgumentException (602) for a length outside 1..4.
    static void setSdoLength(CanMessage& message, MessageLength length);
    static void setLastSegment(CanMessage& message, bool last);
    static void setClientSubcommand(CanMessage& message, SubCommandSpecifier subcommand);
    static void setBlockSize(CanMessage& message, uint8_t size);
    // Bytes 1-2, low byte first; throws InvalidArgumentException (602) outside 0..0xFFFF.
    static void setSdoIndex(CanMessage& message, int32_t index);
    static void setSdoSubindex(CanMessage& message, uint8_t subindex);
    // The value's low length bytes from byte 4 on, lowest first; throws InvalidArgumentException (602) for
    // a length outside 1..4.
    static void setSdoData(CanMessage& message, MessageLength length, int64_t value);
};

}  // namespace canopen

}  // namespace crv
