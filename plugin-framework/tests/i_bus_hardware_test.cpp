#include "plugin-framework/i_bus_hardware.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "common/tests/process_end_guard.hpp"
#include "fake_bus_hardware.hpp"
#include "tests/support/stopped_by_end.hpp"

using namespace crv;
using namespace crv::test;
using State = DeviceConnectionStateInfo;

namespace {

BusHardwareId const BUS("Serial Port", "MODBUS RTU", "/dev/ttyFAKE0", "Fake port");

class BusHardwareTest : public ::testing::Test {
protected:
    BusHardwareTest() : bus(BUS, &clockScope.clock), device(DeviceId(BUS, 1, "drive one")) {
        bus.drives[1] = FakeDrive::firmwareDrive();
    }
    FakeDrive& drive() { return bus.drives[1]; }
    int count(std::string const& call) const { return static_cast<int>(std::count(bus.calls.begin(), bus.calls.end(), call)); }
    bool bootloaderFlag() const { return (device.stateInfo.stateFlags & 1) != 0; }

    ClockScope clockScope;
    FakeBusHardware bus;
    DeviceDescriptor device;
};

}  // namespace

// --- connection and detection ---------------------------------------------------------------------

TEST_F(BusHardwareTest, FirmwareDriveConnectsWithItsIdentity) {
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    EXPECT_EQ(device.stateInfo.connectionState, State::Connected);
    EXPECT_EQ(clockScope.clock.sleeps, 0);
    EXPECT_EQ(device.stateInfo.vendorId, 985U);
    EXPECT_EQ(device.stateInfo.productCode, 0x00C0A5E1U);
    EXPECT_EQ(device.stateInfo.name, "Drive C5");
    EXPECT_EQ(device.stateInfo.firmwareBuildId, "FW-7.1");
    EXPECT_EQ(device.stateInfo.bootloaderVersion, 0x00040002U);
    EXPECT_EQ(device.stateInfo.hardwareGroup, 0x42U);
    EXPECT_EQ(device.stateInfo.serialNumber, "SN-000123");
    EXPECT_EQ(device.stateInfo.uid->size(), 12U);
    EXPECT_FALSE(device.stateInfo.bootloaderBuildId.has_value());

    EXPECT_EQ(bus.connectDevice(device).getErrorCode(), CrvErrorCode::InvalidOperation);
    ASSERT_FALSE(bus.disconnectDevice(device).hasError());
    EXPECT_EQ(device.stateInfo.connectionState, State::Disconnected);
    auto const again = bus.disconnectDevice(device);
    EXPECT_EQ(again.getErrorCode(), CrvErrorCode::InvalidOperation);
    EXPECT_EQ(again.getError(), "The device is already disconnected.");
}

TEST_F(BusHardwareTest, ConnectFailuresLeaveTheDeviceDisconnected) {
    drive().silent = true;
    auto const silent = bus.connectDevice(device);
    EXPECT_EQ(silent.getErrorCode(), CrvErrorCode::CommunicationError);
    EXPECT_EQ(device.stateInfo.connectionState, State::Disconnected);
    EXPECT_EQ(count("onAfterDeviceDisconnection"), 1);

    drive().silent = false;
    bus.calls.clear();
    bus.onDeviceConnectAnswer = ResultVoid(CrvErrorCode::AccessDenied, "locked");
    auto const refused = bus.connectDevice(device);
    EXPECT_EQ(refused.getError(), "locked");
    EXPECT_EQ(device.stateInfo.connectionState, State::Disconnected);
    EXPECT_EQ(count("close"), 1);
    EXPECT_EQ(count("onAfterDeviceDisconnection"), 1);
}

TEST_F(BusHardwareTest, DrivesInTheirBootloaderAreFoundByTheQuery) {
    drive().mode = FakeDrive::Mode::Bootloader;
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    EXPECT_EQ(device.stateInfo.connectionState, State::ConnectedBootloader);
    EXPECT_FALSE(bootloaderFlag());  // the scopes gave the mark back
    // Identity from the bootloader's answers.
    EXPECT_EQ(device.stateInfo.name, "Bootloader(" + std::to_string(0x00C0A5E1) + ")");
    EXPECT_EQ(device.stateInfo.vendorId, 985U);
    EXPECT_EQ(device.stateInfo.hardwareVersion, "W018b");
    EXPECT_EQ(device.stateInfo.bootloaderBuildId, "BL-1.2");
    EXPECT_EQ(device.stateInfo.hardwareGroup, 0x42U);
    EXPECT_EQ(device.stateInfo.bootloaderFieldbus, 4U);
    // Leading white space goes, the rest of the 28-byte field stays.
    EXPECT_EQ(device.stateInfo.serialNumber, std::string("SN-000123") + std::string(17, '\0'));
    EXPECT_EQ(device.stateInfo.uid, drive().uid);

    // A state check of a bootloader-connected drive asks the bootloader directly, quickly.
    bus.additionalTimeouts.clear();
    auto const check = bus.checkConnectionState(device);
    EXPECT_EQ(check.getResult(), State::ConnectedBootloader);
    EXPECT_NE(std::find(bus.additionalTimeouts.begin(), bus.additionalTimeouts.end(), 100U),
              bus.additionalTimeouts.end());
}

TEST_F(BusHardwareTest, DetectionRetriesFailedQueriesAndBootWordsBeforeDeciding) {
    // FAILED four times: asked again three times, 1 s apart, then taken for a bootloader.
    drive().mode = FakeDrive::Mode::Bootloader;
    drive().getVersionFailedAnswers = 100;
    DeviceDescriptor copy = device;
    auto const cmd = bus.doCheckConnectionState(copy, 3);
    EXPECT_EQ(cmd.getResult(), State::ConnectedBootloader);
    EXPECT_EQ(clockScope.clock.sleeps, 3);
    EXPECT_EQ(std::count(drive().blocksExecuted.begin(), drive().blocksExecuted.end(), protocol::BL_CMD_GET_VERSION), 4);

    // A bootloader that answers the device type object: read four times, then a bootloader.
    bus.withObject = true;
    clockScope.clock.sleeps = 0;
    EXPECT_EQ(bus.doCheckConnectionState(copy, 3).getResult(), State::ConnectedBootloader);
    EXPECT_EQ(clockScope.clock.sleeps, 3);
    // Without waiting it decides at once.
    clockScope.clock.sleeps = 0;
    EXPECT_EQ(bus.doCheckConnectionState(copy, 0).getResult(), State::ConnectedBootloader);
    EXPECT_EQ(clockScope.clock.sleeps, 0);
}

// A link that carries bootloader commands only is never read: every attempt of the check asks the
// bootloader, and a FAILED answer counts as on any link (asked again while retries are left, then taken for
// a bootloader).
TEST_F(BusHardwareTest, OnALinkOfBootloaderCommandsOnlyEveryAttemptAsksTheBootloader) {
    drive().mode = FakeDrive::Mode::Bootloader;
    bus.objectAccess = false;
    struct Case {
        char const* name;
        int failedAnswers;
        uint32_t wait;
        int queries;
        int sleeps;
    };
    for (Case const& c : {Case{"once, waiting", 1, 3, 2, 1}, Case{"always, waiting", 100, 3, 4, 3},
                          Case{"always, at once", 100, 0, 1, 0}, Case{"never", 0, 3, 1, 0}}) {
        SCOPED_TRACE(c.name);
        drive().getVersionFailedAnswers = c.failedAnswers;
        drive().blocksExecuted.clear();
        drive().deviceTypeReads = 0;
        clockScope.clock.sleeps = 0;
        DeviceDescriptor const copy = device;  // Disconnected: a connect's check
        EXPECT_EQ(bus.doCheckConnectionState(copy, c.wait).getResult(), State::ConnectedBootloader);
        EXPECT_EQ(drive().deviceTypeReads, 0);
        EXPECT_EQ(std::count(drive().blocksExecuted.begin(), drive().blocksExecuted.end(), protocol::BL_CMD_GET_VERSION),
                  c.queries);
        EXPECT_EQ(clockScope.clock.sleeps, c.sleeps);
    }
}

// A drive recorded in its bootloader whose bootloader does not answer may run its firmware again (its own
// time-out, a power cycle): the check reads its firmware, on a link that carries object access, and
// answers Connected; anything else answers the query's failure, as before.
TEST_F(BusHardwareTest, ADriveRecordedInItsBootloaderIsFoundInItsFirmwareAgain) {
    drive().mode = FakeDrive::Mode::Bootloader;
    drive().blocksOnlyInBootloader = true;
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    ASSERT_EQ(device.stateInfo.connectionState, State::ConnectedBootloader);
    drive().deviceTypeReads = 0;
    auto const query = bus.checkConnectionState(device);
    ASSERT_EQ(query.getResult(), State::ConnectedBootloader);
    EXPECT_EQ(drive().deviceTypeReads, 0) << "a drive that answers in its bootloader is not read";

    drive().mode = FakeDrive::Mode::Firmware;
    EXPECT_EQ(bus.checkConnectionState(device).getResult(), State::Connected);
    EXPECT_EQ(device.stateInfo.connectionState, State::ConnectedBootloader) << "the bus's check changes nothing";
    EXPECT_FALSE(bootloaderFlag());

    // On a link of bootloader commands only nothing is read: the query's failure.
    bus.objectAccess = false;
    drive().deviceTypeReads = 0;
    EXPECT_TRUE(bus.checkConnectionState(device).hasError());
    EXPECT_EQ(drive().deviceTypeReads, 0);
    bus.objectAccess = true;

    // A drive that answers nothing: the query's failure, after the one read.
    drive().silent = true;
    drive().deviceTypeReads = 0;
    auto const silent = bus.checkConnectionState(device);
    EXPECT_TRUE(silent.hasError());
    EXPECT_EQ(drive().deviceTypeReads, 1);
    drive().silent = false;

    // The upload's or connect's check stores what it found.
    ASSERT_FALSE(bus.updateConnectionState(device).hasError());
    EXPECT_EQ(device.stateInfo.connectionState, State::Connected);
}

// A bootloader whose answer to the Get Version query names another command: neither the firmware nor the
// bootloader is known to answer, so a connect fails and a state check reports it, with 200 "Invalid
// response", on the first answer and without a retry.
TEST_F(BusHardwareTest, AnAnswerToAnotherCommandIsAnInvalidResponse) {
    drive().mode = FakeDrive::Mode::Bootloader;
    for (uint16_t const other : {protocol::BL_CMD_SERIAL_NUMBER, protocol::BL_CMD_UID}) {
        drive().answeredAs[protocol::BL_CMD_GET_VERSION] = other;
        drive().blocksExecuted.clear();
        clockScope.clock.sleeps = 0;
        auto const connected = bus.connectDevice(device);
        EXPECT_EQ(connected.getErrorCode(), CrvErrorCode::CommunicationError) << other;
        EXPECT_EQ(connected.getError(), "Invalid response") << other;
        EXPECT_EQ(device.stateInfo.connectionState, State::Disconnected);
        EXPECT_FALSE(bootloaderFlag());
        EXPECT_EQ(drive().blocksExecuted, std::vector<uint16_t>{protocol::BL_CMD_GET_VERSION});
        EXPECT_EQ(clockScope.clock.sleeps, 0);
    }
    // The same answer to the check of a drive known to be in its bootloader.
    drive().answeredAs.clear();
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    drive().answeredAs[protocol::BL_CMD_GET_VERSION] = protocol::BL_CMD_UID;
    auto const checked = bus.checkConnectionState(device);
    EXPECT_EQ(checked.getErrorCode(), CrvErrorCode::CommunicationError);
    EXPECT_EQ(checked.getError(), "Invalid response");
    EXPECT_EQ(device.stateInfo.connectionState, State::ConnectedBootloader);
}

TEST_F(BusHardwareTest, StateChecksNeverChangeTheDescriptor) {
    EXPECT_EQ(bus.checkConnectionState(device).getResult(), State::Disconnected);
    EXPECT_TRUE(drive().writes.empty());
    EXPECT_EQ(drive().connects, 0);

    ASSERT_FALSE(bus.connectDevice(device).hasError());
    drive().silent = true;
    auto const lost = bus.checkConnectionState(device);
    EXPECT_TRUE(lost.hasError());
    EXPECT_EQ(device.stateInfo.connectionState, State::Connected);
    EXPECT_FALSE(bootloaderFlag());
}

TEST_F(BusHardwareTest, LeavingTheFirmwareStopsTheSampler) {
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    bus.calls.clear();
    drive().mode = FakeDrive::Mode::Bootloader;  // fell back to its bootloader
    ASSERT_FALSE(bus.updateConnectionState(device).hasError());
    EXPECT_EQ(device.stateInfo.connectionState, State::ConnectedBootloader);
    EXPECT_EQ(count("stopDeviceSampler"), 1);
    // Back in its firmware (found through the device type on a bus whose bootloader answers it): the
    // sampler is not stopped again.
    drive().mode = FakeDrive::Mode::Firmware;
    bus.withObject = true;
    ASSERT_FALSE(bus.updateConnectionState(device).hasError());
    EXPECT_EQ(device.stateInfo.connectionState, State::Connected);
    EXPECT_EQ(count("stopDeviceSampler"), 1);
    ASSERT_FALSE(bus.disconnectDevice(device).hasError());
    EXPECT_EQ(count("stopDeviceSampler"), 2);
}

TEST_F(BusHardwareTest, DisconnectEndsBootloaderCommunication) {
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    device.stateInfo.stateFlags |= 1;
    ASSERT_FALSE(bus.disconnectDevice(device).hasError());
    EXPECT_FALSE(bootloaderFlag());
    EXPECT_EQ(bus.setBusState("OPERATIONAL").getErrorCode(), CrvErrorCode::OperationNotSupported);
}

// --- identity -------------------------------------------------------------------------------------

TEST_F(BusHardwareTest, FirmwareIdentityKeepsGoingPastOptionalValues) {
    drive().strings.erase(OdIndex(0x1008, 0));
    drive().numbers.erase(OdIndex(0x4042, 1));
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    EXPECT_EQ(device.stateInfo.name, "Unknown");
    EXPECT_FALSE(device.stateInfo.bootloaderVersion.has_value());
    EXPECT_EQ(device.stateInfo.serialNumber, "SN-000123");

    // Without a vendor id the read stops at once; the connection still stands.
    DeviceDescriptor other(DeviceId(BUS, 2, ""));
    bus.drives[2] = FakeDrive::firmwareDrive();
    bus.drives[2].numbers.erase(OdIndex(0x1018, 1));
    ASSERT_FALSE(bus.connectDevice(other).hasError());
    EXPECT_EQ(other.stateInfo.connectionState, State::Connected);
    EXPECT_FALSE(other.stateInfo.productCode.has_value());
    EXPECT_FALSE(other.stateInfo.name.has_value());
}

TEST_F(BusHardwareTest, BootloaderIdentityFromEveryAnswerLayout) {
    struct Case {
        uint32_t hardwareWord;
        char const* hardwareVersion;
        BootloaderCommandBlock::ProtocolVersion blocks;
    };
    Case const cases[] = {
        {5u << 16, "W005", BootloaderCommandBlock::ProtocolVersion::V0200},
        {(256u << 16) | 1u, "W256a", BootloaderCommandBlock::ProtocolVersion::V0201},
        {(18u << 16) | 2u, "W018b", BootloaderCommandBlock::ProtocolVersion::V0300},
    };
    for (auto const& c : cases) {
        FakeDrive& d = drive();
        d.mode = FakeDrive::Mode::Bootloader;
        d.hardwareWord = c.hardwareWord;
        d.blockVersion = c.blocks;
        d.bootloaderBuildId.clear();  // exactly 12 data bytes
        DeviceDescriptor desc(DeviceId(BUS, 1, ""));
        desc.stateInfo.connectionState = State::ConnectedBootloader;
        ASSERT_FALSE(bus.getDeviceInfo(desc).hasError());
        EXPECT_EQ(desc.stateInfo.hardwareVersion, c.hardwareVersion);
        EXPECT_EQ(desc.stateInfo.bootloaderBuildId, "");
        EXPECT_EQ(desc.stateInfo.productCode, 0x00C0A5E1U);
    }
}

// The serial number is its 28-byte field as the drive wrote it, but for leading white space: NULs are
// no white space, so the padding after the text stays, and a field of white space and NULs is a serial
// number of NULs. A field of white space alone, or one that starts with 0xFF, leaves the value read before.
TEST_F(BusHardwareTest, BootloaderSerialNumbersKeepTheirWholeFieldButLeadingWhiteSpace) {
    auto nuls = [](size_t n) { return std::string(n, '\0'); };
    struct Case {
        std::string field;  // the start of the field; the rest of its 28 bytes are NULs
        std::string serialNumber;
    };
    Case const cases[] = {
        {"SIMNET0000012345678901234567", "SIMNET0000012345678901234567"},  // all 28 bytes text
        {"SIMNET00000", "SIMNET00000" + nuls(17)},
        {"", nuls(28)},
        {" ", nuls(27)},
        {std::string("AB\0CD", 5), std::string("AB\0CD", 5) + nuls(23)},
        {" \t\n\r\f\vSN-4", "SN-4" + nuls(18)},
        {std::string("  \0SN-4", 7), std::string("\0SN-4", 5) + nuls(21)},
        {"SN-4   ", "SN-4   " + nuls(21)},               // trailing white space stays too
        {"SN-4" + std::string(24, ' '), "SN-4" + std::string(24, ' ')},  // a field padded with spaces
        {"  SN-4" + std::string(22, ' '), "SN-4" + std::string(22, ' ')},
        {"SN-4" + std::string(23, ' ') + "\t", "SN-4" + std::string(23, ' ') + "\t"},
        {std::string(28, ' '), "before"},                 // only white space: nothing stored
        {std::string(" \t\n\r\f\v", 6) + std::string(22, ' '), "before"},
        {"\xFFSN-4", "before"},                           // no field holds one
    };
    for (auto const& c : cases) {
        ASSERT_LE(c.field.size(), 28U);
        drive().mode = FakeDrive::Mode::Bootloader;
        drive().serialNumber = c.field;
        DeviceDescriptor desc(DeviceId(BUS, 1, ""));
        desc.stateInfo.connectionState = State::ConnectedBootloader;
        desc.stateInfo.serialNumber = "before";
        ASSERT_FALSE(bus.getDeviceInfo(desc).hasError());
        EXPECT_EQ(desc.stateInfo.serialNumber, c.serialNumber) << testing::PrintToString(c.field);
    }
}

TEST_F(BusHardwareTest, LegacyBootloaderProductCodesAreTurnedBackOnRtuOnly) {
    drive().mode = FakeDrive::Mode::Bootloader;
    drive().bootloaderVersion = protocol::LEGACY_BOOTLOADER_VERSION;
    drive().productCode = 0xE1FFC000;  // 0x00C0FFE1 with its bytes reversed
    DeviceDescriptor rtu(DeviceId(BUS, 1, ""));
    rtu.stateInfo.connectionState = State::ConnectedBootloader;
    ASSERT_FALSE(bus.getDeviceInfo(rtu).hasError());
    EXPECT_EQ(rtu.stateInfo.productCode, 0x00C0FFE1U);

    FakeBusHardware tcp(BusHardwareId("Network Adapter", "MODBUS TCP", "eth0", "lan"), &clockScope.clock);
    tcp.drives[1] = drive();
    DeviceDescriptor viaTcp(DeviceId(BUS, 1, ""));
    viaTcp.stateInfo.connectionState = State::ConnectedBootloader;
    ASSERT_FALSE(tcp.getDeviceInfo(viaTcp).hasError());
    EXPECT_EQ(viaTcp.stateInfo.productCode, 0xE1FFC000U);

    drive().productCode = 0x12345678;  // not one of the known codes reversed
    ASSERT_FALSE(bus.getDeviceInfo(rtu).hasError());
    EXPECT_EQ(rtu.stateInfo.productCode, 0x12345678U);
}

TEST_F(BusHardwareTest, BootloaderIdentityFailuresKeepWhatWasRead) {
    drive().mode = FakeDrive::Mode::Bootloader;
    drive().failedCommands = {protocol::BL_CMD_GET_VERSION_2};
    device.stateInfo.connectionState = State::ConnectedBootloader;
    auto const result = bus.getDeviceInfo(device);
    EXPECT_EQ(result.getError(), "Response is FAILED");
    EXPECT_EQ(device.stateInfo.productCode, 0x00C0A5E1U);
    EXPECT_FALSE(device.stateInfo.hardwareGroup.has_value());
    EXPECT_FALSE(bootloaderFlag());

    drive().failedCommands = {protocol::BL_CMD_MAGIC};
    DeviceDescriptor fresh(DeviceId(BUS, 1, ""));
    fresh.stateInfo.connectionState = State::ConnectedBootloader;
    EXPECT_EQ(bus.getDeviceInfo(fresh).getError(), "Response is not OKAY");
    EXPECT_FALSE(fresh.stateInfo.productCode.has_value());
}

TEST_F(BusHardwareTest, ReadsArrayObjectsByTheirCount) {
    struct Case {
        int64_t count;
        CrvErrorCode code;
        size_t size;
    };
    Case const cases[] = {{0, CrvErrorCode::Success, 1},
                          {3, CrvErrorCode::Success, 4},
                          {254, CrvErrorCode::Success, 255},
                          {255, CrvErrorCode::GeneralError, 0},
                          {-1, CrvErrorCode::InvalidArguments, 0}};
    for (auto const& c : cases) {
        drive().numbers[OdIndex(0x3000, 0)] = c.count;
        for (int i = 1; i <= 254; ++i) drive().numbers[OdIndex(0x3000, static_cast<uint8_t>(i))] = i * 10;
        auto const result = bus.readNumberArray(device, 0x3000);
        EXPECT_EQ(result.getErrorCode(), c.code) << c.count;
        EXPECT_EQ(result.getResult().size(), c.size) << c.count;
        if (c.count == 3) {
            EXPECT_EQ(result.getResult(), (std::vector<int64_t>{3, 10, 20, 30}));
        }
    }
    drive().numbers[OdIndex(0x3000, 0)] = 255;
    EXPECT_EQ(bus.readNumberArray(device, 0x3000).getError(), "Number of sub-indices 255 outruns the maximum of 254.");
    drive().numbers[OdIndex(0x3000, 0)] = 2;
    drive().numbers.erase(OdIndex(0x3000, 2));
    EXPECT_EQ(bus.readNumberArray(device, 0x3000).getErrorCode(), CrvErrorCode::ODDoesNotExist);
}

TEST_F(BusHardwareTest, DeviceIdsTakeTheBusAndTheName) {
    DeviceDescriptor d(DeviceId(BusHardwareId("Serial Port", "MODBUS RTU", "/dev/ttyFAKE0", ""), 7, "old", {1, 2}, "x"));
    bus.updateDeviceDescriptorId(d);  // no name read: the description stays
    EXPECT_EQ(d.id.getDescription(), "old");
    d.stateInfo.name = "Drive C5";
    bus.updateDeviceDescriptorId(d);
    EXPECT_EQ(d.id.getDescription(), "Drive C5");
    EXPECT_EQ(d.id.getBusHardwareId().getName(), "Fake port");
    EXPECT_EQ(d.id.getDeviceId(), 7U);
    EXPECT_EQ(d.id.getExtraId(), (Bytes{1, 2}));
    EXPECT_EQ(d.id.getExtraStringId(), "x");
}

// --- scan -----------------------------------------------------------------------------------------

TEST_F(BusHardwareTest, ScanListsKnownAndNewDevicesWithoutKeepingThemOpen) {
    bus.drives[3] = FakeDrive::firmwareDrive();
    bus.drives[3].strings[OdIndex(0x1008, 0)] = "Drive three";
    DeviceId const known(BUS, 1, "my drive");
    RecordingScanCallback callback;
    auto const result = bus.scanDevices({known}, &callback);
    ASSERT_FALSE(result.hasError()) << result.getError();
    ASSERT_EQ(result.getResult().size(), 2U);
    EXPECT_EQ(result.getResult()[0].getDescription(), "my drive");
    EXPECT_EQ(result.getResult()[1].getDescription(), "Drive three");
    EXPECT_EQ(drive().connects, 0);  // the known drive is not contacted
    EXPECT_EQ(bus.drives[3].connects, 1);
    EXPECT_EQ(count("open"), count("close"));
    EXPECT_EQ(callback.reports.front().first, BusScanInfo::Start);
    EXPECT_EQ(callback.reports.back(), std::make_pair(BusScanInfo::Finished, size_t{2}));

    // Without a callback the same list.
    EXPECT_EQ(bus.scanDevices({known}, nullptr).getResult().size(), 2U);
}

TEST_F(BusHardwareTest, ScanRefusalsAbortButKeepWhatWasFound) {
    bus.drives[2] = FakeDrive::firmwareDrive();
    bus.drives[5] = FakeDrive::firmwareDrive();

    RecordingScanCallback atStart;
    atStart.refuse = BusScanInfo::Start;
    auto const start = bus.scanDevices({}, &atStart);
    EXPECT_EQ(start.getErrorCode(), CrvErrorCode::OperationAborted);
    EXPECT_EQ(start.getError(), IBusHardware::cszOperationAborted);
    EXPECT_TRUE(start.getResult().empty());
    EXPECT_EQ(count("prepareForScanBus"), 0);
    EXPECT_EQ(atStart.reports.size(), 1U);

    RecordingScanCallback atSecond;
    atSecond.refuse = BusScanInfo::FoundDevice;
    atSecond.refuseAt = 2;
    auto const found = bus.scanDevices({}, &atSecond);
    EXPECT_EQ(found.getErrorCode(), CrvErrorCode::OperationAborted);
    EXPECT_EQ(found.getError(), IBusHardware::cszOperationAborted);
    ASSERT_EQ(found.getResult().size(), 2U);  // the refused device stays in the list
    EXPECT_EQ(found.getResult()[1].getDeviceId(), 2U);
    EXPECT_EQ(bus.drives[5].connects, 0);
    EXPECT_EQ(count("finishScanBus"), 1);
    EXPECT_EQ(atSecond.reports.back(), std::make_pair(BusScanInfo::Finished, size_t{2}));

    RecordingScanCallback atProgress;
    atProgress.refuse = BusScanInfo::Progress;
    atProgress.refuseAt = 3;
    auto const progress = bus.scanDevices({}, &atProgress);
    EXPECT_EQ(progress.getErrorCode(), CrvErrorCode::OperationAborted);
    EXPECT_EQ(progress.getResult().size(), 2U);
}

// The end of the process, begun while the second drive is reported, stops the scan before the next
// address: the answer says the end stopped it and keeps what was found.
TEST_F(BusHardwareTest, TheEndOfTheProcessStopsAScanAtItsNextStep) {
    bus.drives[2] = FakeDrive::firmwareDrive();
    bus.drives[5] = FakeDrive::firmwareDrive();
    test::ProcessEndGuard end;
    struct EndAtSecondDrive : RecordingScanCallback {
        explicit EndAtSecondDrive(test::ProcessEndGuard& end) : end(end) {}
        ResultVoid callback(BusScanInfo info, std::vector<DeviceId> const& found, int32_t data) override {
            if (info == BusScanInfo::FoundDevice && found.size() == 2) end.begin();
            return RecordingScanCallback::callback(info, found, data);
        }
        test::ProcessEndGuard& end;
    } callback(end);
    auto const result = bus.scanDevices({}, &callback);
    EXPECT_EQ(result.getErrorCode(), CrvErrorCode::OperationAborted);
    EXPECT_EQ(result.getError(), processEnd::STOPPED_TEXT);
    ASSERT_EQ(result.getResult().size(), 2U);
    EXPECT_EQ(bus.drives[5].connects, 0);
    EXPECT_EQ(count("finishScanBus"), 1);
}

// A search that fails with anything but the application's stop fails the scan: its failure, no devices
// (not even those found before it failed), the bus restored, and no Finished report.
TEST_F(BusHardwareTest, ASearchThatFailsFailsTheScan) {
    bus.drives[2] = FakeDrive::firmwareDrive();
    bus.drives[5] = FakeDrive::firmwareDrive();
    bus.searchFailure = ResultVoid(CrvErrorCode::BusUnavailable, 7, "port gone");
    RecordingScanCallback callback;
    auto const failed = bus.scanDevices({}, &callback);
    EXPECT_EQ(failed.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(failed.getExErrorCode(), 7U);
    EXPECT_EQ(failed.getError(), "port gone");
    EXPECT_TRUE(failed.getResult().empty());
    EXPECT_EQ(bus.drives[5].connects, 0);
    EXPECT_EQ(count("prepareForScanBus"), 1);
    EXPECT_EQ(count("finishScanBus"), 1);
    ASSERT_FALSE(callback.reports.empty());
    EXPECT_EQ(callback.reports.front().first, BusScanInfo::Start);
    EXPECT_EQ(callback.reports.back(), std::make_pair(BusScanInfo::FoundDevice, size_t{2}));
}

// --- reboot ---------------------------------------------------------------------------------------

TEST_F(BusHardwareTest, RebootWaitsReconnectsAndChecks) {
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    drive().downAfterReboot = 2;
    RecordingTransferCallback callback;
    auto const result = bus.doRebootFinish(device, &callback);
    ASSERT_FALSE(result.hasError()) << result.getError();
    EXPECT_EQ(drive().reboots, 1);
    EXPECT_EQ(device.stateInfo.connectionState, State::Connected);
    EXPECT_EQ(clockScope.clock.slept, (2000 + 3 * 1100) * 1000ULL);
    EXPECT_EQ(callback.reports.front().first, DataTransferInfo::Reboot);
    EXPECT_EQ(callback.reports.back().first, DataTransferInfo::Finished);
    EXPECT_EQ(drive().writes[0], "0x1F51:0x01=255");
}

TEST_F(BusHardwareTest, RebootWithoutAReturnIsAnError) {
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    drive().neverComesBack = true;
    RecordingTransferCallback callback;
    auto const result = bus.doRebootFinish(device, &callback);
    EXPECT_EQ(result.getErrorCode(), CrvErrorCode::TimeoutError);
    EXPECT_NE(result.getError().find("did not answer after the reboot"), std::string::npos);
    EXPECT_EQ(device.stateInfo.connectionState, State::Disconnected);
    EXPECT_EQ(drive().connects, 1 + 10);
    EXPECT_TRUE(callback.values(DataTransferInfo::Finished).empty());
}

TEST_F(BusHardwareTest, TheEndOfTheProcessStopsTheWaitForARebootedDrive) {
    // The end begins as the reboot is reported: the wait for the drive's return ends at once, without a
    // further attempt to connect, and the reboot says the end stopped it.
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    drive().neverComesBack = true;
    test::ProcessEndGuard end;
    struct EndAtReboot : RecordingTransferCallback {
        explicit EndAtReboot(test::ProcessEndGuard& end) : end(end) {}
        ResultVoid callback(DataTransferInfo info, int32_t data) override {
            if (info == DataTransferInfo::Reboot) end.begin();
            return RecordingTransferCallback::callback(info, data);
        }
        test::ProcessEndGuard& end;
    } callback(end);
    EXPECT_TRUE(test_support::stoppedByTheEnd([&] { return bus.doRebootFinish(device, &callback); }));
    EXPECT_EQ(drive().connects, 1);
    EXPECT_EQ(clockScope.clock.slept, 0U);
    EXPECT_TRUE(callback.values(DataTransferInfo::Finished).empty());
}

// The end begun during one of the waits for the drive stops the reboot at the end of that wait, the
// drive's own wait or a pause between two attempts to connect, with no attempt to connect after it.
TEST_F(BusHardwareTest, TheEndOfTheProcessStopsARebootAtTheWaitItBeganIn) {
    struct Case {
        const char* what;
        int endAfterSleep;
        uint64_t slept;  // ms
        int connects;    // attempts after the reboot
    };
    for (Case const& c : {Case{"the drive's own wait", 1, 2000, 0},
                          Case{"the second pause between attempts", 3, 2000 + 2 * 1100, 1}}) {
        FakeBusHardware fresh(BUS, &clockScope.clock);
        fresh.drives[1] = FakeDrive::firmwareDrive();
        DeviceDescriptor d(DeviceId(BUS, 1, "drive one"));
        ASSERT_FALSE(fresh.connectDevice(d).hasError()) << c.what;
        FakeDrive& drive = fresh.drives[1];
        drive.downAfterReboot = 5;
        int const connectsBefore = drive.connects;
        test::ProcessEndGuard end;
        clockScope.clock.slept = 0;
        clockScope.clock.sleeps = 0;
        clockScope.clock.afterSleep = [&](int sleeps) {
            if (sleeps == c.endAfterSleep) end.begin();
        };
        EXPECT_TRUE(test_support::stoppedByTheEnd([&] { return fresh.rebootDevice(d); })) << c.what;
        clockScope.clock.afterSleep = nullptr;
        EXPECT_EQ(clockScope.clock.slept, c.slept * 1000) << c.what;
        EXPECT_EQ(drive.connects - connectsBefore, c.connects) << c.what;
    }
}

TEST_F(BusHardwareTest, RebootOutcomes) {
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    drive().rebootIgnored = true;
    auto const stale = bus.rebootDevice(device);
    EXPECT_EQ(stale.getError(), "The controller does not restart.");
    EXPECT_EQ(device.stateInfo.connectionState, State::Connected);

    // A refused Reboot report sends nothing.
    RecordingTransferCallback refusing;
    refusing.refuse = {DataTransferInfo::Reboot};
    drive().writes.clear();
    EXPECT_EQ(bus.doReboot(device, &refusing).getError(), "stop it");
    EXPECT_TRUE(drive().writes.empty());

    // In its bootloader the drive is rebooted by the bootloader's command.
    drive().rebootIgnored = false;
    drive().mode = FakeDrive::Mode::Bootloader;
    device.stateInfo.connectionState = State::ConnectedBootloader;
    device.stateInfo.stateFlags |= 1;
    ASSERT_FALSE(bus.rebootDevice(device).hasError());
    EXPECT_EQ(drive().blocksExecuted.back(), protocol::BL_CMD_REBOOT);
    EXPECT_EQ(device.stateInfo.connectionState, State::Connected);
    EXPECT_FALSE(bootloaderFlag());
}

// A drive that restarted into its bootloader while its device is connected in its firmware: the reboot's
// writes fail there (or the reboot word is refused), the reboot finds the drive in its bootloader and sends
// the bootloader's reboot command. Success only once the drive came back in its firmware; a bootloader that
// ignores the command too leaves the device connected to it and the reboot answers that the drive did not
// restart. A drive that took the reboot word is not looked for.
TEST_F(BusHardwareTest, ARebootFindsADriveThatRestartedIntoItsBootloader) {
    struct Case {
        const char* what;
        bool withObject;
        bool inBootloader;
        bool bootloaderRebootIgnored;
        bool answered;  // success, else "The controller does not restart."
        int reboots;
        State after;
    };
    for (Case const& c : {Case{"a bootloader behind a plain link", false, true, false, true, 1, State::Connected},
                          Case{"a bootloader that answers objects", true, true, false, true, 1, State::Connected},
                          Case{"a bootloader that ignores its reboot command", false, true, true, false, 0,
                               State::ConnectedBootloader},
                          Case{"the firmware", true, false, false, true, 1, State::Connected}}) {
        FakeBusHardware fresh(BUS, &clockScope.clock);
        fresh.withObject = c.withObject;
        fresh.drives[1] = FakeDrive::firmwareDrive();
        DeviceDescriptor d(DeviceId(BUS, 1, "drive one"));
        ASSERT_FALSE(fresh.connectDevice(d).hasError()) << c.what;
        FakeDrive& drive = fresh.drives[1];
        if (c.inBootloader) drive.mode = FakeDrive::Mode::Bootloader;  // unknown to the record
        drive.bootloaderRebootIgnored = c.bootloaderRebootIgnored;
        auto const rebooted = fresh.rebootDevice(d);
        if (c.answered) {
            EXPECT_FALSE(rebooted.hasError()) << c.what << ": " << rebooted.getError();
        } else {
            EXPECT_EQ(rebooted.getErrorCode(), CrvErrorCode::GeneralError) << c.what;
            EXPECT_EQ(rebooted.getError(), "The controller does not restart.") << c.what;
        }
        EXPECT_EQ(drive.reboots, c.reboots) << c.what;
        EXPECT_EQ(d.stateInfo.connectionState, c.after) << c.what;
        EXPECT_EQ(drive.mode, c.after == State::Connected ? FakeDrive::Mode::Firmware : FakeDrive::Mode::Bootloader)
            << c.what;
        EXPECT_FALSE((d.stateInfo.stateFlags & 1) != 0) << c.what;
        bool const rebootCommandSent = std::count(drive.blocksExecuted.begin(), drive.blocksExecuted.end(),
                                                  protocol::BL_CMD_REBOOT) == 1;
        EXPECT_EQ(rebootCommandSent, c.inBootloader) << c.what;
    }
}

// A drive recorded in its firmware that restarted into its bootloader, whose bootloader's reboot command then
// cannot be sent: the reboot answers the failure, the record says where the drive is, and the device's
// sampler, which reads the firmware, is stopped.
TEST_F(BusHardwareTest, AFailedBootloaderRebootCommandStopsTheSamplerOfADriveFoundInItsBootloader) {
    FakeBusHardware fresh(BUS, &clockScope.clock);
    fresh.drives[1] = FakeDrive::firmwareDrive();
    DeviceDescriptor d(DeviceId(BUS, 1, "drive one"));
    ASSERT_FALSE(fresh.connectDevice(d).hasError());
    FakeDrive& drive = fresh.drives[1];
    drive.mode = FakeDrive::Mode::Bootloader;  // unknown to the record
    drive.linkClosesAtBlock = protocol::BL_CMD_REBOOT;
    fresh.calls.clear();
    auto const rebooted = fresh.rebootDevice(d);
    EXPECT_TRUE(rebooted.hasError());
    EXPECT_EQ(drive.reboots, 0);
    EXPECT_EQ(d.stateInfo.connectionState, State::ConnectedBootloader);
    EXPECT_EQ(std::count(fresh.calls.begin(), fresh.calls.end(), "stopDeviceSampler"), 1);
}

// A device connected to its bootloader whose bootloader ignores its reboot command: the drive is back there
// after the reboot, which answers that it did not restart, also where the bootloader answers the read of
// the boot command (0 there would say the drive rebooted) and where that read does not reach it at all.
TEST_F(BusHardwareTest, ARebootFromTheBootloaderOfADriveThatStaysThereAnswersThatItDidNotRestart) {
    for (bool const withObject : {false, true}) {
        FakeBusHardware fresh(BUS, &clockScope.clock);
        fresh.withObject = withObject;
        fresh.drives[1] = FakeDrive::firmwareDrive();
        FakeDrive& drive = fresh.drives[1];
        drive.mode = FakeDrive::Mode::Bootloader;
        drive.bootloaderRebootIgnored = true;
        DeviceDescriptor d(DeviceId(BUS, 1, "drive one"));
        ASSERT_FALSE(fresh.connectDevice(d).hasError()) << withObject;
        ASSERT_EQ(d.stateInfo.connectionState, State::ConnectedBootloader) << withObject;
        auto const rebooted = fresh.rebootDevice(d);
        EXPECT_EQ(rebooted.getErrorCode(), CrvErrorCode::GeneralError) << withObject;
        EXPECT_EQ(rebooted.getError(), "The controller does not restart.") << withObject;
        EXPECT_EQ(std::count(drive.blocksExecuted.begin(), drive.blocksExecuted.end(), protocol::BL_CMD_REBOOT), 1)
            << withObject;
        EXPECT_EQ(drive.reboots, 0) << withObject;
        EXPECT_EQ(d.stateInfo.connectionState, State::ConnectedBootloader) << withObject;
    }
}

// A drive in its firmware that restarts on the reboot word before it answers it (the word times out) has
// taken it: the reboot is not held up by a look for a bootloader, on a bus whose bootloader answers objects
// too, and reaches the drive exactly as for a drive that answers the word.
TEST_F(BusHardwareTest, ARebootWordThatTimesOutSendsNothingMore) {
    int exchanges[2] = {0, 0};
    for (bool const unanswered : {false, true}) {
        FakeBusHardware fresh(BUS, &clockScope.clock);
        fresh.withObject = true;
        fresh.drives[1] = FakeDrive::firmwareDrive();
        DeviceDescriptor d(DeviceId(BUS, 1, "drive one"));
        ASSERT_FALSE(fresh.connectDevice(d).hasError());
        FakeDrive& drive = fresh.drives[1];
        drive.rebootWordUnanswered = unanswered;
        drive.downAfterReboot = 1;
        int const before = drive.exchanges;
        ASSERT_FALSE(fresh.rebootDevice(d).hasError()) << unanswered;
        EXPECT_EQ(drive.reboots, 1) << unanswered;
        EXPECT_EQ(d.stateInfo.connectionState, State::Connected) << unanswered;
        exchanges[unanswered] = drive.exchanges - before;
    }
    EXPECT_EQ(exchanges[1], exchanges[0]);
}

// --- bootloader -----------------------------------------------------------------------------------

TEST_F(BusHardwareTest, ActivationRebootsIntoTheBootloader) {
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    drive().downAfterReboot = 1;
    ASSERT_FALSE(bus.activateBootloader(device).hasError());
    EXPECT_EQ(device.stateInfo.connectionState, State::ConnectedBootloader);
    EXPECT_EQ(drive().mode, FakeDrive::Mode::Bootloader);
    EXPECT_FALSE(bootloaderFlag());
    EXPECT_EQ(drive().writes[0], "0x1F51:0x01=128");

    drive().writes.clear();
    ASSERT_FALSE(bus.activateBootloader(device).hasError());  // already there: nothing written
    EXPECT_TRUE(drive().writes.empty());
}

TEST_F(BusHardwareTest, ActivationFailures) {
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    drive().bootloaderStartIgnored = true;
    auto const firmware = bus.activateBootloader(device);
    EXPECT_EQ(firmware.getError(), "Bootloader did not start");
    EXPECT_EQ(drive().connects, 2);

    drive().neverComesBack = true;
    auto const gone = bus.activateBootloader(device);
    EXPECT_TRUE(gone.hasError());
    EXPECT_EQ(drive().connects, 2 + 6);
    EXPECT_FALSE(bootloaderFlag());
}

TEST_F(BusHardwareTest, CommandExecutionWaitsWithinItsTimeout) {
    drive().mode = FakeDrive::Mode::Bootloader;
    BootloaderCommandBlock const magic(protocol::BL_CMD_MAGIC, BootloaderCommandBlock::ProtocolVersion::V0200);

    drive().executionBusyReads = 3;
    auto const answer = bus.sendBootloaderCmd(device, magic, 1000);
    ASSERT_FALSE(answer.hasError());
    EXPECT_FALSE(answer.getResult().validateOKAY(protocol::BL_CMD_MAGIC).hasError());
    EXPECT_EQ(clockScope.clock.sleeps, 3);
    EXPECT_EQ(bus.additionalTimeouts, (std::vector<uint32_t>{1000, 0}));

    drive().executionStuck = true;
    auto const stuck = bus.sendBootloaderCmdWithoutResponse(device, magic, 200, true);
    EXPECT_EQ(stuck.getErrorCode(), CrvErrorCode::TimeoutError);
    EXPECT_EQ(stuck.getError(), "Timeout while waiting command execution");
    EXPECT_FALSE(bus.sendBootloaderCmdWithoutResponse(device, magic, 200, false).hasError());

    // An unvalidated FAILED answer is handed back as it came.
    drive().executionStuck = false;
    drive().failedCommands = {protocol::BL_CMD_MAGIC};
    auto const failedAnswer = bus.sendBootloaderCmd(device, magic, 1000);
    ASSERT_FALSE(failedAnswer.hasError());
    EXPECT_TRUE(failedAnswer.getResult().validateNotFailed(protocol::BL_CMD_MAGIC).hasError());

    // A block that has no bytes is refused before anything is written.
    drive().writes.clear();
    auto const empty = bus.sendBootloaderCmd(device, BootloaderCommandBlock(), 1000);
    EXPECT_EQ(empty.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_TRUE(drive().writes.empty());
}

TEST_F(BusHardwareTest, CommunicationScopesEndOnlyWhatTheyBegan) {
    device.stateInfo.stateFlags = 1;
    {
        IBusHardware::BootloaderCommunicationScope scope(bus, device, true);
        EXPECT_TRUE(scope.End());
    }
    EXPECT_TRUE(bootloaderFlag());
    device.stateInfo.stateFlags = 0;
    {
        IBusHardware::BootloaderCommunicationScope scope(bus, device, false);
        EXPECT_TRUE(scope.EndDisconnect());
        EXPECT_FALSE(bootloaderFlag());
        EXPECT_TRUE(scope.Begin());
        EXPECT_TRUE(bootloaderFlag());
    }
    EXPECT_FALSE(bootloaderFlag());

    drive().mode = FakeDrive::Mode::Bootloader;
    DeviceDescriptor const before = device;
    EXPECT_FALSE(bus.doBootloaderMagic(device).hasError());
    EXPECT_EQ(device.stateInfo.stateFlags, before.stateInfo.stateFlags);
}

// --- program download objects ---------------------------------------------------------------------

TEST_F(BusHardwareTest, FileTransfersGoInPortionsWithProgress) {
    Bytes const image(2500, 0x77);
    RecordingTransferCallback callback;
    ASSERT_FALSE(bus.uploadFwData(device, IBusHardware::firmwareStr, image, &callback).hasError());
    EXPECT_EQ(drive().files["updates/firmware.fw"], image);
    EXPECT_EQ(drive().portions, (std::vector<size_t>{1024, 1024, 452}));
    EXPECT_EQ(callback.values(DataTransferInfo::Progress), (std::vector<int32_t>{40, 81, 100}));
    EXPECT_EQ(drive().writes.back(), "0x1F51:0x01=19");  // closed

    RecordingTransferCallback quiet;
    drive().writes.clear();
    ASSERT_FALSE(bus.upload1F50Data(device, 1, {}, &quiet).hasError());
    EXPECT_EQ(drive().writes, (std::vector<std::string>{"0x1F51:0x01=17"}));
    EXPECT_TRUE(quiet.reports.empty());
}

TEST_F(BusHardwareTest, ProgramStatusAndCommandFaults) {
    drive().statusSequence = {3, 3, 2};
    drive().writes.clear();
    auto const status = bus.uploadFwData(device, "f", Bytes(10, 1), nullptr);
    EXPECT_EQ(status.getError(), "Program status error 2");
    EXPECT_EQ(drive().writes.back(), "0x1F51:0x01=19");  // still closed

    // Failed reads of the command object: ten retries at first, five once a read has succeeded.
    struct FlakyBus : FakeBusHardware {
        using FakeBusHardware::FakeBusHardware;
        std::vector<bool> pattern;  // true: the read fails
        size_t at = 0;
        ResultInt readNumber(DeviceDescriptor const& d, OdIndex i) override {
            if (i == bootCmd && at < pattern.size() && pattern[at++]) return ResultInt(CrvErrorCode::TimeoutError, "lost");
            if (i == bootCmd) return ResultInt(at < pattern.size() ? 1 : 0);
            return FakeBusHardware::readNumber(d, i);
        }
    };
    FlakyBus flaky(BUS, &clockScope.clock);
    flaky.drives[1] = FakeDrive::firmwareDrive();
    flaky.pattern = std::vector<bool>(10, true);
    EXPECT_FALSE(flaky.write0x1F51(device, IBusHardware::bootCmd, 0x13, 0).hasError());
    flaky.pattern = std::vector<bool>(11, true);
    flaky.at = 0;
    EXPECT_EQ(flaky.write0x1F51(device, IBusHardware::bootCmd, 0x13, 0).getError(), "lost");
    flaky.pattern = {true, false};
    flaky.pattern.insert(flaky.pattern.end(), 6, true);
    flaky.at = 0;
    EXPECT_EQ(flaky.write0x1F51(device, IBusHardware::bootCmd, 0x13, 0).getError(), "lost");
}

TEST_F(BusHardwareTest, StuckPollsEndAtTheirDeadline) {
    drive().executionStuck = true;
    auto const command = bus.write0x1F51(device, IBusHardware::bootCmd, 0x11, 0);
    EXPECT_EQ(command.getErrorCode(), CrvErrorCode::TimeoutError);
    drive().executionStuck = false;
    drive().statusStuck = true;
    auto const status = bus.poll0x1F57(device, IBusHardware::bootState);
    EXPECT_EQ(status.getErrorCode(), CrvErrorCode::TimeoutError);
}

TEST_F(BusHardwareTest, StrixUploadStopsTheProgramRebootsAndWrites) {
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    RecordingTransferCallback callback;
    Bytes const program(1500, 0x42);
    auto const result = bus.strixUpload(device, program, &callback);
    ASSERT_FALSE(result.hasError()) << result.getError();
    auto const& w = drive().writes;
    ASSERT_GE(w.size(), 4U);
    EXPECT_EQ(w[0], "0x2300:0x00=0");
    EXPECT_EQ(w[1], "0x6040:0x00=0");
    EXPECT_EQ(w[2], "0x1F51:0x02=16");
    EXPECT_EQ(drive().files["program"], program);
    EXPECT_EQ(drive().reboots, 1);
    EXPECT_EQ(callback.reports.front(), std::make_pair(DataTransferInfo::Init, 0));
    EXPECT_EQ(callback.reports.back().first, DataTransferInfo::Finished);
    EXPECT_EQ(callback.values(DataTransferInfo::Progress), (std::vector<int32_t>{68, 100}));
}
