#pragma once

// EtherCAT frames written byte by byte for the tests of the frame hook and of the raw Ethernet service:
// independent of any master's codec.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace crv::test::ecatsim::frames {

using Frame = std::vector<uint8_t>;

struct Datagram {
    uint8_t cmd;
    uint8_t index;
    uint16_t adp;
    uint16_t ado;
    std::vector<uint8_t> data;
};

inline void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline Frame buildFrame(const std::vector<Datagram>& datagrams) {
    Frame f(6, 0xFF);
    f.insert(f.end(), 6, 0x01);
    f.push_back(0x88);
    f.push_back(0xA4);
    std::vector<uint8_t> body;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const Datagram& d = datagrams[i];
        body.push_back(d.cmd);
        body.push_back(d.index);
        put16(body, d.adp);
        put16(body, d.ado);
        put16(body, static_cast<uint16_t>(d.data.size() | (i + 1 < datagrams.size() ? 0x8000 : 0)));
        put16(body, 0);
        body.insert(body.end(), d.data.begin(), d.data.end());
        put16(body, 0);
    }
    put16(f, static_cast<uint16_t>(body.size() | 0x1000));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

struct Answer {
    uint8_t cmd, index;
    uint16_t adp, wkc;
    std::vector<uint8_t> data;
};

// The datagrams of an answer, walked by their length fields; the frame's padding is never read as one.
inline std::vector<Answer> parseFrame(const uint8_t* f, size_t size) {
    std::vector<Answer> out;
    if (size < 16) return out;
    const size_t end = 16 + (get16(f + 14) & 0x7FF);
    size_t pos = 16;
    while (pos + 12 <= end && end <= size) {
        const uint16_t word = get16(f + pos + 6);
        const size_t n = word & 0x7FF;
        if (pos + 12 + n > end) break;
        out.push_back({f[pos], f[pos + 1], get16(f + pos + 2), get16(f + pos + 10 + n),
                       std::vector<uint8_t>(f + pos + 10, f + pos + 10 + n)});
        pos += 12 + n;
        if (!(word & 0x8000)) break;
    }
    return out;
}

}  // namespace crv::test::ecatsim::frames
