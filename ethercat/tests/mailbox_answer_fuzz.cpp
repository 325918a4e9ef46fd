// Fuzz target of the mailbox answer paths: one protocol operation (chosen by the first byte) runs
// against a slave whose answers are the rest of the input, each behind a 2-byte length, one answer per
// request the master writes. Whatever the answers claim, the operation must end, never write beyond
// the caller's buffer (guard bytes are checked) and never report more bytes than the buffer holds.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ethercat/src/master/ethercat.hpp"
#include "ethercat/src/master/coe_dictionary.hpp"
#include "ethercat/src/master/coe_transfer.hpp"
#include "ethercat/src/master/eoe.hpp"
#include "ethercat/src/master/foe.hpp"
#include "ethercat/src/master/soe.hpp"
#include "ethercat/tests/support/fake_host.hpp"
#include "ethercat/tests/support/fuzz_master.hpp"
#include "ethercat/tests/support/segment.hpp"

using namespace ecat_test;

namespace {

constexpr int TIMEOUT = 5000;
// Guarded fills its whole buffer with this value and later looks for it behind the usable part.
constexpr uint8_t GUARD = 0xA5;

// One master context and one slave serve the whole run, as building them for each input would be
// slow. What an input can leave behind therefore has to be reset: the mailboxes, the answers with
// their position, and the error list.
struct World {
    std::unique_ptr<Segment> segment;
    ecx_context* context = nullptr;
    std::vector<std::vector<uint8_t>> answers;
    // Position of the answer that the next request receives; it must go back to 0 whenever the
    // answers are replaced.
    size_t next = 0;

    World() {
        if ((context = ecat_test::openFuzzContext("ecat0", 50)) == nullptr) abort();
        // The slave answers every request at once, so a wait that sleeps waits for a message that is not
        // coming (an answer the master set aside, or none left): it is over after a poll or two.
        FakeHost::instance().setSleepHook([](uint32_t) { FakeHost::instance().advance(100000); });
        segment = std::make_unique<Segment>(1);
        *context->slaveCount = 1;
        // No network configuration runs here, so the station address is entered by hand on both
        // sides. The slave's register 0x0010 and the master's entry must agree, or addressed
        // datagrams would not reach the slave.
        segment->slave(1).put16(0x0010, 0x1001);
        context->slaves[1].stationAddress = 0x1001;
        // The request's content is ignored, and each request takes at most one answer. Once they
        // are used up the slave stays silent. The handler keeps a pointer to this object, so a
        // World must not be copied or moved after construction.
        segment->slave(1).mailbox = [this](const std::vector<uint8_t>&) {
            std::vector<std::vector<uint8_t>> out;
            if (next < answers.size()) out.push_back(answers[next++]);
            return out;
        };
        segment->attach();
    }

    // Describes the same two mailboxes to the slave and to the master. Offsets and lengths must
    // match on both sides, so change them together.
    void mailboxes(uint16_t writeLength, uint16_t readLength) {
        SimSlave& s = segment->slave(1);
        s.configureMailbox(0x1000, writeLength, 0x1800, readLength);
        // A message the last input did not fetch would otherwise be taken for the first answer of
        // this one.
        s.pendingMailbox.clear();
        // These are the status bytes of sync managers 1 and 0, each at offset 5 of its 8-byte
        // register block from 0x0800. Clearing them marks the read and the write mailbox as empty.
        s.memory[0x080D] = 0;
        s.memory[0x0805] = 0;
        ec_slave_entry& e = context->slaves[1];
        e.mbxWriteOffset = 0x1000;
        e.mbxWriteLength = writeLength;
        e.mbxReadOffset = 0x1800;
        e.mbxReadLength = readLength;
    }
};

World& world() {
    // Built on the first input and never deleted, so it stays valid until the process ends.
    static World* w = new World();
    return *w;
}

// A buffer with guard bytes behind the part the operation may use.
struct Guarded {
    // In the initializer of bytes, capacity is the parameter and not the member, so it does not
    // matter that the member is set later. A capacity of 16 gives 80 bytes, of which 16 to 79 are
    // guards.
    explicit Guarded(int capacity) : bytes(static_cast<size_t>(capacity) + 64, GUARD), capacity(capacity) {}
    void* data() { return bytes.data(); }
    // The abort is what makes the fuzzer keep an input. A reported 0 is fine, and the operation's
    // own return value is not judged, because failing is a proper reaction to a bad answer.
    void check(int reported) const {
        for (size_t i = static_cast<size_t>(capacity); i < bytes.size(); ++i)
            if (bytes[i] != GUARD) abort();
        if (reported < 0 || reported > capacity) abort();
    }
    std::vector<uint8_t> bytes;
    int capacity;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    World& w = world();
    // The remainder by 18 picks the operation and the top bit is a flag for some of them. 0x91 is
    // 145, which leaves 1 with the flag set.
    const uint8_t operation = data[0];
    // The read mailbox is large or small; the write mailbox one of a few sizes.
    static const uint16_t readLengths[] = {128, 48, 256, EC_MAXMBX};
    static const uint16_t writeLengths[] = {128, 64, 16, EC_MAXMBX};
    // Bits 0 and 1 choose the read length, bits 2 and 3 the write length: 0x06 gives a read
    // mailbox of 256 and a write mailbox of 64.
    w.mailboxes(writeLengths[(data[1] >> 2) & 3], readLengths[data[1] & 3]);
    w.answers.clear();
    w.next = 0;
    for (size_t at = 2; at + 2 <= size && w.answers.size() < 64;) {
        // The length is little-endian and cut to what is left. With 10 bytes of input, a length of
        // 500 at offset 2 becomes 6. A length of 0 is a valid, empty answer, and the loop still
        // advances by 2.
        const size_t length = std::min<size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
        w.answers.emplace_back(data + at + 2, data + at + 2 + length);
        at += 2 + length;
    }
    ecx_context* c = w.context;
    std::vector<uint8_t> payload(3000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);

    switch (operation % 18) {
        case 0: {
            Guarded b(64);
            // Goes in as the room available and comes back as the byte count, which check compares
            // with the capacity.
            int n = b.capacity;
            ecx_SDOread(c, 1, 0x2000, 1, false, &n, b.data(), TIMEOUT);
            b.check(n);
            break;
        }
        case 1: {
            // Here the callee allocates the buffer, so there are no guards; the caller has to free
            // it.
            void* result = nullptr;
            int n = 0;
            ect_SDOread_ex(c, 1, 0x2000, 1, (operation & 0x80) != 0, &n, &result, TIMEOUT);
            if (n < 0 || (n > 0 && result == nullptr)) abort();
            if (result != nullptr && n > 0) {
                // The volatile read forces a real access to the last byte claimed, so a memory
                // checker can notice a block shorter than its reported size.
                volatile uint8_t last = static_cast<uint8_t*>(result)[n - 1];
                (void)last;
            }
            free(result);
            break;
        }
        case 2:
            ecx_SDOwrite(c, 1, 0x2000, 1, (operation & 0x80) != 0, 1000, payload.data(), TIMEOUT);
            break;
        case 3: {
            Guarded b(16);
            int n = b.capacity;
            ecx_TxPDO(c, 1, 0x1A00, &n, b.data(), TIMEOUT);
            b.check(n);
            break;
        }
        case 4: {
            uint32_t out = 0, in = 0;
            ecx_readPDOmap(c, 1, &out, &in);
            break;
        }
        case 5: {
            uint32_t out = 0, in = 0;
            ecx_readPDOmapCA(c, 1, 0, &out, &in);
            break;
        }
        case 6: {
            // Static keeps the large list off the stack, but it also means entries from an earlier
            // input are still in it.
            static ec_od_list list;
            ecx_readODlist(c, 1, &list);
            if (list.entries > EC_MAXODLIST) abort();
            break;
        }
        case 7:
        case 8: {
            static ec_od_list list;
            static ec_oe_list entries;
            // A listing of one object is set up by hand, so both calls can start at position 0
            // without reading a list first.
            list.slave = 1;
            list.entries = 1;
            list.index[0] = 0x1018;
            list.maxSub[0] = 4;
            if (operation % 18 == 7) ecx_readODdescription(c, 0, &list);
            else ecx_readOE(c, 0, &list, &entries);
            break;
        }
        case 9: {
            Guarded b(500);
            int n = b.capacity;
            ecx_FOEread(c, 1, "out.cmd", 0, &n, b.data(), TIMEOUT);
            b.check(n);
            break;
        }
        case 10:
            ecx_FOEwrite(c, 1, "in.cmd", 0, 300, payload.data(), TIMEOUT);
            break;
        case 11: {
            Guarded b(200);
            int n = b.capacity;
            ecx_SoEread(c, 1, 0, 0x40, 24, &n, b.data(), TIMEOUT);
            b.check(n);
            break;
        }
        case 12:
            ecx_SoEwrite(c, 1, 0, 0x40, 24, 400, payload.data(), TIMEOUT);
            break;
        case 13: {
            uint32_t out = 0, in = 0;
            ecx_readIDNmap(c, 1, &out, &in);
            break;
        }
        case 14: {
            ec_eoe_ip_param p{};
            // What the first call decoded is sent back by the second, so values taken from the
            // input pass through the encoder too.
            ecx_EOEgetIp(c, 1, 0, &p, TIMEOUT);
            ecx_EOEsetIp(c, 1, 0, &p, TIMEOUT);
            break;
        }
        case 15: {
            Guarded b(300);
            int n = b.capacity;
            ecx_EOErecv(c, 1, 0, &n, b.data(), TIMEOUT);
            b.check(n);
            break;
        }
        case 16: {
            Guarded b(300);
            // These live outside the loop so that a later fragment meets the state left by earlier
            // ones, while n starts afresh each time.
            uint8_t fragment = 0;
            uint16_t frameSize = 0, offset = 0, frameNumber = 0;
            for (const auto& answer : w.answers) {
                ec_mbxbuft mailbox{};
                // Longer answers are cut to the mailbox, shorter ones leave zeros behind them. The
                // empty case is skipped because data() of an empty vector may be null.
                if (!answer.empty()) std::memcpy(mailbox, answer.data(), std::min<size_t>(answer.size(), sizeof mailbox));
                int n = b.capacity;
                ecx_EOEreadfragment(mailbox, &fragment, &frameSize, &offset, &frameNumber, &n, b.data());
                b.check(n);
            }
            break;
        }
        default:
            ecx_EOEsend(c, 1, 0, 1500, payload.data(), TIMEOUT);
            break;
    }
    ec_errort e{};
    // Empties the error list, which would otherwise carry over to the next input.
    while (ecx_poperror(c, 0, &e)) {
    }
    return 0;
}
