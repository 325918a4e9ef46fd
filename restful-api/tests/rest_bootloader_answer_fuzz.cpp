// Any bytes as a drive's answer on the bootloader link: as a raw Ethernet frame checked against the
// request frame (half of the inputs get the request's mirrored header, so that the payload is reached),
// and the payload as a bootloader command block. Every input answers a result; a frame with the mirrored
// header is always taken as the answer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "plugin-framework/bootloader_command_block.hpp"
#include "plugin-framework/protocol_constants.hpp"
#include "restful-api/src/network/network_device_id.hpp"
#include "restful-api/src/network/network_types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace crv;
    if (size < 1) return 0;
    const uint8_t selector = data[0];
    const std::vector<uint8_t> command = {'b', 'l', selector};
    std::vector<uint8_t> request;
    NetworkDeviceId::buildUdpPacket(request, PhysicalAddress("02:00:00:00:77:05"), Ipv4(0xC0A84D05, true), 0,
                                    PhysicalAddress("02:00:00:00:77:06"), Ipv4(0xC0A84D06, true), 4711, command.data(),
                                    static_cast<uint16_t>(command.size()));
    std::vector<uint8_t> frame(data + 1, data + size);
    const bool mirrored = (selector & 1) != 0 && frame.size() > NetworkDeviceId::FRAME_HEADER_LENGTH;
    if (mirrored) {
        for (size_t i = 0; i < 6; ++i) {
            frame[i] = request[6 + i];
            frame[6 + i] = request[i];
        }
        for (size_t i = 12; i < 26; ++i) frame[i] = request[i];  // EtherType and the IPv4 header's start
        for (size_t i = 0; i < 4; ++i) {
            frame[26 + i] = request[30 + i];
            frame[30 + i] = request[26 + i];
        }
        frame[34] = request[36];
        frame[35] = request[37];
    }
    const bool answer = NetworkDeviceId::isAnswerFrame(frame.data(), frame.size(), request, (selector & 2) != 0);
    if (mirrored && !answer) std::abort();
    const std::vector<uint8_t> payload =
        answer ? std::vector<uint8_t>(frame.begin() + NetworkDeviceId::FRAME_HEADER_LENGTH, frame.end()) : frame;
    const BootloaderCommandBlock block(payload);
    (void)block.getCommand();
    (void)block.validateNotFailed(protocol::BL_CMD_GET_VERSION);
    return 0;
}
