// The master against the simulated slave segment of tests/sim (written independently of this code),
// reached through the in-process frame hook and the host's own timer service: configuration, mapping,
// distributed clocks, state changes up to OP with process data running, and a mailbox exchange.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ethercat/src/master/ethercat.hpp"
#include "tests/ethercat/ethercat_frame_hook.hpp"

namespace {

using crv::test::ecatsim::SimulatedSegment;

class SimulatedChain : public ::testing::Test {
protected:
    // Installed once for the whole suite, before its first test; a failed assertion here is
    // reported against the suite.
    static void SetUpTestSuite() { ASSERT_EQ(crv::test::ecatsim::installFrameHook(), S_OK); }
    // Runs after the locals of the test body are gone, so the context is freed when the segment it
    // was opened on no longer exists.
    void TearDown() override { ect_free_context(&context); }

    void openOn(const SimulatedSegment& segment) {
        char error[256] = {};
        ASSERT_EQ(ect_alloc_context(&context, segment.interfaceName().c_str(), nullptr, error, sizeof error), 0)
            << error;
    }
    // The result is the working counter of the process data frame, which the tests compare with
    // the counters from the mapping.
    int cycle() {
        ecx_send_processdata(context);
        return ecx_receive_processdata(context, EC_TIMEOUTRET);
    }

    ecx_context* context = nullptr;
};

TEST_F(SimulatedChain, ConfiguresMapsAndRunsToOperational) {
    SimulatedSegment segment("drive,drive,io");
    openOn(segment);
    ASSERT_EQ(ecx_config_init(context), 3);
    for (int p = 1; p <= 3; ++p) {
        EXPECT_EQ(context->slaves[p].stationAddress, 0x1000 + p) << p;
        EXPECT_NE(context->slaves[p].vendorId, 0u) << p;
        EXPECT_NE(context->slaves[p].name[0], '\0') << p;
    }
    EXPECT_GT(context->slaves[1].mbxWriteLength, 0);
    EXPECT_EQ(context->slaves[3].mbxWriteLength, 0) << "the I/O terminal has no mailbox";
    EXPECT_EQ(ecx_statecheck(context, 0, EC_STATE_PRE_OP, EC_TIMEOUTSTATE), EC_STATE_PRE_OP);
    EXPECT_EQ(ecx_readstate(context), EC_STATE_PRE_OP);

    // Static, so that the image outlives the test body: the context it was mapped for is freed
    // only in TearDown.
    static uint8_t ioMap[4096];
    const int size = ecx_config_map_group(context, ioMap, 0);
    ASSERT_GT(size, 0);
    const ec_group_entry& g = context->groups[0];
    std::printf("process image: %d bytes (%u out, %u in), expected counters %u out, %u in\n", size, g.outputBytes,
                g.inputBytes, g.expectedOutputWkc, g.expectedInputWkc);
    EXPECT_TRUE(ecx_configdc(context));
    EXPECT_EQ(ecx_statecheck(context, 0, EC_STATE_SAFE_OP, EC_TIMEOUTSTATE), EC_STATE_SAFE_OP);

    // In a logical read-write datagram a slave adds 2 for a successful write and 1 for a
    // successful read. With counters of 2 out and 3 in, a full cycle returns 2 * 2 + 3 = 7.
    const int expected = 2 * g.expectedOutputWkc + g.expectedInputWkc;
    EXPECT_EQ(cycle(), expected);
    // Entry 0 stands for the whole network, so this one request goes to all the slaves.
    context->slaves[0].state = EC_STATE_OPERATIONAL;
    ecx_writestate(context, 0);
    int state = 0;
    for (int i = 0; i < 4000 && state != EC_STATE_OPERATIONAL; ++i) {  // ends at the state; the bound is a hang guard
        // Process data has to keep flowing while the slaves change state, so each short wait of at
        // most 5000 us is preceded by a cycle.
        cycle();
        state = ecx_statecheck(context, 0, EC_STATE_OPERATIONAL, 5000);
    }
    EXPECT_EQ(state, EC_STATE_OPERATIONAL);
    EXPECT_EQ(cycle(), expected);
    EXPECT_EQ(ecx_readstate(context), EC_STATE_OPERATIONAL);
}

TEST_F(SimulatedChain, MailboxCarriesAnSdoUpload) {
    SimulatedSegment segment("drive");
    openOn(segment);
    ASSERT_EQ(ecx_config_init(context), 1);
    ASSERT_EQ(ecx_statecheck(context, 1, EC_STATE_PRE_OP, EC_TIMEOUTSTATE), EC_STATE_PRE_OP);
    ec_slave_entry& slave = context->slaves[1];
    ec_mbxbuft mailbox;
    ec_clearmbx(&mailbox);
    slave.mbxCounter = ec_nextmbxcnt(slave.mbxCounter);
    // The length 10 counts what follows the six-byte mailbox header: 2 bytes of CoE header and 8
    // of SDO. The counter shares the type byte, in its upper four bits.
    ec_putmbxheader(mailbox, ec_mbxheadert{10, 0, 0, static_cast<uint8_t>(ECT_MBXT_COE | (slave.mbxCounter << 4))});
    ec_put16(mailbox + 6, static_cast<uint16_t>(ECT_COES_SDOREQ << 12));
    mailbox[8] = 0x40;   // upload request
    // Object 0x1018, subindex 1 is the vendor ID in the identity object, which is why the answer
    // can be compared with slave.vendorId below.
    ec_put16(mailbox + 9, 0x1018);
    mailbox[11] = 0x01;
    ASSERT_GT(ecx_mbxsend(context, 1, &mailbox, EC_TIMEOUTTXM), 0);
    ec_clearmbx(&mailbox);
    ASSERT_GT(ecx_mbxreceive(context, 1, &mailbox, EC_TIMEOUTRXM), 0);
    const ec_mbxheadert header = ec_getmbxheader(mailbox);
    EXPECT_EQ(header.mbxType & 0x0F, ECT_MBXT_COE);
    EXPECT_EQ(ec_get16(mailbox + 6) >> 12, ECT_COES_SDORES);
    // The mask drops the bits that count unused data bytes: 0x43 and 0x4F both give 0x43.
    EXPECT_EQ(mailbox[8] & 0xE3, 0x43) << "expedited upload answer";
    EXPECT_EQ(ec_get32(mailbox + 12), slave.vendorId);
    EXPECT_FALSE(ecx_iserror(context, 0));
}

}  // namespace
