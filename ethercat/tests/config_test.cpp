// Network configuration against the scripted chain: slaves counted and addressed, described from their
// SII (shortcut for a second slave of the same kind, default mailboxes), mapped into an I/O map with
// FMMUs the chain then uses for process data, oversized images refused, and a slave that lost its
// address brought back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ethercat/src/master/configuration.hpp"
#include "ethercat/tests/support/master_fixture.hpp"
#include "ethercat/tests/support/sii_image.hpp"

using ecat_test::FakeHost;
using ecat_test::SiiImage;

namespace {

class Configuration : public ecat_test::MasterFixture {
protected:
    // Slaves 1 and 2: drives with a mailbox, 16 output bits on SM2 and 32 input bits on SM3 (the
    // second one's SII leaves SM0 at 0); slave 3: a terminal without mailbox with 5 output bits.
    void SetUp() override {
        open(3);
        SiiImage drive;
        drive.identity(0x00000ABC, 0x00001001, 0x00020000);
        drive.mailbox(0x1000, 128, 0x1080, 128, ECT_MBXPROT_COE);
        drive.add(ECT_SII_STRING, SiiImage::strings({"Drive"}));
        drive.add(ECT_SII_GENERAL, {1, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0x64, 0x00, 0, 0});
        drive.add(ECT_SII_SM, {0x00, 0x10, 0x80, 0x00, 0x26, 0x00, 0x01, 0x00, 0x80, 0x10, 0x80, 0x00, 0x22, 0x00,
                               0x01, 0x00, 0x00, 0x11, 0x02, 0x00, 0x64, 0x00, 0x01, 0x00, 0x00, 0x12, 0x04, 0x00,
                               0x20, 0x00, 0x01, 0x00});
        drive.add(ECT_SII_PDO, SiiImage::pdos({{0x1A00, 3, {32}}}));
        drive.add(ECT_SII_PDO + 1, SiiImage::pdos({{0x1600, 2, {16}}}));
        SiiImage terminal;
        terminal.identity(0x00000002, 0x07D43052, 1);
        terminal.mailbox(0, 0, 0, 0, 0);
        terminal.add(ECT_SII_SM, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0x00, 0x0F, 0x01, 0x00, 0x44, 0x00, 0x01, 0x00});
        terminal.add(ECT_SII_PDO + 1, SiiImage::pdos({{0x1600, 2, {1, 1, 1, 1, 1}}}));
        segment->slave(1).eeprom = drive.bytes;
        segment->slave(2).eeprom = drive.bytes;
        segment->slave(3).eeprom = terminal.bytes;
        const uint16_t links[3] = {0x0A00, 0x0A00, 0x0200};
        for (int p = 1; p <= 3; ++p) {
            segment->slave(p).put16(0x0010, 0);
            segment->slave(p).put16(0x0110, links[p - 1]);
            segment->slave(p).put16(0x0008, p == 1 ? 0x0004 : 0);
            segment->slave(p).put16(0x0140, 0x0005);
        }
        *context->slaveCount = 0;
    }
};

TEST_F(Configuration, SlavesAreAddressedAndDescribed) {
    ASSERT_EQ(ecx_config_init(context), 3);
    EXPECT_EQ(*context->slaveCount, 3);
    for (int p = 1; p <= 3; ++p) {
        const ec_slave_entry& s = context->slaves[p];
        EXPECT_EQ(s.stationAddress, 0x1000 + p) << p;
        EXPECT_EQ(segment->slave(p).get16(0x0010), 0x1000 + p) << p;
        EXPECT_EQ(s.interfaceType, 0x0005) << p;
        EXPECT_EQ(segment->slave(p).get16(0x0130), p == 3 ? EC_STATE_PRE_OP : EC_STATE_PRE_OP) << p;
        EXPECT_EQ(s.eepromAtPdi, 1) << "handed to the PDI at the end";
    }
    const ec_slave_entry& drive = context->slaves[1];
    EXPECT_EQ(drive.vendorId, 0x00000ABCu);
    EXPECT_EQ(drive.productCode, 0x00001001u);
    EXPECT_EQ(drive.revision, 0x00020000u);
    EXPECT_EQ(drive.mbxWriteLength, 128);
    EXPECT_EQ(drive.mbxReadOffset, 0x1080);
    EXPECT_EQ(drive.mbxProtocols, ECT_MBXPROT_COE);
    EXPECT_STREQ(drive.name, "Drive");
    EXPECT_EQ(drive.coeDetails, 0x20);
    EXPECT_EQ(drive.ebusCurrent, 100);
    EXPECT_EQ(drive.hasDc, 1);
    EXPECT_EQ(drive.topology, 2);
    EXPECT_EQ(drive.activePorts, 0x03);
    EXPECT_EQ(drive.sm[2].startAddress, 0x1100);
    EXPECT_EQ(drive.sm[0].flags, 0x00010026u);
    EXPECT_EQ(segment->slave(1).get16(0x0800), 0x1000) << "mailbox sync managers written";
    EXPECT_EQ(segment->slave(1).get16(0x080A), 128);
    EXPECT_EQ(std::string(context->slaves[2].name), "Drive") << "copied from the first of its kind";
    EXPECT_EQ(context->slaves[2].parent, 1);
    EXPECT_EQ(context->slaves[3].parent, 2);
    EXPECT_EQ(context->slaves[3].mbxWriteLength, 0);
    EXPECT_EQ(std::string(context->slaves[3].name), "? M:00000002 I:07d43052");
    EXPECT_EQ(segment->slave(1).get16(0x0100), 1) << "the first slave drops non-EtherCAT frames";
}

TEST_F(Configuration, DefaultMailboxWhenTheSiiLeavesItOut) {
    SiiImage drive;
    drive.identity(0x00000ABC, 0x00001002, 1);
    drive.mailbox(0x1000, 128, 0x1080, 128, ECT_MBXPROT_COE);
    drive.add(ECT_SII_SM, {0x00, 0x00, 0x00, 0x00, 0x26, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x22, 0x00, 0x01, 0x00});
    segment->slave(2).eeprom = drive.bytes;
    ASSERT_EQ(ecx_config_init(context), 3);
    const ec_slave_entry& s = context->slaves[2];
    EXPECT_EQ(s.sm[0].startAddress, 0x1000);
    EXPECT_EQ(s.sm[0].length, 0x0080);
    EXPECT_EQ(s.sm[0].flags, 0x00010026u);
    EXPECT_EQ(s.sm[1].startAddress, 0x1080);
    EXPECT_EQ(s.sm[1].flags, 0x00010022u);
    EXPECT_EQ(s.smType[1], 2);
}

// A hostile SII on slave 2 (a terminal whose sync-manager category lists six: 0x1000, 0x1100, ... 0x1500):
// the master programs no more sync managers than the controller has (register 0x0005) and none from past
// the end of the image; a category that runs past it fails the configuration, names the slave and the
// category, and nothing more is written to that slave while the others are still configured.
TEST_F(Configuration, HostileSyncManagerCategories) {
    struct Case {
        const char* what;
        uint16_t size;          // SII word 0x3E: (size + 1) x 128 bytes
        uint8_t controllerSms;  // register 0x0005
        size_t filler;          // data bytes of a category in front of the sync managers
        uint16_t statedWords;   // the length the sync-manager category states; 0: its own (24 words)
        int result;
        int programmed;         // sync managers written from the SII
        uint16_t imageEnd;      // the image's end a failure names
    } cases[] = {
        {"a sound category", 15, 8, 0, 0, 3, 6, 0},
        {"more entries than the controller has", 15, 4, 0, 0, 3, 4, 0},
        {"0x7FF0 words", 15, 8, 0, 0x7FF0, -EC_ERR_TYPE_SII_CATEGORY, 0, 2048},
        {"past the EEPROM size the header states", 1, 8, 80, 0, -EC_ERR_TYPE_SII_CATEGORY, 0, 256},
        {"past what the master caches", 63, 8, 3940, 0, -EC_ERR_TYPE_SII_CATEGORY, 0, 4096},
    };
    for (const Case& c : cases) {
        SiiImage terminal;
        terminal.bytes.resize(8192, 0xFF);
        terminal.identity(0x00000ABC, 0x00002002, 1);
        terminal.mailbox(0, 0, 0, 0, 0);
        terminal.size(c.size);
        if (c.filler != 0) terminal.add(1, std::vector<uint8_t>(c.filler, 0));
        std::vector<uint8_t> entries;
        for (uint8_t n = 0; n < 6; ++n)
            entries.insert(entries.end(), {0x00, static_cast<uint8_t>(0x10 + n), 2, 0, 0x20, 0, 1, 0});
        const size_t smAt = terminal.add(ECT_SII_SM, entries);
        if (c.statedWords != 0) terminal.put16(smAt + 2, c.statedWords);
        terminal.add(ECT_SII_PDO, SiiImage::pdos({{0x1A00, 3, {16}}}));
        terminal.add(ECT_SII_PDO + 1, SiiImage::pdos({{0x1600, 2, {16}}}));
        segment->slave(2).eeprom = terminal.bytes;
        segment->slave(2).memory[0x0005] = c.controllerSms;
        for (int p = 1; p <= 3; ++p) std::memset(segment->slave(p).memory.data() + 0x0800, 0, 64);

        ASSERT_EQ(ecx_config_init(context), c.result) << c.what;
        std::vector<ec_errort> filed;
        ec_errort e{};
        while (ecx_poperror(context, 0, &e)) filed.push_back(e);
        if (c.result > 0) {
            EXPECT_TRUE(filed.empty()) << c.what;
            uint8_t ioMap[4096] = {};
            ASSERT_GT(ecx_config_map_group(context, ioMap, 0), 0) << c.what;
        } else {
            EXPECT_EQ(*context->slaveCount, 0) << c.what;
            ASSERT_FALSE(filed.empty()) << c.what;
            const ec_errort& broken = filed[0];
            EXPECT_EQ(broken.errorType, EC_ERR_TYPE_SII_CATEGORY) << c.what;
            EXPECT_EQ(broken.slave, 2) << c.what;
            EXPECT_EQ(broken.index, ECT_SII_SM) << c.what;
            EXPECT_EQ(broken.errorCode, c.statedWords != 0 ? c.statedWords : 24) << c.what;
            EXPECT_EQ(broken.word1, smAt) << c.what;
            EXPECT_EQ(broken.word2, c.imageEnd) << c.what;
            char line[256];
            ASSERT_NE(ect_err2string(&broken, line, sizeof line), nullptr);
            const std::string expected = "SII slave:2 category:41 at byte " + std::to_string(smAt) + ": its " +
                                         std::to_string(broken.errorCode) + " words run past the end of the SII " +
                                         "image (" + std::to_string(c.imageEnd) + " bytes)\n";
            EXPECT_NE(std::string(line).find(expected), std::string::npos) << c.what << ": " << line;
            EXPECT_EQ(segment->slave(2).get16(0x0120), EC_STATE_INIT | EC_STATE_ACK) << c.what << ": kept in INIT";
            EXPECT_EQ(segment->slave(3).get16(0x0120), EC_STATE_PRE_OP | EC_STATE_ACK) << c.what;
        }
        for (int n = 0; n < EC_MAXSM; ++n) {
            const uint16_t reg = static_cast<uint16_t>(ECT_REG_SM0 + 8 * n);
            const bool programmed = n < c.programmed;
            EXPECT_EQ(segment->slave(2).get16(reg), programmed ? 0x1000 + 0x100 * n : 0) << c.what << ": SM" << n;
            EXPECT_EQ(segment->slave(2).get16(static_cast<uint16_t>(reg + 2)), programmed ? 2 : 0)
                << c.what << ": SM" << n;
        }
    }
}

TEST_F(Configuration, MappingProgramsFmmusThatCarryProcessData) {
    ASSERT_EQ(ecx_config_init(context), 3);
    uint8_t ioMap[4096] = {};
    // Outputs: 2 + 2 bytes of the drives and 5 bits of the terminal (one byte); inputs 4 + 4 bytes.
    ASSERT_EQ(ecx_config_map_group(context, ioMap, 0), 5 + 8);
    const ec_group_entry& g = context->groups[0];
    EXPECT_EQ(g.outputBytes, 5u);
    EXPECT_EQ(g.inputBytes, 8u);
    EXPECT_EQ(g.outputs, ioMap);
    EXPECT_EQ(g.inputs, ioMap + 5);
    EXPECT_EQ(g.expectedOutputWkc, 3);
    EXPECT_EQ(g.expectedInputWkc, 2);
    EXPECT_EQ(g.segmentCount, 1);
    EXPECT_EQ(context->slaves[1].outputs, ioMap);
    EXPECT_EQ(context->slaves[2].outputs, ioMap + 2);
    EXPECT_EQ(context->slaves[3].outputs, ioMap + 4);
    EXPECT_EQ(context->slaves[3].outputStartBit, 0);
    EXPECT_EQ(context->slaves[3].outputBytes, 0u) << "mapped bit-wise";
    EXPECT_EQ(context->slaves[1].inputs, ioMap + 5);
    EXPECT_EQ(context->slaves[2].inputs, ioMap + 9);
    EXPECT_EQ(context->slaves[0].outputBytes, 5u);
    for (int p = 1; p <= 3; ++p) EXPECT_EQ(segment->slave(p).get16(0x0120), EC_STATE_SAFE_OP) << p;
    EXPECT_EQ(segment->slave(1).memory[0x0816], 0x01) << "SM2 enabled";

    // The chain now exchanges process data through the FMMUs the mapping wrote.
    ec_put32(segment->slave(1).memory.data() + 0x1200, 0x11223344);
    ec_put32(segment->slave(2).memory.data() + 0x1200, 0x55667788);
    ioMap[0] = 0xAA;
    ioMap[3] = 0xBB;
    ioMap[4] = 0x1F;
    ASSERT_EQ(ecx_send_processdata(context), 1);
    EXPECT_EQ(ecx_receive_processdata(context, 200000), 2 * g.expectedOutputWkc + g.expectedInputWkc);
    EXPECT_EQ(ec_get32(ioMap + 5), 0x11223344u);
    EXPECT_EQ(ec_get32(ioMap + 9), 0x55667788u);
    EXPECT_EQ(segment->slave(1).memory[0x1100], 0xAA);
    EXPECT_EQ(segment->slave(2).memory[0x1101], 0xBB);
    EXPECT_EQ(segment->slave(3).memory[0x0F00], 0x1F);
}

// Outputs and inputs of each slave on the same logical addresses: the exchange sends the longer of the
// two images once and copies the answer into the inputs, never past the end of the I/O map (outputs then
// inputs), whichever of the two is longer. A guard region behind the map shows any byte written past it.
TEST_F(Configuration, OverlapMappingExchangesWithinTheMap) {
    struct Case {
        const char* what;
        uint8_t group;
        uint32_t outputs, inputs;   // bytes of the group's images
        int expectedWkc;
    } cases[] = {
        // Drives: 2 output and 4 input bytes each at one address; the terminal's 5 bits after them.
        {"more outputs than inputs (every slave)", 0, 9, 8, 2 * 3 + 2},
        {"more inputs than outputs (the drives)", 1, 6, 8, 2 * 2 + 2},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(ecx_config_init(context), 3) << c.what;
        if (c.group != 0) context->slaves[1].group = context->slaves[2].group = c.group;
        constexpr size_t GUARD = 64;
        std::vector<uint8_t> memory(c.outputs + c.inputs + GUARD, 0xA5);
        uint8_t* ioMap = memory.data();
        ASSERT_EQ(ecx_config_overlap_map_group(context, ioMap, c.group), static_cast<int>(c.outputs + c.inputs))
            << c.what;
        const ec_group_entry& g = context->groups[c.group];
        EXPECT_EQ(g.outputBytes, c.outputs) << c.what;
        EXPECT_EQ(g.inputBytes, c.inputs) << c.what;
        EXPECT_EQ(g.outputs, ioMap) << c.what;
        EXPECT_EQ(g.inputs, ioMap + c.outputs) << c.what;
        EXPECT_EQ(g.inputSegment, 0) << c.what;
        EXPECT_EQ(g.inputOffset, 0) << c.what;
        EXPECT_EQ(context->slaves[1].outputs, ioMap) << c.what;
        EXPECT_EQ(context->slaves[1].inputs, ioMap + c.outputs) << c.what;
        EXPECT_EQ(context->slaves[2].outputs, ioMap + 4) << c.what;
        EXPECT_EQ(context->slaves[2].inputs, ioMap + c.outputs + 4) << c.what;

        std::memset(ioMap, 0, c.outputs + c.inputs);
        ec_put32(segment->slave(1).memory.data() + 0x1200, 0x11223344);
        ec_put32(segment->slave(2).memory.data() + 0x1200, 0x55667788);
        ioMap[0] = 0xAA;
        ioMap[5] = 0xBB;
        ASSERT_EQ(ecx_send_overlap_processdata_group(context, c.group), 1) << c.what;
        EXPECT_EQ(ecx_receive_processdata_group(context, c.group, 200000), c.expectedWkc) << c.what;
        EXPECT_EQ(ec_get32(context->slaves[1].inputs), 0x11223344u) << c.what;
        EXPECT_EQ(ec_get32(context->slaves[2].inputs), 0x55667788u) << c.what;
        EXPECT_EQ(segment->slave(1).memory[0x1100], 0xAA) << c.what;
        EXPECT_EQ(segment->slave(2).memory[0x1101], 0xBB) << c.what;
        for (size_t i = c.outputs + c.inputs; i < memory.size(); ++i)
            ASSERT_EQ(memory[i], 0xA5) << c.what << ": written past the I/O map at " << i;
    }
}

TEST_F(Configuration, ImageLongerThanAFrameIsRefused) {
    ASSERT_EQ(ecx_config_init(context), 3);
    ec_slave_entry& s = context->slaves[1];
    // No mailbox protocol: the mapping keeps the sizes set here instead of asking the slave's objects.
    s.mbxProtocols = 0;
    s.outputBits = 1500 * 8;
    s.sm[2].length = 1500;
    uint8_t ioMap[4096] = {};
    EXPECT_EQ(ecx_config_map_group(context, ioMap, 0), EC_FRAMEOVERFLOW);
    EXPECT_EQ(ecx_config_map_group(context, ioMap, EC_MAXGROUP), 0);
}

TEST(ConfigurationCount, TooManySlavesAndNoSlaves) {
    FakeHost::instance().reset();
    char error[256];
    ecx_context* context = nullptr;
    ASSERT_EQ(ect_alloc_context(&context, "ecat0", nullptr, error, sizeof error), 0);
    {
        ecat_test::Segment many(200);
        many.attach();
        EXPECT_EQ(ecx_config_init(context), EC_SLAVECOUNTEXCEEDED);
        EXPECT_EQ(*context->slaveCount, 0);
    }
    FakeHost::instance().setIdleReadAdvance(1000);
    EXPECT_EQ(ecx_config_init(context), EC_NOFRAME) << "nothing on the cable";
    uint8_t ioMap[16];
    EXPECT_EQ(ecx_config_map_group(context, ioMap, 0), 0);
    ect_free_context(&context);
}

TEST_F(Configuration, SlaveThatLostItsAddressIsRecovered) {
    ASSERT_EQ(ecx_config_init(context), 3);
    framesSent();
    EXPECT_EQ(ecx_recover_slave(context, 2, 200000), 1);
    EXPECT_EQ(framesSent(), 1u) << "kept its address: one read, nothing written";

    segment->slave(2).put16(0x0010, 0);   // power cycled
    EXPECT_GT(ecx_recover_slave(context, 2, 200000), 0);
    EXPECT_EQ(segment->slave(2).get16(0x0010), 0x1002);
    EXPECT_EQ(context->slaves[2].stationAddress, 0x1002);

    // Another slave in its place: not readdressed.
    segment->slave(2).put16(0x0010, 0);
    SiiImage other;
    other.identity(0x99, 0x98, 0x97);
    segment->slave(2).eeprom = other.bytes;
    EXPECT_EQ(ecx_recover_slave(context, 2, 200000), 0);
    EXPECT_EQ(segment->slave(2).get16(0x0010), 0);
    EXPECT_EQ(context->slaves[2].stationAddress, 0x1002);
}

TEST_F(Configuration, ReconfiguredSlaveReturnsToSafeOp) {
    ASSERT_EQ(ecx_config_init(context), 3);
    uint8_t ioMap[64] = {};
    ASSERT_GT(ecx_config_map_group(context, ioMap, 0), 0);
    std::memset(segment->slave(1).memory.data() + 0x0600, 0, 64);
    segment->slave(1).setState(EC_STATE_INIT);
    EXPECT_EQ(ecx_reconfig_slave(context, 1, 200000), EC_STATE_SAFE_OP);
    EXPECT_EQ(segment->slave(1).memory[0x0600 + 12], 1) << "FMMU written again";
    // Back after its watchdog dropped it to SAFE-OP with the error indicator, which it keeps until a
    // request carries the acknowledge.
    segment->slave(1).setState(EC_STATE_SAFE_OP | EC_STATE_ERROR, 0x001B);
    EXPECT_EQ(ecx_reconfig_slave(context, 1, 200000), EC_STATE_SAFE_OP);
    segment->slave(1).present = false;
    EXPECT_EQ(ecx_reconfig_slave(context, 1, 200000), 0);
}

}  // namespace
