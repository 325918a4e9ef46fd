// The network runtime against the strict simulated slave segment of tests/sim (in process, through the
// frame hook): the outputs a drive receives in SAFE-OP and with process data switched off, the fall-back of
// a complete-access write that the drive aborts, and an SII EEPROM that the controller reads 8 bytes at a
// time. The host clock runs ten times faster.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ethercat/src/network/ethercat_network.hpp"
#include "ethercat/tests/support/network_fixture.hpp"
#include "tests/ethercat/ethercat_frame_hook.hpp"
#include "tests/ethercat/lab_control.hpp"

using crv::test::ecatsim::jsonField;

namespace {

using crv::test::ecatsim::SimulatedSegment;
using rt::EtherCATNetwork;
using rt::StatusCode;

const bool environmentSet = [] {
    ::setenv("CORVANE_TEST_CLOCK_SCALE", "10", 1);
    ecat_test::useOwnLockFolder("ecatpaths");
    return true;
}();

class NetworkSegmentPaths : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(crv::test::ecatsim::installFrameHook(), S_OK); }

    // The frames the segment has handled so far.
    static long frames(SimulatedSegment& segment) {
        return std::stol(jsonField(segment.control(R"({"op": "state"})"), "frames"));
    }
    // Waits (bounded: 30 s at least, only against a hang) until the segment has handled `count` more frames.
    static bool waitFrames(SimulatedSegment& segment, long count) {
        long const from = frames(segment);
        for (int i = 0; i < 15000 && frames(segment) < from + count; ++i) ::usleep(2000);
        return frames(segment) >= from + count;
    }
    // The bytes in the drive's output sync manager (SM2), as hexadecimal text.
    static std::string outputRegisters(SimulatedSegment& segment) {
        std::string const sm2 = jsonField(segment.control(R"({"op": "registers", "slave": 1, "address": 2064, "length": 4})"), "hex");
        unsigned const start = static_cast<unsigned>(std::stoul(sm2.substr(2, 2) + sm2.substr(0, 2), nullptr, 16));
        unsigned const length = static_cast<unsigned>(std::stoul(sm2.substr(6, 2) + sm2.substr(4, 2), nullptr, 16));
        return jsonField(segment.control("{\"op\": \"registers\", \"slave\": 1, \"address\": " + std::to_string(start) +
                                         ", \"length\": " + std::to_string(length) + "}"),
                         "hex");
    }
};

TEST_F(NetworkSegmentPaths, SafeOpSendsZerosAndPublishesInputsWhileProcessDataOffSendsZerosInOp) {
    SimulatedSegment segment("drive");
    {
        EtherCATNetwork network(segment.interfaceName());
        ASSERT_TRUE(network.connect().ok());
        ASSERT_TRUE(network.setNetworkToState(EC_STATE_SAFE_OP).ok());
        ASSERT_TRUE(network.writeNumber(1, 0x2400, 0x20, 0x11223344, 32).ok());
        ASSERT_TRUE(waitFrames(segment, 20));
        EXPECT_EQ(outputRegisters(segment), "00000000") << "SAFE-OP sends the outputs as zeros";
        segment.control(R"({"op": "set", "slave": 1, "index": 9472, "sub": 32, "value": 287454020})");
        uint64_t value = 0;
        for (int i = 0; i < 6000 && value != 287454020u; ++i) {  // 30 s at least: only against a hang
            network.getInValue(value, 1, 0x2500, 0x20);
            ::usleep(5000);
        }
        EXPECT_EQ(value, 287454020u) << "inputs are published in SAFE-OP";
        // In OP the value written in SAFE-OP goes out.
        ASSERT_TRUE(network.setNetworkToState(EC_STATE_OPERATIONAL).ok());
        std::string outputs;
        for (int i = 0; i < 6000 && outputs != "44332211"; ++i) {
            outputs = jsonField(segment.control(R"({"op": "process", "slave": 1})"), "outputs");
            ::usleep(5000);
        }
        EXPECT_EQ(outputs, "44332211");
        ASSERT_TRUE(network.disconnect().ok());
    }
    {
        EtherCATNetwork network(segment.interfaceName());
        ASSERT_TRUE(network.setProcessDataEnabled(false).ok());
        ASSERT_TRUE(network.connect().ok());
        ASSERT_TRUE(network.setNetworkToState(EC_STATE_OPERATIONAL).ok());
        ASSERT_TRUE(network.writeNumber(1, 0x2400, 0x20, 0x55667788, 32).ok());
        ASSERT_TRUE(waitFrames(segment, 20));
        EXPECT_EQ(jsonField(segment.control(R"({"op": "process", "slave": 1})"), "outputs"), "00000000")
            << "without process data the outputs are zeros in OP too";
        uint64_t value = 1;
        EXPECT_FALSE(network.getInValue(value, 1, 0x2500, 0x20)) << "nothing is mapped or published";
        EXPECT_EQ(value, 0u);
    }
}

TEST_F(NetworkSegmentPaths, ACompleteAccessWriteTheDriveAbortsIsRepeatedPlainlyOnlyForItsAbortCodes) {
    SimulatedSegment segment("drive");
    EtherCATNetwork network(segment.interfaceName());
    ASSERT_TRUE(network.connect().ok());
    ASSERT_TRUE(network.setNetworkToState(EC_STATE_PRE_OP).ok());
    struct Case {
        const char* what;
        uint8_t sub;
        int32_t abort;    // the drive's answer to the first request
        bool written;
    };
    const Case cases[] = {
        {"sub-index does not exist", 1, 0x06090011, true},
        {"unsupported access", 1, 0x06010000, true},
        {"object does not exist", 1, 0x06020000, false},
        {"sub-index 2 never goes with complete access", 2, 0x06090011, false},
    };
    uint8_t next = 0x40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(network.writeNumber(1, 0x2500, c.sub, 0, c.sub == 1 ? 8 : 16).ok());
        segment.control("{\"op\": \"fault\", \"slave\": 1, \"name\": \"sdo_abort\", \"count\": 1, \"arg\": " +
                        std::to_string(c.abort) + ", \"index\": 9472}");
        ++next;
        std::vector<uint8_t> const bytes = c.sub == 1 ? std::vector<uint8_t>{next} : std::vector<uint8_t>{next, 0};
        rt::Status const status = network.writeBytes(1, 0x2500, c.sub, bytes);
        uint64_t value = 0xFFFF;
        ASSERT_TRUE(network.readNumber(value, 1, 0x2500, c.sub).ok());
        if (c.written) {
            EXPECT_TRUE(status.ok()) << status.message;
            EXPECT_EQ(value, next);
        } else {
            EXPECT_EQ(status.code, StatusCode::ODDoesNotExist) << status.message;
            EXPECT_EQ(status.exErrorCode, c.abort);
            EXPECT_EQ(value, 0u) << "not written";
        }
        segment.control(R"({"op": "clear", "slave": 1, "name": "sdo_abort"})");
    }
}

TEST_F(NetworkSegmentPaths, AnEepromReadOf8ByteItemsHandsBackExactlyTheUnitsAskedFor) {
    SimulatedSegment segment("drive+sii8");
    EtherCATNetwork network(segment.interfaceName());
    ASSERT_TRUE(network.connect().ok());
    std::string const image = jsonField(segment.control(R"({"op": "sii", "slave": 1})"), "hex");
    auto asHex = [](const std::vector<uint32_t>& words) {
        std::vector<uint8_t> bytes;
        for (uint32_t w : words) {
            std::vector<uint8_t> const item = ecat_test::le(w, 4);
            bytes.insert(bytes.end(), item.begin(), item.end());
        }
        return ecat_test::hex(bytes);
    };
    // An odd count ends inside an item: one unit and three, as the image holds them from 0x10.
    for (std::size_t count : {1u, 3u}) {
        std::vector<uint32_t> words(count, 0);
        rt::Status const status = network.readEeprom(words, 1, 0x10);
        ASSERT_TRUE(status.ok()) << count << ": " << status.message;
        ASSERT_EQ(words.size(), count);
        EXPECT_EQ(asHex(words), image.substr(2 * 0x10, 8 * count)) << count;
    }

    // The whole EEPROM: the bytes as the image holds them; the EEPROM goes back to the drive's PDI afterwards.
    std::vector<uint32_t> words;
    rt::Status status = network.readEeprom(words, 1, 0);
    ASSERT_TRUE(status.ok()) << status.message;
    ASSERT_EQ(words.size(), 512u) << "the whole EEPROM as its size word gives it";
    std::string const read = asHex(words);
    EXPECT_EQ(read, image.substr(0, read.size()));
}

}  // namespace
