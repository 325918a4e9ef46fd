// Any datagram as a pinger's raw ICMP socket receives it (the IPv4 header, then the ICMP message): it ends
// the pinger's exchange only when it is an echo reply with the pinger's identifier from the pinger's
// target, and then its source is the target. The first byte chooses the target (even: 127.0.0.1, odd:
// 10.77.0.2); the rest is the datagram.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <boost/asio/ip/address_v4.hpp>

#include "modbus/src/network/pinger.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace crv;
    if (size < 1) return 0;
    const uint16_t identifier = 0x1170;
    const boost::asio::ip::address_v4 target((data[0] & 1) != 0 ? 0x0A4D0002 : 0x7F000001);
    const uint8_t* datagram = data + 1;
    const size_t length = size - 1;

    const auto source = icmp::echoReplySource(datagram, length, identifier);
    const bool ends = icmp::isEchoReplyFrom(datagram, length, identifier, target);
    if (ends != (source && *source == target)) std::abort();
    if (!source) return 0;
    const size_t header = static_cast<size_t>(datagram[0] & 0x0F) * 4;
    if (length < 20 || (datagram[0] >> 4) != 4 || header < 20 || length < header + 8) std::abort();
    if (datagram[header] != 0 || datagram[header + 4] != 0x11 || datagram[header + 5] != 0x70) std::abort();
    const auto bytes = source->to_bytes();
    for (size_t i = 0; i < 4; ++i) {
        if (bytes[i] != datagram[12 + i]) std::abort();
    }
    return 0;
}
