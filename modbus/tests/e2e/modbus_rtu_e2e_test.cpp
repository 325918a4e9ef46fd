// The Modbus plug-in end to end over serial lines: the core loads the real plug-in, which lists the
// simulated drive's pseudo-terminals as a USB-serial adapter and as one of the maker's virtual COM ports
// (through a fixture /dev and sysfs tree), opens them with options, scans the RTU line, reads and writes
// the drives' objects, survives spoilt answers, keeps the RTU inter-frame gap that the drive measures,
// uploads over the VCP's bootloader link, and fails clearly when the port goes away.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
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
#include "serial_lab.hpp"
#include "tests/support/core_fixture.hpp"

namespace crv::test {
namespace {

using Bytes = std::vector<uint8_t>;
using Version = BootloaderCommandBlock::ProtocolVersion;

constexpr uint16_t NUMBERS = 0x2500;
constexpr uint16_t DOMAIN = 0x2501;

BusHardwareOptions serialOptions(const std::string& baud, const std::string& parity) {
    BusHardwareOptions options;
    if (!baud.empty()) options.addOption("serial baud rate", baud);
    if (!parity.empty()) options.addOption("serial parity", parity);
    return options;
}

// The numbers of a JSON list "key": [a, b, ...] after the first occurrence of section.
std::vector<long long> jsonNumbers(const std::string& text, const std::string& section, const std::string& key) {
    std::vector<long long> out;
    size_t at = text.find("\"" + section + "\"");
    if (at == std::string::npos) return out;
    at = text.find("\"" + key + "\": [", at);
    if (at == std::string::npos) return out;
    at = text.find('[', at) + 1;
    const size_t end = text.find(']', at);
    std::string list = text.substr(at, end - at);
    std::replace(list.begin(), list.end(), ',', ' ');
    std::stringstream in(list);
    long long value;
    while (in >> value) out.push_back(value);
    return out;
}

// Reports progress; from the given report on it refuses with the given code.
class ScanCallback : public CrvScanBusCallback {
public:
    explicit ScanCallback(int abortAt, CrvErrorCode refusal = CrvErrorCode::OperationAborted)
        : abortAt(abortAt), refusal(refusal) {}
    ResultVoid callback(BusScanInfo info, const std::vector<DeviceId>& found, int32_t data) override {
        if (info != BusScanInfo::Progress) return ResultVoid();
        progress.push_back(data);
        foundAtLastProgress.clear();
        for (const DeviceId& id : found) foundAtLastProgress.insert(id.getDeviceId());
        if (abortAt >= 0 && static_cast<int>(progress.size()) >= abortAt)
            return ResultVoid(refusal, "stopped by the test");
        return ResultVoid();
    }
    int abortAt;
    CrvErrorCode refusal;
    std::vector<int32_t> progress;
    std::set<unsigned> foundAtLastProgress;
};

class ModbusRtuEndToEnd : public CoreEndToEnd<ModbusRtuEndToEnd> {
protected:
    static void SetUpTestSuite() {
        sim = std::make_unique<SerialSim>("1,2", CORVANE_TESTS_DIR);
        ASSERT_TRUE(sim->ready) << "the simulated drive did not start";
        tree = std::make_unique<SerialPortTree>(sim->rtuPath(), sim->olPath());
        tree->exportEnvironment();
        startCore("modbus", "corvane-rtu-e2e");
        ResultBusHwIds ids = core->listAvailableBusHardware();
        ASSERT_FALSE(ids.hasError()) << ids.getError();
        for (const BusHardwareId& id : ids.getResult()) {
            if (id.getHardwareSpecifier() == tree->device("ttyUSB0")) rtu = id;
            if (id.getHardwareSpecifier() == tree->device("ttyACM0")) vcp = id;
        }
    }
    static void TearDownTestSuite() {
        stopCore();
        tree.reset();
        sim.reset();
    }
    void SetUp() override {
        ASSERT_NE(core, nullptr);
        SimControl(sim->control).clear();
    }
    void TearDown() override {
        removeAddedDevices();
        core->closeBusHardware(rtu);
        core->closeBusHardware(vcp);
        if (sim) SimControl(sim->control).clear();
    }

    void openRtu(const std::string& baud) {
        core->closeBusHardware(rtu);
        ResultVoid opened = core->openBusHardwareWithProtocol(rtu, serialOptions(baud, "even"));
        ASSERT_FALSE(opened.hasError()) << opened.getError();
    }

    DeviceHandle connect(const BusHardwareId& bus, unsigned address) {
        return CoreEndToEnd::connect(DeviceId(bus, address, "drive"));
    }

    static inline std::unique_ptr<SerialSim> sim;
    static inline std::unique_ptr<SerialPortTree> tree;
    static inline BusHardwareId rtu;
    static inline BusHardwareId vcp;
};

TEST_F(ModbusRtuEndToEnd, ListsTheAdapterAsASerialPortAndTheDrivesPortAsAVcp) {
    EXPECT_EQ(rtu.getBusHardware(), BUS_HARDWARE_ID_SERIAL_PORT);
    EXPECT_EQ(rtu.getProtocol(), BUS_HARDWARE_ID_PROTOCOL_MODBUS_RTU);
    EXPECT_EQ(rtu.getName(), "Serial Port (" + tree->device("ttyUSB0") + ")");
    EXPECT_EQ(rtu.getExtraHardwareSpecifier(), "");
    EXPECT_EQ(vcp.getBusHardware(), BUS_HARDWARE_ID_OSTREL_VCP);
    EXPECT_EQ(vcp.getProtocol(), BUS_HARDWARE_ID_PROTOCOL_MODBUS_VCP);
    EXPECT_EQ(vcp.getName(), "Ostrel VCP (" + tree->device("ttyACM0") + ")");
    EXPECT_EQ(vcp.getExtraHardwareSpecifier(), "Port_#0003.Hub_#1001");
}

TEST_F(ModbusRtuEndToEnd, RtuOptionsAreCheckedBeforeThePortIsOpened) {
    struct Case {
        std::string baud, parity, text;
    };
    const std::string allowed =
        "Allowed baud rates are 7200, 9600, 14400, 19200, 38400, 56000, 57600, 115200, 128000 or 256000.";
    for (const Case& c :
         {Case{"9601", "even", "Baud rate 9601 not supported. " + allowed},
          Case{"-9600", "even", "Baud rate -9600 not supported. " + allowed},
          Case{"", "", "No bus hardware options set."},
          Case{"", "even", "Baud rate is not set in the bus hardware options."},
          Case{"19200", "", "Parity is not set in the bus hardware options."},
          Case{"19200", "mark",
               "The given parity (mark or space) is not allowed for MODBUS RTU. Use \"none\", \"even\" or \"odd\"."}}) {
        ResultVoid opened = core->openBusHardwareWithProtocol(rtu, serialOptions(c.baud, c.parity));
        EXPECT_EQ(opened.getErrorCode(), CrvErrorCode::GeneralError) << c.baud << "/" << c.parity;
        EXPECT_NE(opened.getError().find(c.text), std::string::npos) << opened.getError();
        core->closeBusHardware(rtu);
    }
    // The VCP takes its defaults (19200 8E1) without options.
    ResultVoid vcpOpened = core->openBusHardwareWithProtocol(vcp, BusHardwareOptions());
    EXPECT_FALSE(vcpOpened.hasError()) << vcpOpened.getError();
}

TEST_F(ModbusRtuEndToEnd, ScanReportsProgressFindsTheDrivesAndStopsWhenAborted) {
    openRtu("115200");
    // Addresses 1 and 2 answer, 3 stays silent (one short time-out); the fourth report aborts. However
    // the application words its refusal, the scan says it was aborted and keeps the drives it found.
    // A scan waits only 100 ms for each answer, and a simulator starved of the processor on a loaded
    // machine now and then answers later: that drive is missed, and its late answer is refused as coming
    // from the wrong slave. Such a scan still aborts as asked; it is repeated (at most three times) until
    // one finds both drives.
    for (CrvErrorCode refusal : {CrvErrorCode::OperationAborted, CrvErrorCode::GeneralError}) {
        std::set<unsigned> numbers;
        for (int attempt = 0; attempt < 3 && numbers != std::set<unsigned>{1, 2}; ++attempt) {
            ScanCallback callback(4, refusal);
            ResultDeviceIds found = core->scanDevices(rtu, &callback);
            ASSERT_EQ(found.getErrorCode(), CrvErrorCode::OperationAborted) << found.getError();
            EXPECT_EQ(found.getError(), "The operation has been aborted by a request from the application.");
            EXPECT_EQ(callback.progress, (std::vector<int32_t>{0, 0, 0, 1}));
            numbers.clear();
            for (const DeviceId& id : found.getResult()) numbers.insert(id.getDeviceId());
            EXPECT_EQ(callback.foundAtLastProgress, numbers);
            for (unsigned address : numbers) EXPECT_TRUE(address == 1 || address == 2) << address;
        }
        EXPECT_EQ(numbers, (std::set<unsigned>{1, 2})) << static_cast<int>(refusal);
    }
}

TEST_F(ModbusRtuEndToEnd, ReadsAndWritesAcrossChunkSizesOnTwoDrivesOfOneLine) {
    openRtu("115200");
    const DeviceHandle first = connect(rtu, 1);
    const DeviceHandle second = connect(rtu, 2);
    EXPECT_EQ(core->getDeviceName(first).getResult(), "Corvane SimDrive");
    ASSERT_FALSE(core->writeNumber(first, 0x11, OdIndex(NUMBERS, 1), 8).hasError());
    ASSERT_FALSE(core->writeNumber(second, 0x22, OdIndex(NUMBERS, 1), 8).hasError());
    EXPECT_EQ(core->readNumber(first, OdIndex(NUMBERS, 1)).getResult(), 0x11);
    EXPECT_EQ(core->readNumber(second, OdIndex(NUMBERS, 1)).getResult(), 0x22);
    for (size_t size : {0, 1, 240, 241, 242, 480, 481, 2000}) {
        const Bytes data = pattern(size % 7, size);
        ResultVoid written = core->writeBytes(first, data, OdIndex(DOMAIN, 0));
        ASSERT_FALSE(written.hasError()) << size << ": " << written.getError();
        ResultArrayByte read = core->readBytes(first, OdIndex(DOMAIN, 0));
        ASSERT_FALSE(read.hasError()) << size << ": " << read.getError();
        EXPECT_EQ(read.getResult(), data) << size;
    }
}

TEST_F(ModbusRtuEndToEnd, SpoiltAnswersFailClearlyAndTheNextRequestWorks) {
    openRtu("115200");
    const DeviceHandle handle = connect(rtu, 1);
    ASSERT_FALSE(core->writeNumber(handle, 0x5A, OdIndex(NUMBERS, 1), 8).hasError());
    SimControl control(sim->control);
    struct Case {
        const char* fault;
        CrvErrorCode code;
    };
    // A byte short waits out the response time-out, and so does an answer that fails its CRC (it is no
    // answer), which then answers with its CRC's error; stray bytes in front of the answer and bytes after
    // it are dropped.
    for (const Case& c : {Case{"bad_crc", CrvErrorCode::CommunicationError},
                          Case{"truncate", CrvErrorCode::TimeoutError}, Case{"garbage", CrvErrorCode::Success},
                          Case{"trailing", CrvErrorCode::Success}}) {
        control.fault(c.fault, 1);
        ResultInt spoilt = core->readNumber(handle, OdIndex(NUMBERS, 1));
        EXPECT_EQ(spoilt.getErrorCode(), c.code) << c.fault << ": " << spoilt.getError();
        if (c.code == CrvErrorCode::Success) {
            EXPECT_EQ(spoilt.getResult(), 0x5A) << c.fault;
        }
        ResultInt next = core->readNumber(handle, OdIndex(NUMBERS, 1));
        ASSERT_FALSE(next.hasError()) << "after " << c.fault << ": " << next.getError();
        EXPECT_EQ(next.getResult(), 0x5A);
    }
}

// The drive measures the silence from the moment the last byte of its answer was handed to the line to the
// moment it noticed the next request. Late running of either process can only lengthen that figure, never
// shorten it, so every exchange must show the whole gap, and a master that sends at once fails.
TEST_F(ModbusRtuEndToEnd, TheDriveMeasuresTheInterFrameGap) {
    struct Case {
        std::string baud;
        long long minimumNs;
    };
    constexpr size_t EXCHANGES = 10;
    for (const Case& c : {Case{"19200", 3'000'000}, Case{"9600", 4'010'300}}) {
        openRtu(c.baud);
        const DeviceHandle handle = connect(rtu, 1);
        for (size_t i = 0; i < EXCHANGES; ++i)
            ASSERT_FALSE(core->readNumber(handle, OdIndex(NUMBERS, 1)).hasError());
        const std::vector<long long> gaps =
            jsonNumbers(SimControl(sim->control).request("{\"op\": \"state\"}"), "pty-rtu", "gaps_ns");
        ASSERT_GE(gaps.size(), EXCHANGES);
        const long long smallest = *std::min_element(gaps.end() - EXCHANGES, gaps.end());
        EXPECT_GE(smallest, c.minimumNs) << c.baud;
        core->disconnectDevice(handle);
        core->removeDevice(handle);
        added.clear();
    }
}

TEST_F(ModbusRtuEndToEnd, VcpReadsUploadsAndFailsClearlyWhenUnplugged) {
    ResultVoid opened = core->openBusHardwareWithProtocol(vcp, serialOptions("115200", "even"));
    ASSERT_FALSE(opened.hasError()) << opened.getError();
    ScanCallback callback(-1);
    ResultDeviceIds found = core->scanDevices(vcp, &callback);
    ASSERT_FALSE(found.hasError()) << found.getError();
    ASSERT_EQ(found.getResult().size(), 1u);
    EXPECT_EQ(found.getResult()[0].getDeviceId(), 5u);
    EXPECT_EQ(callback.progress, std::vector<int32_t>{100});

    const DeviceHandle handle = connect(vcp, 5);
    const Bytes data = pattern(3, 1000);
    ASSERT_FALSE(core->writeBytes(handle, data, OdIndex(DOMAIN, 0)).hasError());
    EXPECT_EQ(core->readBytes(handle, OdIndex(DOMAIN, 0)).getResult(), data);

    // The VCP finds its frame behind stray bytes.
    SimControl control(sim->control);
    control.fault("garbage", 1);
    ResultArrayByte behindGarbage = core->readBytes(handle, OdIndex(DOMAIN, 0));
    ASSERT_FALSE(behindGarbage.hasError()) << behindGarbage.getError();
    EXPECT_EQ(behindGarbage.getResult(), data);

    const FirmwareImage image = firmwareImage(3);
    const Bytes& expectedData = image.data;
    TransferCallback progress;
    ResultVoid firmware = core->uploadFirmware(handle, image.image, &progress);
    ASSERT_FALSE(firmware.hasError()) << firmware.getError();
    ASSERT_FALSE(progress.infos.empty());
    EXPECT_EQ(progress.infos.back(), DataTransferInfo::Finished);
    EXPECT_EQ(base64Field(control.request("{\"op\": \"image\"}")), expectedData);

    // The port goes away: a clear error, no hang.
    control.request("{\"op\": \"unplug\", \"ol\": 0}");
    ResultArrayByte gone = core->readBytes(handle, OdIndex(DOMAIN, 0));
    EXPECT_TRUE(gone.hasError());
    control.request("{\"op\": \"replug\", \"ol\": 0}");
}

}  // namespace
}  // namespace crv::test
