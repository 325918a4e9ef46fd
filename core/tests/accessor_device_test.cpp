// The device table and its handles, and the device operations: which check each runs, and that the
// plug-in's answers come back unchanged.

#include <functional>
#include <optional>

#include "core/tests/core_test_fixture.hpp"

namespace crv::test {
namespace {

class AccessorDeviceTest : public CoreFixture {};

TEST_F(AccessorDeviceTest, HandlesCarryTheIndexAndAGenerationThatAdvancesOnRemoval) {
    DeviceHandle first = addDevice(1, false);
    // The upper 16 bits of a handle are the generation, the lower 16 the index: 0x10000 is
    // generation 1 at index 0.
    EXPECT_EQ(first.value, 0x10000u);
    std::vector<DeviceHandle> handles{first};
    for (unsigned int n = 2; n <= 4; ++n) {
        handles.push_back(addDevice(n, false));
    }
    // The fourth device has index 3, still in generation 1.
    EXPECT_EQ(handles[3].value, 0x10003u);
    ASSERT_FALSE(core->removeDevice(handles[3]).hasError());

    // The old handle still names index 3, but its generation no longer matches the record's, so it
    // is refused.
    ResultInt stale = core->getDeviceVendorId(handles[3]);
    EXPECT_EQ(stale.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(stale.getError(), "Invalid device handle");

    // The freed record is taken before a new one is appended: index 3 again, now in generation 2,
    // hence 0x20003.
    DeviceHandle reused = addDevice(9, false);
    EXPECT_EQ(reused.value, 0x20003u);
    EXPECT_FALSE(core->getDeviceVendorId(reused).hasError());

    // Handles with generation 0 or an index past the table never resolve.
    for (uint32_t value : {0u, 0x3u, 0x10010u, 0x30000u}) {
        // The values 0 and 0x3 name occupied records, but with generation 0. 0x10010 is index 16
        // in a table of four, and 0x30000 is generation 3 of index 0, which is still in generation
        // 1.
        EXPECT_EQ(core->getDeviceVendorId(DeviceHandle(value)).getErrorCode(), CrvErrorCode::InvalidArguments)
            << std::hex << value;
    }
}

TEST_F(AccessorDeviceTest, TheGenerationWrapsFrom65535To1) {
    DeviceHandle handle = addDevice(1, false);
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->recording = false;
    }
    // The device starts in generation 1. After 65534 removals the generation is 65535, and the
    // 65535th removal wraps it to 1. Generation 0 is skipped, because a handle with it must never
    // resolve.
    for (int i = 0; i < 65535; ++i) {
        ASSERT_FALSE(core->removeDevice(handle).hasError());
        handle = addDevice(1, false);
    }
    EXPECT_EQ(handle.value, 0x10000u);
    DeviceHandle before = handle;
    ASSERT_FALSE(core->removeDevice(handle).hasError());
    // After the wrap counting goes on as usual, from generation 1 to 2.
    EXPECT_EQ(addDevice(1, false).value, before.value + 0x10000u);
}

TEST_F(AccessorDeviceTest, TheTableHolds16384DevicesAndReusesAFreedRecord) {
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->recording = false;
    }
    DeviceHandle last;
    // Each device gets its own number, so that no add is refused as a duplicate before the table
    // is full.
    for (unsigned int n = 0; n < CorvaneAccessorCore::MAX_DEVICES; ++n) {
        ResultDeviceHandle added = core->addDevice(DeviceId(bus, n, "drive"));
        ASSERT_FALSE(added.hasError()) << n;
        last = added.getResult();
    }
    // 0x3FFF is 16383, the last index of a table of 16384 records, all in their first generation.
    EXPECT_EQ(last.value, 0x10000u + 0x3FFFu);
    // The number 99999 is not in use, so the refusal can only come from the full table and not
    // from the duplicate check.
    ResultDeviceHandle full = core->addDevice(DeviceId(bus, 99999, "one too many"));
    EXPECT_EQ(full.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(full.getError(), "Too much devices.");

    // The handle is put together by hand: every record is in generation 1, so index 100 has the
    // handle 0x10064. The next add must take this one free record, in generation 2.
    ASSERT_FALSE(core->removeDevice(DeviceHandle(0x10000u + 100)).hasError());
    ResultDeviceHandle reused = core->addDevice(DeviceId(bus, 99999, "fits again"));
    ASSERT_FALSE(reused.hasError());
    EXPECT_EQ(reused.getResult().value, 0x20000u + 100);
}

TEST_F(AccessorDeviceTest, AddingChecksDuplicatesTheBusAndThePlugin) {
    std::vector<uint8_t> extra{0x0A, 0xFF};
    ASSERT_FALSE(core->addDevice(DeviceId(bus, 5, "first", extra, "serial")).hasError());

    // The description differs but is not part of a device's identity, so this is still the same
    // device.
    ResultDeviceHandle duplicate = core->addDevice(DeviceId(bus, 5, "other description", extra, "serial"));
    EXPECT_EQ(duplicate.getErrorCode(), CrvErrorCode::InvalidOperation);
    EXPECT_EQ(duplicate.getError(), "Device already exists");
    // The extra id does belong to the identity: a last byte of 0xFE instead of 0xFF makes another
    // device. The table now holds two.
    EXPECT_FALSE(core->addDevice(DeviceId(bus, 5, "other extra id", {0x0A, 0xFE}, "serial")).hasError());

    // The third field differs from that of the open bus, and a device can only be added to a bus
    // that the core has open.
    BusHardwareId closedBus("Fake Bus", "FAKE PROTOCOL", "not open", "x");
    ResultDeviceHandle noBus = core->addDevice(DeviceId(closedBus, 1, "drive"));
    EXPECT_EQ(noBus.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(noBus.getError(), "Bus hardware id not found.");

    // A plug-in failure is passed on and leaves a free record with its handle.
    DeviceHandle removed = addDevice(6, false);
    ASSERT_FALSE(core->removeDevice(removed).hasError());
    // The removal above left a free record, which the refused add must not use up.
    failWith("addDevice", CrvErrorCode::ResourceUnavailable, 4, "bus busy");
    ResultDeviceHandle refused = core->addDevice(DeviceId(bus, 7, "drive"));
    EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::ResourceUnavailable);
    EXPECT_EQ(refused.getExErrorCode(), 4u);
    EXPECT_EQ(refused.getError(), "bus busy");
    // The two devices added at the start are still there, and the refused one is not listed.
    EXPECT_EQ(core->getDeviceIds().getResult().size(), 2u);
    fake->reset();
    // The free record is taken with its generation one higher than that of the removed device. Had
    // the refused add consumed a generation or the record, the difference would not be exactly
    // 0x10000.
    EXPECT_EQ(addDevice(7, false).value, removed.value + 0x10000u);
}

TEST_F(AccessorDeviceTest, DeviceIdsListTheAddedDevicesInIndexOrder) {
    EXPECT_TRUE(core->getDeviceIds().getResult().empty());
    DeviceHandle a = addDevice(1, false);
    addDevice(2, false);
    addDevice(3, false);
    // This frees index 0 and leaves a gap at the front, which the listing has to skip while
    // keeping the order of the others.
    ASSERT_FALSE(core->removeDevice(a).hasError());
    std::vector<DeviceId> ids = core->getDeviceIds().getResult();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].getDeviceId(), 2u);
    EXPECT_EQ(ids[1].getDeviceId(), 3u);

    // The first removal advanced the generation, so removing twice is refused as an invalid handle
    // and cannot hit a later device in the same record.
    ResultVoid invalid = core->removeDevice(a);
    EXPECT_EQ(invalid.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(invalid.getError(), "Invalid device handle");
}

TEST_F(AccessorDeviceTest, ConnectAndDisconnectKeepTheCoresOwnFlag) {
    DeviceHandle handle = addDevice(1, false);
    // Error texts contain the id as text, so this must be built from the same values as the device
    // that was added.
    const std::string idText = DeviceId(bus, 1, "drive").toString();
    ASSERT_FALSE(core->connectDevice(handle).hasError());
    // The core answers the second connect from its own flag, and the plug-in is not asked again.
    ResultVoid twice = core->connectDevice(handle);
    EXPECT_EQ(twice.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(twice.getError(), "Device " + idText + " already connected");
    EXPECT_EQ(fake->count("connectToDevice"), 1u);

    // A reboot keeps the device connected in the core's view.
    ASSERT_FALSE(core->rebootDevice(handle).hasError());
    // Reading the state needs a connection, so its success shows that the flag is still set.
    EXPECT_FALSE(core->getDeviceState(handle).hasError());

    // A failing disconnect still leaves the device disconnected.
    failWith("disconnectDevice", CrvErrorCode::CommunicationError, 2, "no answer");
    ResultVoid disconnected = core->disconnectDevice(handle);
    EXPECT_EQ(disconnected.getError(), "no answer");
    // The first disconnect passed on the plug-in's error but cleared the flag. The second is
    // therefore refused by the core, and the plug-in has seen one disconnect only.
    ResultVoid again = core->disconnectDevice(handle);
    EXPECT_EQ(again.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(again.getError(), "Device " + idText + " already disconnected");
    EXPECT_EQ(fake->count("disconnectDevice"), 1u);

    // A failing connect leaves it disconnected.
    failWith("connectToDevice", CrvErrorCode::TimeoutError, 0, "timeout");
    EXPECT_EQ(core->connectDevice(handle).getErrorCode(), CrvErrorCode::TimeoutError);
    // The failed connect left the flag unset, so the read stops at the connection check with
    // InvalidOperation.
    EXPECT_EQ(core->readNumber(handle, od(0x6064, 0)).getErrorCode(), CrvErrorCode::InvalidOperation);
}

// An upload, a reboot or a bootloader activation may end with the plug-in's device disconnected (the
// drive did not answer again, failed or not): the core's view follows, so that connect connects and the
// calls that need a connection say why not; a plug-in that still holds the device keeps it connected.
TEST_F(AccessorDeviceTest, ACallThatLeftThePluginsDeviceDisconnectedLeavesItDisconnectedInTheCore) {
    using C = CorvaneAccessorCore;
    const std::vector<uint8_t> image{1, 2};
    struct Case {
        const char* name;
        std::function<ResultVoid(C&, DeviceHandle)> call;
    };
    // The name is the operation's name in the plug-in, under which a failure is scripted. It can
    // differ from the accessor's method, as with firmwareUpload and uploadFirmware.
    const Case cases[] = {
        {"firmwareUpload", [&](C& c, DeviceHandle h) { return c.uploadFirmware(h, image, nullptr); }},
        {"bootloaderUpload", [&](C& c, DeviceHandle h) { return c.uploadBootloader(h, image, nullptr); }},
        {"bootloaderFirmwareUpload",
         [&](C& c, DeviceHandle h) { return c.uploadBootloaderFirmware(h, image, image, nullptr); }},
        {"strixUpload", [&](C& c, DeviceHandle h) { return c.uploadStrix(h, image, nullptr); }},
        {"rebootDevice", [](C& c, DeviceHandle h) { return c.rebootDevice(h); }},
        {"activateBootloader", [](C& c, DeviceHandle h) { return c.activateBootloader(h); }},
    };
    const std::string idText = DeviceId(bus, 1, "drive").toString();
    for (const Case& c : cases) {
        for (const bool fails : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fails ? ", failed" : ", answered success"));
            DeviceHandle handle = addDevice(1);
            // Forgets the add and connect calls, so that the counts below start at zero. It has to
            // come before failWith, because a reset also drops scripted failures.
            fake->reset();
            if (fails) failWith(c.name, CrvErrorCode::TimeoutError, 0, "the bootloader did not answer");
            {
                std::lock_guard<std::mutex> lock(fake->mutex);
                // From here the plug-in reports the device as disconnected, as if the drive had
                // not come back after the call.
                fake->connectionState = DeviceConnectionStateInfo::Disconnected;
            }
            // The call's own answer is kept, success or error; losing the connection does not turn
            // a success into a failure.
            EXPECT_EQ(c.call(*core, handle).hasError(), fails);
            EXPECT_EQ(core->getConnectionState(handle).getResult(), DeviceConnectionStateInfo::Disconnected);
            ResultInt read = core->readNumber(handle, od(0x6064, 0));
            EXPECT_EQ(read.getError(), "Device " + idText + " is not connected");
            // The read was refused by the core's own check and never got to the plug-in.
            EXPECT_EQ(fake->count("readNumber"), 0u);
            ResultVoid disconnected = core->disconnectDevice(handle);
            EXPECT_EQ(disconnected.getError(), "Device " + idText + " already disconnected");
            {
                std::lock_guard<std::mutex> lock(fake->mutex);
                // Being connected to the bootloader also counts as holding the device, so the
                // second half of the case uses this state and not plain Connected.
                fake->connectionState = DeviceConnectionStateInfo::ConnectedBootloader;
            }
            ASSERT_FALSE(core->connectDevice(handle).hasError());
            // One recorded connect shows that the core passed the call on. With a stale flag it
            // would have answered "already connected" instead.
            EXPECT_EQ(fake->count("connectToDevice"), 1u);
            EXPECT_FALSE(core->readNumber(handle, od(0x6064, 0)).hasError());

            // A device that the plug-in still holds stays connected, after success or failure.
            EXPECT_EQ(c.call(*core, handle).hasError(), fails);
            // This refusal proves that the flag is still set. The scripted failure is still in
            // force in the failing variant, so the call above failed again and yet kept the
            // connection.
            EXPECT_EQ(core->connectDevice(handle).getError(), "Device " + idText + " already connected");
            EXPECT_FALSE(core->readNumber(handle, od(0x6064, 0)).hasError());
            fake->reset();
            {
                std::lock_guard<std::mutex> lock(fake->mutex);
                // The state is put back, so that the next round adds and connects its device under
                // the usual conditions.
                fake->connectionState = DeviceConnectionStateInfo::Connected;
            }
            // The next round adds device 1 again, which would be refused as a duplicate if this
            // one stayed.
            ASSERT_FALSE(core->removeDevice(handle).hasError());
        }
    }
}

// One forwarded operation: its name in the plug-in, whether it needs a connected device, and the call.
struct Operation {
    // Serves both to count the plug-in's calls and to script a failure for the operation.
    std::string pluginName;
    bool needsConnection;
    // Returns a reference to the common base, so that operations with different result types fit
    // in one table. The object belongs to the pointer passed in, and the reference is valid until
    // that pointer is reset or used for another call.
    std::function<const Result&(CorvaneAccessorCore&, DeviceHandle, std::unique_ptr<Result>&)> call;
};

// Wraps a typed call: R is the result type it returns, and F takes the core and a device handle.
// The type R is gone from the outside, so the tests can check only what the base Result offers.
template <class R, class F>
Operation op(const std::string& name, bool connected, F f) {
    return Operation{name, connected, [f](CorvaneAccessorCore& core, DeviceHandle h, std::unique_ptr<Result>& keep)
                                          -> const Result& {
                         // The assignment destroys the result of the previous call that used the
                         // same pointer.
                         keep = std::make_unique<R>(f(core, h));
                         return *keep;
                     }};
}

// The table drives two tests, one for the checks before the plug-in and one for passing answers
// through. A device operation added here is covered by both, provided its name and its need for a
// connection are right.
std::vector<Operation> deviceOperations() {
    using C = CorvaneAccessorCore;
    // The lambdas copy this vector, since they are called after the function has returned.
    std::vector<uint8_t> cmd{1, 2};
    return {
        op<ResultVoid>("rebootDevice", true, [](C& c, DeviceHandle h) { return c.rebootDevice(h); }),
        op<ResultInt>("getDeviceVendorId", false, [](C& c, DeviceHandle h) { return c.getDeviceVendorId(h); }),
        op<ResultInt>("getDeviceProductCode", false, [](C& c, DeviceHandle h) { return c.getDeviceProductCode(h); }),
        op<ResultString>("getDeviceName", false, [](C& c, DeviceHandle h) { return c.getDeviceName(h); }),
        op<ResultString>("getDeviceHardwareVersion", false,
                         [](C& c, DeviceHandle h) { return c.getDeviceHardwareVersion(h); }),
        op<ResultString>("getDeviceFirmwareBuildId", false,
                         [](C& c, DeviceHandle h) { return c.getDeviceFirmwareBuildId(h); }),
        op<ResultString>("getDeviceBootloaderBuildId", false,
                         [](C& c, DeviceHandle h) { return c.getDeviceBootloaderBuildId(h); }),
        op<ResultString>("getDeviceSerialNumber", false,
                         [](C& c, DeviceHandle h) { return c.getDeviceSerialNumber(h); }),
        op<ResultArrayByte>("getDeviceUid", false, [](C& c, DeviceHandle h) { return c.getDeviceUid(h); }),
        op<ResultInt>("getDeviceBootloaderVersion", false,
                      [](C& c, DeviceHandle h) { return c.getDeviceBootloaderVersion(h); }),
        op<ResultInt>("getDeviceHardwareGroup", false,
                      [](C& c, DeviceHandle h) { return c.getDeviceHardwareGroup(h); }),
        op<ResultConnectionState>("getConnectionState", false,
                                  [](C& c, DeviceHandle h) { return c.getConnectionState(h); }),
        op<ResultConnectionState>("checkConnectionState", false,
                                  [](C& c, DeviceHandle h) { return c.checkConnectionState(h); }),
        op<ResultDeviceId>("getDeviceId", false, [](C& c, DeviceHandle h) { return c.getDeviceId(h); }),
        op<ResultString>("getDeviceState", true, [](C& c, DeviceHandle h) { return c.getDeviceState(h); }),
        op<ResultVoid>("setDeviceState", true, [](C& c, DeviceHandle h) { return c.setDeviceState(h, "READY"); }),
        op<ResultVoid>("activateBootloader", true, [](C& c, DeviceHandle h) { return c.activateBootloader(h); }),
        op<ResultVoid>("sendBootloaderCmdWithoutResponse", true,
                       [cmd](C& c, DeviceHandle h) { return c.sendBootloaderCmdWithoutResponse(h, cmd, 500, true); }),
        op<ResultArrayByte>("sendBootloaderCmd", true,
                            [cmd](C& c, DeviceHandle h) { return c.sendBootloaderCmd(h, cmd, 500); }),
        op<ResultInt>("readNumber", true, [](C& c, DeviceHandle h) { return c.readNumber(h, od(0x6064, 0)); }),
        op<ResultString>("readString", true, [](C& c, DeviceHandle h) { return c.readString(h, od(0x1008, 0)); }),
        op<ResultArrayByte>("readBytes", true, [](C& c, DeviceHandle h) { return c.readBytes(h, od(0x1018, 1)); }),
        op<ResultVoid>("writeNumber", true, [](C& c, DeviceHandle h) { return c.writeNumber(h, 5, od(0x6040, 0), 16); }),
        op<ResultVoid>("writeBytes", true, [cmd](C& c, DeviceHandle h) { return c.writeBytes(h, cmd, od(0x2000, 1)); }),
        op<ResultArrayInt>("readNumberArray", true, [](C& c, DeviceHandle h) { return c.readNumberArray(h, 0x1018); }),
        op<ResultVoid>("firmwareUpload", true, [cmd](C& c, DeviceHandle h) { return c.uploadFirmware(h, cmd, nullptr); }),
        op<ResultVoid>("bootloaderUpload", true,
                       [cmd](C& c, DeviceHandle h) { return c.uploadBootloader(h, cmd, nullptr); }),
        op<ResultVoid>("bootloaderFirmwareUpload", true,
                       [cmd](C& c, DeviceHandle h) { return c.uploadBootloaderFirmware(h, cmd, cmd, nullptr); }),
        op<ResultVoid>("strixUpload", true, [cmd](C& c, DeviceHandle h) { return c.uploadStrix(h, cmd, nullptr); }),
    };
}

TEST_F(AccessorDeviceTest, EveryOperationRunsItsCheckBeforeReachingThePlugin) {
    DeviceHandle added = addDevice(1, false);
    DeviceHandle removed = addDevice(2, false);
    // Removing the second device yields a handle that was once valid, whereas the first device is
    // valid but not connected.
    ASSERT_FALSE(core->removeDevice(removed).hasError());
    const std::string notConnected = "Device " + DeviceId(bus, 1, "drive").toString() + " is not connected";
    fake->reset();
    for (const auto& operation : deviceOperations()) {
        std::unique_ptr<Result> keep;
        const Result& stale = operation.call(*core, removed, keep);
        EXPECT_EQ(stale.getErrorCode(), CrvErrorCode::InvalidArguments) << operation.pluginName;
        EXPECT_EQ(stale.getError(), "Invalid device handle") << operation.pluginName;

        // This reuses the pointer and so destroys the previous result; the reference to the stale
        // answer must not be read after this line.
        const Result& unconnected = operation.call(*core, added, keep);
        if (operation.needsConnection) {
            EXPECT_EQ(unconnected.getErrorCode(), CrvErrorCode::InvalidOperation) << operation.pluginName;
            EXPECT_EQ(unconnected.getError(), notConnected) << operation.pluginName;
            // The count covers both calls of this round, so neither the stale handle nor the
            // unconnected device got through to the plug-in.
            EXPECT_EQ(fake->count(operation.pluginName), 0u) << operation.pluginName;
        } else {
            EXPECT_FALSE(unconnected.hasError()) << operation.pluginName;
            // Two calls were made but one arrived: the one with the stale handle was stopped in
            // the core, although this operation needs no connection.
            EXPECT_EQ(fake->count(operation.pluginName), 1u) << operation.pluginName;
        }
    }
}

TEST_F(AccessorDeviceTest, ThePluginsAnswersComeBackUnchangedWithThePluginHandle) {
    DeviceHandle handle = addDevice(1);
    // The plug-in has handles of its own, by which the fake keys its devices. With one device
    // added, the first entry is the right one.
    uint32_t pluginHandle = fake->devices.begin()->first;
    for (const auto& operation : deviceOperations()) {
        SCOPED_TRACE(operation.pluginName);
        // Clears the failure that the previous round scripted as well as its calls; otherwise this
        // round's first call could not be expected to succeed.
        fake->reset();
        std::unique_ptr<Result> keep;
        EXPECT_FALSE(operation.call(*core, handle, keep).hasError());
        ASSERT_EQ(fake->count(operation.pluginName), 1u);
        // The core must translate its own handle into the plug-in's before it forwards the call.
        EXPECT_EQ(fake->handles.back(), pluginHandle);

        failWith(operation.pluginName, CrvErrorCode::ODDoesNotExist, 0x06020000, "Object doesn't exist");
        // A failing reboot, upload or bootloader activation must not cost the connection here, or
        // the later entries that need one would be refused.
        const Result& failed = operation.call(*core, handle, keep);
        EXPECT_EQ(failed.getErrorCode(), CrvErrorCode::ODDoesNotExist);
        EXPECT_EQ(failed.getExErrorCode(), 0x06020000u);
        EXPECT_EQ(failed.getError(), "Object doesn't exist");
    }
    // Values and arguments pass through as they are.
    fake->reset();
    EXPECT_EQ(core->readNumber(handle, od(0x6064, 0)).getResult(), 42);
    EXPECT_EQ(core->getDeviceName(handle).getResult(), "fake text");
    EXPECT_EQ(core->readNumberArray(handle, 0x1018).getResult(), (std::vector<int64_t>{7, 8, 9}));
    EXPECT_EQ(fake->lastIndex, 0x1018);
    EXPECT_EQ(core->getDeviceId(handle).getResult().getDeviceId(), 1u);
    // The bytes and the timeout differ from those in the operation table, so values left over from
    // the loop could not satisfy the checks below.
    ASSERT_FALSE(core->sendBootloaderCmdWithoutResponse(handle, {9, 8, 7}, 1234, true).hasError());
    EXPECT_EQ(fake->lastCommand, (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_EQ(fake->lastTimeoutMs, 1234u);
    EXPECT_TRUE(fake->lastWait);
}

TEST_F(AccessorDeviceTest, ExceptionsInThePluginComeBackAsResults) {
    DeviceHandle handle = addDevice(1);
    struct Case {
        FakeScript::Throw kind;
        CrvErrorCode code;
        std::string text;
    };
    // A standard exception becomes GeneralError with its own text, and the Ostrel kind comes back
    // as ProtocolError, also with its text. A thrown object of another type has no text to read,
    // so the core names the operation instead.
    const Case cases[] = {
        {FakeScript::Throw::Standard, CrvErrorCode::GeneralError, "fake readNumber threw"},
        {FakeScript::Throw::Ostrel, CrvErrorCode::ProtocolError, "fake readNumber threw"},
        {FakeScript::Throw::NonStandard, CrvErrorCode::GeneralError, "Unknown exception in readNumber()"},
    };
    for (const auto& c : cases) {
        fake->reset();
        throwFrom("readNumber", c.kind);
        ResultInt read = core->readNumber(handle, od(0x6064, 0));
        EXPECT_EQ(read.getErrorCode(), c.code);
        EXPECT_EQ(read.getError(), c.text);
        // An error result holds the default value 0, and not the 42 that the fake answers
        // otherwise.
        EXPECT_EQ(read.getResult(), 0);
    }
    fake->reset();
    throwFrom("scanDevices", FakeScript::Throw::Standard);
    ResultDeviceIds scan = core->scanDevices(bus, nullptr);
    EXPECT_EQ(scan.getError(), "fake scanDevices threw");
    // Listing the buses goes on when a plug-in throws, and the call as a whole still succeeds,
    // unlike the scan above, which reports the exception.
    throwFrom("getBusHardwareIds", FakeScript::Throw::Standard);
    EXPECT_FALSE(core->listAvailableBusHardware().hasError());
}

TEST_F(AccessorDeviceTest, RemovingAConnectedDeviceDisconnectsItInThePlugin) {
    DeviceHandle handle = addDevice(1);
    uint32_t pluginHandle = fake->devices.begin()->first;
    fake->reset();
    // The plug-in's failure to forget the device is dropped: the core removes its record in any
    // case and answers success.
    failWith("removeDevice", CrvErrorCode::GeneralError, 0, "ignored");
    EXPECT_FALSE(core->removeDevice(handle).hasError());
    // The order matters: the device is disconnected first, while the plug-in still knows its
    // handle, and forgotten afterwards.
    ASSERT_EQ(fake->calls, (std::vector<std::string>{"disconnectDevice", "removeDevice"}));
    EXPECT_EQ(fake->handles, (std::vector<uint32_t>{pluginHandle, pluginHandle}));
}

// A plug-in's disconnection stops the device's sampler and waits for the notification in delivery, with
// the core lock lent to it; the notification may remove the device or close its bus. The fake plug-in
// runs the notification's calls inside its disconnection, and the call that waited must then neither
// touch what they took away nor undo what they did: it answers success (the device is disconnected and
// gone, the bus closed), the bus is closed once, and a device added meanwhile stays unless the call
// closes its bus.
TEST_F(AccessorDeviceTest, ACallGoesOnCorrectlyAfterItsNotificationRemovedTheDeviceOrClosedTheBus) {
    // The call under test, made by the application; the second enumeration is what the
    // notification does while that call waits.
    enum class Outer { Remove, Disconnect, Close };
    enum class Inner { Remove, Close, RemoveAndAddAnother };
    struct Case {
        Outer outer;
        Inner inner;
        const char* name;
    };
    const Case cases[] = {
        {Outer::Remove, Inner::Remove, "remove / remove"},
        {Outer::Remove, Inner::Close, "remove / close"},
        {Outer::Remove, Inner::RemoveAndAddAnother, "remove / remove and add"},
        {Outer::Disconnect, Inner::Remove, "disconnect / remove"},
        {Outer::Disconnect, Inner::Close, "disconnect / close"},
        {Outer::Disconnect, Inner::RemoveAndAddAnother, "disconnect / remove and add"},
        {Outer::Close, Inner::Remove, "close / remove"},
        {Outer::Close, Inner::Close, "close / close"},
        {Outer::Close, Inner::RemoveAndAddAnother, "close / remove and add"},
    };
    // Each case runs in a function of its own, so that a failed assertion ends that case only.
    auto check = [&](const Case& c) {
        // The bus is closed at the end of each case, so from the second case on it has to be
        // opened again.
        if (!core->isBusHardwareOpen(bus)) {
            ASSERT_FALSE(core->openBusHardwareWithProtocol(bus, BusHardwareOptions()).hasError());
        }
        const DeviceHandle handle = addDevice(1);
        // Stays empty unless the notification adds a device, so a hook that did not run is noticed
        // below.
        std::optional<ResultDeviceHandle> added;
        // The hook collects its errors and the test checks them after the outer call, because a
        // fatal assertion inside the hook would end only the hook.
        std::vector<std::string> innerErrors;
        fake->reset();
        {
            std::lock_guard<std::mutex> lock(fake->mutex);
            // The hook calls back into the core while the outer call is still in the middle of its
            // disconnection, with the device's record in use. It refers to local variables of this
            // function.
            fake->during["disconnectDevice"] = [&] {
                if (c.inner == Inner::Close) {
                    const ResultVoid closed = core->closeBusHardware(bus);
                    if (closed.hasError()) innerErrors.push_back(closed.getError());
                    return;
                }
                const ResultVoid removed = core->removeDevice(handle);
                if (removed.hasError()) innerErrors.push_back(removed.getError());
                if (c.inner == Inner::RemoveAndAddAnother) {
                    // The new device goes into the record that the removal has just freed, the one
                    // the outer call was working on. An outer call that went on by index alone
                    // would hit this device.
                    added = core->addDevice(DeviceId(bus, 2, "drive"));
                }
            };
        }
        ResultVoid outer;
        switch (c.outer) {
        case Outer::Remove: outer = core->removeDevice(handle); break;
        case Outer::Disconnect: outer = core->disconnectDevice(handle); break;
        case Outer::Close: outer = core->closeBusHardware(bus); break;
        }
        EXPECT_FALSE(outer.hasError()) << outer.getError();
        // The text after the check is evaluated only on failure, so front() is not called on an
        // empty list.
        EXPECT_TRUE(innerErrors.empty()) << innerErrors.front();
        // The handle is dead in all nine cases. Even after a plain disconnect, the notification
        // has removed the device or closed its bus.
        EXPECT_EQ(core->getDeviceId(handle).getErrorCode(), CrvErrorCode::InvalidArguments);

        const bool busClosed = c.outer == Outer::Close || c.inner == Inner::Close;
        EXPECT_EQ(core->isBusHardwareOpen(bus), !busClosed);
        // When both the outer call and the notification close the bus, the plug-in must still see
        // one close and not two.
        EXPECT_EQ(fake->count("closeBusHardware"), busClosed ? 1u : 0u);
        // The device added meanwhile is a device of the bus that the call closes.
        const bool addedRemoved = c.outer == Outer::Close && c.inner == Inner::RemoveAndAddAnother;
        // Normally device 1 is forgotten once, even if the outer call and the notification both
        // remove it. In the case "close / remove and add", device 2 is forgotten too, which makes
        // two.
        EXPECT_EQ(fake->count("removeDevice"), addedRemoved ? 2u : 1u);

        if (c.inner == Inner::RemoveAndAddAnother) {
            ASSERT_TRUE(added.has_value());
            ASSERT_FALSE(added->hasError()) << added->getError();
            // The slot is reused under the next generation, once.
            EXPECT_EQ(added->getResult().value, handle.value + 0x10000u);
            const ResultDeviceId other = core->getDeviceId(added->getResult());
            // The outer close has to look at the table again after the disconnection, as the
            // device added in the meantime belongs to the bus being closed.
            if (c.outer == Outer::Close) {
                EXPECT_EQ(other.getErrorCode(), CrvErrorCode::InvalidArguments) << "a device of the closed bus stayed";
            } else {
                ASSERT_FALSE(other.hasError()) << other.getError();
                EXPECT_EQ(other.getResult().getDeviceId(), 2u);
                // The handle works for a normal removal, so the outer call left the new device's
                // record intact.
                EXPECT_FALSE(core->removeDevice(added->getResult()).hasError());
            }
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
        {
            std::lock_guard<std::mutex> lock(fake->mutex);
            // The hook refers to variables of the finished call to the check, so it must be gone
            // before another disconnection could run it.
            fake->during.clear();
        }
        // The next case starts from an empty table (a close removes the bus's devices).
        if (core->isBusHardwareOpen(bus)) {
            EXPECT_FALSE(core->closeBusHardware(bus).hasError());
        }
    }
}

// The same across two plug-ins: the call on the first plug-in's device or bus waits for a notification
// that closes the second plug-in's bus, whose device's notification in turn closes the first bus. Every
// call answers success, each plug-in closes its bus once, and both buses and devices are gone.
TEST(AccessorTwoPluginsTest, ACallGoesOnCorrectlyAfterNotificationsOfTwoPluginsClosedBothBuses) {
    testLogFolder();
    TempFolder folder;
    // The same library is installed twice under different names, giving two plug-ins, each with a
    // bus and a script of its own.
    const std::string fileA = installPlugin(folder, CORE_FAKE_PLUGIN, "a");
    const std::string fileB = installPlugin(folder, CORE_FAKE_PLUGIN, "b");
    // The scripts go after the accessor that loaded their plug-ins.
    std::unique_ptr<ScriptHandle> scriptA;
    std::unique_ptr<ScriptHandle> scriptB;
    auto core = std::make_unique<CorvaneAccessorCore>(folder.path);
    ASSERT_FALSE(core->listAvailableBusHardware().hasError());
    // The script handles are made after the buses were listed, when the core has loaded both
    // plug-ins.
    scriptA = std::make_unique<ScriptHandle>(fileA);
    scriptB = std::make_unique<ScriptHandle>(fileB);
    FakeScript& a = **scriptA;
    FakeScript& b = **scriptB;
    const BusHardwareId busA = fakeBus("a");
    const BusHardwareId busB = fakeBus("b");
    for (const char* outer : {"remove", "disconnect", "close"}) {
        SCOPED_TRACE(outer);
        DeviceHandle deviceA;
        DeviceHandle deviceB;
        // The pairs hold pointers, so that the handle is written to deviceA or deviceB and not to
        // a copy inside the pair.
        for (auto [bus, device] : {std::pair{&busA, &deviceA}, std::pair{&busB, &deviceB}}) {
            ASSERT_FALSE(core->openBusHardwareWithProtocol(*bus, BusHardwareOptions()).hasError());
            ResultDeviceHandle added = core->addDevice(DeviceId(*bus, 1, "drive"));
            ASSERT_FALSE(added.hasError()) << added.getError();
            *device = added.getResult();
            ASSERT_FALSE(core->connectDevice(*device).hasError());
        }
        a.reset();
        b.reset();
        std::vector<std::string> innerErrors;
        // The bus id is copied into the returned function, which outlives the parameter. The core
        // and the error list are referred to and must outlive the hook.
        auto closing = [&](const BusHardwareId& bus) {
            return [&core, &innerErrors, bus] {
                const ResultVoid closed = core->closeBusHardware(bus);
                if (closed.hasError()) innerErrors.push_back(closed.getError());
            };
        };
        {
            std::lock_guard<std::mutex> lock(a.mutex);
            // The two hooks form a circle. With "remove", disconnecting device A closes bus B,
            // which disconnects device B, whose hook closes bus A while the removal of device A is
            // still waiting.
            a.during["disconnectDevice"] = closing(busB);
        }
        {
            std::lock_guard<std::mutex> lock(b.mutex);
            b.during["disconnectDevice"] = closing(busA);
        }
        const std::string which = outer;
        // All three calls lead to the same end: even a remove or a disconnect finds both buses
        // closed when it returns, because the hooks closed them.
        const ResultVoid answer = which == "remove"       ? core->removeDevice(deviceA)
                                  : which == "disconnect" ? core->disconnectDevice(deviceA)
                                                          : core->closeBusHardware(busA);
        EXPECT_FALSE(answer.hasError()) << answer.getError();
        EXPECT_TRUE(innerErrors.empty()) << innerErrors.front();
        EXPECT_FALSE(core->isBusHardwareOpen(busA));
        EXPECT_FALSE(core->isBusHardwareOpen(busB));
        // With "close", bus A is closed by the outer call and by the innermost hook, yet its
        // plug-in must see a single close.
        EXPECT_EQ(a.count("closeBusHardware"), 1u);
        EXPECT_EQ(b.count("closeBusHardware"), 1u);
        EXPECT_EQ(core->getDeviceId(deviceA).getErrorCode(), CrvErrorCode::InvalidArguments);
        EXPECT_EQ(core->getDeviceId(deviceB).getErrorCode(), CrvErrorCode::InvalidArguments);
        for (FakeScript* script : {&a, &b}) {
            std::lock_guard<std::mutex> lock(script->mutex);
            // The hooks refer to this round's error list, and the next round connects new devices
            // to the same plug-ins, so they are cleared before the round ends.
            script->during.clear();
        }
        for (const BusHardwareId* bus : {&busA, &busB}) {
            // A bus is open here only if a check above has failed. Closing it keeps the next
            // round's open from merely raising the count.
            if (core->isBusHardwareOpen(*bus)) {
                EXPECT_FALSE(core->closeBusHardware(*bus).hasError());
            }
        }
    }
}

}  // namespace
}  // namespace crv::test
