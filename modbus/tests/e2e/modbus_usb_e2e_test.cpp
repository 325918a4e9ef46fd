// The USB bus end to end: the core loads the real Modbus plug-in, which finds two simulated drives behind
// the maker's virtual COM ports (pseudo-terminals of the simulated drive, reached through a fixture sysfs
// / dev tree), connects them under their ports' inter-process locks, reads and writes their objects,
// uploads firmware over the OL-framed bootloader link, leaves alone a drive that a second process using
// the library holds, and connects a drive again that comes back under a new port name after a reboot.
//
// The framework's waits (the reboot's 9 s among them) run ten times faster: CORVANE_TEST_CLOCK_SCALE.
//
// Run with "--hold-drive <plug-in folder> <device number> <hex extra id> <port>" the program is that
// second process: it connects the drive through its own core, prints "held", and lets go on a line (or
// the end) of its standard input.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/bus_hardware_id.hpp"
#include "common/bus_hardware_options.hpp"
#include "common/callbacks.hpp"
#include "core/corvane_accessor_core.hpp"
#include "core/platform/host_services.hpp"
#include "modbus/tests/e2e/firmware_image.hpp"
#include "modbus/tests/usb_drive_lab.hpp"
#include "tests/support/core_fixture.hpp"
#include "plugin-framework/bootloader_command_block.hpp"
#include "plugin-framework/protocol_constants.hpp"

namespace crv::test {
namespace {

using Bytes = std::vector<uint8_t>;
using Version = BootloaderCommandBlock::ProtocolVersion;

const OdIndex VENDOR_ID(0x1018, 1);
const OdIndex NUMBER(0x2500, 1);
const OdIndex DOMAIN(0x2501, 0);

std::string hex(Bytes const& bytes) {
    std::string out;
    for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

Bytes unhex(std::string const& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

BusHardwareId usbBusOf(CorvaneAccessorCore& core) {
    ResultBusHwIds const ids = core.listAvailableBusHardware();
    for (BusHardwareId const& id : ids.getResult())
        if (id.getBusHardware() == BUS_HARDWARE_ID_USB_BUS) return id;
    return BusHardwareId("", "", "", "");
}

// The next line of the second process that is not one of its log lines ("[time] [level] text").
std::string answerOf(ChildProcess& process) {
    for (int i = 0; i < 1000; ++i) {
        std::string const line = process.nextLine(30000);
        if (line.empty() || line.front() != '[') return line;
    }
    return {};
}

class Reports : public CrvScanBusCallback {
public:
    ResultVoid callback(BusScanInfo info, std::vector<DeviceId> const&, int32_t data) override {
        if (info == BusScanInfo::Progress) progress.push_back(data);
        return ResultVoid();
    }
    std::vector<int32_t> progress;
};

class TransferReports : public CrvDataTransferCallback {
public:
    ResultVoid callback(DataTransferInfo info, int32_t) override {
        infos.push_back(info);
        return ResultVoid();
    }
    std::vector<DataTransferInfo> infos;
};

class UsbBusEndToEnd : public CoreEndToEnd<UsbBusEndToEnd> {
protected:
    static void SetUpTestSuite() {
        sim = std::make_unique<OlSim>(2, true, CORVANE_TESTS_DIR);
        ASSERT_TRUE(sim->ready) << "the simulated drives did not start";
        tree = std::make_unique<UsbDriveTree>(*sim, 2);
        tree->fixture.exportEnvironment();
        udev = std::make_unique<DeviceManager>(*sim, *tree);
        startCore("modbus", "corvane-usb-e2e");
        usb = usbBusOf(*core);
    }
    static void TearDownTestSuite() {
        stopCore();
        udev.reset();
        tree.reset();
        sim.reset();
    }
    void SetUp() override {
        ASSERT_NE(core, nullptr);
        ASSERT_EQ(usb.getBusHardware(), BUS_HARDWARE_ID_USB_BUS);
        ResultVoid const opened = core->openBusHardwareWithProtocol(usb, BusHardwareOptions());
        ASSERT_FALSE(opened.hasError()) << opened.getError();
    }
    void TearDown() override {
        removeAddedDevices();
        core->closeBusHardware(usb);
    }

    static inline std::unique_ptr<OlSim> sim;
    static inline std::unique_ptr<UsbDriveTree> tree;
    static inline std::unique_ptr<DeviceManager> udev;
    static inline BusHardwareId usb{"", "", "", ""};
};

TEST_F(UsbBusEndToEnd, TheUsbBusIsListedAndItsScanFindsBothDrivesByTheirUsbLocation) {
    EXPECT_EQ(usb.getProtocol(), BUS_HARDWARE_ID_PROTOCOL_MODBUS_VCP);
    EXPECT_EQ(usb.getHardwareSpecifier(), "UsbRoot0");
    EXPECT_EQ(usb.getExtraHardwareSpecifier(), "UsbBusVcp");
    EXPECT_EQ(usb.getName(), "USB Bus");
    Reports reports;
    ResultDeviceIds const found = core->scanDevices(usb, &reports);
    ASSERT_FALSE(found.hasError()) << found.getError();
    std::vector<DeviceId> const ids = found.getResult();
    ASSERT_EQ(ids.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        DeviceId const& id = ids[i];
        EXPECT_EQ(id.getDeviceId(), UsbDriveTree::deviceNumber(i));
        EXPECT_EQ(id.getExtraStringId(), tree->fixture.devPath(tree->ttys[i]));
        EXPECT_EQ(std::string(id.getExtraId().begin(), id.getExtraId().end()), tree->basePath(i));
        EXPECT_EQ(id.getDescription(), "Corvane SimDrive");
    }
    EXPECT_EQ(reports.progress, (std::vector<int32_t>{50, 100}));
}

TEST_F(UsbBusEndToEnd, ObjectsAndAFirmwareUploadTravelThroughTheBus) {
    ResultDeviceIds const found = core->scanDevices(usb, nullptr);
    ASSERT_EQ(found.getResult().size(), 2u);
    DeviceHandle const first = connect(found.getResult()[0]);
    DeviceHandle const second = connect(found.getResult()[1]);
    ASSERT_FALSE(core->writeNumber(first, 0x31, NUMBER, 8).hasError());
    ASSERT_FALSE(core->writeNumber(second, 0x32, NUMBER, 8).hasError());
    EXPECT_EQ(core->readNumber(first, NUMBER).getResult(), 0x31);
    EXPECT_EQ(core->readNumber(second, NUMBER).getResult(), 0x32);
    for (size_t size : {0, 1, 241, 2000}) {
        Bytes const data = pattern(size % 5, size);
        ASSERT_FALSE(core->writeBytes(second, data, DOMAIN).hasError()) << size;
        EXPECT_EQ(core->readBytes(second, DOMAIN).getResult(), data) << size;
    }

    FirmwareImage const image = firmwareImage(3);
    TransferReports progress;
    ResultVoid const uploaded = core->uploadFirmware(first, image.image, &progress);
    ASSERT_FALSE(uploaded.hasError()) << uploaded.getError();
    ASSERT_FALSE(progress.infos.empty());
    EXPECT_EQ(progress.infos.back(), DataTransferInfo::Finished);
    EXPECT_EQ(base64Field(SimControl(sim->control).request("{\"op\": \"image\", \"ol\": 0}")), image.data);
    EXPECT_EQ(core->getConnectionState(first).getResult(), DeviceConnectionStateInfo::Connected);
    EXPECT_EQ(core->readNumber(first, VENDOR_ID).getResult(), 985);

    // A bootloader command block on the bootloader's own link.
    ASSERT_FALSE(core->activateBootloader(second).hasError());
    Bytes const getVersion = BootloaderCommandBlock(protocol::BL_CMD_GET_VERSION, Version::V0200).getContent();
    ResultArrayByte const answer = core->sendBootloaderCmd(second, getVersion, 500);
    ASSERT_FALSE(answer.hasError()) << answer.getError();
    BootloaderCommandBlock const block(answer.getResult());
    EXPECT_EQ(block.getCommand(), protocol::BL_CMD_GET_VERSION ^ protocol::BOOTLOADER_ANSWER_MASK);
    EXPECT_FALSE(block.validateNotFailed(protocol::BL_CMD_GET_VERSION).hasError());
    // And back to the firmware (the drive attaches again under a new terminal).
    ResultVoid const rebooted = core->rebootDevice(second);
    ASSERT_FALSE(rebooted.hasError()) << rebooted.getError();
    EXPECT_EQ(core->getConnectionState(second).getResult(), DeviceConnectionStateInfo::Connected);
    EXPECT_EQ(core->readNumber(second, NUMBER).getResult(), 0x32);
}

TEST_F(UsbBusEndToEnd, ADriveThatAnotherProcessHoldsIsNeitherProbedNorConnected) {
    std::string const base = tree->basePath(1);
    DeviceId const held(usb, UsbDriveTree::deviceNumber(1), "", Bytes(base.begin(), base.end()),
                        tree->fixture.devPath(tree->ttys[1]));
    ChildProcess other({"/proc/self/exe", "--hold-drive", folder->path.string(), std::to_string(held.getDeviceId()),
                        hex(held.getExtraId()), held.getExtraStringId()});
    ASSERT_EQ(answerOf(other), "held");

    std::vector<long long> const before = sim->requestCounts();
    ResultDeviceIds const found = core->scanDevices(usb, nullptr);
    ASSERT_FALSE(found.hasError()) << found.getError();
    ASSERT_EQ(found.getResult().size(), 1u);
    EXPECT_EQ(found.getResult()[0].getDeviceId(), UsbDriveTree::deviceNumber(0));

    ResultDeviceHandle const handle = core->addDevice(held);
    ASSERT_FALSE(handle.hasError());
    added.push_back(handle.getResult());
    ResultVoid const refused = core->connectDevice(handle.getResult());
    EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(refused.getError(), "Unable to lock VCP device (maybe locked by another instance)");
    // The other process's exchanges with its drive went on undisturbed meanwhile: it read once more.
    other.writeLine("read");
    EXPECT_EQ(answerOf(other), "985");
    EXPECT_EQ(sim->requestCounts()[1], before[1] + 1);

    other.stop();
    ResultVoid const connected = core->connectDevice(handle.getResult());
    ASSERT_FALSE(connected.hasError()) << connected.getError();
    EXPECT_EQ(core->readNumber(handle.getResult(), VENDOR_ID).getResult(), 985);
}

TEST_F(UsbBusEndToEnd, ARebootedDriveIsConnectedAgainUnderItsNewPortName) {
    ResultDeviceIds const found = core->scanDevices(usb, nullptr);
    ASSERT_EQ(found.getResult().size(), 2u);
    DeviceHandle const handle = connect(found.getResult()[0]);
    // The re-enumerated drive's port gets the next free name.
    udev->renameNext(0, "ttyACM7");
    ResultVoid const rebooted = core->rebootDevice(handle);
    ASSERT_FALSE(rebooted.hasError()) << rebooted.getError();
    DeviceId const now = core->getDeviceId(handle).getResult();
    EXPECT_EQ(now.getExtraStringId(), tree->fixture.devPath("ttyACM7"));
    EXPECT_EQ(now.getDeviceId(), UsbDriveTree::deviceNumber(0));
    EXPECT_EQ(core->getConnectionState(handle).getResult(), DeviceConnectionStateInfo::Connected);
    EXPECT_EQ(core->readNumber(handle, VENDOR_ID).getResult(), 985);
}

// The second process: connects one drive through its own core and holds it.
int holdDrive(char** argv) {
    platform::registerHostServices();
    CorvaneAccessorCore core(argv[2]);
    BusHardwareId const bus = usbBusOf(core);
    if (core.openBusHardwareWithProtocol(bus, BusHardwareOptions()).hasError()) return 2;
    std::string const extra = argv[4];
    DeviceId const id(bus, static_cast<unsigned>(std::stoul(argv[3])), "", unhex(extra), argv[5]);
    ResultDeviceHandle const handle = core.addDevice(id);
    ResultVoid const connected = handle.hasError() ? ResultVoid(handle) : core.connectDevice(handle.getResult());
    if (connected.hasError()) {
        std::cout << "failed " << connected.getError() << std::endl;
        return 3;
    }
    std::cout << "held" << std::endl;
    std::string line;
    while (std::getline(std::cin, line) && line == "read")
        std::cout << core.readNumber(handle.getResult(), VENDOR_ID).getResult() << std::endl;
    core.disconnectDevice(handle.getResult());
    core.closeBusHardware(bus);
    return 0;
}

}  // namespace
}  // namespace crv::test

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--hold-drive") return crv::test::holdDrive(argv);
    // Before the host's timers are first used, in this process and in the second one.
    ::setenv("CORVANE_TEST_CLOCK_SCALE", "10", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
