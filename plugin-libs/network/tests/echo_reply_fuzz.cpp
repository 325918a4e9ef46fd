// What a pinger's raw ICMP socket may receive (an IPv4 datagram: header, then the ICMP message) and
// whether it ends the pinger's exchange. The rule: it does exactly when the datagram is well formed (IPv4,
// a header length from IHL of at least 20 bytes, and the header and the ICMP message's first 8 bytes all
// received), its ICMP message is an echo reply (type 0) with the pinger's identifier, and its source is
// the pinger's target; echoReplySource answers that source whenever all but the last condition hold.
//
// The expected answer is never read back out of the datagram by the code under test. The first byte
// chooses the target (bit 0: 10.77.0.2, else 127.0.0.1) and how the rest is taken (bit 1):
// - clear: the rest is a datagram as received (the seeds are real ones); the check reads its fields at
//   their fixed places in the header and at IHL x 4 for the ICMP message;
// - set: the rest describes a datagram that the check builds, so that it knows each field by
//   construction: bit 2 source = the target, bit 3 type 0, bit 4 the pinger's identifier, bit 5 version 4,
//   bit 6 the whole datagram received (else cut short), bit 7 a decoy: the type and identifier of a reply
//   of the pinger where a careless reader would take the ICMP message (at byte 20 inside options of an
//   IHL of 7 or more; at IHL x 4, over the fixed header, for an IHL of 1 to 4); then a byte of version
//   and IHL, the type, the identifier (2 bytes), the source (4), the length to cut to, and the bytes of
//   every other field and of the payload. A header that IHL claims shorter than 20 bytes still gets its
//   fixed part, and the ICMP message follows it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "plugin-libs/network/pinger.hpp"

namespace {

using boost::asio::ip::address_v4;

constexpr uint16_t PINGER = 0x1170;
constexpr size_t FIXED_HEADER = 20;  // an IPv4 header without options
constexpr size_t ECHO_HEADER = 8;    // type, code, checksum, identifier, sequence

// The fields that decide, and how many bytes came.
struct Fields {
    unsigned version = 0;
    size_t ihl = 0;  // in 32-bit words
    size_t length = 0;
    unsigned type = 0;
    uint16_t identifier = 0;
    std::array<uint8_t, 4> source{};
};

bool wellFormed(Fields const& f) {
    return f.version == 4 && f.ihl * 4 >= FIXED_HEADER && f.length >= f.ihl * 4 + ECHO_HEADER;
}

bool replyOfThePinger(Fields const& f) { return wellFormed(f) && f.type == 0 && f.identifier == PINGER; }

// A datagram as received: fields at their places, or nullopt when too short to hold them (then no rule
// holds, as wellFormed says).
std::optional<Fields> readFields(uint8_t const* d, size_t length) {
    if (length < FIXED_HEADER) return std::nullopt;
    Fields f;
    f.version = d[0] / 16;
    f.ihl = d[0] % 16;
    f.length = length;
    std::copy(d + 12, d + 16, f.source.begin());
    const size_t icmpAt = f.ihl * 4;
    if (length < icmpAt + ECHO_HEADER) return std::nullopt;
    f.type = d[icmpAt];
    f.identifier = static_cast<uint16_t>(d[icmpAt + 4] * 256 + d[icmpAt + 5]);
    return f;
}

// Bytes taken one after the other from the input, zero once it is used up.
struct Stream {
    uint8_t const* at;
    size_t left;
    uint8_t next() {
        if (left == 0) return 0;
        --left;
        return *at++;
    }
};

// Builds the datagram that the input describes into `out`, with the fields it was built with.
Fields build(Stream in, uint8_t choice, std::array<uint8_t, 4> const& target, std::vector<uint8_t>& out) {
    Fields f;
    const uint8_t versionAndIhl = in.next();
    f.ihl = versionAndIhl % 16;
    f.version = (choice & 0x20) != 0 ? 4 : versionAndIhl / 16;
    const uint8_t givenType = in.next();
    f.type = (choice & 0x08) != 0 ? 0 : givenType;
    const uint8_t idHigh = in.next(), idLow = in.next();
    f.identifier = (choice & 0x10) != 0 ? PINGER : static_cast<uint16_t>(idHigh * 256 + idLow);
    std::array<uint8_t, 4> givenSource{};
    for (auto& b : givenSource) b = in.next();
    f.source = (choice & 0x04) != 0 ? target : givenSource;
    const uint8_t cut = in.next();

    // Header: the fixed part, then options up to IHL x 4.
    const size_t headerBytes = std::max(f.ihl * 4, FIXED_HEADER);
    out.assign(headerBytes, 0);
    out[0] = static_cast<uint8_t>(f.version * 16 + f.ihl);
    for (size_t i = 1; i < 12; ++i) out[i] = in.next();
    std::copy(f.source.begin(), f.source.end(), out.begin() + 12);
    for (size_t i = 16; i < headerBytes; ++i) out[i] = in.next();
    if ((choice & 0x80) != 0 && headerBytes >= FIXED_HEADER + ECHO_HEADER) {
        out[FIXED_HEADER] = 0;
        out[FIXED_HEADER + 4] = PINGER >> 8;
        out[FIXED_HEADER + 5] = PINGER & 0xFF;
    }
    // The echo message: type, code, checksum, identifier, sequence, then the rest of the input.
    out.push_back(static_cast<uint8_t>(f.type));
    out.push_back(in.next());
    out.push_back(in.next());
    out.push_back(in.next());
    out.push_back(static_cast<uint8_t>(f.identifier >> 8));
    out.push_back(static_cast<uint8_t>(f.identifier & 0xFF));
    out.push_back(in.next());
    out.push_back(in.next());
    while (in.left > 0) out.push_back(in.next());
    if ((choice & 0x80) != 0 && f.ihl > 0 && f.ihl * 4 < FIXED_HEADER) {
        // Where a reader that takes IHL as it comes finds the ICMP message, over the fixed header's bytes.
        out[f.ihl * 4] = 0;
        out[f.ihl * 4 + 4] = PINGER >> 8;
        out[f.ihl * 4 + 5] = PINGER & 0xFF;
    }
    if ((choice & 0x40) == 0) out.resize(cut % out.size());
    f.length = out.size();
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace crv;
    if (size < 1) return 0;
    const uint8_t choice = data[0];
    const std::array<uint8_t, 4> targetBytes =
        (choice & 0x01) != 0 ? std::array<uint8_t, 4>{10, 77, 0, 2} : std::array<uint8_t, 4>{127, 0, 0, 1};
    const address_v4 target(targetBytes);

    std::vector<uint8_t> datagram;
    std::optional<Fields> fields;
    if ((choice & 0x02) != 0) {
        fields = build(Stream{data + 1, size - 1}, choice, targetBytes, datagram);
    } else {
        datagram.assign(data + 1, data + size);
        fields = readFields(datagram.data(), datagram.size());
    }
    // Exactly the datagram's bytes on the heap, so that a read past its end is caught by the sanitizer.
    std::unique_ptr<uint8_t[]> received(new uint8_t[std::max<size_t>(datagram.size(), 1)]);
    std::copy(datagram.begin(), datagram.end(), received.get());

    const bool reply = fields && replyOfThePinger(*fields);
    const bool ends = reply && fields->source == targetBytes;
    if (icmp::isEchoReplyFrom(received.get(), datagram.size(), PINGER, target) != ends) std::abort();
    const std::optional<address_v4> source = icmp::echoReplySource(received.get(), datagram.size(), PINGER);
    if (source.has_value() != reply) std::abort();
    if (source && source->to_bytes() != fields->source) std::abort();
    return 0;
}
