// The network runtime against the simulated slave segment of tests/sim (in process, through the frame
// hook): connection under the interface lock, the state machine up to OP with process data both ways,
// SDO transfers of every size class and their aborts, FoE, the SII EEPROM, BOOT and reboot, and a slave
// that leaves the line and comes back, and object reads beside the operational thread on one processor
// and on two. The host clock runs ten times faster, so the long waits of the
// state machine cost little.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ethercat/src/network/ethercat_network.hpp"
#include "ethercat/tests/support/network_fixture.hpp"
#include "tests/ethercat/ethercat_frame_hook.hpp"
#include "tests/ethercat/lab_control.hpp"

using crv::test::ecatsim::jsonField;

namespace {

using crv::test::ecatsim::SimulatedSegment;
using ecat_test::hex;
using rt::EtherCATNetwork;
using rt::StatusCode;

const bool environmentSet = [] {
    ::setenv("CORVANE_TEST_CLOCK_SCALE", "10", 1);
    ecat_test::useOwnLockFolder("ecatrt");
    return true;
}();

std::string controlOf(SimulatedSegment& segment, const std::string& json) { return segment.control(json); }

// The slave's entry in the segment's state (slave 1 first).
std::string slaveState(SimulatedSegment& segment, int position, const std::string& name) {
    std::string const state = controlOf(segment, R"({"op": "state"})");
    std::size_t at = 0;
    for (int p = 0; p < position; ++p) at = state.find("\"position\"", at + 1);
    return jsonField(state, name, at);
}

std::vector<uint8_t> pattern(int i, std::size_t size) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t j = 0; j < size; ++j) bytes[j] = static_cast<uint8_t>((j * 7 + i * 13 + (j >> 8)) & 0xFF);
    return bytes;
}

class NetworkOnSegment : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(crv::test::ecatsim::installFrameHook(), S_OK); }
};

TEST_F(NetworkOnSegment, ConnectsUnderTheInterfaceLockAndRunsToOperationalWithProcessDataBothWays) {
    SimulatedSegment segment("drive,io");
    EtherCATNetwork network(segment.interfaceName());
    ASSERT_TRUE(network.connect().ok());
    EXPECT_EQ(network.getNumberOfSlaves(), 2u);
    EXPECT_EQ(network.getLastKnownDeviceState(0), EC_STATE_INIT) << "a fresh connection rests in INIT";
    std::string name;
    EXPECT_TRUE(network.querySlaveName(name, 1).ok());
    EXPECT_FALSE(name.empty());

    // A second object of this process is refused before it touches the lock file: the first keeps it.
    {
        EtherCATNetwork second(segment.interfaceName());
        rt::Status const refused = second.connect();
        EXPECT_EQ(refused.code, StatusCode::InvalidOperation);
        EXPECT_NE(refused.message.find("There is another instance to the same network."), std::string::npos);
        EXPECT_FALSE(second.connected());
    }
    // Another process cannot take the interface's lock file.
    std::string const path = std::string(std::getenv("CORVANE_TEST_LOCK_FOLDER")) + "/" +
                             EtherCATNetwork::composeEtherCATNetworkGlobalLockName(segment.interfaceName());
    pid_t const child = ::fork();
    if (child == 0) {
        int const fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        bool const refused = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) != 0;
        ::_exit(refused ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lock file must still be held: " << path;

    // INIT straight to OP goes the long way (PRE-OP, SAFE-OP, OP) against slaves that obey only the
    // requests they get.
    rt::Status const op = network.setNetworkToState(EC_STATE_OPERATIONAL);
    ASSERT_TRUE(op.ok()) << op.message;
    EXPECT_EQ(network.getOperationalState(), EC_STATE_OPERATIONAL);
    EXPECT_EQ(slaveState(segment, 1, "state"), "8");
    EXPECT_EQ(slaveState(segment, 2, "state"), "8");

    // Outputs: a value of a mapped object reaches the drive in the process data.
    ASSERT_TRUE(network.writeNumber(1, 0x2400, 0x20, 0x11223344, 32).ok());
    std::string outputs;
    for (int i = 0; i < 3000 && outputs.find("44332211") == std::string::npos; ++i) {  // 30 s: against a hang
        outputs = jsonField(controlOf(segment, R"({"op": "process", "slave": 1})"), "outputs");
        ::usleep(10000);
    }
    EXPECT_NE(outputs.find("44332211"), std::string::npos) << outputs;
    // Inputs: a value the drive sends is published under its mapping.
    controlOf(segment, R"({"op": "set", "slave": 1, "index": 9472, "sub": 32, "value": 2864434397})");
    uint64_t value = 0;
    for (int i = 0; i < 3000 && value != 2864434397u; ++i) {
        network.getInValue(value, 1, 0x2500, 0x20);
        ::usleep(10000);
    }
    EXPECT_EQ(value, 2864434397u);

    // Asking again for the running state succeeds at once; INIT stops the thread.
    EXPECT_TRUE(network.setNetworkToState(EC_STATE_OPERATIONAL).ok());
    ASSERT_TRUE(network.setNetworkToState(EC_STATE_INIT).ok());
    EXPECT_EQ(network.getOperationalState(), EC_STATE_NONE);
    EXPECT_EQ(slaveState(segment, 1, "state"), "1");
    ASSERT_TRUE(network.disconnect().ok());
    EXPECT_FALSE(network.connected());
    EXPECT_EQ(network.disconnect().code, StatusCode::InvalidOperation);

    // After the disconnect the interface is free again for another object.
    EtherCATNetwork later(segment.interfaceName());
    EXPECT_TRUE(later.connect().ok());
}

TEST_F(NetworkOnSegment, ReachesSafeOpAndOpWithoutDistributedClocksOrMailboxes) {
    SimulatedSegment segment("io+nodc,io+nodc");
    EtherCATNetwork network(segment.interfaceName());
    ASSERT_TRUE(network.connect().ok());
    ASSERT_EQ(network.getNumberOfSlaves(), 2u);
    rt::Status const safe = network.setNetworkToState(EC_STATE_SAFE_OP);
    ASSERT_TRUE(safe.ok()) << safe.message;
    EXPECT_EQ(network.getOperationalState(), EC_STATE_SAFE_OP);
    rt::Status const op = network.setNetworkToState(EC_STATE_OPERATIONAL);
    ASSERT_TRUE(op.ok()) << op.message;
    EXPECT_EQ(slaveState(segment, 2, "state"), "8");
    // No mailbox: SDO access is refused at once, nothing is sent and nothing is waited for.
    uint64_t value = 0;
    std::string const framesBefore = jsonField(controlOf(segment, R"({"op": "state"})"), "frames");
    rt::Status const sdo = network.readNumber(value, 1, 0x1000, 0);
    EXPECT_EQ(sdo.code, StatusCode::OperationNotSupported);
    EXPECT_EQ(sdo.message, "SDO read/write is not supported by slave 1.");
    std::string text = "unchanged";
    EXPECT_EQ(network.readString(text, 2, 0x1008, false).code, StatusCode::OperationNotSupported);
    EXPECT_TRUE(text.empty()) << "an empty description for a slave without CoE";
}

TEST_F(NetworkOnSegment, SdoTransfersOfEverySizeClassAndTheirFailures) {
    SimulatedSegment segment("drive");
    EtherCATNetwork network(segment.interfaceName());
    ASSERT_TRUE(network.connect().ok());

    uint64_t value = 0;
    rt::Status status = network.readNumber(value, 1, 0x1000, 0);
    EXPECT_EQ(status.code, StatusCode::InvalidOperation);
    EXPECT_EQ(status.message, "SDO read/write is not available in INIT state.");
    ASSERT_TRUE(network.setNetworkToState(EC_STATE_PRE_OP).ok());

    struct Number {
        uint8_t sub;
        uint8_t bits;
        uint64_t value;
    };
    for (const Number& n : {Number{1, 8, 0xA5}, Number{2, 16, 0xFFFF}, Number{4, 32, 0x89ABCDEF}, Number{8, 32, 0x80000001}}) {
        ASSERT_TRUE(network.writeNumber(1, 0x2500, n.sub, n.value, n.bits).ok()) << int(n.sub);
        ASSERT_TRUE(network.readNumber(value, 1, 0x2500, n.sub).ok()) << int(n.sub);
        EXPECT_EQ(value, n.value) << "no sign extension, sub " << int(n.sub);
    }
    ASSERT_TRUE(network.writeBytes(1, 0x2500, 3, {0x01, 0x02, 0x03}).ok());
    ASSERT_TRUE(network.readNumber(value, 1, 0x2500, 3).ok());
    EXPECT_EQ(value, 0x030201u);

    // Byte objects from one byte to segmented transfers.
    for (int i : {1, 2, 3, 5, 7, 8, 9}) {
        std::size_t const sizes[] = {0, 1, 240, 241, 242, 480, 481, 500, 1024, 4096};
        std::vector<uint8_t> bytes;
        status = network.readBytes(bytes, 1, static_cast<uint16_t>(0x2510 + i), 0);
        ASSERT_TRUE(status.ok()) << i << ": " << status.message;
        EXPECT_EQ(bytes, pattern(i, sizes[i])) << i;
    }
    std::vector<uint8_t> const domain = pattern(3, 1000);
    ASSERT_TRUE(network.writeBytes(1, 0x2501, 0, domain).ok());
    std::vector<uint8_t> back;
    ASSERT_TRUE(network.readBytes(back, 1, 0x2501, 0).ok());
    EXPECT_EQ(back, domain);
    std::string text;
    ASSERT_TRUE(network.readString(text, 1, 0x2502, false).ok());
    EXPECT_EQ(text, "hello");
    ASSERT_TRUE(network.readString(text, 1, 0x2502, true).ok());
    EXPECT_EQ(text, "68656C6C6F");

    // Aborts, mapped to statuses with the abort code kept.
    struct Abort {
        uint16_t index;
        uint8_t sub;
        StatusCode code;
        int32_t abort;
    };
    for (const Abort& a : {Abort{0x7777, 0, StatusCode::ODDoesNotExist, 0x06020000},
                           Abort{0x2500, 0x30, StatusCode::ODDoesNotExist, 0x06090011}}) {
        status = network.readNumber(value, 1, a.index, a.sub);
        EXPECT_EQ(status.code, a.code) << status.message;
        EXPECT_EQ(status.exErrorCode, a.abort);
        std::vector<uint8_t> bytes;
        EXPECT_EQ(network.readBytes(bytes, 1, a.index, a.sub).exErrorCode, a.abort);
    }
    for (const Abort& a : {Abort{0x7777, 0, StatusCode::ODDoesNotExist, 0x06020000}}) {
        EXPECT_EQ(network.readString(text, 1, a.index, false).code, a.code);
    }
    status = network.readNumber(value, 1, 0x7777, 0);
    EXPECT_EQ(status.message, "SDO read from slave 1, OD address 7777:00 failed.");
    controlOf(segment, R"({"op": "fault", "slave": 1, "name": "sdo_abort", "count": 1, "arg": 305419896})");
    status = network.readNumber(value, 1, 0x1000, 0);
    EXPECT_EQ(status.code, StatusCode::ProtocolError) << "an abort code outside the table";
    EXPECT_EQ(status.exErrorCode, 0x12345678);

    // Arguments refused before anything is sent.
    EXPECT_EQ(network.writeNumber(1, 0x2500, 1, 1, 24).message, "24 is not valid length in bits.");
    EXPECT_EQ(network.readNumber(value, 0, 0x1000, 0).message, "Invalid slave number.");
    EXPECT_EQ(network.readNumber(value, 2, 0x1000, 0).message, "There is no slave device 2 in the EtherCat network.");
    EXPECT_EQ(network.writeBytes(1, 0x2501, 0, {}).message, "No data submitted.");
}

// A text is read into 255 bytes: one that long comes whole; a longer one fails the read with GeneralError
// and leaves no text, whether it comes in segments (the master aborts the drive's transfer as out of
// memory) or in one mailbox message. The drive answers the next read as usual.
TEST_F(NetworkOnSegment, ATextLongerThan255BytesFailsTheRead) {
    struct Case {
        const char* slaves;
        int32_t abort;  // the extended code: the abort the master sent, 0 when it sent none
    };
    for (const Case& c : {Case{"drive", 0x05040005}, Case{"drive+mbx=512", 0}}) {
        SCOPED_TRACE(c.slaves);
        SimulatedSegment segment(c.slaves);
        EtherCATNetwork network(segment.interfaceName());
        ASSERT_TRUE(network.connect().ok());
        ASSERT_TRUE(network.setNetworkToState(EC_STATE_PRE_OP).ok());
        std::string text;
        ASSERT_TRUE(network.writeBytes(1, 0x2501, 0, std::vector<uint8_t>(255, 'a')).ok());
        ASSERT_TRUE(network.readString(text, 1, 0x2501, false).ok());
        EXPECT_EQ(text, std::string(255, 'a'));
        ASSERT_TRUE(network.writeBytes(1, 0x2501, 0, std::vector<uint8_t>(256, 'a')).ok());
        rt::Status const status = network.readString(text, 1, 0x2501, false);
        EXPECT_EQ(status.code, StatusCode::GeneralError);
        EXPECT_EQ(status.exErrorCode, c.abort);
        EXPECT_EQ(status.message, "SDO read from slave 1, OD address 2501:00 failed.");
        EXPECT_TRUE(text.empty());
        ASSERT_TRUE(network.readString(text, 1, 0x2502, false).ok());
        EXPECT_EQ(text, "hello");
    }
}

// Byte reads and writes whose segments do not continue the transfer as announced fail with the status of
// the abort the master sent (ProtocolError, as a CANopen bus reports them); an announced size far above
// the upload limit is refused at once. The drive answers the next read as usual.
TEST_F(NetworkOnSegment, BrokenSegmentedTransfersFailWithTheAbortTheMasterSent) {
    SimulatedSegment segment("drive");
    EtherCATNetwork network(segment.interfaceName());
    ASSERT_TRUE(network.connect().ok());
    ASSERT_TRUE(network.setNetworkToState(EC_STATE_PRE_OP).ok());
    struct Case {
        const char* fault;
        const char* extra;
        bool write;
        StatusCode code;
        int32_t abort;
    } cases[] = {
        {"sdo_repeat_segment", "", false, StatusCode::ProtocolError, 0x05030000},
        {"sdo_short_end", "", false, StatusCode::ProtocolError, 0x05000000},
        {"sdo_long_segment", "", false, StatusCode::ProtocolError, 0x05000000},
        {"sdo_size", R"(, "arg": 16000000)", false, StatusCode::GeneralError, 0x05040005},
        {"sdo_download_toggle", "", true, StatusCode::ProtocolError, 0x05030000},
    };
    for (const Case& c : cases) {
        controlOf(segment, std::string(R"({"op": "fault", "slave": 1, "count": 1, "name": ")") + c.fault + "\"" +
                               c.extra + "}");
        std::vector<uint8_t> bytes = {1};
        rt::Status const status =
            c.write ? network.writeBytes(1, 0x2501, 0, pattern(1, 500)) : network.readBytes(bytes, 1, 0x2517, 0);
        EXPECT_EQ(status.code, c.code) << c.fault << ": " << status.message;
        EXPECT_EQ(status.exErrorCode, c.abort) << c.fault;
        EXPECT_EQ(status.message, c.write ? "SDO write to slave 1, OD address 2501:00 failed."
                                          : "SDO read from slave 1, OD address 2517:00 failed.")
            << c.fault;
        EXPECT_TRUE(c.write || bytes == std::vector<uint8_t>{1}) << c.fault << ": a failed read leaves the vector";
        // The drive's list of aborts it was sent ends with this one.
        std::string const state = controlOf(segment, R"({"op": "state"})");
        std::size_t const list = state.find("\"sdo_aborts\"");
        ASSERT_NE(list, std::string::npos);
        std::string const aborts = state.substr(list, state.find(']', list) - list);
        EXPECT_EQ(aborts.substr(aborts.find_last_of("[ ") + 1), std::to_string(c.abort)) << c.fault << ": " << aborts;
        ASSERT_TRUE(network.readBytes(bytes, 1, 0x2517, 0).ok()) << c.fault;
        EXPECT_EQ(bytes.size(), 500u) << c.fault;
    }
}

TEST_F(NetworkOnSegment, FilesAndTheSiiEeprom) {
    SimulatedSegment segment("drive");
    EtherCATNetwork network(segment.interfaceName());
    ASSERT_TRUE(network.connect().ok());
    ASSERT_TRUE(network.setNetworkToState(EC_STATE_PRE_OP).ok());

    for (std::size_t size : {std::size_t(100), std::size_t(116), std::size_t(3000)}) {
        std::vector<uint8_t> const content = pattern(static_cast<int>(size), size);
        rt::Status status = network.uploadFile(1, "test.bin", content);
        ASSERT_TRUE(status.ok()) << status.message;
        std::vector<uint8_t> read;
        status = network.downloadFile(read, 1, "test.bin");
        ASSERT_TRUE(status.ok()) << status.message;
        EXPECT_EQ(read, content) << size;
    }
    std::vector<uint8_t> missing;
    rt::Status status = network.downloadFile(missing, 1, "nothere.bin");
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.message, "Downloading the file nothere.bin from slave 1 failed.");
    EXPECT_EQ(network.uploadFile(1, "", {1}).message, "No upload file name specified.");
    EXPECT_EQ(network.downloadFile(missing, 1, "").message, "No download file name specified.");

    // The whole EEPROM, and the EEPROM handed back to the slave's PDI afterwards.
    std::string const pdiBefore = slaveState(segment, 1, "eeprom_pdi");
    std::vector<uint32_t> words;
    status = network.readEeprom(words, 1, 0);
    ASSERT_TRUE(status.ok()) << status.message;
    ASSERT_EQ(words.size(), 512u);
    std::string const image = jsonField(controlOf(segment, R"({"op": "sii", "slave": 1})"), "hex");
    std::vector<uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    EXPECT_EQ(hex(bytes), image.substr(0, bytes.size() * 2));
    EXPECT_EQ(slaveState(segment, 1, "eeprom_pdi"), pdiBefore);
    // A few units from an address; beyond the end an empty answer.
    words.assign(3, 0);
    ASSERT_TRUE(network.readEeprom(words, 1, 0x10).ok());
    EXPECT_EQ(words.size(), 3u);
    words.clear();
    EXPECT_TRUE(network.readEeprom(words, 1, 0x1000).ok());
    EXPECT_TRUE(words.empty());
    // Written and read back at the end of the image.
    ASSERT_TRUE(network.writeEeprom(1, 0x7F8, {0xCAFEBABE, 0x01020304}).ok());
    words.assign(2, 0);
    ASSERT_TRUE(network.readEeprom(words, 1, 0x7F8).ok());
    EXPECT_EQ(words, (std::vector<uint32_t>{0xCAFEBABE, 0x01020304}));
    status = network.writeEeprom(1, 0x7FC, {1, 2});
    EXPECT_EQ(status.code, StatusCode::InvalidArguments);
    EXPECT_EQ(status.message,
              "Failed to write EEPROM address 07FC from slave slave 1. Not enough EEPROM space to overwrite.");
}

TEST_F(NetworkOnSegment, ACountThatGetsNoAnswerAtFirstIsAskedAgainWithinTheDetectionBudget) {
    SimulatedSegment segment("drive,io");
    // The whole first detection goes unanswered (the broadcasts that reset the line, each sent again
    // within its time-out, and the count): slaves that answer a little later are still found, all of them.
    controlOf(segment, R"({"op": "fault", "name": "drop_frame", "count": 10})");
    EtherCATNetwork network(segment.interfaceName());
    rt::Status const status = network.connect();
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(network.getNumberOfSlaves(), 2u);
    EXPECT_NE(controlOf(segment, R"({"op": "state"})").find("\"faults\": []"), std::string::npos)
        << "every dropped frame was asked for";
    EXPECT_TRUE(network.setNetworkToState(EC_STATE_PRE_OP).ok());
}

TEST_F(NetworkOnSegment, BootModeAndAReboot) {
    SimulatedSegment segment("drive", {"--reboot-time", "0.5"});
    EtherCATNetwork network(segment.interfaceName());
    ASSERT_TRUE(network.connect().ok());
    rt::Status status = network.setNetworkToState(EC_STATE_BOOT);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(slaveState(segment, 1, "state"), "3");
    EXPECT_EQ(network.getLastKnownDeviceState(1), EC_STATE_BOOT);

    controlOf(segment, R"({"op": "reboot", "slave": 1})");
    status = network.waitSlaveToReboot(1);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_NE(network.getLastKnownDeviceState(1), EC_STATE_BOOT);
    status = network.setNetworkToState(EC_STATE_PRE_OP);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(slaveState(segment, 1, "state"), "2");
    EXPECT_EQ(network.waitSlaveToReboot(1).message, "The slave 1 is not in BOOT state.");
}

TEST_F(NetworkOnSegment, ADriveThatNeverReturnsFromBootEndsTheDetectionWithItsFailure) {
    SimulatedSegment segment("drive");
    EtherCATNetwork network(segment.interfaceName());
    ASSERT_TRUE(network.connect().ok());
    ASSERT_TRUE(network.setNetworkToState(EC_STATE_BOOT).ok());
    // Gone from the line for good: the detection in BOOT mode tries for its 15 s (1.5 s here) and gives
    // up; the connection stays for a later try.
    controlOf(segment, R"({"op": "drop_out", "slave": 1})");
    auto const start = std::chrono::steady_clock::now();
    rt::Status status = network.setNetworkToState(EC_STATE_INIT);
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(status.code, StatusCode::TimeoutError) << status.message;
    EXPECT_EQ(status.message,
              "Detection of slave devices on the EtherCAT network " + segment.interfaceName() + " failed.");
    EXPECT_LT(seconds, 30.0) << "bounded (the host clock runs ten times faster)";
    EXPECT_TRUE(network.connected());
    controlOf(segment, R"({"op": "come_back", "slave": 1})");
    status = network.setNetworkToState(EC_STATE_PRE_OP);
    EXPECT_TRUE(status.ok()) << status.message;
}

// A drive whose SII says its sync-manager category takes 0x7FF0 words: the connection is refused at once and
// names the slave, rather than the slaves refusing SAFE-OP at a change to OP much later; the master writes
// no sync manager of that drive.
TEST_F(NetworkOnSegment, ASlaveWhoseSiiCategoryRunsPastItsImageFailsTheDetectionNamingIt) {
    SimulatedSegment segment("io,drive+smwords=0x7ff0");
    EtherCATNetwork network(segment.interfaceName());
    auto const start = std::chrono::steady_clock::now();
    rt::Status const status = network.connect();
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(status.code, StatusCode::ProtocolError) << status.message;
    EXPECT_EQ(status.message, "Detection of slave devices on the EtherCAT network " + segment.interfaceName() +
                                  " failed. The SII EEPROM of slave 2 is broken: its category 41 runs past the end "
                                  "of its image.");
    EXPECT_FALSE(network.connected());
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(slaveState(segment, 2, "state"), "1");
    EXPECT_EQ(jsonField(controlOf(segment, R"({"op": "registers", "slave": 2, "address": 2048, "length": 64})"), "hex"),
              std::string(128, '0'))
        << "no sync manager written";
}

TEST_F(NetworkOnSegment, BootloaderCommandFilesGoThroughInBootAndAreRefusedByTheDriveOutsideIt) {
    SimulatedSegment segment("drive");
    EtherCATNetwork network(segment.interfaceName());
    ASSERT_TRUE(network.setReadWriteAttempts(1).ok());  // one unanswered try of 4 s in INIT, not five
    ASSERT_TRUE(network.connect().ok());
    // A bootloader command block ("magic") and the answer the drive's bootloader gives to it.
    std::vector<uint8_t> const magic = {0x00, 0x08, 0x02, 0x00, 0x20, 0x85, 0x00, 0x00};
    std::vector<uint8_t> const okay = {0x00, 0x08, 0x02, 0x00, 0xA0, 0x85, 0x00, 0x04, 'O', 'K', 'A', 'Y'};
    struct Case {
        ec_state state;
        StatusCode code;  // Success: the answer block comes back
        const char* message;
    };
    // The runtime does not look at the slave's state and lets the drive decide: outside BOOT its FoE
    // refuses the command file at once; in INIT the mailbox is closed and the request goes unanswered
    // until the write's time budget has run out.
    const Case cases[] = {
        {EC_STATE_BOOT, StatusCode::Success, ""},
        {EC_STATE_PRE_OP, StatusCode::ProtocolError, "Uploading the file in.cmd to slave 1 failed."},
        {EC_STATE_INIT, StatusCode::TimeoutError, "Uploading the file in.cmd to slave 1 failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(EtherCATNetwork::castStateToStr(c.state, true));
        rt::Status status = network.setNetworkToState(c.state);
        ASSERT_TRUE(status.ok()) << status.message;
        std::vector<uint8_t> data = magic;
        status = network.transactFile(data, 1, "in.cmd", "out.cmd");
        EXPECT_EQ(status.code, c.code) << status.message;
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(data, status.ok() ? okay : magic);
        EXPECT_TRUE(network.connected());
    }
    // In BOOT only the bootloader's files exist: another file is refused by the drive, not by the runtime.
    ASSERT_TRUE(network.setNetworkToState(EC_STATE_BOOT).ok());
    std::vector<uint8_t> data = magic;
    rt::Status const status = network.transactFile(data, 1, "test.bin", "out.cmd");
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.message, "Uploading the file test.bin to slave 1 failed.");
    EXPECT_EQ(data, magic);
}

TEST_F(NetworkOnSegment, ARestartedDriveReturnsToTheNetworksStateWhileAnotherStaysConnected) {
    SimulatedSegment segment("drive,drive", {"--reboot-time", "0.3"});
    EtherCATNetwork network(segment.interfaceName());
    ASSERT_TRUE(network.connect().ok());
    ASSERT_TRUE(network.setNetworkToState(EC_STATE_PRE_OP).ok());
    controlOf(segment, R"({"op": "reboot", "slave": 1})");
    uint64_t value = 0;
    rt::Status status = network.restoreSlaveToNetworkState(1);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(slaveState(segment, 1, "state"), "2");
    EXPECT_EQ(slaveState(segment, 1, "power_ons"), "2") << "the drive did restart";
    status = network.readNumber(value, 1, 0x1018, 1);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(value, 985u);
    EXPECT_TRUE(network.readNumber(value, 2, 0x1018, 1).ok()) << "the other drive stayed connected";
}

TEST_F(NetworkOnSegment, ASlaveThatRefusesOpFailsTheChangeAndTheNetworkFallsBackToInit) {
    SimulatedSegment segment("drive,io");
    EtherCATNetwork network(segment.interfaceName());
    ASSERT_TRUE(network.setChangeNetworkStateAttempts(2).ok());
    ASSERT_TRUE(network.connect().ok());
    ASSERT_TRUE(network.setNetworkToState(EC_STATE_SAFE_OP).ok());
    // The drive refuses every OP request and stays in SAFE-OP with its error indicator set.
    controlOf(segment, R"({"op": "fault", "slave": 1, "name": "refuse_state", "index": 8, "arg": 17})");
    rt::Status const status = network.setNetworkToState(EC_STATE_OPERATIONAL);
    EXPECT_EQ(status.code, StatusCode::TimeoutError);
    EXPECT_EQ(status.message, "Not all slaves reached OPERATIONAL state.");
    EXPECT_EQ(network.getOperationalState(), EC_STATE_NONE);
    // The fall-back acknowledges the error, so even the refusing slave reaches INIT; the connection stays.
    EXPECT_EQ(slaveState(segment, 1, "state"), "1");
    EXPECT_EQ(slaveState(segment, 2, "state"), "1");
    EXPECT_TRUE(network.connected());
    controlOf(segment, R"({"op": "clear", "slave": 1, "name": "refuse_state"})");
    rt::Status const again = network.setNetworkToState(EC_STATE_OPERATIONAL);
    EXPECT_TRUE(again.ok()) << again.message;
}

// The operational thread's own maintenance while the test thread watches (also run under ThreadSanitizer).
TEST_F(NetworkOnSegment, ASlaveThatLeavesTheLineIsBroughtBackToOperational) {
    SimulatedSegment segment("drive,io");
    EtherCATNetwork network(segment.interfaceName());
    ASSERT_TRUE(network.connect().ok());
    ASSERT_TRUE(network.setNetworkToState(EC_STATE_OPERATIONAL).ok());
    controlOf(segment, R"({"op": "drop_out", "slave": 2, "seconds": 0.3})");
    ::usleep(100000);
    std::string state;
    for (int i = 0; i < 1500 && state != "8"; ++i) {  // 30 s at least: only against a hang
        ::usleep(20000);
        state = slaveState(segment, 2, "state");
    }
    EXPECT_EQ(state, "8") << "the operational thread brings a returning slave back";
    EXPECT_EQ(network.getOperationalState(), EC_STATE_OPERATIONAL);
}

// A slave that drops out of OP by itself (its watchdog after the master was held up, a fault of its own)
// keeps its working counters complete in SAFE-OP: the operational thread still finds it, by the slaves'
// states it reads now and then, acknowledges the error and brings it back, and the drive's outputs reach it
// again. Each case waits for what the segment reports (at most half a minute, a guard against a hang).
TEST_F(NetworkOnSegment, ASlaveThatDropsOutOfOpWithItsWorkingCountersWholeIsBroughtBack) {
    SimulatedSegment segment("drive,io");
    EtherCATNetwork network(segment.interfaceName());
    ASSERT_TRUE(network.connect().ok());
    ASSERT_TRUE(network.setNetworkToState(EC_STATE_OPERATIONAL).ok());
    auto const eventually = [](auto done) {
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            ::usleep(10000);
        }
        return true;
    };
    uint32_t written = 0x0A0B0C00;
    for (int const slave : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << "slave " << slave);
        std::string const acknowledges = slaveState(segment, slave, "acknowledges");
        controlOf(segment, R"({"op": "fall", "slave": )" + std::to_string(slave) + "}");
        EXPECT_TRUE(eventually([&] {
            return slaveState(segment, slave, "state") == "8" && slaveState(segment, slave, "error") == "false";
        })) << "state " << slaveState(segment, slave, "state") << " error " << slaveState(segment, slave, "error");
        EXPECT_NE(slaveState(segment, slave, "acknowledges"), acknowledges);
        EXPECT_EQ(network.getOperationalState(), EC_STATE_OPERATIONAL);
        ++written;
        ASSERT_TRUE(network.writeNumber(1, 0x2400, 0x20, written, 32).ok());
        std::string const hex = ecat_test::hex(ecat_test::le(written, 4));
        EXPECT_TRUE(eventually([&] {
            return jsonField(controlOf(segment, R"({"op": "process", "slave": 1})"), "outputs").find(hex) !=
                   std::string::npos;
        }));
    }
}

// Several threads on one network: the operational thread exchanging process data, SDO reads from one
// thread, output writes and input reads from another, and state changes from a third (also run under
// ThreadSanitizer by plugin_framework_sampler_tsan).
TEST_F(NetworkOnSegment, ThreadsShareTheNetworkWhileProcessDataRuns) {
    SimulatedSegment segment("drive,io");
    EtherCATNetwork network(segment.interfaceName());
    ASSERT_TRUE(network.connect().ok());
    ASSERT_TRUE(network.setNetworkToState(EC_STATE_OPERATIONAL).ok());
    // What is shown here is that the threads' operations all succeed with the right values, whatever their
    // order; how long one may wait for another is not (the lock time-outs have tests of their own). On the
    // fast test clock the default waits are a tenth of their time in real seconds, which a loaded machine
    // can outlast while a state change holds the network, so this test gives every wait a minute.
    ASSERT_TRUE(network.setSharedLockTimeout(60000).ok());
    ASSERT_TRUE(network.setExclusiveLockTimeout(60000).ok());
    ASSERT_TRUE(network.setReadTimeout(60000).ok());
    ASSERT_TRUE(network.setWriteTimeout(60000).ok());

    std::atomic<bool> changing{true};
    std::atomic<int> readFailures{0};
    std::atomic<int> reads{0};
    std::string firstReadFailure;  // the reader's own; read after it is joined
    std::thread reader([&] {
        for (int i = 0; i < 400 && (changing || i < 40); ++i) {
            uint64_t value = 0;
            rt::Status const status = network.readNumber(value, 1, 0x1018, 1);
            if (!status.ok() || value != 985u) {
                if (readFailures++ == 0)
                    firstReadFailure = std::to_string(static_cast<int>(status.code)) + "/" +
                                       std::to_string(status.exErrorCode) + " " + status.message + " value " +
                                       std::to_string(value);
            }
            ++reads;
        }
    });
    std::atomic<int> writeFailures{0};
    std::thread writer([&] {
        for (uint32_t i = 1; i <= 100; ++i) {
            if (!network.writeNumber(1, 0x2400, 0x20, 0x1000 + i, 32).ok()) ++writeFailures;
            uint64_t in = 0;
            (void)network.getInValue(in, 1, 0x2500, 0x20);
            (void)network.getLastKnownDeviceState(0);
            std::string name;
            (void)network.querySlaveName(name, 2);
        }
    });
    // The thread is stopped and started again under the readers' feet.
    for (ec_state state : {EC_STATE_SAFE_OP, EC_STATE_OPERATIONAL, EC_STATE_SAFE_OP, EC_STATE_OPERATIONAL}) {
        rt::Status const status = network.setNetworkToState(state);
        EXPECT_TRUE(status.ok()) << status.message;
        EXPECT_EQ(network.getOperationalState(), state);
        ec_state read = EC_STATE_NONE;
        EXPECT_TRUE(network.readDeviceState(read, 2).ok());
    }
    changing = false;
    writer.join();
    reader.join();
    EXPECT_EQ(readFailures.load(), 0) << "of " << reads.load() << ", the first: " << firstReadFailure;
    EXPECT_EQ(writeFailures.load(), 0);
    // The last output value reaches the drive: within a few cycles, but the simulated drive is a process
    // of its own that a busy machine may leave waiting, so the bound is half a minute.
    std::string outputs;
    for (int i = 0; i < 3000 && outputs.find("64100000") == std::string::npos; ++i) {
        outputs = jsonField(controlOf(segment, R"({"op": "process", "slave": 1})"), "outputs");
        ::usleep(10000);
    }
    EXPECT_NE(outputs.find("64100000"), std::string::npos) << outputs;
    ASSERT_TRUE(network.disconnect().ok());
}

// Keeps the calling thread, and with it every thread and process it starts meanwhile, on the first
// `count` processors it may use; gives the thread its former set back at the end.
class ProcessorsPinned {
public:
    explicit ProcessorsPinned(int count) {
        ::sched_getaffinity(0, sizeof former, &former);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&set) < count; ++cpu)
            if (CPU_ISSET(cpu, &former)) CPU_SET(cpu, &set);
        pinned = CPU_COUNT(&set);
        applied = ::sched_setaffinity(0, sizeof set, &set) == 0;
    }
    ~ProcessorsPinned() { ::sched_setaffinity(0, sizeof former, &former); }
    ProcessorsPinned(const ProcessorsPinned&) = delete;
    ProcessorsPinned& operator=(const ProcessorsPinned&) = delete;

    cpu_set_t former;
    int pinned = 0;
    bool applied = false;
};

// The operational thread's cycles, counted as it hands its process data to the master.
std::atomic<long> processDataSends{0};
int countAndSendProcessData(ecx_context* context) {
    processDataSends.fetch_add(1, std::memory_order_relaxed);
    return rt::defaultMasterApi().sendProcessData(context);
}

// The operational thread runs at real-time priority and an application thread reads objects beside it.
// Sharing one processor, its pause between cycles must leave that processor to the reader and to the
// simulated segment (another process), and neither may wait for the other's answers behind the port.
TEST_F(NetworkOnSegment, ObjectReadsBesideTheOperationalThreadFinishOnOneProcessorAndOnTwo) {
    static rt::MasterApi counting = rt::defaultMasterApi();
    counting.sendProcessData = countAndSendProcessData;
    for (int processors : {1, 2}) {
        ProcessorsPinned pinned(processors);
        ASSERT_TRUE(pinned.applied);
        SCOPED_TRACE(std::to_string(pinned.pinned) + " processor(s)");
        SimulatedSegment segment("drive,io");
        EtherCATNetwork network(segment.interfaceName());
        network.setMasterApi(&counting);
        ASSERT_TRUE(network.connect().ok());
        ASSERT_TRUE(network.setNetworkToState(EC_STATE_OPERATIONAL).ok());
        ASSERT_TRUE(network.setReadTimeout(60000).ok());
        ASSERT_TRUE(network.setSharedLockTimeout(60000).ok());

        constexpr int READS = 200;
        std::atomic<int> done{0};
        std::atomic<int> failures{0};
        long const cyclesBefore = processDataSends.load();
        auto const start = std::chrono::steady_clock::now();
        std::thread reader([&] {
            for (int i = 0; i < READS; ++i) {
                uint64_t value = 0;
                if (!network.readNumber(value, 1, 0x1018, 1).ok() || value != 985u) ++failures;
                ++done;
            }
        });
        // The reads are bounded by their time-outs; this bounds the test more tightly than they would.
        for (int i = 0; i < 1200 && done.load() < READS; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(done.load(), READS) << "object reads still running after two minutes";
        reader.join();
        double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        long const cycles = processDataSends.load() - cyclesBefore;
        EXPECT_EQ(failures.load(), 0);
        EXPECT_GE(cycles, 10) << "the operational thread kept its cycle while the reads ran";
        EXPECT_EQ(network.getOperationalState(), EC_STATE_OPERATIONAL);
        std::printf("[ info ] %d processor(s): %d object reads in OP at %.0f a second, %.0f process-data cycles a "
                    "second beside them (fast test clock, shared machine)\n",
                    pinned.pinned, READS, READS / seconds, cycles / seconds);
        ASSERT_TRUE(network.disconnect().ok());
    }
}

}  // namespace
