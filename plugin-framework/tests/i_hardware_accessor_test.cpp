#include "plugin-framework/i_hardware_accessor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "common/plugin_api_meta.hpp"
#include "common/tests/process_end_guard.hpp"

#include "fake_bus_hardware.hpp"

using namespace crv;
using namespace crv::test;
using State = DeviceConnectionStateInfo;

namespace {

BusHardwareId const PORT0("Serial Port", "MODBUS RTU", "/dev/ttyFAKE0", "port 0");
BusHardwareId const PORT1("Serial Port", "MODBUS RTU", "/dev/ttyFAKE1", "port 1");
BusHardwareId const LAN("Network Adapter", "MODBUS TCP", "eth0", "lan");

// Makes fake buses with one firmware drive at address 1 (and whatever the test adds through `prepare`).
class FakeFactory : public IHardwareFactory {
public:
    FakeFactory(std::string kind, std::vector<BusHardwareId> ids, CountingClock* clock)
        : kind(std::move(kind)), ids(std::move(ids)), clock(clock) {}
    std::string getBusHardware() const override { return kind; }
    std::vector<BusHardwareId> getHardwareIds() const override {
        if (throwOnList) throw std::runtime_error("adapter list unreadable");
        return ids;
    }
    std::shared_ptr<IBusHardware> createBusHardware(BusHardwareId const& id) const override {
        if (throwOnCreate) throw std::runtime_error("no such port");
        if (answerEmpty) return nullptr;
        auto bus = std::make_shared<FakeBusHardware>(id, clock);
        bus->drives[1] = FakeDrive::firmwareDrive();
        if (openFails) bus->openBusAnswer = ResultVoid(CrvErrorCode::BusUnavailable, "port busy");
        created.push_back(bus);
        return bus;
    }
    std::string kind;
    std::vector<BusHardwareId> ids;
    CountingClock* clock;
    bool throwOnList = false;
    bool throwOnCreate = false;
    bool answerEmpty = false;
    bool openFails = false;
    mutable std::vector<std::shared_ptr<FakeBusHardware>> created;
};

class TestAccessor : public IHardwareAccessor {
public:
    explicit TestAccessor(CountingClock* clock) {
        auto serial = std::make_unique<FakeFactory>("Serial Port", std::vector<BusHardwareId>{PORT0, PORT1}, clock);
        auto network = std::make_unique<FakeFactory>("Network Adapter", std::vector<BusHardwareId>{LAN}, clock);
        serialFactory = serial.get();
        networkFactory = network.get();
        hardwareFactories.push_back(std::move(serial));
        hardwareFactories.push_back(std::move(network));
    }
    void setStoredHandle(size_t index, uint32_t value) { deviceEntries[index]->handle = DeviceHandle(value); }
    size_t openCount() const { return openedBusHardware.size(); }
    FakeFactory* serialFactory;
    FakeFactory* networkFactory;
};

class AccessorTest : public ::testing::Test {
protected:
    AccessorTest() : accessor(&clockScope.clock) {}
    DeviceHandle add(BusHardwareId const& bus, uint32_t address = 1) {
        auto const added = accessor.addDevice(DeviceId(bus, address, "d"));
        EXPECT_FALSE(added.hasError()) << added.getError();
        return added.getResult();
    }
    FakeBusHardware& lastBus() { return *accessor.serialFactory->created.back(); }

    ClockScope clockScope;
    TestAccessor accessor;
};

}  // namespace

TEST_F(AccessorTest, ListsAndOpensBusHardwareThroughItsFactories) {
    auto const ids = accessor.getBusHardwareIds();
    ASSERT_FALSE(ids.hasError());
    ASSERT_EQ(ids.getResult().size(), 3U);
    EXPECT_EQ(ids.getResult()[2].getHardwareSpecifier(), "eth0");

    accessor.networkFactory->throwOnList = true;
    auto const broken = accessor.getBusHardwareIds();
    EXPECT_EQ(broken.getError(), "adapter list unreadable");
    EXPECT_TRUE(broken.getResult().empty());

    BusHardwareId const unknownKind("CAN", "CANopen", "can0", "");
    EXPECT_EQ(accessor.openBusHardware(unknownKind, {}).getError(),
              "Error opening bus: bus hardware " + unknownKind.toString() + " not found");
    accessor.serialFactory->throwOnCreate = true;
    EXPECT_TRUE(accessor.openBusHardware(PORT0, {}).hasError());
    accessor.serialFactory->throwOnCreate = false;
    accessor.serialFactory->answerEmpty = true;
    EXPECT_TRUE(accessor.openBusHardware(PORT0, {}).hasError());
    accessor.serialFactory->answerEmpty = false;

    accessor.serialFactory->openFails = true;
    auto const busy = accessor.openBusHardware(PORT0, {});
    EXPECT_EQ(busy.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(accessor.setBusState(PORT0, "x").getError(), "Bus " + PORT0.toString() + " is not open");
    EXPECT_EQ(accessor.scanDevices(PORT0, nullptr).getError(), "Bus " + PORT0.toString() + " not opened");
    EXPECT_EQ(accessor.openCount(), 0U);
}

TEST_F(AccessorTest, ClosingRemovesEveryBusOfTheIdButKeepsTheDevices) {
    ASSERT_FALSE(accessor.openBusHardware(PORT0, {}).hasError());
    ASSERT_FALSE(accessor.openBusHardware(PORT0, {}).hasError());  // a second object
    EXPECT_EQ(accessor.openCount(), 2U);
    DeviceHandle const handle = add(PORT0);
    ASSERT_FALSE(accessor.connectToDevice(handle).hasError());

    ASSERT_FALSE(accessor.closeBusHardware(PORT0).hasError());
    EXPECT_EQ(accessor.openCount(), 0U);
    EXPECT_EQ(accessor.serialFactory->created[0]->calls.back(), "closeBus");
    EXPECT_EQ(accessor.closeBusHardware(PORT0).getError(), "Bus " + PORT0.toString() + " already closed");
    // The device still reaches its (closed) bus object.
    EXPECT_EQ(accessor.readNumber(handle, OdIndex(0x1018, 1)).getResult(), 985);
}

// A bus whose close fails is dropped all the same (the host has removed its devices): the close answers
// the failure, and the bus counts as closed.
TEST_F(AccessorTest, AFailedCloseStillDropsTheBus) {
    ASSERT_FALSE(accessor.openBusHardware(PORT0, {}).hasError());
    lastBus().closeBusAnswer = ResultVoid(CrvErrorCode::BusUnavailable, 5, "adapter gone");
    auto const closed = accessor.closeBusHardware(PORT0);
    EXPECT_EQ(closed.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(closed.getExErrorCode(), 5U);
    EXPECT_EQ(closed.getError(), "adapter gone");
    EXPECT_EQ(accessor.openCount(), 0U);
    EXPECT_EQ(accessor.closeBusHardware(PORT0).getError(), "Bus " + PORT0.toString() + " already closed");
    EXPECT_EQ(accessor.addDevice(DeviceId(PORT0, 1, "d")).getError(), "Bus hardware id not found");
}

TEST_F(AccessorTest, HandlesCarryIndexAndGeneration) {
    ASSERT_FALSE(accessor.openBusHardware(PORT0, {}).hasError());
    DeviceHandle const first = add(PORT0);
    DeviceHandle const second = add(PORT0);
    EXPECT_EQ(first.value, 0x10000U);
    EXPECT_EQ(second.value, 0x10001U);
    ASSERT_FALSE(accessor.removeDevice(first).hasError());
    DeviceHandle const again = add(PORT0);
    EXPECT_EQ(again.value, 0x20000U);

    for (uint32_t const bad : {0U, 0x10000U, 0x10005U, 0x30000U, 0x20001U}) {
        auto const result = accessor.getDeviceId(DeviceHandle(bad));
        EXPECT_EQ(result.getErrorCode(), CrvErrorCode::InvalidArguments) << std::hex << bad;
        EXPECT_EQ(result.getError(), "Invalid device handle");
    }

    // After generation 0xFFFF comes 1, never 0.
    accessor.setStoredHandle(0, 0xFFFF0000);
    ASSERT_FALSE(accessor.removeDevice(DeviceHandle(0xFFFF0000)).hasError());
    EXPECT_EQ(add(PORT0).value, 0x10000U);
    EXPECT_EQ(accessor.getDeviceId(DeviceHandle(0x10000)).getResult().getDeviceId(), 1U);
}

TEST_F(AccessorTest, AddingNeedsAnOpenBusOfThatId) {
    auto const missing = accessor.addDevice(DeviceId(PORT0, 1, ""));
    EXPECT_EQ(missing.getError(), "Bus hardware id not found");
    EXPECT_EQ(missing.getResult().value, 0U);
    ASSERT_FALSE(accessor.openBusHardware(PORT0, {}).hasError());
    BusHardwareId const renamed("Serial Port", "MODBUS RTU", "/dev/ttyFAKE0", "another name");
    DeviceHandle const a = add(renamed);
    DeviceHandle const b = add(PORT0);
    EXPECT_NE(a.value, b.value);
}

TEST_F(AccessorTest, RemovingAConnectedDeviceDisconnectsItFirst) {
    ASSERT_FALSE(accessor.openBusHardware(PORT0, {}).hasError());
    DeviceHandle const handle = add(PORT0);
    ASSERT_FALSE(accessor.connectToDevice(handle).hasError());
    ASSERT_FALSE(accessor.removeDevice(handle).hasError());
    EXPECT_EQ(lastBus().calls.back(), "onAfterDeviceDisconnection");

    // A disconnect that fails does not keep the device.
    DeviceHandle const other = add(PORT0);
    ASSERT_FALSE(accessor.connectToDevice(other).hasError());
    EXPECT_EQ(accessor.getConnectedDevices(), std::vector<DeviceHandle>{other});
    lastBus().onDeviceDisconnectAnswer = ResultVoid("busy");
    EXPECT_EQ(accessor.disconnectDevice(other).getError(), "busy");
    ASSERT_FALSE(accessor.removeDevice(other).hasError());
    EXPECT_TRUE(accessor.getConnectedDevices().empty());
    EXPECT_EQ(accessor.getDeviceId(other).getErrorCode(), CrvErrorCode::InvalidArguments);
}

TEST_F(AccessorTest, IdentityGettersAnswerStoredValues) {
    ASSERT_FALSE(accessor.openBusHardware(PORT0, {}).hasError());
    DeviceHandle const handle = add(PORT0);
    EXPECT_EQ(accessor.getDeviceVendorId(handle).getErrorCode(), CrvErrorCode::ResourceUnavailable);
    EXPECT_EQ(accessor.getDeviceName(handle).getError(), "Not available");
    EXPECT_TRUE(accessor.getDeviceUid(handle).getResult().empty());
    EXPECT_EQ(accessor.getConnectionState(handle).getResult(), State::Disconnected);

    lastBus().drives[1].numbers[OdIndex(0x1018, 2)] = 0xF0000001;
    ASSERT_FALSE(accessor.connectToDevice(handle).hasError());
    EXPECT_EQ(accessor.getDeviceVendorId(handle).getResult(), 985);
    EXPECT_EQ(accessor.getDeviceProductCode(handle).getResult(), 0xF0000001LL);  // widened without sign
    EXPECT_EQ(accessor.getDeviceName(handle).getResult(), "Drive C5");
    EXPECT_EQ(accessor.getDeviceHardwareVersion(handle).getResult(), "W018b");
    EXPECT_EQ(accessor.getDeviceFirmwareBuildId(handle).getResult(), "FW-7.1");
    EXPECT_EQ(accessor.getDeviceBootloaderBuildId(handle).getErrorCode(), CrvErrorCode::ResourceUnavailable);
    EXPECT_EQ(accessor.getDeviceSerialNumber(handle).getResult(), "SN-000123");
    EXPECT_EQ(accessor.getDeviceUid(handle).getResult().size(), 12U);
    EXPECT_EQ(accessor.getDeviceBootloaderVersion(handle).getResult(), 0x00040002);
    EXPECT_EQ(accessor.getDeviceHardwareGroup(handle).getResult(), 0x42);
    EXPECT_EQ(accessor.getConnectionState(handle).getResult(), State::Connected);

    // getConnectionState answers what is stored; checkConnectionState asks the drive.
    lastBus().drives[1].silent = true;
    EXPECT_EQ(accessor.getConnectionState(handle).getResult(), State::Connected);
    EXPECT_TRUE(accessor.checkConnectionState(handle).hasError());
    EXPECT_EQ(accessor.getDeviceState(handle).getResult(), "OPERATIONAL");
    EXPECT_EQ(accessor.getDeviceState(DeviceHandle(7)).getError(), "Invalid device handle");
}

TEST_F(AccessorTest, ScanSeesOnlyTheDevicesOfThatBusObject) {
    ASSERT_FALSE(accessor.openBusHardware(PORT0, {}).hasError());
    FakeBusHardware& bus0 = lastBus();
    ASSERT_FALSE(accessor.openBusHardware(PORT1, {}).hasError());
    add(PORT1);
    add(PORT0);
    bus0.drives[2] = FakeDrive::firmwareDrive();
    auto const found = accessor.scanDevices(PORT0, nullptr);
    ASSERT_FALSE(found.hasError());
    ASSERT_EQ(found.getResult().size(), 2U);
    EXPECT_EQ(found.getResult()[0].getDescription(), "d");         // the known device as added
    EXPECT_EQ(found.getResult()[1].getDescription(), "Drive C5");  // the new one by its name
    EXPECT_EQ(bus0.drives[1].connects, 0);
}

// A bus may replace a device's id while it reaches the device under another (a network drive on its
// bootloader link): the accessor reports the id the device has now, and a scan knows the device by it,
// so the drive found under its own id is a device of its own there.
TEST_F(AccessorTest, ADeviceWhoseBusReplacesItsIdIsReportedUnderTheIdItHasNow) {
    ASSERT_FALSE(accessor.openBusHardware(LAN, {}).hasError());
    FakeBusHardware& bus = *accessor.networkFactory->created.back();
    BusHardwareId const link("Network Adapter", "Ethernet UDP", "eth0", "lan");
    bus.linkBus = link;
    DeviceHandle const handle = add(LAN);
    ASSERT_FALSE(accessor.connectToDevice(handle).hasError());
    DeviceId const now = accessor.getDeviceId(handle).getResult();
    EXPECT_TRUE(now.equals(DeviceId(link, 1, "d"))) << now.toString();

    int const connects = bus.drives[1].connects;
    auto const found = accessor.scanDevices(LAN, nullptr);
    ASSERT_FALSE(found.hasError()) << found.getError();
    ASSERT_EQ(found.getResult().size(), 1U);
    EXPECT_TRUE(found.getResult()[0].getBusHardwareId().equals(LAN)) << found.getResult()[0].toString();
    EXPECT_EQ(bus.drives[1].connects, connects + 1);  // not the known device: asked

    ASSERT_FALSE(accessor.disconnectDevice(handle).hasError());
    DeviceId const back = accessor.getDeviceId(handle).getResult();
    EXPECT_TRUE(back.equals(DeviceId(LAN, 1, "d"))) << back.toString();
}

TEST_F(AccessorTest, BootloaderCommandsTravelAsWholeBlocks) {
    ASSERT_FALSE(accessor.openBusHardware(PORT0, {}).hasError());
    DeviceHandle const handle = add(PORT0);
    lastBus().drives[1].mode = FakeDrive::Mode::Bootloader;
    ASSERT_FALSE(accessor.connectToDevice(handle).hasError());
    EXPECT_EQ(accessor.getConnectionState(handle).getResult(), State::ConnectedBootloader);
    auto const request =
        BootloaderCommandBlock(protocol::BL_CMD_UID, BootloaderCommandBlock::ProtocolVersion::V0200).getContent();
    auto const answer = accessor.sendBootloaderCmd(handle, request, 1000);
    ASSERT_FALSE(answer.hasError());
    BootloaderCommandBlock const block(answer.getResult());
    EXPECT_EQ(block.getCommand(), protocol::BL_CMD_UID ^ protocol::BOOTLOADER_ANSWER_MASK);
    EXPECT_EQ(answer.getResult().size(), 8U + 12U);
    EXPECT_FALSE(accessor.sendBootloaderCmdWithoutResponse(handle, request, 1000, true).hasError());

    lastBus().drives[1].silent = true;
    auto const lost = accessor.sendBootloaderCmd(handle, request, 1000);
    EXPECT_TRUE(lost.hasError());
    EXPECT_TRUE(lost.getResult().empty());
}

// A device connected to its bootloader has a link for command blocks only: every call that needs the
// firmware (object access of each kind, a Strix upload) answers at once, before a word reaches the bus, and
// the upload makes no report. A drive of the same bus in its firmware answers as ever; on the device, what
// the bootloader serves goes on: its identity, the connection check, command blocks, a firmware upload by
// blocks, and a reboot, after which its reads reach the firmware again.
TEST_F(AccessorTest, ADeviceConnectedToItsBootloaderTakesNothingThatNeedsTheFirmware) {
    ASSERT_FALSE(accessor.openBusHardware(PORT0, {}).hasError());
    FakeBusHardware& bus = lastBus();
    bus.drives[2] = FakeDrive::firmwareDrive();
    bus.drives[1].mode = FakeDrive::Mode::Bootloader;
    DeviceHandle const inBootloader = add(PORT0, 1);
    DeviceHandle const inFirmware = add(PORT0, 2);
    ASSERT_FALSE(accessor.connectToDevice(inBootloader).hasError());
    ASSERT_FALSE(accessor.connectToDevice(inFirmware).hasError());
    ASSERT_EQ(accessor.getConnectionState(inBootloader).getResult(), State::ConnectedBootloader);

    RecordingTransferCallback reports;
    std::pair<char const*, std::function<ResultVoid(DeviceHandle)>> const calls[] = {
        {"readNumber", [&](DeviceHandle h) { return ResultVoid(accessor.readNumber(h, OdIndex(0x1018, 1))); }},
        {"readString", [&](DeviceHandle h) { return ResultVoid(accessor.readString(h, OdIndex(0x1008, 0))); }},
        {"readBytes", [&](DeviceHandle h) { return ResultVoid(accessor.readBytes(h, OdIndex(0x4041, 0))); }},
        {"writeNumber", [&](DeviceHandle h) { return ResultVoid(accessor.writeNumber(h, 1, OdIndex(0x2031, 0), 32)); }},
        {"writeBytes", [&](DeviceHandle h) { return ResultVoid(accessor.writeBytes(h, Bytes{1, 2}, OdIndex(0x3001, 0))); }},
        {"readNumberArray", [&](DeviceHandle h) { return ResultVoid(accessor.readNumberArray(h, 0x1018)); }},
        {"strixUpload", [&](DeviceHandle h) { return ResultVoid(accessor.strixUpload(h, Bytes(100, 1), &reports)); }},
    };
    for (auto const& [name, call] : calls) {
        SCOPED_TRACE(name);
        int const exchanges = bus.drives[1].exchanges;
        int const operations = bus.operations;
        ResultVoid const refused = call(inBootloader);
        EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::InvalidOperation);
        EXPECT_EQ(refused.getError(), IBusHardware::cszDeviceConnectedToBootloader);
        EXPECT_EQ(bus.drives[1].exchanges, exchanges) << "the call reached the bootloader";
        EXPECT_EQ(bus.operations, operations);
        EXPECT_EQ(accessor.getConnectionState(inBootloader).getResult(), State::ConnectedBootloader);
        ResultVoid const answered = call(inFirmware);
        EXPECT_NE(answered.getError(), IBusHardware::cszDeviceConnectedToBootloader);
        EXPECT_GT(bus.operations, operations) << "the drive in its firmware was not asked";
    }
    EXPECT_EQ(reports.values(DataTransferInfo::Init).size(), 1u) << "only the firmware drive's upload reports";

    EXPECT_EQ(accessor.getDeviceProductCode(inBootloader).getResult(), FakeDrive().productCode);
    ResultConnectionState const checked = accessor.checkConnectionState(inBootloader);
    EXPECT_EQ(checked.getResult(), State::ConnectedBootloader) << checked.getError();
    auto const version = accessor.sendBootloaderCmd(
        inBootloader,
        BootloaderCommandBlock(protocol::BL_CMD_GET_VERSION, BootloaderCommandBlock::ProtocolVersion::V0200).getContent(),
        1000);
    EXPECT_FALSE(version.hasError()) << version.getError();
    ResultVoid const uploaded = accessor.firmwareUpload(inBootloader, fakeFirmwareImage(2), nullptr);
    EXPECT_FALSE(uploaded.hasError()) << uploaded.getError();
    EXPECT_EQ(accessor.getConnectionState(inBootloader).getResult(), State::Connected);
    bus.drives[1].mode = FakeDrive::Mode::Bootloader;  // left there again
    ASSERT_FALSE(accessor.disconnectDevice(inBootloader).hasError());
    ASSERT_FALSE(accessor.connectToDevice(inBootloader).hasError());
    ASSERT_EQ(accessor.getConnectionState(inBootloader).getResult(), State::ConnectedBootloader);
    ASSERT_FALSE(accessor.rebootDevice(inBootloader).hasError());
    EXPECT_EQ(accessor.getConnectionState(inBootloader).getResult(), State::Connected);
    EXPECT_FALSE(accessor.readNumber(inBootloader, OdIndex(0x1018, 1)).hasError());
}

// A drive connected in its bootloader that restarted into its firmware (its own time-out, a power cycle,
// another program's reboot): the application's check answers Connected and changes nothing, the record
// stays ConnectedBootloader (its reads refused as before); a reboot from that record finds the drive in its
// firmware and reboots it from there, and so does a disconnect and connect.
TEST_F(AccessorTest, TheCheckOfADeviceConnectedToItsBootloaderWhoseDriveRunsItsFirmwareAgainChangesNothing) {
    ASSERT_FALSE(accessor.openBusHardware(PORT0, {}).hasError());
    FakeBusHardware& bus = lastBus();
    FakeDrive& drive = bus.drives[1];
    drive.blocksOnlyInBootloader = true;
    DeviceHandle const handle = add(PORT0, 1);
    for (bool const reboot : {false, true}) {
        SCOPED_TRACE(reboot ? "reboot" : "disconnect and connect");
        drive.mode = FakeDrive::Mode::Bootloader;
        ASSERT_FALSE(accessor.connectToDevice(handle).hasError());
        ASSERT_EQ(accessor.getConnectionState(handle).getResult(), State::ConnectedBootloader);
        drive.mode = FakeDrive::Mode::Firmware;
        int const reboots = drive.reboots;
        for (int check = 0; check < 2; ++check) {
            ResultConnectionState const checked = accessor.checkConnectionState(handle);
            EXPECT_EQ(checked.getResult(), State::Connected) << checked.getError();
            EXPECT_EQ(accessor.getConnectionState(handle).getResult(), State::ConnectedBootloader);
        }
        EXPECT_EQ(accessor.readNumber(handle, OdIndex(0x1018, 1)).getError(),
                  IBusHardware::cszDeviceConnectedToBootloader);
        if (reboot) {
            ResultVoid const rebooted = accessor.rebootDevice(handle);
            EXPECT_FALSE(rebooted.hasError()) << rebooted.getError();
            EXPECT_EQ(drive.reboots, reboots + 1) << "the drive was not rebooted";
        } else {
            ASSERT_FALSE(accessor.disconnectDevice(handle).hasError());
            ASSERT_FALSE(accessor.connectToDevice(handle).hasError());
            EXPECT_EQ(drive.reboots, reboots);
        }
        EXPECT_EQ(accessor.getConnectionState(handle).getResult(), State::Connected);
        EXPECT_FALSE(accessor.readNumber(handle, OdIndex(0x1018, 1)).hasError());
        ASSERT_FALSE(accessor.disconnectDevice(handle).hasError());
    }
}

TEST_F(AccessorTest, SamplerInterfaceSticksToTheFirstLock) {
    RootAccessorLock hostLock;
    RootAccessorLock otherLock;
    SamplerInterface* first = nullptr;
    SamplerInterface* second = nullptr;
    ASSERT_FALSE(accessor.getSamplerInterface(first, hostLock).hasError());
    ASSERT_FALSE(accessor.getSamplerInterface(second, hostLock).hasError());
    EXPECT_EQ(first, second);
    SamplerInterface* refused = first;
    auto const other = accessor.getSamplerInterface(refused, otherLock);
    EXPECT_EQ(other.getError(), "Invalid lock reference.");
    EXPECT_EQ(refused, nullptr);

    auto const state = first->getState(DeviceHandle(0x10000));
    EXPECT_EQ(state.getError(), "Invalid device handle");
    EXPECT_EQ(state.getResult(), SamplerState::Unconfigured);
    ASSERT_FALSE(accessor.openBusHardware(PORT0, {}).hasError());
    DeviceHandle const handle = add(PORT0);
    auto const notConnected = first->start(handle, nullptr, 0);
    EXPECT_EQ(notConnected.getError(), "The device is not connected to the firmware.");
    EXPECT_TRUE(first->getData(handle).getResult().empty());
}

TEST_F(AccessorTest, UploadsRunThroughTheDevicesBus) {
    ASSERT_FALSE(accessor.openBusHardware(PORT0, {}).hasError());
    DeviceHandle const handle = add(PORT0);
    ASSERT_FALSE(accessor.connectToDevice(handle).hasError());
    RecordingTransferCallback callback;
    Bytes const program(100, 1);
    ASSERT_FALSE(accessor.strixUpload(handle, program, &callback).hasError());
    EXPECT_EQ(lastBus().drives[1].files["program"], program);
    EXPECT_EQ(accessor.getConnectionState(handle).getResult(), State::Connected);
    EXPECT_EQ(accessor.firmwareUpload(DeviceHandle(3), program, nullptr).getError(), "Invalid device handle");
    ASSERT_FALSE(accessor.rebootDevice(handle).hasError());
    ASSERT_FALSE(accessor.disconnectDevice(handle).hasError());
    EXPECT_EQ(accessor.disconnectDevice(handle).getErrorCode(), CrvErrorCode::InvalidOperation);
}

// Through the plug-in's boundary: a reboot whose wait for the drive the end of the process stops answers
// OperationAborted with the end's text, never Success, and nothing is thrown out of the plug-in.
TEST(AccessorBoundaryTest, ARebootStoppedByTheEndAnswersItsStop) {
    ClockScope clockScope;
    auto accessor = std::make_shared<TestAccessor>(&clockScope.clock);
    IPluginApiHal api(accessor);
    ASSERT_FALSE(api.openBusHardware(PORT0, {}).hasError());
    auto const added = api.addDevice(DeviceId(PORT0, 1, "d"));
    ASSERT_FALSE(added.hasError()) << added.getError();
    ASSERT_FALSE(api.connectToDevice(added.getResult()).hasError());
    accessor->serialFactory->created.back()->drives[1].neverComesBack = true;
    test::ProcessEndGuard end;
    clockScope.clock.afterSleep = [&](int) { end.begin(); };  // during the wait for the drive's return
    ResultVoid const rebooted = api.rebootDevice(added.getResult());
    clockScope.clock.afterSleep = nullptr;
    EXPECT_EQ(rebooted.getErrorCode(), CrvErrorCode::OperationAborted) << rebooted.getError();
    EXPECT_EQ(rebooted.getError(), processEnd::STOPPED_TEXT);
    EXPECT_EQ(clockScope.clock.sleeps, 1);
}

// A disconnection stops the device's sampler and waits for the notification in delivery, which may call
// back into the accessor (the host lends it its lock) and remove the device or close the bus. The call
// that waited goes on with the record and bus it holds: it answers success, closes the device's
// connection once, and leaves a device put into the freed slot meanwhile alone.
TEST_F(AccessorTest, ADisconnectionGoesOnAfterItsNotificationRemovedTheDeviceOrClosedTheBus) {
    enum class Outer { Disconnect, Remove };
    // The notification's calls: a host removes the device (which disconnects it first), or closes the bus
    // as the host's close does (each device removed, then the bus), or closes only the bus.
    enum class Inner { Remove, RemoveAndClose, CloseOnly, RemoveAndAddAnother };
    struct Case {
        Outer outer;
        Inner inner;
        char const* name;
    };
    Case const cases[] = {
        {Outer::Disconnect, Inner::Remove, "disconnect / remove"},
        {Outer::Disconnect, Inner::RemoveAndClose, "disconnect / remove and close"},
        {Outer::Disconnect, Inner::CloseOnly, "disconnect / close only"},
        {Outer::Disconnect, Inner::RemoveAndAddAnother, "disconnect / remove and add"},
        {Outer::Remove, Inner::Remove, "remove / remove"},
        {Outer::Remove, Inner::RemoveAndClose, "remove / remove and close"},
        {Outer::Remove, Inner::CloseOnly, "remove / close only"},
        {Outer::Remove, Inner::RemoveAndAddAnother, "remove / remove and add"},
    };
    // Each case runs in a function of its own, so that a failed assertion ends that case only.
    auto check = [&](Case const& c) {
        ASSERT_FALSE(accessor.openBusHardware(PORT0, {}).hasError());
        std::shared_ptr<FakeBusHardware> const bus = accessor.serialFactory->created.back();
        bus->drives[2] = FakeDrive::firmwareDrive();
        DeviceHandle const handle = add(PORT0);
        ASSERT_FALSE(accessor.connectToDevice(handle).hasError());
        std::optional<ResultDeviceHandle> added;
        bus->duringSamplerStop = [&] {
            if (c.inner != Inner::CloseOnly) {
                EXPECT_FALSE(accessor.removeDevice(handle).hasError());
            }
            if (c.inner == Inner::RemoveAndClose || c.inner == Inner::CloseOnly) {
                EXPECT_FALSE(accessor.closeBusHardware(PORT0).hasError());
            }
            if (c.inner == Inner::RemoveAndAddAnother) added = accessor.addDevice(DeviceId(PORT0, 2, "d"));
        };
        bus->calls.clear();

        ResultVoid const outer = c.outer == Outer::Remove ? accessor.removeDevice(handle) : accessor.disconnectDevice(handle);
        EXPECT_FALSE(outer.hasError()) << outer.getError();
        EXPECT_EQ(std::count(bus->calls.begin(), bus->calls.end(), "close"), 1) << "the connection closed twice";
        bool const removed = c.outer == Outer::Remove || c.inner != Inner::CloseOnly;
        EXPECT_EQ(accessor.getDeviceId(handle).hasError(), removed);
        if (!removed) {
            EXPECT_EQ(accessor.getConnectionState(handle).getResult(), State::Disconnected);
            EXPECT_FALSE(accessor.removeDevice(handle).hasError());
        }
        if (c.inner == Inner::RemoveAndAddAnother) {
            ASSERT_TRUE(added.has_value());
            ASSERT_FALSE(added->hasError()) << added->getError();
            EXPECT_EQ(added->getResult().value, handle.value + 0x10000U) << "the slot's generation moved twice";
            ResultDeviceId const other = accessor.getDeviceId(added->getResult());
            ASSERT_FALSE(other.hasError()) << "the device added meanwhile was removed";
            EXPECT_EQ(other.getResult().getDeviceId(), 2U);
            EXPECT_FALSE(accessor.removeDevice(added->getResult()).hasError());
        }
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
        if (accessor.openCount() != 0) {
            EXPECT_FALSE(accessor.closeBusHardware(PORT0).hasError());
        }
    }
}

// A reboot or a bootloader activation stops the device's sampler and waits for the notification in
// delivery, which may disconnect or remove the device. The call decides again after that wait: the device
// stays as the application left it, nothing is opened again for it, and the call answers that the device
// was released. Throughout, the call (and the disconnection or removal it waits for) holds the device's
// record: the notification's removal frees nothing that the waiting call still uses.
TEST_F(AccessorTest, ARebootOrActivationLeavesADeviceThatItsNotificationReleasedAlone) {
    enum class Outer { Reboot, Activate, Disconnect, Remove };
    enum class Inner { Disconnect, Remove };
    struct Case {
        Outer outer;
        Inner inner;
        char const* name;
    };
    Case const cases[] = {
        {Outer::Reboot, Inner::Disconnect, "reboot / disconnect"},
        {Outer::Reboot, Inner::Remove, "reboot / remove"},
        {Outer::Activate, Inner::Disconnect, "activation / disconnect"},
        {Outer::Activate, Inner::Remove, "activation / remove"},
        {Outer::Disconnect, Inner::Remove, "disconnect / remove"},
        {Outer::Remove, Inner::Remove, "remove / remove"},
    };
    auto check = [&](Case const& c) {
        ASSERT_FALSE(accessor.openBusHardware(PORT0, {}).hasError());
        std::shared_ptr<FakeBusHardware> const bus = accessor.serialFactory->created.back();
        DeviceHandle const handle = add(PORT0);
        ASSERT_FALSE(accessor.connectToDevice(handle).hasError());
        std::weak_ptr<IHardwareAccessor::DeviceRecord> const record = accessor.validateDeviceHandle(handle).getRecord();
        size_t callsAtRelease = 0;
        bool recordAliveAfterRelease = false;
        bus->duringSamplerStop = [&] {
            ResultVoid const released =
                c.inner == Inner::Remove ? accessor.removeDevice(handle) : accessor.disconnectDevice(handle);
            EXPECT_FALSE(released.hasError()) << released.getError();
            recordAliveAfterRelease = !record.expired();
            callsAtRelease = bus->calls.size();
        };
        bus->calls.clear();
        ResultVoid outer;
        switch (c.outer) {
            case Outer::Reboot: outer = accessor.rebootDevice(handle); break;
            case Outer::Activate: outer = accessor.activateBootloader(handle); break;
            case Outer::Disconnect: outer = accessor.disconnectDevice(handle); break;
            case Outer::Remove: outer = accessor.removeDevice(handle); break;
        }
        EXPECT_TRUE(recordAliveAfterRelease) << "the waiting call did not hold the device's record";
        EXPECT_TRUE(record.expired() == (c.inner == Inner::Remove || c.outer == Outer::Remove));
        if (c.outer == Outer::Reboot || c.outer == Outer::Activate) {
            EXPECT_EQ(outer.getErrorCode(), CrvErrorCode::InvalidOperation) << outer.getError();
            EXPECT_EQ(outer.getError(), IBusHardware::cszDeviceReleased);
        } else {
            EXPECT_FALSE(outer.hasError()) << outer.getError();
        }
        std::vector<std::string> const after(bus->calls.begin() + static_cast<std::ptrdiff_t>(callsAtRelease),
                                             bus->calls.end());
        EXPECT_EQ(std::count(after.begin(), after.end(), "open"), 0) << "a connection was opened for the released device";
        EXPECT_EQ(std::count(bus->calls.begin(), bus->calls.end(), "close"), 1) << "the connection closed twice";
        if (c.inner == Inner::Disconnect) {
            // Consistently disconnected: its state says so, and a connection is made anew on request.
            EXPECT_EQ(accessor.getConnectionState(handle).getResult(), State::Disconnected);
            EXPECT_FALSE(accessor.connectToDevice(handle).hasError());
            EXPECT_NE(accessor.getConnectionState(handle).getResult(), State::Disconnected);  // in its bootloader after an activation
            EXPECT_FALSE(accessor.removeDevice(handle).hasError());
        } else {
            EXPECT_EQ(accessor.getDeviceId(handle).getError(), "Invalid device handle");
        }
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
        EXPECT_FALSE(accessor.closeBusHardware(PORT0).hasError());
    }
}

namespace {

Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// An image that suits the fake drive: an information block naming the code, then an erase and data blocks.
Bytes imageFor(uint16_t infoCommand, uint32_t code) {
    Bytes out;
    auto add = [&](BootloaderCommandBlock const& b) { out.insert(out.end(), b.getContent().begin(), b.getContent().end()); };
    add(BootloaderCommandBlock(infoCommand, BootloaderCommandBlock::ProtocolVersion::V0200, be32(code)));
    add(BootloaderCommandBlock(protocol::BL_CMD_ERASE_SECTOR, BootloaderCommandBlock::ProtocolVersion::V0200, Bytes(16, 0)));
    add(BootloaderCommandBlock(0x1234, BootloaderCommandBlock::ProtocolVersion::V0200, Bytes(16, 1)));
    return out;
}

}  // namespace

// An upload finds the drive in its bootloader although the device was connected to its firmware (the drive
// fell into its bootloader on its own): the device's sampler goes, and the notification in delivery that the
// stop waits for may disconnect or remove the device. The upload decides again after that wait: it sends the
// drive nothing more and opens nothing for the device, answers that the device was released, and the device
// stays as the application left it.
TEST_F(AccessorTest, AnUploadLeavesADeviceThatItsNotificationReleasedWhenTheDriveLeftItsFirmware) {
    enum class Upload { Firmware, Bootloader, Both };
    struct Case {
        Upload upload;
        bool remove;
        char const* name;
    };
    Case const cases[] = {
        {Upload::Firmware, false, "firmware / disconnect"},   {Upload::Firmware, true, "firmware / remove"},
        {Upload::Bootloader, false, "bootloader / disconnect"}, {Upload::Bootloader, true, "bootloader / remove"},
        {Upload::Both, false, "both / disconnect"},           {Upload::Both, true, "both / remove"},
    };
    Bytes const firmware = imageFor(protocol::BL_CMD_IMAGE_PRODUCT_CODE, 0x00C0A5E1);
    Bytes const bootloader = imageFor(protocol::BL_CMD_IMAGE_HARDWARE_GROUP, 0x42);
    auto check = [&](Case const& c) {
        ASSERT_FALSE(accessor.openBusHardware(PORT0, {}).hasError());
        std::shared_ptr<FakeBusHardware> const bus = accessor.serialFactory->created.back();
        DeviceHandle const handle = add(PORT0);
        ASSERT_FALSE(accessor.connectToDevice(handle).hasError());
        ASSERT_EQ(accessor.getConnectionState(handle).getResult(), State::Connected);
        FakeDrive& drive = bus->drives[1];
        drive.mode = FakeDrive::Mode::Bootloader;
        size_t callsAtRelease = 0;
        size_t writesAtRelease = 0;
        size_t blocksAtRelease = 0;
        bool released = false;
        bus->duringSamplerStop = [&] {
            ResultVoid const answer = c.remove ? accessor.removeDevice(handle) : accessor.disconnectDevice(handle);
            EXPECT_FALSE(answer.hasError()) << answer.getError();
            released = true;
            callsAtRelease = bus->calls.size();
            writesAtRelease = drive.writes.size();
            blocksAtRelease = drive.blocksExecuted.size();
        };
        bus->calls.clear();
        RecordingTransferCallback callback;
        ResultVoid uploaded;
        switch (c.upload) {
            case Upload::Firmware: uploaded = accessor.firmwareUpload(handle, firmware, &callback); break;
            case Upload::Bootloader: uploaded = accessor.bootloaderUpload(handle, bootloader, &callback); break;
            case Upload::Both:
                uploaded = accessor.bootloaderFirmwareUpload(handle, bootloader, firmware, &callback);
                break;
        }
        ASSERT_TRUE(released) << "the upload stopped no sampler";
        EXPECT_EQ(uploaded.getErrorCode(), CrvErrorCode::InvalidOperation) << uploaded.getError();
        EXPECT_EQ(uploaded.getError(), IBusHardware::cszDeviceReleased);
        EXPECT_TRUE(callback.reports.empty()) << "the upload went on to report";
        EXPECT_EQ(drive.writes.size(), writesAtRelease) << "something was written to the released drive";
        EXPECT_EQ(drive.blocksExecuted.size(), blocksAtRelease) << "a command block went to the released drive";
        std::vector<std::string> const after(bus->calls.begin() + static_cast<std::ptrdiff_t>(callsAtRelease),
                                             bus->calls.end());
        EXPECT_EQ(std::count(after.begin(), after.end(), "open"), 0) << "a connection was opened for the released device";
        if (c.remove) {
            EXPECT_EQ(accessor.getDeviceId(handle).getError(), "Invalid device handle");
        } else {
            EXPECT_EQ(accessor.getConnectionState(handle).getResult(), State::Disconnected);
            ASSERT_FALSE(accessor.connectToDevice(handle).hasError());
            EXPECT_EQ(accessor.getConnectionState(handle).getResult(), State::ConnectedBootloader);
            EXPECT_FALSE(accessor.removeDevice(handle).hasError());
        }
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
        EXPECT_FALSE(accessor.closeBusHardware(PORT0).hasError());
    }
}

// An upload's data-transfer callback is the application's code: at any report it may disconnect, remove or
// reboot the device, close its bus, or remove the device and add and connect it again. After each report the
// upload decides again: a device that the application released (or whose bus it closed) gets nothing more,
// not one operation on the bus, and the upload answers the release. Afterwards the device's state and
// connect agree, and no connection is left open for a device that is gone. The application hears nothing
// after its release. A reboot releases nothing: the device is only left consistent.
TEST_F(AccessorTest, AnUploadStopsAtTheReportInWhichTheApplicationReleasedTheDevice) {
    enum class Action { Disconnect, Remove, RemoveAddConnect, CloseBus, Reboot };
    enum class Kind { FilePath, Blocks, BothByBlocks, Strix };
    std::pair<Action, char const*> const actions[] = {{Action::Disconnect, "disconnect"},
                                                      {Action::Remove, "remove"},
                                                      {Action::RemoveAddConnect, "remove, add and connect"},
                                                      {Action::CloseBus, "close the bus"},
                                                      {Action::Reboot, "reboot"}};
    std::pair<DataTransferInfo, char const*> const reports[] = {{DataTransferInfo::Init, "Init"},
                                                                {DataTransferInfo::Progress, "Progress"},
                                                                {DataTransferInfo::Reboot, "Reboot"},
                                                                {DataTransferInfo::Finished, "Finished"}};
    std::pair<Kind, char const*> const kinds[] = {{Kind::FilePath, "firmware file"},
                                                  {Kind::Blocks, "firmware blocks"},
                                                  {Kind::BothByBlocks, "bootloader and firmware blocks"},
                                                  {Kind::Strix, "Strix program"}};

    // Acts once, at the first report of its kind; counts what the application hears afterwards.
    struct ActingCallback : CrvDataTransferCallback {
        ResultVoid callback(DataTransferInfo info, int32_t) override {
            if (acted) {
                ++heardAfterwards;
                return ResultVoid();
            }
            if (info != at) return ResultVoid();
            acted = true;
            act();
            return ResultVoid();
        }
        DataTransferInfo at = DataTransferInfo::Init;
        std::function<void()> act;
        bool acted = false;
        int heardAfterwards = 0;
    };

    auto check = [&](Action action, DataTransferInfo at, Kind kind) {
        TestAccessor fresh(&clockScope.clock);
        ASSERT_FALSE(fresh.openBusHardware(PORT0, {}).hasError());
        std::shared_ptr<FakeBusHardware> const bus = fresh.serialFactory->created.back();
        FakeDrive& drive = bus->drives[1];
        if (kind == Kind::FilePath) drive.numbers[OdIndex(0x4042, 1)] = 0x00050001;
        auto const added = fresh.addDevice(DeviceId(PORT0, 1, "d"));
        ASSERT_FALSE(added.hasError());
        DeviceHandle const handle = added.getResult();
        ASSERT_FALSE(fresh.connectToDevice(handle).hasError());

        std::optional<DeviceHandle> again;
        int operationsAtRelease = -1;
        ActingCallback callback;
        callback.at = at;
        callback.act = [&] {
            switch (action) {
                case Action::Disconnect: EXPECT_FALSE(fresh.disconnectDevice(handle).hasError()); break;
                case Action::Remove: EXPECT_FALSE(fresh.removeDevice(handle).hasError()); break;
                case Action::RemoveAddConnect: {
                    EXPECT_FALSE(fresh.removeDevice(handle).hasError());
                    auto const other = fresh.addDevice(DeviceId(PORT0, 1, "d"));
                    ASSERT_FALSE(other.hasError());
                    again = other.getResult();
                    EXPECT_FALSE(fresh.connectToDevice(*again).hasError());
                    break;
                }
                case Action::CloseBus: EXPECT_FALSE(fresh.closeBusHardware(PORT0).hasError()); break;
                case Action::Reboot: (void)fresh.rebootDevice(handle); break;
            }
            operationsAtRelease = bus->operations;
        };
        Bytes const image = fakeFirmwareImage(4);
        Bytes const bootloaderImage = fakeBootloaderImage(2);
        ResultVoid answer;
        switch (kind) {
            case Kind::FilePath: answer = fresh.firmwareUpload(handle, fakeFirmwareImage(100), &callback); break;
            case Kind::Blocks: answer = fresh.firmwareUpload(handle, image, &callback); break;
            case Kind::BothByBlocks:
                answer = fresh.bootloaderFirmwareUpload(handle, bootloaderImage, image, &callback);
                break;
            case Kind::Strix: answer = fresh.strixUpload(handle, Bytes(3000, 9), &callback); break;
        }
        ASSERT_TRUE(callback.acted) << "the report never came";

        int const opened = static_cast<int>(std::count(bus->calls.begin(), bus->calls.end(), "open"));
        int const closed = static_cast<int>(std::count(bus->calls.begin(), bus->calls.end(), "close"));
        if (action == Action::Reboot) {
            // The device is left consistent: a disconnected one connects, a connected one says so.
            ResultConnectionState const state = fresh.getConnectionState(handle);
            ASSERT_FALSE(state.hasError());
            ResultVoid const connect = fresh.connectToDevice(handle);
            if (state.getResult() == State::Disconnected) {
                EXPECT_FALSE(connect.hasError()) << connect.getError();
            } else {
                EXPECT_EQ(connect.getError(), "The device is already connected.");
            }
            EXPECT_EQ(opened - closed, 1) << "connections left open";
            return;
        }
        EXPECT_EQ(answer.getErrorCode(), CrvErrorCode::InvalidOperation) << answer.getError();
        EXPECT_EQ(answer.getError(), IBusHardware::cszDeviceReleased);
        EXPECT_EQ(bus->operations, operationsAtRelease) << "the bus was used after the release";
        EXPECT_EQ(callback.heardAfterwards, 0) << "the application heard of the upload after its release";
        switch (action) {
            case Action::Disconnect: {
                EXPECT_EQ(opened - closed, 0) << "connections left open";
                EXPECT_EQ(fresh.getConnectionState(handle).getResult(), State::Disconnected);
                ResultVoid const connect = fresh.connectToDevice(handle);
                EXPECT_FALSE(connect.hasError()) << connect.getError();
                EXPECT_NE(fresh.getConnectionState(handle).getResult(), State::Disconnected);
                break;
            }
            case Action::Remove:
                EXPECT_EQ(opened - closed, 0) << "connections left open";
                EXPECT_EQ(fresh.getDeviceId(handle).getError(), "Invalid device handle");
                break;
            case Action::RemoveAddConnect: {
                ASSERT_TRUE(again.has_value());
                EXPECT_EQ(opened - closed, 1) << "a connection of the removed device left open";
                EXPECT_NE(fresh.getConnectionState(*again).getResult(), State::Disconnected);
                EXPECT_EQ(fresh.connectToDevice(*again).getError(), "The device is already connected.");
                EXPECT_FALSE(fresh.removeDevice(*again).hasError());
                int const closedAtLast = static_cast<int>(std::count(bus->calls.begin(), bus->calls.end(), "close"));
                EXPECT_EQ(opened - closedAtLast, 0) << "connections left open after every device was removed";
                break;
            }
            case Action::CloseBus:
            case Action::Reboot: break;
        }
    };
    for (auto const& [action, actionName] : actions) {
        for (auto const& [report, reportName] : reports) {
            for (auto const& [kind, kindName] : kinds) {
                SCOPED_TRACE(std::string(actionName) + " at " + reportName + " of the " + kindName);
                check(action, report, kind);
            }
        }
    }
}

// The application's object access from an upload's report. While the upload holds the device's bootloader
// (the Progress reports of a block transfer) every read and write answers that the device is in its
// bootloader and the connection check answers the record's state, all without one bus operation; elsewhere
// (Init, Reboot, a file or program transfer in firmware mode) the calls reach the drive as ever. Either way
// the upload answers and reports as it does without the calls, and leaves the drive in its firmware.
TEST_F(AccessorTest, AnObjectAccessFromAnUploadsReportLeavesTheBootloaderWorkAlone) {
    enum class Kind { FilePath, Blocks, BothByBlocks, Strix };
    std::pair<Kind, char const*> const kinds[] = {{Kind::FilePath, "firmware file"},
                                                  {Kind::Blocks, "firmware blocks"},
                                                  {Kind::BothByBlocks, "bootloader and firmware blocks"},
                                                  {Kind::Strix, "Strix program"}};
    std::pair<DataTransferInfo, char const*> const reports[] = {{DataTransferInfo::Init, "Init"},
                                                                {DataTransferInfo::Progress, "Progress"},
                                                                {DataTransferInfo::Reboot, "Reboot"}};
    struct Calling : RecordingTransferCallback {
        ResultVoid callback(DataTransferInfo info, int32_t data) override {
            if (act && info == at && !acted) {
                acted = true;
                act();
            }
            return RecordingTransferCallback::callback(info, data);
        }
        DataTransferInfo at = DataTransferInfo::Init;
        std::function<void()> act;
        bool acted = false;
    };
    struct Run {
        ResultVoid answer;
        std::vector<std::pair<DataTransferInfo, int32_t>> reports;
        FakeDrive::Mode modeAfter = FakeDrive::Mode::Firmware;
        State stateAfter = State::Disconnected;
    };
    // One upload; with `at`, the calls are made at the first report of that kind.
    using Answer = std::pair<CrvErrorCode, std::string>;
    auto answerOf = [](Result const& result) { return Answer(result.getErrorCode(), result.getError()); };
    auto run = [&](Kind kind, std::optional<DataTransferInfo> at, std::vector<Answer>* answers, int* operations,
                   std::optional<State>* checked) {
        TestAccessor fresh(&clockScope.clock);
        EXPECT_FALSE(fresh.openBusHardware(PORT0, {}).hasError());
        std::shared_ptr<FakeBusHardware> const bus = fresh.serialFactory->created.back();
        if (kind == Kind::FilePath) bus->drives[1].numbers[OdIndex(0x4042, 1)] = 0x00050001;
        DeviceHandle const handle = fresh.addDevice(DeviceId(PORT0, 1, "d")).getResult();
        EXPECT_FALSE(fresh.connectToDevice(handle).hasError());
        Calling callback;
        if (at) {
            callback.at = *at;
            callback.act = [&] {
                int const before = bus->operations;
                answers->push_back(answerOf(fresh.readNumber(handle, OdIndex(0x1000, 0))));
                answers->push_back(answerOf(fresh.readString(handle, OdIndex(0x1008, 0))));
                answers->push_back(answerOf(fresh.readBytes(handle, OdIndex(0x4041, 0))));
                answers->push_back(answerOf(fresh.writeNumber(handle, 5, OdIndex(0x3000, 1), 32)));
                answers->push_back(answerOf(fresh.writeBytes(handle, Bytes{1, 2}, OdIndex(0x3001, 0))));
                answers->push_back(answerOf(fresh.readNumberArray(handle, 0x1018)));
                ResultConnectionState const state = fresh.checkConnectionState(handle);
                EXPECT_FALSE(state.hasError()) << state.getError();
                if (!state.hasError()) *checked = state.getResult();
                EXPECT_EQ(fresh.getConnectionState(handle).getResult(), state.getResult());
                *operations = bus->operations - before;
            };
        }
        Run done;
        switch (kind) {
            case Kind::FilePath: done.answer = fresh.firmwareUpload(handle, fakeFirmwareImage(100), &callback); break;
            case Kind::Blocks: done.answer = fresh.firmwareUpload(handle, fakeFirmwareImage(4), &callback); break;
            case Kind::BothByBlocks:
                done.answer = fresh.bootloaderFirmwareUpload(handle, fakeBootloaderImage(2), fakeFirmwareImage(4),
                                                             &callback);
                break;
            case Kind::Strix: done.answer = fresh.strixUpload(handle, Bytes(3000, 9), &callback); break;
        }
        EXPECT_EQ(callback.acted, at.has_value()) << "the report never came";
        done.reports = callback.reports;
        done.modeAfter = bus->drives[1].mode;
        done.stateAfter = fresh.getConnectionState(handle).getResult();
        return done;
    };
    for (auto const& [kind, kindName] : kinds) {
        Run const undisturbed = run(kind, std::nullopt, nullptr, nullptr, nullptr);
        for (auto const& [report, reportName] : reports) {
            if (std::none_of(undisturbed.reports.begin(), undisturbed.reports.end(),
                             [&](auto const& r) { return r.first == report; })) {
                continue;  // this upload makes no such report
            }
            SCOPED_TRACE(std::string("calls at ") + reportName + " of the " + kindName);
            std::vector<Answer> answers;
            int operations = -1;
            std::optional<State> checked;
            Run const disturbed = run(kind, report, &answers, &operations, &checked);
            bool const inBootloader =
                report == DataTransferInfo::Progress && (kind == Kind::Blocks || kind == Kind::BothByBlocks);
            ASSERT_EQ(answers.size(), 6u);
            Answer const gated(CrvErrorCode::InvalidOperation, IBusHardware::cszDeviceInBootloader);
            for (Answer const& answer : answers) {
                if (inBootloader) {
                    EXPECT_EQ(answer, gated);
                } else {
                    EXPECT_NE(answer.second, gated.second);
                }
            }
            if (inBootloader) {
                EXPECT_EQ(operations, 0) << "a call from the report reached the bus";
                EXPECT_EQ(checked, State::ConnectedBootloader);
            } else {
                EXPECT_EQ(answers[0].first, CrvErrorCode::Success) << answers[0].second;
                EXPECT_GT(operations, 0);
            }
            EXPECT_EQ(disturbed.answer.getErrorCode(), undisturbed.answer.getErrorCode());
            EXPECT_EQ(disturbed.answer.getError(), undisturbed.answer.getError());
            EXPECT_EQ(disturbed.reports, undisturbed.reports);
            EXPECT_EQ(disturbed.modeAfter, undisturbed.modeAfter);
            EXPECT_EQ(disturbed.stateAfter, undisturbed.stateAfter);
        }
        EXPECT_FALSE(undisturbed.answer.hasError()) << kindName << ": " << undisturbed.answer.getError();
        EXPECT_EQ(undisturbed.modeAfter, FakeDrive::Mode::Firmware) << kindName;
    }
}

// An upload of the device started from a report of its own upload, whatever the kinds of both: at Init,
// Progress and Reboot, and at the Finished report of a part after which the upload goes on (the bootloader's,
// before the firmware's), it is refused before anything is sent or reported (while the upload holds the
// device's bootloader, the Progress reports of a block transfer, as the device's reads and writes are there;
// elsewhere as an upload under way), and the upload under way goes on to its Finished report as it does
// without the call, leaving the drive in its firmware. From the last Finished report the next upload runs.
// Either way the device takes an upload once the call has returned, also after a callback that threw.
TEST_F(AccessorTest, AnUploadFromTheDevicesOwnUploadReportIsRefusedAndTheUploadGoesOn) {
    enum class Kind { FilePath, Firmware, Bootloader, Both, Strix };
    std::pair<Kind, char const*> const kinds[] = {{Kind::FilePath, "firmware file upload"},
                                                  {Kind::Firmware, "firmware upload"},
                                                  {Kind::Bootloader, "bootloader upload"},
                                                  {Kind::Both, "bootloader and firmware upload"},
                                                  {Kind::Strix, "Strix program upload"}};
    struct Report {
        DataTransferInfo info;
        char const* name;
        bool last;  // the last report of its kind, else the first
    };
    // The last of a kind where an upload makes more than one (the firmware's part after the bootloader's).
    Report const reports[] = {{DataTransferInfo::Init, "the first Init", false},
                              {DataTransferInfo::Progress, "the first Progress", false},
                              {DataTransferInfo::Reboot, "the first Reboot", false},
                              {DataTransferInfo::Finished, "the first Finished", false},
                              {DataTransferInfo::Init, "the last Init", true},
                              {DataTransferInfo::Progress, "the last Progress", true},
                              {DataTransferInfo::Reboot, "the last Reboot", true},
                              {DataTransferInfo::Finished, "the last Finished", true}};
    // The file upload's drive takes a firmware as a file (its bootloader 5.1): so do the uploads of its device.
    auto const startUpload = [](TestAccessor& on, DeviceHandle handle, Kind kind, CrvDataTransferCallback* callback) {
        switch (kind) {
            case Kind::FilePath: return on.firmwareUpload(handle, fakeFirmwareImage(100), callback);
            case Kind::Firmware: return on.firmwareUpload(handle, fakeFirmwareImage(4), callback);
            case Kind::Bootloader: return on.bootloaderUpload(handle, fakeBootloaderImage(3), callback);
            case Kind::Both:
                return on.bootloaderFirmwareUpload(handle, fakeBootloaderImage(2), fakeFirmwareImage(4), callback);
            case Kind::Strix: return on.strixUpload(handle, Bytes(3000, 9), callback);
        }
        return ResultVoid(CrvErrorCode::GeneralError, "no such kind");
    };
    struct Nesting : RecordingTransferCallback {
        ResultVoid callback(DataTransferInfo info, int32_t data) override {
            if (nest && info == at && !nested && skip-- == 0) {
                nested = true;
                nest();
            }
            if (raiseAt == info) throw std::runtime_error("the callback gave up");
            return RecordingTransferCallback::callback(info, data);
        }
        DataTransferInfo at = DataTransferInfo::Progress;
        int skip = 0;  // reports of that kind passed before the one that nests
        std::optional<DataTransferInfo> raiseAt;
        std::function<void()> nest;
        bool nested = false;
    };
    struct Run {
        ResultVoid answer;
        std::vector<std::pair<DataTransferInfo, int32_t>> reports;
        FakeDrive::Mode modeAfter = FakeDrive::Mode::Firmware;
        State stateAfter = State::Disconnected;
        int reboots = 0;
        ResultVoid next;  // a firmware upload of the device after the call returned
    };
    struct Inner {
        ResultVoid answer;
        RecordingTransferCallback heard;
        int operations = -1;
    };
    bool onBootloader = false;  // the device is connected to its bootloader when the upload begins
    auto run = [&](Kind outer, DataTransferInfo at, std::optional<Kind> inner, Inner* made,
                   std::optional<DataTransferInfo> raiseAt = std::nullopt, int skip = 0) {
        TestAccessor fresh(&clockScope.clock);
        EXPECT_FALSE(fresh.openBusHardware(PORT0, {}).hasError());
        std::shared_ptr<FakeBusHardware> const bus = fresh.serialFactory->created.back();
        if (outer == Kind::FilePath) bus->drives[1].numbers[OdIndex(0x4042, 1)] = 0x00050001;
        if (onBootloader) bus->drives[1].mode = FakeDrive::Mode::Bootloader;
        DeviceHandle const handle = fresh.addDevice(DeviceId(PORT0, 1, "d")).getResult();
        EXPECT_FALSE(fresh.connectToDevice(handle).hasError());
        EXPECT_EQ(fresh.getConnectionState(handle).getResult(),
                  onBootloader ? State::ConnectedBootloader : State::Connected);
        Nesting callback;
        callback.at = at;
        callback.skip = skip;
        callback.raiseAt = raiseAt;
        if (inner) {
            callback.nest = [&] {
                int const before = bus->operations;
                made->answer = startUpload(fresh, handle, *inner, &made->heard);
                made->operations = bus->operations - before;
            };
        }
        Run done;
        try {
            done.answer = startUpload(fresh, handle, outer, &callback);
            EXPECT_FALSE(raiseAt.has_value()) << "the callback's exception did not reach the caller";
        } catch (std::runtime_error const& e) {
            EXPECT_TRUE(raiseAt.has_value()) << e.what();
        }
        EXPECT_EQ(callback.nested, inner.has_value()) << "the report never came";
        done.reports = callback.reports;
        done.modeAfter = bus->drives[1].mode;
        done.stateAfter = fresh.getConnectionState(handle).getResult();
        done.reboots = bus->drives[1].reboots;
        done.next = startUpload(fresh, handle, Kind::Firmware, nullptr);
        return done;
    };
    for (auto const& [outer, outerName] : kinds) {
        Run const undisturbed = run(outer, DataTransferInfo::Init, std::nullopt, nullptr);
        ASSERT_FALSE(undisturbed.answer.hasError()) << outerName << ": " << undisturbed.answer.getError();
        ASSERT_EQ(undisturbed.reports.back().first, DataTransferInfo::Finished) << outerName;
        EXPECT_FALSE(undisturbed.next.hasError()) << outerName << ": " << undisturbed.next.getError();
        for (auto const& [report, reportName, last] : reports) {
            auto const count = std::count_if(undisturbed.reports.begin(), undisturbed.reports.end(),
                                             [&](auto const& r) { return r.first == report; });
            if (count == 0 || (last && count == 1)) continue;  // this upload makes no such report
            int const skip = last ? static_cast<int>(count) - 1 : 0;
            // Only the upload's last Finished report lets the next upload begin.
            bool const finished = report == DataTransferInfo::Finished && (last || count == 1);
            bool const inBootloader = report == DataTransferInfo::Progress &&
                                      (outer == Kind::Firmware || outer == Kind::Bootloader || outer == Kind::Both);
            for (auto const& [inner, innerName] : kinds) {
                if (inner == Kind::FilePath) continue;  // the same call as a firmware upload
                SCOPED_TRACE(std::string(innerName) + " from " + reportName + " report of the " + outerName);
                Inner made;
                Run const disturbed = run(outer, report, inner, &made, std::nullopt, skip);
                if (finished) {
                    EXPECT_FALSE(made.answer.hasError()) << made.answer.getError();
                    EXPECT_GT(made.operations, 0);
                    EXPECT_TRUE(!made.heard.reports.empty() &&
                                made.heard.reports.back().first == DataTransferInfo::Finished)
                        << "the upload from the report did not finish";
                } else {
                    EXPECT_EQ(made.answer.getErrorCode(), CrvErrorCode::InvalidOperation);
                    EXPECT_EQ(made.answer.getError(), inBootloader ? IBusHardware::cszDeviceInBootloader
                                                                   : IBusHardware::cszUploadUnderWay);
                    EXPECT_EQ(made.operations, 0) << "the refused upload reached the bus";
                    EXPECT_TRUE(made.heard.reports.empty()) << "the refused upload reported";
                    EXPECT_EQ(disturbed.reboots, undisturbed.reboots);
                }
                EXPECT_EQ(disturbed.answer.getErrorCode(), undisturbed.answer.getErrorCode())
                    << disturbed.answer.getError();
                EXPECT_EQ(disturbed.reports, undisturbed.reports);
                EXPECT_EQ(disturbed.modeAfter, FakeDrive::Mode::Firmware);
                EXPECT_EQ(disturbed.stateAfter, undisturbed.stateAfter);
                EXPECT_FALSE(disturbed.next.hasError()) << "after the call: " << disturbed.next.getError();
            }
        }
        // A callback that threw, at the first report or at the last: the call is over all the same.
        for (DataTransferInfo const raised : {DataTransferInfo::Init, DataTransferInfo::Finished}) {
            SCOPED_TRACE(std::string("a callback that threw at ") +
                         (raised == DataTransferInfo::Init ? "Init" : "Finished") + " of the " + outerName);
            Run const thrown = run(outer, DataTransferInfo::Init, std::nullopt, nullptr, raised);
            EXPECT_FALSE(thrown.next.hasError()) << thrown.next.getError();
        }
    }
    // An upload of a device connected to its bootloader: a Strix program nested in it, which needs the
    // firmware, is refused as every upload nested there is, before the firmware's absence is looked at, up
    // to the upload's last Finished report.
    onBootloader = true;
    for (Kind const outer : {Kind::Firmware, Kind::Bootloader, Kind::Both}) {
        char const* const outerName = std::find_if(std::begin(kinds), std::end(kinds), [&](auto const& k) {
                                          return k.first == outer;
                                      })->second;
        Run const undisturbed = run(outer, DataTransferInfo::Init, std::nullopt, nullptr);
        ASSERT_FALSE(undisturbed.answer.hasError()) << outerName << ": " << undisturbed.answer.getError();
        EXPECT_EQ(undisturbed.modeAfter, FakeDrive::Mode::Firmware) << outerName;
        for (auto const& [report, reportName, last] : reports) {
            auto const count = std::count_if(undisturbed.reports.begin(), undisturbed.reports.end(),
                                             [&](auto const& r) { return r.first == report; });
            if (count == 0 || (last && count == 1)) continue;
            if (report == DataTransferInfo::Finished && (last || count == 1)) continue;  // the drive runs its firmware
            int const skip = last ? static_cast<int>(count) - 1 : 0;
            SCOPED_TRACE(std::string("a Strix program upload from ") + reportName + " report of the " + outerName +
                         " of a device on its bootloader");
            bool const inBootloader = report == DataTransferInfo::Progress;
            Inner made;
            Run const disturbed = run(outer, report, Kind::Strix, &made, std::nullopt, skip);
            EXPECT_EQ(made.answer.getErrorCode(), CrvErrorCode::InvalidOperation);
            EXPECT_EQ(made.answer.getError(),
                      inBootloader ? IBusHardware::cszDeviceInBootloader : IBusHardware::cszUploadUnderWay);
            EXPECT_EQ(made.operations, 0) << "the refused upload reached the bus";
            EXPECT_TRUE(made.heard.reports.empty()) << "the refused upload reported";
            EXPECT_FALSE(disturbed.answer.hasError()) << disturbed.answer.getError();
            EXPECT_EQ(disturbed.reports, undisturbed.reports);
            EXPECT_EQ(disturbed.modeAfter, FakeDrive::Mode::Firmware);
        }
    }
}

// A scan's callback is the application's code too: one that closes the bus stops the scan at that report.
// The scan answers that the bus was closed, with the devices found so far, and nothing more goes out on
// the bus; the application hears nothing after the close.
TEST_F(AccessorTest, AScanStopsAtTheReportInWhichTheApplicationClosedTheBus) {
    struct Closing : CrvScanBusCallback {
        ResultVoid callback(BusScanInfo info, std::vector<DeviceId> const&, int32_t) override {
            if (closed) {
                ++heardAfterwards;
                return ResultVoid();
            }
            if (info == at && ++seen == atCount) {
                closed = true;
                EXPECT_FALSE(close().hasError());
                operationsAtClose = bus->operations;
            }
            return ResultVoid();
        }
        BusScanInfo at = BusScanInfo::Start;
        int atCount = 1;
        int seen = 0;
        std::function<ResultVoid()> close;
        FakeBusHardware* bus = nullptr;
        bool closed = false;
        int heardAfterwards = 0;
        int operationsAtClose = -1;
    };
    struct Case {
        BusScanInfo at;
        int atCount;
        size_t found;
        char const* name;
    };
    for (Case const& c : {Case{BusScanInfo::Start, 1, 0, "Start"}, Case{BusScanInfo::Progress, 3, 1, "Progress before a drive"},
                          Case{BusScanInfo::FoundDevice, 1, 1, "first FoundDevice"}}) {
        SCOPED_TRACE(c.name);
        TestAccessor fresh(&clockScope.clock);
        ASSERT_FALSE(fresh.openBusHardware(PORT0, {}).hasError());
        std::shared_ptr<FakeBusHardware> const bus = fresh.serialFactory->created.back();
        bus->drives[3] = FakeDrive::firmwareDrive();
        Closing callback;
        callback.at = c.at;
        callback.atCount = c.atCount;
        callback.bus = bus.get();
        callback.close = [&] { return fresh.closeBusHardware(PORT0); };
        ResultDeviceIds const scanned = fresh.scanDevices(PORT0, &callback);
        ASSERT_TRUE(callback.closed);
        EXPECT_EQ(scanned.getErrorCode(), CrvErrorCode::OperationAborted) << scanned.getError();
        EXPECT_EQ(scanned.getError(), IBusHardware::cszBusClosed);
        EXPECT_EQ(scanned.getResult().size(), c.found);
        EXPECT_EQ(bus->operations, callback.operationsAtClose) << "the scan went on on the closed bus";
        EXPECT_EQ(callback.heardAfterwards, 0);
    }
}

// A scan's callback that throws refuses its report: the scan restores its bus, sends nothing more and calls
// the application no more, as after a refusal by a result; then the exception reaches the caller (through the
// plug-in's boundary, as the scan's answer with the exception's text).
TEST_F(AccessorTest, AScanWhoseCallbackThrowsEndsAsItsRefusalWould) {
    struct Throwing : RecordingScanCallback {
        ResultVoid callback(BusScanInfo info, std::vector<DeviceId> const& found, int32_t data) override {
            ResultVoid const answer = RecordingScanCallback::callback(info, found, data);
            if (answer.hasError()) throw std::runtime_error("scan callback broke");
            return answer;
        }
    };
    struct Outcome {
        std::string thrown;
        std::vector<std::string> calls;
        int operations = 0;
        std::vector<std::pair<BusScanInfo, size_t>> untilRefusal;
        size_t afterRefusal = 0;
    };
    struct Door {
        BusScanInfo at;
        int atCount;
        char const* name;
    };
    for (Door const& door : {Door{BusScanInfo::Start, 1, "Start"}, Door{BusScanInfo::Progress, 3, "a Progress report"},
                             Door{BusScanInfo::FoundDevice, 1, "FoundDevice"}, Door{BusScanInfo::Finished, 1, "Finished"}}) {
        SCOPED_TRACE(door.name);
        auto const run = [&](bool throws) {
            TestAccessor fresh(&clockScope.clock);
            EXPECT_FALSE(fresh.openBusHardware(PORT0, {}).hasError());
            std::shared_ptr<FakeBusHardware> const bus = fresh.serialFactory->created.back();
            bus->drives[3] = FakeDrive::firmwareDrive();
            Throwing throwing;
            RecordingScanCallback refusing;
            RecordingScanCallback& callback = throws ? throwing : refusing;
            callback.refuse = door.at;
            callback.refuseAt = door.atCount;
            Outcome seen;
            try {
                (void)fresh.scanDevices(PORT0, &callback);
            } catch (std::runtime_error const& e) {
                seen.thrown = e.what();
            }
            seen.calls = bus->calls;
            seen.operations = bus->operations;
            // What the application heard up to its refusal: a refused report still hears the scan's Finished.
            auto const refusal = std::find_if(callback.reports.begin(), callback.reports.end(),
                                              [&, seenOfKind = 0](auto const& r) mutable {
                                                  return r.first == door.at && ++seenOfKind == door.atCount;
                                              });
            seen.untilRefusal.assign(callback.reports.begin(), refusal == callback.reports.end() ? refusal : refusal + 1);
            seen.afterRefusal = callback.reports.size() - seen.untilRefusal.size();
            return seen;
        };
        Outcome const refused = run(false);
        Outcome const thrown = run(true);
        EXPECT_EQ(thrown.thrown, "scan callback broke") << "the exception did not reach the caller";
        EXPECT_EQ(thrown.calls, refused.calls) << "the bus was left otherwise than after a refusal";
        EXPECT_EQ(thrown.operations, refused.operations);
        EXPECT_EQ(thrown.untilRefusal, refused.untilRefusal);
        EXPECT_EQ(thrown.afterRefusal, 0U) << "the application was called after it threw";
    }

    auto accessor = std::make_shared<TestAccessor>(&clockScope.clock);
    IPluginApiHal api(accessor);
    ASSERT_FALSE(api.openBusHardware(PORT0, {}).hasError());
    Throwing throwing;
    throwing.refuse = BusScanInfo::Progress;
    ResultDeviceIds const scanned = api.scanDevices(PORT0, &throwing);
    EXPECT_EQ(scanned.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(scanned.getError(), "scan callback broke");
    std::vector<std::string> const& calls = accessor->serialFactory->created.back()->calls;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "finishScanBus"), 1) << "the bus was not restored";
}
