// The Modbus plug-in end to end: the core loads the real plug-in, which finds the simulated drives of a
// private network (python3.12 -m sim.netns --drives 2 -- <this program>), connects over Modbus TCP, reads
// and writes their objects, and talks to a drive's bootloader over the UDP link. Without the lab's
// environment every test is skipped.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/bus_hardware_id.hpp"
#include "common/bus_hardware_options.hpp"
#include "common/callbacks.hpp"
#include "core/corvane_accessor_core.hpp"
#include "firmware_image.hpp"
#include "lab.hpp"
#include "plugin-framework/bootloader_command_block.hpp"
#include "plugin-framework/protocol_constants.hpp"
#include "tests/support/network_lab_fixture.hpp"

namespace crv::test {
namespace {

using Bytes = std::vector<uint8_t>;
using Version = BootloaderCommandBlock::ProtocolVersion;

// The simulated drive's objects (tests/sim/model.py).
constexpr uint16_t NUMBERS = 0x2500;
constexpr uint16_t DOMAIN = 0x2501;
constexpr uint16_t TEXT = 0x2502;
constexpr uint16_t LARGE = 0x2510;
const std::vector<size_t> LARGE_SIZES = {0, 1, 240, 241, 242, 480, 481, 500, 1024, 4096, 65535};

// Records the reports; refuses the first report of the kind given, if any.
class ScanCallback : public CrvScanBusCallback {
public:
    ResultVoid callback(BusScanInfo info, const std::vector<DeviceId>& found, int32_t data) override {
        events.push_back(info);
        if (info == BusScanInfo::Progress) lastProgress = data;
        if (refuse && info == *refuse) {
            refuse.reset();
            return ResultVoid(CrvErrorCode::GeneralError, "stopped by the test");
        }
        return ResultVoid();
    }
    std::vector<BusScanInfo> events;
    int32_t lastProgress = -1;
    std::optional<BusScanInfo> refuse;
};

class ModbusTcpEndToEnd : public NetworkLabEndToEnd<ModbusTcpEndToEnd> {
protected:
    static void SetUpTestSuite() {
        startOnLab("modbus", "corvane-modbus-e2e", BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP);
    }
};

TEST_F(ModbusTcpEndToEnd, ScanFindsExactlyTheSimulatedDrives) {
    scanUntilEveryLabDriveAnswered([&] { return scanReportingInFull(); });
}

// A refused report, at the first progress or at the first drive found, ends the scan as aborted with
// what was found up to then, the refused drive included; no further drive is probed.
TEST_F(ModbusTcpEndToEnd, AScanStoppedByTheCallbackSaysSoAndKeepsWhatItFound) {
    for (BusScanInfo refuse : {BusScanInfo::Progress, BusScanInfo::FoundDevice}) {
        auto callback = std::make_unique<ScanCallback>();
        callback->refuse = refuse;
        ResultDeviceIds found = core->scanDevices(bus, callback.get());
        // A scan in which no drive answered in time (see scanUntilEveryLabDriveAnswered) has nothing to refuse.
        for (int attempt = 1; attempt < SCAN_ATTEMPTS && callback->refuse && !found.hasError(); ++attempt) {
            callback = std::make_unique<ScanCallback>();
            callback->refuse = refuse;
            found = core->scanDevices(bus, callback.get());
        }
        EXPECT_EQ(found.getErrorCode(), CrvErrorCode::OperationAborted) << static_cast<int>(refuse);
        EXPECT_EQ(found.getError(), "The operation has been aborted by a request from the application.");
        EXPECT_EQ(found.getResult().size(), refuse == BusScanInfo::FoundDevice ? 1u : 0u);
        EXPECT_EQ(std::count(callback->events.begin(), callback->events.end(), BusScanInfo::FoundDevice),
                  refuse == BusScanInfo::FoundDevice ? 1 : 0);
        EXPECT_EQ(callback->events.back(), BusScanInfo::Finished);
    }
}

TEST_F(ModbusTcpEndToEnd, ConnectsAndReadsTheIdentity) {
    // The drive's MAC is read from its MAC text when it connects.
    expectTheSimulatedIdentity(connect(0), 0);
}

TEST_F(ModbusTcpEndToEnd, NumbersOfEverySize) {
    const DeviceHandle handle = connect(0);
    struct Case {
        uint8_t sub;
        uint32_t bits;
        int64_t write;
        int64_t read;
    };
    // 0x2500:01-04 unsigned of 1 to 4 bytes, :05-08 signed; reads answer the raw little-endian value.
    // (The core passes bit lengths of 8, 16 and 32 only.)
    for (const Case& c : {Case{1, 8, 0xA5, 0xA5}, Case{2, 16, 0xBEEF, 0xBEEF}, Case{4, 32, 0xFFFFFFFE, 0xFFFFFFFE},
                          Case{8, 32, -2, 0xFFFFFFFE}}) {
        ResultVoid written = core->writeNumber(handle, c.write, OdIndex(NUMBERS, c.sub), c.bits);
        ASSERT_FALSE(written.hasError()) << written.getError();
        ResultInt value = core->readNumber(handle, OdIndex(NUMBERS, c.sub));
        ASSERT_FALSE(value.hasError()) << value.getError();
        EXPECT_EQ(value.getResult(), c.read) << int(c.sub);
    }
}

TEST_F(ModbusTcpEndToEnd, ByteObjectsAcrossTheChunkBoundary) {
    const DeviceHandle handle = connect(0);
    for (size_t size : {0, 1, 240, 241, 242, 480, 481, 4096, 65535}) {
        const Bytes data = pattern(size % 7, size);
        ResultVoid written = core->writeBytes(handle, data, OdIndex(DOMAIN, 0));
        ASSERT_FALSE(written.hasError()) << size << ": " << written.getError();
        ResultArrayByte read = core->readBytes(handle, OdIndex(DOMAIN, 0));
        ASSERT_FALSE(read.hasError()) << size << ": " << read.getError();
        EXPECT_EQ(read.getResult(), data) << size;
    }
    for (size_t i = 0; i < LARGE_SIZES.size(); ++i) {
        ResultArrayByte read = core->readBytes(handle, OdIndex(static_cast<uint16_t>(LARGE + i), 0));
        ASSERT_FALSE(read.hasError()) << LARGE_SIZES[i] << ": " << read.getError();
        EXPECT_EQ(read.getResult(), pattern(i, LARGE_SIZES[i])) << LARGE_SIZES[i];
    }
    // An object the 16-bit chunk address cannot reach is refused before anything is sent.
    const Bytes before = core->readBytes(handle, OdIndex(DOMAIN, 0)).getResult();
    ResultVoid tooLarge = core->writeBytes(handle, Bytes(65536, 0xEE), OdIndex(DOMAIN, 0));
    EXPECT_EQ(tooLarge.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(tooLarge.getError(), "Too big data");
    EXPECT_EQ(core->readBytes(handle, OdIndex(DOMAIN, 0)).getResult(), before);

    const std::string text("text with a \0 inside", 20);
    ASSERT_FALSE(core->writeBytes(handle, Bytes(text.begin(), text.end()), OdIndex(TEXT, 0)).hasError());
    EXPECT_EQ(core->readString(handle, OdIndex(TEXT, 0)).getResult(), text);
    EXPECT_EQ(core->readString(handle, OdIndex(TEXT, 1)).getError(), "When reading String from Od the subindex must be zero");
}

TEST_F(ModbusTcpEndToEnd, ExceptionsAndAborts) {
    const DeviceHandle handle = connect(0);
    ResultInt missing = core->readNumber(handle, OdIndex(0x7777, 0));
    EXPECT_EQ(missing.getErrorCode(), CrvErrorCode::ODDoesNotExist);
    EXPECT_EQ(missing.getExErrorCode(), 0x06020000u);
    EXPECT_EQ(missing.getError(), "Service Exception, error code: 0x06020000");

    SimControl control(lab->controls[0]);
    control.fault("exception", 1, 2);
    ResultInt standard = core->readNumber(handle, OdIndex(NUMBERS, 1));
    EXPECT_EQ(standard.getErrorCode(), CrvErrorCode::ProtocolError);
    EXPECT_EQ(standard.getExErrorCode(), 2u);
    EXPECT_EQ(standard.getError(), "Received exception");

    control.fault("exception", 1, 0x06010002);
    ResultVoid readOnly = core->writeNumber(handle, 1, OdIndex(NUMBERS, 1), 8);
    EXPECT_EQ(readOnly.getErrorCode(), CrvErrorCode::ODInvalidAccess);
    EXPECT_EQ(readOnly.getExErrorCode(), 0x06010002u);

    control.fault("wrong_echo", 1);
    EXPECT_EQ(core->readNumber(handle, OdIndex(NUMBERS, 1)).getErrorCode(), CrvErrorCode::ProtocolError);
    EXPECT_FALSE(core->readNumber(handle, OdIndex(NUMBERS, 1)).hasError());
}

TEST_F(ModbusTcpEndToEnd, LateAnswersNeverJoinTheNextOne) {
    const DeviceHandle handle = connect(0);
    ASSERT_FALSE(core->writeNumber(handle, 0x11, OdIndex(NUMBERS, 1), 8).hasError());
    ASSERT_FALSE(core->writeNumber(handle, 0x2222, OdIndex(NUMBERS, 2), 16).hasError());
    SimControl control(lab->controls[0]);
    // The answer leaves once the read has given up on it and closed the connection, however long that took;
    // a connection kept would hold the next request behind it.
    control.fault("late", 1);
    EXPECT_EQ(core->readNumber(handle, OdIndex(NUMBERS, 1)).getErrorCode(), CrvErrorCode::CommunicationError);
    ResultInt next = core->readNumber(handle, OdIndex(NUMBERS, 2));
    ASSERT_FALSE(next.hasError()) << next.getError();
    EXPECT_EQ(next.getResult(), 0x2222);
}

TEST_F(ModbusTcpEndToEnd, ADriveThatVanishesMidTransferFailsClearlyAndTheNextRequestWorks) {
    const DeviceHandle handle = connect(0);
    SimControl control(lab->controls[0]);
    // The 64 KiB object comes in many chunks; after twenty of them the drive stops answering.
    control.fault("drop", -1, -1, LARGE + 10, 20);
    ResultArrayByte read = core->readBytes(handle, OdIndex(static_cast<uint16_t>(LARGE + 10), 0));
    EXPECT_TRUE(read.hasError());
    EXPECT_EQ(read.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_NE(read.getError().find("Unable to receive data from DeviceId"), std::string::npos) << read.getError();
    control.clear();
    ResultArrayByte again = core->readBytes(handle, OdIndex(static_cast<uint16_t>(LARGE + 10), 0));
    ASSERT_FALSE(again.hasError()) << again.getError();
    EXPECT_EQ(again.getResult(), pattern(10, 65535));
}

TEST_F(ModbusTcpEndToEnd, RebootReconnects) { rebootAndExpectReconnected(connect(1)); }

TEST_F(ModbusTcpEndToEnd, BootloaderCommandBlocksTravelOverTheUdpLink) {
    const DeviceHandle handle = connect(1);
    const Bytes getVersion = BootloaderCommandBlock(protocol::BL_CMD_GET_VERSION, Version::V0200).getContent();
    ResultArrayByte overTcp = core->sendBootloaderCmd(handle, getVersion, 100);
    EXPECT_EQ(overTcp.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(overTcp.getError(), "Not supported");

    ResultVoid activated = core->activateBootloader(handle);
    ASSERT_FALSE(activated.hasError()) << activated.getError();
    EXPECT_EQ(core->getConnectionState(handle).getResult(), DeviceConnectionStateInfo::ConnectedBootloader);
    // On the link the device answers the link's id: the borrowed address, bound to the drive's MAC, on the
    // same network adapter.
    const DeviceId udpId = core->getDeviceId(handle).getResult();
    const BusHardwareId udpBus = udpId.getBusHardwareId();
    EXPECT_EQ(udpBus.getProtocol(), "Ethernet UDP");
    EXPECT_EQ(udpBus.getBusHardware(), bus.getBusHardware());
    EXPECT_EQ(udpBus.getHardwareSpecifier(), bus.getHardwareSpecifier());
    EXPECT_NE(udpId.getDeviceId(), ipNumber(lab->driveIps[1]));
    EXPECT_EQ(udpId.getExtraId(), macBytes(lab->driveMacs[1]));
    // The serial number is its whole field, the padding after the text included.
    EXPECT_EQ(core->getDeviceSerialNumber(handle).getResult(), "SIMNET00001" + std::string(17, '\0'));

    ResultArrayByte answer = core->sendBootloaderCmd(handle, getVersion, 100);
    ASSERT_FALSE(answer.hasError()) << answer.getError();
    const BootloaderCommandBlock block(answer.getResult());
    EXPECT_EQ(block.getCommand(), protocol::BL_CMD_GET_VERSION ^ protocol::BOOTLOADER_ANSWER_MASK);
    EXPECT_FALSE(block.validateNotFailed(protocol::BL_CMD_GET_VERSION).hasError());
    EXPECT_EQ(core->getDeviceBootloaderVersion(handle).getResult(), 0x00040002);

    // Back to the firmware: the device returns to its Modbus TCP identity.
    ResultVoid rebooted = core->rebootDevice(handle);
    ASSERT_FALSE(rebooted.hasError()) << rebooted.getError();
    EXPECT_EQ(core->getConnectionState(handle).getResult(), DeviceConnectionStateInfo::Connected);
    const DeviceId tcpId = core->getDeviceId(handle).getResult();
    EXPECT_EQ(tcpId.getBusHardwareId().getProtocol(), BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP);
    EXPECT_EQ(tcpId.getDeviceId(), ipNumber(lab->driveIps[1]));
    EXPECT_FALSE(core->readNumber(handle, OdIndex(0x1018, 1)).hasError());
}

TEST_F(ModbusTcpEndToEnd, FirmwareAndStrixUploadsReportProgress) {
    const DeviceHandle handle = connect(0);
    const FirmwareImage image = firmwareImage(4);
    const Bytes& expectedData = image.data;
    TransferCallback firmwareProgress;
    ResultVoid firmware = core->uploadFirmware(handle, image.image, &firmwareProgress);
    ASSERT_FALSE(firmware.hasError()) << firmware.getError();
    ASSERT_FALSE(firmwareProgress.infos.empty());
    EXPECT_EQ(firmwareProgress.infos.back(), DataTransferInfo::Finished);
    EXPECT_EQ(firmwareProgress.lastPercent, 100);
    EXPECT_EQ(base64Field(SimControl(lab->controls[0]).request("{\"op\": \"image\"}")), expectedData);
    EXPECT_EQ(core->getConnectionState(handle).getResult(), DeviceConnectionStateInfo::Connected);
    EXPECT_EQ(core->getDeviceId(handle).getResult().getBusHardwareId().getProtocol(), BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP);

    const Bytes program = pattern(3, 3000);
    TransferCallback strixProgress;
    ResultVoid strix = core->uploadStrix(handle, program, &strixProgress);
    ASSERT_FALSE(strix.hasError()) << strix.getError();
    EXPECT_EQ(strixProgress.infos.back(), DataTransferInfo::Finished);
    EXPECT_EQ(hexField(SimControl(lab->controls[0]).request("{\"op\": \"strix\"}")), program);
}

}  // namespace
}  // namespace crv::test
