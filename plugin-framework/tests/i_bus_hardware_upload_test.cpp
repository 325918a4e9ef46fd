#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "common/plugin_api_meta.hpp"
#include "common/tests/process_end_guard.hpp"
#include "fake_bus_hardware.hpp"
#include "raise_versus_refusal.hpp"
#include "upload_marks.hpp"
#include "plugin-framework/i_bus_hardware.hpp"
#include "plugin-framework/i_hardware_accessor.hpp"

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

// The end of the process met at any exchange of an upload, a reboot, a connect or a scan: the step whose
// exchange answered the end's stop ends the work with that answer, and nothing more is asked of the bus
// after it: no fallback (the connection check's query of the bootloader after its device-type read), no
// next read of the identity, no next wait or attempt to connect, no report to the application. Only the clean-ups that leave
// a stopped transfer's drive as it was are still asked for (the bootloader's reboot command, the close of
// the drive's file); the bus answers them with the end's stop too. Each flow is walked with the end met at
// each of its exchanges in turn.
TEST(TheEndMetAtAnExchange, IsTheAnswerOfTheWorkAndNothingIsAskedAfterIt) {
    ClockScope clockScope;
    // Records the reports that come once the end has begun.
    struct AfterTheEnd : RecordingTransferCallback {
        ResultVoid callback(DataTransferInfo info, int32_t data) override {
            if (processEnd::begun()) reported.push_back(info);
            return RecordingTransferCallback::callback(info, data);
        }
        std::vector<DataTransferInfo> reported;
    };
    struct Flow {
        char const* name;
        bool connected;                          // the device is connected before the work
        std::function<void(FakeDrive&)> setUp;   // the drive as the flow needs it
        std::function<ResultVoid(FakeBusHardware&, DeviceDescriptor&, RecordingTransferCallback&)> work;
    };
    auto const firmwareDrive = [](FakeDrive& d) { d = FakeDrive::firmwareDrive(); };
    Flow const flows[] = {
        {"firmware by blocks", true, firmwareDrive,
         [](FakeBusHardware& bus, DeviceDescriptor& d, RecordingTransferCallback& callback) {
             return bus.firmwareUpload(d, firmwareImage(3), &callback);
         }},
        {"bootloader and firmware by blocks", true, firmwareDrive,
         [](FakeBusHardware& bus, DeviceDescriptor& d, RecordingTransferCallback& callback) {
             return bus.bootloaderFirmwareUpload(d, bootloaderImage(2), firmwareImage(2), &callback);
         }},
        {"firmware by blocks, the drive in its bootloader", true,
         [](FakeDrive& d) {
             d = FakeDrive::firmwareDrive();
             d.mode = FakeDrive::Mode::Bootloader;
         },
         [](FakeBusHardware& bus, DeviceDescriptor& d, RecordingTransferCallback& callback) {
             return bus.firmwareUpload(d, firmwareImage(3), &callback);
         }},
        {"firmware as a file", true,
         [](FakeDrive& d) {
             d = FakeDrive::firmwareDrive();
             d.numbers[OdIndex(0x4042, 1)] = 0x00050001;
         },
         [](FakeBusHardware& bus, DeviceDescriptor& d, RecordingTransferCallback& callback) {
             return bus.firmwareUpload(d, firmwareImage(3), &callback);
         }},
        {"Strix program", true, firmwareDrive,
         [](FakeBusHardware& bus, DeviceDescriptor& d, RecordingTransferCallback& callback) {
             return bus.strixUpload(d, Bytes(2500, 7), &callback);
         }},
        {"reboot", true, firmwareDrive,
         [](FakeBusHardware& bus, DeviceDescriptor& d, RecordingTransferCallback& callback) {
             return bus.doRebootFinish(d, &callback);
         }},
        {"connect", false, firmwareDrive,
         [](FakeBusHardware& bus, DeviceDescriptor& d, RecordingTransferCallback&) { return bus.connectDevice(d); }},
        {"scan", false,
         [](FakeDrive& d) { d = FakeDrive::firmwareDrive(); },
         [](FakeBusHardware& bus, DeviceDescriptor&, RecordingTransferCallback&) {
             bus.drives[3] = FakeDrive::firmwareDrive();
             RecordingScanCallback scan;
             return ResultVoid(bus.scanDevices({}, &scan));
         }},
    };
    std::vector<std::string> const cleanUps = {
        fmt::format("block 0x{:04X}", protocol::BL_CMD_REBOOT),
        "write 0x1F51:0x01=" + std::to_string(protocol::PROGRAM_CMD_CLOSE_FILE)};

    for (Flow const& flow : flows) {
        // Once without the end: the flow succeeds, and its exchanges are counted.
        int exchanges = 0;
        for (int endAt = 0; endAt <= exchanges; ++endAt) {
            FakeBusHardware bus(BUS, &clockScope.clock);
            flow.setUp(bus.drives[1]);
            bus.endGated = true;
            DeviceDescriptor d(DeviceId(BUS, 1, "drive one"));
            if (flow.connected) {
                ASSERT_FALSE(bus.connectDevice(d).hasError()) << flow.name;
            }
            bus.asked = 0;
            bus.endAtExchange = endAt;
            clockScope.clock.waitsAfterTheEnd = 0;
            test::ProcessEndGuard end;
            AfterTheEnd callback;
            ResultVoid answer;
            try {
                answer = flow.work(bus, d, callback);
            } catch (OstrelException const& e) {  // a wait for the drive that the end refused
                answer = ResultVoid(e.getErrorCode(), e.what());
            }
            if (endAt == 0) {
                ASSERT_FALSE(answer.hasError()) << flow.name << ": " << answer.getError();
                exchanges = bus.asked;
                ASSERT_GT(exchanges, 0) << flow.name;
                continue;
            }
            SCOPED_TRACE(fmt::format("{}, the end met at exchange {} of {}", flow.name, endAt, exchanges));
            ASSERT_FALSE(bus.askedAfterTheEnd.empty());
            SCOPED_TRACE("the end met at " + bus.askedAfterTheEnd.front());
            EXPECT_TRUE(processEnd::isStop(answer)) << static_cast<int>(answer.getErrorCode()) << " " << answer.getError();
            for (size_t i = 1; i < bus.askedAfterTheEnd.size(); ++i) {
                std::string const& asked = bus.askedAfterTheEnd[i];
                EXPECT_NE(std::find(cleanUps.begin(), cleanUps.end(), asked), cleanUps.end())
                    << "asked after the end's stop: " << asked;
            }
            EXPECT_EQ(clockScope.clock.waitsAfterTheEnd, 0) << "waited after the end's stop";
            EXPECT_TRUE(callback.reported.empty()) << "reported after the end's stop: " << static_cast<int>(callback.reported[0]);
        }
    }
}

// The mark of an upload under way as the application's callback finds it at each report of every upload
// kind: lifted only while it hears the upload's last Finished report (from which the next upload may
// begin), kept at the Finished report of the bootloader's part that the firmware's follows, and put back
// once that last report is heard, until the upload's call is over.
TEST_F(UploadTest, TheUploadMarkIsLiftedOnlyWhileTheLastFinishedReportIsHeard) {
    using Upload = std::function<ResultVoid(CrvDataTransferCallback*)>;
    std::pair<char const*, Upload> const uploads[] = {
        {"firmware", [&](CrvDataTransferCallback* c) { return bus.firmwareUpload(device, firmwareImage(), c); }},
        {"bootloader", [&](CrvDataTransferCallback* c) { return bus.bootloaderUpload(device, bootloaderImage(), c); }},
        {"bootloader and firmware",
         [&](CrvDataTransferCallback* c) {
             return bus.bootloaderFirmwareUpload(device, bootloaderImage(), firmwareImage(), c);
         }},
        {"Strix program", [&](CrvDataTransferCallback* c) { return bus.strixUpload(device, Bytes(300, 7), c); }},
    };
    for (auto const& [name, upload] : uploads) {
        SCOPED_TRACE(name);
        test::UploadMarks marks(device);
        {
            IBusHardware::TransferCallback guarded(bus, device, &marks);
            ResultVoid const answer = upload(&guarded);
            ASSERT_FALSE(answer.hasError()) << answer.getError();
            EXPECT_TRUE(device.uploadUnderWay) << "the mark was not put back after the last Finished report";
        }
        EXPECT_FALSE(device.uploadUnderWay);
        ASSERT_FALSE(marks.seen.empty());
        EXPECT_EQ(marks.seen.back(), std::make_pair(DataTransferInfo::Finished, false));
        for (size_t i = 0; i + 1 < marks.seen.size(); ++i) {
            EXPECT_TRUE(marks.seen[i].second) << "report " << i << " (" << static_cast<int>(marks.seen[i].first)
                                              << ") heard the upload unmarked";
        }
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

// ---------------------------------------------------------------------------------------------------
// After an upload, failed or not, the device's state is the one its bus acts on.

namespace {

// A plug-in's accessor over one fake bus: its uploads end where every upload ends.
class OneBusFactory : public IHardwareFactory {
public:
    explicit OneBusFactory(std::shared_ptr<FakeBusHardware> bus) : bus(std::move(bus)) {}
    std::string getBusHardware() const override { return BUS.getBusHardware(); }
    std::vector<BusHardwareId> getHardwareIds() const override { return {BUS}; }
    std::shared_ptr<IBusHardware> createBusHardware(BusHardwareId const&) const override { return bus; }
    std::shared_ptr<FakeBusHardware> bus;
};

class OneBusAccessor : public IHardwareAccessor {
public:
    explicit OneBusAccessor(std::shared_ptr<FakeBusHardware> const& bus) {
        hardwareFactories.push_back(std::make_unique<OneBusFactory>(bus));
    }
};

enum class Kind { FirmwareBlocks, BootloaderBlocks, BothBlocks, FirmwareFile, Strix };
enum class Failure { BootloaderSilent, TransferStep, Reconnect, LinkCloses, RestartsInBootloader, CallbackStop };

struct UploadKind {
    char const* name;
    Kind kind;
    int reboots;  // that a successful upload makes
};

UploadKind const KINDS[] = {
    {"firmware by blocks", Kind::FirmwareBlocks, 2},
    {"bootloader by blocks", Kind::BootloaderBlocks, 2},
    {"bootloader and firmware by blocks", Kind::BothBlocks, 4},
    {"firmware as a file", Kind::FirmwareFile, 1},
    {"Strix program", Kind::Strix, 1},
};

bool byBlocks(Kind kind) { return kind != Kind::FirmwareFile && kind != Kind::Strix; }

ResultVoid upload(OneBusAccessor& accessor, DeviceHandle handle, Kind kind, CrvDataTransferCallback* callback) {
    switch (kind) {
        case Kind::FirmwareBlocks:
        case Kind::FirmwareFile: return accessor.firmwareUpload(handle, firmwareImage(), callback);
        case Kind::BootloaderBlocks: return accessor.bootloaderUpload(handle, bootloaderImage(), callback);
        case Kind::BothBlocks:
            return accessor.bootloaderFirmwareUpload(handle, bootloaderImage(), firmwareImage(), callback);
        case Kind::Strix: return accessor.strixUpload(handle, Bytes(3000, 7), callback);
    }
    return ResultVoid(CrvErrorCode::GeneralError, "no such upload");
}

// The same upload through the bus alone, on a device that the bus connected itself: what the bus's own
// upload sends, without the accessor's steps around it.
ResultVoid uploadThroughTheBus(FakeBusHardware& bus, DeviceDescriptor& device, Kind kind,
                               CrvDataTransferCallback* callback) {
    switch (kind) {
        case Kind::FirmwareBlocks:
        case Kind::FirmwareFile: return bus.firmwareUpload(device, firmwareImage(), callback);
        case Kind::BootloaderBlocks: return bus.bootloaderUpload(device, bootloaderImage(), callback);
        case Kind::BothBlocks: return bus.bootloaderFirmwareUpload(device, bootloaderImage(), firmwareImage(), callback);
        case Kind::Strix: return bus.strixUpload(device, Bytes(3000, 7), callback);
    }
    return ResultVoid(CrvErrorCode::GeneralError, "no such upload");
}

// One fake bus with a firmware drive at address 1, added and connected through a plug-in's accessor, on a
// framework clock of its own; the drive answers the bootloader version that a file upload asks for.
struct ConnectedDrive {
    explicit ConnectedDrive(Kind kind) : bus(std::make_shared<FakeBusHardware>(BUS, &clockScope.clock)), accessor(bus) {
        bus->drives[1] = FakeDrive::firmwareDrive();
        if (kind == Kind::FirmwareFile) drive().numbers[OdIndex(0x4042, 1)] = 0x00050001;
        if (accessor.openBusHardware(BUS, {}).hasError()) return;
        handle = accessor.addDevice(DeviceId(BUS, 1, "drive one")).getResult();
    }
    FakeDrive& drive() { return bus->drives[1]; }
    // Whether the bus opened and the device connected.
    bool connected() { return handle.value != 0 && !accessor.connectToDevice(handle).hasError(); }

    ClockScope clockScope;
    std::shared_ptr<FakeBusHardware> bus;
    OneBusAccessor accessor;
    DeviceHandle handle;
};

// The state that the descriptor says is the one the bus acts on: a disconnected device holds no link and
// connect connects it (or says why not); a connected one holds its link, its reads reach the drive in the
// mode named, connect answers that it is connected and disconnect closes the link.
void expectStateReadsAndConnectAgree(OneBusAccessor& accessor, DeviceHandle handle, FakeDrive const& drive) {
    if (accessor.getConnectionState(handle).getResult() == State::Disconnected) {
        EXPECT_EQ(drive.openLinks, 0) << "a disconnected device holds a link";
        EXPECT_EQ(accessor.disconnectDevice(handle).getError(), "The device is already disconnected.");
        ResultVoid const connected = accessor.connectToDevice(handle);
        if (connected.hasError()) {
            EXPECT_NE(connected.getError(), "The device is already connected.");
            EXPECT_EQ(accessor.getConnectionState(handle).getResult(), State::Disconnected);
            EXPECT_EQ(drive.openLinks, 0);
            return;
        }
    }
    State const state = accessor.getConnectionState(handle).getResult();
    ASSERT_NE(state, State::Disconnected);
    EXPECT_EQ(drive.openLinks, 1);
    ResultConnectionState const answered = accessor.checkConnectionState(handle);
    EXPECT_FALSE(answered.hasError()) << "a connected device's exchange failed: " << answered.getError();
    EXPECT_EQ(answered.getResult(), state);
    EXPECT_EQ(accessor.connectToDevice(handle).getError(), "The device is already connected.");
    EXPECT_FALSE(accessor.disconnectDevice(handle).hasError());
    EXPECT_EQ(drive.openLinks, 0);
    EXPECT_EQ(accessor.getConnectionState(handle).getResult(), State::Disconnected);
}

}  // namespace

TEST(FailedUploadTest, StateReadsAndConnectAgreeAfterEveryKindOfUploadAndFailure) {
    struct Row {
        char const* name;
        Failure failure;
        State after;  // the device's state when the upload has answered
    };
    Row const rows[] = {
        {"the bootloader never answers", Failure::BootloaderSilent, State::Disconnected},
        {"a transfer step fails", Failure::TransferStep, State::Connected},
        {"the drive does not come back", Failure::Reconnect, State::Disconnected},
        {"the link closes in the transfer", Failure::LinkCloses, State::Disconnected},
        {"the drive restarts in its bootloader on its own", Failure::RestartsInBootloader, State::Disconnected},
        {"the callback stops it", Failure::CallbackStop, State::Connected},
    };
    for (UploadKind const& kind : KINDS) {
        for (Row const& row : rows) {
            // A file or Strix upload never talks to the bootloader; a block upload has it running already.
            if (row.failure == Failure::BootloaderSilent && !byBlocks(kind.kind)) continue;
            if (row.failure == Failure::RestartsInBootloader && byBlocks(kind.kind)) continue;
            SCOPED_TRACE(std::string(kind.name) + ", " + row.name);
            ConnectedDrive bench(kind.kind);
            ASSERT_TRUE(bench.connected());
            FakeDrive& drive = bench.drive();
            OneBusAccessor& accessor = bench.accessor;
            DeviceHandle const handle = bench.handle;

            RecordingTransferCallback callback;
            switch (row.failure) {
                case Failure::BootloaderSilent: drive.bootloaderSilent = true; break;
                case Failure::TransferStep:
                    drive.garbledCommands = {protocol::BL_CMD_ERASE_SECTOR};
                    drive.statusSequence = {2};
                    break;
                case Failure::Reconnect: drive.goneAfterReboot = kind.reboots; break;
                case Failure::LinkCloses:
                    drive.linkClosesAtBlock = 0x1234;
                    drive.linkClosesAtPortion = true;
                    break;
                case Failure::RestartsInBootloader:
                    drive.statusSequence = {2};
                    drive.bootloaderAfterFailedStatus = true;
                    break;
                case Failure::CallbackStop:
                    callback.refuse = {DataTransferInfo::Progress};
                    break;
            }
            ResultVoid const answer = upload(accessor, handle, kind.kind, &callback);
            EXPECT_TRUE(answer.hasError());
            EXPECT_EQ(accessor.getConnectionState(handle).getResult(), row.after) << answer.getError();
            EXPECT_EQ(drive.exchangesWithoutLink, 0) << "sent on no link";
            expectStateReadsAndConnectAgree(accessor, handle, drive);
            // The drive that still answers is reached again once connected, in whatever mode it was left.
            if (row.failure != Failure::BootloaderSilent && row.failure != Failure::Reconnect) {
                ASSERT_FALSE(accessor.connectToDevice(handle).hasError());
                State const expected =
                    drive.mode == FakeDrive::Mode::Bootloader ? State::ConnectedBootloader : State::Connected;
                EXPECT_EQ(accessor.getConnectionState(handle).getResult(), expected);
            }
        }
    }
}

// The application's callback is a door: one that throws in a report refuses that report, and the upload
// calls it no more. The upload does what a refusal of that one report gets (the reboot out of the
// bootloader, the settle, the next image after an image's Finished report), and the exception then reaches
// the caller. At every report of every upload, against a callback that refuses that report alone: the drive
// sees the same traffic and is left in the same mode, the device in the same state, and its reads and
// connect agree.
TEST(FailedUploadTest, ACallbackThatThrowsLeavesTheDeviceAsItsRefusalWould) {
    for (UploadKind const& kind : KINDS) {
        SCOPED_TRACE(kind.name);
        size_t const reports = expectEachRaiseToDoAsItsRefusal([&](OneReportDoor& door) {
            ConnectedDrive bench(kind.kind);
            EXPECT_TRUE(bench.connected());
            (void)door.through([&] { return upload(bench.accessor, bench.handle, kind.kind, &door); });
            FakeDrive const& drive = bench.drive();
            State const state = bench.accessor.getConnectionState(bench.handle).getResult();
            EXPECT_EQ(state, State::Connected);
            EXPECT_EQ(drive.mode, FakeDrive::Mode::Firmware) << "the drive was left in its bootloader";
            std::string blocks;
            for (uint16_t block : drive.blocksExecuted) blocks += fmt::format(" {:04X}", block);
            std::vector<std::string> const facts = {
                fmt::format("state {}", static_cast<int>(state)),
                fmt::format("mode {}", static_cast<int>(drive.mode)),
                fmt::format("exchanges {}", drive.exchanges),
                fmt::format("reboots {}", drive.reboots),
                fmt::format("open links {}", drive.openLinks),
                "blocks" + blocks};
            expectStateReadsAndConnectAgree(bench.accessor, bench.handle, bench.drive());
            return facts;
        });
        EXPECT_GE(reports, 4U);
    }
}

// Through the plug-in's boundary a C++ caller gets the exception's text as the upload's answer, as from any
// exception inside the plug-in; the drive is back in its firmware all the same.
TEST(FailedUploadTest, AThrowingCallbackAnswersItsTextAtThePluginsBoundary) {
    struct Throwing : CrvDataTransferCallback {
        ResultVoid callback(DataTransferInfo info, int32_t data) override {
            if (info == DataTransferInfo::Progress && data >= 50) throw std::runtime_error("callback broke");
            return ResultVoid();
        }
    } callback;
    ClockScope clockScope;
    auto bus = std::make_shared<FakeBusHardware>(BUS, &clockScope.clock);
    bus->drives[1] = FakeDrive::firmwareDrive();
    auto accessor = std::make_shared<OneBusAccessor>(bus);
    IPluginApiHal api(accessor);
    IPluginOdHal od(accessor);
    ASSERT_FALSE(api.openBusHardware(BUS, {}).hasError());
    DeviceHandle const handle = api.addDevice(DeviceId(BUS, 1, "drive one")).getResult();
    ASSERT_FALSE(api.connectToDevice(handle).hasError());
    ResultVoid const answer = od.firmwareUpload(handle, firmwareImage(), &callback);
    EXPECT_EQ(answer.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(answer.getError(), "callback broke");
    EXPECT_EQ(bus->drives[1].mode, FakeDrive::Mode::Firmware);
    EXPECT_EQ(api.getConnectionState(handle).getResult(), State::Connected);
    EXPECT_FALSE(od.readNumber(handle, OdIndex(0x1018, 1)).hasError());
}

// An upload refused before it sent anything (by its own checks of the images, or by the application at its
// first report, Init) sends nothing more: the accessor does not settle it. Its device stays connected.
TEST(FailedUploadTest, AnUploadRefusedBeforeItSentAnythingSendsNothingMore) {
    Bytes cut = firmwareImage();
    cut.pop_back();
    struct Row {
        char const* name;
        std::function<ResultVoid(OneBusAccessor&, DeviceHandle)> upload;
    };
    Row const rows[] = {
        {"an empty firmware", [](OneBusAccessor& a, DeviceHandle h) { return a.firmwareUpload(h, {}, nullptr); }},
        {"an empty bootloader", [](OneBusAccessor& a, DeviceHandle h) { return a.bootloaderUpload(h, {}, nullptr); }},
        {"a firmware that does not parse", [&](OneBusAccessor& a, DeviceHandle h) { return a.firmwareUpload(h, cut, nullptr); }},
        {"an empty bootloader with a firmware",
         [](OneBusAccessor& a, DeviceHandle h) { return a.bootloaderFirmwareUpload(h, {}, firmwareImage(), nullptr); }},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        ConnectedDrive bench(Kind::FirmwareBlocks);
        ASSERT_TRUE(bench.connected());
        int const before = bench.drive().exchanges;
        EXPECT_TRUE(row.upload(bench.accessor, bench.handle).hasError());
        EXPECT_EQ(bench.drive().exchanges, before) << "sent after the upload's own checks refused it";
        EXPECT_EQ(bench.accessor.getConnectionState(bench.handle).getResult(), State::Connected);
    }
    // Refused at Init: the drive sees what the bus's upload asked before that report, and nothing more.
    for (UploadKind const& kind : KINDS) {
        SCOPED_TRACE(std::string(kind.name) + ", refused at Init");
        int sentByTheBus = -1;
        for (bool const throughTheAccessor : {false, true}) {
            ConnectedDrive bench(kind.kind);
            ASSERT_TRUE(bench.connected());
            DeviceDescriptor alone(DeviceId(BUS, 1, "drive one"));
            if (!throughTheAccessor) {
                ASSERT_FALSE(bench.accessor.disconnectDevice(bench.handle).hasError());
                ASSERT_FALSE(bench.bus->connectDevice(alone).hasError());
            }
            RecordingTransferCallback callback;
            callback.refuse = {DataTransferInfo::Init};
            int const before = bench.drive().exchanges;
            ResultVoid const answer = throughTheAccessor ? upload(bench.accessor, bench.handle, kind.kind, &callback)
                                                         : uploadThroughTheBus(*bench.bus, alone, kind.kind, &callback);
            EXPECT_EQ(answer.getError(), "stop it");
            int const sent = bench.drive().exchanges - before;
            if (throughTheAccessor) {
                EXPECT_EQ(sent, sentByTheBus) << "sent more after the refused Init report";
            } else {
                sentByTheBus = sent;
            }
        }
    }
}

// An upload that the end of the process stopped is settled without a word to the drive: after the end began,
// the drive sees what the bus's own upload sends (a block upload's reboot out of the bootloader, a file's
// close), and nothing more.
TEST(FailedUploadTest, NothingMoreIsSentToSettleAnUploadThatTheEndStopped) {
    struct EndAtProgress : RecordingTransferCallback {
        ResultVoid callback(DataTransferInfo info, int32_t data) override {
            if (info == DataTransferInfo::Progress && stop) {
                stop();
                stop = nullptr;
            }
            return RecordingTransferCallback::callback(info, data);
        }
        std::function<void()> stop;
    };
    for (UploadKind const& kind : KINDS) {
        SCOPED_TRACE(kind.name);
        // What the drive sees after the end began: through the bus alone, and where every upload ends.
        int sentByTheBus = -1;
        for (bool const throughTheAccessor : {false, true}) {
            ConnectedDrive bench(kind.kind);
            ASSERT_TRUE(bench.connected());
            auto& bus = bench.bus;
            FakeDrive& drive = bench.drive();
            OneBusAccessor& accessor = bench.accessor;
            DeviceHandle const handle = bench.handle;
            DeviceDescriptor alone(DeviceId(BUS, 1, "drive one"));
            if (!throughTheAccessor) {
                ASSERT_FALSE(accessor.disconnectDevice(handle).hasError());
                ASSERT_FALSE(bus->connectDevice(alone).hasError());
            }
            test::ProcessEndGuard end;
            int exchangesAtTheEnd = -1;
            EndAtProgress callback;
            callback.stop = [&] {
                exchangesAtTheEnd = drive.exchanges;
                end.begin();
            };
            ResultVoid const answer = throughTheAccessor ? upload(accessor, handle, kind.kind, &callback)
                                                         : uploadThroughTheBus(*bus, alone, kind.kind, &callback);
            EXPECT_EQ(answer.getErrorCode(), CrvErrorCode::OperationAborted) << answer.getError();
            ASSERT_GE(exchangesAtTheEnd, 0) << "the end never began";
            int const sent = drive.exchanges - exchangesAtTheEnd;
            if (throughTheAccessor) {
                EXPECT_EQ(sent, sentByTheBus) << "sent more to settle the upload after the end began";
            } else {
                sentByTheBus = sent;
            }
        }
    }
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
