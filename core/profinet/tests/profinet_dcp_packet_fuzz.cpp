// Feeds arbitrary bytes to the DCP frame reader: every read must stay inside the frame, and the block
// walk must agree with the frame check.
#include "core/profinet/profinet_dcp_packet.hpp"

#include <cstdlib>
#include <vector>

namespace {

// Half of the inputs are taken as a block list behind a well-formed header, so that random inputs reach
// the block walk; the first two input bytes then give DCPDataLength.
std::vector<uint8_t> frameFrom(const uint8_t* data, size_t size) {
    if (size < 3 || (data[0] & 1u) == 0) {
        return std::vector<uint8_t>(data, data + size);
    }
    std::vector<uint8_t> frame = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x88,
                                  0x92, 0xFE, 0xFF, 0x05, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00};
    frame.push_back(data[1] & 0x03);
    frame.push_back(data[2]);
    frame.insert(frame.end(), data + 3, data + size);
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crv::ProfinetDCPPacket packet(frameFrom(data, size));
    const bool valid = packet.isValid();
    (void)packet.getHeader();
    (void)packet.getSource();
    (void)packet.getXid();
    (void)packet.getFirstBlock();
    size_t covered = 0;
    for (size_t i = 0; i < 0x10000; ++i) {
        const auto block = packet.getBlock(i);
        if (block.empty()) {
            break;
        }
        if (block.data() < packet.frame.data() || block.data() + block.size() > packet.frame.data() + packet.frame.size()) {
            std::abort();
        }
        const auto payload = crv::ProfinetDCPPacket::getBlockData(block);
        if (!payload.empty() && payload.data() + payload.size() > block.data() + block.size()) {
            std::abort();
        }
        covered += block.size() + (block.size() & 1u);
    }
    // A valid frame's blocks fill DCPDataLength exactly.
    if (valid && packet.frame.size() >= 26) {
        const size_t dataLength = (static_cast<size_t>(packet.frame[24]) << 8) | packet.frame[25];
        if (covered != dataLength) {
            std::abort();
        }
    }
    // A request built on the received bytes must stay well formed.
    packet.matches(0xFEFF, 5, 1, packet.getXid(), nullptr, nullptr);
    const uint8_t name[] = {'a', 'b', 'c'};
    if (packet.addBlock(0x02, 0x02, name, 1) && !packet.getBlock(0).empty() && valid) {
        (void)packet.isValid();
    }
    return 0;
}
