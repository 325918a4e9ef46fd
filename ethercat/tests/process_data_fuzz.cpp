// Fuzz target of the process-data exchange's receive: a group laid out by the first bytes (output and
// input sizes, segments, LRW or separate LRD/LWR frames, overlap, the reference clock's time in the first
// frame) is sent, and every frame comes back as the rest of the input laid over the frame that went out
// (its index kept).
// Whatever the answers hold, the exchange writes only into the group's own bytes of the I/O map (guard
// bytes behind it are checked), ends, and leaves every frame buffer free.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ethercat/src/master/ethercat.hpp"
#include "ethercat/tests/support/fake_host.hpp"
#include "ethercat/tests/support/fuzz_master.hpp"

using ecat_test::FakeHost;
using ecat_test::Frame;

namespace {

constexpr size_t MAP_SIZE = 1024;
constexpr size_t GUARD_SIZE = 64;
constexpr uint8_t GUARD = 0x5A;

struct World {
    World() {
        if ((context = ecat_test::openFuzzContext("fuzzpd0")) == nullptr) abort();
        *context->slaveCount = 1;
        context->slaves[1].stationAddress = 0x1001;
    }
    ecx_context* context = nullptr;
    uint8_t map[MAP_SIZE + GUARD_SIZE] = {};
};

World& world() {
    static World* only = new World();
    return *only;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    World& w = world();
    ecx_context* c = w.context;
    const uint8_t flags = data[0];
    const bool overlap = (flags & 0x01) != 0;
    ec_group_entry& g = c->groups[0];
    g = ec_group_entry{};
    g.blockLrwCount = (flags & 0x02) != 0 ? 1 : 0;
    g.hasDc = (flags & 0x04) != 0 ? 1 : 0;
    g.dcReferenceSlave = 1;
    g.logicalStart = 0x10000;
    g.outputBytes = data[1];
    g.inputBytes = data[2];
    g.segmentCount = static_cast<uint16_t>(1 + ((flags >> 3) & 3));
    for (uint16_t s = 0; s < g.segmentCount; ++s) g.segmentSize[s] = 1u + data[3 + s] * 4u;
    g.inputSegment = static_cast<uint16_t>(data[7] & 3);
    g.inputOffset = static_cast<uint16_t>(data[7] >> 2);
    std::memset(w.map, 0, MAP_SIZE);
    std::memset(w.map + MAP_SIZE, GUARD, GUARD_SIZE);
    g.outputs = w.map;
    g.inputs = w.map + g.outputBytes;
    for (size_t i = 0; i < g.outputBytes; ++i) w.map[i] = static_cast<uint8_t>(i);

    // Each frame written comes back as the frame itself with the next piece of the input laid over it
    // from the EtherCAT header on (a piece: a length byte, then its bytes), or is lost once the input
    // is used up.
    size_t at = 8;
    FakeHost::instance().setResponder([&](const std::string& name, const Frame& frame) {
        if (at >= size) return;
        Frame answer = frame;
        answer[6] = 0x03;
        const size_t length = std::min<size_t>(data[at], size - at - 1);
        if (answer.size() < 14 + length) answer.resize(14 + length, 0);
        std::memcpy(answer.data() + 14, data + at + 1, length);
        // The answer keeps the frame's own index, so that the exchange takes it as its answer.
        answer[17] = frame[17];
        at += 1 + length;
        FakeHost::instance().deliver(name, answer);
    });
    const int sent = overlap ? ecx_send_overlap_processdata(c) : ecx_send_processdata(c);
    (void)sent;
    (void)ecx_receive_processdata(c, 2000);
    // A second receive finds nothing pending.
    if (ecx_receive_processdata(c, 2000) != EC_NOFRAME) abort();
    for (size_t i = MAP_SIZE; i < MAP_SIZE + GUARD_SIZE; ++i) {
        if (w.map[i] != GUARD) abort();
    }
    for (int i = 0; i < EC_MAXBUF; ++i) {
        if (c->port->rxStates[i] != EC_BUF_EMPTY) abort();
    }
    // Answers not taken (late or stray) do not reach the next input.
    ecat_test::resetQuietHost();
    return 0;
}
