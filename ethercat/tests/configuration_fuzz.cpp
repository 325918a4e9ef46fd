// Fuzz target of the network configuration: up to three slaves whose registers (type, features, link
// status, PDI control) and SII images are the input are counted, addressed, described from their SII and
// mapped into an I/O map. Their mailboxes stay silent, so a slave that offers CoE is mapped from its SII
// after its PDO reads time out. Whatever the images hold, configuration ends, keeps every slave's name
// terminated and never points a slave's process data outside the largest image. (A mailbox size beyond
// what a frame carries is kept as the SII gives it: the mailbox functions refuse such a mailbox.)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ethercat/src/master/ethercat.hpp"
#include "ethercat/src/master/configuration.hpp"
#include "ethercat/tests/support/fake_host.hpp"
#include "ethercat/tests/support/fuzz_master.hpp"
#include "ethercat/tests/support/segment.hpp"

using ecat_test::FakeHost;

namespace {

constexpr int MOST = 3;

struct World {
    World() {
        if ((context = ecat_test::openFuzzContext("fuzzcfg0")) == nullptr) abort();
        // A wait that sleeps is over at once: silent mailboxes cost one poll, not their time-out. A wait
        // that polls without pausing (a write mailbox of a slave that does not answer at its address) costs
        // a few thousand frames rather than hundreds of thousands: every frame takes 200 us on the wire.
        FakeHost::instance().setSleepHook([](uint32_t) { FakeHost::instance().advance(1000000); });
        FakeHost::instance().setWriteAdvance(200);
    }
    ecx_context* context = nullptr;
};

World& world() {
    static World* only = new World();
    return *only;
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Stops the run, naming the rule that was broken.
void require(bool holds, const char* rule) {
    if (holds) return;
    std::fprintf(stderr, "broken: %s\n", rule);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    World& w = world();
    const int count = 1 + data[0] % MOST;
    ecat_test::Segment segment(count, "fuzzcfg0");
    size_t at = 1;
    for (int p = 1; p <= count; ++p) {
        ecat_test::SimSlave& s = segment.slave(p);
        // Registers: type, features, link status, PDI control (two bytes each), then the SII image behind
        // a two-byte length.
        uint8_t registers[8] = {0x11, 0x00, 0x04, 0x00, 0x00, 0x0A, 0x05, 0x00};
        for (size_t i = 0; i < sizeof registers && at < size; ++i) registers[i] = data[at++];
        s.put16(0x0000, get16(registers));
        s.put16(0x0008, get16(registers + 2));
        s.put16(0x0110, get16(registers + 4));
        s.put16(0x0140, get16(registers + 6));
        s.eightByteSii = (registers[0] & 0x80) != 0;
        size_t length = 0;
        if (at + 2 <= size) {
            length = std::min<size_t>(get16(data + at), size - at - 2);
            at += 2;
        }
        length = std::min(length, s.eeprom.size());
        std::fill(s.eeprom.begin(), s.eeprom.end(), 0xFF);
        std::memcpy(s.eeprom.data(), data + at, length);
        at += length;
        s.mailbox = [](const std::vector<uint8_t>&) { return std::vector<std::vector<uint8_t>>{}; };
    }
    segment.attach();
    ecx_context* c = w.context;
    const int found = ecx_config_init(c);
    require(found < EC_MAXSLAVE && *c->slaveCount < EC_MAXSLAVE, "a slave count within the table");
    for (int p = 1; p <= *c->slaveCount && p < EC_MAXSLAVE; ++p) {
        const ec_slave_entry& s = c->slaves[p];
        require(s.name[EC_MAXNAME] == '\0', "a terminated name");
    }
    if (found > 0) {
        static uint8_t ioMap[EC_MAXSEGMENTS * EC_MAXLRWDATA];
        const int mapped = (data[0] & 0x80) != 0 ? ecx_config_overlap_map_group(c, ioMap, 0)
                                                 : ecx_config_map_group(c, ioMap, 0);
        require(mapped <= static_cast<int>(sizeof ioMap), "a mapped size within the largest image");
        for (int p = 1; mapped > 0 && p <= *c->slaveCount && p < EC_MAXSLAVE; ++p) {
            const ec_slave_entry& s = c->slaves[p];
            require(s.outputs == nullptr || (s.outputs >= ioMap && s.outputs + s.outputBytes <= ioMap + sizeof ioMap),
                    "outputs inside the image");
            require(s.inputs == nullptr || (s.inputs >= ioMap && s.inputs + s.inputBytes <= ioMap + sizeof ioMap),
                    "inputs inside the image");
        }
    }
    ec_errort e{};
    while (ecx_poperror(c, 0, &e)) {
    }
    FakeHost::instance().setResponder(nullptr);
    return 0;
}
