// The KW USB-CAN adapter over a pseudo-terminal whose far end the test plays: the line protocol both ways,
// the command exchange with its numbers, time-outs and answers, the baud-rate commands, and the receive
// thread with garbage, partial lines and a pulled adapter.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <thread>

#include "canopen/src/adapters/kw_can_hw_adapter.hpp"
#include "canopen/tests/adapters/frame_collector.hpp"
#include "canopen/tests/adapters/kw_far_end.hpp"
#include "common/bus_hw_options_default.hpp"
#include "common/logger.hpp"
#include "common/process_end.hpp"
#include "common/tests/process_end_guard.hpp"
#include "modbus/tests/test_clock.hpp"
#include "tests/support/log_capture.hpp"

using crv::BusHardwareId;
using crv::BusHardwareOptions;
using crv::CanMessage;
using crv::CrvErrorCode;
using crv::KwCanHwAdapter;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

CanMessage frame(uint32_t cobId, std::vector<uint8_t> data) {
    CanMessage m;
    m.cobId = cobId;
    m.data = std::move(data);
    return m;
}

BusHardwareOptions baud(std::string const& text) {
    BusHardwareOptions options;
    options.addOption("can adapter baud rate", text);
    return options;
}

class KwAdapter : public testing::Test {
protected:
    // A command waits 200 ms of the framework clock for its answer: 2 s of real time here, which the far
    // end's answer meets however slow the machine.
    void SetUp() override { crv::setFrameworkClock(&slow); }
    void TearDown() override { crv::setFrameworkClock(nullptr); }

    std::unique_ptr<KwCanHwAdapter> makeAdapter(std::string const& port) {
        return std::make_unique<KwCanHwAdapter>(BusHardwareId("VA-DIZ-IZU-1", "CANopen", port, "", "KW"),
                                                cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN));
    }

    void openAdapter(BusHardwareOptions const& options = BusHardwareOptions()) {
        adapter = makeAdapter(far.pty.path);
        adapter->setObserver(collector);
        const auto result = adapter->open(options);
        ASSERT_FALSE(result.hasError()) << result.getError();
    }

    // With the far end paused: sends one frame line after another until the line is full and a send
    // fails (at most 4000; a pseudo-terminal holds some 20 KiB, about 700 lines). The failed send's
    // result, and in `sent` the number of sends made.
    crv::ResultVoid fillTheLine(CanMessage const& message, size_t& sent) {
        crv::ResultVoid failed;
        for (sent = 0; sent < 4000 && !failed.hasError(); ++sent) {
            failed = adapter->sendMessage(message);
        }
        return failed;
    }

    crv::test::SlowClock slow;
    test_support::LogCapture log{cvlog::CORVANE_CANOPEN};
    can_test::KwFarEnd far;
    std::shared_ptr<can_test::FrameCollector> collector = std::make_shared<can_test::FrameCollector>();
    std::unique_ptr<KwCanHwAdapter> adapter;
};

}  // namespace

TEST(KwFrameLine, Encoding) {
    struct Case {
        uint32_t cobId;
        std::vector<uint8_t> data;
        std::string line;
    };
    const Case cases[] = {
        {0x000, {0x01, 0x00}, ":<0 2 1 0 \n"},
        {0x605, {0x40, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}, ":<605 8 40 0 10 0 0 0 0 0 \n"},
        {0x601, {}, ":<601 0 \n"},
        {0x080, {0x0A, 0xA0}, ":<80 2 A A0 \n"},
        {0x1000, {0xFF}, ":<1000 1 FF \n"},
        {0x12345, {}, ":<12345 0 \n"},
        {0x1ABCDEF0, {}, ":<1ABCDEF0 0 \n"},
        {0x01000001, {}, ":<1000001 0 \n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KwCanHwAdapter::buildFrameLine(frame(c.cobId, c.data)), c.line) << std::hex << c.cobId;
    }
}

TEST(KwFrameLine, Decoding) {
    for (const std::string line : {":>585 8 43 0 10 0 92 1 2 0 3E8", ":>585 08 43 00 10 00 92 01 02 00 3e8",
                                   ":>0x585 8 43 0 10 0 92 1 2 0 0x3E8", ":>585 8 43 0 10 0 92 1 2 0 3E8\r"}) {
        const CanMessage m = KwCanHwAdapter::parseFrameLine(line);
        EXPECT_EQ(m.cobId, 0x585u) << line;
        EXPECT_THAT(m.data, ElementsAre(0x43, 0x00, 0x10, 0x00, 0x92, 0x01, 0x02, 0x00)) << line;
        EXPECT_EQ(m.timestamp, 1000u) << line;
        EXPECT_FALSE(m.isRtrMsg || m.isExtendedFrameFormat || m.isSelfSend);
    }
    const CanMessage empty = KwCanHwAdapter::parseFrameLine(":>701 0 FFFFFFFFFFFF");
    EXPECT_TRUE(empty.data.empty());
    EXPECT_EQ(empty.timestamp, 0xFFFFFFFFFFFFu);
    // A byte keeps its low 8 bits, the COB-ID its low 32.
    EXPECT_EQ(KwCanHwAdapter::parseFrameLine(":>123456789 1 1FF 0").data[0], 0xFF);
    EXPECT_EQ(KwCanHwAdapter::parseFrameLine(":>123456789 1 1FF 0").cobId, 0x23456789u);
}

TEST(KwFrameLine, BadLinesAreRefusedWithoutReadingPastTheLine) {
    for (const std::string line : {":>", ":>585", ":>585 ", ":>585 2 1", ":>585 2 1 2", ":>x 0 0", ":>585 2 1 2 ",
                                   ":>585 8"}) {
        EXPECT_THROW(KwCanHwAdapter::parseFrameLine(line), std::invalid_argument) << line;
    }
    EXPECT_THROW(KwCanHwAdapter::parseFrameLine(":>585 9 1 2 3 4 5 6 7 8 9 0"), std::out_of_range);
    EXPECT_THROW(KwCanHwAdapter::parseFrameLine(":>585 FFFFFFFF 0"), std::out_of_range);
    EXPECT_THROW(KwCanHwAdapter::parseFrameLine(":>FFFFFFFFFFFFFFFFFFFF 0 0"), std::out_of_range);
}

TEST_F(KwAdapter, OpenConfiguresTheAdapterFramesFlowBothWaysCloseDeactivates) {
    openAdapter(baud("500k"));
    EXPECT_THAT(far.commands(), ElementsAre("[0] init -1", "[0] set notification 1", "[0] set msg_format 0",
                                            "[0] set timestamp 1", "[0] init 2"));
    EXPECT_TRUE(adapter->isLoadable());

    ASSERT_FALSE(adapter->sendMessage(frame(0x605, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0})).hasError());
    EXPECT_TRUE(far.waitForLine(":<605 8 40 0 10 0 0 0 0 0 "));

    far.send(":>585 8 43 0 10 0 92 1 2 0 3E8\n:>701 1 5 3E9\n");
    const auto frames = collector->waitFor(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].cobId, 0x585u);
    EXPECT_EQ(frames[0].timestamp, 1000u);
    EXPECT_THAT(frames[1].data, ElementsAre(5));

    EXPECT_FALSE(adapter->close().hasError());
    EXPECT_EQ(far.commands().back(), "[0] init -1");
    EXPECT_EQ(serial_test::descriptorsOn(far.pty.path), 1);  // only the test's own descriptor
    const auto refused = adapter->sendMessage(frame(0x605, {}));
    EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(refused.getError(), "Receiving thread exited");
    EXPECT_FALSE(adapter->close().hasError());  // a second close does nothing
}

TEST_F(KwAdapter, BaudRateTexts) {
    const std::pair<std::string, std::string> offered[] = {
        {"1000k", "init 0"}, {"800k", "init 1"}, {"500k", "init 2"}, {"250k", "init 3"}, {"125k", "init 4"},
        {"100k", "init 5"},  {"50k", "init 6"},  {"20k", "init 7"},  {"10k", "init 8"}};
    adapter = makeAdapter(far.pty.path);
    for (auto const& [text, command] : offered) {
        ASSERT_FALSE(adapter->open(baud(text)).hasError()) << text;
        EXPECT_EQ(far.commands().back(), "[0] " + command);
        adapter->close();
    }
    ASSERT_FALSE(adapter->open(BusHardwareOptions()).hasError());
    EXPECT_EQ(far.commands().back(), "[0] init 0");
    adapter->close();

    for (auto const& [text, message] : std::vector<std::pair<std::string, std::string>>{
             {"5k", "Not implemented yet"}, {"1000K", "Invalid baudrate"}, {"", "Invalid baudrate"}}) {
        const size_t before = far.commands().size();
        const auto result = adapter->open(baud(text));
        EXPECT_EQ(result.getErrorCode(), CrvErrorCode::InvalidArguments) << text;
        EXPECT_EQ(result.getError(), message);
        // configured, then deactivated again before open returned
        const auto commands = far.commands();
        ASSERT_EQ(commands.size(), before + 5);
        EXPECT_EQ(commands[before + 3], "[0] set timestamp 1");
        EXPECT_EQ(commands.back(), "[0] init -1");
    }
    EXPECT_EQ(adapter->getTimeoutInMsFromBaudRate(baud("10k")).count(), 46);
}

TEST_F(KwAdapter, UnansweredCommandTimesOutAndLeavesTheAdapterClosed) {
    far.setPolicy([](int, std::string const&) { return std::nullopt; });
    adapter = makeAdapter(far.pty.path);
    const auto result = adapter->open(BusHardwareOptions());
    EXPECT_EQ(result.getErrorCode(), CrvErrorCode::TimeoutError);
    EXPECT_EQ(result.getError(), "Timeout while waiting for a command [0] init -1\n respose");
    EXPECT_EQ(adapter->sendMessage(frame(1, {})).getError(), "Receiving thread exited");
    EXPECT_EQ(serial_test::descriptorsOn(far.pty.path), 1);
    // The unanswered command keeps its number; the next command of the close took the next one.
    EXPECT_THAT(far.commands(), ElementsAre("[0] init -1", "[1] init -1"));
    EXPECT_TRUE(log.contains("Adapter deactivation exception: Timeout while waiting for a command [1] init -1"));
}

TEST_F(KwAdapter, AnswersWithoutOkAreRefused) {
    far.setPolicy([](int n, std::string const& command) -> std::optional<std::string> {
        if (command == "set msg_format 0") return "[" + std::to_string(n) + "] ERROR\n";
        return can_test::KwFarEnd::ok(n, command);
    });
    adapter = makeAdapter(far.pty.path);
    const auto result = adapter->open(BusHardwareOptions());
    EXPECT_EQ(result.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(result.getError(), "Unspected response from the adapter");
    EXPECT_EQ(far.commands().back(), "[0] init -1");
}

TEST_F(KwAdapter, AnswersAreFoundAmongGarbageStrayNumbersAndSplitLines) {
    // Before each answer: noise, a notice, a stray and a late answer, a frame line while the adapter is
    // not yet configured; the answer itself comes in pieces and ends in a carriage return.
    far.setPolicy([this](int n, std::string const&) -> std::optional<std::string> {
        far.send("\x07\xff garbage\n\n:x\nE notice\n[99] OK\n[] OK\n[5\n:>181 1 7 0\n");
        far.send("[" + std::to_string(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return "]  OK\r\n";
    });
    openAdapter();
    EXPECT_EQ(far.commands().size(), 5u);
    EXPECT_EQ(collector->all().size(), 1u);  // the frame line after the fourth answer, none before
    EXPECT_TRUE(log.contains("Async: E notice"));
    EXPECT_TRUE(log.contains("Invalid sequence identifier stoul"));
    EXPECT_TRUE(log.contains("Invalid sequence identifier closing"));

    far.setPolicy(can_test::KwFarEnd::ok);
    collector = std::make_shared<can_test::FrameCollector>();
    adapter->setObserver(collector);
    far.send(":>181 2 1 2 3\n:>181 2 zz\n:>181 9 1 2 3 4 5 6 7 8 9 0\n" + std::string(5000, 'x') + "\n:>182 0 4\n");
    const auto frames = collector->waitFor(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].cobId, 0x181u);
    EXPECT_EQ(frames[1].cobId, 0x182u);
    EXPECT_EQ(log.count("Invalid CAN message: "), 2u);
}

TEST_F(KwAdapter, InputWaitingBeforeOpenIsDiscarded) {
    // The rest of an old line sits in the port before it is opened; kept, it would spoil the first answer.
    const std::string stale = "stale output of an earlier session";
    far.send(stale);
    // Until the terminal has taken it in (bounded: 20 s).
    int waiting = 0;
    for (int i = 0; i < 2000 && waiting < static_cast<int>(stale.size()); ++i) {
        ASSERT_EQ(::ioctl(far.pty.slave, TIOCINQ, &waiting), 0);
        if (waiting < static_cast<int>(stale.size())) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(waiting, static_cast<int>(stale.size()));
    openAdapter();
    EXPECT_EQ(far.commands().size(), 5u);
}

TEST_F(KwAdapter, AnObserverThatThrowsOrVanishesDoesNotStopReceiving) {
    openAdapter();
    collector->throwOnUpdate = true;
    far.send(":>181 0 0\n:>182 0 0\n");
    EXPECT_EQ(collector->waitFor(2).size(), 2u);

    collector.reset();  // the distributor is gone: frames are dropped
    // A line that cannot be read behind the frame: once it is reported, the frame has been dropped
    // (bounded: 20 s).
    far.send(":>183 0 0\n:>1 zz\n");
    for (int i = 0; i < 2000 && log.count("Invalid CAN message: ") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(log.count("Invalid CAN message: "), 1u);
    auto second = std::make_shared<can_test::FrameCollector>();
    adapter->setObserver(second);
    far.send(":>184 0 0\n");
    const auto frames = second->waitFor(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].cobId, 0x184u);
}

TEST_F(KwAdapter, PulledAdapterEndsTheReceiverAndSendsAreRefusedUntilReopened) {
    openAdapter();
    far.unplug();
    CanMessage m = frame(0x601, {1});
    crv::ResultVoid result;
    for (int i = 0; i < 3000; ++i) {  // until the receiver has seen the line go (at least 30 s: against a hang)
        result = adapter->sendMessage(m);
        if (result.getError() == "Receiving thread exited") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(result.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(result.getError(), "Receiving thread exited");
    EXPECT_FALSE(adapter->close().hasError());
    EXPECT_TRUE(log.contains("Adapter deactivation exception: Receiving thread exited."));
}

TEST_F(KwAdapter, MissingPortAndNeverOpened) {
    auto never = makeAdapter(far.pty.path);
    EXPECT_FALSE(never->close().hasError());
    EXPECT_TRUE(far.lines().empty());

    auto missing = makeAdapter("/dev/corvane-no-such-kw-port");
    const auto result = missing->open(BusHardwareOptions());
    EXPECT_EQ(result.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_FALSE(result.getError().empty());
    EXPECT_FALSE(missing->close().hasError());
}

TEST_F(KwAdapter, OpenAgainAfterClose) {
    openAdapter();
    adapter->close();
    ASSERT_FALSE(adapter->open(BusHardwareOptions()).hasError());
    far.send(":>185 0 0\n");
    EXPECT_EQ(collector->waitFor(1).size(), 1u);
    // A second open while open starts afresh instead of losing the running receiver.
    ASSERT_FALSE(adapter->open(baud("250k")).hasError());
    EXPECT_EQ(far.commands().back(), "[0] init 3");
}

TEST_F(KwAdapter, SendersOnSeveralThreadsNeverInterleaveLines) {
    openAdapter();
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < 4; ++t) {
        senders.emplace_back([this, t] {
            for (uint8_t i = 0; i < 25; ++i) adapter->sendMessage(frame(0x600 + t, {i, i, i, i, i, i, i, i}));
        });
    }
    for (auto& s : senders) s.join();
    ASSERT_TRUE(far.waitForLine(":<603 8 18 18 18 18 18 18 18 18 "));
    for (int i = 0; i < 2000 && far.lines().size() < 105; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    size_t frameLines = 0;
    for (auto const& line : far.lines()) {
        if (line.rfind(":<", 0) != 0) continue;
        ++frameLines;
        EXPECT_NO_THROW(KwCanHwAdapter::parseFrameLine(":>" + line.substr(2) + "0")) << line;
    }
    EXPECT_EQ(frameLines, 100u);
}

// An adapter that stops taking bytes: the first frame line that does not fit on the line is a failed
// send, reported by that very send (not a time-out of the answer later), and the line is usable again
// once the adapter reads.
TEST_F(KwAdapter, AShortWriteIsAFailedSend) {
    openAdapter();
    far.paused = true;
    const CanMessage request = frame(0x605, {0x40, 0x41, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00});
    const std::string expected =
        "Unable to send message. Bytes to send " + std::to_string(KwCanHwAdapter::buildFrameLine(request).size()) + ".";
    size_t sent = 0;
    const crv::ResultVoid failed = fillTheLine(request, sent);
    ASSERT_TRUE(failed.hasError()) << "the line never filled";
    EXPECT_GT(sent, 1u);
    EXPECT_EQ(failed.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(failed.getError().rfind(expected + " Remaining bytes ", 0), 0u) << failed.getError();
    EXPECT_TRUE(log.contains(expected));
    far.paused = false;
    EXPECT_FALSE(adapter->close().hasError());
}

// A command line that does not fit on the line fails that command at once with 100 "Unable to send
// command.", instead of waiting out the answer to a line the adapter never got: an open whose command
// does not fit answers so, and a close goes on. The framework clock steps 0.1 ms at every reading, so a
// command that waited out its 200 ms would move it by 200 ms (2,000 readings); a failed send reads it
// not at all.
TEST_F(KwAdapter, AShortCommandLineIsAFailedCommand) {
    crv::test::SteppingClock clock(100);
    crv::setFrameworkClock(&clock);
    struct Restore {
        ~Restore() { crv::setFrameworkClock(nullptr); }
    } restore;
    const CanMessage request = frame(0x605, {0x40, 0x41, 0x60, 0x00});

    // A line of its own whose far end stops reading while it answers "set timestamp 1" and fills the line
    // with frames: the baud-rate command after it does not fit.
    can_test::KwFarEnd hanging;
    std::atomic<bool> filled{false};
    std::atomic<uint64_t> filledAt{0};
    hanging.setPolicy([&](int n, std::string const& command) -> std::optional<std::string> {
        if (command == "set timestamp 1") {
            hanging.paused = true;
            size_t sent = 0;
            filled = fillTheLine(request, sent).hasError();
            filledAt = clock.now.load();
        }
        return can_test::KwFarEnd::ok(n, command);
    });
    adapter = makeAdapter(hanging.pty.path);
    const auto opened = adapter->open(BusHardwareOptions());
    const uint64_t afterFilling = clock.now.load() - filledAt.load();
    ASSERT_TRUE(filled) << "the line never filled";
    EXPECT_EQ(opened.getErrorCode(), CrvErrorCode::BusUnavailable);  // 100
    EXPECT_EQ(opened.getError(), "Unable to send command.");
    EXPECT_LT(afterFilling, 200'000u) << "a command waited out its answer time-out";
    EXPECT_THAT(hanging.commands(), ElementsAre("[0] init -1", "[0] set notification 1", "[0] set msg_format 0",
                                                "[0] set timestamp 1"));
    // The open closed the adapter again; its deactivation did not fit either.
    EXPECT_TRUE(log.contains("Adapter deactivation exception: Unable to send command."));
    EXPECT_EQ(adapter->sendMessage(frame(1, {})).getError(), "Receiving thread exited");

    // Opened, then the line fills with frames: the close's command fails at once and closing goes on.
    openAdapter();
    far.paused = true;
    size_t sent = 0;
    ASSERT_TRUE(fillTheLine(request, sent).hasError()) << "the line never filled";
    const uint64_t beforeClose = clock.now.load();
    EXPECT_FALSE(adapter->close().hasError());
    EXPECT_LT(clock.now.load() - beforeClose, 200'000u) << "the close waited out its answer time-out";
    EXPECT_EQ(log.count("Adapter deactivation exception: Unable to send command."), 2u);
    EXPECT_FALSE(log.contains("Timeout while waiting for a command"));
    EXPECT_EQ(adapter->sendMessage(frame(1, {})).getError(), "Receiving thread exited");
    far.paused = false;
}

// The adapter looks at the end of the process as the last thing before a line leaves: the end, begun as a
// frame is logged on its way out (after every look before the adapter), keeps that frame off the line, and
// the send answers the end's stop. From then on only a frame that leaves at the end (an SDO abort) goes out;
// a close deactivates nothing, and says why. Opened again once the end is taken back, the adapter's commands
// show that the far end has read every line that came before them.
TEST_F(KwAdapter, OnceTheEndHasBegunOnlyAFrameThatLeavesAtTheEndGoesOut) {
    openAdapter();
    const auto before = far.lines().size();
    CanMessage abort = frame(0x605, {0x80, 0x00, 0x2F, 0x03, 0x00, 0x00, 0x00, 0x08});
    abort.leavesAtTheEnd = true;
    {
        crv::test::ProcessEndGuard end;
        log.atLine("Sending message", [&end] { end.begin(); });
        const auto stopped = adapter->sendMessage(frame(0x605, {0x21, 0x00, 0x2F, 0x03, 0x64, 0x00, 0x00, 0x00}));
        log.atLine("", nullptr);
        EXPECT_EQ(stopped.getErrorCode(), CrvErrorCode::OperationAborted) << stopped.getError();
        EXPECT_EQ(stopped.getError(), crv::processEnd::STOPPED_TEXT);
        EXPECT_FALSE(adapter->sendMessage(abort).hasError());
        EXPECT_FALSE(adapter->close().hasError());
        EXPECT_TRUE(log.contains(std::string("Adapter deactivation exception: ") + crv::processEnd::STOPPED_TEXT));
    }
    openAdapter();
    const auto lines = far.lines();
    ASSERT_EQ(lines.size(), before + 6);
    EXPECT_EQ(lines[before], ":<605 8 80 0 2F 3 0 0 0 8 ");
    EXPECT_THAT(lines[before + 1], HasSubstr("] init -1"));  // the reopening's first command
}
