// The NMT handler: commands on COB-ID 0, states from boot-up and heartbeat frames, refused states.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "canopen/src/can_message_distributor.hpp"
#include "canopen/src/nmt_handler.hpp"
#include "canopen/tests/support/fake_can_adapter.hpp"
#include "common/exceptions.hpp"

namespace crv {
namespace {

using test::FakeCanAdapter;
using test::frame;

// Exercises one NmtHandler for node 5 in both directions. Reports are handed straight to update(),
// as the handler is not registered with the distributor here, and show in getLastReportedState().
// Commands go from changeState() through the distributor to the fake adapter, which records the
// frames. The two directions are separate: a command sent does not alter the reported state.
class NmtHandlerTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeCanAdapter> adapter = std::make_shared<FakeCanAdapter>();
    std::shared_ptr<CanMessageDistributor> distributor = std::make_shared<CanMessageDistributor>(adapter);
    NmtHandler handler{NodeId(5), distributor};
};

TEST_F(NmtHandlerTest, ReportsSetTheStateWithTheTopBitMasked) {
    // Before the first report the state is Unknown, whose number is -1 and so cannot collide with
    // a masked state byte of 0 to 127.
    EXPECT_EQ(static_cast<int>(handler.getLastReportedState()), -1);
    // Only the low seven bits count: 0x85 gives 5, operational, and 0xFF gives 127,
    // pre-operational.
    const std::pair<uint8_t, NmtState> reports[] = {
        {0x05, NmtState::Operational}, {0x85, NmtState::Operational}, {0x7F, NmtState::PreOperational},
        {0x04, NmtState::Stopped},     {0x00, NmtState::Bootup},      {0xFF, NmtState::PreOperational},
    };
    for (const auto& [byte, state] : reports) {
        // The extra byte 0xEE shows that only the first data byte is read.
        handler.update(frame(0x705, {byte, 0xEE}));
        EXPECT_EQ(handler.getLastReportedState(), state) << int(byte);
    }
}

TEST_F(NmtHandlerTest, InvalidStatesThrowAndKeepTheLastState) {
    // The error names the masked value, so 0x81 is reported as 1.
    const std::pair<uint8_t, int> bad[] = {{0x01, 1}, {0x7E, 126}, {0x81, 1}};
    for (const auto& [byte, masked] : bad) {
        try {
            handler.update(frame(0x705, {byte}));
            FAIL() << int(byte) << " accepted";
        } catch (const LogicException& e) {
            EXPECT_EQ(e.getErrorCode(), CrvErrorCode::GeneralError);
            EXPECT_EQ(std::string(e.what()), "Slave returned unkown or invalid state, the answer was: " +
                                                 std::to_string(masked) +
                                                 ". Last correct known state of the slave is: Unknown");
        }
        EXPECT_EQ(handler.getLastReportedState(), NmtState::Unknown);
    }
    // A valid report first, so that the next refusal has a known state to name and to keep.
    handler.update(frame(0x705, {0x04}));
    try {
        handler.update(frame(0x705, {0x02}));
        FAIL();
    } catch (const LogicException& e) {
        EXPECT_NE(std::string(e.what()).find("is: Stopped"), std::string::npos) << e.what();
    }
    EXPECT_EQ(handler.getLastReportedState(), NmtState::Stopped);
}

TEST_F(NmtHandlerTest, FramesOutsideTheGuardingRangeAndEmptyFramesChangeNothing) {
    handler.update(frame(0x705, {0x05}));
    // 0x6FF and 0x780 lie just outside the range. The byte 0x7F would change the state to
    // pre-operational if one of these frames were taken.
    for (uint32_t cobId : {0x780u, 0x6FFu, 0x585u, 0u}) {
        handler.update(frame(cobId, {0x7F}));
    }
    // Its id is in range but there is no state byte, so the handler has to notice the empty data
    // before reading the first byte.
    CanMessage guarding = frame(0x705, {});
    guarding.isRtrMsg = true;
    EXPECT_NO_THROW(handler.update(guarding));
    EXPECT_EQ(handler.getLastReportedState(), NmtState::Operational);
    // The check looks at the id range alone: it accepts a frame without data, and one whose id is
    // not that of the handler's own node 5.
    EXPECT_TRUE(handler.isNodeGuardingMesssage(frame(0x77F, {})));
    EXPECT_FALSE(handler.isNodeGuardingMesssage(frame(0x780, {})));
}

TEST_F(NmtHandlerTest, CommandsGoOutOnCobIdZeroWithCommandAndNode) {
    // 0x1FF does not fit the command byte; its low byte 0xFF is what goes out.
    for (int32_t command : {128, 1, 2, 129, 130, 3, 0x1FF}) {
        adapter->clearSent();
        EXPECT_FALSE(handler.changeState(NmtCommand(command)).hasError());
        const auto sent = adapter->sentFrames();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].cobId, 0u);
        EXPECT_EQ(sent[0].data, (std::vector<uint8_t>{static_cast<uint8_t>(command & 0xFF), 5}));
        EXPECT_FALSE(sent[0].isRtrMsg || sent[0].isExtendedFrameFormat);
    }
    // Still Unknown after seven commands: only a report from the node sets the state.
    EXPECT_EQ(handler.getLastReportedState(), NmtState::Unknown);
}

TEST_F(NmtHandlerTest, SendFailuresAndAGoneDistributor) {
    adapter->sendResult = ResultVoid(CrvErrorCode::BusUnavailable, "adapter closed");
    EXPECT_EQ(handler.changeState(NmtCommand(1)).getError(), "adapter closed");
    adapter->clearSent();
    // The handler does not keep the distributor alive, so with the fixture's reference gone it has
    // nothing to send through and answers an error instead of throwing.
    distributor.reset();
    const auto result = handler.changeState(NmtCommand(1));
    EXPECT_EQ(result.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(result.getError(), "Unable to lock CAN message distributor");
    EXPECT_TRUE(adapter->sentFrames().empty());
}

TEST(NmtStateUtil, TextsAndValidity) {
    EXPECT_EQ(NmtStateUtil::getStringOfState(NmtState::PreOperational), "Pre-Operational");
    EXPECT_EQ(NmtStateUtil::getStringOfState(NmtState::Unknown), "Unknown");
    // A number without a text throws, so a raw value needs isValidState() first.
    EXPECT_THROW(NmtStateUtil::getStringOfState(static_cast<NmtState>(3)), std::out_of_range);
    for (int32_t v : {0, 4, 5, 127}) {
        EXPECT_TRUE(NmtStateUtil::isValidState(v)) << v;
    }
    for (int32_t v : {-1, 1, 2, 3, 6, 126, 128}) {
        EXPECT_FALSE(NmtStateUtil::isValidState(v)) << v;
    }
}

}  // namespace
}  // namespace crv
