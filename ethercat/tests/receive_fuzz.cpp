// Fuzz target of the master's receive path: arbitrary bytes as an answer frame on the NIC port, as a
// message in a slave's read mailbox, and as a slave's SII image. Nothing may read or write out of
// bounds, hang or crash; whatever comes back is a result.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/usec_timers_api_cli.hpp"
#include "ethercat/src/master/ethercat.hpp"
#include "ethercat/tests/support/fake_host.hpp"
#include "ethercat/tests/support/fuzz_master.hpp"
#include "ethercat/tests/support/segment.hpp"

using ecat_test::FakeHost;
using ecat_test::Frame;

namespace {

struct Master {
    ecx_context* context = ecat_test::openFuzzContext("fuzz0");
};

// The context is opened once and kept for the whole run, so whatever an input leaves in it is seen
// by the next one.
Master& master() {
    static Master* only = new Master();
    return *only;
}

// Empties the error list and formats each entry, so that errors filed from arbitrary bytes pass
// through the text conversion too.
void drain(ecx_context* context) {
    ec_errort error{};
    char line[256];
    while (ecx_poperror(context, 0, &error)) ect_err2string(&error, line, sizeof line);
}

// Needs at least one byte: the first sets the datagram length, 0 to 79, and the rest is the
// answer.
void frameInput(ecx_context* context, const uint8_t* data, size_t size) {
    ecx_nic_port* port = context->port;
    const uint16_t length = static_cast<uint16_t>(data[0] % 80);
    FakeHost::instance().setResponder(nullptr);
    // Two datagrams are outstanding, so an answer may match the index waited for, the other one,
    // or neither.
    for (int index : {3, 5}) {
        port->rxStates[index] = EC_BUF_ALLOC;
        ecx_setupdatagram(port, port->txBuffers[index], EC_CMD_FPRD, static_cast<uint8_t>(index), 0x1001, 0x0130,
                          length, nullptr);
        ecx_outframe(port, index, 0);
    }
    Frame frame(data + 1, data + size);
    // A frame that holds a whole Ethernet header gets EtherCAT's type 0x88A4, so the input reaches
    // the datagram parsing; shorter ones go in as they are.
    if (frame.size() >= 14) {
        frame[6] = 0x03;
        frame[12] = 0x88;
        frame[13] = 0xA4;
    }
    FakeHost::instance().deliver("fuzz0", frame);
    FakeHost::instance().deliver("fuzz0", frame);
    ecx_inframe(port, 3, 0);
    ecx_inframe(port, 5, 0);
    ecx_inframe(port, 3, 0);
    // Unanswered buffers would otherwise stay allocated in the shared context.
    for (int i = 0; i < EC_MAXBUF; ++i) ecx_setbufstat(port, i, EC_BUF_EMPTY);
}

void mailboxInput(ecx_context* context, const uint8_t* data, size_t size) {
    ecat_test::Segment segment(1, "fuzz0");
    segment.slave(1).put16(0x0010, 0x1001);
    // Gives 16 to 215 bytes. Slave and master entry must be set to the same length and offsets.
    const uint16_t readLength = static_cast<uint16_t>(16 + data[0] % 200);
    segment.slave(1).configureMailbox(0x1000, 128, 0x1100, readLength);
    std::vector<uint8_t> reply(data + 1, data + size);
    // Each message written to the mailbox is answered with the input twice.
    segment.slave(1).mailbox = [reply](const std::vector<uint8_t>&) {
        return std::vector<std::vector<uint8_t>>{reply, reply};
    };
    segment.attach();
    ec_slave_entry& slave = context->slaves[1];
    *context->slaveCount = 1;
    slave.stationAddress = 0x1001;
    slave.mbxWriteOffset = 0x1000;
    slave.mbxWriteLength = 128;
    slave.mbxReadOffset = 0x1100;
    slave.mbxReadLength = readLength;
    ec_mbxbuft mailbox;
    ec_clearmbx(&mailbox);
    ecx_mbxsend(context, 1, &mailbox, 2000);
    ecx_mbxreceive(context, 1, &mailbox, 5000);
    drain(context);
}

void siiInput(ecx_context* context, const uint8_t* data, size_t size) {
    ecat_test::Segment segment(1, "fuzz0");
    segment.slave(1).put16(0x0010, 0x1001);
    segment.slave(1).eightByteSii = (data[0] & 1) != 0;
    std::vector<uint8_t>& image = segment.slave(1).eeprom;
    // Bytes behind the input read as 0xFF, which ends the category chain; the header's size word
    // stays erased too.
    std::fill(image.begin(), image.end(), 0xFF);
    // Categories start at byte 128, behind the header; input beyond the image is cut off.
    std::memcpy(image.data() + 128, data + 1, std::min<size_t>(size - 1, image.size() - 128));
    segment.attach();
    context->slaves[1].stationAddress = 0x1001;
    context->slaves[1].eightByteSii = segment.slave(1).eightByteSii ? 1 : 0;
    // The cache holds one slave at a time, so asking for slave 0 drops bytes of the previous
    // input's image.
    ecx_siigetbyte(context, 0, 0);   // a fresh cache for slave 1
    char text[EC_MAXNAME + 1];
    for (uint16_t n = 0; n < 4; ++n) ecx_siistring(context, text, 1, n);
    ec_eepromSMt sm{};
    const int count = ecx_siiSM(context, 1, &sm);
    // The count can reach 255; the limit of 16 keeps such an input short.
    for (int n = 1; n < count && n < 16; ++n) ecx_siiSMnext(context, 1, &sm, static_cast<uint16_t>(n));
    ec_eepromFMMUt fmmu{};
    ecx_siiFMMU(context, 1, &fmmu);
    static ec_eepromPDOt pdo;
    ecx_siiPDO(context, 1, &pdo, 0);
    ecx_siiPDO(context, 1, &pdo, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One byte picks the target, and each target reads at least one more.
    if (size < 2) return 0;
    ecx_context* context = master().context;
    if (context == nullptr) return 0;
    switch (data[0] % 3) {
        case 0: frameInput(context, data + 1, size - 1); break;
        case 1: mailboxInput(context, data + 1, size - 1); break;
        default: siiInput(context, data + 1, size - 1); break;
    }
    FakeHost::instance().setResponder(nullptr);
    return 0;
}
