/*
 * Builds an empty eight-byte frame and renders a frame as one line of text for logs and error
 * messages.
 */
#include "canopen/src/can_message.hpp"

#include <iomanip>
#include <sstream>

namespace crv {

CanMessage::CanMessage() : data(8, 0) {}

CanMessage::~CanMessage() = default;

std::string CanMessage::toString() const {
    std::ostringstream out;
    out << "Message[" << "cobId=" << std::setw(3) << std::setfill('0') << cobId << ", data(hex) = [";
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i > 0) {
            out << ", ";
        }
        // The cast makes the stream print a number, not a character. The width holds for one
        // output only, so it is set again for each byte.
        out << "0x" << std::hex << std::setw(2) << std::setfill('0') << static_cast<unsigned>(data[i]);
    }
    out << "], dataLength=" << data.size() << ", is RtrMsg=" << isRtrMsg
        << ", is ExtendedFrameFormat = " << isExtendedFrameFormat << ", is SelfSend=" << isSelfSend
        << ", timestamp=" << timestamp << "]";
    return out.str();
}

}  // namespace crv
