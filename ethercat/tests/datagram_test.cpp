// Datagrams: frame layout, every command and addressing mode against a scripted chain of three slaves,
// frames of several datagrams, refusal of datagrams that do not fit a frame, and several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/usec_timers_api_cli.hpp"
#include "ethercat/src/master/datagrams.hpp"
#include "ethercat/tests/support/fake_host.hpp"
#include "ethercat/tests/support/segment.hpp"

using ecat_test::FakeHost;
using ecat_test::Frame;
using ecat_test::Segment;

namespace {

// Gives each test a zeroed port on the fake host and a chain of three slaves whose registers can
// be read and changed directly. The timer reference is taken before the port is opened and given
// back after it is closed.
class Datagrams : public ::testing::Test {
protected:
    void SetUp() override {
        FakeHost::instance().reset();
        FakeHost::instance().setIdleReadAdvance(50);
        ASSERT_GE(referenceUsecTimers(), 0);
        port = static_cast<ecx_nic_port*>(std::calloc(1, sizeof(ecx_nic_port)));
        char error[128];
        ASSERT_EQ(ecx_setupnic(port, "ecat0", 0, error, sizeof error), 1) << error;
        for (int p = 1; p <= 3; ++p) {
            // Station addresses 0x1001 to 0x1003, one per position. Tests that address by station
            // rely on them, and the thread test reads this register back to learn who answered.
            segment.slave(p).put16(0x0010, static_cast<uint16_t>(0x1000 + p));
            // One separate bit per slave, so an OR over the chain gives 7 only if all three took
            // part.
            segment.slave(p).put16(0x0130, static_cast<uint16_t>(1 << (p - 1)));   // 1, 2, 4
            segment.slave(p).put16(0x0F80, static_cast<uint16_t>(0x1110 * p));
        }
        segment.attach();
    }
    void TearDown() override {
        ecx_closenic(port);
        std::free(port);
        dereferenceUsecTimers();
    }
    // Returns a copy of the newest frame as the master sent it, before the slaves changed it. At
    // least one frame must have been sent, since back() on an empty list is undefined.
    Frame lastSent() { return FakeHost::instance().sent().back().frame; }

    Segment segment{3};
    ecx_nic_port* port = nullptr;
};

TEST_F(Datagrams, EveryCommandAddressesAndCountsAsAChainDoes) {
    using Call = int (*)(ecx_nic_port*, uint16_t, uint16_t, uint16_t, void*, int);
    struct Case {
        const char* name;
        Call call;
        uint8_t command;
        // With position addressing each slave adds 1 to this field and the one that receives 0
        // answers: 0x0000 is the first slave, 0xFFFF the second, 0xFFFE the third. With station
        // addressing it is the address itself.
        uint16_t adp;
        uint16_t sent;       // value handed in
        int counter;
        uint16_t readBack;   // value in the caller's buffer afterwards
        int writtenTo;       // slave whose register 0x0F80 changed afterwards (0: none)
        uint16_t written;    // and its value
    };
    // In a read-write the read counts 1 and the write 2, so APRW gives 3, returns the old 0x1110
    // and leaves 0x1234 in the slave. In ARMW and FRMW one slave reads and the other two write,
    // again 3. With FRMW from the second slave, the first is passed before the value has been
    // read, so it stores the 0xAAAA that was sent; the buffer returns 0x2220.
    const Case cases[] = {
        {"APRD second slave", ecx_APRD, 1, 0xFFFF, 0xAAAA, 1, 0x2220, 0, 0},
        {"APWR third slave", ecx_APWR, 2, 0xFFFE, 0x0BAD, 1, 0x0BAD, 3, 0x0BAD},
        {"APRW first slave", ecx_APRW, 3, 0x0000, 0x1234, 3, 0x1110, 1, 0x1234},
        {"FPRD station 0x1003", ecx_FPRD, 4, 0x1003, 0xAAAA, 1, 0x3330, 0, 0},
        {"FPWR station 0x1002", ecx_FPWR, 5, 0x1002, 0x4321, 1, 0x4321, 2, 0x4321},
        {"FPRD nobody", ecx_FPRD, 4, 0x1009, 0xAAAA, 0, 0xAAAA, 0, 0},
        {"BRD", ecx_BRD, 7, 0x0000, 0xAAAA, 3, 0x1110 | 0x2220 | 0x3330, 0, 0},
        {"BWR", ecx_BWR, 8, 0x0000, 0x5555, 3, 0x5555, 3, 0x5555},
        {"ARMW from the first", ecx_ARMW, 13, 0x0000, 0xAAAA, 3, 0x1110, 3, 0x1110},
        {"FRMW from the second", ecx_FRMW, 14, 0x1002, 0xAAAA, 3, 0x2220, 1, 0xAAAA},
    };
    for (const Case& c : cases) {
        // Earlier cases have written to this register, so each case starts from 0x1110, 0x2220 and
        // 0x3330 again.
        for (int p = 1; p <= 3; ++p) segment.slave(p).put16(0x0F80, static_cast<uint16_t>(0x1110 * p));
        uint8_t data[2];
        ec_put16(data, c.sent);
        EXPECT_EQ(c.call(port, c.adp, 0x0F80, 2, data, 200000), c.counter) << c.name;
        // For the station nobody has, the counter is 0 and the buffer keeps 0xAAAA, although the
        // frame carried zeros: data is not copied back when no slave answered.
        EXPECT_EQ(ec_get16(data), c.readBack) << c.name;
        const Frame frame = lastSent();
        EXPECT_EQ(frame[16], c.command) << c.name;
        EXPECT_EQ(ec_get16(frame.data() + 18), c.adp) << c.name;
        EXPECT_EQ(ec_get16(frame.data() + 20), 0x0F80) << c.name;
        // ARMW and FRMW are left out on purpose: slaves ahead of the reading one store what the
        // frame carries, so the caller's value has to go out.
        const bool readOnly = c.command == 1 || c.command == 4 || c.command == 7;
        EXPECT_EQ(ec_get16(frame.data() + 26), readOnly ? 0 : c.sent) << c.name << ": reads send zeros";
        if (c.writtenTo != 0) {
            EXPECT_EQ(segment.slave(c.writtenTo).get16(0x0F80), c.written) << c.name;
        }
    }
}

TEST_F(Datagrams, BroadcastReadOfTheStatesOrsThem) {
    uint8_t data[2] = {0, 0};
    EXPECT_EQ(ecx_BRD(port, 0, 0x0130, 2, data, 200000), 3);
    EXPECT_EQ(ec_get16(data), 0x0007);
    // The word reads return the register value itself, not the working counter, so 0 may mean a
    // register holding 0 or, as for station 0x1009, nobody answering. The word writes return the
    // counter.
    EXPECT_EQ(ecx_APRDw(port, 0xFFFE, 0x0130, 200000), 4);
    EXPECT_EQ(ecx_FPRDw(port, 0x1002, 0x0130, 200000), 2);
    EXPECT_EQ(ecx_FPRDw(port, 0x1009, 0x0130, 200000), 0);
    EXPECT_EQ(ecx_FPWRw(port, 0x1001, 0x0F80, 0xBEEF, 200000), 1);
    EXPECT_EQ(ecx_APWRw(port, 0xFFFF, 0x0F80, 0xCAFE, 200000), 1);
    EXPECT_EQ(segment.slave(1).get16(0x0F80), 0xBEEF);
    EXPECT_EQ(segment.slave(2).get16(0x0F80), 0xCAFE);
}

TEST_F(Datagrams, FrameLayoutAndAppendedDatagrams) {
    EXPECT_EQ(ecx_APRD(port, 0, 0x0000, 0, nullptr, 200000), 1);
    // 14 bytes Ethernet header, 2 EtherCAT header, 10 datagram header and 2 working counter.
    EXPECT_EQ(lastSent().size(), 28u) << "a datagram without data";

    // This frame is built by hand in a transmit buffer and never sent; its bytes are checked
    // directly.
    uint8_t* frame = port->txBuffers[1];
    const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(ecx_setupdatagram(port, frame, EC_CMD_FPWR, 1, 0x1001, 0x0F80, 6, six), 0);
    EXPECT_EQ(port->txLengths[1], 34);
    // The top four bits hold the type, 1, and the low bits the length of what follows: 10 + 6 + 2
    // = 18. The appended datagram later adds 10 + 4 + 2 = 16.
    EXPECT_EQ(ec_get16(frame + 14), 0x1000 + 18);
    EXPECT_EQ(std::memcmp(frame + 26, six, 6), 0);
    // The result is where the new datagram's data starts, counted from behind the Ethernet header.
    // The first datagram ends at byte 34, ten header bytes follow, and 44 - 14 = 30. The next one
    // gives 50 + 10 - 14 = 46.
    EXPECT_EQ(ecx_adddatagram(port, frame, EC_CMD_FPRD, 1, true, 0x1002, 0x0130, 4, six), 30);
    EXPECT_EQ(ec_get16(frame + 14), 0x1000 + 18 + 16);
    EXPECT_EQ(port->txLengths[1], 50);
    // Bit 15 of the length word says that another datagram follows; the low bits are still the
    // length, 6.
    EXPECT_EQ(ec_get16(frame + 22), 0x8006) << "the first datagram now has a follower";
    // The sum comes to 40, the length word of the second datagram: its header starts at 34 and the
    // word lies 6 bytes in. The last check of this test reads the same place.
    EXPECT_EQ(ec_get16(frame + 44 - 14 + 14 + 6 - 10), 0x8004) << "the appended one keeps its own flag";
    EXPECT_EQ(ec_get32(frame + 14 + 30), 0u) << "a read sends zeros";
    EXPECT_EQ(ecx_adddatagram(port, frame, EC_CMD_FPRD, 1, false, 0x1003, 0x0130, 2, nullptr), 46);
    EXPECT_EQ(ec_get16(frame + 14 + 20 + 6), 0x8004) << "the datagram before the new one keeps its flag";
}

TEST_F(Datagrams, DatagramThatDoesNotFitAFrameIsRefusedBeforeSending) {
    // One byte more than a single datagram may carry. The LRD below even names 2047 bytes, more
    // than this buffer has, so the refusal must come before data is copied.
    std::vector<uint8_t> data(EC_MAXDATAGRAMDATA + 1, 0x11);
    FakeHost::instance().clearSent();
    EXPECT_EQ(ecx_FPWR(port, 0x1001, 0x1000, static_cast<uint16_t>(data.size()), data.data(), 200000), EC_FRAMEOVERFLOW);
    EXPECT_EQ(ecx_LRD(port, 0, 2047, data.data(), 200000), EC_FRAMEOVERFLOW);
    // The clock datagram that travels along needs 10 + 8 + 2 = 20 bytes, so leaving 19 free is one
    // too few.
    EXPECT_EQ(ecx_LRWDC(port, 0, static_cast<uint16_t>(EC_MAXDATAGRAMDATA - 19), data.data(), 0x1001, nullptr, 200000),
              EC_FRAMEOVERFLOW);
    EXPECT_TRUE(FakeHost::instance().sent().empty());
    // A refused request must also hand back its buffer slot, or repeated refusals would use them
    // up.
    for (int i = 0; i < EC_MAXBUF; ++i) EXPECT_EQ(port->rxStates[i], EC_BUF_EMPTY);

    // The longest one fits a full Ethernet frame exactly.
    EXPECT_EQ(ecx_FPWR(port, 0x1001, 0x2000, EC_MAXDATAGRAMDATA, data.data(), 200000), 1);
    EXPECT_EQ(lastSent().size(), static_cast<size_t>(EC_MAXFRAMELENGTH));
    uint8_t* frame = port->txBuffers[2];
    ASSERT_EQ(ecx_setupdatagram(port, frame, EC_CMD_FPRD, 2, 1, 2, 1000, nullptr), 0);
    // 1028 bytes are taken and an appended datagram costs 12 besides its data: 475 would make
    // 1515, one over the limit, while 474 makes exactly 1514.
    EXPECT_EQ(ecx_adddatagram(port, frame, EC_CMD_FPRD, 2, false, 1, 2, 475, nullptr), EC_FRAMEOVERFLOW);
    EXPECT_EQ(port->txLengths[2], 1028) << "nothing appended";
    EXPECT_EQ(ecx_adddatagram(port, frame, EC_CMD_FPRD, 2, false, 1, 2, 474, nullptr), 1024);
    EXPECT_EQ(port->txLengths[2], EC_MAXFRAMELENGTH);
}

TEST_F(Datagrams, LogicalReadOfAStrayAnswerCopiesNothing) {
    // Slave 1 maps 4 input bytes at logical 0x10000.
    ecat_test::SimSlave& s = segment.slave(1);
    // A mapping entry, low bytes first: logical start 0x00010000, length 4, bits 0 to 7, physical
    // start 0x1100, direction 1 (read), active. Entries are 16 bytes each from register 0x0600 on.
    const uint8_t fmmu[16] = {0x00, 0x00, 0x01, 0x00, 4, 0, 0, 7, 0x00, 0x11, 0, 1, 1, 0, 0, 0};
    std::memcpy(s.memory.data() + 0x0600, fmmu, 16);
    ec_put32(s.memory.data() + 0x1100, 0xA1B2C3D4);
    uint8_t data[4] = {0, 0, 0, 0};
    EXPECT_EQ(ecx_LRD(port, 0x10000, 4, data, 200000), 1);
    EXPECT_EQ(ec_get32(data), 0xA1B2C3D4u);
    EXPECT_EQ(ec_get16(lastSent().data() + 18), 0x0000);
    EXPECT_EQ(ec_get16(lastSent().data() + 20), 0x0001);

    // An answer with the same index but another first command is not this request's answer: the read
    // waits for its own until the time-out and copies nothing.
    FakeHost::instance().setResponder([&](const std::string& name, const Frame& frame) {
        Frame answer = segment.process(frame);
        answer[16] = EC_CMD_BRD;
        FakeHost::instance().deliver(name, answer);
    });
    std::memset(data, 0x77, 4);
    EXPECT_EQ(ecx_LRD(port, 0x10000, 4, data, 200000), EC_NOFRAME);
    EXPECT_EQ(ec_get32(data), 0x77777777u);
}

TEST_F(Datagrams, ProcessDataWithTheReferenceClockInOneFrame) {
    ecat_test::SimSlave& s = segment.slave(1);
    // Direction 2 is a write: logical bytes 0-1 go to 0x1000. The second entry serves logical
    // bytes 2-3 from 0x1100, so one four-byte LRW carries both.
    const uint8_t outputs[16] = {0x00, 0x00, 0x00, 0x00, 2, 0, 0, 7, 0x00, 0x10, 0, 2, 1, 0, 0, 0};
    const uint8_t inputs[16] = {0x02, 0x00, 0x00, 0x00, 2, 0, 0, 7, 0x00, 0x11, 0, 1, 1, 0, 0, 0};
    std::memcpy(s.memory.data() + 0x0600, outputs, 16);
    std::memcpy(s.memory.data() + 0x0610, inputs, 16);
    ec_put16(s.memory.data() + 0x1100, 0x5AA5);
    ec_put64(s.memory.data() + 0x0910, 0x0102030405060708ull);
    uint8_t data[4] = {0x34, 0x12, 0, 0};
    int64_t dcTime = 0;
    EXPECT_EQ(ecx_LRWDC(port, 0, 4, data, 0x1001, &dcTime, 200000), 3) << "the LRW's own counter: read 1 + write 2";
    EXPECT_EQ(ec_get16(s.memory.data() + 0x1000), 0x1234);
    EXPECT_EQ(ec_get16(data + 2), 0x5AA5);
    EXPECT_EQ(dcTime, 0x0102030405060708ll);
    const Frame frame = lastSent();
    // 28 + 4 for the LRW, 12 for the frame of the second datagram and 8 for the 64-bit time. The
    // second command stands at 16 + 10 + 4 + 2 = 32.
    EXPECT_EQ(frame.size(), 28u + 4 + 12 + 8);
    EXPECT_EQ(frame[16 + 16], EC_CMD_FRMW);
}

TEST_F(Datagrams, SeveralThreadsRunDatagramsAtOnce) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Threads with neighbouring numbers ask different stations in the same round, so
                // an answer handed to the wrong thread shows as a foreign station address.
                const uint16_t station = static_cast<uint16_t>(0x1001 + (t + i) % 3);
                uint8_t data[2] = {0, 0};
                const int counter = ecx_FPRD(port, station, 0x0010, 2, data, 200000);
                if (counter != 1 || ec_get16(data) != station) wrong.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // After 300 datagrams each slot has been given back.
    for (int i = 0; i < EC_MAXBUF; ++i) EXPECT_EQ(port->rxStates[i], EC_BUF_EMPTY);
}

}  // namespace

TEST_F(Datagrams, LogicalReadWriteAndWriteCarryProcessDataBothWays) {
    // Slave 1 takes 4 output bytes at logical 0x10000 (into 0x1000), slave 2 gives 4 input bytes at
    // logical 0x10004 (from 0x1100), slave 3 maps nothing.
    const uint8_t outputs[16] = {0x00, 0x00, 0x01, 0x00, 4, 0, 0, 7, 0x00, 0x10, 0, 2, 1, 0, 0, 0};
    const uint8_t inputs[16] = {0x04, 0x00, 0x01, 0x00, 4, 0, 0, 7, 0x00, 0x11, 0, 1, 1, 0, 0, 0};
    std::memcpy(segment.slave(1).memory.data() + 0x0600, outputs, 16);
    std::memcpy(segment.slave(2).memory.data() + 0x0600, inputs, 16);
    ec_put32(segment.slave(2).memory.data() + 0x1100, 0x0A0B0C0D);

    // LRW: the outputs reach slave 1, the inputs of slave 2 come back in the same bytes; a write counts
    // twice in a read-write, a read once.
    uint8_t data[8] = {0x11, 0x22, 0x33, 0x44, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(ecx_LRW(port, 0x10000, 8, data, 200000), 3);
    Frame sent = lastSent();
    EXPECT_EQ(sent[16], EC_CMD_LRW);
    EXPECT_EQ(ec_get16(sent.data() + 18), 0x0000) << "logical address bits 0-15";
    EXPECT_EQ(ec_get16(sent.data() + 20), 0x0001) << "logical address bits 16-31";
    EXPECT_EQ(ec_get16(sent.data() + 22) & 0x07FF, 8);
    EXPECT_EQ(ec_get32(sent.data() + 26), 0x44332211u) << "the outputs go out as the caller gave them";
    EXPECT_EQ(ec_get32(segment.slave(1).memory.data() + 0x1000), 0x44332211u);
    EXPECT_EQ(ec_get32(data), 0x44332211u);
    EXPECT_EQ(ec_get32(data + 4), 0x0A0B0C0Du) << "the inputs come back into the caller's buffer";

    // LWR: written, counted once, nothing read back into the caller's buffer.
    uint8_t write[8] = {0x55, 0x66, 0x77, 0x88, 0x99, 0x99, 0x99, 0x99};
    // Slave 1 alone counts: the entry of slave 2 is for reading and does not react to a write,
    // though its addresses are covered.
    EXPECT_EQ(ecx_LWR(port, 0x10000, 8, write, 200000), 1);
    sent = lastSent();
    EXPECT_EQ(sent[16], EC_CMD_LWR);
    EXPECT_EQ(ec_get32(sent.data() + 26), 0x88776655u);
    EXPECT_EQ(ec_get32(segment.slave(1).memory.data() + 0x1000), 0x88776655u);
    EXPECT_EQ(ec_get32(write + 4), 0x99999999u) << "a logical write leaves the caller's bytes alone";
    EXPECT_EQ(ec_get32(segment.slave(2).memory.data() + 0x1100), 0x0A0B0C0Du) << "an input area is not written";

    // Addresses nobody maps: working counter 0 for both.
    uint8_t none[4] = {1, 2, 3, 4};
    EXPECT_EQ(ecx_LRW(port, 0x20000, 4, none, 200000), 0);
    EXPECT_EQ(ecx_LWR(port, 0x20000, 4, none, 200000), 0);
    EXPECT_EQ(ec_get32(segment.slave(1).memory.data() + 0x1000), 0x88776655u);

    // No answer: the time-out result, the caller's bytes as they were.
    segment.dropFrames(1000);
    uint8_t lost[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // A lost frame gives a negative result, which keeps it apart from the 0 above, where the frame
    // came back but nobody had mapped the address.
    EXPECT_LT(ecx_LRW(port, 0x10000, 8, lost, 2000), 0);
    EXPECT_EQ(ec_get32(lost + 4), 0x09090909u);
    EXPECT_LT(ecx_LWR(port, 0x10000, 8, lost, 2000), 0);
}
