// The CAN frame's text form, the node id's range and the adapters' baud-rate time allowance.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "canopen/src/can_message.hpp"
#include "canopen/src/i_can_hw_adapter.hpp"
#include "canopen/src/node_id.hpp"
#include "common/exceptions.hpp"

namespace crv {
namespace {

// Checks three independent pieces without a bus: CanMessage's defaults, copying and text form, the
// range NodeId accepts, and the time allowance canTimeoutFromBaudRate derives from an option text.
// Each test builds its own objects, so the tests share no state and may run in any order. The
// timing test also captures the log in a string, so that a warning is checked as exactly as the
// returned number.
TEST(CanMessage, DefaultFrameHasEightZeroBytesAndPrintsThemInOrder) {
    CanMessage message;
    EXPECT_EQ(message.data, std::vector<uint8_t>(8, 0));
    EXPECT_EQ(message.cobId, 0u);
    EXPECT_FALSE(message.isRtrMsg || message.isExtendedFrameFormat || message.isSelfSend);
    EXPECT_EQ(message.timestamp, 0u);
    EXPECT_EQ(message.toString(),
              "Message[cobId=000, data(hex) = [0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00], dataLength=8, "
              "is RtrMsg=0, is ExtendedFrameFormat = 0, is SelfSend=0, timestamp=0]");
}

// The COB-ID is printed in decimal, padded to three digits, so 0x701 reads 1793. The first data
// byte switches the rest of the text to hexadecimal: twelve bytes give dataLength=c and timestamp
// 1000 reads 3e8. Without data nothing switches, which is why timestamp 255 reads 255 in the
// second case and ff in the third.
TEST(CanMessage, TextStaysHexadecimalAfterTheFirstDataByte) {
    struct Case {
        uint32_t cobId;
        std::vector<uint8_t> data;
        uint64_t timestamp;
        bool rtr;
        std::string text;
    };
    const Case cases[] = {
        {0x701, {0x05}, 1000, false,
         "Message[cobId=1793, data(hex) = [0x05], dataLength=1, is RtrMsg=0, is ExtendedFrameFormat = 0, "
         "is SelfSend=0, timestamp=3e8]"},
        {5, {}, 255, true,
         "Message[cobId=005, data(hex) = [], dataLength=0, is RtrMsg=1, is ExtendedFrameFormat = 0, "
         "is SelfSend=0, timestamp=255]"},
        {0x581, {0xab, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 255, false,
         "Message[cobId=1409, data(hex) = [0xab, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, "
         "0x0b], dataLength=c, is RtrMsg=0, is ExtendedFrameFormat = 0, is SelfSend=0, timestamp=ff]"},
    };
    for (const auto& c : cases) {
        CanMessage message;
        message.cobId = c.cobId;
        message.data = c.data;
        message.timestamp = c.timestamp;
        message.isRtrMsg = c.rtr;
        EXPECT_EQ(message.toString(), c.text);
    }
}

TEST(CanMessage, CopiesAreDeep) {
    CanMessage a;
    a.data = {1, 2};
    a.cobId = 0x123;
    a.isSelfSend = true;
    a.timestamp = 9;
    CanMessage b = a;
    // Changing the source after the copy is what tells a deep copy from a shared buffer.
    a.data[0] = 7;
    EXPECT_EQ(b.data, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(b.cobId, 0x123u);
    EXPECT_TRUE(b.isSelfSend);
    EXPECT_EQ(b.timestamp, 9u);
}

TEST(NodeId, AcceptsOneTo127AndNamesTheRefusedValue) {
    EXPECT_EQ(NodeId(1).getNodeId(), 1);
    EXPECT_EQ(NodeId(127).toString(), "0x7f");
    EXPECT_EQ(NodeId(10).toString(), "0xa");
    EXPECT_EQ(NodeId(16).toString(), "0x10");
    // 0 and 128 lie just outside the range. 100000 shows that the check and the error text use the
    // whole number, not its low byte, which would be 160 and hide the value given.
    for (int32_t bad : {0, -1, 128, 100000}) {
        try {
            NodeId id(bad);
            FAIL() << bad << " accepted";
        } catch (const InvalidArgumentException& e) {
            EXPECT_EQ(e.getErrorCode(), CrvErrorCode::InvalidArguments);
            EXPECT_EQ(e.getExErrorCode(), 0u);
            EXPECT_EQ(std::string(e.what()), "Given node id " + std::to_string(bad) + " is out of range 1-127 (inc).");
        }
    }
}

TEST(NodeId, RefusedSetKeepsTheOldValue) {
    NodeId id(5);
    EXPECT_THROW(id.setNodeId(128), InvalidArgumentException);
    // The range check must come before the store, or the refused 128 would remain in the object.
    EXPECT_EQ(id.getNodeId(), 5);
    id.setNodeId(127);
    EXPECT_EQ(id.getNodeId(), 127);
}

TEST(CanBaudRateTiming, TableMissingOptionAndUnknownTexts) {
    std::ostringstream lines;
    // The sink keeps a reference to the stream, so the stream is declared first and outlives it.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
    spdlog::logger logger("can_timing_test", sink);
    // Level and text only: a time stamp in the line would make the exact comparison below
    // impossible.
    logger.set_pattern("%l %v");

    const std::pair<std::string, int> known[] = {{"1000k", 2}, {"800k", 2}, {"500k", 2}, {"250k", 2}, {"125k", 3},
                                                 {"100k", 5},  {"50k", 10}, {"20k", 23}, {"10k", 46}};
    for (const auto& [text, ms] : known) {
        BusHardwareOptions options;
        options.addOption("can adapter baud rate", text);
        EXPECT_EQ(canTimeoutFromBaudRate(options, logger).count(), ms) << text;
    }
    // A missing option gives 2 ms silently, whereas a present but unknown text gives 50 ms and a
    // warning.
    EXPECT_EQ(canTimeoutFromBaudRate(BusHardwareOptions(), logger).count(), 2);
    EXPECT_EQ(lines.str(), "");

    // The lookup is case-sensitive: 1000k gives 2 ms, 1000K the default of 50 ms.
    for (const std::string text : {"5k", "1000K", ""}) {
        // Drops the previous round's warning, so that each comparison sees exactly one line.
        lines.str("");
        BusHardwareOptions options;
        options.addOption("can adapter baud rate", text);
        EXPECT_EQ(canTimeoutFromBaudRate(options, logger).count(), 50) << text;
        EXPECT_EQ(lines.str(), "warning Unknown baudrate, use 50ms for default\n") << text;
    }
}

}  // namespace
}  // namespace crv
