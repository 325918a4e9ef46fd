// The master context: allocation and its failures, the per-thread error list, the retry rule, mailbox
// counters and the error texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "common/usec_timers_api_cli.hpp"
#include "ethercat/tests/support/master_fixture.hpp"

using ecat_test::FakeHost;

namespace {

// The steps share one fake host and build on each other: the refusals set for ecat5 and ecat6 stay
// in force to the end, where ecat5 serves again as the second interface that fails. After each
// failed or released context the host's counts of connections, references and timer bindings must
// be back at 0, so a leak shows at the step that caused it.
TEST(ContextAllocation, BadArgumentsRefusedInterfaceAndRelease) {
    FakeHost::instance().reset();
    char error[256] = "stale";
    // A pointer that is neither null nor usable: finding null after the refusal proves that the
    // call wrote the caller's pointer itself and did not merely leave it alone.
    ecx_context* context = reinterpret_cast<ecx_context*>(0x1);
    // An empty interface name is refused like a null one. 22 is EINVAL on Linux, and the text
    // replaces the "stale" put into the buffer.
    EXPECT_EQ(ect_alloc_context(&context, "", nullptr, error, sizeof error), 22);
    EXPECT_EQ(context, nullptr);
    EXPECT_STREQ(error, std::strerror(EINVAL));
    EXPECT_EQ(ect_alloc_context(nullptr, "ecat0", nullptr, error, sizeof error), 22);
    EXPECT_EQ(ect_alloc_context(&context, nullptr, nullptr, error, sizeof error), 22);

    // The host answers a status; the error number behind it is what the caller gets.
    FakeHost::instance().refuseInterface("ecat5", EPERM);
    FakeHost::instance().refuseInterface("ecat6", ENODEV);
    // The returned number and the text differ here: EPERM from the host comes back as EACCES,
    // while the message still carries the text of EPERM. ENODEV below passes through unchanged.
    EXPECT_EQ(ect_alloc_context(&context, "ecat5", nullptr, error, sizeof error), EACCES);
    EXPECT_EQ(context, nullptr);
    EXPECT_NE(std::string(error).find(std::strerror(EPERM)), std::string::npos) << error;
    EXPECT_EQ(ect_alloc_context(&context, "ecat6", nullptr, error, sizeof error), ENODEV);
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(FakeHost::instance().ethernetReferences(), 0);
    EXPECT_EQ(FakeHost::instance().timerBindings(), 0) << "no timer reference left behind";

    ASSERT_EQ(ect_alloc_context(&context, "ecat0", nullptr, error, sizeof error), 0) << error;
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->maxSlaves, EC_MAXSLAVE);
    EXPECT_EQ(context->maxGroups, EC_MAXGROUP);
    EXPECT_EQ(*context->slaveCount, 0);
    EXPECT_EQ(FakeHost::instance().openConnections(), 1);
    EXPECT_EQ(FakeHost::instance().timerBindings(), 1);
    EXPECT_EQ(ect_free_context(&context), 0);
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(FakeHost::instance().openConnections(), 0);
    EXPECT_EQ(FakeHost::instance().timerBindings(), 0);
    // The first release set the pointer to null, so a second release through the same variable
    // finds nothing to do and still reports 0. A null argument is accepted in the same way.
    EXPECT_EQ(ect_free_context(&context), 0);
    EXPECT_EQ(ect_free_context(nullptr), 0);

    // Redundant: two interfaces, and a second one that cannot be opened closes the first again.
    ASSERT_EQ(ect_alloc_context(&context, "ecat0", "ecat1", error, sizeof error), 0) << error;
    EXPECT_EQ(context->port->redundant, 1);
    // 30 bytes are the Ethernet header (14), the EtherCAT header (2), the datagram header (10),
    // two data bytes and the working counter (2). The command therefore stands at offset 14 + 2 =
    // 16, and the source address at offset 6, behind the destination.
    EXPECT_EQ(context->port->dummyLength, 30);
    EXPECT_EQ(context->port->dummyBuffer[16], EC_CMD_BRD);
    EXPECT_EQ(std::memcmp(context->port->dummyBuffer + 6, secMAC, 6), 0);
    EXPECT_EQ(FakeHost::instance().openConnections(), 2);
    // Closed early, both interfaces at once; releasing the context closes them again harmlessly.
    ecx_close(context);
    EXPECT_EQ(FakeHost::instance().openConnections(), 0);
    EXPECT_EQ(ect_free_context(&context), 0);
    EXPECT_EQ(FakeHost::instance().ethernetReferences(), 0);
    EXPECT_NE(ect_alloc_context(&context, "ecat0", "ecat5", error, sizeof error), 0);
    EXPECT_EQ(FakeHost::instance().openConnections(), 0);
    EXPECT_EQ(FakeHost::instance().ethernetReferences(), 0);
}

class ErrorList : public ecat_test::MasterFixture {
protected:
    void SetUp() override { open(0); }
    // Builds a record that differs from its siblings in slave number and thread key alone; the
    // tests use the slave number as a serial number to check order.
    ec_errort record(uint16_t slave, uint64_t key) {
        ec_errort e{};
        e.slave = slave;
        e.errorType = EC_ERR_TYPE_PACKET_ERROR;
        e.threadKey = key;
        return e;
    }
};

// The ring has 65 positions and keeps one free, so it holds 64 records. The 65th push overwrites
// the record of slave 1, and the pops deliver slaves 2 to 65.
TEST_F(ErrorList, FullListDropsItsOldest) {
    for (uint16_t i = 1; i <= 65; ++i) {
        const ec_errort e = record(i, 7);
        ecx_pusherror(context, &e);
    }
    ec_errort out{};
    int count = 0;
    uint16_t first = 0;
    // Key 0 takes the oldest record whatever thread filed it; these were filed under key 7.
    while (ecx_poperror(context, 0, &out)) {
        if (count++ == 0) first = out.slave;
        EXPECT_FALSE(out.signal);
    }
    EXPECT_EQ(count, 64);
    EXPECT_EQ(first, 2) << "the first one pushed is gone";
    EXPECT_FALSE(*context->errorFlag);
}

// The record of b lies between the two of a, so taking a's second one means removing from the
// middle of the list without losing or reordering what stays. The error flag belongs to the whole
// list: it drops when b's record, the last one, is taken.
TEST_F(ErrorList, EachThreadTakesOnlyItsOwnInOrder) {
    const uint64_t a = 0xA, b = 0xB;
    const ec_errort e1 = record(1, a), e2 = record(2, b), e3 = record(3, a);
    ecx_pusherror(context, &e1);
    ecx_pusherror(context, &e2);
    ecx_pusherror(context, &e3);
    EXPECT_TRUE(*context->errorFlag);
    ec_errort out{};
    ASSERT_TRUE(ecx_poperror(context, a, &out));
    EXPECT_EQ(out.slave, 1);
    ASSERT_TRUE(ecx_poperror(context, a, &out));
    EXPECT_EQ(out.slave, 3);
    // A marker value: a pop that finds nothing for its key must return false without writing to
    // the caller's record.
    out.slave = 99;
    EXPECT_FALSE(ecx_poperror(context, a, &out));
    EXPECT_EQ(out.slave, 99) << "untouched";
    EXPECT_TRUE(ecx_iserror(context, 0));
    EXPECT_TRUE(ecx_iserror(context, b));
    EXPECT_FALSE(ecx_iserror(context, a));
    ASSERT_TRUE(ecx_poperror(context, b, &out));
    EXPECT_FALSE(*context->errorFlag);
    const ec_errort e4 = record(4, 0);
    ecx_pusherror(context, &e4);
    EXPECT_TRUE(*context->errorFlag);
    EXPECT_TRUE(ecx_iserror(context, currentThreadId())) << "key 0 handed in files under the calling thread";
}

TEST_F(ErrorList, KeySearchFindsRecordsAcrossTheWrap) {
    // Equal head and tail mean an empty list, so the ring can start anywhere. From 60, eight
    // pushes run over the end of the 65 positions: 60 + 8 - 65 = 3, the head checked below.
    context->errorList->head = context->errorList->tail = 60;
    for (uint16_t i = 1; i <= 8; ++i) {
        const ec_errort e = record(i, i % 2 == 0 ? 0xB : 0xA);
        ecx_pusherror(context, &e);
    }
    EXPECT_EQ(context->errorList->head, 3);
    ec_errort out{};
    std::vector<uint16_t> bs;
    while (ecx_poperror(context, 0xB, &out)) bs.push_back(out.slave);
    EXPECT_EQ(bs, (std::vector<uint16_t>{2, 4, 6, 8}));
    std::vector<uint16_t> rest;
    while (ecx_poperror(context, 0, &out)) rest.push_back(out.slave);
    // Taking out every second record must close the gaps on both sides of the wrap and keep the
    // remaining ones in order.
    EXPECT_EQ(rest, (std::vector<uint16_t>{1, 3, 5, 7}));
}

TEST_F(ErrorList, PacketErrorIsFiledWithTimeAndThread) {
    uint64_t other = 0;
    // The record is filed by a thread that has its own id, so the calling thread finds nothing
    // under its key. The join comes before the id is read.
    std::thread([&] {
        other = currentThreadId();
        ecx_packeterror(context, 3, 0x1018, 2, 1);
    }).join();
    ec_errort out{};
    EXPECT_FALSE(ecx_poperror(context, currentThreadId(), &out));
    ASSERT_TRUE(ecx_poperror(context, other, &out));
    EXPECT_EQ(out.errorType, EC_ERR_TYPE_PACKET_ERROR);
    EXPECT_EQ(out.slave, 3);
    EXPECT_EQ(out.index, 0x1018);
    EXPECT_EQ(out.subIndex, 2);
    EXPECT_EQ(out.errorCode, 1);
    // The bound is in seconds since 1970, so a time counted from the start of the machine or the
    // program would fail.
    EXPECT_GT(out.time.sec, 1600000000u);
}

TEST(MasterRules, RetriableResultsAndMailboxCounters) {
    for (int r : {-1, -2, -5, -6}) EXPECT_TRUE(ect_is_retriable_wkc(r)) << r;
    for (int r : {0, 1, -3, -4, -7, -8, -105}) EXPECT_FALSE(ect_is_retriable_wkc(r)) << r;
    // The counter runs from 1 to 7 and then starts at 1 again. It never yields 0, not even from 0,
    // which a mailbox that has not been used yet may hold.
    const std::pair<int, int> counters[] = {{7, 1}, {0, 1}, {3, 4}, {6, 7}, {1, 2}};
    for (auto [in, out] : counters) EXPECT_EQ(ec_nextmbxcnt(static_cast<uint8_t>(in)), out) << in;
    ec_mbxbuft mailbox;
    std::memset(mailbox, 0x55, sizeof mailbox);
    ec_clearmbx(&mailbox);
    for (uint8_t b : mailbox) ASSERT_EQ(b, 0);
}

TEST(ErrorTexts, LookUps) {
    EXPECT_STREQ(ec_sdoerror2string(0x06090011), "Subindex does not exist");
    EXPECT_STREQ(ec_sdoerror2string(0x05040002), "Unknown");
    EXPECT_STREQ(ec_sdoerror2string(0), "No error");
    EXPECT_STREQ(ec_mbxerror2string(9), "Unknown");
    EXPECT_STREQ(ec_mbxerror2string(0xFFFF), "Unknown");
    EXPECT_STREQ(ec_mbxerror2string(4), "The service is no supported");
    EXPECT_STREQ(ec_soeerror2string(0x800C), "No element addressed");
    EXPECT_STREQ(ec_soeerror2string(0x1234), "Unknown");
    EXPECT_STREQ(ec_ALstatuscode2string(0x0016), "Invalid mailbox configuration");
    EXPECT_STREQ(ec_ALstatuscode2string(0x0022), "Slave needs PREOP");
    EXPECT_STREQ(ec_ALstatuscode2string(0x00F0), "Application controller available");
    EXPECT_STREQ(ec_ALstatuscode2string(0x0099), "Unknown");
    int rows = 0;
    while (ec_ALstatuscodelist[rows].code != 0xFFFF) ++rows;
    // The loop stops at the closing row with code 0xFFFF, and the + 1 counts that row too: 52
    // codes and the terminator. Adding a row to the table means raising this number.
    EXPECT_EQ(rows + 1, 53);
    rows = 0;
    while (ec_soeerrorlist[rows].code != 0xFFFF) ++rows;
    EXPECT_EQ(rows + 1, 51);
}

// One record is reused, so index and sub-index stay set in every case and the expected lines show
// which types print them. The time {12, 345000} is seconds and microseconds, printed to the
// millisecond as 12.345.
TEST(ErrorTexts, RecordLines) {
    ec_errort e{};
    e.time = {12, 345000};
    e.slave = 2;
    e.index = 0x6040;
    e.subIndex = 1;
    struct Case {
        int32_t type;
        int32_t code;
        const char* line;
    };
    // The emergency line shows just the low 16 bits of the value: 0x00118130 prints as 8130. A
    // packet error prints in decimal, and the FoE type has no wording of its own and falls back to
    // time and code.
    const Case cases[] = {
        {EC_ERR_TYPE_SDO_ERROR, 0x06020000,
         "Time:      12.345 SDO slave:2 index:6040.01 error:06020000 The object does not exist in the object directory\n"},
        {EC_ERR_TYPE_EMERGENCY, 0x00118130, "Time:      12.345 EMERGENCY slave:2 error:8130\n"},
        {EC_ERR_TYPE_PACKET_ERROR, 3, "Time:      12.345 PACKET slave:2 index:6040.01 error:3\n"},
        {EC_ERR_TYPE_SOE_ERROR, 0x1001, "Time:      12.345 SoE slave:2 IDN:6040 error:1001 No IDN\n"},
        {EC_ERR_TYPE_MBX_ERROR, 2, "Time:      12.345 MBX slave:2 error:0002 The mailbox protocol is not supported\n"},
        {EC_ERR_TYPE_FOE_ERROR, 0x8001, "Time:      12.345 error:00008001\n"},
    };
    for (const Case& c : cases) {
        e.errorType = c.type;
        e.abortCode = c.code;
        char line[256];
        EXPECT_EQ(ect_err2string(&e, line, sizeof line), line);
        EXPECT_STREQ(line, c.line);
    }
    e.errorType = EC_ERR_TYPE_SDO_ERROR;
    e.abortCode = 0x06020000;
    // 40 bytes hold 36 characters of the line, three dots and the terminator.
    char cut[40];
    ASSERT_EQ(ect_err2string(&e, cut, sizeof cut), cut);
    EXPECT_EQ(std::string(cut), std::string(cases[0].line).substr(0, 36) + "...");
    char small[4] = "abc";
    EXPECT_EQ(ect_err2string(&e, small, 1), nullptr);
    EXPECT_STREQ(small, "");
    std::strcpy(small, "abc");
    // Four bytes would hold the dots and no text, so the call gives null and empties the buffer,
    // as it does for a size of 1.
    EXPECT_EQ(ect_err2string(&e, small, 4), nullptr);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(ect_err2string(&e, nullptr, 10), nullptr);
}

// Adds nothing to the fixture; it gives the test below a suite name of its own.
class ErrorListText : public ErrorList {};

TEST_F(ErrorListText, OldestLineOfTheThreadOrEmpty) {
    char line[256] = "stale";
    const char* text = ect_elist2string(context, 0, line, sizeof line);
    EXPECT_STREQ(text, "");
    EXPECT_STREQ(line, "");
    ecx_packeterror(context, 5, 0x2000, 0, 1);
    EXPECT_EQ(ect_elist2string(context, currentThreadId(), line, sizeof line), line);
    EXPECT_NE(std::string(line).find("PACKET slave:5 index:2000.00 error:1"), std::string::npos) << line;
    // Turning a record into text also takes it off the list.
    EXPECT_FALSE(ecx_iserror(context, 0));
    EXPECT_EQ(ect_elist2string(context, 0, line, 1), nullptr);
}

}  // namespace
