// The EtherCAT plug-in end to end: the core loads the real plug-in, which lists the lab's veth interface
// among the host's network adapters and drives the simulated slave segment behind it through the host's
// raw Ethernet service. Runs inside `python3.12 -m sim.ethercat_lab --slaves drive,drive,io -- <this>`,
// which makes and removes the private network namespace (CTest starts it that way). Scan, connect,
// identity, objects, bus states up to OP, BOOT and back, and the uploads go through the core's accessor.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/bus_hardware_id.hpp"
#include "common/bus_hardware_options.hpp"
#include "common/callbacks.hpp"
#include "core/corvane_accessor_core.hpp"
#include "core/platform/host_services.hpp"
#include "modbus/tests/e2e/firmware_image.hpp"
#include "tests/ethercat/lab_control.hpp"

using crv::test::ecatsim::labControl;

namespace crv::test {
namespace {

class ScanCallback : public CrvScanBusCallback {
public:
    ResultVoid callback(BusScanInfo info, const std::vector<DeviceId>&, int32_t data) override {
        if (info == BusScanInfo::Progress) percents.push_back(data);
        return ResultVoid();
    }
    std::vector<int32_t> percents;
};

class TransferCallback : public CrvDataTransferCallback {
public:
    ResultVoid callback(DataTransferInfo info, int32_t) override {
        if (infos.empty() || infos.back() != info) infos.push_back(info);
        return ResultVoid();
    }
    std::vector<DataTransferInfo> infos;
};

class EtherCATEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char const* interface = std::getenv("CORVANE_ECAT_INTERFACE");
        ASSERT_NE(interface, nullptr) << "run inside python3.12 -m sim.ethercat_lab";
        platform::registerHostServices();
        folder = std::filesystem::temp_directory_path() / ("corvane-ecat-e2e-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(std::filesystem::path(CORVANE_PLUGIN_DIR) / "libcorvanem_ethercat.so",
                                   folder / "libcorvanem_ethercat.so",
                                   std::filesystem::copy_options::overwrite_existing);
        core = new CorvaneAccessorCore(folder.string());
        if (std::getenv("CORVANE_E2E_DEBUG")) core->setLoggingLevel(std::string(std::getenv("CORVANE_E2E_DEBUG")) == "trace" ? LogLevel::Trace : LogLevel::Debug);
        ResultBusHwIds ids = core->listAvailableBusHardware();
        ASSERT_FALSE(ids.hasError()) << ids.getError();
        for (BusHardwareId const& id : ids.getResult())
            if (id.getProtocol() == "EtherCAT" && id.getHardwareSpecifier() == interface) bus = id;
        ASSERT_EQ(bus.getHardwareSpecifier(), interface) << "the lab's interface is not offered";
    }
    static void TearDownTestSuite() {
        delete core;
        core = nullptr;
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    void SetUp() override {
        ASSERT_NE(core, nullptr);
        ResultVoid opened = core->openBusHardwareWithProtocol(bus, BusHardwareOptions());
        ASSERT_FALSE(opened.hasError()) << opened.getError();
    }
    void TearDown() override {
        for (DeviceHandle handle : added) {
            core->disconnectDevice(handle);
            core->removeDevice(handle);
        }
        added.clear();
        core->closeBusHardware(bus);
    }
    DeviceHandle connect(unsigned position) {
        ResultDeviceHandle handle = core->addDevice(DeviceId(bus, position, "drive"));
        EXPECT_FALSE(handle.hasError()) << handle.getError();
        added.push_back(handle.getResult());
        ResultVoid connected = core->connectDevice(handle.getResult());
        EXPECT_FALSE(connected.hasError()) << connected.getError();
        return handle.getResult();
    }

    static inline std::filesystem::path folder;
    static inline CorvaneAccessorCore* core = nullptr;
    static inline BusHardwareId bus;
    std::vector<DeviceHandle> added;
};

TEST_F(EtherCATEndToEnd, ScanListsEverySlaveWithItsNames) {
    ScanCallback callback;
    ResultDeviceIds found = core->scanDevices(bus, &callback);
    ASSERT_FALSE(found.hasError()) << found.getError();
    std::vector<DeviceId> const devices = found.getResult();
    ASSERT_EQ(devices.size(), 3u);
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(devices[i].getDeviceId(), i + 1);
        EXPECT_FALSE(devices[i].getExtraStringId().empty()) << "SII name of slave " << i + 1;
    }
    EXPECT_FALSE(devices[0].getDescription().empty());
    EXPECT_EQ(devices[2].getDescription(), "");  // the I/O terminal has no mailbox
    EXPECT_EQ(callback.percents, (std::vector<int32_t>{33, 66, 100}));
}

TEST_F(EtherCATEndToEnd, ConnectReadWriteAndStatesUpToOp) {
    DeviceHandle drive = connect(1);
    EXPECT_EQ(core->getConnectionState(drive).getResult(), DeviceConnectionStateInfo::Connected);
    EXPECT_FALSE(core->getDeviceName(drive).getResult().empty());
    EXPECT_EQ(core->getDeviceState(drive).getResult(), "PRE-OPERATIONAL");

    ASSERT_FALSE(core->writeNumber(drive, 0x1234, OdIndex(0x2500, 2), 16).hasError());
    EXPECT_EQ(core->readNumber(drive, OdIndex(0x2500, 2)).getResult(), 0x1234);
    ResultInt missing = core->readNumber(drive, OdIndex(0x5FFF, 0));
    EXPECT_EQ(missing.getErrorCode(), CrvErrorCode::ODDoesNotExist);

    for (char const* state : {"SAFE-OPERATIONAL", "OPERATIONAL"}) {
        ResultVoid changed = core->setBusState(bus, state);
        ASSERT_FALSE(changed.hasError()) << state << ": " << changed.getError();
        EXPECT_EQ(core->getDeviceState(drive).getResult(), state);
    }
    EXPECT_EQ(core->readNumber(drive, OdIndex(0x2500, 2)).getResult(), 0x1234);
    ASSERT_FALSE(core->setBusState(bus, "PRE-OPERATIONAL").hasError());
}

TEST_F(EtherCATEndToEnd, StrixProgramUploadWithProgress) {
    DeviceHandle drive = connect(2);
    TransferCallback callback;
    ResultVoid uploaded = core->uploadStrix(drive, std::vector<uint8_t>(300, 0x5A), &callback);
    ASSERT_FALSE(uploaded.hasError()) << uploaded.getError();
    ASSERT_FALSE(callback.infos.empty());
    EXPECT_EQ(callback.infos.front(), DataTransferInfo::Init);
    EXPECT_EQ(core->getConnectionState(drive).getResult(), DeviceConnectionStateInfo::Connected);
}

// The drive's bootloader is reached in BOOT: the image's command blocks go to it as FoE command files.
TEST_F(EtherCATEndToEnd, FirmwareUploadThroughTheBootloaderWithProgress) {
    DeviceHandle drive = connect(1);
    FirmwareImage const image = firmwareImage(4);
    TransferCallback callback;
    ResultVoid uploaded = core->uploadFirmware(drive, image.image, &callback);
    ASSERT_FALSE(uploaded.hasError()) << uploaded.getError();
    EXPECT_NE(std::find(callback.infos.begin(), callback.infos.end(), DataTransferInfo::Progress), callback.infos.end());
    EXPECT_EQ(core->getConnectionState(drive).getResult(), DeviceConnectionStateInfo::Connected);
    EXPECT_EQ(core->getDeviceState(drive).getResult(), "PRE-OPERATIONAL");
}

// A firmware load that the drive's bootloader refuses takes the drive through BOOT and back: the upload
// fails, the drive runs its firmware again in the state it had, and the bus takes BOOT and leaves it again
// on request, the drive answering its objects after each way.
TEST_F(EtherCATEndToEnd, AFailedFirmwareLoadAndBootAndBackLeaveTheDriveInItsState) {
    DeviceHandle drive = connect(1);
    ASSERT_FALSE(core->writeNumber(drive, 0x5A, OdIndex(0x2500, 1), 8).hasError());
    std::string const armed = labControl(R"({"op": "drive_fault", "slave": 1, "name": "bl_failed", "index": 57292})");
    ASSERT_EQ(armed.find("error"), std::string::npos) << armed;
    TransferCallback callback;
    ResultVoid const uploaded = core->uploadFirmware(drive, firmwareImage(2).image, &callback);
    labControl(R"({"op": "drive_clear", "slave": 1, "name": "bl_failed"})");
    EXPECT_TRUE(uploaded.hasError()) << "the bootloader refused every data block";
    EXPECT_EQ(core->getConnectionState(drive).getResult(), DeviceConnectionStateInfo::Connected);
    EXPECT_EQ(core->getDeviceState(drive).getResult(), "PRE-OPERATIONAL");
    EXPECT_EQ(core->readNumber(drive, OdIndex(0x2500, 1)).getResult(), 0x5A);

    ResultVoid changed = core->setBusState(bus, "BOOT");
    ASSERT_FALSE(changed.hasError()) << changed.getError();
    EXPECT_EQ(core->getDeviceState(drive).getResult(), "BOOT");
    changed = core->setBusState(bus, "PRE-OPERATIONAL");
    ASSERT_FALSE(changed.hasError()) << changed.getError();
    EXPECT_EQ(core->getDeviceState(drive).getResult(), "PRE-OPERATIONAL");
    EXPECT_EQ(core->readNumber(drive, OdIndex(0x2500, 1)).getResult(), 0x5A);
    ASSERT_FALSE(core->writeNumber(drive, 0x21, OdIndex(0x2500, 1), 8).hasError());
    EXPECT_EQ(core->readNumber(drive, OdIndex(0x2500, 1)).getResult(), 0x21);
}

// One drive restarts while the other keeps the network up: it comes back in INIT and is brought to the
// network's state before its identity is read.
TEST_F(EtherCATEndToEnd, RebootOfOneDriveWhileAnotherIsConnected) {
    DeviceHandle first = connect(1);
    DeviceHandle second = connect(2);
    ResultVoid rebooted = core->rebootDevice(first);
    ASSERT_FALSE(rebooted.hasError()) << rebooted.getError();
    EXPECT_EQ(core->getDeviceName(first).getResult(), "Corvane SimDrive");
    EXPECT_EQ(core->getDeviceState(first).getResult(), "PRE-OPERATIONAL");
    ASSERT_FALSE(core->writeNumber(first, 0x77, OdIndex(0x2500, 1), 8).hasError());
    EXPECT_EQ(core->readNumber(first, OdIndex(0x2500, 1)).getResult(), 0x77);
    EXPECT_FALSE(core->readNumber(second, OdIndex(0x1000, 0)).hasError());
}

}  // namespace
}  // namespace crv::test
