// Process-data exchange of a mapped group (LRW, overlap, separate LRD/LWR, the reference clock's time in
// the first frame) and the distributed clocks (delays along a line, SYNC0/SYNC1 start times).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ethercat/src/master/distributed_clocks.hpp"
#include "ethercat/tests/support/master_fixture.hpp"

using ecat_test::FakeHost;

namespace {

// Fills FMMU n of the slave, a 16-byte register block counted from 0x0600, so FMMU 1 sits at
// 0x0610. Stop bit 7 with both start bits left at 0 maps whole bytes. Type 1 lets the master read
// the physical area, type 2 lets it write there, and the final byte activates the entry.
void putFmmu(ecat_test::SimSlave& s, int n, uint32_t logical, uint16_t length, uint16_t physical, uint8_t type) {
    uint8_t* f = s.memory.data() + 0x0600 + 16 * n;
    std::memset(f, 0, 16);
    ec_put32(f, logical);
    ec_put16(f + 4, length);
    f[7] = 7;
    ec_put16(f + 8, physical);
    f[11] = type;
    f[12] = 1;
}

// Group 0 on one slave, laid out so that logical addresses equal offsets in iomap: outputs at 0 to
// 9, inputs at 10 to 15, in a single 16-byte segment. A test that moves or resizes a part has to
// rewrite the matching FMMU too, or slave and master disagree about which bytes are whose.
class ProcessData : public ecat_test::MasterFixture {
protected:
    void SetUp() override {
        open(1);
        std::memset(iomap, 0, sizeof iomap);
        ec_group_entry& g = context->groups[0];
        g.logicalStart = 0;
        g.outputs = iomap;
        g.outputBytes = 10;
        g.inputs = iomap + 10;
        g.inputBytes = 6;
        g.segmentCount = 1;
        g.segmentSize[0] = 16;
        auto& s = segment->slave(1);
        putFmmu(s, 0, 0, 10, 0x1000, 2);
        putFmmu(s, 1, 10, 6, 0x1100, 1);
        // Inputs 0xA0 to 0xA5 and outputs 1 to 10 share no value, so one checked byte shows both
        // where it came from and its position.
        for (int i = 0; i < 6; ++i) s.memory[0x1100 + i] = static_cast<uint8_t>(0xA0 + i);
        for (int i = 0; i < 10; ++i) iomap[i] = static_cast<uint8_t>(i + 1);
    }
    uint8_t iomap[64];
};

TEST_F(ProcessData, OneFrameCarriesOutputsAndInputs) {
    // framesSent also empties the log, so sent() below holds just the frames of this exchange.
    framesSent();
    EXPECT_EQ(ecx_send_processdata(context), 1);
    EXPECT_EQ(ecx_receive_processdata(context, 200000), 3) << "read 1 + write 2";
    const auto sent = FakeHost::instance().sent();
    ASSERT_EQ(sent.size(), 1u);
    // Offsets count from the start of the Ethernet frame: 14 bytes of its header and 2 of the
    // EtherCAT header put the command at 16, the address at 18 and the length at 22.
    EXPECT_EQ(sent[0].frame[16], EC_CMD_LRW);
    EXPECT_EQ(ec_get16(sent[0].frame.data() + 22), 16);
    EXPECT_EQ(segment->slave(1).memory[0x1009], 10);
    EXPECT_EQ(iomap[10], 0xA0);
    EXPECT_EQ(iomap[15], 0xA5);
    EXPECT_EQ(ecx_receive_processdata(context, 200000), EC_NOFRAME) << "nothing pending";

    // Another group, named by its number: its image goes out, not group 0's (now empty).
    context->groups[1] = context->groups[0];
    context->groups[0].outputBytes = context->groups[0].inputBytes = 0;
    // Both groups point at the same iomap, so inputs left from the first exchange would satisfy
    // the checks below even if nothing arrived.
    std::memset(iomap + 10, 0, 6);
    framesSent();
    EXPECT_EQ(ecx_send_processdata_group(context, 1), 1);
    EXPECT_EQ(ecx_receive_processdata_group(context, 1, 200000), 3);
    ASSERT_EQ(framesSent(), 1u);
    EXPECT_EQ(iomap[10], 0xA0);
    EXPECT_EQ(iomap[15], 0xA5);
}

TEST_F(ProcessData, OverlapSendsTheLargerPartAndCopiesBehindTheOutputs) {
    // The inputs now share logical 0 to 5 with the outputs, so the datagram needs the larger of 10
    // and 6 bytes instead of 16. The answer holds 0xA0 in its byte 0, which must land in iomap[10]
    // and not over the output in iomap[0].
    putFmmu(segment->slave(1), 1, 0, 6, 0x1100, 1);
    framesSent();
    EXPECT_EQ(ecx_send_overlap_processdata(context), 1);
    EXPECT_EQ(ecx_receive_processdata(context, 200000), 3);
    const auto sent = FakeHost::instance().sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(ec_get16(sent[0].frame.data() + 22), 10);
    EXPECT_EQ(iomap[10], 0xA0);
    EXPECT_EQ(iomap[15], 0xA5);
    EXPECT_EQ(iomap[0], 1) << "the outputs stay as they were";
}

TEST_F(ProcessData, SeparateReadAndWriteFramesCountTheWriteTwice) {
    ec_group_entry& g = context->groups[0];
    // A non-zero count makes the send use an LRD and an LWR in place of the LRW.
    g.blockLrwCount = 1;
    g.outputBytes = 4;
    g.inputs = iomap + 4;
    g.inputBytes = 4;
    g.segmentSize[0] = 8;
    // The inputs begin 4 bytes into segment 0, which gives the LRD its logical address 0 + 4.
    g.inputSegment = 0;
    g.inputOffset = 4;
    putFmmu(segment->slave(1), 0, 0, 4, 0x1000, 2);
    putFmmu(segment->slave(1), 1, 4, 4, 0x1100, 1);
    framesSent();
    EXPECT_EQ(ecx_send_processdata(context), 1);
    // One slave adds 1 to the LRD and 1 to the LWR; doubling the write gives the same 3 as an LRW.
    EXPECT_EQ(ecx_receive_processdata(context, 200000), 1 + 2 * 1);
    const auto sent = FakeHost::instance().sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].frame[16], EC_CMD_LRD);
    EXPECT_EQ(ec_get16(sent[0].frame.data() + 18), 4) << "inputs start behind the outputs";
    EXPECT_EQ(sent[1].frame[16], EC_CMD_LWR);
    EXPECT_EQ(iomap[4], 0xA0);
    EXPECT_EQ(segment->slave(1).memory[0x1003], 4);
}

TEST_F(ProcessData, ReferenceClockTimeRidesInTheFirstFrame) {
    ec_group_entry& g = context->groups[0];
    g.hasDc = 1;
    g.dcReferenceSlave = 1;
    // A different time in register 0x0910 on each pass shows that dcTime is refreshed by every
    // exchange, not just the first.
    for (uint64_t cycle = 1; cycle <= 3; ++cycle) {
        ec_put64(segment->slave(1).memory.data() + 0x0910, 1000000 * cycle);
        EXPECT_EQ(ecx_send_processdata(context), 1);
        EXPECT_EQ(ecx_receive_processdata(context, 200000), 3) << "the LRW's own counter";
        EXPECT_EQ(*context->dcTime, static_cast<int64_t>(1000000 * cycle));
        EXPECT_EQ(iomap[12], 0xA2);
    }
    const auto sent = FakeHost::instance().sent();
    // Steps over the LRW to the command of the second datagram: 16 bytes in front, then 10 of
    // datagram header, 16 of data and 2 of working counter, so byte 44.
    EXPECT_EQ(sent.back().frame[16 + 10 + 16 + 2], EC_CMD_FRMW);
}

TEST_F(ProcessData, NothingToSendBusyBuffersLostFramesAndOversizedSegments) {
    ec_group_entry& g = context->groups[0];
    g.outputBytes = g.inputBytes = 0;
    EXPECT_EQ(ecx_send_processdata(context), 0);
    EXPECT_EQ(ecx_receive_processdata(context, 200000), EC_NOFRAME);

    g.outputBytes = 10;
    g.inputBytes = 6;
    // With every buffer marked as taken the send has to fail at once; the simulated clock proves
    // it did not wait for one.
    for (int i = 0; i < EC_MAXBUF; ++i) context->port->rxStates[i] = EC_BUF_ALLOC;
    const uint64_t start = FakeHost::instance().now();
    EXPECT_EQ(ecx_send_processdata(context), EC_NOBUFFER);
    EXPECT_EQ(FakeHost::instance().now(), start) << "the send never waits";
    for (int i = 0; i < EC_MAXBUF; ++i) context->port->rxStates[i] = EC_BUF_EMPTY;

    g.segmentCount = 2;
    g.segmentSize[0] = 8;
    g.segmentSize[1] = 8;
    // Both segments' frames are lost, and the receive waits out its 200000 us for each, hence at
    // least 400000 in total. The buffers must still come back empty.
    segment->dropFrames(2);
    EXPECT_EQ(ecx_send_processdata(context), 1);
    const uint64_t before = FakeHost::instance().now();
    EXPECT_EQ(ecx_receive_processdata(context, 200000), EC_NOFRAME);
    EXPECT_GE(FakeHost::instance().now() - before, 400000u);
    for (int i = 0; i < EC_MAXBUF; ++i) EXPECT_EQ(context->port->rxStates[i], EC_BUF_EMPTY);

    g.segmentCount = 1;
    g.segmentSize[0] = EC_MAXDATAGRAMDATA + 1;
    g.outputBytes = EC_MAXDATAGRAMDATA + 1;
    g.inputBytes = 0;
    // The iomap has only 64 bytes, so the outputs need storage as large as the size the group now
    // claims.
    std::vector<uint8_t> big(EC_MAXDATAGRAMDATA + 1, 0);
    g.outputs = big.data();
    EXPECT_EQ(ecx_send_processdata(context), EC_FRAMEOVERFLOW);
    for (int i = 0; i < EC_MAXBUF; ++i) EXPECT_EQ(context->port->rxStates[i], EC_BUF_EMPTY);
}

class DistributedClocks : public ecat_test::MasterFixture {
protected:
    // A line of three slaves with distributed clocks, each the parent of the next: ports 0 and 1 open on
    // the first two, port 0 on the last; the ports latch these receive times, every local time 5 ms.
    void openLineOfThree(const uint32_t (&times)[3][2]) {
        open(3);
        // The number of open ports per slave: 2 for one with a neighbour behind it, 1 for the end
        // of the line.
        const uint8_t topology[3] = {2, 2, 1};
        for (int p = 1; p <= 3; ++p) {
            ec_slave_entry& s = context->slaves[p];
            s.hasDc = 1;
            s.topology = topology[p - 1];
            s.activePorts = topology[p - 1] == 2 ? 0x03 : 0x01;
            // The first slave gets parent 0, the master's own entry.
            s.parent = static_cast<uint16_t>(p - 1);
            segment->slave(p).latchPortTimes[0] = times[p - 1][0];
            segment->slave(p).latchPortTimes[1] = times[p - 1][1];
            segment->slave(p).latchLocalTime = 5000000;
        }
    }
};

TEST_F(DistributedClocks, NoDcSlaveWritesOnlyTheLatch) {
    open(2);
    framesSent();
    EXPECT_FALSE(ecx_configdc(context));
    EXPECT_EQ(framesSent(), 1u);
    EXPECT_EQ(context->groups[0].hasDc, 0);
}

TEST_F(DistributedClocks, LineOfThreeGetsHalfRoundTripsAddedUp) {
    // Half the difference between the parent's and the child's round trip is added to the parent's
    // delay. Slave 2: (400 - 200) / 2 = 100. Slave 3 ends the line and has no round trip of its
    // own: 100 + (200 - 0) / 2 = 200.
    openLineOfThree({{1000, 1400}, {1100, 1300}, {1200, 0}});
    EXPECT_TRUE(ecx_configdc(context));
    EXPECT_EQ(context->slaves[1].propagationDelay, 0);
    EXPECT_EQ(context->slaves[2].propagationDelay, 100);
    EXPECT_EQ(context->slaves[3].propagationDelay, 200);
    EXPECT_EQ(ec_get32(segment->slave(2).memory.data() + 0x0928), 100u);
    EXPECT_EQ(ec_get32(segment->slave(3).memory.data() + 0x0928), 200u);
    // Entry 0 heads the list of slaves with clocks, which here runs 1, 2, 3; the first of them
    // becomes the reference.
    EXPECT_EQ(context->slaves[0].nextDcSlave, 1);
    EXPECT_EQ(context->slaves[1].nextDcSlave, 2);
    EXPECT_EQ(context->slaves[3].previousDcSlave, 2);
    EXPECT_EQ(context->groups[0].hasDc, 1);
    EXPECT_EQ(context->groups[0].dcReferenceSlave, 1);
    // The offset brings the slave's time to the master's time since 2000 (within a few seconds).
    const uint64_t offset = ec_get64(segment->slave(1).memory.data() + 0x0920);
    ec_timet now{};
    getCurrentTime(&now);
    // 946684800 is the number of seconds from 1970 to 2000.
    const uint64_t master = (static_cast<uint64_t>(now.sec) - 946684800u) * 1000000000u;
    const uint64_t slaveTime = offset + 5000000;
    // Subtracts the smaller from the larger, since an unsigned difference would wrap if the slave
    // were ahead.
    EXPECT_LT(slaveTime > master ? slaveTime - master : master - slaveTime, 5000000000ull);
}

TEST_F(DistributedClocks, SyncStartsOnAWholeCycleAfterTheDelay) {
    open(1);
    auto& s = segment->slave(1);
    ec_put64(s.memory.data() + 0x0910, 5123456789ull);
    ecx_dcsync0(context, 1, true, 1000000, 2500);
    // The start is the slave's time plus 100 ms, 5223456789, moved up to the next multiple of the
    // cycle, 5224000000, and then shifted by 2500.
    EXPECT_EQ(ec_get64(s.memory.data() + 0x0990), 5224000000ull + 2500);
    EXPECT_EQ(ec_get32(s.memory.data() + 0x09A0), 1000000u);
    EXPECT_EQ(s.memory[0x0981], 3);
    EXPECT_EQ(context->slaves[1].dcCycle, 1000000);
    EXPECT_EQ(context->slaves[1].dcActive, 1);

    ecx_dcsync01(context, 1, true, 1000000, 2500000, 0);
    // SYNC1's 2500000 does not divide evenly by SYNC0's 1000000, so the pattern repeats after (2 +
    // 1) * 1000000 = 3000000. The start is the next multiple of that, 5226000000.
    EXPECT_EQ(ec_get64(s.memory.data() + 0x0990), (5223456789ull / 3000000 + 1) * 3000000);
    EXPECT_EQ(ec_get32(s.memory.data() + 0x09A4), 2500000u);
    EXPECT_EQ(s.memory[0x0981], 7);

    // Switching off with cycle 0 leaves just time, 100 ms and shift: 5223456789 + 10.
    ecx_dcsync0(context, 1, false, 0, 10);
    EXPECT_EQ(ec_get64(s.memory.data() + 0x0990), 5223456799ull) << "no cycle: no division";
    EXPECT_EQ(s.memory[0x0981], 0);
}

}  // namespace

namespace {

TEST_F(DistributedClocks, ReceiveTimesAcrossTheWrapOfTheir32BitsGiveTheSameDelays) {
    // The line of three with every receive time 1100 ns short of the wrap of the slaves' 32-bit clocks:
    // the first slave's frame passes its ports on either side of the wrap.
    const uint32_t wrap = 0xFFFFFFFFu - 1099u;
    // The sums wrap in 32 bits: slave 1 latches 2^32 - 100 and 300, slave 2 latches 0 and 200.
    // Unsigned differences still give 400 and 200, so the delays match the test without a wrap.
    openLineOfThree({{1000 + wrap, 1400 + wrap}, {1100 + wrap, 1300 + wrap}, {1200 + wrap, 0}});
    EXPECT_TRUE(ecx_configdc(context));
    EXPECT_EQ(context->slaves[2].propagationDelay, 100);
    EXPECT_EQ(context->slaves[3].propagationDelay, 200);
    EXPECT_EQ(ec_get32(segment->slave(3).memory.data() + 0x0928), 200u);
}

}  // namespace
