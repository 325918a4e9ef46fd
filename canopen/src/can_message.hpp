#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace crv {

// One CAN frame as the plug-in sees it, whatever the adapter. The data length is the size of data; a
// fresh frame carries eight zero bytes. Frames cross threads only by copy.
class CanMessage {
public:
    CanMessage();
    CanMessage(CanMessage const& other) = default;
#if !defined(SWIG)
    CanMessage& operator=(CanMessage const& other) = default;
#endif
    virtual ~CanMessage();

    // "Message[cobId=..., data(hex) = [0x.., ...], dataLength=..., is RtrMsg=., is ExtendedFrameFormat = .,
    // is SelfSend=., timestamp=...]". Once a data byte was printed the stream stays hexadecimal, so the
    // length and the time stamp of a frame with data appear in hexadecimal.
    std::string toString() const;

    std::vector<uint8_t> data;
    bool isRtrMsg = false;
    bool isExtendedFrameFormat = false;
    bool isSelfSend = false;
    uint32_t cobId = 0;
    // Receive time stamp as the adapter reports it; 0 for frames built here.
    uint64_t timestamp = 0;
    // Whether the frame still leaves once the end of the process has begun: an SDO abort, which tells a node
    // to drop a transfer that the end stopped. Every other frame is then held back by the adapter, which
    // answers the end's stop (common/process_end.hpp). Not part of the frame on the bus.
    bool leavesAtTheEnd = false;
};

}  // namespace crv
