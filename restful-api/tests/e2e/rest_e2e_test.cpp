// The REST plug-in end to end: the core loads the real plug-in, which finds the simulated drives of a
// private network by a ping sweep (python3.12 -m sim.netns --drives 2 -- <this program>), connects over
// their HTTP interface, reads and writes their objects with write verification, uploads programs and
// firmware files with progress and reboots them. Without the lab's environment every test is skipped.
//
// The bus is open with time-outs of 20 s, which no slow machine reaches: every exchange ends with the
// drive's answer, and a drive that is made not to answer (or not to finish its answer) keeps silent until
// the plug-in has given up and closed the connection.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/bus_hardware_id.hpp"
#include "common/bus_hardware_options.hpp"
#include "common/callbacks.hpp"
#include "core/corvane_accessor_core.hpp"
#include "modbus/tests/e2e/lab.hpp"
#include "plugin-framework/bootloader_command_block.hpp"
#include "plugin-framework/protocol_constants.hpp"
#include "tests/support/network_lab_fixture.hpp"

namespace crv::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The simulated drive's objects (tests/sim/model.py).
constexpr uint16_t NUMBERS = 0x2500;
constexpr uint16_t DOMAIN = 0x2501;
constexpr uint16_t TEXT = 0x2502;

// Reproducible test data: the seed i shifts every byte by 13, so neighbouring seeds differ
// everywhere. Since j * 7 repeats every 256 bytes, j >> 8 is added to tell the blocks apart: with
// seed 0, byte 0 is 0 and byte 256 is 1, so swapped or repeated blocks show up in a comparison.
Bytes pattern(size_t i, size_t size) {
    Bytes out(size);
    for (size_t j = 0; j < size; ++j) out[j] = static_cast<uint8_t>((j * 7 + i * 13 + (j >> 8)) & 0xFF);
    return out;
}

// Refuses the report `refuse` with `code`.
class RefusingScanCallback : public CrvScanBusCallback {
public:
    RefusingScanCallback(BusScanInfo refuse, CrvErrorCode code) : refuse(refuse), code(code) {}
    ResultVoid callback(BusScanInfo info, const std::vector<DeviceId>&, int32_t) override {
        // Recorded before the verdict, so the refused report itself is in events too.
        events.push_back(info);
        // The 7 is an arbitrary extended code that the scan test expects to get back from
        // scanDevices.
        return info == refuse ? ResultVoid(code, 7, "refused by the application") : ResultVoid();
    }
    BusScanInfo refuse;
    CrvErrorCode code;
    std::vector<BusScanInfo> events;
};

// Accepts every report and keeps two views of the transfer: the order of its phases and each
// percentage.
class TransferCallback : public CrvDataTransferCallback {
public:
    ResultVoid callback(DataTransferInfo info, int32_t data) override {
        // A run of equal reports is stored once, so infos does not depend on how many portions a
        // file takes. A phase that comes back after another one is stored again.
        if (infos.empty() || infos.back() != info) infos.push_back(info);
        if (info == DataTransferInfo::Progress) percents.push_back(data);
        return ResultVoid();
    }
    std::vector<DataTransferInfo> infos;
    std::vector<int32_t> percents;
};

class RestEndToEnd : public NetworkLabEndToEnd<RestEndToEnd> {
protected:
    static void SetUpTestSuite() {
        BusHardwareOptions options;
        // Option values are texts in milliseconds. All three steps get the same limit, so a test
        // that provokes a response time-out really waits that long.
        for (const char* name : {"RESTful Connect Timeout", "RESTful Request Timeout", "RESTful Response Timeout"})
            options.addOption(name, "20000");
        startOnLab("restful-api", "corvane-rest-e2e", BUS_HARDWARE_ID_PROTOCOL_RESTFULL_API, options);
    }
};

TEST_F(RestEndToEnd, ScanFindsExactlyTheSimulatedDrivesWithNameAndMac) {
    scanUntilEveryLabDriveAnswered([&] {
        std::vector<DeviceId> found = scanReportingInFull();
        // The extra id holds the drive's MAC address, hence six bytes. EXPECT is needed here
        // because ASSERT returns without a value, which a lambda that returns the list cannot do.
        for (const DeviceId& id : found) EXPECT_EQ(id.getExtraId().size(), 6u);
        return found;
    });
}

// Three refusals with three outcomes: one at Start fails the scan before anything else is
// reported, OperationAborted during the scan counts as success, and another code during the scan
// fails it but still ends with Finished.
TEST_F(RestEndToEnd, TheApplicationStopsTheScan) {
    RefusingScanCallback start(BusScanInfo::Start, CrvErrorCode::GeneralError);
    ResultDeviceIds refused = core->scanDevices(bus, &start);
    EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::GeneralError);
    // The whole list is compared, so this also proves that no Finished follows a refused Start.
    EXPECT_EQ(start.events, std::vector<BusScanInfo>{BusScanInfo::Start});

    // Stopped with OperationAborted at the first progress report: success, nothing tested yet, and Finished.
    RefusingScanCallback aborted(BusScanInfo::Progress, CrvErrorCode::OperationAborted);
    ResultDeviceIds stopped = core->scanDevices(bus, &aborted);
    ASSERT_FALSE(stopped.hasError()) << stopped.getError();
    EXPECT_TRUE(stopped.getResult().empty());
    EXPECT_EQ(aborted.events.back(), BusScanInfo::Finished);

    RefusingScanCallback failing(BusScanInfo::Progress, CrvErrorCode::ResourceUnavailable);
    ResultDeviceIds failed = core->scanDevices(bus, &failing);
    EXPECT_EQ(failed.getErrorCode(), CrvErrorCode::ResourceUnavailable);
    // The application's extended code must come through unchanged beside its error code.
    EXPECT_EQ(failed.getExErrorCode(), 7u);
    EXPECT_EQ(failing.events.back(), BusScanInfo::Finished);
}

TEST_F(RestEndToEnd, ConnectsAndReadsTheIdentity) {
    expectTheSimulatedIdentity(connect(0), 0);
}

TEST_F(RestEndToEnd, DriveNamedByItsMacAloneIsFoundThroughTheArpTable) {
    // After the scan the host's ARP table knows the drives.
    core->scanDevices(bus, nullptr);
    // The device number is 0 and only the MAC is given, so connectDevice has to find the IP
    // address itself.
    ResultDeviceHandle handle = core->addDevice(DeviceId(bus, 0, "by mac", macBytes(lab->driveMacs[1]), ""));
    ASSERT_FALSE(handle.hasError());
    added.push_back(handle.getResult());
    ResultVoid connected = core->connectDevice(handle.getResult());
    ASSERT_FALSE(connected.hasError()) << connected.getError();
    // Connecting must have replaced the 0 in the device id by the number of the drive's IP
    // address.
    EXPECT_EQ(core->getDeviceId(handle.getResult()).getResult().getDeviceId(), ipNumber(lab->driveIps[1]));
}

TEST_F(RestEndToEnd, NumbersAreWrittenAndVerified) {
    const DeviceHandle handle = connect(0);
    // The write and read columns differ for negative values, because readNumber answers the
    // object's bits as an unsigned number.
    struct Case {
        uint8_t sub;
        uint32_t bits;
        int64_t write;
        int64_t read;
    };
    // Writing -1 with 8 bits stores 0xFF and reads back as 255; -2 with 32 bits reads back as
    // 4294967294. The width given must be that of the sub-index, as the 16-bit write to sub-index
    // 1 further down shows.
    for (const Case& c : {Case{1, 8, 0xA5, 0xA5}, Case{2, 16, 0xBEEF, 0xBEEF}, Case{4, 32, 0xFFFFFFFE, 0xFFFFFFFE},
                          Case{5, 8, -1, 0xFF}, Case{8, 32, -2, 0xFFFFFFFE}}) {
        ResultVoid written = core->writeNumber(handle, c.write, OdIndex(NUMBERS, c.sub), c.bits);
        ASSERT_FALSE(written.hasError()) << int(c.sub) << ": " << written.getError();
        ResultInt value = core->readNumber(handle, OdIndex(NUMBERS, c.sub));
        ASSERT_FALSE(value.hasError()) << value.getError();
        EXPECT_EQ(value.getResult(), c.read) << int(c.sub);
    }
    // A drive that keeps the old value: the read-back tells.
    SimControl control(lab->controls[0]);
    // The fault holds for one write. Sub-index 1 still has 0xA5 from the loop, so the 0x12 below
    // differs from what is read back; writing 0xA5 again would hide the ignored write.
    control.fault("ignore_write", 1);
    ResultVoid kept = core->writeNumber(handle, 0x12, OdIndex(NUMBERS, 1), 8);
    EXPECT_EQ(kept.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(kept.getExErrorCode(), 0x06040043u);
    EXPECT_EQ(kept.getError(), "Parameter is incompatible");
    // The wrong size for the object and a read-only object are refused by the drive.
    ResultVoid wide = core->writeNumber(handle, 1, OdIndex(NUMBERS, 1), 16);
    EXPECT_EQ(wide.getErrorCode(), CrvErrorCode::ODTypeMismatch);
    EXPECT_EQ(wide.getExErrorCode(), 0x06070012u);
    ResultVoid readOnly = core->writeNumber(handle, 1, OdIndex(0x1000, 0), 32);
    EXPECT_EQ(readOnly.getErrorCode(), CrvErrorCode::ODInvalidAccess);
    ResultInt missing = core->readNumber(handle, OdIndex(0x7777, 0));
    EXPECT_EQ(missing.getErrorCode(), CrvErrorCode::ODDoesNotExist);
}

TEST_F(RestEndToEnd, TextsAndBytes) {
    const DeviceHandle handle = connect(0);
    const std::string text = "hello over http";
    ASSERT_FALSE(core->writeBytes(handle, Bytes(text.begin(), text.end()), OdIndex(TEXT, 0)).hasError());
    EXPECT_EQ(core->readString(handle, OdIndex(TEXT, 0)).getResult(), text);
    // Sizes 1, 2 and 3 cover the Base64 endings "==", "=" and none. 512 is the largest size
    // accepted, and 513 is tried after the loop.
    for (size_t size : {1, 2, 3, 200, 512}) {
        // The seeds come out as 1, 2, 3, 0 and 2, so each write differs from the one before in its
        // content as well as its length, and a stale value cannot pass as the new one.
        const Bytes data = pattern(size % 5, size);
        ResultVoid written = core->writeBytes(handle, data, OdIndex(DOMAIN, 0));
        ASSERT_FALSE(written.hasError()) << size << ": " << written.getError();
        ResultArrayByte read = core->readBytes(handle, OdIndex(DOMAIN, 0));
        ASSERT_FALSE(read.hasError()) << size << ": " << read.getError();
        EXPECT_EQ(read.getResult(), data) << size;
    }
    // The parentheses matter: this is 513 bytes of value 1, whereas braces would list two
    // elements.
    ResultVoid tooLong = core->writeBytes(handle, Bytes(513, 1), OdIndex(DOMAIN, 0));
    EXPECT_EQ(tooLong.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(tooLong.getError(), "Not more than 512 data bytes allowed.");
    ResultArrayByte uid = core->readBytes(handle, OdIndex(0x4041, 0));
    ASSERT_FALSE(uid.hasError()) << uid.getError();
    EXPECT_EQ(uid.getResult().size(), 12u);
}

TEST_F(RestEndToEnd, PeerFaultsGiveClearErrorsAndTheNextRequestWorks) {
    const DeviceHandle handle = connect(0);
    SimControl control(lab->controls[0]);
    struct Case {
        const char* fault;
        long arg;
        CrvErrorCode code;
    };
    // The two that time out take a response time-out each: the drive holds back (the rest of) its answer
    // until the plug-in has closed the connection.
    for (const Case& c : {Case{"drop", -1, CrvErrorCode::TimeoutError}, Case{"http_status", 500, CrvErrorCode::ProtocolError},
                          Case{"garbage", 3, CrvErrorCode::ProtocolError},
                          Case{"truncate", -1, CrvErrorCode::CommunicationError},
                          Case{"disconnect", -1, CrvErrorCode::CommunicationError},
                          Case{"slow_body", 2000, CrvErrorCode::TimeoutError}}) {
        // Armed for a single request, so the first read meets the fault and the second one does
        // not.
        control.fault(c.fault, 1, c.arg);
        ResultInt failed = core->readNumber(handle, OdIndex(0x1000, 0));
        EXPECT_EQ(failed.getErrorCode(), c.code) << c.fault << ": " << failed.getError();
        // The same handle is used without connecting again: a failed exchange must leave nothing
        // behind that disturbs the next one.
        ResultInt next = core->readNumber(handle, OdIndex(0x1000, 0));
        EXPECT_FALSE(next.hasError()) << c.fault << ": " << next.getError();
    }
}

TEST_F(RestEndToEnd, RebootReconnects) { rebootAndExpectReconnected(connect(1)); }

TEST_F(RestEndToEnd, BootloaderCommandBlocksTravelAsRawUdpFrames) {
    // Drive 1's bootloader answers raw frames in kind (sim.drive --udp-any-own-address).
    using Version = BootloaderCommandBlock::ProtocolVersion;
    const DeviceHandle handle = connect(1);
    // The raw command below needs the drive in its bootloader, so the changed state is checked
    // before anything is sent.
    ResultVoid activated = core->activateBootloader(handle);
    ASSERT_FALSE(activated.hasError()) << activated.getError();
    EXPECT_EQ(core->getConnectionState(handle).getResult(), DeviceConnectionStateInfo::ConnectedBootloader);

    // getVersion is a copy of the content, so it outlives the temporary block it is taken from.
    const Bytes getVersion = BootloaderCommandBlock(protocol::BL_CMD_GET_VERSION, Version::V0200).getContent();
    ResultArrayByte answer = core->sendBootloaderCmd(handle, getVersion, 1000);
    ASSERT_FALSE(answer.hasError()) << answer.getError();
    const BootloaderCommandBlock block(answer.getResult());
    // The answer carries the request's command with the mask's bits flipped. validateNotFailed is
    // given the plain request command, not the masked one.
    EXPECT_EQ(block.getCommand(), protocol::BL_CMD_GET_VERSION ^ protocol::BOOTLOADER_ANSWER_MASK);
    EXPECT_FALSE(block.validateNotFailed(protocol::BL_CMD_GET_VERSION).hasError());

    // Leaves the bootloader again. The object read at the end proves that the handle works over
    // HTTP once more, not just that the state says so; the firmware test uses the same drive.
    ResultVoid rebooted = core->rebootDevice(handle);
    ASSERT_FALSE(rebooted.hasError()) << rebooted.getError();
    EXPECT_EQ(core->getConnectionState(handle).getResult(), DeviceConnectionStateInfo::Connected);
    EXPECT_FALSE(core->readNumber(handle, OdIndex(0x1018, 1)).hasError());
}

TEST_F(RestEndToEnd, StrixProgramIsPostedAsAFileWithProgress) {
    const DeviceHandle handle = connect(0);
    // 1300 bytes make two full portions of 512 and a last one of 276, so the short final portion
    // is tested as well.
    const Bytes program = pattern(3, 1300);
    TransferCallback progress;
    ResultVoid strix = core->uploadStrix(handle, program, &progress);
    ASSERT_FALSE(strix.hasError()) << strix.getError();
    // Progress stands here once although three percentages are reported, because the callback
    // merges repeated reports.
    EXPECT_EQ(progress.infos, (std::vector<DataTransferInfo>{DataTransferInfo::Init, DataTransferInfo::Reboot,
                                                             DataTransferInfo::Progress, DataTransferInfo::Finished}));
    // The percentages are rounded down: 512 of 1300 bytes is 39.4, 1024 is 78.8, and the last
    // portion completes 100.
    EXPECT_EQ(progress.percents, (std::vector<int32_t>{39, 78, 100}));
    // Asks the simulator for what it stored, so the check does not rest on the plug-in's own
    // report of success.
    EXPECT_EQ(hexField(SimControl(lab->controls[0]).request("{\"op\": \"strix\"}")), program);
}

TEST_F(RestEndToEnd, FirmwareOfADriveThatTakesFilesIsPostedAsAFile) {
    SimControl control(lab->controls[1]);
    // Changed before connecting, so that the connection already sees the version with which this
    // drive takes its firmware as a file.
    control.request("{\"op\": \"identity\", \"bootloader_version\": 327680}");
    const DeviceHandle handle = connect(1);
    using Version = BootloaderCommandBlock::ProtocolVersion;
    Bytes image;
    // Both iterators must belong to one container, so this relies on getContent() answering a
    // reference and not a fresh copy at each call.
    auto add = [&](const BootloaderCommandBlock& b) { image.insert(image.end(), b.getContent().begin(), b.getContent().end()); };
    add(BootloaderCommandBlock(protocol::BL_CMD_IMAGE_PRODUCT_CODE, Version::V0200,
                               Bytes{0x00, 0xC0, 0xA5, 0xE1}));
    // The seeds 0 and 1 make the two data blocks differ, so a swapped or doubled block would fail
    // the final comparison.
    for (int i = 0; i < 2; ++i) add(BootloaderCommandBlock(protocol::BL_CMD_DATA_1024, Version::V0200, pattern(i, 1024)));
    TransferCallback progress;
    ResultVoid firmware = core->uploadFirmware(handle, image, &progress);
    // Sets the other version before the first ASSERT: a failing ASSERT leaves the test at once,
    // and the drive would keep the changed identity for whatever test comes next.
    control.request("{\"op\": \"identity\", \"bootloader_version\": 262146}");
    ASSERT_FALSE(firmware.hasError()) << firmware.getError();
    // Guards the back() below, which is undefined on an empty vector.
    ASSERT_FALSE(progress.percents.empty());
    EXPECT_EQ(progress.percents.back(), 100);
    // The stored file must equal the whole image, with the product code block and the blocks'
    // framing, not merely the data inside them.
    EXPECT_EQ(hexField(control.request("{\"op\": \"file\", \"name\": \"updates/firmware.fw\"}")), image);
}

}  // namespace
}  // namespace crv::test
