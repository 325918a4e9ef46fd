// The mass-storage plug-in end to end: the core loads the real plug-in, which finds the simulated drives
// (tests/sim/msc_drive.py) as mounted volumes in a fixture tree; it lists and opens the USB bus, scans,
// connects under the per-drive lock (a second process is refused the drive), reads and writes objects
// through the command file, reads the identity, uploads a Strix program and a firmware image with
// progress, reboots and enters the bootloader while the volume goes away and comes back under a new mount
// point, and fails clearly when the drive is silent, garbles its answer or vanishes during a transfer.
// The host's clock runs five times faster, so the pauses of a reboot and the answer time-outs are short.

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/bus_hardware_id.hpp"
#include "common/bus_hardware_options.hpp"
#include "common/callbacks.hpp"
#include "core/corvane_accessor_core.hpp"
#include "core/platform/host_services.hpp"
#include "modbus/tests/e2e/lab.hpp"
#include "msc_lab.hpp"
#include "tests/support/core_fixture.hpp"
#include "plugin-framework/bootloader_command_block.hpp"
#include "plugin-framework/protocol_constants.hpp"
#include "usbmsc/tests/msc_test_support.hpp"

namespace crv::test {
namespace {

using Version = BootloaderCommandBlock::ProtocolVersion;

// Runs the core and the plug-in against two simulated drives that serve the whole suite. The
// suite's set-up starts the simulator and then the core; a test opens the bus, scans, picks a
// drive by its USB device path and connects. TearDown removes the devices, clears the simulator's
// faults and closes the bus, because the next test meets the same drives. One test starts this
// program again as a second process: the variable named by kChildFlag hands it the number of the
// held drive and keeps the suite from starting another simulator there.
constexpr char kChildFlag[] = "CORVANE_MSC_E2E_CHILD";
constexpr uint32_t kProductCode = 0x00C0A5E1;  // the simulated drive's default

// Keeps the percentages in the order they arrive and drops other kinds of notice. It reports no
// error back to the scan.
class ScanCallback : public CrvScanBusCallback {
public:
    ResultVoid callback(BusScanInfo info, const std::vector<DeviceId>&, int32_t data) override {
        if (info == BusScanInfo::Progress) progress.push_back(data);
        return ResultVoid();
    }
    std::vector<int32_t> progress;
};

// A firmware image in 512-byte slots (the layout of bootloaders before 5.0) naming the product code.
Bytes slottedImage(uint32_t productCode) {
    Bytes image;
    // Fills a block up to 512 bytes with zeros. The resize would also cut a longer block, so the
    // content must fit its slot. The two slots below make an image of 1024 bytes, the size the
    // firmware test looks for.
    auto slot = [&image](BootloaderCommandBlock const& block) {
        Bytes bytes = block.getContent();
        bytes.resize(512, 0);
        image.insert(image.end(), bytes.begin(), bytes.end());
    };
    Bytes code(4);
    // Lowest byte first: 0x00C0A5E1 is stored as E1 A5 C0 00.
    for (int i = 0; i < 4; ++i) code[i] = static_cast<uint8_t>(productCode >> (8 * i));
    slot(BootloaderCommandBlock(0x6057, Version::V0201, code));
    slot(BootloaderCommandBlock(0xDFCC, Version::V0201, Bytes(256, 0x3C)));
    return image;
}

// Returns the raw text after the key up to the next comma or closing brace, so a string keeps its
// quotes and a list would be cut at its first comma. The 4 added to the key's length covers its
// two quotes, the colon and one blank: for hex the value starts 7 characters on. An absent key
// gives an empty string.
std::string jsonField(std::string const& json, std::string const& key) {
    const auto at = json.find("\"" + key + "\": ");
    if (at == std::string::npos) return {};
    const auto first = at + key.size() + 4;
    const auto last = json.find_first_of(",}", first);
    return json.substr(first, last - first);
}

// The simulator, the core and the bus id are shared by the suite's tests; the open bus and the
// connected devices belong to a single test.
class MscEndToEnd : public CoreEndToEnd<MscEndToEnd> {
protected:
    static void SetUpTestSuite() {
        if (std::getenv(kChildFlag) != nullptr) return;
        // Drive 0 describes itself in INFO.BIN and drive 1 in INFO.TXT, so both ways of reading
        // the identity are covered.
        sim = std::make_unique<MscSim>(CORVANE_PYTHON_EXE, CORVANE_TESTS_DIR,
                                       std::vector<std::string>{"--drives", "2", "--info", "bin,txt",
                                                                "--new-mount-after-reboot"});
        // Leaves the core unset; SetUp then skips the tests instead of failing them.
        if (!sim->available) return;
        // The environment and the clock scale are set before the core starts, so the plug-in runs
        // with them from its first moment.
        sim->exportEnvironment();
        ::setenv("CORVANE_TEST_CLOCK_SCALE", "5", 1);
        startCore("usbmsc", "corvane-msc-e2e-plugins");
        ids = core->listAvailableBusHardware();
        for (const BusHardwareId& id : ids.getResult()) {
            if (id.getProtocol() == BUS_HARDWARE_ID_PROTOCOL_MSC) bus = id;
        }
    }
    static void TearDownTestSuite() {
        // The core stops first, while the simulator still serves the drives the plug-in may be
        // using.
        stopCore();
        sim.reset();
    }
    void SetUp() override {
        if (std::getenv(kChildFlag) != nullptr) GTEST_SKIP() << "the second process runs only its own test";
        // Checked before the core: no simulator is a reason to skip, but a missing core with the
        // simulator running is a failure.
        if (!sim || !sim->available) GTEST_SKIP() << "the simulated drives need fanotify permission events (root)";
        ASSERT_NE(core, nullptr);
        ASSERT_FALSE(core->openBusHardwareWithProtocol(bus, BusHardwareOptions()).hasError());
    }
    void TearDown() override {
        // GoogleTest calls TearDown after a skipped SetUp as well, and without a core there may be
        // no simulator to talk to below.
        if (core == nullptr) return;
        removeAddedDevices();
        SimControl control(sim->control);
        // A fault that a test armed but did not use up would otherwise strike in the next test.
        // The drives are cleared by separate requests.
        control.request("{\"op\": \"clear\"}");
        control.request("{\"op\": \"clear\", \"drive\": 1}");
        core->closeBusHardware(bus);
    }

    // Scans afresh on every call, since a reboot moves a drive to another mount point. The USB
    // device path in the extra id stays the same, so it is what identifies the drive. A drive that
    // is not found marks the test as failed and gives back a default id.
    DeviceId scanned(size_t volume) {
        const ResultDeviceIds found = core->scanDevices(bus, nullptr);
        EXPECT_FALSE(found.hasError()) << found.getError();
        for (const DeviceId& id : found.getResult()) {
            const auto& key = id.getExtraId();
            if (std::string(key.begin(), key.end()) == sim->volumes.at(volume).key) return id;
        }
        ADD_FAILURE() << "drive " << volume << " not found";
        return DeviceId();
    }
    // Hides the base's connect, which takes a device id, hence the qualified call.
    DeviceHandle connect(size_t volume) { return CoreEndToEnd::connect(scanned(volume)); }
    std::string request(std::string const& json) { return SimControl(sim->control).request(json); }

    static inline std::unique_ptr<MscSim> sim;
    static inline ResultBusHwIds ids{std::vector<BusHardwareId>()};
    static inline BusHardwareId bus;
};

TEST_F(MscEndToEnd, ListsTheUsbBusAndScansBothDrives) {
    EXPECT_EQ(bus.toString(), BusHardwareId("USB BUS", "MSC", "UsbRoot0", "UsbBusMsc", "USB Bus").toString());
    ScanCallback callback;
    const ResultDeviceIds found = core->scanDevices(bus, &callback);
    ASSERT_FALSE(found.hasError()) << found.getError();
    // Asserted rather than expected, because both entries are read by index below.
    ASSERT_EQ(found.getResult().size(), 2u);
    // Two drives make steps of 50, and 100 is expected twice.
    EXPECT_EQ(callback.progress, (std::vector<int32_t>{50, 100, 100}));
    const DeviceId first = found.getResult()[0];
    EXPECT_EQ(first.getDeviceId(), 2u * 65536 + 1005);
    EXPECT_EQ(first.getDescription(), "Corvane SimDrive 0");
    EXPECT_EQ(first.getExtraStringId(), sim->volumes[0].mount);
    EXPECT_EQ(found.getResult()[1].getDescription(), "Corvane SimDrive 1");  // from INFO.TXT's first line
}

TEST_F(MscEndToEnd, ObjectsAndIdentityThroughTheCommandFile) {
    const DeviceHandle drive = connect(0);
    EXPECT_EQ(core->getConnectionState(drive).getResult(), DeviceConnectionStateInfo::Connected);
    // 0x7FFFFFFF is the largest value of a signed 32-bit number, so the upper end of the range
    // makes the round trip too.
    for (int64_t value : {int64_t{1}, int64_t{0x7FFFFFFF}, int64_t{12345}}) {
        ASSERT_FALSE(core->writeNumber(drive, value, OdIndex(0x2500, 4), 32).hasError());
        const ResultInt read = core->readNumber(drive, OdIndex(0x2500, 4));
        ASSERT_FALSE(read.hasError()) << read.getError();
        EXPECT_EQ(read.getResult(), value);
    }
    // The answer carries the object's bytes; a signed object comes back as its unsigned bytes.
    ASSERT_FALSE(core->writeNumber(drive, -2, OdIndex(0x2500, 6), 16).hasError());
    // -2 in 16 bits is 0xFFFE, which is read back as 65534 without sign extension.
    EXPECT_EQ(core->readNumber(drive, OdIndex(0x2500, 6)).getResult(), 0xFFFE);
    EXPECT_EQ(core->readString(drive, OdIndex(0x1008, 0)).getResult(), "Corvane SimDrive 0");
    EXPECT_EQ(core->readString(drive, OdIndex(0x2502, 0)).getResult(), "hello");
    const ResultInt missing = core->readNumber(drive, OdIndex(0x7777, 0));
    EXPECT_EQ(missing.getErrorCode(), CrvErrorCode::ODDoesNotExist);
    // The drive's own abort code is kept beside the general error; in CANopen 0x06020000 means
    // that the object does not exist.
    EXPECT_EQ(missing.getExErrorCode(), 0x06020000u);
    EXPECT_EQ(core->readBytes(drive, OdIndex(0x4041, 0)).getResult(), Bytes({0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                                                              0xA8, 0xA9, 0xAA, 0xAB, 0xAC}));
    EXPECT_EQ(core->getDeviceVendorId(drive).getResult(), 985);
    EXPECT_EQ(core->getDeviceProductCode(drive).getResult(), kProductCode);
    EXPECT_EQ(core->getDeviceName(drive).getResult(), "Corvane SimDrive 0");
    EXPECT_EQ(core->getDeviceSerialNumber(drive).getResult(), "MSC00000000");
    EXPECT_EQ(core->getDeviceHardwareVersion(drive).getResult(), "W005a");
    EXPECT_EQ(core->getDeviceFirmwareBuildId(drive).getResult(), "FW-SIM-1.0.0");
    EXPECT_EQ(core->getDeviceBootloaderVersion(drive).getResult(), 0x00040002);  // object 0x4042:01
    EXPECT_EQ(core->getDeviceHardwareGroup(drive).getResult(), 0x42);
    EXPECT_EQ(core->getDeviceUid(drive).getResult().size(), 12u);
    // Not available while the firmware runs; the reboot test reads it once the drive is in its
    // bootloader.
    EXPECT_EQ(core->getDeviceBootloaderBuildId(drive).getErrorCode(), CrvErrorCode::ResourceUnavailable);

    const DeviceHandle txt = connect(1);
    EXPECT_EQ(core->getDeviceName(txt).getResult(), "Corvane SimDrive 1");
    EXPECT_EQ(core->getDeviceFirmwareBuildId(txt).getResult(), "FW-SIM-1.0.0");
}

TEST_F(MscEndToEnd, ASecondProcessIsRefusedTheConnectedDrive) {
    const DeviceHandle drive = connect(0);
    const DeviceId id = core->getDeviceId(drive).getResult();
    const pid_t child = ::fork();
    // The child replaces itself with a fresh run of this program, as a forked copy would carry
    // over the parent's core without its other threads. The variable must be set before that:
    // without it the child's test would skip itself, and a skipped run also exits with 0.
    if (child == 0) {
        ::setenv(kChildFlag, std::to_string(id.getDeviceId()).c_str(), 1);
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ::execl(self.c_str(), self.c_str(), "--gtest_filter=MscSecondProcess.*", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Status 0 means that the child's checks passed; 127 means that the program could not be
    // started again.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "second process: status " << status;
    // Still ours: the objects answer.
    EXPECT_FALSE(core->readNumber(drive, OdIndex(0x6041, 0)).hasError());
}

TEST_F(MscEndToEnd, StrixProgramUploadWithProgress) {
    const DeviceHandle drive = connect(0);
    // 1500 bytes are two full records of 512 and 476 bytes of a third, so the padding of the last
    // record is tested as well.
    Bytes program(1500);
    for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<uint8_t>(i * 7);
    TransferRecorder callback;
    const ResultVoid uploaded = core->uploadStrix(drive, program, &callback);
    ASSERT_FALSE(uploaded.hasError()) << uploaded.getError();
    // The percentages do not count records: three records are written, but two progress reports
    // are expected.
    EXPECT_EQ(callback.calls, (std::vector<std::pair<DataTransferInfo, int32_t>>{{DataTransferInfo::Init, 0},
                                                                               {DataTransferInfo::Progress, 50},
                                                                               {DataTransferInfo::Progress, 100},
                                                                               {DataTransferInfo::Finished, 0}}));
    const std::string answer = request("{\"op\": \"program\"}");
    std::string expected;
    for (uint8_t b : program) expected += fmt::format("{:02x}", b);
    // The program gives 3000 hex digits; the resize to 3072 adds 72 zeros, which stand for the 36
    // bytes that fill the last record.
    expected.resize(2 * 1536, '0');  // whole 512-byte records
    EXPECT_EQ(jsonField(answer, "hex"), "\"" + expected + "\"");
    // The program's removal stopped it first: both writes reached the drive.
    const std::string commands = request("{\"op\": \"commands\"}");
    // Matches the two commands as neighbours in the list, so their order counts and nothing may
    // come between them.
    EXPECT_NE(commands.find("\"2300:00=0\", \"6040:00=0\""), std::string::npos) << commands;
}

TEST_F(MscEndToEnd, RebootAndFirmwareUploadFollowTheVolume) {
    const DeviceHandle drive = connect(0);
    const ResultVoid rebooted = core->rebootDevice(drive);
    ASSERT_FALSE(rebooted.hasError()) << rebooted.getError();
    // Asked through the handle from before the reboot: the core must have moved it to the new
    // mount point without another scan or connect.
    const std::string afterReboot = core->getDeviceId(drive).getResult().getExtraStringId();
    EXPECT_NE(afterReboot, sim->volumes[0].mount);  // back under a new mount point
    EXPECT_EQ(core->getConnectionState(drive).getResult(), DeviceConnectionStateInfo::Connected);
    EXPECT_FALSE(core->readNumber(drive, OdIndex(0x6041, 0)).hasError());

    TransferRecorder callback;
    // The image names the same product code as the drive.
    const ResultVoid uploaded = core->uploadFirmware(drive, slottedImage(kProductCode), &callback);
    ASSERT_FALSE(uploaded.hasError()) << uploaded.getError();
    // Just the first and the last call are pinned down; the progress between them is left open.
    EXPECT_EQ(callback.calls.front(), std::make_pair(DataTransferInfo::Init, 0));
    EXPECT_EQ(callback.calls.back(), std::make_pair(DataTransferInfo::Finished, 0));
    const std::string images = request("{\"op\": \"images\"}");
    // 1024 bytes are the image's two slots of 512.
    EXPECT_NE(images.find("[\"FIRMWARE.BIN\", 1024]"), std::string::npos) << images;
    EXPECT_NE(images.find("FIRMWARE.BIN:reboot"), std::string::npos) << images;
    EXPECT_EQ(core->getConnectionState(drive).getResult(), DeviceConnectionStateInfo::Connected);
    EXPECT_EQ(core->getDeviceName(drive).getResult(), "Corvane SimDrive 0");

    // Into the bootloader by the objects; the identity then comes from the info file only.
    ASSERT_FALSE(core->activateBootloader(drive).hasError());
    EXPECT_EQ(core->getConnectionState(drive).getResult(), DeviceConnectionStateInfo::ConnectedBootloader);
    // The product code appears in decimal, here as Bootloader(12625377), with no blank before the
    // parenthesis, unlike the description in a device id.
    EXPECT_EQ(core->getDeviceName(drive).getResult(), "Bootloader(" + std::to_string(kProductCode) + ")");
    EXPECT_EQ(core->getDeviceBootloaderBuildId(drive).getResult(), "BL-SIM-4.2");
    // A reboot out of the bootloader leads back to the firmware. The simulator outlives this test,
    // so the drive must not stay in its bootloader for the tests that follow.
    const ResultVoid back = core->rebootDevice(drive);
    ASSERT_FALSE(back.hasError()) << back.getError();
    EXPECT_EQ(core->getConnectionState(drive).getResult(), DeviceConnectionStateInfo::Connected);
}

TEST_F(MscEndToEnd, SilentGarbledAndVanishingDrives) {
    const DeviceHandle drive = connect(0);
    // A count of 1 spoils a single answer, so the faults do not overlap and the read after them
    // can succeed.
    request("{\"op\": \"fault\", \"name\": \"drop\", \"count\": 1}");
    EXPECT_EQ(core->readNumber(drive, OdIndex(0x6041, 0)).getErrorCode(), CrvErrorCode::TimeoutError);
    request("{\"op\": \"fault\", \"name\": \"truncate\", \"count\": 1}");
    // A cut-off answer is not taken as a value; the read ends in the same time-out as with a
    // silent drive.
    EXPECT_EQ(core->readNumber(drive, OdIndex(0x6041, 0)).getErrorCode(), CrvErrorCode::TimeoutError);
    // The same handle works again at once: a time-out does not drop the connection.
    EXPECT_FALSE(core->readNumber(drive, OdIndex(0x6041, 0)).hasError());
    // The volume goes away when the program file is opened: a clear error, and the drive is gone.
    request("{\"op\": \"fault\", \"name\": \"vanish\", \"count\": 1}");
    const ResultVoid lost = core->uploadStrix(drive, Bytes(100, 1), nullptr);
    EXPECT_EQ(lost.getErrorCode(), CrvErrorCode::BusUnavailable) << lost.getError();
    // The handle is still valid to pass in, but reading through it must report an error.
    const ResultInt gone = core->readNumber(drive, OdIndex(0x6041, 0));
    EXPECT_TRUE(gone.hasError());
    // Brings the volume back for the tests that share this simulator.
    request("{\"op\": \"replug\"}");
}

// Run by ASecondProcessIsRefusedTheConnectedDrive in a process of its own: the drive that the first
// process holds is left out of the scan and cannot be connected.
TEST(MscSecondProcess, TheHeldDriveIsSkippedAndRefused) {
    const char* wanted = std::getenv(kChildFlag);
    if (wanted == nullptr) GTEST_SKIP() << "started by the first process only";
    platform::registerHostServices();
    // The first process put its own process number into the folder's name. It is waiting for this
    // child and so is still running, which keeps getppid equal to that number.
    const auto plugins = std::filesystem::temp_directory_path() / ("corvane-msc-e2e-plugins-" + std::to_string(::getppid()));
    CorvaneAccessorCore second(plugins.string());
    BusHardwareId usb;
    for (const BusHardwareId& id : second.listAvailableBusHardware().getResult()) {
        if (id.getProtocol() == BUS_HARDWARE_ID_PROTOCOL_MSC) usb = id;
    }
    ASSERT_FALSE(second.openBusHardwareWithProtocol(usb, BusHardwareOptions()).hasError());
    const ResultDeviceIds found = second.scanDevices(usb, nullptr);
    ASSERT_FALSE(found.hasError());
    const unsigned number = static_cast<unsigned>(std::stoul(wanted));
    for (const DeviceId& id : found.getResult()) EXPECT_NE(id.getDeviceId(), number);
    // The other drive must still be listed; without this check a scan that found nothing would
    // pass the loop above.
    EXPECT_EQ(found.getResult().size(), 1u);
    // The scan leaves the held drive out, so its id is built by hand from the number that was
    // passed on. Adding it succeeds; the refusal comes at connecting.
    const ResultDeviceHandle handle = second.addDevice(DeviceId(usb, number, "held"));
    ASSERT_FALSE(handle.hasError());
    const ResultVoid refused = second.connectDevice(handle.getResult());
    // A drive held elsewhere looks like one that is absent: the message is the one a failed id
    // lookup gives.
    EXPECT_EQ(refused.getError(), "Device not found");
    second.removeDevice(handle.getResult());
}

}  // namespace
}  // namespace crv::test
