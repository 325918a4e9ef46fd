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
};

}  // namespace crv
