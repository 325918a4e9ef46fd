#pragma once

// The far end of a veth pair in the tests: a plain AF_PACKET socket that sends frames and receives the
// frames of one EtherType that arrive on its interface.

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace crv::test {

using Frame = std::vector<uint8_t>;

class FramePeer {
public:
    explicit FramePeer(const std::string& interface) {
        fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FramePeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    FramePeer(const FramePeer&) = delete;
    FramePeer& operator=(const FramePeer&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send(const Frame& frame) const { return ::send(fd_, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size()); }

    // The next incoming frame of `etherType` within `timeoutMs` (bounded: at most 1,000 other frames are
    // skipped); empty when none came.
    Frame receive(uint16_t etherType, int timeoutMs) const {
        for (int skipped = 0; skipped < 1000; ++skipped) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, timeoutMs) <= 0) return {};
            Frame frame(2048);
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t count = ::recvfrom(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (count < 0) return {};
            frame.resize(static_cast<size_t>(count));
            if (from.sll_pkttype == PACKET_OUTGOING || frame.size() < 14) continue;
            if (frame[12] == (etherType >> 8) && frame[13] == (etherType & 0xFF)) return frame;
        }
        return {};
    }

private:
    int fd_ = -1;
};

// A frame to the broadcast address from a locally administered source, with `etherType` and a payload of
// `payloadSize` bytes counting up from `first`.
inline Frame makeFrame(uint16_t etherType, uint8_t first, size_t payloadSize = 46) {
    Frame frame = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01,
                   static_cast<uint8_t>(etherType >> 8), static_cast<uint8_t>(etherType & 0xFF)};
    for (size_t i = 0; i < payloadSize; ++i) frame.push_back(static_cast<uint8_t>(first + i));
    return frame;
}

}  // namespace crv::test
