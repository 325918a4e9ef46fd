// Bus hardware through the accessor: open counts, options, closing (with the devices on the bus), bus state
// and scans, each reaching the fake plug-in.

#include "core/tests/core_test_fixture.hpp"

namespace crv::test {
namespace {

// The tests share the fixture's core, its fake plug-in and one bus that is already open once; a
// test that needs a closed bus has to close it first.
class AccessorBusTest : public CoreFixture {};

// Taking the map by value lets the call sites pass a braced list of key and value pairs directly.
BusHardwareOptions options(std::map<std::string, std::string> values) {
    return BusHardwareOptions(values);
}

TEST_F(AccessorBusTest, ASecondOpenWithTheSameOptionsOnlyCountsAndEachCloseCountsDown) {
    // The fixture opened the bus once without options.
    EXPECT_FALSE(core->openBusHardwareWithProtocol(bus, BusHardwareOptions()).hasError());
    // Two opens succeeded, yet the plug-in saw one, the fixture's own. The second open only raised
    // the core's count from 1 to 2.
    EXPECT_EQ(fake->count("openBusHardware"), 1u);

    // The count goes from 2 to 1, so the bus stays open and the plug-in is not called.
    EXPECT_FALSE(core->closeBusHardware(bus).hasError());
    EXPECT_TRUE(core->isBusHardwareOpen(bus));
    EXPECT_EQ(fake->count("closeBusHardware"), 0u);

    // The count goes from 1 to 0, and this close is the one that reaches the plug-in.
    EXPECT_FALSE(core->closeBusHardware(bus).hasError());
    EXPECT_FALSE(core->isBusHardwareOpen(bus));
    EXPECT_EQ(fake->count("closeBusHardware"), 1u);

    // With nothing left to count down, a further close is an error rather than a silent success.
    ResultVoid again = core->closeBusHardware(bus);
    EXPECT_EQ(again.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(again.getError(), "Given bus hardware id " + bus.toString() + " is not available.");
}

TEST_F(AccessorBusTest, OpeningWithOtherOptionsFailsAndKeepsTheFirstOpen) {
    // The fixture's open had no options. While it counts, the open with options below would be
    // refused as different.
    ASSERT_FALSE(core->closeBusHardware(bus).hasError());
    const auto first = options({{"baud rate", "115200"}, {"parity", "none"}});
    ASSERT_FALSE(core->openBusHardwareWithProtocol(bus, first).hasError());
    EXPECT_EQ(fake->lastOptions.getOptions(), first.getOptions());

    // The three sets differ in one way each: a key missing, a key too many, and the same keys with
    // another value. The comparison therefore has to cover the whole map in both directions.
    const BusHardwareOptions others[] = {
        options({{"baud rate", "115200"}}),
        options({{"baud rate", "115200"}, {"parity", "none"}, {"stop bits", "1"}}),
        options({{"baud rate", "19200"}, {"parity", "none"}}),
    };
    for (const auto& other : others) {
        ResultVoid refused = core->openBusHardwareWithProtocol(bus, other);
        EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::GeneralError);
        EXPECT_EQ(refused.getError(), "BUS already open with different options. Current options: " +
                                          first.toString() + ", given options: " + other.toString());
    }
    // Still open once: one close ends it.
    EXPECT_FALSE(core->closeBusHardware(bus).hasError());
    // Had one of the three refused opens raised the count, the single close above would have left
    // the bus open.
    EXPECT_FALSE(core->isBusHardwareOpen(bus));
}

TEST_F(AccessorBusTest, IdsThatDifferOnlyInTheReadableNameAddressTheSameBus) {
    // Opening under the renamed id must find the existing entry and raise its count, which shows
    // in the plug-in still having seen one open.
    BusHardwareId renamed("Fake Bus", "FAKE PROTOCOL", "libcorvanem_fake.so", "another name");
    EXPECT_TRUE(core->isBusHardwareOpen(renamed));
    EXPECT_FALSE(core->openBusHardwareWithProtocol(renamed, BusHardwareOptions()).hasError());
    EXPECT_EQ(fake->count("openBusHardware"), 1u);
    // The protocol name is compared with case: "fake protocol" is not "FAKE PROTOCOL", so this id
    // addresses no open bus.
    BusHardwareId otherCase("Fake Bus", "fake protocol", "libcorvanem_fake.so", "fake bus");
    EXPECT_FALSE(core->isBusHardwareOpen(otherCase));
}

TEST_F(AccessorBusTest, AnIdThatNoPluginOffersIsNotOpened) {
    // The third field matches no plug-in, so there is nothing to open the bus with, and the
    // refused open leaves no entry behind.
    BusHardwareId unknown("Fake Bus", "FAKE PROTOCOL", "nowhere", "x");
    ResultVoid opened = core->openBusHardwareWithProtocol(unknown, BusHardwareOptions());
    EXPECT_EQ(opened.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(opened.getError(), "The plug-in management failed to load all necessary classes.");
    EXPECT_FALSE(core->isBusHardwareOpen(unknown));
}

TEST_F(AccessorBusTest, APluginFailureToOpenIsPassedOnAndNothingIsRecorded) {
    ASSERT_FALSE(core->closeBusHardware(bus).hasError());
    // The open must be the first one for the bus, since a counted second open would not reach the
    // plug-in and would miss the scripted failure. Code, extended code and text must all arrive
    // unchanged.
    failWith("openBusHardware", CrvErrorCode::AccessDenied, 13, "Permission denied");
    ResultVoid opened = core->openBusHardwareWithProtocol(bus, BusHardwareOptions());
    EXPECT_EQ(opened.getErrorCode(), CrvErrorCode::AccessDenied);
    EXPECT_EQ(opened.getExErrorCode(), 13u);
    EXPECT_EQ(opened.getError(), "Permission denied");
    EXPECT_FALSE(core->isBusHardwareOpen(bus));
}

TEST_F(AccessorBusTest, AFailedCloseStillClosesTheBusInTheCore) {
    // The count is 1, so this close reaches the plug-in. The caller gets the plug-in's error, but
    // the core drops its entry all the same, and a new open starts afresh.
    failWith("closeBusHardware", CrvErrorCode::CommunicationError, 5, "port vanished");
    ResultVoid closed = core->closeBusHardware(bus);
    EXPECT_EQ(closed.getErrorCode(), CrvErrorCode::CommunicationError);
    EXPECT_EQ(closed.getExErrorCode(), 5u);
    EXPECT_EQ(closed.getError(), "port vanished");
    EXPECT_FALSE(core->isBusHardwareOpen(bus));
    fake->reset();
    EXPECT_FALSE(core->openBusHardwareWithProtocol(bus, BusHardwareOptions()).hasError());
}

TEST_F(AccessorBusTest, EveryCloseRemovesTheDevicesOfTheBusAlsoWhenItStaysOpen) {
    ASSERT_FALSE(core->openBusHardwareWithProtocol(bus, BusHardwareOptions()).hasError());  // count 2
    // One device is connected and the other only added, so that the counts below can tell
    // disconnecting from forgetting.
    DeviceHandle connected = addDevice(1);
    DeviceHandle added = addDevice(2, false);
    // Clearing the record here makes the counts below those of the close alone.
    fake->reset();

    ASSERT_FALSE(core->closeBusHardware(bus).hasError());
    EXPECT_TRUE(core->isBusHardwareOpen(bus));
    EXPECT_TRUE(core->getDeviceIds().getResult().empty());
    // Both handles must be dead although the bus is still open: its count only went from 2 to 1.
    for (DeviceHandle handle : {connected, added}) {
        ResultInt read = core->getDeviceVendorId(handle);
        EXPECT_EQ(read.getErrorCode(), CrvErrorCode::InvalidArguments);
        EXPECT_EQ(read.getError(), "Invalid device handle");
    }
    // The plug-in disconnected the connected device and forgot both.
    EXPECT_EQ(fake->count("disconnectDevice"), 1u);
    EXPECT_EQ(fake->count("removeDevice"), 2u);
    EXPECT_TRUE(fake->devices.empty());
    EXPECT_EQ(fake->count("closeBusHardware"), 0u);
}

TEST_F(AccessorBusTest, BusStateGoesToThePluginOfAnOpenBusOnly) {
    ASSERT_FALSE(core->setBusState(bus, "OPERATIONAL").hasError());
    EXPECT_EQ(fake->lastState, "OPERATIONAL");
    failWith("setBusState", CrvErrorCode::InvalidArguments, 0, "Unknown state");
    EXPECT_EQ(core->setBusState(bus, "NOPE").getError(), "Unknown state");

    ASSERT_FALSE(core->closeBusHardware(bus).hasError());
    // The text equals that of closing a bus that is not open, but the code is InvalidOperation
    // here and GeneralError there.
    ResultVoid closed = core->setBusState(bus, "OPERATIONAL");
    EXPECT_EQ(closed.getErrorCode(), CrvErrorCode::InvalidOperation);
    EXPECT_EQ(closed.getError(), "Given bus hardware id " + bus.toString() + " is not available.");
}

// Keeps what a scan reports; answers an error at one report when asked to.
class ScanRecorder : public CrvScanBusCallback {
public:
    // Without an argument the recorder only records and never aborts.
    explicit ScanRecorder(std::optional<BusScanInfo> abortAt = std::nullopt) : abortAt(abortAt) {}
    ResultVoid callback(BusScanInfo info, const std::vector<DeviceId>& found, int32_t data) override {
        reports.push_back(info);
        sizes.push_back(found.size());
        // Calling back() on an empty vector is undefined, so a report without devices keeps the
        // previous value.
        if (!found.empty()) {
            lastFound = found.back();
        }
        (void)data;
        // The report is stored before this check, so the report that aborted the scan is the last
        // one in the list.
        if (abortAt && *abortAt == info) {
            return ResultVoid(CrvErrorCode::OperationAborted, 9, "Scan aborted by the user");
        }
        return ResultVoid();
    }
    std::optional<BusScanInfo> abortAt;
    std::vector<BusScanInfo> reports;
    // Grows in step with the reports: entry i is the number of devices handed over with report i.
    std::vector<size_t> sizes;
    DeviceId lastFound;
};

TEST_F(AccessorBusTest, AScanReportsThroughTheCallbackAndAddsNothing) {
    {
        // The lock ends with the block, so the test does not hold it while the core calls into the
        // fake.
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->scanDevices = {DeviceId(bus, 1, "one"), DeviceId(bus, 2, "two")};
    }
    ScanRecorder recorder;
    ResultDeviceIds found = core->scanDevices(bus, &recorder);
    ASSERT_FALSE(found.hasError());
    ASSERT_EQ(found.getResult().size(), 2u);
    EXPECT_EQ(recorder.reports.front(), BusScanInfo::Start);
    EXPECT_EQ(recorder.reports.back(), BusScanInfo::Finished);
    // The Finished report carries the complete list, here both devices.
    EXPECT_EQ(recorder.sizes.back(), 2u);
    // A scan only yields ids; a device enters the core's table through addDevice.
    EXPECT_TRUE(core->getDeviceIds().getResult().empty());

    // Without a callback the scan runs to its end.
    EXPECT_EQ(core->scanDevices(bus, nullptr).getResult().size(), 2u);
}

TEST_F(AccessorBusTest, ACallbackErrorEndsTheScanWithThatError) {
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->scanDevices = {DeviceId(bus, 1, "one"), DeviceId(bus, 2, "two")};
    }
    // Start aborts before a device is reported, FoundDevice at the first one. In both cases the
    // result list is empty, so devices found before the abort are not handed out.
    for (BusScanInfo abortAt : {BusScanInfo::Start, BusScanInfo::FoundDevice}) {
        ScanRecorder recorder(abortAt);
        ResultDeviceIds found = core->scanDevices(bus, &recorder);
        EXPECT_EQ(found.getErrorCode(), CrvErrorCode::OperationAborted);
        EXPECT_EQ(found.getExErrorCode(), 9u);
        EXPECT_EQ(found.getError(), "Scan aborted by the user");
        EXPECT_TRUE(found.getResult().empty());
        EXPECT_EQ(recorder.reports.back(), abortAt);
    }
    // At Finished the scan is already complete, so an error answered there no longer changes the
    // result.
    ScanRecorder finishedIgnored(BusScanInfo::Finished);
    EXPECT_FALSE(core->scanDevices(bus, &finishedIgnored).hasError());
}

TEST_F(AccessorBusTest, AScanOfABusThatIsNotOpenFails) {
    // The third field differs from that of the open bus. The core refuses by itself, and the
    // plug-in sees no scan.
    BusHardwareId other("Fake Bus", "FAKE PROTOCOL", "elsewhere", "x");
    ResultDeviceIds found = core->scanDevices(other, nullptr);
    EXPECT_EQ(found.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(found.getError(), "Bus hardware with id " + other.toString() + " is not open.");
    EXPECT_EQ(fake->count("scanDevices"), 0u);
}

TEST_F(AccessorBusTest, ProtocolSpecificAccessorsAreNotOffered) {
    // An open bus and a default-constructed id get the same answer, so the id plays no part in it.
    for (const auto& id : {bus, BusHardwareId()}) {
        ResultVoid r = core->getProtocolSpecificAccessor(id);
        EXPECT_EQ(r.getErrorCode(), CrvErrorCode::OperationNotSupported);
        EXPECT_EQ(r.getError(), "The requested operation is not supported.");
    }
}

}  // namespace
}  // namespace crv::test
