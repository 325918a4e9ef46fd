// The mass-storage bus hardware in one process, over a fixture sysfs tree and volume folders: instances
// and the factory, the scan with its progress and stops, connecting under the drive's lock (re-found under
// a new mount path, refused when another process holds it), object access and its refusals, identity by
// mode, the bootloader operations that need no reboot, and the reboot that follows the volume.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "common/platform_paths.hpp"
#include "common/tests/process_end_guard.hpp"
#include "plugin-libs/usb/tests/usb_fixture.hpp"
#include "plugin-framework/i_hardware_factory.hpp"
#include "plugin-framework/protocol_constants.hpp"
#include "usbmsc/src/hardware/msc_hardware.hpp"
#include "usbmsc/src/msc_device_id_utils.hpp"
#include "usbmsc/src/ostrel_usb_msc.hpp"
#include "usbmsc/src/ostrel_usb_msc_locker.hpp"
#include "usbmsc/src/plugin/msc_hardware_accessor.hpp"
#include "usbmsc/tests/drive_file_hooks.hpp"
#include "usbmsc/tests/msc_test_support.hpp"
#include "plugin-framework/tests/raise_versus_refusal.hpp"
#include "tests/support/stopped_by_end.hpp"

namespace crv::test {
namespace {

class ScanRecorder : public CrvScanBusCallback {
public:
    ResultVoid callback(BusScanInfo info, const std::vector<DeviceId>& found, int32_t data) override {
        calls.emplace_back(info, data);
        sizes.push_back(found.size());
        if (stopAt == info) return ResultVoid(CrvErrorCode::OperationAborted, 7, "stopped");
        return ResultVoid();
    }
    std::vector<std::pair<BusScanInfo, int32_t>> calls;
    std::vector<size_t> sizes;
    std::optional<BusScanInfo> stopAt;
};

// A hub with up to three of the maker's drives; each volume is a folder of the fixture.
class MscBus : public ::testing::Test {
protected:
    void SetUp() override { hub = fx.addHub(1, 5, "1-2"); }
    void TearDown() override {
        while (!OstrelUsbMscLocker::lockedDevices.empty()) {
            OstrelUsbMscLocker::unlockOstrelUsbMscDevice(OstrelUsbMscLocker::lockedDevices.keys().front());
        }
    }
    // A drive on the port with its volume mounted at media/<name>; answers the volume folder.
    std::string addDrive(unsigned port, std::string const& name, bool withInfo = true) {
        const auto device = fx.addDevice(hub, port, "5e3b", "0001", "");
        const std::string disk = "sd" + std::string(1, static_cast<char>('a' + port));
        fx.addMsc(device, disk);
        const auto volume = fx.path("media/" + name);
        std::filesystem::create_directories(volume);
        fx.mount(disk, volume);
        if (withInfo) writeInfo(volume, InfoBinImage{});
        keys.push_back(fx.path(device));
        return volume;
    }
    static void writeInfo(std::string const& volume, InfoBinImage const& image) {
        const Bytes bytes = image.bytes();
        std::ofstream(volume + "/INFO.BIN", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // A drive whose INFO.BIN carries the codes of the test images (slottedImage).
    std::string addImageDrive() {
        const std::string volume = addDrive(2, "a");
        InfoBinImage info;
        info.productCode = 0x01010101;
        info.hardwareGroup = 0x01010101;
        writeInfo(volume, info);
        return volume;
    }
    DeviceId scannedId(MscHardware& bus, size_t i) {
        const ResultDeviceIds ids = bus.scanDevices({}, nullptr);
        EXPECT_GT(ids.getResult().size(), i);
        return ids.getResult().at(i);
    }

    UsbFixture fx;
    std::string hub;
    std::vector<std::string> keys;
    BusHardwareId busId = MscHardwareFactory::usbBusId();
};

TEST_F(MscBus, FactoryOffersOneBusAndOneObjectPerId) {
    MscHardwareFactory factory;
    EXPECT_EQ(factory.getBusHardware(), "USB BUS");
    ASSERT_EQ(factory.getHardwareIds().size(), 1u);
    const BusHardwareId id = factory.getHardwareIds().front();
    EXPECT_EQ(id.toString(), BusHardwareId("USB BUS", "MSC", "UsbRoot0", "UsbBusMsc", "USB Bus").toString());
    auto first = factory.createBusHardware(id);
    ASSERT_TRUE(first);
    EXPECT_FALSE(factory.createBusHardware(BusHardwareId("USB BUS", "MSC", "UsbRoot0", "UsbBusMsc", "other name")));
    first.reset();
    EXPECT_TRUE(factory.createBusHardware(id));
    {
        MscHardware a(id), b(id);  // past the factory: two objects, two entries
        EXPECT_EQ(MscHardware::constructedhwIds.size(), 2u);
    }
    EXPECT_TRUE(MscHardware::constructedhwIds.empty());
    EXPECT_FALSE(MscHardware::isHardwareWithIdConstructed(id));
    MscHardware bus(id);
    EXPECT_FALSE(bus.openBus(BusHardwareOptions(std::map<std::string, std::string>{{"a", "1"}})).hasError());
    EXPECT_FALSE(bus.openBus(BusHardwareOptions()).hasError());
    EXPECT_FALSE(bus.closeBus().hasError());
    EXPECT_FALSE(bus.closeBus().hasError());
}

TEST_F(MscBus, ScanReportsDrivesProgressAndKnownDevices) {
    MscHardware bus(busId);
    ScanRecorder empty;
    EXPECT_TRUE(bus.scanDevices({}, &empty).getResult().empty());
    EXPECT_EQ(empty.calls, (std::vector<std::pair<BusScanInfo, int32_t>>{
                               {BusScanInfo::Start, 0}, {BusScanInfo::Progress, 100}, {BusScanInfo::Finished, 0}}));

    addDrive(2, "good");
    addDrive(3, "noinfo", false);
    const DeviceId known(busId, 99, "known", {'k'}, "/media/known");
    ScanRecorder recorder;
    const ResultDeviceIds ids = bus.scanDevices({known}, &recorder);
    ASSERT_FALSE(ids.hasError());
    ASSERT_EQ(ids.getResult().size(), 2u);
    EXPECT_EQ(ids.getResult()[0].getDeviceId(), 2u * 65536 + 1005);
    EXPECT_EQ(ids.getResult()[0].getDescription(), "Corvane SimDrive Long");
    EXPECT_EQ(ids.getResult()[0].getExtraStringId(), fx.path("media/good"));
    EXPECT_EQ(deviceKeyOf(ids.getResult()[0]), keys[0]);
    EXPECT_EQ(ids.getResult()[1].getDeviceId(), 99u);
    // One found drive of two, one known device: 100 * 1 / 3.
    EXPECT_EQ(recorder.calls, (std::vector<std::pair<BusScanInfo, int32_t>>{{BusScanInfo::Start, 0},
                                                                          {BusScanInfo::FoundDevice, 0},
                                                                          {BusScanInfo::Progress, 33},
                                                                          {BusScanInfo::Progress, 100},
                                                                          {BusScanInfo::Finished, 0}}));
    EXPECT_EQ(recorder.sizes, (std::vector<size_t>{0, 1, 1, 2, 2}));
}

TEST_F(MscBus, ScanStopsAtTheCallbacksRefusal) {
    addDrive(2, "a");
    MscHardware bus(busId);
    ScanRecorder atStart;
    atStart.stopAt = BusScanInfo::Start;
    const ResultDeviceIds stopped = bus.scanDevices({}, &atStart);
    EXPECT_FALSE(stopped.hasError());
    EXPECT_TRUE(stopped.getResult().empty());
    EXPECT_EQ(atStart.calls.size(), 1u);
    for (BusScanInfo at : {BusScanInfo::FoundDevice, BusScanInfo::Progress}) {
        ScanRecorder recorder;
        recorder.stopAt = at;
        const ResultDeviceIds refused = bus.scanDevices({}, &recorder);
        EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::OperationAborted);
        EXPECT_EQ(refused.getExErrorCode(), 7u);
        EXPECT_EQ(refused.getError(), "stopped");
        EXPECT_TRUE(refused.getResult().empty());
        EXPECT_NE(recorder.calls.back().first, BusScanInfo::Finished);
    }
}

TEST_F(MscBus, ConnectLocksTheDriveFoundAgainAndDisconnectUnlocks) {
    const auto volume = addDrive(2, "a");
    MscHardware bus(busId);
    FakeDrive drive(volume);
    drive.set(0x4042, 1, 0x00040001);
    drive.set(0x4042, 3, 0x77);
    DeviceDescriptor device(scannedId(bus, 0));
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    EXPECT_EQ(device.stateInfo.connectionState, DeviceConnectionStateInfo::Connected);
    EXPECT_TRUE(OstrelUsbMscLocker::ownLock(keys[0]));
    // Connected here: a fresh scan leaves the drive out; as known it is listed after the drives found.
    EXPECT_TRUE(bus.scanDevices({}, nullptr).getResult().empty());
    const auto s = device.stateInfo;
    EXPECT_EQ(s.vendorId, 985u);
    EXPECT_EQ(s.productCode, 1234u);
    EXPECT_EQ(s.name, "Corvane SimDrive Long");
    EXPECT_EQ(s.hardwareVersion, "W002b");
    EXPECT_EQ(s.firmwareBuildId, "FW-1.0");
    EXPECT_EQ(s.serialNumber, "SN0001");
    EXPECT_EQ(s.uid, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(s.bootloaderVersion, 0x00040001u);
    EXPECT_EQ(s.hardwareGroup, 0x77u);
    EXPECT_FALSE(s.bootloaderBuildId);
    ASSERT_FALSE(bus.disconnectDevice(device).hasError());
    EXPECT_FALSE(OstrelUsbMscLocker::ownLock(keys[0]));
}

TEST_F(MscBus, DriveBackUnderANewMountPathIsConnectedThere) {
    addDrive(2, "a");
    MscHardware bus(busId);
    DeviceDescriptor device(scannedId(bus, 0));
    // The drive comes back elsewhere: same USB device, new volume folder.
    const auto moved = fx.path("media/a-2");
    std::filesystem::rename(fx.path("media/a"), moved);
    fx.write("proc/mounts", "");
    fx.mount("sdc", moved);
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    EXPECT_EQ(device.id.getExtraStringId(), moved);
}

TEST_F(MscBus, ADriveHeldByAnotherProcessCannotBeConnected) {
    addDrive(2, "a");
    MscHardware bus(busId);
    DeviceDescriptor device(scannedId(bus, 0));
    ForeignLockHolder other(paths::path(paths::Location::LockFolder, OstrelUsbMscLocker::generateNamedMutexName(keys[0])));
    ASSERT_TRUE(other.held);
    const DeviceId before = device.id;
    const ResultVoid refused = bus.connectDevice(device);
    EXPECT_EQ(refused.getError(), "Device not found");
    EXPECT_EQ(device.stateInfo.connectionState, DeviceConnectionStateInfo::Disconnected);
    EXPECT_TRUE(device.id.equals(before));
}

// A clock that steps like SteppingClock and does something at the pause before a returning drive is
// looked for (the first pause of a second or more): the moment the drive is away from the bus.
class WhileAwayClock : public SteppingClock {
public:
    void sleepUsec(uint64_t usec) override {
        if (usec >= 1000000 && whileAway) std::exchange(whileAway, nullptr)();
        SteppingClock::sleepUsec(usec);
    }
    std::function<void()> whileAway;
};

TEST_F(MscBus, RebootFollowsTheVolumeOrReportsItLost) {
    const auto volume = addDrive(2, "a");
    MscHardware bus(busId);
    WhileAwayClock clock;
    DeviceDescriptor device(scannedId(bus, 0));
    ASSERT_FALSE(bus.connectDevice(device).hasError());

    // The drive goes with the reboot request as its last command and comes back under a new mount path.
    const auto moved = fx.path("media/a-2");
    std::string lastCommand;
    bool lockedWhileAway = true;
    clock.whileAway = [&] {
        const Bytes record = TempFolder::readFile(volume + "/DEBUG123.TXT");
        const auto* text = reinterpret_cast<const char*>(record.data());
        lastCommand = std::string(text, ::strnlen(text, record.size()));
        lockedWhileAway = OstrelUsbMscLocker::ownLock(keys[0]);
        std::filesystem::rename(volume, moved);
        fx.write("proc/mounts", "");
        fx.mount("sdc", moved);
    };
    const ResultVoid rebooted = bus.rebootDevice(device);
    ASSERT_FALSE(rebooted.hasError()) << rebooted.getError();
    EXPECT_EQ(lastCommand, fmt::format("2800:01={}", protocol::REBOOT_COMMAND_WORD));
    EXPECT_FALSE(lockedWhileAway);  // the drive is let go while it is away
    EXPECT_EQ(device.id.getExtraStringId(), moved);
    EXPECT_EQ(device.stateInfo.connectionState, DeviceConnectionStateInfo::Connected);
    EXPECT_TRUE(OstrelUsbMscLocker::ownLock(keys[0]));

    // A drive that does not come back within the wait: "Connection lost", disconnected and unlocked.
    clock.whileAway = [&] { fx.write("proc/mounts", ""); };
    clock.slept = 0;
    const ResultVoid lost = bus.rebootDevice(device);
    EXPECT_EQ(lost.getErrorCode(), CrvErrorCode::TimeoutError);
    EXPECT_EQ(lost.getError(), "Connection lost");
    EXPECT_GE(clock.slept.load(), (MscHardware::rebootPauseMs + MscHardware::rebootWaitMs) * 1000);
    EXPECT_EQ(device.stateInfo.connectionState, DeviceConnectionStateInfo::Disconnected);
    EXPECT_FALSE(OstrelUsbMscLocker::ownLock(keys[0]));
}

// The mass-storage bus with a step at its next sampler stop: the notification in delivery that the stop
// waits for, whose code may call back into the accessor.
class StopHookedMsc : public MscHardware {
public:
    using MscHardware::MscHardware;
    void stopDeviceSampler(DeviceDescriptor const& device) override {
        MscHardware::stopDeviceSampler(device);
        if (duringStop) std::exchange(duringStop, nullptr)();
    }
    std::function<void()> duringStop;
};

// A plug-in accessor over that bus.
class StopHookedAccessor : public IHardwareAccessor {
public:
    struct Factory : IHardwareFactory {
        std::string getBusHardware() const override { return MscHardwareFactory::usbBusId().getBusHardware(); }
        std::vector<BusHardwareId> getHardwareIds() const override { return {MscHardwareFactory::usbBusId()}; }
        std::shared_ptr<IBusHardware> createBusHardware(BusHardwareId const& id) const override {
            made = std::make_shared<StopHookedMsc>(id);
            return made;
        }
        mutable std::shared_ptr<StopHookedMsc> made;
    };
    StopHookedAccessor() {
        auto made = std::make_unique<Factory>();
        factory = made.get();
        hardwareFactories.push_back(std::move(made));
    }
    Factory* factory;
};

// The activation's disconnection stops the device's sampler and waits for the notification in delivery,
// which may disconnect or remove the device. The activation decides again after that wait: the drive is
// not waited for and locked again, the call answers that the device was released, and the device stays as
// the application left it.
TEST_F(MscBus, AnActivationLeavesADeviceThatItsNotificationReleasedAlone) {
    addDrive(2, "a");
    SteppingClock clock;
    for (bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "removed" : "disconnected");
        StopHookedAccessor accessor;
        ASSERT_FALSE(accessor.openBusHardware(busId, BusHardwareOptions()).hasError());
        StopHookedMsc& bus = *accessor.factory->made;
        const ResultDeviceHandle added = accessor.addDevice(scannedId(bus, 0));
        ASSERT_FALSE(added.hasError()) << added.getError();
        const DeviceHandle handle = added.getResult();
        ASSERT_FALSE(accessor.connectToDevice(handle).hasError());
        ASSERT_TRUE(OstrelUsbMscLocker::ownLock(keys[0]));
        bool released = false;
        bus.duringStop = [&] {
            const ResultVoid answer = remove ? accessor.removeDevice(handle) : accessor.disconnectDevice(handle);
            EXPECT_FALSE(answer.hasError()) << answer.getError();
            released = true;
        };
        const ResultVoid activated = accessor.activateBootloader(handle);
        ASSERT_TRUE(released) << "the activation stopped no sampler";
        EXPECT_EQ(activated.getErrorCode(), CrvErrorCode::InvalidOperation) << activated.getError();
        EXPECT_EQ(activated.getError(), IBusHardware::cszDeviceReleased);
        EXPECT_FALSE(OstrelUsbMscLocker::ownLock(keys[0])) << "the released drive was locked again";
        if (remove) {
            EXPECT_EQ(accessor.getDeviceId(handle).getError(), "Invalid device handle");
        } else {
            EXPECT_EQ(accessor.getConnectionState(handle).getResult(), DeviceConnectionStateInfo::Disconnected);
            ASSERT_FALSE(accessor.connectToDevice(handle).hasError());
            EXPECT_TRUE(OstrelUsbMscLocker::ownLock(keys[0]));
            EXPECT_FALSE(accessor.removeDevice(handle).hasError());
            EXPECT_FALSE(OstrelUsbMscLocker::ownLock(keys[0]));
        }
        EXPECT_FALSE(accessor.closeBusHardware(busId).hasError());
    }
}

TEST_F(MscBus, ObjectAccessAndItsRefusals) {
    const auto volume = addDrive(2, "a");
    MscHardware bus(busId);
    DeviceDescriptor device(scannedId(bus, 0));
    // Not connected: no file of the path that the id names is touched.
    EXPECT_EQ(bus.writeNumber(device, 1, OdIndex(0x6040, 0), 16).getErrorCode(), CrvErrorCode::InvalidOperation);
    EXPECT_EQ(bus.readNumber(device, OdIndex(0x6041, 0)).getErrorCode(), CrvErrorCode::InvalidOperation);
    EXPECT_FALSE(std::filesystem::exists(volume + "/DEBUG123.TXT"));

    FakeDrive drive(volume);
    drive.setText(0x1008, "SimDrive");
    drive.set(0x6041, 0, 0x0250);
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    EXPECT_EQ(bus.readNumber(device, OdIndex(0x6041, 0)).getResult(), 0x0250);
    EXPECT_EQ(bus.readString(device, OdIndex(0x1008, 0)).getResult(), "SimDrive");
    EXPECT_EQ(bus.readString(device, OdIndex(0x1008, 3)).getResult(), "SimDrive");
    const auto before = drive.commands().size();
    const ResultArrayByte domain = bus.readBytes(device, OdIndex(0x1F50, 1));
    EXPECT_EQ(domain.getError(), "Not supported on Domain objects via mass storage interface");
    EXPECT_EQ(drive.commands().size(), before);
    EXPECT_EQ(bus.writeBytes(device, {}, OdIndex(0x2501, 0)).getError(), "Not supported");
    EXPECT_EQ(bus.getDeviceState(device).getError(), "Not implemented yet");
    EXPECT_EQ(bus.setDeviceState(device, "").getError(), "Not implemented yet");
    drive.silent = true;
    ASSERT_FALSE(bus.writeNumber(device, -1, OdIndex(0x6040, 0), 8).hasError());
    const Bytes record = TempFolder::readFile(volume + "/DEBUG123.TXT");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data())), "6040:00=-1");
}

TEST_F(MscBus, IdentityInBootloaderModeByBootloaderVersion) {
    const auto volume = addDrive(2, "a");
    std::ofstream(volume + "/BOOTMODE.!!!") << "";
    MscHardware bus(busId);
    struct Case {
        uint32_t version;
        uint32_t hwCode;
        uint32_t group;
        std::optional<std::string> hardwareVersion;
        std::optional<uint32_t> productCode;
        std::string name;
    };
    for (const Case& c : {Case{0x00040001, (2u << 16) | 1, 0x42, "W002b", 1234, "Bootloader(1234)"},
                          Case{0x00040001, 18u << 16, 0, "W018", 1234, "Bootloader(1234)"},
                          Case{0x00050000, 18u << 16, 0x42, "W018", 1234, "Bootloader(1234)"},
                          Case{0x00050001, 18u << 16, 0x42, std::nullopt, std::nullopt, "Unknown"}}) {
        InfoBinImage image;
        image.bootloaderVersion = c.version;
        image.hardwareVersionCode = c.hwCode;
        image.hardwareGroup = c.group;
        image.softwareVersion = "BL-4";
        writeInfo(volume, image);
        DeviceDescriptor device(scannedId(bus, 0));
        device.stateInfo.hardwareGroup = 5;  // from an earlier connection
        ASSERT_FALSE(bus.connectDevice(device).hasError());
        const auto& s = device.stateInfo;
        EXPECT_EQ(s.connectionState, DeviceConnectionStateInfo::ConnectedBootloader);
        EXPECT_EQ(device.id.getDescription(), "Bootloader (1234)");
        EXPECT_EQ(s.vendorId, 985u);
        EXPECT_EQ(s.bootloaderVersion, c.version);
        EXPECT_EQ(s.hardwareGroup, c.group != 0 ? c.group : 5u) << std::hex << c.version;
        EXPECT_EQ(s.bootloaderBuildId, "BL-4");
        EXPECT_FALSE(s.firmwareBuildId);
        EXPECT_EQ(s.hardwareVersion, c.hardwareVersion) << std::hex << c.version;
        EXPECT_EQ(s.productCode, c.productCode) << std::hex << c.version;
        EXPECT_EQ(s.name, c.name);
        EXPECT_EQ(bus.getBootloaderProtocolVersion(device), BootloaderCommandBlock::ProtocolVersion::V0201);
        // Already in the bootloader: nothing is written.
        EXPECT_FALSE(bus.activateBootloader(device).hasError());
        EXPECT_FALSE(std::filesystem::exists(volume + "/DEBUG123.TXT"));
        EXPECT_EQ(bus.strixUpload(device, Bytes(3, 1), nullptr).getErrorCode(), CrvErrorCode::InvalidOperation);
        ASSERT_FALSE(bus.disconnectDevice(device).hasError());
    }
}

TEST_F(MscBus, RefusedBootloaderOperationsAndTheStrixProgram) {
    const auto volume = addDrive(2, "a");
    MscHardware bus(busId);
    DeviceDescriptor device(scannedId(bus, 0));
    EXPECT_EQ(bus.sendBootloaderCmd(device, BootloaderCommandBlock(), 100).getError(), "Not supported");
    EXPECT_EQ(bus.doBootloaderMagic(device).getError(), "Magic on MSC is not supported");
    EXPECT_FALSE(bus.bootloaderWithObject());
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    EXPECT_EQ(bus.getBootloaderProtocolVersion(device), BootloaderCommandBlock::ProtocolVersion::V0201);
    std::ofstream(volume + "/INFO.TXT") << "Drive V5.1\nSoftware: x\n";
    EXPECT_EQ(bus.getBootloaderProtocolVersion(device), BootloaderCommandBlock::ProtocolVersion::V0200);
    // Firmware mode: a bootloader command block is refused by the drive's files, not written.
    EXPECT_EQ(bus.sendBootloaderCmdWithoutResponse(device, BootloaderCommandBlock(), 1000, false).getError(),
              "Invalid MSC device path or device not in bootloader mode");

    SteppingClock clock;
    TransferRecorder recorder;
    std::ofstream(volume + "/VMMCODE.USR") << "old";
    ASSERT_FALSE(bus.strixUpload(device, Bytes(700, 0x5A), &recorder).hasError());
    EXPECT_EQ(recorder.calls, (std::vector<std::pair<DataTransferInfo, int32_t>>{{DataTransferInfo::Init, 0},
                                                                               {DataTransferInfo::Progress, 50},
                                                                               {DataTransferInfo::Progress, 100},
                                                                               {DataTransferInfo::Finished, 0}}));
    EXPECT_EQ(TempFolder::readFile(volume + "/VMMCODE.USR").size(), 1024u);
    EXPECT_EQ(clock.slept.load(), 5000000u);  // 2.5 s after the removal and after the upload

    // Both update flags off: state and identity are read again, nothing is written.
    std::filesystem::remove(volume + "/INFO.TXT");
    std::filesystem::remove(volume + "/DEBUG123.TXT");
    EXPECT_FALSE(bus.btFwUpload(device, {}, {}, nullptr, false, false).hasError());
    EXPECT_FALSE(std::filesystem::exists(volume + "/DEBUG123.TXT") &&
                 std::filesystem::exists(volume + "/FIRMWARE.BIN"));
}

// Images in the two layouts: command blocks every 512 bytes (bootloaders before 5.0) or packed.
Bytes slottedImage(uint16_t information = protocol::BL_CMD_IMAGE_PRODUCT_CODE) {
    Bytes image;
    for (uint16_t command : {information, protocol::BL_CMD_DATA_1024}) {
        Bytes slot = BootloaderCommandBlock(command, BootloaderCommandBlock::ProtocolVersion::V0201, Bytes(4, 1)).getContent();
        slot.resize(512, 0);
        image.insert(image.end(), slot.begin(), slot.end());
    }
    return image;
}
Bytes packedImage() {
    Bytes image;
    for (uint16_t command : {0x6057, 0x1234}) {
        const Bytes block =
            BootloaderCommandBlock(command, BootloaderCommandBlock::ProtocolVersion::V0200, Bytes(4, 1)).getContent();
        image.insert(image.end(), block.begin(), block.end());
    }
    return image;
}

// Begins the end of the process after the nth pause of the wait for a drive (a sleep of 500 ms or more).
class EndingClock : public SteppingClock {
public:
    void sleepUsec(uint64_t usec) override {
        SteppingClock::sleepUsec(usec);
        if (usec >= 500000 && ++pauses == endAtPause) end.begin();
    }
    ProcessEndGuard end;
    int pauses = 0;
    int endAtPause = 0;
};

// The end of the process stops the wait for a rebooting drive that is away, in the pause after the reboot
// or between two looks for the drive, at the end of that pause: no further look, and the reboot is stopped
// rather than waiting the drive's 15 s out.
TEST_F(MscBus, TheEndOfTheProcessStopsTheWaitForADriveThatIsAway) {
    addDrive(2, "a");
    MscHardware bus(busId);
    for (int endAtPause : {1, 3}) {
        EndingClock clock;
        clock.endAtPause = endAtPause;
        DeviceDescriptor device(scannedId(bus, 0));
        ASSERT_FALSE(bus.connectDevice(device).hasError()) << endAtPause;
        const Bytes held = TempFolder::readFile(fx.path("proc/mounts"));
        const std::string mounts(held.begin(), held.end());
        fx.write("proc/mounts", "");  // the drive leaves with the reboot and stays away
        EXPECT_TRUE(test_support::stoppedByTheEnd([&] { return bus.rebootDevice(device); })) << endAtPause;
        EXPECT_EQ(clock.pauses, endAtPause);
        processEnd::resetForTest();
        fx.write("proc/mounts", mounts);
        (void)bus.disconnectDevice(device);
    }
}

// An image refused after the end of the process has begun answers its refusal: the end stops the reboot
// that takes the drive out of its bootloader, and that stop does not take the refusal's place.
TEST_F(MscBus, ARefusedImageAnswersItsRefusalWhenTheEndStopsTheRebootAfterIt) {
    const auto volume = addDrive(2, "a");
    std::ofstream(volume + "/BOOTMODE.!!!") << "";
    std::ofstream(volume + "/INFO.TXT") << "Drive V5.1\nSoftware: BL\n";
    MscHardware bus(busId);
    SteppingClock clock;
    DeviceDescriptor device(scannedId(bus, 0));
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    FirmwareParser parser(slottedImage());
    ProcessEndGuard end;
    end.begin();
    TransferRecorder recorder;
    const ResultVoid refused = bus.uploadFirmwareData(device, parser, &recorder);
    EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(refused.getError(), "The supplied data is not compatible with this bootloader. This format is not "
                                  "supported.  The bootloader version is 5.0 or greater, but the data is FAT format.");
    EXPECT_EQ(clock.slept.load(), 0u);
}

// The answer of work as the plug-in's boundary gives it: a stop that a wait throws is the answer too.
ResultVoid answerOf(std::function<ResultVoid()> const& work) {
    try {
        return work();
    } catch (OstrelException const& e) {
        return ResultVoid(e.getErrorCode(), e.getExErrorCode(), e.what());
    }
}

// Bytes in which every 512-byte record differs from the others, after the head's bytes.
Bytes patterned(Bytes head, size_t size) {
    for (size_t i = head.size(); i < size; ++i) head.push_back(static_cast<uint8_t>((i * 31 + i / 512) & 0xFF));
    return head;
}

// What a file of the volume holds: the first `bytes` of data, padded with zeros to whole records.
Bytes firstBytes(Bytes data, uint64_t bytes) {
    data.resize((data.size() + 511) / 512 * 512, 0);
    data.resize(std::min<uint64_t>(bytes, data.size()));
    return data;
}

// Checks that an upload answered the end's stop and touched the drive's files no more once the end had
// begun; answers what the watch saw.
driveFiles::Watched expectStoppedByTheEnd(const ResultVoid& uploaded, const char* when) {
    EXPECT_EQ(uploaded.getErrorCode(), CrvErrorCode::OperationAborted) << when << ": " << uploaded.getError();
    EXPECT_EQ(uploaded.getError(), processEnd::STOPPED_TEXT) << when;
    const driveFiles::Watched seen = driveFiles::watched();
    EXPECT_EQ(seen.writesAfterEnd, 0) << when;
    EXPECT_EQ(seen.flushesAfterEnd, 0) << when;
    return seen;
}

// Steps like SteppingClock; the nth sleep of a program's settle time begins the end of the process.
class EndInSettleClock : public SteppingClock {
public:
    void sleepUsec(uint64_t usec) override {
        SteppingClock::sleepUsec(usec);
        if (usec == OstrelUsbMsc::programSettleMs * 1000 && ++settles == endAtSettle) end.begin();
    }
    ProcessEndGuard end;
    int settles = 0;
    int endAtSettle = 0;
};

// A Strix upload that the end of the process meets while the program goes to the drive, or in the settle
// time after the old program's removal or after the new one's upload, answers the end's stop and reports
// nothing after the end began: the program file holds nothing written after the end began and is not
// flushed then, and a program whose removal the end met is not written at all.
TEST_F(MscBus, TheEndOfTheProcessStopsAStrixUpload) {
    const auto volume = addDrive(2, "a");
    MscHardware bus(busId);
    DeviceDescriptor device(scannedId(bus, 0));
    {
        SteppingClock clock;  // the reads of the bootloader's version, unanswered here, time out at once
        ASSERT_FALSE(bus.connectDevice(device).hasError());
    }
    const Bytes program = patterned({}, 4 * OstrelUsbMsc::writePieceSize + 300);
    using Reports = std::vector<std::pair<DataTransferInfo, int32_t>>;
    const Reports begun{{DataTransferInfo::Init, 0}};
    const Reports halfway{{DataTransferInfo::Init, 0}, {DataTransferInfo::Progress, 50}};
    struct Case {
        char const* when;
        uint64_t endAtBytes;
        int endAtSettle;
        Reports reports;
    };
    for (const Case& c : {Case{"between two pieces", 1, 0, halfway}, Case{"after the removal", 0, 1, begun},
                          Case{"after the upload", 0, 2, halfway}}) {
        std::ofstream(volume + "/VMMCODE.USR") << "old";
        EndInSettleClock clock;
        clock.endAtSettle = c.endAtSettle;
        driveFiles::FileWatch watch("VMMCODE.USR", c.endAtBytes);
        TransferRecorder recorder;
        const ResultVoid uploaded = answerOf([&] { return bus.strixUpload(device, program, &recorder); });
        const driveFiles::Watched seen = expectStoppedByTheEnd(uploaded, c.when);
        if (c.endAtSettle == 1) {
            EXPECT_FALSE(std::filesystem::exists(volume + "/VMMCODE.USR")) << c.when;
        } else {
            EXPECT_EQ(TempFolder::readFile(volume + "/VMMCODE.USR"), firstBytes(program, seen.bytesBeforeEnd))
                << c.when;
            EXPECT_EQ(seen.bytesBeforeEnd < program.size(), c.endAtBytes != 0) << c.when;
        }
        EXPECT_EQ(recorder.calls, c.reports) << c.when;
    }
}

// A firmware upload that the end of the process meets while the image goes to the drive (between two
// pieces, or once the last has gone and before the flush) or once the image is flushed answers the end's
// stop: the image file holds nothing written after the end began and is not flushed then, no reboot block
// follows it (the drive stays in its bootloader), nothing is reported and nothing waits for the drive.
TEST_F(MscBus, TheEndOfTheProcessStopsAFirmwareUpload) {
    const auto volume = addDrive(2, "a");
    std::ofstream(volume + "/BOOTMODE.!!!") << "";
    MscHardware bus(busId);
    SteppingClock clock;
    DeviceDescriptor device(scannedId(bus, 0));
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    ASSERT_EQ(device.stateInfo.connectionState, DeviceConnectionStateInfo::ConnectedBootloader);
    const Bytes image = patterned(slottedImage(), 6 * OstrelUsbMsc::writePieceSize + 1000);
    FirmwareParser parser(image);
    ASSERT_TRUE(parser.fakeFat);  // the layout of this drive's bootloader (INFO.BIN, before 5.0)
    struct Case {
        char const* when;
        uint64_t endAtBytes;
        bool endAfterFlush;
    };
    for (const Case& c : {Case{"between two pieces", 1, false}, Case{"before the flush", image.size(), false},
                          Case{"after the flush", 0, true}}) {
        ProcessEndGuard end;
        driveFiles::FileWatch watch("FIRMWARE.BIN", c.endAtBytes, c.endAfterFlush);
        TransferRecorder recorder;
        clock.slept = 0;
        const ResultVoid uploaded = answerOf([&] { return bus.uploadFirmwareData(device, parser, &recorder); });
        const driveFiles::Watched seen = expectStoppedByTheEnd(uploaded, c.when);
        EXPECT_EQ(seen.bytesBeforeEnd < image.size(), c.endAtBytes == 1) << c.when << ": " << seen.bytesBeforeEnd;
        EXPECT_EQ(TempFolder::readFile(volume + "/FIRMWARE.BIN"), firstBytes(image, seen.bytesBeforeEnd)) << c.when;
        EXPECT_TRUE(recorder.calls.empty()) << c.when;
        EXPECT_EQ(clock.slept.load(), 0u) << c.when;
    }
}

// A connect whose identity read the end of the process stopped (in firmware mode the bootloader's version
// and hardware group are read as objects) answers the end's stop: the device is left disconnected and its
// lock is given back, and the upload or reboot that connected it stops there.
TEST_F(MscBus, AConnectWhoseIdentityReadTheEndStoppedAnswersTheStop) {
    addDrive(2, "a");
    MscHardware bus(busId);
    SteppingClock clock;
    DeviceDescriptor device(scannedId(bus, 0));
    ProcessEndGuard end;
    end.begin();
    const ResultVoid connected = bus.connectDevice(device);
    EXPECT_EQ(connected.getErrorCode(), CrvErrorCode::OperationAborted) << connected.getError();
    EXPECT_EQ(connected.getError(), processEnd::STOPPED_TEXT);
    EXPECT_EQ(device.stateInfo.connectionState, DeviceConnectionStateInfo::Disconnected);
    EXPECT_TRUE(OstrelUsbMscLocker::lockedDevices.empty());
}

TEST_F(MscBus, ImagesThatDoNotSuitTheBootloaderAreRefusedUnwritten) {
    const auto volume = addDrive(2, "a");
    std::ofstream(volume + "/BOOTMODE.!!!") << "";
    MscHardware bus(busId);
    SteppingClock clock;
    struct Case {
        bool infoTxt;
        Bytes image;
        std::string text;
    };
    const std::string head = "The supplied data is not compatible with this bootloader. This format is not supported.  ";
    for (const Case& c : {Case{true, slottedImage(), head + "The bootloader version is 5.0 or greater, but the data is FAT format."},
                          Case{false, packedImage(), head + "The bootloader version is less than 5.0, but the data is not FAT format."}}) {
        std::filesystem::remove(volume + "/INFO.TXT");
        if (c.infoTxt) std::ofstream(volume + "/INFO.TXT") << "Drive V5.1\nSoftware: BL\n";
        DeviceDescriptor device(scannedId(bus, 0));
        ASSERT_FALSE(bus.connectDevice(device).hasError());
        FirmwareParser parser(c.image);
        ASSERT_EQ(parser.fakeFat, c.infoTxt);
        TransferRecorder recorder;
        const ResultVoid refused = bus.uploadFirmwareData(device, parser, &recorder);
        EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::GeneralError);
        EXPECT_EQ(refused.getError(), c.text);
        // Only the reboot block that takes the drive out of the bootloader was written.
        for (char const* name : {"/FIRMWARE.BIN", "/FIRMWARE.FW"}) {
            if (std::filesystem::exists(volume + name)) {
                EXPECT_EQ(std::filesystem::file_size(volume + name), 512u);
            }
        }
        EXPECT_EQ(recorder.calls.front(), std::make_pair(DataTransferInfo::Reboot, 0));
        ASSERT_FALSE(bus.disconnectDevice(device).hasError());
    }
}

// The Strix upload's reports run the application's code. A refusal stops the upload before its next step,
// and so does a release of the device (the framework's callback answers it for the application's): at Init
// nothing is touched, at the first Progress the old program is gone and the new one is not written; a
// refusal at the last Progress answers the refusal (the program is written by then).
TEST_F(MscBus, AStrixUploadStopsAtTheReportThatRefusedOrReleasedTheDevice) {
    const auto volume = addDrive(2, "a");
    MscHardware bus(busId);
    DeviceDescriptor device(scannedId(bus, 0));
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    struct Acting : CrvDataTransferCallback {
        ResultVoid callback(DataTransferInfo info, int32_t data) override {
            if (info != at || (percent >= 0 && data != percent)) return ResultVoid();
            if (!release) return ResultVoid(CrvErrorCode::OperationAborted, "stop it");
            ++device->releases;  // as the accessor counts a disconnection
            EXPECT_FALSE(bus->disconnectDevice(*device).hasError());
            return ResultVoid();
        }
        DataTransferInfo at = DataTransferInfo::Init;
        int32_t percent = -1;
        bool release = false;
        MscHardware* bus = nullptr;
        DeviceDescriptor* device = nullptr;
    };
    struct Case {
        DataTransferInfo at;
        int32_t percent;
        bool release;
        size_t programSize;  // of VMMCODE.USR afterwards, 0 for none: the old one has 3 bytes
        char const* error;
    };
    SteppingClock clock;
    for (Case const& c : {Case{DataTransferInfo::Init, -1, false, 3, "stop it"},
                          Case{DataTransferInfo::Progress, 50, false, 0, "stop it"},
                          Case{DataTransferInfo::Progress, 100, false, 1024, "stop it"},
                          Case{DataTransferInfo::Init, -1, true, 3, IBusHardware::cszDeviceReleased},
                          Case{DataTransferInfo::Progress, 50, true, 0, IBusHardware::cszDeviceReleased}}) {
        SCOPED_TRACE(std::string(c.release ? "released at " : "refused at ") +
                     (c.at == DataTransferInfo::Init ? "Init" : "Progress " + std::to_string(c.percent)));
        if (device.stateInfo.connectionState == DeviceConnectionStateInfo::Disconnected) {
            ASSERT_FALSE(bus.connectDevice(device).hasError());
        }
        std::ofstream(volume + "/VMMCODE.USR") << "old";
        Acting application;
        application.at = c.at;
        application.percent = c.percent;
        application.release = c.release;
        application.bus = &bus;
        application.device = &device;
        IBusHardware::TransferCallback guarded(bus, device, &application);
        const ResultVoid uploaded = bus.strixUpload(device, Bytes(700, 0x5A), &guarded);
        EXPECT_EQ(uploaded.getError(), c.error);
        EXPECT_EQ(std::filesystem::exists(volume + "/VMMCODE.USR"), c.programSize != 0);
        if (c.programSize != 0) {
            EXPECT_EQ(TempFolder::readFile(volume + "/VMMCODE.USR").size(), c.programSize);
        }
    }
}

// The drive's restarts on the stepping clock, at each pause of a second or more (the pause before the drive
// is waited for), read from what was written to its volume: in its firmware a reboot word restarts it, into
// its bootloader when the start of the bootloader was asked for before it; in its bootloader the reboot
// block written as its firmware file restarts it into its firmware.
class RestartingDriveClock : public SteppingClock {
public:
    explicit RestartingDriveClock(std::string volume) : volume(std::move(volume)) {}
    void sleepUsec(uint64_t usec) override {
        if (usec >= 1000000) restart();
        SteppingClock::sleepUsec(usec);
    }
    int restarts = 0;

private:
    void restart() {
        const std::string bootMode = volume + "/BOOTMODE.!!!";
        const std::vector<std::string> writes = driveFiles::journalled();
        if (std::filesystem::exists(bootMode)) {
            const std::string image = volume + "/FIRMWARE.BIN";
            const Bytes bytes = TempFolder::readFile(image);
            if (!bytes.empty() && BootloaderCommandBlock(bytes, 0).getCommand() == protocol::BL_CMD_REBOOT) {
                std::filesystem::remove(image);
                std::filesystem::remove(bootMode);
                ++restarts;
            }
        } else {
            const std::string start = fmt::format("1F51:01={}", protocol::PROGRAM_CMD_START_BOOTLOADER);
            const std::string reboot = fmt::format("2800:01={}", protocol::REBOOT_COMMAND_WORD);
            for (size_t i = seen; i < writes.size(); ++i) {
                if (writes[i].find(start) != std::string::npos) startAsked = true;
                if (writes[i].find(reboot) == std::string::npos) continue;
                if (startAsked) std::ofstream{bootMode};
                startAsked = false;
                ++restarts;
            }
        }
        seen = writes.size();
    }

    std::string volume;
    size_t seen = 0;
    bool startAsked = false;
};

enum class UploadKind { Firmware, Bootloader, Both, Strix };
struct Upload {
    char const* name;
    UploadKind kind;
    bool inBootloader;  // the drive's mode at the start
};

// Every kind of upload on this bus, from the drive's modes it may start in.
const Upload kUploads[] = {
    {"firmware image from the firmware", UploadKind::Firmware, false},
    {"firmware image in the bootloader", UploadKind::Firmware, true},
    {"bootloader image", UploadKind::Bootloader, true},
    {"bootloader and firmware images", UploadKind::Both, true},
    {"Strix program", UploadKind::Strix, false},
};

// A callback that begins a firmware upload of the device from the upload's first Finished report.
class NestingDoor : public test::OneReportDoor {
public:
    NestingDoor() : OneReportDoor(0, false) {}
    ResultVoid callback(DataTransferInfo info, int32_t data) override {
        if (info == DataTransferInfo::Finished && nest && !nested) {
            nested = true;
            nestedAnswer = nest();
        }
        return OneReportDoor::callback(info, data);
    }
    std::function<ResultVoid()> nest;
    bool nested = false;
    ResultVoid nestedAnswer;
};

// One upload through the plug-in's accessor on a fresh bus, the drive on `volume` in the upload's mode at the
// start and `door` the application's callback; answers what the upload left, one fact a line: the writes to
// the drive's files, its restarts, its mode and the device's state.
std::vector<std::string> uploadThrough(std::string const& volume, BusHardwareId const& busId, Upload const& u,
                                       test::OneReportDoor& door) {
    static const Bytes firmware = slottedImage();
    static const Bytes bootloader = slottedImage(protocol::BL_CMD_IMAGE_HARDWARE_GROUP);
    for (char const* name : {"/FIRMWARE.BIN", "/BOOTMODE.!!!", "/VMMCODE.USR", "/DEBUG123.TXT"}) {
        std::filesystem::remove(volume + name);
    }
    if (u.inBootloader) std::ofstream{volume + "/BOOTMODE.!!!"};
    RestartingDriveClock clock(volume);
    MscHardwareAccessor accessor;
    EXPECT_FALSE(accessor.openBusHardware(busId, BusHardwareOptions()).hasError());
    const ResultDeviceIds found = accessor.scanDevices(busId, nullptr);
    EXPECT_EQ(found.getResult().size(), 1U);
    const DeviceHandle handle = accessor.addDevice(found.getResult().at(0)).getResult();
    EXPECT_FALSE(accessor.connectToDevice(handle).hasError());
    driveFiles::journal(std::filesystem::canonical(volume).string());
    if (auto* const nesting = dynamic_cast<NestingDoor*>(&door)) {
        nesting->nest = [&] { return accessor.firmwareUpload(handle, firmware, nullptr); };
    }
    (void)door.through([&] {
        switch (u.kind) {
            case UploadKind::Firmware: return accessor.firmwareUpload(handle, firmware, &door);
            case UploadKind::Bootloader: return accessor.bootloaderUpload(handle, bootloader, &door);
            case UploadKind::Both: return accessor.bootloaderFirmwareUpload(handle, bootloader, firmware, &door);
            case UploadKind::Strix: return accessor.strixUpload(handle, Bytes(700, 0x5A), &door);
        }
        return ResultVoid();
    });
    std::vector<std::string> facts = driveFiles::journalled();
    driveFiles::journal("");
    facts.push_back(fmt::format("restarts {}", clock.restarts));
    facts.push_back(std::filesystem::exists(volume + "/BOOTMODE.!!!") ? "in its bootloader" : "in its firmware");
    const ResultConnectionState state = accessor.getConnectionState(handle);
    facts.push_back(fmt::format("device {}", static_cast<int>(state.getResult())));
    (void)accessor.disconnectDevice(handle);  // gives the drive's lock back
    EXPECT_FALSE(accessor.closeBusHardware(busId).hasError());
    return facts;
}

// The application's upload callback that throws in a report does what a refusal of that report does, then
// the exception reaches the caller: a firmware image's last Progress report, whose answer the upload does
// not look at, is followed by the reboot out of the bootloader that a refusal there gets. At every report of
// every upload on this bus, through the plug-in's accessor, against a callback that refuses that report
// alone: the same writes to the drive's files, the same restarts, the drive left in the same mode and the
// device in the same state.
TEST_F(MscBus, ACallbackThatThrowsLeavesTheDriveAsItsRefusalWould) {
    const std::string volume = addImageDrive();
    for (const Upload& u : kUploads) {
        SCOPED_TRACE(u.name);
        test::expectEachRaiseToDoAsItsRefusal(
            [&](test::OneReportDoor& door) { return uploadThrough(volume, busId, u, door); });
    }
}

// The last Progress report of an image (100) is followed by the reboot out of the bootloader whatever the
// application answers: refused or raising there, an upload leaves the drive as the upload that the
// application let run does (the image written, the drive restarted into its firmware, the device connected).
TEST_F(MscBus, AnImagesLastProgressReportIsFollowedByTheRebootWhateverItAnswers) {
    const std::string volume = addImageDrive();
    for (const Upload& u : kUploads) {
        if (u.kind == UploadKind::Strix) continue;
        SCOPED_TRACE(u.name);
        test::OneReportDoor whole(0, false);
        const std::vector<std::string> ran = uploadThrough(volume, busId, u, whole);
        EXPECT_EQ(ran.at(ran.size() - 2), "in its firmware");
        size_t lastProgress = 0;
        for (size_t at = 1; at <= whole.reports.size(); ++at) {
            if (whole.reports[at - 1] != std::make_pair(DataTransferInfo::Progress, 100)) continue;
            ++lastProgress;
            for (bool const throws : {false, true}) {
                SCOPED_TRACE(std::string(throws ? "raising" : "refused") + " at report " + std::to_string(at));
                test::OneReportDoor door(at, throws);
                EXPECT_EQ(uploadThrough(volume, busId, u, door), ran);
                EXPECT_EQ(door.thrown, throws ? "callback broke" : "");
            }
        }
        EXPECT_EQ(lastProgress, u.kind == UploadKind::Both ? 2U : 1U);
    }
}

// The bootloader image's Finished report comes before the firmware image's part: an upload of the device
// begun there is refused with nothing written, and the upload under way leaves the drive as it does alone.
TEST_F(MscBus, AnUploadFromTheBootloadersFinishedReportBeforeTheFirmwaresPartIsRefused) {
    const std::string volume = addImageDrive();
    const Upload& both = kUploads[3];
    ASSERT_EQ(both.kind, UploadKind::Both);
    test::OneReportDoor alone(0, false);
    const std::vector<std::string> ran = uploadThrough(volume, busId, both, alone);
    NestingDoor door;
    EXPECT_EQ(uploadThrough(volume, busId, both, door), ran);
    ASSERT_TRUE(door.nested);
    EXPECT_EQ(door.nestedAnswer.getErrorCode(), CrvErrorCode::InvalidOperation);
    EXPECT_EQ(door.nestedAnswer.getError(), IBusHardware::cszUploadUnderWay);
    EXPECT_EQ(door.reports, alone.reports);
}

// A Strix upload asked of a drive in its bootloader is refused before anything is written, and marked so on
// the upload's callback: the accessor then sends nothing to settle it. The device stays connected in its
// bootloader.
TEST_F(MscBus, AStrixUploadInTheBootloaderSendsNothing) {
    const std::string volume = addDrive(2, "a");
    std::ofstream{volume + "/BOOTMODE.!!!"};
    SteppingClock clock;
    MscHardware bus(busId);
    DeviceDescriptor device(scannedId(bus, 0));
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    driveFiles::journal(std::filesystem::canonical(volume).string());
    test::OneReportDoor application(0, false);
    IBusHardware::TransferCallback guarded(bus, device, &application);
    const ResultVoid refused = bus.strixUpload(device, Bytes(700, 0x5A), &guarded);
    const std::vector<std::string> written = driveFiles::journalled();
    driveFiles::journal("");
    EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::InvalidOperation);
    EXPECT_EQ(refused.getError(), "Unable to upload the Strix program in bootloader mode");
    EXPECT_FALSE(guarded.reachedTheDrive()) << "the refusal is not marked as one that sent nothing";
    EXPECT_EQ(written, std::vector<std::string>{});
    EXPECT_TRUE(application.reports.empty());
    EXPECT_EQ(device.stateInfo.connectionState, DeviceConnectionStateInfo::ConnectedBootloader);
    ASSERT_FALSE(bus.disconnectDevice(device).hasError());
}

}  // namespace
}  // namespace crv::test
