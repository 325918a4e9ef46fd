// The slave information EEPROM: word reads and writes through the EEPROM registers (busy, error bits,
// missing acknowledges, 4- and 8-byte items), the hand-over between master and PDI, the byte cache and
// the categories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ethercat/tests/support/master_fixture.hpp"
#include "ethercat/tests/support/sii_image.hpp"

using ecat_test::FakeHost;
using ecat_test::Frame;
using ecat_test::SiiImage;

namespace {

const std::string fiftyCharacters(50, 'n');

class Sii : public ecat_test::MasterFixture {
protected:
    void SetUp() override {
        open(2);
        SiiImage image;
        image.add(ECT_SII_STRING, SiiImage::strings({"Drive X", fiftyCharacters}));
        image.add(ECT_SII_FMMU, {1, 2, 3, 0xFF});
        image.add(ECT_SII_SM, {0x00, 0x10, 0x80, 0x00, 0x26, 0x00, 0x01, 0x00, 0x80, 0x10, 0x80, 0x00, 0x22, 0x00,
                               0x01, 0x00, 0x00, 0x11, 0x02, 0x00, 0x64, 0x00, 0x01, 0x00});
        image.add(ECT_SII_PDO, SiiImage::pdos({{0x1A00, 3, {16, 32}}, {0x1A01, 0xFF, {8}}, {0x1A02, 3, {8}}}));
        image.add(ECT_SII_PDO + 1, SiiImage::pdos({{0x1600, 2, {16}}}));
        for (int p = 1; p <= 2; ++p) segment->slave(p).eeprom = image.bytes;
        segment->slave(2).eightByteSii = true;
        context->slaves[2].eightByteSii = 1;
    }
    bool cached(uint16_t address) { return (context->siiMap[address / 32] >> (address % 32)) & 1u; }
};

TEST_F(Sii, WordReadsOfFourAndEightBytesAndWrites) {
    uint64_t value = 1;
    EXPECT_GT(ect_readeepromFP(context, 0x1001, 0x0008, 200000, &value), 0);
    EXPECT_EQ(value, 0xFFFFABCDull) << "4 bytes of slave 1: words 8 and 9";
    EXPECT_GT(ect_readeepromAP(context, 0xFFFF, 0x0008, 200000, &value), 0);
    EXPECT_EQ(value, 0xFFFF1234'FFFFABCDull) << "8 bytes of slave 2 (bit 6 of its status): words 8 to 11";
    EXPECT_GT(ect_writeeepromAP(context, 0xFFFF, 0x0030, 0xBEEF, 200000), 0);
    EXPECT_EQ(segment->slave(2).eeprom[0x60], 0xEF);
    EXPECT_EQ(segment->slave(2).eeprom[0x61], 0xBE);
    EXPECT_GT(ect_writeeepromFP(context, 0x1001, 0x0031, 0x0102, 200000), 0);
    // By slave number: the EEPROM is taken from the PDI first, then written at the slave's station address.
    ect_eeprom2pdi(context, 2);
    EXPECT_GT(ect_writeeeprom(context, 2, 0x0032, 0xA55A, 200000), 0);
    EXPECT_EQ(context->slaves[2].eepromAtPdi, 0);
    EXPECT_EQ(segment->slave(2).memory[0x0500], 0);
    EXPECT_EQ(segment->slave(2).eeprom[0x64], 0x5A);
    EXPECT_EQ(segment->slave(2).eeprom[0x65], 0xA5);
    uint32_t word = 0;
    EXPECT_GT(ect_readeeprom(context, 1, 0x0030, 200000, &word), 0);
    EXPECT_EQ(word, 0x0102FFFFu);
    ect_readeeprom1(context, 1, 0x000A);
    EXPECT_EQ(ecx_readeeprom2_value(context, 1, 200000), 0xFFFF1234u);
    EXPECT_EQ(ecx_readeeprom_value(context, 1, 0x000C, 200000), 0xFFFF0002u);
}

TEST_F(Sii, MissingAcknowledgeGivesUpAfterThreeCommands) {
    segment->slave(1).missingAcks = 100;
    framesSent();
    uint64_t value = 7;
    EXPECT_EQ(ect_readeepromFP(context, 0x1001, 0x0008, 200000, &value), EC_TIMEOUT);
    EXPECT_EQ(value, 0u);
    int commands = 0;
    for (const auto& s : FakeHost::instance().sent())
        if (s.frame[16] == EC_CMD_FPWR && ec_get16(s.frame.data() + 20) == ECT_REG_EEPCTL) ++commands;
    EXPECT_EQ(commands, 3);
    std::vector<uint32_t> pauses;
    for (uint32_t s : FakeHost::instance().sleeps())
        if (s == 1000) pauses.push_back(s);
    EXPECT_EQ(pauses.size(), 2u) << "a millisecond between the three commands";

    segment->slave(1).missingAcks = 1;
    EXPECT_GT(ect_writeeepromFP(context, 0x1001, 0x0040, 0x1111, 200000), 0) << "one miss is repeated";
    EXPECT_EQ(segment->slave(1).eeprom[0x80], 0x11);
}

TEST_F(Sii, EepromBusyBeyondTheTimeOut) {
    segment->slave(1).put16(0x0502, 0x8000);
    // The status keeps its busy bit: the scripted slave recomputes it only on a command.
    uint64_t value = 0;
    EXPECT_EQ(ect_readeepromFP(context, 0x1001, 0x0008, 5000, &value), EC_TIMEOUT);
    segment->slave(1).present = false;
    EXPECT_EQ(ect_readeepromFP(context, 0x1001, 0x0008, 5000, &value), 0) << "nobody answers: not retried";
}

// A host kept from its work: the look at the status that follows a command shows the EEPROM busy (as it is
// for a moment after every command), and the host takes its answer in only after the time-out has passed.
// That look was sent in time and says nothing of the EEPROM after it: the wait looks once more and the
// word comes, on every path that waits for the EEPROM (the network configuration reads its mailbox words
// in two steps; read as zero, it would leave a drive's mailbox unconfigured).
TEST_F(Sii, ABusyLookAnsweredOnlyAfterTheTimeOutIsFollowedByAnother) {
    constexpr int kTimeout = 5000;
    bool commanded = false;
    int slowLooks = 0;
    FakeHost::instance().setResponder([&](const std::string& name, const Frame& frame) {
        Frame answer = segment->process(frame);
        if (answer.empty()) return;
        const uint16_t reg = ec_get16(frame.data() + 20);
        if (frame[16] == EC_CMD_FPWR && reg == ECT_REG_EEPCTL) {
            commanded = true;
        } else if (commanded && frame[16] == EC_CMD_FPRD && reg == ECT_REG_EEPSTAT) {
            commanded = false;
            answer[27] |= 0x80;
            ++slowLooks;
            FakeHost::instance().advance(kTimeout + 1000);
        }
        FakeHost::instance().deliver(name, answer);
    });
    struct Case {
        const char* what;
        std::function<bool()> run;
    };
    const Case cases[] = {
        {"an item by station address",
         [&] {
             uint64_t value = 0;
             return ect_readeepromFP(context, 0x1001, 0x0008, kTimeout, &value) > 0 && value == 0xFFFFABCDull;
         }},
        {"a word read in two steps",
         [&] {
             ect_readeeprom1(context, 1, 0x000A);
             return ecx_readeeprom2_value(context, 1, kTimeout) == 0xFFFF1234u;
         }},
        {"a word written",
         [&] {
             return ect_writeeepromFP(context, 0x1001, 0x0031, 0x0102, kTimeout) > 0 &&
                    segment->slave(1).eeprom[0x62] == 0x02 && segment->slave(1).eeprom[0x63] == 0x01;
         }},
    };
    for (const Case& c : cases) {
        slowLooks = 0;
        EXPECT_TRUE(c.run()) << c.what;
        EXPECT_EQ(slowLooks, 1) << c.what;
    }
}

TEST_F(Sii, HandOverBetweenMasterAndPdi) {
    framesSent();
    EXPECT_EQ(ect_eeprom2master(context, 1), 1);
    EXPECT_EQ(framesSent(), 0u) << "the master holds it already";
    EXPECT_EQ(ect_eeprom2pdi(context, 1), 1);
    EXPECT_EQ(context->slaves[1].eepromAtPdi, 1);
    EXPECT_EQ(segment->slave(1).memory[0x0500], 1);
    EXPECT_EQ(ect_eeprom2pdi(context, 1), 1);
    EXPECT_EQ(framesSent(), 1u);
    EXPECT_EQ(ect_eeprom2master_apwr(context, 1), 1);
    EXPECT_EQ(context->slaves[1].eepromAtPdi, 0);
    EXPECT_EQ(segment->slave(1).memory[0x0500], 0);
    const auto sent = FakeHost::instance().sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].frame[16], EC_CMD_APWR);
    EXPECT_EQ(sent[0].frame[26], 2);
    EXPECT_EQ(sent[1].frame[26], 0);
    ect_eeprom2pdi_apwr(context, 2);
    EXPECT_EQ(segment->slave(2).memory[0x0500], 1);

    // An SII function leaves the EEPROM where it found it.
    ect_eeprom2pdi(context, 1);
    char name[EC_MAXNAME + 1] = {};
    ecx_siistring(context, name, 1, 1);
    EXPECT_STREQ(name, "Drive X");
    EXPECT_EQ(context->slaves[1].eepromAtPdi, 1);
    EXPECT_EQ(segment->slave(1).memory[0x0500], 1);
}

TEST_F(Sii, ByteCacheHoldsOneSlaveAndWholeItems) {
    EXPECT_EQ(ecx_siigetbyte(context, 1, 129), 0);   // high byte of the first category type (10)
    for (uint16_t a : {128, 129, 130, 131}) EXPECT_TRUE(cached(a)) << a;
    EXPECT_FALSE(cached(132));
    framesSent();
    EXPECT_EQ(ecx_siigetbyte(context, 1, 130), 30);
    EXPECT_EQ(framesSent(), 0u);

    EXPECT_EQ(ecx_siigetbyte(context, 2, 129), 0);
    for (uint16_t a = 128; a < 136; ++a) EXPECT_TRUE(cached(a)) << a;
    EXPECT_EQ(ecx_siigetbyte(context, 2, 4095), 0xFF);
    EXPECT_TRUE(cached(4094));
    EXPECT_EQ(ecx_siigetbyte(context, 2, 4096), -1);
    framesSent();
    EXPECT_EQ(ecx_siigetbyte(context, 1, 130), 30);
    EXPECT_GT(framesSent(), 0u) << "back on slave 1: read again";
}

TEST_F(Sii, CategoriesStringsSyncManagersFmmusAndPdos) {
    EXPECT_EQ(ecx_siifind(context, 1, ECT_SII_STRING), 130);
    EXPECT_EQ(ecx_siifind(context, 1, ECT_SII_GENERAL), 0);

    char text[EC_MAXNAME + 1];
    std::strcpy(text, "old");
    ecx_siistring(context, text, 1, 3);
    EXPECT_STREQ(text, "") << "string 3 of two";
    ecx_siistring(context, text, 1, 2);
    EXPECT_EQ(std::string(text), fiftyCharacters.substr(0, 40));

    ec_eepromFMMUt fmmu{};
    EXPECT_EQ(ecx_siiFMMU(context, 1, &fmmu), 4);
    EXPECT_EQ(fmmu.usage[2], 3);
    EXPECT_EQ(fmmu.usage[3], 0xFF);

    ec_eepromSMt sm{};
    EXPECT_EQ(ecx_siiSM(context, 1, &sm), 3);
    EXPECT_EQ(sm.physicalStart, 0x1000);
    EXPECT_EQ(sm.control, 0x26);
    EXPECT_EQ(ecx_siiSMnext(context, 1, &sm, 2), 1);
    EXPECT_EQ(sm.physicalStart, 0x1100);
    EXPECT_EQ(sm.length, 2);
    EXPECT_EQ(sm.control, 0x64);
    EXPECT_EQ(ecx_siiSMnext(context, 1, &sm, 3), 0);

    ec_eepromPDOt pdo{};
    EXPECT_EQ(ecx_siiPDO(context, 1, &pdo, 0), 16 + 32 + 8) << "the unassigned PDO adds nothing";
    EXPECT_EQ(pdo.count, 3);
    EXPECT_EQ(pdo.index[3], 0x1A02) << "found behind the unassigned one";
    EXPECT_EQ(pdo.smBitSize[3], 56);
    EXPECT_EQ(ecx_siiPDO(context, 1, &pdo, 1), 16);
    EXPECT_EQ(pdo.smBitSize[2], 16);

    std::vector<uint8_t> dump(EC_ESIDUMP_SIZE, 0);
    ecx_esidump(context, 1, dump.data());
    EXPECT_EQ(dump[0], ECT_SII_STRING);
    EXPECT_EQ(dump[2], 30);
}

// A read that fails is no data: the byte is -1 and nothing is cached, so the next call reads again; a
// category search on an EEPROM that does not answer ends at its first read; and a size word that cannot be
// read leaves the image as large as the cache, not the 128 bytes of a size word 0, so a category inside
// 4 KiB is not reported as running past the end.
TEST_F(Sii, AFailedReadIsNotCachedAndAnUnreadableSizeIsTheCachesEnd) {
    ecx_siigetbyte(context, 2, 0);   // nothing of slave 1 cached
    segment->slave(1).missingAcks = 1000;
    framesSent();
    EXPECT_EQ(ecx_siigetbyte(context, 1, 2 * ECT_SII_SIZE), -1);
    const size_t oneRead = framesSent();
    EXPECT_FALSE(cached(2 * ECT_SII_SIZE));
    EXPECT_EQ(ecx_siifind(context, 1, ECT_SII_PDO), 0);
    EXPECT_LT(framesSent(), 4 * oneRead) << "a search of an EEPROM that does not answer ends at its first word";

    segment->slave(1).missingAcks = 0;
    ASSERT_GT(ecx_siifind(context, 1, ECT_SII_PDO + 1), 0);   // every category of the image cached
    EXPECT_FALSE(cached(2 * ECT_SII_SIZE));
    segment->slave(1).missingAcks = 1000;
    EXPECT_EQ(ecx_siicheck(context, 1, ECT_SII_SM), 1);
    EXPECT_EQ(ecx_siicheck(context, 1, ECT_SII_PDO), 1);
    ec_errort e{};
    EXPECT_FALSE(ecx_poperror(context, 0, &e)) << "no category reported past the end";

    segment->slave(1).missingAcks = 0;
    EXPECT_EQ(ecx_siigetbyte(context, 1, 2 * ECT_SII_SIZE), 0xFF) << "read again once the EEPROM answers";
    EXPECT_TRUE(cached(2 * ECT_SII_SIZE));
}

TEST_F(Sii, ChainEndsAndCorruptCategories) {
    // First category type 0xFFFF: nothing found after one item read.
    segment->slave(2).eeprom.assign(4096, 0xFF);
    ecx_siigetbyte(context, 1, 0);   // leave slave 2's cache empty
    framesSent();
    EXPECT_EQ(ecx_siifind(context, 2, ECT_SII_STRING), 0);
    EXPECT_GT(framesSent(), 0u);
    // A category whose length runs past the end of the SII range ends the search.
    SiiImage image;
    image.add(ECT_SII_GENERAL, std::vector<uint8_t>(4, 0));
    image.put16(130, 0x7FFF);
    segment->slave(1).eeprom = image.bytes;
    ecx_siigetbyte(context, 2, 0);
    EXPECT_EQ(ecx_siifind(context, 1, ECT_SII_STRING), 0);
    char text[EC_MAXNAME + 1] = "kept";
    ecx_siistring(context, text, 1, 1);
    EXPECT_STREQ(text, "kept") << "no string category: the text stays";
}

// A hostile or damaged SII: sync managers and PDOs are taken only as far as the image reaches (the EEPROM
// size its header states, at most the cache's 4 KiB), whatever a category's length says, and a category
// that runs past the end is reported with the slave, the category, its words and the image's size. A
// category in front pushes the sync managers (3 entries) and the PDOs (16, 8 and 32 bits on SM3) towards
// the end.
TEST_F(Sii, CategoriesAreTakenOnlyAsFarAsTheImageReaches) {
    constexpr int PAST = -EC_ERR_TYPE_SII_CATEGORY;
    struct Case {
        const char* what;
        uint16_t size;      // SII word 0x3E
        size_t filler;      // data bytes of the category in front
        uint16_t smWords;   // the length the sync-manager category states; 0: its own
        int smCount, pdoBits, smCheck, pdoCheck;
    } cases[] = {
        {"an erased size word: the cache's 4 KiB", 0xFFFF, 52, 0, 3, 56, 1, 1},
        {"the last PDO entry past a 256-byte EEPROM", 1, 52, 0, 3, 16 + 8, 1, PAST},
        {"the sync managers end exactly at the end", 1, 96, 0, 3, 0, 1, PAST},
        {"the last sync manager past the end", 1, 104, 0, 2, 0, PAST, PAST},
        {"an EEPROM that holds only its header", 0, 52, 0, 0, 0, PAST, PAST},
        {"0x7FF0 words in a 2 KiB EEPROM", 15, 52, 0x7FF0, (2048 - 188) / 8, 0, PAST, 0},
        {"1,024 words inside 4 KiB: more entries than the count holds", 0xFFFF, 52, 0x0400, 255, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SiiImage image;
        image.size(c.size);
        image.add(1, std::vector<uint8_t>(c.filler, 0));
        const size_t smAt = image.add(ECT_SII_SM, std::vector<uint8_t>(24, 0x11));
        if (c.smWords != 0) image.put16(smAt + 2, c.smWords);
        image.add(ECT_SII_PDO, SiiImage::pdos({{0x1A00, 3, {16}}, {0x1A01, 3, {8}}, {0x1A02, 3, {32}}}));
        segment->slave(1).eeprom = image.bytes;
        ecx_siigetbyte(context, 2, 0);   // nothing of slave 1 cached
        ec_eepromSMt sm{};
        EXPECT_EQ(ecx_siiSM(context, 1, &sm), c.smCount) << c.what;
        ec_eepromPDOt pdo{};
        EXPECT_EQ(ecx_siiPDO(context, 1, &pdo, 0), c.pdoBits) << c.what;
        EXPECT_EQ(ecx_siicheck(context, 1, ECT_SII_SM), c.smCheck) << c.what;
        EXPECT_EQ(ecx_siicheck(context, 1, ECT_SII_PDO), c.pdoCheck) << c.what;
        EXPECT_EQ(ecx_siicheck(context, 1, ECT_SII_PDO + 1), 0) << c.what << ": missing";

        std::vector<ec_errort> filed;
        ec_errort e{};
        while (ecx_poperror(context, 0, &e)) filed.push_back(e);
        ASSERT_EQ(filed.size(), static_cast<size_t>((c.smCheck < 0) + (c.pdoCheck < 0))) << c.what;
        if (c.smCheck < 0) {
            const long end = std::min(4096L, (c.size + 1L) * 128);
            EXPECT_EQ(filed[0].errorType, EC_ERR_TYPE_SII_CATEGORY) << c.what;
            EXPECT_EQ(filed[0].slave, 1) << c.what;
            EXPECT_EQ(filed[0].index, ECT_SII_SM) << c.what;
            EXPECT_EQ(filed[0].errorCode, c.smWords != 0 ? c.smWords : 12) << c.what;
            EXPECT_EQ(filed[0].word1, smAt) << c.what;
            EXPECT_EQ(filed[0].word2, end) << c.what;
        }
    }
}

}  // namespace
