// Fuzz target of the distributed-clock set-up: a line or tree of up to six slaves whose topology, active
// ports, parents and latched port receive times and local times are the input. The set-up reads the
// receive times, works out every delay and offset and writes them; then SYNC0 and SYNC0/SYNC1 start with
// cycle times from the input. Nothing may divide by zero, index out of the slave table or hang.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ethercat/src/master/ethercat.hpp"
#include "ethercat/src/master/distributed_clocks.hpp"
#include "ethercat/tests/support/fake_host.hpp"
#include "ethercat/tests/support/fuzz_master.hpp"
#include "ethercat/tests/support/segment.hpp"

using ecat_test::FakeHost;

namespace {

constexpr int MOST = 6;
// Bytes per slave: flags, topology, active ports, parent, ports, 4 port receive times, local time.
constexpr size_t PER_SLAVE = 5 + 16 + 8;

struct World {
    World() {
        if ((context = ecat_test::openFuzzContext("fuzzdc0")) == nullptr) abort();
        segment = std::make_unique<ecat_test::Segment>(MOST, "fuzzdc0");
        for (int p = 1; p <= MOST; ++p) {
            segment->slave(p).put16(0x0010, static_cast<uint16_t>(0x1000 + p));
            context->slaves[p].stationAddress = static_cast<uint16_t>(0x1000 + p);
        }
        segment->attach();
    }
    std::unique_ptr<ecat_test::Segment> segment;
    ecx_context* context = nullptr;
};

World& world() {
    static World* only = new World();
    return *only;
}

uint32_t get32(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + 9) return 0;
    World& w = world();
    ecx_context* c = w.context;
    const int count = std::min<int>(1 + data[0] % MOST, static_cast<int>((size - 1 - 9) / PER_SLAVE));
    if (count < 1) return 0;
    *c->slaveCount = count;
    c->groups[0] = ec_group_entry{};
    for (int p = 0; p <= MOST; ++p) {
        c->slaves[p].nextDcSlave = c->slaves[p].previousDcSlave = 0;
        c->slaves[p].propagationDelay = 0;
        c->slaves[p].hasDc = 0;
    }
    const uint8_t* at = data + 1;
    for (int p = 1; p <= count; ++p, at += PER_SLAVE) {
        ec_slave_entry& s = c->slaves[p];
        ecat_test::SimSlave& sim = w.segment->slave(p);
        s.hasDc = at[0] & 1;
        // What the configuration derives from the slaves' link status: open ports (up to four), their
        // mask, a parent ahead in the line and the port it hangs on.
        s.topology = static_cast<uint8_t>(at[1] % 5);
        s.activePorts = static_cast<uint8_t>(at[2] & 0x0F);
        s.parent = static_cast<uint16_t>(at[3] % p);
        s.parentPort = static_cast<uint8_t>(at[4] & 3);
        s.entryPort = static_cast<uint8_t>((at[4] >> 2) & 3);
        s.group = 0;
        sim.present = (at[0] & 2) == 0;
        for (int i = 0; i < 4; ++i) sim.latchPortTimes[i] = get32(at + 5 + 4 * i);
        std::memcpy(&sim.latchLocalTime, at + 21, 8);
    }
    (void)ecx_configdc(c);
    const uint32_t cycle0 = get32(at);
    const uint32_t cycle1 = get32(at + 4);
    const uint16_t target = static_cast<uint16_t>(1 + at[8] % count);
    ecx_dcsync0(c, target, true, cycle0, static_cast<int32_t>(cycle1));
    ecx_dcsync01(c, target, true, cycle0, cycle1, static_cast<int32_t>(cycle0 ^ cycle1));
    ecx_dcsync0(c, target, false, 0, 0);
    for (int p = 0; p <= count; ++p) {
        if (c->slaves[p].nextDcSlave > count || c->slaves[p].previousDcSlave > count) abort();
    }
    if (c->groups[0].hasDc != 0 && (c->groups[0].dcReferenceSlave < 1 || c->groups[0].dcReferenceSlave > count)) abort();
    for (int p = 1; p <= MOST; ++p) w.segment->slave(p).present = true;
    ec_errort e{};
    while (ecx_poperror(c, 0, &e)) {
    }
    return 0;
}
