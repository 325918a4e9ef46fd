// The PEAK driver manager, adapter and factory over the test build of the PCAN-Basic library, which the
// loader finds through LD_LIBRARY_PATH (set by CTest). Attached channels: PCAN_USBBUS1 available,
// PCAN_USBBUS2 in use by PCAN-View, PCAN_USBBUS3 occupied, PCAN_USBBUS9 available, and a channel of
// another device type.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "canopen/src/adapters/peak_can_hw_adapter.hpp"
#include "canopen/src/adapters/peak_hardware_factory.hpp"
#include "canopen/src/adapters/peak_linux_manager.hpp"
#include "canopen/tests/adapters/driver_adapter_fixture.hpp"
#include "common/exceptions.hpp"
#include "common/logger.hpp"

using crv::BusHardwareId;
using crv::BusHardwareOptions;
using crv::CanMessage;
using crv::CrvErrorCode;
using crv::PeakCanHwAdapter;
using crv::PeakHardwareFactory;
using crv::PeakLinuxManager;
using can_test::frame;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

const bool environment = [] {
    ::setenv("CORVANE_PCAN_CHANNELS", "81,82:3:5:IPEH-002022,83:2,1289:1:5:IPEH-004022,84:1:4", 1);
    ::unsetenv("CORVANE_CAN_SIM_SOCKET");
    return true;
}();

BusHardwareOptions options(std::string const& busNumber, std::string const& baudRate = "") {
    return can_test::adapterOptions("peak adapter bus number", busNumber, baudRate);
}

class Peak : public can_test::DriverAdapterTest<PeakLinuxManager, PeakCanHwAdapter> {
protected:
    Peak() : DriverAdapterTest(BusHardwareId("PEAK", "CANopen", "IPEH-002021 PCAN_USBBUS1", "", "PEAK")) {}
    void SetUp() override {
        ASSERT_TRUE(environment);
        DriverAdapterTest::SetUp();
    }
};

}  // namespace

TEST_F(Peak, DeviceListHoldsTheUsablePcanUsbChannels) {
    PeakLinuxManager manager(logger);
    EXPECT_THAT(manager.getDeviceList(),
                ElementsAre("IPEH-002021 PCAN_USBBUS1", "IPEH-002022 PCAN_USBBUS2", "IPEH-004022 PCAN_USBBUS9"));
    EXPECT_EQ(standIn->query("open"), "");  // every channel tried was released again

    // A channel whose bit rate cannot adapt, or whose part number cannot be read, is left out.
    standIn->control("SetValue:23 4000 1");
    standIn->control("GetValue:45 4000 1");
    EXPECT_THAT(manager.getDeviceList(), ElementsAre("IPEH-004022 PCAN_USBBUS9"));
    EXPECT_TRUE(log.contains("PCAN-USB: Unable to set adapting bitrate: stand-in status 0x4000"));
    EXPECT_TRUE(log.contains("PCAN-USB: Retrieving device part number failed: stand-in status 0x4000"));
    EXPECT_EQ(standIn->query("open"), "");

    // A failing attached-channel query gives an empty list without a log line.
    standIn->control("GetValue:42 4000 1");
    EXPECT_TRUE(manager.getDeviceList().empty());
}

TEST_F(Peak, ChannelNames) {
    PeakLinuxManager manager(logger);
    const std::pair<uint16_t, std::string> names[] = {{81, "PCAN_USBBUS1"},   {88, "PCAN_USBBUS8"},
                                                      {1289, "PCAN_USBBUS9"}, {1296, "PCAN_USBBUS16"},
                                                      {89, "UNKNOWN"},        {0x50A - 0x0A, "UNKNOWN"},
                                                      {0, "UNKNOWN"}};
    for (auto const& [word, name] : names) EXPECT_EQ(manager.convertChannelWordToUSBString(word), name) << word;
}

TEST_F(Peak, BusNumberOptionChoosesTheChannel) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "81 "}, {"abc", "81 "}, {"1289", "1289 "}, {"81xyz", "81 "}, {"65617", "81 "}, {" +82", "82 "}};
    for (auto const& [text, open] : cases) {
        const auto result = adapter->open(options(text));
        ASSERT_FALSE(result.hasError()) << text << ": " << result.getError();
        EXPECT_EQ(standIn->query("open"), open) << text;
        EXPECT_FALSE(adapter->close().hasError());
        EXPECT_EQ(standIn->query("open"), "");
    }
    const auto result = adapter->open(options("99999999999"));
    EXPECT_EQ(result.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(result.getError(), "stoi");
}

TEST_F(Peak, BaudRateTextsAndDriverRefusals) {
    for (const std::string text : {"5k", "1000K", "500 k"}) {
        const auto result = adapter->open(options("", text));
        EXPECT_EQ(result.getErrorCode(), CrvErrorCode::InvalidArguments);
        EXPECT_EQ(result.getError(), "The given baud rate " + text + " is not legitimate");
    }
    EXPECT_EQ(standIn->query("open"), "");

    standIn->control("Initialize:81 1400 1");
    const auto refused = adapter->open(options(""));
    EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(refused.getError(),
              "The hardware \"IPEH-002021 PCAN_USBBUS1\" is not set or available, the error was 0x00001400.");
    EXPECT_TRUE(log.contains("PCAN-USB: CAN initialization failed: stand-in status 0x1400"));
    EXPECT_EQ(adapter->sendMessage(frame(1, {})).getError(), "Receiving thread exited");

    // A channel at an adapted bit rate counts as connected.
    standIn->control("Caution:81 0 1");
    standIn->control("BusSpeed 0 1 250000");
    ASSERT_FALSE(adapter->open(options("")).hasError());
    EXPECT_TRUE(log.contains("PCAN-USB: Channel 'PCAN_USBBUS1' successfully connected. Bitrate adapted to 250 kBit/s"));
    adapter->close();

    // A parameter switch that fails is only a warning.
    standIn->control("SetValue:44 4000 1");
    ASSERT_FALSE(adapter->open(options("")).hasError());
    EXPECT_TRUE(log.contains("PCAN-USB: Setting echo frames failed for channel 'PCAN_USBBUS1': stand-in status 0x4000"));
}

TEST_F(Peak, ReceivedFramesReachTheObserverInOrder) {
    ASSERT_FALSE(adapter->open(options("")).hasError());
    standIn->control("rx 0 181 0102 1000 1");
    standIn->control("rx 1 182 - 5 0");
    standIn->control("rx 2 1ABCDEF0 0102030405060708 6 0");
    standIn->control("rx 64 183 01 7 0");   // error frame: dropped silently
    standIn->control("rx 128 184 - 8 0");   // status: dropped with a line
    standIn->control("rx 3 185 - 9 0");     // extended remote request: not a known type
    standIn->control("rx 34 186 - 9 0");    // extended echo: not a known type
    standIn->control("rx 32 187 0A 10 0");  // echo of a frame this channel sent
    const auto frames = collector->waitFor(4);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].cobId, 0x181u);
    EXPECT_THAT(frames[0].data, ElementsAre(1, 2));
    EXPECT_EQ(frames[0].timestamp, 1000u + (1ull << 32));
    EXPECT_TRUE(frames[1].isRtrMsg);
    EXPECT_TRUE(frames[2].isExtendedFrameFormat);
    EXPECT_EQ(frames[2].data.size(), 8u);
    EXPECT_TRUE(frames[3].isSelfSend);
    EXPECT_EQ(frames[3].cobId, 0x187u);
    EXPECT_TRUE(log.contains("PCAN-USB: Received status message 0x00000184, ignoring"));
    EXPECT_TRUE(log.contains("Unknown message type 3..."));
    EXPECT_TRUE(log.contains("Unknown message type 34..."));

    // Frames keep coming after the observer threw, and vanish without error once it is gone.
    collector->throwOnUpdate = true;
    standIn->control("rx 0 188 - 11 0");
    standIn->control("rx 0 189 - 12 0");
    EXPECT_EQ(collector->waitFor(6).size(), 6u);
    collector.reset();
    standIn->control("rx 0 18A - 13 0");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(adapter->close().hasError());
}

TEST_F(Peak, SentFramesAndWriteFailures) {
    ASSERT_FALSE(adapter->open(options("")).hasError());
    CanMessage extended = frame(0x1234567, {1, 2, 3});
    extended.isExtendedFrameFormat = true;
    CanMessage remote = frame(0x601, {});
    remote.isRtrMsg = true;
    ASSERT_FALSE(adapter->sendMessage(extended).hasError());
    ASSERT_FALSE(adapter->sendMessage(remote).hasError());
    EXPECT_EQ(standIn->query("written"), "1234567 2 010203\n601 0 \n");

    // A queue that stays full: the frame never left, and the send says so.
    standIn->control("Write 80 100");
    const auto full = adapter->sendMessage(frame(0x602, {1}));
    EXPECT_EQ(full.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(full.getError(), "Unable to send a message, the transmit queue stayed full after 100 attempts");
    EXPECT_EQ(log.count("PCAN-USB: TX message queue full, waiting for 1 ms"), 100u);
    EXPECT_TRUE(log.contains("PCAN-USB: TX message queue full, waiting for 100 ms didn't help. Aborting!"));
    EXPECT_EQ(standIn->query("written"), "");

    standIn->control("Write 10 1");
    const auto failed = adapter->sendMessage(frame(0x603, {1}));
    EXPECT_EQ(failed.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(failed.getError(), "Unable to send a message, error is: 0x00000010 !");

    adapter->close();
    EXPECT_EQ(adapter->sendMessage(frame(0x604, {})).getError(), "Receiving thread exited");
}

TEST_F(Peak, TheEndIsLookedAtBeforeEveryAttemptToWrite) {
    ASSERT_FALSE(adapter->open(options("")).hasError());
    expectTheEndStopsTheNextAttempt("Write 80 1", "PCAN-USB: TX message queue full, waiting for 1 ms",
                                    "605 0 80002f0300000008\n");
    EXPECT_FALSE(adapter->close().hasError());
}

TEST_F(Peak, ReadErrorsEndTheReceiverButBusOffOnlyPauses) {
    ASSERT_FALSE(adapter->open(options("")).hasError());
    standIn->control("Read 10 1");  // bus-off: the batch is dropped, reading goes on
    standIn->control("rx 0 181 - 1 0");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    standIn->control("rx 0 182 - 2 0");
    auto frames = collector->waitFor(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].cobId, 0x182u);
    EXPECT_FALSE(adapter->sendMessage(frame(0x601, {})).hasError());

    standIn->control("Read 4 1");
    standIn->control("rx 0 183 - 3 0");
    EXPECT_EQ(sendUntilRefused().getError(), "Receiving thread exited");
    EXPECT_TRUE(log.contains("PCAN-USB: Error during CAN read for channel 'PCAN_USBBUS1': stand-in status 0x4"));
    EXPECT_FALSE(adapter->close().hasError());
    EXPECT_EQ(standIn->query("open"), "");
}

TEST_F(Peak, ReceiveEventThatCannotBeRegistered) {
    standIn->control("GetValue:3 4000 1");
    ASSERT_FALSE(adapter->open(options("")).hasError());
    EXPECT_EQ(sendUntilRefused().getError(), "Receiving thread exited");
    EXPECT_TRUE(log.contains("PCAN-USB: Could not register receive event for channel 'PCAN_USBBUS1'"));
}

// A process with many open files gets its receive event above the 1024 descriptors that a select set
// holds: the receiver still waits on it, so frames come in and sends go out.
TEST_F(Peak, ReceiveEventAboveTheSelectRange) {
    constexpr int floor = 1500;
    struct rlimit files {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur <= static_cast<rlim_t>(floor)) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    ASSERT_GT(files.rlim_cur, static_cast<rlim_t>(floor)) << "the process may not hold that many descriptors";
    standIn->control("eventfloor " + std::to_string(floor));
    ASSERT_FALSE(adapter->open(options("")).hasError());
    ASSERT_GE(std::stoi(standIn->query("events")), floor);
    standIn->control("rx 0 181 0102 1 0");
    const auto frames = collector->waitFor(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].cobId, 0x181u);
    EXPECT_FALSE(adapter->sendMessage(frame(0x601, {1})).hasError());
    EXPECT_FALSE(log.contains("Could not register receive event"));
    EXPECT_FALSE(adapter->close().hasError());
}

TEST_F(Peak, ManagerClosingAndSwitchesWithoutAChannel) {
    PeakLinuxManager manager(logger);
    EXPECT_EQ(manager.allowEchoFrames(true), 0x1C00u);
    EXPECT_TRUE(log.contains("PCAN-USB: Channel not available!"));
    ASSERT_EQ(manager.openPeakDevice(82, "250k"), 0u);
    manager.closePeakDevice();
    manager.closePeakDevice();
    EXPECT_EQ(log.count("PCAN-USB: No open Peak device found"), 1u);
    EXPECT_THROW(manager.openPeakDevice(82, "5k"), crv::InvalidArgumentException);
}

TEST_F(Peak, FactoryListsWhatOpensAndNothingWhenChannelOneIsRefused) {
    PeakHardwareFactory factory(logger);
    EXPECT_EQ(factory.getBusHardware(), "PEAK");
    const auto ids = factory.getHardwareIds();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0].getName(), "PEAK (IPEH-002021 PCAN_USBBUS1)");
    EXPECT_EQ(ids[0].getHardwareSpecifier(), "IPEH-002021 PCAN_USBBUS1");
    EXPECT_EQ(ids[0].getExtraHardwareSpecifier(), "");
    EXPECT_EQ(ids[0].getProtocol(), "CANopen");
    EXPECT_EQ(ids[2].getName(), "PEAK (IPEH-004022 PCAN_USBBUS9)");
    EXPECT_EQ(standIn->query("open"), "");

    // Each listed channel is tried by opening that channel itself at 1000 kbit/s: a channel that refuses
    // (in use by another program) leaves only itself out.
    struct Refused {
        const char* fault;
        const char* left;  // the other channel besides PCAN_USBBUS9
    };
    for (const Refused& c : {Refused{"Initialize:81 1400 2", "PEAK (IPEH-002022 PCAN_USBBUS2)"},
                             Refused{"Initialize:82 1400 2", "PEAK (IPEH-002021 PCAN_USBBUS1)"}}) {
        standIn->control(c.fault);
        const auto left = factory.getHardwareIds();
        ASSERT_EQ(left.size(), 2u) << c.fault;
        EXPECT_EQ(left[0].getName(), c.left);
        EXPECT_EQ(left[1].getName(), "PEAK (IPEH-004022 PCAN_USBBUS9)");
        standIn->control("clear");
    }
    EXPECT_EQ(standIn->query("open"), "");

    EXPECT_NE(factory.createBusHardware(ids[1]), nullptr);
    EXPECT_EQ(standIn->query("open"), "");
}

// The observer sees the first frames of a long burst while the rest still waits in the driver: one round
// takes at most MAX_FRAMES_PER_ROUND frames, and the frames after it all come, in order.
TEST_F(Peak, ALongBurstIsDeliveredInRoundsWithoutLoss) {
    class QueueWatcher : public can_test::FrameCollector {
    public:
        explicit QueueWatcher(can_test::StandIn const& standIn) : standIn(standIn) {}
        void update(CanMessage const& message) override {
            if (!watched.exchange(true)) waitingAtFirst = std::stoul(standIn.query("queued"));
            FrameCollector::update(message);
        }
        can_test::StandIn const& standIn;
        std::atomic<bool> watched{false};
        std::atomic<size_t> waitingAtFirst{0};
    };
    auto watcher = std::make_shared<QueueWatcher>(*standIn);
    adapter->setObserver(watcher);
    ASSERT_FALSE(adapter->open(options("")).hasError());
    constexpr unsigned BURST = 1000;
    standIn->control("rxburst " + std::to_string(BURST) + " 181");
    const auto frames = watcher->waitFor(BURST);
    ASSERT_EQ(frames.size(), BURST);
    for (unsigned k = 0; k < BURST; ++k) {
        ASSERT_EQ(frames[k].data, (std::vector<uint8_t>{static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8)})) << k;
    }
    EXPECT_EQ(watcher->waitingAtFirst.load(), BURST - PeakLinuxManager::MAX_FRAMES_PER_ROUND);
    EXPECT_FALSE(adapter->close().hasError());
}

// The process ends with the channel open, its receive thread running and a sender busy: once the gate of
// the library has closed (what the exit handler does before the library's state is destroyed), nothing
// calls the library any more. The receive thread ends without reading what comes, a frame fails as it
// fails once that thread has ended, listing finds nothing, and closing leaves the channel to the process's
// end.
TEST_F(Peak, NothingCallsTheLibraryOnceTheProcessEnds) {
    crv::DriverExitGate gate;
    PeakLinuxManager manager(logger, gate);
    manager.observer.set(collector);
    ASSERT_EQ(manager.openPeakDevice(81, "500k"), 0u);
    manager.startThread();
    manager.transmitSingleMessage(frame(0x601, {1}), 1);
    EXPECT_EQ(standIn->query("written"), "601 0 01\n");
    standIn->control("rx 0 181 - 1 0");
    ASSERT_EQ(collector->waitFor(2).size(), 2u);  // the echo of the frame sent and the frame received

    ASSERT_TRUE(gate.close(crv::DriverExitGate::EXIT_WAIT_USEC));
    standIn->control("rx 0 182 - 2 0");
    // The thread sees the end at its next wake-up (the frame) or wait (50 ms).
    for (int i = 0; i < 3000 && !manager.stopFlag; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(manager.stopFlag);
    manager.stopThread();
    EXPECT_EQ(standIn->query("queued"), "1");
    EXPECT_EQ(collector->all().size(), 2u);

    try {
        manager.transmitSingleMessage(frame(0x602, {2}), 1);
        ADD_FAILURE() << "a frame was sent after the end";
    } catch (crv::OstrelException const& e) {
        EXPECT_EQ(e.getErrorCode(), CrvErrorCode::BusUnavailable);
        EXPECT_STREQ(e.what(), "Receiving thread exited");
    }
    EXPECT_EQ(standIn->query("written"), "");
    EXPECT_TRUE(manager.getDeviceList().empty());
    manager.closePeakDevice();
    EXPECT_EQ(standIn->query("open"), "81 ");

    // The stand-in's channel is released for the tests after this one.
    EXPECT_EQ(PeakLinuxManager::pfnCAN_Uninitialize(81), 0u);
}

// What the exit handler waits for: a call inside the library holds the gate's closing until it returns,
// and no call enters once the gate is closed.
TEST(DriverExitGate, ClosingWaitsForTheCallsInsideAndRefusesNewOnes) {
    crv::DriverExitGate gate;
    auto inside = std::make_unique<crv::DriverExitGate::Pass>(gate);
    ASSERT_TRUE(*inside);
    {
        const crv::DriverExitGate::Pass nested(gate);
        EXPECT_TRUE(nested);
    }
    EXPECT_FALSE(gate.close(0));  // one call is still inside
    EXPECT_TRUE(gate.isClosed());
    EXPECT_FALSE(static_cast<bool>(crv::DriverExitGate::Pass(gate)));

    std::atomic<bool> empty{false};
    std::thread closer([&] { empty = gate.close(crv::DriverExitGate::EXIT_WAIT_USEC); });
    inside.reset();  // the call returns
    closer.join();
    EXPECT_TRUE(empty);
    EXPECT_FALSE(static_cast<bool>(crv::DriverExitGate::Pass(gate)));
}
