// The mailbox protocols against the simulated slave segment of tests/sim (written independently of
// this code), through the in-process frame hook and the host's own timer service: CoE uploads,
// downloads and complete access, the PDO assignment readers, SDO information, FoE both ways, SoE and
// EoE, and the segment's faults that make a slave answer wrongly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ethercat/src/master/ethercat.hpp"
#include "ethercat/src/master/coe_dictionary.hpp"
#include "ethercat/src/master/coe_transfer.hpp"
#include "ethercat/src/master/eoe.hpp"
#include "ethercat/src/master/foe.hpp"
#include "ethercat/src/master/mailbox_protocols.hpp"
#include "ethercat/src/master/soe.hpp"
#include "tests/ethercat/ethercat_frame_hook.hpp"

namespace {

using crv::test::ecatsim::SimulatedSegment;

// Each test gets its own segment and context, so faults, written objects and filed errors do not
// leak from one test to another. Only the frame hook is shared by the suite.
class SimulatedDrive : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(crv::test::ecatsim::installFrameHook(), S_OK); }
    void SetUp() override {
        segment = std::make_unique<SimulatedSegment>("drive");
        char error[256] = {};
        ASSERT_EQ(ect_alloc_context(&context, segment->interfaceName().c_str(), nullptr, error, sizeof error), 0)
            << error;
        // The return value is the number of slaves found, and the tests address that single one as
        // slave 1.
        ASSERT_EQ(ecx_config_init(context), 1);
        // Mailbox traffic needs at least PRE-OPERATIONAL, so no test may begin before the slave
        // has reached it.
        ASSERT_EQ(ecx_statecheck(context, 1, EC_STATE_PRE_OP, EC_TIMEOUTSTATE), EC_STATE_PRE_OP);
    }
    void TearDown() override {
        // The context goes first because it was opened on the segment's interface.
        ect_free_context(&context);
        segment.reset();
    }
    // Reading removes the entries, so each call returns just what was filed since the last one.
    // Some tests call it only to start from an empty list.
    std::vector<ec_errort> errors() {
        std::vector<ec_errort> all;
        ec_errort e{};
        while (ecx_poperror(context, 0, &e)) all.push_back(e);
        return all;
    }
    // The fault is armed with a count of 1, so it is used up once and later transfers run
    // normally. Text in extra is pasted in before the closing brace and must begin with its own
    // comma, as in the "arg" used with "sdo_size".
    void fault(const std::string& name, const std::string& extra = "") {
        segment->control(R"({"op": "fault", "slave": 1, "name": ")" + name + R"(", "count": 1)" + extra + "}");
    }

    std::unique_ptr<SimulatedSegment> segment;
    ecx_context* context = nullptr;
};

TEST_F(SimulatedDrive, CoeReadsWritesAndCompleteAccess) {
    uint32_t vendor = 0;
    // The size is the buffer's room on entry and the bytes received on return, which is why it is
    // set again before each read into a fixed buffer.
    int size = sizeof vendor;
    EXPECT_GT(ecx_SDOread(context, 1, 0x1018, 1, false, &size, &vendor, EC_TIMEOUTRXM), 0);
    EXPECT_EQ(vendor, context->slaves[1].vendorId);

    void* name = nullptr;
    EXPECT_GT(ect_SDOread_ex(context, 1, 0x1008, 0, false, &size, &name, EC_TIMEOUTRXM), 0);
    ASSERT_NE(name, nullptr);
    EXPECT_GT(size, 0);
    std::free(name);

    uint8_t types[10] = {};
    size = sizeof types;
    EXPECT_GT(ecx_SDOread(context, 1, 0x1C00, 0, true, &size, types, EC_TIMEOUTRXM), 0);
    // Complete access from subindex 0 delivers the count 4, a padding byte that fills it up to 16
    // bits, then the four entries: 6 of the 10 bytes offered.
    EXPECT_EQ(std::vector<uint8_t>(types, types + size), (std::vector<uint8_t>{4, 0, 1, 2, 3, 4}));

    // The assignment is written back as it was read.
    uint16_t pdo = 0;
    size = sizeof pdo;
    ASSERT_GT(ecx_SDOread(context, 1, 0x1C12, 1, false, &size, &pdo, EC_TIMEOUTRXM), 0);
    const uint8_t zero = 0, one = 1;
    // The order matters: the count is set to 0 before the entry is changed and raised to 1 again
    // only afterwards, as an assignment must not be edited while it is in force.
    EXPECT_GT(ecx_SDOwrite(context, 1, 0x1C12, 0, false, 1, &zero, EC_TIMEOUTRXM), 0);
    EXPECT_GT(ecx_SDOwrite(context, 1, 0x1C12, 1, false, 2, &pdo, EC_TIMEOUTRXM), 0);
    EXPECT_GT(ecx_SDOwrite(context, 1, 0x1C12, 0, false, 1, &one, EC_TIMEOUTRXM), 0);
    EXPECT_TRUE(errors().empty());

    uint32_t value = 0;
    size = sizeof value;
    // A refused read returns 0 and must file exactly one error, naming the object that was asked
    // for.
    EXPECT_EQ(ecx_SDOread(context, 1, 0x5FFF, 0, false, &size, &value, EC_TIMEOUTRXM), 0);
    const auto filed = errors();
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].errorType, EC_ERR_TYPE_SDO_ERROR);
    EXPECT_EQ(filed[0].index, 0x5FFF);
}

// Segmented both ways: a domain written and read back, and the drive's large objects of every size
// around the segment boundaries.
TEST_F(SimulatedDrive, LargeObjectsTravelInSegments) {
    // 5 is the first size that no longer fits the four data bytes of an expedited transfer.
    for (int length : {5, 111, 112, 113, 1000, 3000}) {
        std::vector<uint8_t> data(static_cast<size_t>(length));
        // The length is part of the pattern, so data left in the object by the previous round
        // would not match.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 5 + length);
        EXPECT_GT(ecx_SDOwrite(context, 1, 0x2501, 0, false, length, data.data(), EC_TIMEOUTRXM), 0) << length;
        void* back = nullptr;
        int size = 0;
        EXPECT_GT(ect_SDOread_ex(context, 1, 0x2501, 0, false, &size, &back, EC_TIMEOUTRXM), 0) << length;
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(back), static_cast<uint8_t*>(back) + size), data) << length;
        std::free(back);
    }
    // Entry i is the size of object 0x2510 + i, so i = 7 stands for 0x2517 with 500 bytes. The
    // loop bound of 11 has to follow this list.
    const int sizes[] = {0, 1, 240, 241, 242, 480, 481, 500, 1024, 4096, 65535};
    for (int i = 0; i < 11; ++i) {
        void* back = nullptr;
        // Starting at -1 shows that the call really writes 0 for the empty object. The pointer is
        // not checked, since that object may have no buffer, and free accepts null.
        int size = -1;
        EXPECT_GT(ect_SDOread_ex(context, 1, static_cast<uint16_t>(0x2510 + i), 0, false, &size, &back, EC_TIMEOUTRXM), 0)
            << sizes[i];
        EXPECT_EQ(size, sizes[i]);
        std::free(back);
    }
    EXPECT_TRUE(errors().empty());
}

// One reader fetches the assignment entry by entry, the other by complete access. Sizes are in
// bits and both ways have to give the same sums.
TEST_F(SimulatedDrive, PdoAssignmentReadBothWaysAgrees) {
    uint32_t out = 0, in = 0, outCa = 0, inCa = 0;
    EXPECT_EQ(ecx_readPDOmap(context, 1, &out, &in), 1);
    EXPECT_EQ(ecx_readPDOmapCA(context, 1, 0, &outCa, &inCa), 1);
    EXPECT_EQ(out, 48u);   // 0x6040 (16 bits) and 0x2400:04 (32 bits)
    EXPECT_EQ(in, 48u);
    EXPECT_EQ(outCa, out);
    EXPECT_EQ(inCa, in);
    EXPECT_TRUE(errors().empty());
}

TEST_F(SimulatedDrive, ObjectDictionaryListing) {
    auto list = std::make_unique<ec_od_list>();
    auto entries = std::make_unique<ec_oe_list>();
    EXPECT_GT(ecx_readODlist(context, 1, list.get()), 0);
    ASSERT_GT(list->entries, 10);
    // The calls below take the position in the list, not the object index, so 0x1018 has to be
    // looked up first.
    int identity = -1;
    for (int i = 0; i < list->entries; ++i)
        if (list->index[i] == 0x1018) identity = i;
    // Must be fatal: -1 cast to uint16_t would ask for position 65535.
    ASSERT_GE(identity, 0);
    EXPECT_GT(ecx_readODdescription(context, static_cast<uint16_t>(identity), list.get()), 0);
    EXPECT_STREQ(list->name[identity], "Identity");
    EXPECT_GE(list->maxSub[identity], 4);
    EXPECT_GT(ecx_readOE(context, static_cast<uint16_t>(identity), list.get(), entries.get()), 0);
    // Subindex 0 is listed as well, so a highest subindex of 4 makes 5 entries.
    EXPECT_EQ(entries->entries, list->maxSub[identity] + 1);
    EXPECT_EQ(entries->bitLength[1], 32);
    EXPECT_TRUE(errors().empty());
}

TEST_F(SimulatedDrive, FilesGoBothWaysAlsoWhenTheDriveIsBusy) {
    std::vector<uint8_t> file(1000);
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7);
    // The second round repeats the same transfers with one busy answer from the drive; the result
    // has to be the same.
    for (bool busy : {false, true}) {
        if (busy) fault("foe_busy");
        EXPECT_GT(ecx_FOEwrite(context, 1, "test.bin", 0, static_cast<int>(file.size()), file.data(), 4000000), 0)
            << busy;
        // Twice the file's size, so the length compared below comes from the transfer and not from
        // the end of the buffer.
        std::vector<uint8_t> back(2000);
        int size = static_cast<int>(back.size());
        EXPECT_GT(ecx_FOEread(context, 1, "test.bin", 0, &size, back.data(), 1000000), 0) << busy;
        // A negative size would become enormous as size_t, so it is raised to 0 first and then
        // shows up as a plain mismatch.
        back.resize(static_cast<size_t>(std::max(size, 0)));
        EXPECT_EQ(back, file) << busy;
    }
    std::vector<uint8_t> buffer(100);
    int size = 100;
    // 100 bytes of room for a file of 1000. FoE failures come back as the negated error type,
    // unlike the 0 of a failed SDO read.
    EXPECT_EQ(ecx_FOEread(context, 1, "test.bin", 0, &size, buffer.data(), 1000000), -EC_ERR_TYPE_FOE_BUF2SMALL);
    size = 100;
    EXPECT_EQ(ecx_FOEread(context, 1, "nothing.bin", 0, &size, buffer.data(), 1000000), -EC_ERR_TYPE_FOE_ERROR);
}

TEST_F(SimulatedDrive, SoeElementsMappingAndErrors) {
    uint32_t out = 0, in = 0;
    EXPECT_EQ(ecx_readIDNmap(context, 1, &out, &in), 1);
    EXPECT_GT(out, 16u);
    EXPECT_GT(in, 16u);
    std::vector<uint8_t> list(600);
    int size = static_cast<int>(list.size());
    EXPECT_GT(ecx_SoEread(context, 1, 0, EC_SOE_VALUE_B, 0x8003, &size, list.data(), 1000000), 0);
    // The buffer has room for 600, so 400 is the element's own length and not a cut.
    EXPECT_EQ(size, 400);
    // Drops whatever the reads above filed, so that the count below covers the faulty read alone.
    errors();
    fault("soe_error");
    size = static_cast<int>(list.size());
    EXPECT_EQ(ecx_SoEread(context, 1, 0, EC_SOE_VALUE_B, 1, &size, list.data(), 1000000), 0);
    const auto filed = errors();
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].errorType, EC_ERR_TYPE_SOE_ERROR);
}

TEST_F(SimulatedDrive, EoeIpParametersRoundTrip) {
    ec_eoe_ip_param set{};
    // The flags say which fields the request carries, so a field without its flag would not be
    // part of the round trip.
    set.flags = EC_EOE_IP | EC_EOE_SUBNET | EC_EOE_GATEWAY;
    set.ip = 0xC0A80164;
    set.subnet = 0xFFFFFF00;
    set.gateway = 0xC0A80101;
    EXPECT_GT(ecx_EOEsetIp(context, 1, 0, &set, 1000000), 0);
    // Starts zeroed, so matching values can only have come from the slave. The three addresses
    // differ, which would reveal swapped fields.
    ec_eoe_ip_param got{};
    EXPECT_GT(ecx_EOEgetIp(context, 1, 0, &got, 1000000), 0);
    EXPECT_EQ(got.ip, set.ip);
    EXPECT_EQ(got.subnet, set.subnet);
    EXPECT_EQ(got.gateway, set.gateway);
}

// The drive's lies about sizes end the transfer with a failure, with nothing beyond the buffers touched.
TEST_F(SimulatedDrive, LyingAnswersArePacketErrors) {
    fault("sdo_size", R"(, "arg": 1000)");
    void* name = nullptr;
    int size = 0;
    EXPECT_EQ(ect_SDOread_ex(context, 1, 0x1008, 0, false, &size, &name, EC_TIMEOUTRXM), 0);
    // The transfer may have failed before or after a buffer was allocated; free handles both.
    std::free(name);
    EXPECT_FALSE(errors().empty());

    std::vector<uint8_t> file(300, 1);
    ASSERT_GT(ecx_FOEwrite(context, 1, "lie.bin", 0, 300, file.data(), 4000000), 0);
    fault("foe_length");
    // The call is told of 300 bytes only. The last 100 keep 0xEE and serve as guards.
    std::vector<uint8_t> buffer(400, 0xEE);
    size = 300;
    // Either 0 or a negated error type is acceptable here; what counts is that the read does not
    // pass as successful.
    EXPECT_LE(ecx_FOEread(context, 1, "lie.bin", 0, &size, buffer.data(), 1000000), 0);
    EXPECT_LE(size, 300);
    for (size_t i = 300; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE);
}

// The SDO aborts the drive was sent, oldest first, from its "sdo_aborts" list.
std::vector<uint32_t> abortsSeen(SimulatedSegment& segment) {
    const std::string state = segment.control(R"({"op": "state"})");
    std::vector<uint32_t> codes;
    size_t at = state.find("\"sdo_aborts\"");
    if (at == std::string::npos) return codes;
    // One past the bracket, so that stoul starts at a digit.
    at = state.find('[', at) + 1;
    const size_t end = state.find(']', at);
    while (at < end) {
        size_t used = 0;
        codes.push_back(static_cast<uint32_t>(std::stoul(state.substr(at, end - at), &used)));
        at += used;
        while (at < end && (state[at] == ',' || state[at] == ' ')) ++at;
    }
    return codes;
}

// A drive whose segments do not continue the transfer it announced: the transfer ends with a failure,
// the drive gets the abort, and the next transfer works as usual.
TEST_F(SimulatedDrive, BrokenSegmentedTransfersAreAbortedAtTheDrive) {
    struct Case {
        const char* fault;
        const char* extra;
        bool download;
        // The code expected in two places: in the drive's own list of received aborts and in the
        // error the master files.
        uint32_t abort;
    } cases[] = {
        {"sdo_repeat_segment", "", false, 0x05030000},
        {"sdo_short_end", "", false, 0x05000000},
        {"sdo_long_segment", "", false, 0x05000000},
        {"sdo_size", R"(, "arg": 16000000)", false, 0x05040005},
        {"sdo_download_toggle", "", true, 0x05030000},
    };
    const std::vector<uint8_t> data(500, 0x5A);
    // The drive's list keeps growing during the test, so the expected length is a running total,
    // one more for each case.
    size_t aborts = 0;
    for (const Case& c : cases) {
        fault(c.fault, c.extra);
        int result = 0;
        if (c.download) {
            result = ecx_SDOwrite(context, 1, 0x2501, 0, false, static_cast<int>(data.size()), data.data(),
                                  EC_TIMEOUTRXM);
        } else {
            void* value = nullptr;
            int size = -1;
            // Object 0x2517 holds 500 bytes, enough to need several segments, which is where these
            // faults strike.
            result = ect_SDOread_ex(context, 1, 0x2517, 0, false, &size, &value, EC_TIMEOUTRXM);
            // A failed read must report 0 bytes, not the announced size and not the -1 it was
            // given.
            EXPECT_EQ(size, 0) << c.fault;
            std::free(value);
        }
        EXPECT_EQ(result, 0) << c.fault;
        const std::vector<uint32_t> seen = abortsSeen(*segment);
        ASSERT_EQ(seen.size(), ++aborts) << c.fault;
        EXPECT_EQ(seen.back(), c.abort) << c.fault;
        const auto filed = errors();
        ASSERT_FALSE(filed.empty()) << c.fault;
        // More than one error may have been filed; the last one must be the abort, with the same
        // code the drive received.
        EXPECT_EQ(filed.back().errorType, EC_ERR_TYPE_SDO_ERROR) << c.fault;
        EXPECT_EQ(static_cast<uint32_t>(filed.back().abortCode), c.abort) << c.fault;

        void* value = nullptr;
        int size = 0;
        // The fault is spent by now, so the same object must come over whole. This shows that the
        // aborted transfer left neither side stuck in the middle.
        EXPECT_GT(ect_SDOread_ex(context, 1, 0x2517, 0, false, &size, &value, EC_TIMEOUTRXM), 0) << c.fault;
        EXPECT_EQ(size, 500) << c.fault;
        std::free(value);
    }
    EXPECT_EQ(abortsSeen(*segment).size(), aborts) << "no abort after a transfer that went well";
}

}  // namespace
