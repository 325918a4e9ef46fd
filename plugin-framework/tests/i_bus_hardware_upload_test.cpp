#include <gtest/gtest.h>

#include <algorithm>

#include "common/tests/process_end_guard.hpp"
#include "fake_bus_hardware.hpp"
#include "plugin-framework/i_bus_hardware.hpp"

using namespace crv;
using namespace crv::test;
using State = DeviceConnectionStateInfo;
using Version = BootloaderCommandBlock::ProtocolVersion;

namespace {

BusHardwareId const BUS("Serial Port", "MODBUS RTU", "/dev/ttyFAKE0", "Fake port");
uint32_t const PRODUCT = 0x00C0A5E1;
uint32_t const GROUP = 0x42;

Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// An image of blockCount blocks: info blocks naming the codes first, then erase and data blocks.
Bytes image(std::vector<uint16_t> infoCommands, std::vector<uint32_t> infoValues, int dataBlocks) {
    Bytes out;
    auto add = [&](BootloaderCommandBlock const& b) {
        out.insert(out.end(), b.getContent().begin(), b.getContent().end());
    };
    for (size_t i = 0; i < infoCommands.size(); ++i) {
        add(BootloaderCommandBlock(infoCommands[i], Version::V0200, be32(infoValues[i])));
    }
    for (int i = 0; i < dataBlocks; ++i) {
        add(BootloaderCommandBlock(i == 0 ? protocol::BL_CMD_ERASE_SECTOR : 0x1234, Version::V0200, Bytes(16, i)));
    }
    return out;
}

Bytes firmwareImage(int dataBlocks = 8) {
    return image({protocol::BL_CMD_IMAGE_PRODUCT_CODE, protocol::BL_CMD_IMAGE_PRODUCT_CODE}, {0x1, PRODUCT}, dataBlocks);
}
Bytes bootloaderImage(int dataBlocks = 3) { return image({protocol::BL_CMD_IMAGE_HARDWARE_GROUP}, {GROUP}, dataBlocks); }

class UploadTest : public ::testing::Test {
protected:
    UploadTest() : bus(BUS, &clockScope.clock), device(DeviceId(BUS, 1, "drive one")) {
        bus.drives[1] = FakeDrive::firmwareDrive();
        EXPECT_FALSE(bus.connectDevice(device).hasError());
    }
    FakeDrive& drive() { return bus.drives[1]; }
    std::vector<uint16_t> sent() const {
        std::vector<uint16_t> out;
        for (uint16_t c : bus.drives.at(1).blocksExecuted) {
            if (c != protocol::BL_CMD_GET_VERSION && c != protocol::BL_CMD_GET_VERSION_2 && c != protocol::BL_CMD_MAGIC &&
                c != protocol::BL_CMD_SERIAL_NUMBER && c != protocol::BL_CMD_UID) {
                out.push_back(c);
            }
        }
        return out;
    }

    ClockScope clockScope;
    FakeBusHardware bus;
    DeviceDescriptor device;
};

}  // namespace

TEST_F(UploadTest, BlockUpdateSendsEveryBlockButTheInformationAndComesBack) {
    RecordingTransferCallback callback;
    auto const result = bus.firmwareUpload(device, firmwareImage(), &callback);
    ASSERT_FALSE(result.hasError()) << result.getError();
    std::vector<uint16_t> expected = {protocol::BL_CMD_ERASE_SECTOR};
    expected.insert(expected.end(), 7, 0x1234);
    expected.push_back(protocol::BL_CMD_REBOOT);
    EXPECT_EQ(sent(), expected);
    EXPECT_EQ(callback.values(DataTransferInfo::Progress), (std::vector<int32_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    EXPECT_EQ(callback.reports.front(), std::make_pair(DataTransferInfo::Init, 0));
    EXPECT_EQ(callback.reports[1].first, DataTransferInfo::Reboot);
    EXPECT_EQ(callback.reports.back().first, DataTransferInfo::Finished);
    EXPECT_EQ(device.stateInfo.connectionState, State::Connected);
    EXPECT_EQ(drive().mode, FakeDrive::Mode::Firmware);
    EXPECT_EQ(device.stateInfo.stateFlags & 1, 0U);
}

TEST_F(UploadTest, ImageChecksComeBeforeAnyTraffic) {
    struct Case {
        char const* name;
        Bytes image;
        bool bootloader;
        char const* error;
    };
    Bytes cut = firmwareImage();
    cut.pop_back();
    Case const cases[] = {
        {"no product code", image({}, {}, 3), false, "Product code is not available in firmware file or device descriptor"},
        {"empty image", {}, false, "Product code is not available in firmware file or device descriptor"},
        {"bad block", cut, false, "Invalid response data size"},
        {"no hardware group", image({}, {}, 3), true, "Hardware group is not available in bootloader file or device descriptor"},
    };
    for (auto const& c : cases) {
        drive().writes.clear();
        int const reads = drive().connects;
        auto const result = c.bootloader ? bus.bootloaderUpload(device, c.image, nullptr)
                                         : bus.firmwareUpload(device, c.image, nullptr);
        EXPECT_EQ(result.getError(), c.error) << c.name;
        EXPECT_TRUE(drive().writes.empty()) << c.name;
        EXPECT_EQ(drive().connects, reads) << c.name;
    }
    // Images that do not fit the drive: found by the identity read, before anything is written.
    drive().writes.clear();
    auto const product = bus.firmwareUpload(device, image({protocol::BL_CMD_IMAGE_PRODUCT_CODE}, {7}, 3), nullptr);
    EXPECT_EQ(product.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(product.getError(), "Product Code doesn't match");
    auto const group = bus.bootloaderUpload(device, image({protocol::BL_CMD_IMAGE_HARDWARE_GROUP}, {7}, 3), nullptr);
    EXPECT_EQ(group.getError(), "Hardware Group doesn't match");
    // A bootloader upload does not look at the firmware's product codes, and the other way round.
    drive().numbers[OdIndex(0x1018, 2)] = 0x99;
    EXPECT_FALSE(bus.bootloaderUpload(device, bootloaderImage(), nullptr).hasError());
    EXPECT_TRUE(drive().writes.size() > 0);
}

TEST_F(UploadTest, TheBootloaderVersionChoosesTheRoad) {
    // Major 6: refused after the checks.
    drive().numbers[OdIndex(0x4042, 1)] = 0x00060000;
    EXPECT_EQ(bus.firmwareUpload(device, firmwareImage(), nullptr).getErrorCode(), CrvErrorCode::OperationNotSupported);
    EXPECT_EQ(drive().reboots, 0);

    // Major 5: both images as files, firmware first, one reboot.
    drive().numbers[OdIndex(0x4042, 1)] = 0x00050001;
    RecordingTransferCallback callback;
    Bytes const fw = firmwareImage();
    Bytes const bl = bootloaderImage();
    ASSERT_FALSE(bus.bootloaderFirmwareUpload(device, bl, fw, &callback).hasError());
    EXPECT_EQ(drive().files["updates/firmware.fw"], fw);
    EXPECT_EQ(drive().files["updates/blupdate.fw"], bl);
    EXPECT_EQ(drive().reboots, 1);
    EXPECT_EQ(callback.values(DataTransferInfo::Init), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(callback.reports.back().first, DataTransferInfo::Finished);
    EXPECT_TRUE(sent().empty());
}

TEST_F(UploadTest, BothImagesByBlocksBootloaderFirst) {
    RecordingTransferCallback callback;
    ASSERT_FALSE(bus.bootloaderFirmwareUpload(device, bootloaderImage(), firmwareImage(), &callback).hasError());
    auto const blocks = sent();
    EXPECT_EQ(std::count(blocks.begin(), blocks.end(), protocol::BL_CMD_REBOOT), 2);
    EXPECT_EQ(callback.values(DataTransferInfo::Init), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(callback.values(DataTransferInfo::Reboot).size(), 2U);
    EXPECT_EQ(drive().reboots, 4);  // twice into the bootloader, twice out
}

TEST_F(UploadTest, AbortedUploadRebootsOutOfTheBootloader) {
    RecordingTransferCallback callback;
    callback.refuse = {DataTransferInfo::Progress};
    callback.refuseAt = 3;
    auto const result = bus.firmwareUpload(device, firmwareImage(), &callback);
    EXPECT_EQ(result.getErrorCode(), CrvErrorCode::OperationAborted);
    EXPECT_EQ(result.getError(), IBusHardware::cszOperationAborted);
    EXPECT_EQ(sent().back(), protocol::BL_CMD_REBOOT);
    EXPECT_EQ(drive().mode, FakeDrive::Mode::Firmware);
    EXPECT_EQ(device.stateInfo.stateFlags & 1, 0U);
    // The descriptor follows the drive back into its firmware; no Finished after the refusal.
    EXPECT_EQ(device.stateInfo.connectionState, State::Connected);
    EXPECT_TRUE(callback.values(DataTransferInfo::Finished).empty());
    EXPECT_EQ(bus.readNumber(device, OdIndex(0x1018, 1)).getResult(), 985);

    // A refused Init report touches nothing.
    RecordingTransferCallback init;
    init.refuse = {DataTransferInfo::Init};
    int const reboots = drive().reboots;
    drive().writes.clear();
    EXPECT_EQ(bus.firmwareUpload(device, firmwareImage(), &init).getError(), "stop it");
    EXPECT_EQ(drive().reboots, reboots);
    EXPECT_TRUE(drive().writes.empty());
}

// An upload that the end of the process stops between two blocks, or whose own failure the end meets in
// the wait for the drive after it, answers its error, and the drive is still rebooted out of its bootloader.
// The clean-up's wait for the drive to come back is where the end stops it: once the end has begun nothing
// more is slept and the drive is not asked to connect again.
TEST_F(UploadTest, AnUploadThatTheEndMeetsAnswersItsError) {
    struct Case {
        const char* what;
        bool garbledErase;  // the upload's own failure
        CrvErrorCode code;
        std::string text;
    };
    for (Case const& c : {Case{"stopped between blocks", false, CrvErrorCode::OperationAborted, processEnd::STOPPED_TEXT},
                          Case{"failed, the end in the wait after it", true, CrvErrorCode::GeneralError,
                               "Response is not OKAY"}}) {
        FakeBusHardware fresh(BUS, &clockScope.clock);
        fresh.drives[1] = FakeDrive::firmwareDrive();
        if (c.garbledErase) fresh.drives[1].garbledCommands = {protocol::BL_CMD_ERASE_SECTOR};
        DeviceDescriptor d(DeviceId(BUS, 1, ""));
        ASSERT_FALSE(fresh.connectDevice(d).hasError()) << c.what;
        test::ProcessEndGuard end;
        // What had happened when the end began: the sleeps and the drive's connects.
        int sleepsAtTheEnd = -1;
        int connectsAtTheEnd = -1;
        auto const beginTheEnd = [&] {
            if (sleepsAtTheEnd >= 0) return;
            sleepsAtTheEnd = clockScope.clock.sleeps;
            connectsAtTheEnd = fresh.drives[1].connects;
            end.begin();
        };
        struct EndAtProgress : RecordingTransferCallback {
            ResultVoid callback(DataTransferInfo info, int32_t data) override {
                if (info == DataTransferInfo::Progress && stop) stop();
                return RecordingTransferCallback::callback(info, data);
            }
            std::function<void()> stop;
        } callback;
        if (!c.garbledErase) callback.stop = beginTheEnd;
        std::vector<uint16_t> const& blocks = fresh.drives[1].blocksExecuted;
        clockScope.clock.afterSleep = [&](int) {
            if (!blocks.empty() && blocks.back() == protocol::BL_CMD_REBOOT) beginTheEnd();
        };
        ResultVoid const result = fresh.firmwareUpload(d, firmwareImage(), &callback);
        clockScope.clock.afterSleep = nullptr;
        EXPECT_EQ(result.getErrorCode(), c.code) << c.what << ": " << result.getError();
        EXPECT_EQ(result.getError(), c.text) << c.what;
        ASSERT_FALSE(blocks.empty()) << c.what;
        EXPECT_EQ(blocks.back(), protocol::BL_CMD_REBOOT) << c.what;
        EXPECT_TRUE(callback.values(DataTransferInfo::Finished).empty()) << c.what;
        ASSERT_GE(sleepsAtTheEnd, 0) << c.what << ": the end never began";
        EXPECT_EQ(clockScope.clock.sleeps, sleepsAtTheEnd) << c.what << ": slept after the end began";
        EXPECT_EQ(fresh.drives[1].connects, connectsAtTheEnd) << c.what << ": connected again after the end began";
    }
}

TEST_F(UploadTest, RejectedBlocksStopTheUploadUnlessTheyAreLegacyErases) {
    drive().garbledCommands = {protocol::BL_CMD_ERASE_SECTOR};
    auto const rejected = bus.firmwareUpload(device, firmwareImage(), nullptr);
    EXPECT_EQ(rejected.getError(), "Response is not OKAY");
    EXPECT_EQ(drive().mode, FakeDrive::Mode::Firmware);
    EXPECT_EQ(device.stateInfo.connectionState, State::Connected);

    // The first bootloader of the legacy models: its erase answers are not looked at.
    ASSERT_FALSE(bus.disconnectDevice(device).hasError());
    drive().bootloaderVersion = protocol::LEGACY_BOOTLOADER_VERSION;
    drive().numbers[OdIndex(0x4042, 1)] = protocol::LEGACY_BOOTLOADER_VERSION;
    drive().productCode = protocol::LEGACY_BOOTLOADER_PRODUCT_CODES[1];
    drive().numbers[OdIndex(0x1018, 2)] = protocol::LEGACY_BOOTLOADER_PRODUCT_CODES[1];
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    Bytes const legacy = image({protocol::BL_CMD_IMAGE_PRODUCT_CODE}, {protocol::LEGACY_BOOTLOADER_PRODUCT_CODES[1]}, 4);
    auto const ignored = bus.firmwareUpload(device, legacy, nullptr);
    EXPECT_FALSE(ignored.hasError()) << ignored.getError();
}

TEST_F(UploadTest, ADriveThatDoesNotReturnStillReportsFinished) {
    RecordingTransferCallback callback;
    drive().downAfterReboot = 1;  // the reboot into the bootloader comes back after one attempt
    // Once the image is in, the drive stays away.
    struct GoneAfterUpload : FakeBusHardware {
        using FakeBusHardware::FakeBusHardware;
        ResultVoid onReboot(uint32_t ms) override {
            drives[1].neverComesBack = true;
            drives[1].downLeft = 1 << 30;
            return FakeBusHardware::onReboot(ms);
        }
    };
    GoneAfterUpload gone(BUS, &clockScope.clock);
    gone.drives[1] = drive();
    DeviceDescriptor d(DeviceId(BUS, 1, ""));
    ASSERT_FALSE(gone.connectDevice(d).hasError());
    int const before = gone.drives[1].connects;
    auto const result = gone.firmwareUpload(d, firmwareImage(), &callback);
    EXPECT_TRUE(result.hasError());
    EXPECT_EQ(callback.reports.back().first, DataTransferInfo::Finished);
    EXPECT_EQ(gone.drives[1].connects - before, 2 + 30);
}

TEST_F(UploadTest, WalkingNeedsTheBootloaderVersion) {
    // The parser keeps a reference to its image: the image outlives it.
    Bytes const image = firmwareImage(2);
    FirmwareParser parser(image);
    device.stateInfo.bootloaderVersion.reset();
    auto const unknown = bus.uploadSoftwareInBootloaderMode(device, parser, nullptr, false);
    EXPECT_EQ(unknown.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_TRUE(drive().blocksExecuted.empty());

    Bytes const none;
    FirmwareParser empty(none);
    EXPECT_FALSE(bus.uploadSoftwareInBootloaderMode(device, empty, nullptr, false).hasError());
}

// A reboot's Reboot report runs the application's code, which may release the device (as the accessor's
// disconnection and removal count it): the reboot takes its reference before the report, so that it sees
// that release and sends nothing, reboots nothing and connects nothing for the device afterwards.
TEST_F(UploadTest, AReleaseInsideTheRebootReportEndsTheReboot) {
    struct Releasing : RecordingTransferCallback {
        ResultVoid callback(DataTransferInfo info, int32_t data) override {
            if (info == DataTransferInfo::Reboot && !released) {
                released = true;
                ++device->releases;
                EXPECT_FALSE(bus->disconnectDevice(*device).hasError());
                operationsAtRelease = bus->operations;
            }
            return RecordingTransferCallback::callback(info, data);
        }
        FakeBusHardware* bus = nullptr;
        DeviceDescriptor* device = nullptr;
        bool released = false;
        int operationsAtRelease = -1;
    } callback;
    callback.bus = &bus;
    callback.device = &device;
    ResultVoid const result = bus.strixUpload(device, Bytes(100, 1), &callback);
    ASSERT_TRUE(callback.released);
    EXPECT_EQ(result.getErrorCode(), CrvErrorCode::InvalidOperation) << result.getError();
    EXPECT_EQ(result.getError(), IBusHardware::cszDeviceReleased);
    EXPECT_EQ(bus.operations, callback.operationsAtRelease) << "the device was used after its release";
    EXPECT_EQ(drive().reboots, 0);
    EXPECT_EQ(device.stateInfo.connectionState, State::Disconnected);
}
