// The Ixxat driver manager, adapter and factory over the test build of the ECI library, which the loader
// finds through LD_LIBRARY_PATH (set by CTest). Attached: HW000001 with two CAN controllers, HW000002
// with one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "canopen/src/adapters/ixxat_can_hw_adapter.hpp"
#include "canopen/src/adapters/ixxat_hardware_factory.hpp"
#include "canopen/src/adapters/ixxat_linux_manager.hpp"
#include "canopen/tests/adapters/driver_adapter_fixture.hpp"
#include "common/exceptions.hpp"
#include "common/logger.hpp"

using crv::BusHardwareId;
using crv::BusHardwareOptions;
using crv::CanMessage;
using crv::CrvErrorCode;
using crv::IxxatCanHwAdapter;
using crv::IxxatHardwareFactory;
using crv::IxxatLinuxManager;
using can_test::frame;
using testing::ElementsAre;

namespace {

const bool environment = [] {
    ::setenv("CORVANE_ECI_DEVICES", "HW000001:2,HW000002", 1);
    ::unsetenv("CORVANE_CAN_SIM_SOCKET");
    return true;
}();

BusHardwareOptions options(std::string const& busNumber, std::string const& baudRate = "") {
    return can_test::adapterOptions("ixxat adapter bus number", busNumber, baudRate);
}

// Message-information words of received records: type, data length code and flags.
constexpr uint16_t info(uint16_t type, uint16_t dlc, uint16_t flags = 0) {
    return static_cast<uint16_t>(type | (dlc << crv::eci::MSGINFO_DLC_SHIFT) | flags);
}

std::string hex(uint16_t word) {
    char text[8];
    std::snprintf(text, sizeof text, "%X", word);
    return text;
}

class Ixxat : public can_test::DriverAdapterTest<IxxatLinuxManager, IxxatCanHwAdapter> {
protected:
    Ixxat() : DriverAdapterTest(BusHardwareId("IXXAT", "CANopen", "HW000001", "", "IXXAT (HW000001)")) {}
    void SetUp() override {
        ASSERT_TRUE(environment);
        DriverAdapterTest::SetUp();
    }

    void waitUntilSendsAreRefused() {
        const crv::ResultVoid result = sendUntilRefused();
        EXPECT_EQ(result.getErrorCode(), CrvErrorCode::BusUnavailable);
        EXPECT_EQ(result.getError(), "Receiving thread exited");
    }
};

}  // namespace

TEST_F(Ixxat, DevicesAndControllers) {
    IxxatLinuxManager manager(logger);
    EXPECT_THAT(manager.getDeviceList(), ElementsAre("HW000001", "HW000002"));
    EXPECT_EQ(manager.openIxxatDevice("HW000002"), 0u);
    EXPECT_EQ(manager.getHardwareIndex(), 1u);
    EXPECT_EQ(manager.openIxxatDevice("HW000003"), 14u);
    EXPECT_EQ(manager.checkBusAccessObjectFeatures(3), 0u);

    crv::eci::ECI_HW_INFO hw{};
    hw.version = 1;
    hw.ctrlCount = 2;
    hw.ctrlClass[0] = hw.ctrlClass[1] = 1;
    uint32_t index = 99;
    EXPECT_EQ(manager.getNthCtrlOfClass(&hw, 1, &index), 0u);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(manager.getNthCtrlOfClass(&hw, 2, &index), 0xE0FE000Eu);
    hw.ctrlCount = 12;
    EXPECT_EQ(manager.getNthCtrlOfClass(&hw, 8, &index), 0xE0FE000Eu);
    EXPECT_EQ(manager.getNthCtrlOfClass(nullptr, 0, &index), 0xE0FE0009u);
    EXPECT_EQ(manager.getNthCtrlOfClass(&hw, 0, nullptr), 0xE0FE0009u);
    hw.version = 2;
    EXPECT_EQ(manager.getNthCtrlOfClass(&hw, 0, &index), 0xE0FE000Eu);
    EXPECT_TRUE(log.contains("The struct version is 2, we can only handle version 0 and 1."));

    EXPECT_THROW(IxxatLinuxManager::createControllerConfiguration("5k"), crv::InvalidArgumentException);
    EXPECT_THROW(IxxatLinuxManager::createControllerConfiguration("500K"), crv::InvalidArgumentException);
    const auto config = IxxatLinuxManager::createControllerConfiguration("125k");
    EXPECT_EQ(config.btr0, 0x03);
    EXPECT_EQ(config.btr1, 0x1C);
    EXPECT_EQ(config.opMode, 7);
    manager.finalizeIxxatDriver();
}

TEST_F(Ixxat, OptionsChooseControllerAndBitTiming) {
    ASSERT_FALSE(adapter->open(options("")).hasError());
    EXPECT_EQ(standIn->query("config"), "0 0 00 14");
    adapter->close();
    ASSERT_FALSE(adapter->open(options("1", "500k")).hasError());
    EXPECT_EQ(standIn->query("config"), "0 1 00 1C");
    adapter->close();
    ASSERT_FALSE(adapter->open(options("abc", "10k")).hasError());
    EXPECT_EQ(standIn->query("config"), "0 0 31 1C");
    adapter->close();
    EXPECT_EQ(standIn->query("open"), "0");

    const auto noController = adapter->open(options("2x"));
    EXPECT_EQ(noController.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(noController.getError(),
              "The hardware \"HW000001\" with the socket number 2  could not be opened, the error was 0xE0FE000E.");
    const auto badRate = adapter->open(options("0", "5k"));
    EXPECT_EQ(badRate.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(badRate.getError(), "The given baud rate 5k is not legitimate");
    const auto range = adapter->open(options("99999999999"));
    EXPECT_EQ(range.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(range.getError(), "stoi");

    auto stranger = IxxatCanHwAdapter::create(BusHardwareId("IXXAT", "CANopen", "HW999999", "", "x"));
    const auto missing = stranger->open(options(""));
    EXPECT_EQ(missing.getError(), "The hardware \"HW999999\" is not set or available, the error was 0x0000000E.");
    EXPECT_EQ(standIn->query("open"), "0");
    EXPECT_FALSE(stranger->close().hasError());
    EXPECT_FALSE(adapter->close().hasError());
}

TEST_F(Ixxat, SentFramesAreConfirmedByTheirEcho) {
    ASSERT_FALSE(adapter->open(options("")).hasError());
    CanMessage remote = frame(0x1234567, {});
    remote.isRtrMsg = true;
    remote.isExtendedFrameFormat = true;
    ASSERT_FALSE(adapter->sendMessage(frame(0x601, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0})).hasError());
    ASSERT_FALSE(adapter->sendMessage(remote).hasError());
    EXPECT_EQ(standIn->query("written"), "601 00C0 4000100000000000\n1234567 0380 \n");
    EXPECT_FALSE(log.contains("Transmitting error timeout"));
    // The echoes reach the observer too, marked as self-sent.
    const auto frames = collector->waitFor(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].isSelfSend);
    EXPECT_TRUE(frames[1].isRtrMsg && frames[1].isExtendedFrameFormat);

    // No echo, or an echo with other data: the send is only logged as unconfirmed.
    standIn->control("NoEcho 0 1");
    EXPECT_FALSE(adapter->sendMessage(frame(0x602, {1})).hasError());
    standIn->control("BadEcho 0 1");
    EXPECT_FALSE(adapter->sendMessage(frame(0x603, {1})).hasError());
    EXPECT_EQ(log.count("Transmitting error timeout: "), 2u);
    EXPECT_TRUE(log.contains("Transmitting error timeout: 1539"));  // the last echo seen: 0x603's bad one

    // A frame that never left is a failed send, in the words of the other drivers: a queue that stays
    // full through every attempt, and a frame the driver refuses. The NMT broadcast, which no node
    // answers, learns it only this way.
    standIn->control("Send E0010013 100");
    const auto full = adapter->sendMessage(frame(0x000, {0x01, 0x00}));
    EXPECT_EQ(full.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(full.getError(), "Unable to send a message, the transmit queue stayed full after 100 attempts");
    EXPECT_EQ(log.count("TX message queue full, waiting for 1 ms"), 100u);
    standIn->control("Send E0000001 1");
    const auto refused = adapter->sendMessage(frame(0x605, {1}));
    EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(refused.getError(), "Unable to send a message, error is: 0xE0000001 !");
    EXPECT_TRUE(log.contains("Transmitting error: 0xE0000001 !"));
    EXPECT_EQ(standIn->query("written"), "602 0088 01\n603 0088 01\n");
    // A queue that empties within the attempts: the frame leaves and the send succeeds.
    standIn->control("Send E0010013 99");
    EXPECT_FALSE(adapter->sendMessage(frame(0x606, {2})).hasError());
    EXPECT_EQ(standIn->query("written"), "606 0088 02\n");
}

TEST_F(Ixxat, TheEndIsLookedAtBeforeEveryAttemptToWrite) {
    ASSERT_FALSE(adapter->open(options("")).hasError());
    expectTheEndStopsTheNextAttempt("Send E0010013 1", "TX message queue full, waiting for 1 ms",
                                    "605 00C0 80002f0300000008\n");
    EXPECT_FALSE(adapter->close().hasError());
}

TEST_F(Ixxat, ReceivedRecordsAreDecoded) {
    ASSERT_FALSE(adapter->open(options("")).hasError());
    standIn->control("rx " + hex(info(0, 2)) + " 181 0102");
    standIn->control("rx " + hex(info(0, 3, crv::eci::MSGINFO_RTR)) + " 182 -");
    standIn->control("rx " + hex(info(0, 9)) + " 183 0102030405060708090A0B0C");
    standIn->control("rx " + hex(info(1, 1)) + " 0 02");
    standIn->control("rx " + hex(info(2, 1)) + " 0 05");
    standIn->control("rx " + hex(info(2, 1)) + " 0 06");
    standIn->control("rx " + hex(info(3, 0)) + " 0 -");
    standIn->control("rx " + hex(info(0, 1, crv::eci::MSGINFO_EXT)) + " 1ABCDEF0 07");
    const auto frames = collector->waitFor(4);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_THAT(frames[0].data, ElementsAre(1, 2));
    EXPECT_EQ(frames[0].timestamp, 0u);
    EXPECT_TRUE(frames[1].isRtrMsg);
    EXPECT_THAT(frames[1].data, ElementsAre(0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(frames[2].data.size(), 12u);
    EXPECT_TRUE(frames[3].isExtendedFrameFormat);
    EXPECT_TRUE(log.contains("CAN stopped."));
    EXPECT_TRUE(log.contains("other error."));
    EXPECT_TRUE(log.contains("CRC error."));

    standIn->control("Receive E0000001 1");
    standIn->control("rx " + hex(info(0, 0)) + " 184 -");
    EXPECT_EQ(collector->waitFor(5).size(), 5u);
    EXPECT_TRUE(log.contains("ECI113_CtrlReceive returned error: 0xE0000001"));
}

TEST_F(Ixxat, BadControllerStatusEndsTheReceiver) {
    ASSERT_FALSE(adapter->open(options("")).hasError());
    standIn->control("Status 0 5 1");  // status word 1: keeps running
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(adapter->sendMessage(frame(0x601, {})).hasError());
    standIn->control("Status 0 1 2");
    waitUntilSendsAreRefused();
    EXPECT_TRUE(log.contains("Bad status of controller: 0x00000002"));
    EXPECT_FALSE(adapter->close().hasError());
    EXPECT_EQ(standIn->query("open"), "0");
}

TEST_F(Ixxat, FactoryListsTheDevicesThatOpen) {
    IxxatHardwareFactory factory(logger);
    EXPECT_EQ(factory.getBusHardware(), "IXXAT");
    auto ids = factory.getHardwareIds();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].getName(), "IXXAT (HW000001)");
    EXPECT_EQ(ids[1].getHardwareSpecifier(), "HW000002");
    EXPECT_EQ(ids[1].getExtraHardwareSpecifier(), "");

    standIn->control("CtrlOpen E0000001 1");
    ids = factory.getHardwareIds();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0].getHardwareSpecifier(), "HW000002");
    EXPECT_EQ(log.count("Unable to temporary open BusHardware: "), 1u);
    EXPECT_EQ(standIn->query("open"), "0");
    EXPECT_NE(factory.createBusHardware(BusHardwareId("IXXAT", "CANopen", "HW999999", "", "x")), nullptr);
}

// The library is initialised once for the process and released by its last user: a probe or a listing
// while a bus is open leaves that bus working, and in the end every initialisation has had its release.
TEST_F(Ixxat, LibraryUseIsCountedProcessWide) {
    auto calls = [&] {
        std::istringstream in(standIn->query("calls"));
        int initialize = 0, release = 0;
        in >> initialize >> release;
        return std::make_pair(initialize, release);
    };
    const auto before = calls();
    EXPECT_EQ(standIn->query("initialized"), "0");
    ASSERT_FALSE(adapter->open(options("")).hasError());
    EXPECT_EQ(IxxatLinuxManager::libraryUseCount(), 1u);

    // Probes, a listing (which opens and closes the other device) and a second bus that opens and closes.
    IxxatHardwareFactory factory(logger);
    EXPECT_TRUE(IxxatLinuxManager(logger).probeDriver());
    EXPECT_EQ(factory.getHardwareIds().size(), 1u);  // HW000001 is in use here
    auto second = IxxatCanHwAdapter::create(BusHardwareId("IXXAT", "CANopen", "HW000002", "", "IXXAT (HW000002)"));
    EXPECT_TRUE(second->isLoadable());
    ASSERT_FALSE(second->open(options("")).hasError());
    EXPECT_FALSE(second->close().hasError());
    EXPECT_EQ(IxxatLinuxManager::libraryUseCount(), 1u);
    EXPECT_EQ(standIn->query("initialized"), "1");

    // The open bus still sends (the library refuses every call once released).
    standIn->query("written");
    ASSERT_FALSE(adapter->sendMessage(frame(0x605, {7})).hasError());
    EXPECT_EQ(standIn->query("written"), "605 0088 07\n");
    EXPECT_FALSE(log.contains("Transmitting error"));

    EXPECT_FALSE(adapter->close().hasError());
    EXPECT_EQ(IxxatLinuxManager::libraryUseCount(), 0u);
    EXPECT_EQ(standIn->query("initialized"), "0");
    const auto after = calls();
    EXPECT_EQ(after.first - before.first, after.second - before.second) << "every initialisation is released";
    EXPECT_EQ(after.first - before.first, 1) << "the uses under the open bus initialise nothing again";
}

// Echoes of other frames keep coming while a send waits for its own: the wait still ends after its one
// confirmation time, not after the others have stopped.
TEST_F(Ixxat, EchoesOfOtherFramesDoNotProlongTheConfirmationWait) {
    ASSERT_FALSE(adapter->open(options("")).hasError());
    std::atomic<bool> stop{false};
    std::atomic<bool> injectorDone{false};
    std::thread injector([&] {
        // At most ten seconds of foreign echoes, one every 20 ms.
        for (int i = 0; i < 500 && !stop; ++i) {
            standIn->control("rx " + hex(info(0, 1, crv::eci::MSGINFO_SRR)) + " 7FF 55");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        injectorDone = true;
    });
    standIn->control("NoEcho 0 1");
    EXPECT_FALSE(adapter->sendMessage(frame(0x602, {1})).hasError());
    const bool endedOnItsOwn = !injectorDone;
    stop = true;
    injector.join();
    EXPECT_TRUE(endedOnItsOwn);
    EXPECT_EQ(log.count("Transmitting error timeout: 2047"), 1u);
    EXPECT_FALSE(adapter->close().hasError());
}

// The process ends with the controller open, its receive thread running and a sender busy: once the gate
// of the library has closed (what the exit handler does before the library's state is destroyed), nothing
// calls the library any more. The receive thread ends, a frame fails as it fails once that thread has
// ended, listing finds nothing, and finalising leaves the controller and the library to the process's end.
TEST_F(Ixxat, NothingCallsTheLibraryOnceTheProcessEnds) {
    crv::DriverExitGate gate;
    IxxatLinuxManager manager(logger, gate);
    ASSERT_EQ(manager.openIxxatDevice("HW000001"), 0u);
    ASSERT_EQ(manager.openSubDevice(0, "500k"), 0u);
    manager.startThread();
    manager.transmitSingleMessage(frame(0x601, {1}), 1);
    EXPECT_NE(standIn->query("written"), "");

    ASSERT_TRUE(gate.close(crv::DriverExitGate::EXIT_WAIT_USEC));
    // The thread sees the end at its next receive call (each waits 10 ms in the library).
    for (int i = 0; i < 3000 && !manager.stopFlag; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(manager.stopFlag);
    manager.stopThread();
    try {
        manager.transmitSingleMessage(frame(0x602, {2}), 1);
        ADD_FAILURE() << "a frame was sent after the end";
    } catch (crv::OstrelException const& e) {
        EXPECT_EQ(e.getErrorCode(), CrvErrorCode::BusUnavailable);
        EXPECT_STREQ(e.what(), "Receiving thread exited");
    }
    EXPECT_EQ(standIn->query("written"), "");
    EXPECT_TRUE(manager.getDeviceList().empty());
    manager.finalizeIxxatDriver();
    EXPECT_EQ(standIn->query("open"), "1");
    EXPECT_EQ(standIn->query("initialized"), "1");
    EXPECT_EQ(IxxatLinuxManager::libraryUseCount(), 0u);

    // The stand-in's controller and initialisation are released for the tests after this one.
    std::istringstream handles(standIn->query("handles"));
    for (uint32_t handle = 0; handles >> handle;) {
        EXPECT_EQ(IxxatLinuxManager::pfnECI113_CtrlClose(handle), 0u);
    }
    EXPECT_EQ(IxxatLinuxManager::pfnECI113_Release(), 0u);
}
