// The CAN bus hardware over an in-process adapter and nodes: opening with the baud rate's time-outs,
// connecting nodes, NMT device and bus states, the scan of node ids, object access, and many readers
// while frames arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "canopen/src/can_bus_hardware.hpp"
#include "canopen/tests/support/fake_can_adapter.hpp"
#include "canopen/tests/support/fake_canopen_node.hpp"
#include "common/bus_hardware_id.hpp"
#include "common/exceptions.hpp"
#include "common/process_end.hpp"
#include "common/tests/process_end_guard.hpp"
#include "plugin-framework/bootloader_command_block.hpp"
#include "plugin-framework/framework_clock.hpp"
#include "plugin-framework/protocol_constants.hpp"

namespace crv {
namespace {

using test::FakeCanAdapter;
using test::FakeCanopenNetwork;
using test::FakeCanopenNode;
using Bytes = std::vector<uint8_t>;

// An adapter whose per-frame time can be set, so that a scan's silent node ids cost little real time.
class TimedAdapter : public FakeCanAdapter {
public:
    std::chrono::milliseconds getTimeoutInMsFromBaudRate(BusHardwareOptions const& options) override {
        return frameTime ? *frameTime : FakeCanAdapter::getTimeoutInMsFromBaudRate(options);
    }
    std::optional<std::chrono::milliseconds> frameTime;
};

// The framework's clock during these tests: a sleep lets the adapter deliver what is queued and records
// the wait instead of waiting. Each reading moves it on by a millisecond, except while a frame is on its
// way to the observer: an exchange cannot run out of time before the answer it waits for has been
// delivered, however slowly the adapter's receive thread runs, while a silent node's time-out passes fast.
class DrainingClock : public IFrameworkClock {
public:
    explicit DrainingClock(FakeCanAdapter& adapter) : adapter(adapter) {}
    uint64_t getRelativeTimeAsUsec() override { return adapter.idle() ? now += 1000 : now.load(); }
    void sleepUsec(uint64_t usec) override {
        std::lock_guard<std::mutex> lock(mutex);
        sleeps.push_back(usec / 1000);
        if (drainOnSleep) {
            adapter.drain();
        }
    }
    std::vector<uint64_t> slept() {
        std::lock_guard<std::mutex> lock(mutex);
        return sleeps;
    }
    std::atomic<bool> drainOnSleep{true};

private:
    FakeCanAdapter& adapter;
    std::atomic<uint64_t> now{0};
    std::mutex mutex;
    std::vector<uint64_t> sleeps;
};

class ScanRecorder : public CrvScanBusCallback {
public:
    ResultVoid callback(BusScanInfo info, const std::vector<DeviceId>& found, int32_t data) override {
        if (info == BusScanInfo::Progress) {
            progress.push_back(data);
            if (refuseAt && progress.size() == *refuseAt) {
                return ResultVoid(CrvErrorCode::GeneralError, 77, "stop it");
            }
        }
        if (info == BusScanInfo::FoundDevice) {
            reported.push_back(found.back().getDeviceId());
        }
        return ResultVoid();
    }
    std::vector<int32_t> progress;
    std::vector<unsigned> reported;
    std::optional<std::size_t> refuseAt;
};

class CanBusHardwareTest : public ::testing::Test {
protected:
    void SetUp() override {
        setFrameworkClock(&clock);
        adapter->setResponder([this](CanMessage const& request) { return network.answer(request); });
    }
    void TearDown() override { setFrameworkClock(nullptr); }

    ResultVoid open(std::string const& rate = "1000k") {
        BusHardwareOptions options;
        options.addOption("can adapter baud rate", rate);
        return bus->openBus(options);
    }
    DeviceDescriptor device(unsigned node) { return DeviceDescriptor(DeviceId(id, node, "", {}, "")); }
    // A node with the objects the framework reads when it connects.
    std::shared_ptr<FakeCanopenNode> addDrive(uint8_t nodeId) {
        auto node = network.add(nodeId);
        node->set(0x1000, 0, {0x92, 0x01, 0x02, 0x00});
        node->set(0x1018, 1, {0x0C, 0x02, 0x00, 0x00});
        node->set(0x1018, 2, {0x01, 0x00, 0x10, 0x00});
        const std::string name = "Drive " + std::to_string(nodeId);
        node->set(0x1008, 0, Bytes(name.begin(), name.end()));
        return node;
    }

    BusHardwareId id{BUS_HARDWARE_ID_KW_USB_CAN, BUS_HARDWARE_ID_PROTOCOL_CANOPEN, "/dev/ttyACM7", "", "KW"};
    std::shared_ptr<TimedAdapter> adapter = std::make_shared<TimedAdapter>();
    DrainingClock clock{*adapter};
    FakeCanopenNetwork network;
    std::shared_ptr<CanBusHardware> bus = std::make_shared<CanBusHardware>(id, adapter);
};

TEST_F(CanBusHardwareTest, OpeningTakesTheTimeOutsFromTheBaudRate) {
    EXPECT_EQ(bus->getBusHardwareId().toString(), id.toString());
    adapter->loadable = false;
    const auto refused = open();
    EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(refused.getError(), "The hardware adapter is not loadable (usually driver is missing)");
    EXPECT_FALSE(adapter->hasObserver());
    EXPECT_TRUE(adapter->openedWith.empty());
    EXPECT_EQ(bus->getBaudRateTimeout(), 1);
    EXPECT_EQ(bus->getSdoAdditionalTimeout(), 300);
    EXPECT_EQ(bus->getNmtSettleTime(), 10);

    adapter->loadable = true;
    adapter->openResult = ResultVoid(CrvErrorCode::BusUnavailable, "no such port");
    EXPECT_EQ(open("125k").getError(), "no such port");
    EXPECT_EQ(bus->getSdoAdditionalTimeout(), 303);
    EXPECT_EQ(bus->getNmtSettleTime(), 303);
    EXPECT_TRUE(adapter->hasObserver());

    adapter->openResult = ResultVoid();
    EXPECT_FALSE(open().hasError());
    EXPECT_EQ(bus->getBaudRateTimeout(), 2);
    EXPECT_EQ(bus->getSdoAdditionalTimeout(), 302);
    adapter->closeResult = ResultVoid(CrvErrorCode::CommunicationError, "gone");
    EXPECT_EQ(bus->closeBus().getError(), "gone");
}

TEST_F(CanBusHardwareTest, ConnectingRegistersBothHandlersAndClosingRemovesThem) {
    ASSERT_FALSE(open().hasError());
    auto node = addDrive(5);
    auto descriptor = device(5);
    ASSERT_FALSE(bus->connectDevice(descriptor).hasError());
    EXPECT_EQ(bus->readNumber(descriptor, OdIndex(0x1018, 2)).getResult(), 0x100001);

    // Both handlers listen: a heartbeat and an SDO answer reach them.
    adapter->receive(test::frame(0x705, {0x05}));
    ASSERT_TRUE(adapter->drain());
    EXPECT_EQ(bus->getDeviceState(descriptor).getResult(), "OPERATIONAL");

    bus->closeDeviceConnection(descriptor);
    const auto gone = bus->readNumber(descriptor, OdIndex(0x1000, 0));
    EXPECT_EQ(gone.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(gone.getError(), "Could not get Sdo Handler from device Id " + descriptor.id.toString());
    EXPECT_EQ(bus->getDeviceState(descriptor).getErrorCode(), CrvErrorCode::GeneralError);

    for (unsigned bad : {0u, 128u}) {
        auto wrong = device(bad);
        try {
            bus->openDeviceConnection(wrong);
            FAIL() << bad;
        } catch (const InvalidArgumentException& e) {
            EXPECT_EQ(std::string(e.what()), "Given node id " + std::to_string(bad) + " is out of range 1-127 (inc).");
        }
    }
    EXPECT_TRUE(bus->getDeviceState(descriptor).hasError());
}

TEST_F(CanBusHardwareTest, ObjectAccessThroughTheNodesSdoClient) {
    ASSERT_FALSE(open().hasError());
    auto node = addDrive(9);
    auto descriptor = device(9);
    ASSERT_FALSE(bus->openDeviceConnection(descriptor).hasError());

    EXPECT_FALSE(bus->writeNumber(descriptor, -1, OdIndex(0x6040, 0), 16).hasError());
    EXPECT_EQ(node->get(0x6040, 0), (Bytes{0xFF, 0xFF}));
    EXPECT_FALSE(bus->writeNumber(descriptor, 0x12345678, OdIndex(0x607A, 0), 32).hasError());
    EXPECT_EQ(node->get(0x607A, 0), (Bytes{0x78, 0x56, 0x34, 0x12}));
    EXPECT_FALSE(bus->writeNumber(descriptor, 0x1FF, OdIndex(0x6060, 0), 8).hasError());
    EXPECT_EQ(node->get(0x6060, 0), (Bytes{0xFF}));

    struct Bad {
        uint32_t bits;
        std::string text;
    };
    for (const auto& bad : {Bad{12, "Cannot convert following bit length as MessageLength enum: 12"},
                            Bad{64, "Cannot convert following byte length as MessageLength enum: 8"},
                            Bad{0, "Cannot convert following byte length as MessageLength enum: 0"}}) {
        adapter->clearSent();
        try {
            bus->writeNumber(descriptor, 1, OdIndex(0x6040, 0), bad.bits);
            FAIL() << bad.bits;
        } catch (const InvalidArgumentException& e) {
            EXPECT_EQ(std::string(e.what()), bad.text);
        }
        EXPECT_TRUE(adapter->sentFrames().empty());
    }

    EXPECT_FALSE(bus->writeBytes(descriptor, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}, OdIndex(0x2F00, 1)).hasError());
    EXPECT_EQ(bus->readBytes(descriptor, OdIndex(0x2F00, 1)).getResult(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(bus->readString(descriptor, OdIndex(0x1008, 0)).getResult(), "Drive 9");
    node->abortCodes[{0x6040, 0}] = 0x06010002;
    const auto aborted = bus->writeNumber(descriptor, 1, OdIndex(0x6040, 0), 16);
    EXPECT_EQ(aborted.getErrorCode(), CrvErrorCode::ODInvalidAccess);
    EXPECT_EQ(aborted.getExErrorCode(), 0x06010002u);
}

TEST_F(CanBusHardwareTest, BroadcastStatesGoStraightToTheAdapter) {
    ASSERT_FALSE(open().hasError());
    EXPECT_FALSE(bus->setBusState("START").hasError());
    auto sent = adapter->sentFrames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cobId, 0u);
    EXPECT_EQ(sent[0].data, (Bytes{0x01, 0x00}));
    EXPECT_FALSE(sent[0].isSelfSend);
    EXPECT_TRUE(clock.slept().empty());

    const std::pair<std::string, uint8_t> commands[] = {
        {"STOP", 2}, {"PRE_OPERATIONAL", 128}, {"RESET", 129}, {"RESET_COMMUNICATION", 130}};
    for (const auto& [text, command] : commands) {
        adapter->clearSent();
        EXPECT_FALSE(bus->setBusState(text).hasError());
        EXPECT_EQ(adapter->sentFrames().at(0).data, (Bytes{command, 0x00}));
    }
    adapter->clearSent();
    auto all = device(0);
    const auto wrong = bus->setDeviceState(all, "start");
    EXPECT_EQ(wrong.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(wrong.getError(), "Invalid state request: start");
    EXPECT_TRUE(adapter->sentFrames().empty());

    adapter->sendResult = ResultVoid(CrvErrorCode::CommunicationError, "bus off");
    EXPECT_EQ(bus->setBusState("STOP").getError(), "bus off");
}

TEST_F(CanBusHardwareTest, DeviceStatesCompareTheNodesReportAfterTheSettleTime) {
    ASSERT_FALSE(open().hasError());
    auto node = addDrive(5);
    auto descriptor = device(5);

    auto missing = device(6);
    const auto unknownNode = bus->setDeviceState(missing, "no such state");
    EXPECT_EQ(unknownNode.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(unknownNode.getError(), "Could not get Nmt Handler from device id: " + missing.id.toString());

    ASSERT_FALSE(bus->openDeviceConnection(descriptor).hasError());
    EXPECT_EQ(bus->getDeviceState(descriptor).getResult(), "UNKNOWN");
    EXPECT_EQ(bus->setDeviceState(descriptor, "start").getErrorCode(), CrvErrorCode::InvalidArguments);

    EXPECT_FALSE(bus->setDeviceState(descriptor, "PRE_OPERATIONAL").hasError());
    EXPECT_EQ(clock.slept(), std::vector<uint64_t>{302});
    EXPECT_EQ(bus->getDeviceState(descriptor).getResult(), "PRE_OPERATIONAL");
    EXPECT_FALSE(bus->setDeviceState(descriptor, "START").hasError());
    EXPECT_EQ(bus->getDeviceState(descriptor).getResult(), "OPERATIONAL");

    // Stop and the resets answer by what the node shows: STOPPED, or a boot-up frame after the command.
    adapter->clearSent();
    const auto stop = bus->setDeviceState(descriptor, "STOP");
    EXPECT_FALSE(stop.hasError()) << stop.getError();
    EXPECT_EQ(adapter->sentFrames().at(0).data, (Bytes{0x02, 0x05}));
    EXPECT_EQ(bus->getDeviceState(descriptor).getResult(), "STOPPED");
    for (const char* reset : {"RESET", "RESET_COMMUNICATION"}) {
        const auto obeyed = bus->setDeviceState(descriptor, reset);
        EXPECT_FALSE(obeyed.hasError()) << reset << ": " << obeyed.getError();
        EXPECT_EQ(bus->getDeviceState(descriptor).getResult(), "PRE_OPERATIONAL") << reset;
    }
    // Silent, the node leaves each of them an error that names what was not seen; an old boot-up does
    // not count for a new reset.
    node->reportsState = false;
    struct Silent {
        const char* state;
        const char* error;
    };
    for (const Silent& c : {Silent{"STOP", "State is not correct, should be 4 but is 127"},
                            Silent{"RESET", "No boot-up frame of the node seen within 302 ms after the reset"},
                            Silent{"RESET_COMMUNICATION",
                                   "No boot-up frame of the node seen within 302 ms after the communication reset"}}) {
        const auto ignored = bus->setDeviceState(descriptor, c.state);
        EXPECT_EQ(ignored.getErrorCode(), CrvErrorCode::CommunicationError) << c.state;
        EXPECT_EQ(ignored.getError(), c.error);
    }
    node->reportsState = true;

    node->reportsState = false;
    adapter->receive(test::frame(0x705, {0x05}));
    const auto stuck = bus->setDeviceState(descriptor, "PRE_OPERATIONAL");
    EXPECT_EQ(stuck.getErrorCode(), CrvErrorCode::CommunicationError);
    EXPECT_EQ(stuck.getError(), "State is not correct, should be 127 but is 5");

    // A boot-up frame, then an invalid report that the receive thread survives.
    adapter->receive(test::frame(0x705, {0x00}));
    adapter->receive(test::frame(0x705, {0x01}));
    ASSERT_TRUE(adapter->drain());
    EXPECT_EQ(bus->getDeviceState(descriptor).getResult(), "INITIALIZATION");
    EXPECT_EQ(adapter->deliveryFailures(), 1);

    node->reportsState = true;
    EXPECT_TRUE(bus->bootDevice(descriptor.id));
    node->reportsState = false;
    adapter->receive(test::frame(0x705, {0x04}));
    EXPECT_FALSE(bus->bootDevice(descriptor.id));
    EXPECT_THROW(bus->getNmtHandlerbyDeviceId(descriptor.id), ProtocolException);
}

// The end of the process cuts the NMT settle short: a state change whose settle the end interrupts answers
// the end's error, as the node's state was not seen; once the end is taken back the same change succeeds.
TEST_F(CanBusHardwareTest, TheEndOfTheProcessStopsTheNmtSettle) {
    class EndingClock : public DrainingClock {
    public:
        using DrainingClock::DrainingClock;
        void sleepUsec(uint64_t usec) override {
            DrainingClock::sleepUsec(usec);
            if (endInSleep) processEnd::begin();
        }
        bool endInSleep = true;
    } ending{*adapter};
    test::ProcessEndGuard end;
    setFrameworkClock(&ending);
    ASSERT_FALSE(open().hasError());
    addDrive(5);
    auto descriptor = device(5);
    ASSERT_FALSE(bus->openDeviceConnection(descriptor).hasError());

    for (const char* state : {"PRE_OPERATIONAL", "RESET"}) {
        const auto stopped = bus->setDeviceState(descriptor, state);
        EXPECT_EQ(stopped.getErrorCode(), CrvErrorCode::OperationAborted) << state;
        EXPECT_EQ(stopped.getError(), processEnd::STOPPED_TEXT) << state;
        processEnd::resetForTest();
    }
    ending.endInSleep = false;
    EXPECT_FALSE(bus->setDeviceState(descriptor, "PRE_OPERATIONAL").hasError());
    EXPECT_EQ(bus->getDeviceState(descriptor).getResult(), "PRE_OPERATIONAL");
}

// A firmware upload reads the drive's identity, first before it begins and again when it connects after the
// reboot into the bootloader (this node stays in its firmware). The end of the process met in one of the
// reads of the bootloader's information (0x4040 to 0x4042), either time, is the upload's answer: no next
// read, no further step of the activation, and no frame after the one the end met but the abort of its own
// transfer.
TEST_F(CanBusHardwareTest, AnUploadThatTheEndMeetsInTheBootloaderInformationAnswersTheStop) {
    ASSERT_FALSE(open().hasError());
    auto node = addDrive(5);
    node->set(0x4042, 1, {0x02, 0x00, 0x04, 0x00});  // bootloader 4.2: an upload by blocks
    node->set(0x4042, 2, {0x04, 0x00, 0x00, 0x00});
    node->set(0x4042, 3, {0x42, 0x00, 0x00, 0x00});
    node->set(0x4040, 0, Bytes{'S', 'N', '-', '1'});
    node->set(0x4041, 0, Bytes(12, 0xA5));
    node->set(0x1F51, 1, {0x00});                    // takes the start of the bootloader
    node->set(0x2800, 1, {0x00, 0x00, 0x00, 0x00});  // and the reboot word
    auto five = device(5);
    ASSERT_FALSE(bus->connectDevice(five).hasError());
    using Version = BootloaderCommandBlock::ProtocolVersion;
    Bytes image = BootloaderCommandBlock(protocol::BL_CMD_IMAGE_PRODUCT_CODE, Version::V0200, Bytes{0x00, 0x10, 0x00, 0x01})
                      .getContent();
    const Bytes erase = BootloaderCommandBlock(protocol::BL_CMD_ERASE_SECTOR, Version::V0200, Bytes(16, 0)).getContent();
    image.insert(image.end(), erase.begin(), erase.end());

    struct Read {
        uint16_t index;
        uint8_t subindex;
    };
    std::vector<std::pair<Read, int>> cases;
    for (const int time : {1, 2}) {
        for (const Read read : {Read{0x4042, 1}, Read{0x4042, 2}, Read{0x4042, 3}, Read{0x4040, 0}, Read{0x4041, 0}}) {
            cases.emplace_back(read, time);
        }
    }
    for (const auto& [read, time] : cases) {
        if (five.stateInfo.connectionState == DeviceConnectionStateInfo::Disconnected) {
            ASSERT_FALSE(bus->connectDevice(five).hasError());  // as the case before left it
        }
        const std::string what = fmt::format("0x{:04X}:{:02X}, read #{}", read.index, read.subindex, time);
        test::ProcessEndGuard end;
        std::atomic<size_t> sentAtTheEnd{0};
        std::atomic<int> reads{0};
        adapter->clearSent();
        adapter->setResponder([&](CanMessage const& request) {
            const bool theRead = request.cobId == 0x605 && request.data.size() == 8 && request.data[0] == 0x40 &&
                                 request.data[1] == (read.index & 0xFF) && request.data[2] == (read.index >> 8) &&
                                 request.data[3] == read.subindex;
            if (theRead && ++reads == time) {
                sentAtTheEnd = adapter->sentFrames().size();
                processEnd::begin();
            }
            return network.answer(request);
        });
        ResultVoid uploaded;
        try {
            uploaded = bus->firmwareUpload(five, image, nullptr);
        } catch (OstrelException const& e) {
            uploaded = ResultVoid(e.getErrorCode(), e.what());
        }
        ASSERT_NE(sentAtTheEnd.load(), 0u) << what << ": the read was not made";
        EXPECT_EQ(uploaded.getErrorCode(), CrvErrorCode::OperationAborted) << what << ": " << uploaded.getError();
        EXPECT_EQ(uploaded.getError(), processEnd::STOPPED_TEXT) << what;
        const std::vector<CanMessage> sent = adapter->sentFrames();
        for (size_t i = sentAtTheEnd; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].data.at(0), 0x80) << what << ": sent after the end: " << sent[i].toString();
        }
        // The case's responder holds this case's counters: the next case's connect meets the plain one.
        adapter->setResponder([this](CanMessage const& request) { return network.answer(request); });
    }
}

TEST_F(CanBusHardwareTest, ScanWalksAllNodeIdsAndFindsTheNodesThatAnswer) {
    adapter->frameTime = std::chrono::milliseconds(-70);  // 30 ms per silent node id while scanning
    ASSERT_FALSE(open().hasError());
    addDrive(3);
    addDrive(127);
    ScanRecorder recorder;
    const auto found = bus->scanDevices({}, &recorder);
    ASSERT_FALSE(found.hasError()) << found.getError();
    std::vector<unsigned> nodes;
    for (const auto& device : found.getResult()) {
        nodes.push_back(device.getDeviceId());
    }
    EXPECT_EQ(nodes, (std::vector<unsigned>{3, 127}));
    EXPECT_EQ(recorder.reported, (std::vector<unsigned>{3, 127}));
    ASSERT_EQ(recorder.progress.size(), 127u);
    EXPECT_EQ(recorder.progress[0], 0);
    EXPECT_EQ(recorder.progress[1], 0);
    EXPECT_EQ(recorder.progress[2], 1);
    EXPECT_EQ(recorder.progress[63], 50);
    EXPECT_EQ(recorder.progress[126], 100);
    // The scan's own time-out was restored, and it connected nobody for good.
    EXPECT_EQ(bus->getSdoAdditionalTimeout(), -70 + 300);
    auto three = device(3);
    EXPECT_TRUE(bus->readNumber(three, OdIndex(0x1000, 0)).hasError());
}

TEST_F(CanBusHardwareTest, ScanStopsWhenTheApplicationRefusesOrTheBusIsGone) {
    ASSERT_FALSE(open().hasError());
    ScanRecorder recorder;
    recorder.refuseAt = 1;
    const auto stopped = bus->scanDevices({}, &recorder);
    EXPECT_EQ(stopped.getErrorCode(), CrvErrorCode::OperationAborted);
    EXPECT_EQ(stopped.getError(), IBusHardware::cszOperationAborted);
    EXPECT_TRUE(adapter->sentFrames().empty());

    // A refusal after a node was found: the scan is aborted and keeps that node.
    addDrive(1);
    ScanRecorder later;
    later.refuseAt = 3;
    const auto kept = bus->scanDevices({}, &later);
    EXPECT_EQ(kept.getErrorCode(), CrvErrorCode::OperationAborted);
    ASSERT_EQ(kept.getResult().size(), 1u);
    EXPECT_EQ(kept.getResult()[0].getDeviceId(), 1u);
    EXPECT_EQ(later.progress.size(), 3u);

    // A bus that refuses every frame as unavailable ends the scan at the first node.
    adapter->sendResult = ResultVoid(CrvErrorCode::BusUnavailable, "adapter unplugged");
    ScanRecorder second;
    const auto gone = bus->scanDevices({}, &second);
    EXPECT_EQ(gone.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(second.progress.size(), 1u);

    // Other failures of a node id are passed over.
    adapter->sendResult = ResultVoid(CrvErrorCode::CommunicationError, "no acknowledge");
    ScanRecorder third;
    EXPECT_FALSE(bus->scanDevices({}, &third).hasError());
    EXPECT_EQ(third.progress.size(), 127u);
}

// Several application threads read from two nodes while heartbeats, other nodes' frames and NMT
// commands cross the bus: no deadlock, no wrong value, and transfers never interleave on the bus.
TEST_F(CanBusHardwareTest, ConcurrentReadersWhileFramesArrive) {
    ASSERT_FALSE(open().hasError());
    auto three = addDrive(3);
    auto four = addDrive(4);
    three->set(0x2400, 1, Bytes(30, 0x33));
    four->set(0x2400, 1, Bytes(30, 0x44));
    auto d3 = device(3);
    auto d4 = device(4);
    ASSERT_FALSE(bus->openDeviceConnection(d3).hasError());
    ASSERT_FALSE(bus->openDeviceConnection(d4).hasError());

    clock.drainOnSleep = false;  // frames keep coming: a settle time does not wait for an empty queue
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::future<void>> work;
    for (int t = 0; t < 4; ++t) {
        work.push_back(std::async(std::launch::async, [&, t] {
            auto& d = t % 2 ? d3 : d4;
            const uint8_t fill = t % 2 ? 0x33 : 0x44;
            for (int i = 0; i < 25; ++i) {
                if (bus->readBytes(d, OdIndex(0x2400, 1)).getResult() != Bytes(30, fill)) ++wrong;
                if (bus->readNumber(d, OdIndex(0x1018, 1)).getResult() != 0x20C) ++wrong;
            }
        }));
    }
    work.push_back(std::async(std::launch::async, [&] {
        for (int i = 0; i < 2000 && !stop; ++i) {
            adapter->receive(test::frame(0x703 + (i % 2), {0x05}));
            adapter->receive(test::frame(0x183, {1, 2, 3}));
            adapter->receive(test::frame(0x585, {0x60, 0, 0, 0, 0, 0, 0, 0}));  // another node's answer
            std::this_thread::yield();
        }
    }));
    work.push_back(std::async(std::launch::async, [&] {
        for (int i = 0; i < 10 && !stop; ++i) {
            (void)bus->setDeviceState(i % 2 ? d3 : d4, "START");
            (void)bus->getDeviceState(d3);
        }
    }));
    for (std::size_t i = 0; i < work.size(); ++i) {
        if (work[i].wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "worker " << i << " did not finish: deadlock";
            std::abort();
        }
        if (i == 3) {
            stop = true;  // the readers are done
        }
    }
    EXPECT_EQ(wrong.load(), 0);

    // On the bus, every segment request follows a request to the same node.
    const auto sent = adapter->sentFrames();
    uint32_t lastSdo = 0;
    for (const auto& frame : sent) {
        if (frame.cobId < 0x600 || frame.cobId > 0x67F) continue;
        if ((frame.data[0] & 0xE0) == 0x60) {
            EXPECT_EQ(frame.cobId, lastSdo);
        }
        lastSdo = frame.cobId;
    }
}

}  // namespace
}  // namespace crv
