// The USB bus of the maker's drives over a fixture sysfs / dev tree whose virtual COM ports lead to the
// simulated drive's pseudo-terminals: locations and ids, one bus per id, the scan of one, two and four
// drives, connections under the port's inter-process lock, ports that another process holds, the device
// table's handles, object access, a lost port, and a reboot after which the drive attaches under a new
// port name.

#include <gtest/gtest.h>

#include <thread>

#include "core/platform/host_services.hpp"
#include "modbus/src/ostrel_usb_vcp_locker.hpp"
#include "modbus/src/plugin/modbus_hardware_accessor.hpp"
#include "modbus/src/plugin/modbus_usb_hardware.hpp"
#include "modbus/tests/test_clock.hpp"
#include "modbus/tests/usb_drive_lab.hpp"
#include "common/inter_process_lock.hpp"
#include "common/tests/process_end_guard.hpp"
#include "plugin-framework/framework_clock.hpp"
#include "tests/support/stopped_by_end.hpp"

namespace crv::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The last string is the display name that getName() returns. A bus id that differs only there
// still counts as the same bus.
const BusHardwareId USB_BUS("USB BUS", "MODBUS VCP", "UsbRoot0", "UsbBusVcp", "USB Bus");
// Each simulated drive answers this object with 985, so reading that value is the proof used below
// that a handle reaches a drive.
const OdIndex VENDOR_ID(0x1018, 1);
const OdIndex NUMBER(0x2500, 1);
const OdIndex DOMAIN(0x2501, 0);

// Device ids carry the base location path as raw bytes, while the fixture hands it out as text.
// Expected paths go through here before they are compared or put into an id.
Bytes bytesOf(std::string const& text) { return Bytes(text.begin(), text.end()); }

// --- ids and the one bus per id ------------------------------------------------------------------------------

TEST(UsbBusIds, DecodesUsbLocations) {
    // Decoding works on the text alone, so the bus needs neither a fixture tree nor a connection
    // here.
    ModbusUsbHardware bus(USB_BUS);
    struct Case {
        std::string location;
        // Held in 64 bits so that the highest id, 4294967295, fits beside the -1 marker.
        int64_t value;  // -1: refused with the text
        std::string text;
    };
    for (Case const& c : {
             // The port goes into the upper 16 bits and the hub into the lower 16, both read as
             // decimal: 2 * 65536 + 1004 = 132076. The two parts may come in either order with
             // other text around them, as in the fourth case: port 4, hub 3, 262147. A port number
             // must be followed by something, so a bare "Port_#0002" has no port number, whereas
             // the hub number may end the text. 4294967298 is 2^32 + 2 and must be refused, not
             // wrapped round to port 2.
             Case{"Port_#0002.Hub_#1004", (2 << 16) | 1004, ""},
             Case{"Port_#65535.Hub_#65535", 4294967295LL, ""},
             Case{"xPort_#1.Hub_#2x", 65538, ""},
             Case{".Hub_#0003/Port_#0004/", 262147, ""},
             Case{"", -1, "Invalid location info. Port number prefix not found"},
             Case{"Port_#0002", -1, "Invalid location info. Port number not found"},
             Case{"Port_#.Hub_#1", -1, "Invalid location info. Port number not found"},
             Case{"Port_#70000.Hub_#1", -1, "Invalid location info. Invalid port number"},
             Case{"Port_#4294967298.Hub_#1", -1, "Invalid location info. Invalid port number"},
             Case{"Port_#99999999999999999999999.Hub_#1", -1, "Invalid location info. Invalid port number"},
             Case{"Port_#0002/Hub_#1", -1, "Invalid location info. Hub number prefix not found"},
             Case{"Port_#0002.Hub_#", -1, "Invalid location info. Hub number not found"},
             Case{"Port_#0002.Hub_#65536", -1, "Invalid location info. Invalid hub number"},
         }) {
        ResultInt const decoded = bus.decodeHubPortInfo(c.location);
        if (c.value >= 0) {
            EXPECT_FALSE(decoded.hasError()) << c.location << ": " << decoded.getError();
            // Both sides are cut to 32 bits because an id with port 32768 or higher has the top
            // bit set and may come back negative: 65535/65535 is 0xFFFFFFFF, which is -1 as a
            // signed number.
            EXPECT_EQ(static_cast<uint32_t>(decoded.getResult()), static_cast<uint32_t>(c.value)) << c.location;
        } else {
            EXPECT_EQ(decoded.getErrorCode(), CrvErrorCode::GeneralError) << c.location;
            EXPECT_EQ(decoded.getError(), c.text) << c.location;
            // A refusal also leaves the number at 0, so a caller that reads it anyway gets no
            // half-decoded location.
            EXPECT_EQ(decoded.getResult(), 0) << c.location;
        }
    }
    // On the first form of path the trailing "#USBMI(1)" is dropped. A sysfs path has no such part
    // and comes back whole, so it can serve as the base path unchanged.
    EXPECT_EQ(bus.getBaseLocationPath("A#USBMI(0)#USBMI(1)"), "A#USBMI(0)");
    EXPECT_EQ(bus.getBaseLocationPath("/sys/devices/usb1/1-2/1-2:1.0"), "/sys/devices/usb1/1-2/1-2:1.0");
}

// The factory must notice when the bus it gave out has been destroyed: the id is refused as long
// as the shared pointer lives and is on offer again after it goes.
TEST(UsbBusIds, TheFactoryOffersOneBusAndRefusesASecondWhileTheFirstExists) {
    ModbusUsbHardwareFactory factory;
    std::vector<BusHardwareId> const ids = factory.getHardwareIds();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(ids[0].equals(USB_BUS));
    EXPECT_EQ(ids[0].getName(), "USB Bus");

    std::shared_ptr<IBusHardware> first = factory.createBusHardware(ids[0]);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->getBusHardwareId().equals(USB_BUS));
    // Only the name differs: the same bus.
    EXPECT_EQ(factory.createBusHardware(BusHardwareId("USB BUS", "MODBUS VCP", "UsbRoot0", "UsbBusVcp", "other")),
              nullptr);
    // Opening an open bus and closing a closed one both succeed, so callers need not pair the
    // calls exactly.
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(first->openBus(BusHardwareOptions()).hasError());
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(first->closeBus().hasError());
    // This is the last reference, so the bus ends here and its id becomes free for the next call.
    first.reset();
    EXPECT_NE(factory.createBusHardware(ids[0]), nullptr);
}

TEST(UsbBusIds, WithoutAConnectionNothingReachesADrive) {
    ModbusUsbHardware bus(USB_BUS);
    // The descriptor names port 1 on hub 1004 but was never opened, so the calls must be refused
    // by the handle check before any port is looked up.
    DeviceDescriptor device(DeviceId(USB_BUS, (1 << 16) | 1004, ""));
    ResultInt const read = bus.readNumber(device, VENDOR_ID);
    EXPECT_EQ(read.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(read.getError(), "Invalid device handle");
    EXPECT_EQ(read.getResult(), 0);
    EXPECT_EQ(bus.writeBytes(device, {1}, DOMAIN).getErrorCode(), CrvErrorCode::InvalidArguments);
    ResultBootloaderCommandBlock const block = bus.sendBootloaderCmd(device, BootloaderCommandBlock(), 100);
    EXPECT_EQ(block.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_TRUE(block.getResult().getContent().empty());
    bus.closeDeviceConnection(device);  // nothing to close: no change
    EXPECT_EQ(device.busRecordHandle, 0u);

    // These two calls fail with GeneralError, not with the handle error: they answer the same
    // whether or not a device is connected.
    ResultString const state = bus.getDeviceState(device);
    EXPECT_EQ(state.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(state.getError(), "Not implemented yet");
    EXPECT_EQ(bus.setDeviceState(device, "x").getError(), "Not implemented yet");

    // A lost port is a time-out; every other result passes unchanged.
    ResultVoid const lost = ModbusUsbHardware::checkVcpResultForIoError(ResultInt(CrvErrorCode::BusUnavailable, 5, "gone"));
    // Only the code is exchanged. The extended code 5 and the text "gone" are carried over, so the
    // cause can still be read from a result that now says time-out.
    EXPECT_EQ(lost.getErrorCode(), CrvErrorCode::TimeoutError);
    EXPECT_EQ(lost.getExErrorCode(), 5u);
    EXPECT_EQ(lost.getError(), "gone");
    ResultVoid const protocol = ModbusUsbHardware::checkVcpResultForIoError(ResultInt(CrvErrorCode::ProtocolError, 7, "p"));
    EXPECT_EQ(protocol.getErrorCode(), CrvErrorCode::ProtocolError);
    EXPECT_EQ(protocol.getExErrorCode(), 7u);
}

// --- on simulated drives ---------------------------------------------------------------------------------------

class Reports : public CrvScanBusCallback {
public:
    // Records each report and answers with success, which lets the scan go on. The list of devices
    // is stored only as its size at that moment, which shows how the list grows from one find to
    // the next.
    ResultVoid callback(BusScanInfo info, std::vector<DeviceId> const& found, int32_t data) override {
        infos.push_back(info);
        if (info == BusScanInfo::Progress) progress.push_back(data);
        if (info == BusScanInfo::FoundDevice) foundAtReport.push_back(found.size());
        return ResultVoid();
    }
    std::vector<BusScanInfo> infos;
    std::vector<int32_t> progress;
    std::vector<size_t> foundAtReport;
};

class UsbBusOnDrives : public ::testing::Test {
protected:
    // The four drives start once and serve the whole suite, so their object values and request
    // counters carry over from test to test. Tests therefore compare counters with a value taken
    // just before, and a test that takes a drive away has to bring it back.
    static void SetUpTestSuite() {
        platform::registerHostServices();
        sim = std::make_unique<OlSim>(4, false, CORVANE_TESTS_DIR);
    }
    static void TearDownTestSuite() { sim.reset(); }
    // A fatal failure here makes GoogleTest skip the test body, so no test touches a simulator
    // that is null or not ready.
    void SetUp() override { ASSERT_TRUE(sim && sim->ready) << "the simulated drives did not start"; }

    // Builds the id that a scan would report for drive i: number, base location path and port
    // name. Tests can then connect without scanning first.
    static DeviceDescriptor descriptorOf(UsbDriveTree const& tree, size_t i) {
        return DeviceDescriptor(DeviceId(USB_BUS, UsbDriveTree::deviceNumber(i), "", bytesOf(tree.basePath(i)),
                                         tree.fixture.devPath(tree.ttys[i])));
    }
    // Whether another holder could take the port's lock file now.
    static bool lockFree(UsbDriveTree const& tree, size_t i) {
        // Asks for the lock under the name the locker derives from the same base path, so both
        // mean the same lock. It counts as taken when held by this very process too, which the
        // connection test relies on; ownLock() tells the two holders apart.
        InterProcessLock probe(nullptr);
        return probe.acquire(OstrelUsbVcpLocker::generateNamedMutexName(tree.basePath(i)).c_str(), 0) == 0;
    }

    static inline std::unique_ptr<OlSim> sim;
};

TEST_F(UsbBusOnDrives, ScanFindsOneTwoAndFourDrivesByTheirUsbLocation) {
    for (size_t drives : {1u, 2u, 4u}) {
        // The third argument adds one foreign adapter before and one after the drives, so the scan
        // meets drives + 2 ports.
        UsbDriveTree tree(*sim, drives, true);
        ModbusUsbHardware bus(USB_BUS);
        Reports reports;
        ResultDeviceIds const scanned = bus.scanDevices({}, &reports);
        ASSERT_FALSE(scanned.hasError()) << drives << ": " << scanned.getError();
        std::vector<DeviceId> const& found = scanned.getResult();
        ASSERT_EQ(found.size(), drives);
        for (size_t i = 0; i < drives; ++i) {
            EXPECT_TRUE(found[i].getBusHardwareId().equals(USB_BUS));
            EXPECT_EQ(found[i].getDeviceId(), UsbDriveTree::deviceNumber(i)) << drives << "/" << i;
            // The path and the port name are what a later connection works with: the path
            // identifies the drive and the port name says where it is now.
            EXPECT_EQ(found[i].getExtraId(), bytesOf(tree.basePath(i)));
            EXPECT_EQ(found[i].getExtraStringId(), tree.fixture.devPath(tree.ttys[i]));
            EXPECT_EQ(found[i].getDescription(), "Corvane SimDrive");
        }
        // The adapters of another product in front and behind: skipped, but counted in the progress.
        std::vector<int32_t> expected;
        // Integer division rounds down: one drive makes three ports and the reports 33, 66, 100;
        // four drives make six ports and 16, 33, 50, 66, 83, 100.
        for (size_t port = 1; port <= drives + 2; ++port) expected.push_back(static_cast<int32_t>(port * 100 / (drives + 2)));
        EXPECT_EQ(reports.progress, expected);
        EXPECT_EQ(reports.infos.front(), BusScanInfo::Start);
        EXPECT_EQ(reports.infos.back(), BusScanInfo::Finished);
        EXPECT_EQ(reports.foundAtReport.size(), drives);
        // The probes took no lock that stays.
        for (size_t i = 0; i < drives; ++i) EXPECT_TRUE(lockFree(tree, i));
    }
}

// The application stops the scan at a progress report, whatever code it answers with: the scan says it was
// aborted and keeps the drive it had found.
TEST_F(UsbBusOnDrives, AScanRefusedAtAProgressReportIsAbortedAndKeepsWhatItFound) {
    // Lets the first progress report pass and refuses the second with the given code. Everything
    // else is recorded as in the base class.
    class RefuseSecondProgress : public Reports {
    public:
        explicit RefuseSecondProgress(CrvErrorCode code) : code(code) {}
        ResultVoid callback(BusScanInfo info, std::vector<DeviceId> const& found, int32_t data) override {
            // The recording comes first, so progress already contains the current report when its
            // size is compared with 2.
            Reports::callback(info, found, data);
            if (info == BusScanInfo::Progress && progress.size() == 2) return ResultVoid(code, "stop here");
            return ResultVoid();
        }
        CrvErrorCode code;
    };
    UsbDriveTree tree(*sim, 2, true);
    // One code already means an abort and the other is a plain failure. Both must lead to the same
    // result, so the callback's own code and text do not show through.
    for (CrvErrorCode code : {CrvErrorCode::OperationAborted, CrvErrorCode::GeneralError}) {
        ModbusUsbHardware bus(USB_BUS);
        RefuseSecondProgress reports(code);
        ResultDeviceIds const scanned = bus.scanDevices({}, &reports);
        EXPECT_EQ(scanned.getErrorCode(), CrvErrorCode::OperationAborted) << static_cast<int>(code);
        EXPECT_EQ(scanned.getError(), "The operation has been aborted by a request from the application.");
        // Port 1 is the foreign adapter and port 2 the first drive. The second progress report
        // comes after port 2 was probed, so exactly one drive is kept, and it travels in the
        // result beside the error.
        ASSERT_EQ(scanned.getResult().size(), 1u) << static_cast<int>(code);
        EXPECT_EQ(scanned.getResult()[0].getDeviceId(), UsbDriveTree::deviceNumber(0));
        EXPECT_EQ(reports.progress.size(), 2u);
    }
}

TEST_F(UsbBusOnDrives, NoPortsNoReports) {
    UsbFixture empty;
    ModbusUsbHardware bus(USB_BUS);
    Reports reports;
    ResultDeviceIds const scanned = bus.scanDevices({}, &reports);
    // Finding no ports is a success with an empty list, not an error, and there is no port for
    // which progress could be reported.
    EXPECT_FALSE(scanned.hasError());
    EXPECT_TRUE(scanned.getResult().empty());
    EXPECT_TRUE(reports.progress.empty());
}

TEST_F(UsbBusOnDrives, AConnectionHoldsThePortLockAndReachesTheDrivesObjects) {
    UsbDriveTree tree(*sim, 2);
    ModbusUsbHardware bus(USB_BUS);
    DeviceDescriptor first = descriptorOf(tree, 0);
    DeviceDescriptor second = descriptorOf(tree, 1);
    // A stale port name is refreshed from the rescan, which finds the drive by its base location path.
    first.id = DeviceId(USB_BUS, first.id.getDeviceId(), "", first.id.getExtraId(), "/dev/ttyACM77");
    // connectDevice() updates the descriptor in place: the port name is corrected and the handle
    // is filled in. The caller must go on with this same object.
    ASSERT_FALSE(bus.connectDevice(first).hasError());
    EXPECT_EQ(first.id.getExtraStringId(), tree.fixture.devPath(tree.ttys[0]));
    EXPECT_FALSE(lockFree(tree, 0));
    EXPECT_TRUE(OstrelUsbVcpLocker::ownLock(tree.basePath(0)));

    // The second connection's rescan leaves the first drive's port alone (it is held here).
    std::vector<long long> const before = sim->requestCounts();
    ResultVoid const connected = bus.connectDevice(second);
    ASSERT_FALSE(connected.hasError()) << connected.getError();
    // The counter counts requests that reached drive 0. It stands still although connecting the
    // second drive scans the ports again, so an open connection is not disturbed by a probe.
    EXPECT_EQ(sim->requestCounts()[0], before[0]);
    // The low 16 bits are the entry in the device table, and two open connections must never share
    // one.
    EXPECT_NE(first.busRecordHandle & 0xFFFF, second.busRecordHandle & 0xFFFF);

    EXPECT_EQ(bus.readNumber(first, VENDOR_ID).getResult(), 985);
    // The same object gets a different value on each drive and both are written before either is
    // read. A handle that led to the wrong drive would show up as a swapped or overwritten value.
    ASSERT_FALSE(bus.writeNumber(first, 0x11, NUMBER, 8).hasError());
    ASSERT_FALSE(bus.writeNumber(second, 0x22, NUMBER, 8).hasError());
    EXPECT_EQ(bus.readNumber(first, NUMBER).getResult(), 0x11);
    EXPECT_EQ(bus.readNumber(second, NUMBER).getResult(), 0x22);
    Bytes const data(700, 0x5A);
    ASSERT_FALSE(bus.writeBytes(second, data, DOMAIN).hasError());
    EXPECT_EQ(bus.readBytes(second, DOMAIN).getResult(), data);
    EXPECT_EQ(bus.readString(first, OdIndex(0x1008, 0)).getResult(), "Corvane SimDrive");

    // A handle of a closed connection is refused, and the port is free again.
    DeviceDescriptor const stale = first;
    // Disconnecting clears the handle and gives up the port lock. The copy taken before keeps its
    // old, non-zero handle, so its refusal below comes from the table and not from a plain check
    // for zero.
    ASSERT_FALSE(bus.disconnectDevice(first).hasError());
    EXPECT_EQ(first.busRecordHandle, 0u);
    EXPECT_EQ(bus.readNumber(stale, VENDOR_ID).getError(), "Invalid device handle");
    EXPECT_TRUE(lockFree(tree, 0));
    EXPECT_FALSE(OstrelUsbVcpLocker::ownLock(tree.basePath(0)));
    ASSERT_FALSE(bus.disconnectDevice(second).hasError());
    EXPECT_TRUE(lockFree(tree, 1));
}

// A handle is the generation shifted left by 16 plus the entry. Because closing raises the entry's
// generation, an old copy of a handle can't reach the connection that later uses the same entry.
TEST_F(UsbBusOnDrives, HandlesCarryTheEntryAndAGenerationThatMovesOnWithEachClose) {
    UsbDriveTree tree(*sim, 2);
    ModbusUsbHardware bus(USB_BUS);
    DeviceDescriptor first = descriptorOf(tree, 0);
    DeviceDescriptor second = descriptorOf(tree, 1);
    // Opened directly, without connectDevice(), so that only the table is exercised and not the
    // port lock.
    ASSERT_FALSE(bus.openDeviceConnection(first).hasError());
    EXPECT_EQ(first.busRecordHandle, 0x10000u);
    ASSERT_FALSE(bus.openDeviceConnection(second).hasError());
    EXPECT_EQ(second.busRecordHandle, 0x10001u);
    DeviceDescriptor const stale = first;
    bus.closeDeviceConnection(first);
    EXPECT_EQ(first.busRecordHandle, 0u);
    ASSERT_FALSE(bus.openDeviceConnection(first).hasError());
    // Entry 0 is used again, now in generation 2: (2 << 16) + 0. The stale copy still says 0x10000
    // and is refused.
    EXPECT_EQ(first.busRecordHandle, 0x20000u);
    EXPECT_EQ(bus.readNumber(stale, VENDOR_ID).getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(bus.readNumber(first, VENDOR_ID).getResult(), 985);
    bus.closeDeviceConnection(first);
    bus.closeDeviceConnection(second);

    // A device whose location has no port: refused, and no entry is taken.
    DeviceDescriptor nowhere(DeviceId(USB_BUS, (9 << 16) | 1004, ""));
    ResultVoid const refused = bus.openDeviceConnection(nowhere);
    EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(refused.getError(), "Unable to connect to device");
    ASSERT_FALSE(bus.openDeviceConnection(second).hasError());
    // Entry 0 was closed twice and is in generation 3, entry 1 only once. The second drive gets
    // 0x30000, so the lowest free entry is used whichever drive had it before, generations count
    // per entry, and the refused open in between took nothing.
    EXPECT_EQ(second.busRecordHandle, 0x30000u);
    bus.closeDeviceConnection(second);
}

TEST_F(UsbBusOnDrives, APortThatAnotherProcessHoldsIsNeitherProbedNorConnected) {
    UsbDriveTree tree(*sim, 2);
    ModbusUsbHardware bus(USB_BUS);
    // The lock must be held before the scan starts, and the check of held makes sure that the
    // refusals below really come from it.
    auto holder = std::make_unique<LockHolder>(tree.lockFile(0));
    ASSERT_TRUE(holder->held);

    std::vector<long long> const before = sim->requestCounts();
    Reports reports;
    ResultDeviceIds const scanned = bus.scanDevices({}, &reports);
    ASSERT_FALSE(scanned.hasError()) << scanned.getError();
    ASSERT_EQ(scanned.getResult().size(), 1u);
    EXPECT_EQ(scanned.getResult()[0].getDeviceId(), UsbDriveTree::deviceNumber(1));
    // No foreign adapters here, so two ports give 50 and 100. The busy port is left out of the
    // result but still moves the progress on.
    EXPECT_EQ(reports.progress, (std::vector<int32_t>{50, 100}));
    EXPECT_EQ(sim->requestCounts()[0], before[0]) << "the busy port was probed";

    DeviceDescriptor busy = descriptorOf(tree, 0);
    ResultVoid const refused = bus.connectDevice(busy);
    EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(refused.getError(), "Unable to lock VCP device (maybe locked by another instance)");
    // The refused descriptor stays disconnected and can be used again as it is, which the second
    // attempt below does.
    EXPECT_EQ(busy.stateInfo.connectionState, DeviceConnectionStateInfo::Disconnected);
    EXPECT_EQ(sim->requestCounts()[0], before[0]);

    // Once the other process lets go, the drive is found and connected at once.
    holder->release();
    ResultVoid const connected = bus.connectDevice(busy);
    ASSERT_FALSE(connected.hasError()) << connected.getError();
    EXPECT_EQ(bus.readNumber(busy, VENDOR_ID).getResult(), 985);
    ASSERT_FALSE(bus.disconnectDevice(busy).hasError());
}

// A bus whose connections fail once the port is locked (the probes of its scans still work).
class FailingAfterTheLock : public ModbusUsbHardware {
public:
    using ModbusUsbHardware::ModbusUsbHardware;
    // Tells the two callers apart by the lock: a connection opens the device after taking it, a
    // scan's probe without it. Probes go on to the real method, so the rescan still finds the
    // drive and the failure strikes only at the last step.
    ResultVoid openDeviceConnection(DeviceDescriptor& device) override {
        const auto& extra = device.id.getExtraId();
        if (OstrelUsbVcpLocker::ownLock(std::string(extra.begin(), extra.end())))
            return ResultVoid(CrvErrorCode::GeneralError, "Unable to connect to device");
        return ModbusUsbHardware::openDeviceConnection(device);
    }
};

TEST_F(UsbBusOnDrives, AConnectionThatFailsAfterTheLockLeavesThePortFree) {
    UsbDriveTree tree(*sim, 1);
    FailingAfterTheLock bus(USB_BUS);
    DeviceDescriptor device = descriptorOf(tree, 0);
    // The text shows that the failure came from the override and not from the lock.
    // connectDevice() must then give the lock back itself, as the caller holds no connection to
    // close.
    EXPECT_EQ(bus.connectDevice(device).getError(), "Unable to connect to device");
    EXPECT_FALSE(OstrelUsbVcpLocker::ownLock(tree.basePath(0)));
    EXPECT_TRUE(lockFree(tree, 0));
}

TEST_F(UsbBusOnDrives, ALostPortAnswersAsATimeOutAndTheConnectionStays) {
    UsbDriveTree tree(*sim, 4);
    ModbusUsbHardware bus(USB_BUS);
    DeviceDescriptor device = descriptorOf(tree, 3);
    ASSERT_FALSE(bus.connectDevice(device).hasError());
    SimControl(sim->control).request("{\"op\": \"unplug\", \"ol\": 3}");
    std::error_code ignored;
    // With an error code the call does not throw if the entry is already gone.
    std::filesystem::remove(tree.fixture.root / "dev" / tree.ttys[3], ignored);  // the port has gone
    ResultInt const lost = bus.readNumber(device, VENDOR_ID);
    EXPECT_EQ(lost.getErrorCode(), CrvErrorCode::TimeoutError) << lost.getError();
    EXPECT_EQ(lost.getResult(), 0);
    // The time-out does not end the connection: the handle stays valid and the port stays locked,
    // so the caller still has to disconnect, and that succeeds without the port.
    EXPECT_NE(device.busRecordHandle, 0u);
    EXPECT_FALSE(lockFree(tree, 3));
    ASSERT_FALSE(bus.disconnectDevice(device).hasError());
    EXPECT_TRUE(lockFree(tree, 3));
    // The simulator is shared by the suite, so the drive is put back and its new terminal awaited
    // before a later test can ask for four drives.
    SimControl(sim->control).request("{\"op\": \"replug\", \"ol\": 3}");
    EXPECT_FALSE(sim->awaitPath(3, 10000).empty());
}

// The wait for a rebooting drive to leave the USB bus and come back (the reboot time + 8.5 s) is whole
// while the process goes on; the end of the process stops it at once when it had begun, and at the end of
// the step it began in otherwise, instead of answering Success.
TEST(UsbBusReboot, TheEndOfTheProcessStopsTheWaitForTheDrive) {
    // The wait depends only on the reboot time passed in, so no drive and no connection are
    // needed.
    ModbusUsbHardware bus(USB_BUS);
    {
        SleepRecorder clock;
        ResultVoid const waited = bus.onReboot(500);
        EXPECT_FALSE(waited.hasError()) << waited.getError();
        // 500 ms + 8500 ms = 9000 ms, taken as one sleep.
        EXPECT_EQ(clock.sleptMs, (std::vector<uint64_t>{9000}));
    }
    for (size_t endAtSleep : {size_t{0}, size_t{1}}) {  // 0: the end began before the wait
        SleepRecorder clock;
        ProcessEndGuard end;
        if (endAtSleep == 0) end.begin();
        clock.atSleep = endAtSleep;
        // Begins the end of the process from inside the first sleep, which is the case of a wait
        // already under way.
        clock.step = [&] { end.begin(); };
        EXPECT_TRUE(test_support::stoppedByTheEnd([&] { return bus.onReboot(500); })) << endAtSleep;
        // The number of recorded sleeps equals the case: none if the end had begun before the
        // wait, and one, with no further sleep after it, if the end came during the first.
        EXPECT_EQ(clock.sleptMs.size(), endAtSleep) << endAtSleep;
    }
}

TEST(UsbBusReboot, TheDriveComesBackUnderANewPortNameAndIsConnectedAgain) {
    platform::registerHostServices();
    // Uses a simulator of its own, so the reboot and the changed port name don't affect the drives
    // that the suite above shares.
    OlSim sim(1, true, CORVANE_TESTS_DIR);
    ASSERT_TRUE(sim.ready);
    UsbDriveTree tree(sim, 1);
    FastClock fast;
    setFrameworkClock(&fast);
    ModbusUsbHardware bus(USB_BUS);
    DeviceDescriptor device(DeviceId(USB_BUS, UsbDriveTree::deviceNumber(0), "", bytesOf(tree.basePath(0)),
                                     tree.fixture.devPath("ttyACM0")));
    ASSERT_FALSE(bus.connectDevice(device).hasError());

    // The re-enumerated drive's port gets the next free name.
    DeviceManager udev(sim, tree);
    // The new name has to be set before the reboot starts, because rebootDevice() returns only
    // after the drive is back and connected.
    udev.renameNext(0, "ttyACM1");
    ResultVoid const rebooted = bus.rebootDevice(device);
    setFrameworkClock(nullptr);
    ASSERT_FALSE(rebooted.hasError()) << rebooted.getError();
    // Of the three parts of the id only the port name changes. The base path and the device number
    // stay as they were, and so the drive is recognised under its new name.
    EXPECT_EQ(device.id.getExtraStringId(), tree.fixture.devPath("ttyACM1"));
    EXPECT_EQ(device.id.getExtraId(), bytesOf(tree.basePath(0)));
    EXPECT_EQ(device.id.getDeviceId(), UsbDriveTree::deviceNumber(0));
    EXPECT_EQ(bus.readNumber(device, VENDOR_ID).getResult(), 985);
    // The lock goes by the base location path, not by the port name, so the same lock covers the
    // drive after the change.
    EXPECT_TRUE(OstrelUsbVcpLocker::ownLock(tree.basePath(0)));
    ASSERT_FALSE(bus.disconnectDevice(device).hasError());
    EXPECT_FALSE(OstrelUsbVcpLocker::ownLock(tree.basePath(0)));
}

}  // namespace
}  // namespace crv::test
