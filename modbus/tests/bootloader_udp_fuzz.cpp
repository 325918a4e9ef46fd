// Datagrams on the bootloader's UDP link through the link's and the Modbus TCP adapter's receive steps:
// each datagram is taken as the link takes what its socket read, until the drive's answer (or its empty
// datagram, which the REST policy takes for none) or more strangers than a wait drops; the drive's
// answer becomes the adapter's answer and then a bootloader command block, as the Modbus bus reads it.
//
// The first byte chooses the policy (bit 0: REST, else Modbus TCP), whether the socket said that bytes
// were waiting before the receive (bit 1) and the command the request carried (the high bits pick one of
// the bootloader's commands). Then datagrams, each a sender byte (bits 0 to 2: 0 and 1 the drive, 2 another
// address, 3 another port, 4 not an IPv4 address, 5 an address shorter than an IPv4 one, 6 and 7 the
// drive; bit 3: the socket claims more bytes than the datagram holds), a 16-bit big-endian length and the
// bytes (cut at the input's end). A stranger's datagram never counts; the drive's answer is exactly its
// bytes.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "modbus/src/modbus_tcp_adapter.hpp"
#include "plugin-libs/network/bootloader_udp_link.hpp"
#include "plugin-framework/bootloader_command_block.hpp"
#include "plugin-framework/protocol_constants.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace crv;
    using Link = BootloaderUdpLink;
    if (size < 1) return 0;
    const uint8_t selector = data[0];
    const Link::Policy policy = (selector & 1) != 0 ? Link::REST : Link::MODBUS_TCP;
    const uint16_t commands[] = {protocol::BL_CMD_MAGIC, protocol::BL_CMD_GET_VERSION, protocol::BL_CMD_ERASE_SECTOR,
                                 protocol::BL_CMD_DATA_1024};
    const uint16_t command = commands[(selector >> 2) % 4];
    const uint32_t drive = 0x0A4D0002;  // 10.77.0.2
    const uint16_t port = Link::PORT;

    size_t at = 1;
    size_t expected = 0;
    size_t strays = 0;
    bool first = true;
    while (at + 3 <= size) {
        const uint8_t kind = data[at];
        const size_t length = std::min<size_t>((size_t(data[at + 1]) << 8) | data[at + 2], size - at - 3);
        const uint8_t* bytes = data + at + 3;
        at += 3 + length;
        // The socket's count of waiting bytes is that of the first datagram, whoever sent it.
        if (first && (selector & 2) != 0) expected = length;
        first = false;

        sockaddr_in sender{};
        sender.sin_family = AF_INET;
        sender.sin_addr.s_addr = htonl(drive);
        sender.sin_port = htons(port);
        uint32_t senderLength = sizeof sender;
        const unsigned who = kind & 0x07;
        if (who == 2) sender.sin_addr.s_addr = htonl(drive + 1);
        if (who == 3) sender.sin_port = htons(port + 1);
        if (who == 4) sender.sin_family = AF_INET6;
        if (who == 5) senderLength = 8;
        const bool fromDrive = who < 2 || who > 5;

        std::vector<uint8_t> datagram(bytes, bytes + length);
        const uint32_t received = static_cast<uint32_t>(length + ((kind & 0x08) != 0 ? kind : 0));
        const Link::Datagram taken =
            Link::takeDatagram(policy, drive, port, sender, senderLength, datagram, received);
        if ((taken == Link::Datagram::Stray) == fromDrive) std::abort();
        if (taken == Link::Datagram::Stray) {
            if (!datagram.empty()) std::abort();
            if (++strays > Link::MAX_STRAY_DATAGRAMS) return 0;  // the wait ends as if nothing came
            continue;
        }
        if (!std::equal(datagram.begin(), datagram.end(), bytes, bytes + length)) std::abort();
        if (taken == Link::Datagram::NoAnswer) {
            if (length != 0 || policy.emptyDatagramAnswers) std::abort();
            return 0;
        }
        if (length == 0 && !policy.emptyDatagramAnswers) std::abort();
        ResultMessage answer = ModbusTcpAdapter::udpAnswer(datagram, expected);
        if (answer.hasError() || answer.getResult().getData() != datagram) std::abort();
        const BootloaderCommandBlock block(answer.getResult().getData());
        (void)block.validate();
        (void)block.validateOKAY(command);
        (void)block.validateNotFailed(command);
        (void)block.getCommand();
        return 0;
    }
    return 0;
}
