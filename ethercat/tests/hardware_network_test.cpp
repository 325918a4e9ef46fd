// The EtherCAT bus hardware over a scripted network: how device connections, bootloader requests, scans and
// uploads move the network's state and what they send, with the waits on a virtual clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/bus_hardware_options.hpp"
#include "common/od_types.hpp"
#include "common/root_accessor_lock.hpp"
#include "common/sampler_notify.hpp"
#include "common/tests/process_end_guard.hpp"
#include "core/platform/host_services.hpp"
#include "ethercat/src/hardware/ethercat_hardware.hpp"
#include "ethercat/src/hardware/network_access.hpp"
#include "modbus/tests/e2e/firmware_image.hpp"
#include "plugin-framework/framework_clock.hpp"
#include "plugin-framework/i_hardware_accessor.hpp"
#include "plugin-framework/i_hardware_factory.hpp"
#include "plugin-framework/od_sampler_interface.hpp"
#include "plugin-framework/protocol_constants.hpp"
#include "plugin-framework/tests/raise_versus_refusal.hpp"
#include "plugin-framework/tests/upload_marks.hpp"

namespace crv {
namespace {

BusHardwareId busId() { return BusHardwareId("Network Adapter", "EtherCAT", "ecat-fake0", "", "fake bus"); }

rt::Status ok() { return rt::Status(); }
rt::Status failing(rt::StatusCode code, std::string text = "failed") { return rt::Status(code, std::move(text)); }
// The context lock was not free in time.
rt::Status busyLock() { return rt::Status(rt::StatusCode::TimeoutError, "busy", ETIME); }

// Time moves only when someone sleeps.
class VirtualClock : public IFrameworkClock {
public:
    VirtualClock() { setFrameworkClock(this); }
    ~VirtualClock() override { setFrameworkClock(nullptr); }
    uint64_t getRelativeTimeAsUsec() override { return now += 1; }
    void sleepUsec(uint64_t usec) override { now += usec; }
    uint64_t now = 1'000'000;
};

// A network of slaves that obey every whole-network state request and keep objects and files.
class ScriptedNetwork : public EtherCATNetworkAccess {
public:
    explicit ScriptedNetwork(unsigned count) : states(count + 1, EC_STATE_INIT), slavesOnLine(count) {}

    rt::Status setExclusiveLockTimeout(uint32_t ms) override { return setting("exclusive", ms); }
    rt::Status setSharedLockTimeout(uint32_t ms) override { return setting("shared", ms); }
    rt::Status setReadTimeout(uint32_t ms) override { return setting("read", ms); }
    rt::Status setWriteTimeout(uint32_t ms) override { return setting("write", ms); }
    rt::Status setReadWriteAttempts(uint32_t count) override { return setting("attempts", count); }
    rt::Status setChangeNetworkStateAttempts(uint32_t count) override { return setting("stateAttempts", count); }
    rt::Status setProcessDataEnabled(bool enabled) override { return setting("pdo", enabled); }
    // Time-outs beyond what fits in microseconds are refused, as the network object does.
    rt::Status setting(std::string const& name, uint32_t value) {
        if (name != "pdo" && name.find("ttempts") == std::string::npos && value > 4294967u)
            return failing(rt::StatusCode::InvalidArguments, std::to_string(value) + " is not valid timeout.");
        settings.push_back(name + "=" + std::to_string(value));
        return ok();
    }
    rt::Status connect() override {
        ++connects;
        states.assign(slavesOnLine + 1, EC_STATE_INIT);
        return ok();
    }
    rt::Status disconnect() override { return ok(); }
    unsigned getNumberOfSlaves() override { return static_cast<unsigned>(states.size() - 1); }
    ec_state getLastKnownDeviceState(uint16_t slave) override {
        return slave < states.size() ? states[slave] : EC_STATE_NONE;
    }
    rt::Status setNetworkToState(ec_state state) override {
        requests.push_back(state);
        for (ec_state& s : states) s = state;
        return ok();
    }
    rt::Status restoreSlaveToNetworkState(uint16_t slave) override {
        restores.push_back(slave);
        if (slave < states.size()) states[slave] = states[0];
        return ok();
    }
    rt::Status readDeviceState(ec_state& state, uint16_t target) override {
        ++stateReads;
        if (busy) {
            state = EC_STATE_NONE;
            return busyLock();
        }
        state = target < states.size() ? states[target] : EC_STATE_NONE;
        return ok();
    }
    rt::Status readNumber(uint64_t& value, uint16_t slave, uint16_t index, uint8_t subIndex) override {
        ++objectReads;
        if (onObjectRead && onObjectRead(index, subIndex)) return failing(rt::StatusCode::TimeoutError, "stopped");
        auto it = objects.find(key(slave, index, subIndex));
        if (it == objects.end()) return failing(rt::StatusCode::ODDoesNotExist, "no object");
        value = it->second;
        return ok();
    }
    rt::Status writeNumber(uint16_t slave, uint16_t index, uint8_t subIndex, uint64_t value, uint8_t) override {
        writes.emplace_back(index << 8 | subIndex, value);
        objects[key(slave, index, subIndex)] = value;
        if (index == 0x2300 && value == 0 && !programIgnoresStop) objects[key(slave, 0x2301, 0)] = 0;
        if (index == 0x2800 && subIndex == 1) {  // the drive restarts: back in INIT, reboot command cleared
            states[slave] = EC_STATE_INIT;
            objects[key(slave, 0x1F51, 1)] = 0;
            ++reboots;
        }
        return ok();
    }
    rt::Status readBytes(std::vector<uint8_t>&, uint16_t, uint16_t, uint8_t) override { return ok(); }
    rt::Status writeBytes(uint16_t, uint16_t, uint8_t, std::vector<uint8_t> const&) override { return ok(); }
    rt::Status readString(std::string& value, uint16_t slave, uint16_t, bool) override {
        ++coeNameReads;
        if (onCoeNameRead) onCoeNameRead();
        if (!coeNames.count(slave)) return busyCoe ? busyLock() : failing(rt::StatusCode::TimeoutError, "no answer");
        value = coeNames[slave];
        return ok();
    }
    rt::Status querySlaveName(std::string& name, uint16_t slave) override {
        name = "SII" + std::to_string(slave);
        return ok();
    }
    rt::Status uploadFile(uint16_t, std::string const& fileName, std::vector<uint8_t> const&) override {
        files.push_back(fileName);
        if (transferFailures > 0) {
            --transferFailures;
            return failing(transferFailure, "FoE failed");
        }
        return ok();
    }
    rt::Status transactFile(std::vector<uint8_t>& data, uint16_t, std::string const& request,
                            std::string const& answer) override {
        files.push_back(request + ">" + answer);
        if (transferFailures > 0) {
            --transferFailures;
            return failing(transferFailure, "FoE failed");
        }
        data = answerCommand ? answerCommand(data) : commandAnswer;
        return ok();
    }

    static uint64_t key(uint16_t slave, uint16_t index, uint8_t subIndex) {
        return uint64_t(slave) << 24 | uint64_t(index) << 8 | subIndex;
    }

    std::vector<ec_state> states;  // [0] the whole network
    std::vector<ec_state> requests;
    std::vector<uint16_t> restores;
    std::vector<std::string> settings;
    bool busy = false;
    unsigned slavesOnLine;
    int connects = 0;
    bool busyCoe = false;  // slaves without a CoE name answer busy for ever instead of not at all
    std::map<uint64_t, uint64_t> objects;
    std::vector<std::pair<uint32_t, uint64_t>> writes;
    std::map<uint16_t, std::string> coeNames;  // a slave without one never answers but busy
    std::function<void()> onCoeNameRead;       // called as each CoE name is asked for
    // Called as each object is read; the read fails when it answers true.
    std::function<bool(uint16_t index, uint8_t subIndex)> onObjectRead;
    std::vector<std::string> files;
    std::vector<uint8_t> commandAnswer;
    std::function<std::vector<uint8_t>(std::vector<uint8_t> const& command)> answerCommand;  // else commandAnswer
    int transferFailures = 0;
    rt::StatusCode transferFailure = rt::StatusCode::CommunicationError;
    bool programIgnoresStop = false;
    int stateReads = 0;
    int coeNameReads = 0;
    int reboots = 0;
    int objectReads = 0;
};

class HardwareOverNetwork : public ::testing::Test {
protected:
    void open(unsigned slaves, BusHardwareOptions const& options = BusHardwareOptions()) {
        auto scripted = std::make_unique<ScriptedNetwork>(slaves);
        net = scripted.get();
        hardware = std::make_unique<EtherCATHardware>(busId(), std::move(scripted));
        ASSERT_FALSE(hardware->openBus(options).hasError());
    }
    DeviceDescriptor device(unsigned number) {
        DeviceDescriptor d(DeviceId(busId(), number, ""));
        d.stateInfo.connectionState = DeviceConnectionStateInfo::Connected;
        return d;
    }

    VirtualClock clock;
    ScriptedNetwork* net = nullptr;
    std::unique_ptr<EtherCATHardware> hardware;
};

TEST_F(HardwareOverNetwork, DeviceConnectionsBringTheNetworkUpAndDown) {
    open(4);
    DeviceDescriptor one = device(1), two = device(2), five = device(5);
    ASSERT_FALSE(hardware->openDeviceConnection(one).hasError());
    EXPECT_EQ(net->requests, std::vector<ec_state>{EC_STATE_PRE_OP});
    ASSERT_FALSE(hardware->openDeviceConnection(two).hasError());
    EXPECT_EQ(net->requests.size(), 1u);

    ResultVoid twice = hardware->openDeviceConnection(one);
    EXPECT_EQ(twice.getErrorCode(), CrvErrorCode::InvalidOperation);
    EXPECT_EQ(twice.getError(), "Device 1 is already connected to the network.");
    ResultVoid beyond = hardware->openDeviceConnection(five);
    EXPECT_EQ(beyond.getErrorCode(), CrvErrorCode::ResourceNotFound);
    EXPECT_EQ(beyond.getError(), "Slave 5 is not connected to the network.");

    hardware->closeDeviceConnection(one);
    EXPECT_EQ(net->requests.size(), 1u);
    hardware->closeDeviceConnection(two);
    EXPECT_EQ(net->requests, (std::vector<ec_state>{EC_STATE_PRE_OP, EC_STATE_INIT}));

    ASSERT_FALSE(hardware->closeBus().hasError());
    EXPECT_EQ(hardware->closeBus().getError(), "The fake bus bus is not open.");
}

TEST_F(HardwareOverNetwork, OptionsReachTheNetworkInOrderUntilOneIsRefused) {
    open(1);
    EXPECT_EQ(net->settings, (std::vector<std::string>{"exclusive=500", "shared=250", "read=700", "write=200",
                                                       "attempts=5", "stateAttempts=10", "pdo=1"}));
    ASSERT_FALSE(hardware->closeBus().hasError());
    net->settings.clear();
    BusHardwareOptions options;
    options.addOption("Read Timeout", "4294968");
    options.addOption("PDO IO Enabled", "False");
    options.addOption("Network Firmware State", "OPERATIONAL");
    ResultVoid refused = hardware->openBus(options);
    EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(refused.getError(), "4294968 is not valid timeout.");
    EXPECT_EQ(net->settings, (std::vector<std::string>{"exclusive=500", "shared=250"}));
    EXPECT_FALSE(hardware->isOpen());
    EXPECT_EQ(hardware->getFirmwareModeState(), EC_STATE_PRE_OP);
    BusHardwareOptions accepted;
    accepted.addOption("Read Timeout", "4294967");
    accepted.addOption("PDO IO Enabled", "False");
    accepted.addOption("Network Firmware State", "OPERATIONAL");
    ASSERT_FALSE(hardware->openBus(accepted).hasError());
    EXPECT_EQ(net->settings.back(), "pdo=0");
    EXPECT_EQ(hardware->getFirmwareModeState(), EC_STATE_OPERATIONAL);
    EXPECT_EQ(hardware->openBus(accepted).getError(), "The fake bus bus is already open.");
}

TEST_F(HardwareOverNetwork, ConnectionStateFollowsTheSlavesState) {
    open(2);
    DeviceDescriptor one = device(1);
    ASSERT_FALSE(hardware->openDeviceConnection(one).hasError());
    struct Case {
        char const* name;
        ec_state network;
        ec_state slave;
        bool busy;
        DeviceConnectionStateInfo expected;
        bool read;
    };
    Case const cases[] = {
        {"PRE-OP", EC_STATE_PRE_OP, EC_STATE_PRE_OP, false, DeviceConnectionStateInfo::Connected, true},
        {"BOOT", EC_STATE_BOOT, EC_STATE_BOOT, false, DeviceConnectionStateInfo::ConnectedBootloader, true},
        {"error bit", EC_STATE_PRE_OP, static_cast<ec_state>(0x13), false, DeviceConnectionStateInfo::ConnectedBootloader,
         true},
        {"gone", EC_STATE_PRE_OP, EC_STATE_NONE, false, DeviceConnectionStateInfo::Disconnected, true},
        {"OP: nothing read", EC_STATE_OPERATIONAL, EC_STATE_NONE, false, DeviceConnectionStateInfo::Connected, false},
        {"busy: the last state read", EC_STATE_PRE_OP, EC_STATE_BOOT, true, DeviceConnectionStateInfo::ConnectedBootloader,
         true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        net->states[0] = c.network;
        net->states[1] = c.slave;
        net->busy = c.busy;
        net->stateReads = 0;
        ResultConnectionState state = hardware->doCheckConnectionState(one, 3);
        ASSERT_FALSE(state.hasError()) << state.getError();
        EXPECT_EQ(state.getResult(), c.expected);
        EXPECT_EQ(net->stateReads > 0, c.read);
    }
    net->busy = false;
}

TEST_F(HardwareOverNetwork, FirmwareStateOptionChoosesTheStateOfConnectedDevices) {
    BusHardwareOptions options;
    options.addOption("Network Firmware State", "SAFE-OPERATIONAL");
    open(1, options);
    DeviceDescriptor one = device(1);
    ASSERT_FALSE(hardware->openDeviceConnection(one).hasError());
    EXPECT_EQ(net->requests, std::vector<ec_state>{EC_STATE_SAFE_OP});
    EXPECT_EQ(hardware->getDeviceState(one).getResult(), "SAFE-OPERATIONAL");
    net->states[1] = static_cast<ec_state>(EC_STATE_SAFE_OP | EC_STATE_ERROR);
    EXPECT_EQ(hardware->getDeviceState(one).getResult(), "SAFE-OPERATIONAL+ACK");
    EXPECT_EQ(hardware->setDeviceState(one, "INIT").getErrorCode(), CrvErrorCode::OperationNotSupported);
    EXPECT_EQ(hardware->setDeviceState(one, "init").getErrorCode(), CrvErrorCode::InvalidArguments);

    ASSERT_FALSE(hardware->setBusState("OPERATIONAL").hasError());
    EXPECT_EQ(net->requests.back(), EC_STATE_OPERATIONAL);
}

// A drive rebooted while another drive keeps the network up comes back in INIT; the network is brought to
// its state again before the drive's identity is read.
TEST_F(HardwareOverNetwork, RebootedSlaveIsBroughtBackToTheNetworksState) {
    open(2);
    DeviceDescriptor one = device(1), two = device(2);
    ASSERT_FALSE(hardware->openDeviceConnection(one).hasError());
    ASSERT_FALSE(hardware->openDeviceConnection(two).hasError());
    ASSERT_EQ(net->requests.size(), 1u);

    hardware->closeDeviceConnection(one);
    net->states[1] = EC_STATE_INIT;  // restarted; the network's record still says PRE-OP
    ASSERT_FALSE(hardware->openDeviceConnection(one).hasError());
    EXPECT_EQ(net->requests, (std::vector<ec_state>{EC_STATE_PRE_OP})) << "the other drive is left alone";
    EXPECT_EQ(net->restores, (std::vector<uint16_t>{1}));
    EXPECT_EQ(net->states[1], EC_STATE_PRE_OP);

    // A slave already in the state is left alone.
    hardware->closeDeviceConnection(one);
    ASSERT_FALSE(hardware->openDeviceConnection(one).hasError());
    EXPECT_EQ(net->requests.size(), 1u);
    EXPECT_EQ(net->restores.size(), 1u);
}

// A drive rebooted with no other device connected left the line while the network went to INIT and was
// detected again: the slaves behind it moved up a position. They are detected again before a connection.
TEST_F(HardwareOverNetwork, IdleNetworkThatLostSlavesIsDetectedAgainBeforeAConnection) {
    open(3);
    ASSERT_EQ(net->connects, 1);
    net->states.resize(3);  // one slave missed by a detection
    DeviceDescriptor three = device(3);
    ASSERT_FALSE(hardware->openDeviceConnection(three).hasError());
    EXPECT_EQ(net->connects, 2);
    EXPECT_EQ(net->getNumberOfSlaves(), 3u);

    // With a device connected the network is left as it is.
    net->states.resize(3);
    DeviceDescriptor one = device(1);
    ASSERT_FALSE(hardware->openDeviceConnection(one).hasError());
    EXPECT_EQ(net->connects, 2);
}

TEST_F(HardwareOverNetwork, BootloaderRequestsSwitchToBootOnceAndBackOnce) {
    open(2);
    DeviceDescriptor one = device(1), two = device(2);
    ASSERT_FALSE(hardware->openDeviceConnection(one).hasError());
    ASSERT_FALSE(hardware->openDeviceConnection(two).hasError());
    net->requests.clear();

    EXPECT_TRUE(hardware->beginBootloaderCommunication(one));
    EXPECT_TRUE(hardware->beginBootloaderCommunication(two));
    EXPECT_FALSE(hardware->beginBootloaderCommunication(two));  // already begun: not counted again
    EXPECT_EQ(hardware->getBootloaderCommunicationRequests(), 2u);
    EXPECT_EQ(net->requests, std::vector<ec_state>{EC_STATE_BOOT});
    EXPECT_EQ(one.stateInfo.connectionState, DeviceConnectionStateInfo::ConnectedBootloader);

    ResultVoid refused = hardware->setBusState("INIT");
    EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::InvalidOperation);
    EXPECT_EQ(refused.getError(),
              "It is not possible to switch the network to INIT state due to the presence of 2 requests(s) to BOOT "
              "state.");
    EXPECT_FALSE(hardware->setBusState("BOOT").hasError());
    EXPECT_EQ(net->requests.size(), 1u);

    EXPECT_TRUE(hardware->endBootloaderCommunication(one));
    EXPECT_EQ(net->requests.size(), 1u);
    EXPECT_TRUE(hardware->endBootloaderCommunication(two));
    EXPECT_FALSE(hardware->endBootloaderCommunication(two));
    EXPECT_EQ(net->requests, (std::vector<ec_state>{EC_STATE_BOOT, EC_STATE_PRE_OP}));
    EXPECT_EQ(two.stateInfo.connectionState, DeviceConnectionStateInfo::Connected);

    // Activations stay counted while the device is connected, through its bootloader conversations, and
    // end with its connection (a restart after an update): the network then goes back to the firmware state.
    net->requests.clear();
    ASSERT_FALSE(hardware->activateBootloader(one).hasError());
    ASSERT_FALSE(hardware->activateBootloader(one).hasError());
    EXPECT_EQ(hardware->getBootloaderCommunicationRequests(), 2u);
    EXPECT_TRUE(hardware->beginBootloaderCommunication(one));
    EXPECT_TRUE(hardware->endBootloaderCommunication(one));
    EXPECT_EQ(net->requests, std::vector<ec_state>{EC_STATE_BOOT});
    hardware->closeDeviceConnection(one);
    EXPECT_EQ(hardware->getBootloaderCommunicationRequests(), 0u);
    EXPECT_EQ(net->requests, (std::vector<ec_state>{EC_STATE_BOOT, EC_STATE_PRE_OP}));
    // ... or with the bus.
    ASSERT_FALSE(hardware->activateBootloader(two).hasError());
    ASSERT_FALSE(hardware->closeBus().hasError());
    EXPECT_EQ(hardware->getBootloaderCommunicationRequests(), 0u);
}

struct ScanReport {
    BusScanInfo info;
    size_t found;
    int32_t percent;
};

class RecordingScan : public CrvScanBusCallback {
public:
    ResultVoid callback(BusScanInfo info, std::vector<DeviceId> const& found, int32_t data) override {
        reports.push_back({info, found.size(), data});
        return ResultVoid();
    }
    std::vector<ScanReport> reports;
};

TEST_F(HardwareOverNetwork, ScanReportsNewSlavesWithTheirNamesAndLeavesTheNetworkInInit) {
    open(3);
    net->coeNames = {{1, "C5-E-2-09"}, {2, "N5"}, {3, "PD4"}};
    RecordingScan callback;
    std::vector<DeviceId> const known = {DeviceId(busId(), 2, ""), DeviceId(busId(), 3, "")};
    ResultDeviceIds scanned = hardware->scanDevices(known, &callback);
    ASSERT_FALSE(scanned.hasError()) << scanned.getError();
    ASSERT_EQ(scanned.getResult().size(), 1u);
    DeviceId const found = scanned.getResult()[0];
    EXPECT_EQ(found.getDeviceId(), 1u);
    EXPECT_EQ(found.getDescription(), "C5-E-2-09");
    EXPECT_EQ(found.getExtraStringId(), "SII1");
    EXPECT_TRUE(found.getBusHardwareId().equals(busId()));

    std::vector<std::pair<BusScanInfo, int32_t>> seen;
    for (ScanReport const& r : callback.reports)
        if (r.info == BusScanInfo::Progress || r.info == BusScanInfo::FoundDevice) seen.emplace_back(r.info, r.percent);
    EXPECT_EQ(seen, (std::vector<std::pair<BusScanInfo, int32_t>>{{BusScanInfo::Progress, 33},
                                                                 {BusScanInfo::FoundDevice, 33},
                                                                 {BusScanInfo::Progress, 66},
                                                                 {BusScanInfo::Progress, 100}}));
    EXPECT_EQ(net->requests, (std::vector<ec_state>{EC_STATE_PRE_OP, EC_STATE_INIT}));
}

// A slave without a mailbox never gets its CoE name: the scan lists it without one and ends.
TEST_F(HardwareOverNetwork, SlaveWithoutMailboxIsListedWithoutADescription) {
    open(2);
    net->coeNames = {{1, "C5-E-2-09"}};  // slave 2 only ever answers busy
    ResultDeviceIds scanned = hardware->scanDevices({}, nullptr);
    ASSERT_FALSE(scanned.hasError()) << scanned.getError();
    ASSERT_EQ(scanned.getResult().size(), 2u);
    EXPECT_EQ(scanned.getResult()[1].getDescription(), "");
    EXPECT_EQ(scanned.getResult()[1].getExtraStringId(), "SII2");
    EXPECT_EQ(net->coeNameReads, 2);  // a slave that does not answer is not asked again

    // A network that stays busy is asked again, within a deadline.
    net->busyCoe = true;
    net->coeNameReads = 0;
    scanned = hardware->scanDevices({}, nullptr);
    ASSERT_FALSE(scanned.hasError()) << scanned.getError();
    EXPECT_EQ(scanned.getResult()[1].getDescription(), "");
    EXPECT_GT(net->coeNameReads, 10);
    EXPECT_LT(net->coeNameReads, 10'000);

    // With the error flag on the network's state no CoE name is asked for at all.
    net->coeNameReads = 0;
    hardware->setBusState("PRE-OPERATIONAL");
    net->states[0] = static_cast<ec_state>(EC_STATE_PRE_OP | EC_STATE_ERROR);
    scanned = hardware->scanDevices({}, nullptr);
    ASSERT_EQ(scanned.getResult().size(), 2u);
    EXPECT_EQ(scanned.getResult()[0].getDescription(), "");
    EXPECT_EQ(net->coeNameReads, 0);
}

// A scan that the end of the process catches ends at the slave in hand, answering OperationAborted with
// the end's text within 50 ms of the end and keeping the slaves it found before. Without the end a network
// that stays busy is asked again for 5 s per slave. A write confirmed after the end still succeeds.
TEST_F(HardwareOverNetwork, TheEndOfTheProcessStopsAScanAtItsNextStep) {
    open(4);
    net->coeNames = {{1, "C5-E-2-09"}};
    net->busyCoe = true;  // the others answer busy for ever
    crv::test::ProcessEndGuard end;
    uint64_t endedAt = 0;
    net->onCoeNameRead = [&] {
        if (net->coeNameReads == 100) {
            end.begin();
            endedAt = clock.now;
        }
    };
    ResultDeviceIds const scanned = hardware->scanDevices({}, nullptr);
    ASSERT_NE(endedAt, 0u);
    EXPECT_EQ(scanned.getErrorCode(), CrvErrorCode::OperationAborted);
    EXPECT_EQ(scanned.getError(), processEnd::STOPPED_TEXT);
    EXPECT_LE(clock.now - endedAt, 50'000u);
    EXPECT_EQ(net->coeNameReads, 100) << "nothing asked after the end";
    ASSERT_EQ(scanned.getResult().size(), 1u);
    EXPECT_EQ(scanned.getResult()[0].getDescription(), "C5-E-2-09");

    DeviceDescriptor one = device(1);
    ASSERT_FALSE(hardware->openDeviceConnection(one).hasError());
    EXPECT_FALSE(hardware->writeNumber(one, 7, OdIndex(0x2300, 0), 32).hasError());
}

TEST_F(HardwareOverNetwork, BootloaderCommandsRetryOnlyWhileTheSlaveIsInBoot) {
    open(1);
    DeviceDescriptor one = device(1);
    ASSERT_FALSE(hardware->openDeviceConnection(one).hasError());
    BootloaderCommandBlock const command(0xCBE1, BootloaderCommandBlock::ProtocolVersion::V0300);
    struct Case {
        char const* name;
        ec_state slaveState;
        uint32_t timeoutMs;
        rt::StatusCode failure;
        int failures;
        bool succeeds;
        size_t attempts;
    };
    Case const cases[] = {
        {"not in BOOT: first failure ends it", EC_STATE_PRE_OP, 1000, rt::StatusCode::CommunicationError, 100, false, 1},
        {"time-out 0 tries once", EC_STATE_BOOT, 0, rt::StatusCode::CommunicationError, 100, false, 1},
        {"refused arguments end it", EC_STATE_BOOT, 1000, rt::StatusCode::InvalidArguments, 100, false, 1},
        {"in BOOT: tried again", EC_STATE_BOOT, 1000, rt::StatusCode::CommunicationError, 3, true, 4},
        {"in BOOT until the deadline", EC_STATE_BOOT, 100, rt::StatusCode::CommunicationError, 10'000, false, 11},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        net->states[1] = c.slaveState;
        net->transferFailures = c.failures;
        net->transferFailure = c.failure;
        net->files.clear();
        ResultVoid sent = hardware->sendBootloaderCmdWithoutResponse(one, command, c.timeoutMs, false);
        EXPECT_EQ(sent.hasError(), !c.succeeds);
        if (!c.succeeds) {
            EXPECT_EQ(sent.getError(), "FoE failed");
        }
        EXPECT_NEAR(double(net->files.size()), double(c.attempts), 1.0);
        EXPECT_EQ(net->files.front(), "in.cmd");
    }
    net->states[1] = EC_STATE_BOOT;
    net->transferFailures = 0;
    net->files.clear();
    net->commandAnswer = command.getContent();
    ResultBootloaderCommandBlock answered = hardware->sendBootloaderCmd(one, command, 1000);
    ASSERT_FALSE(answered.hasError());
    EXPECT_EQ(answered.getResult().getCommand(), 0xCBE1);
    EXPECT_EQ(net->files, std::vector<std::string>{"in.cmd>out.cmd"});
}

TEST_F(HardwareOverNetwork, FirmwareImageIsWrittenInPreOpAndTheDriveRebooted) {
    BusHardwareOptions options;
    options.addOption("Network Firmware State", "OPERATIONAL");
    open(1, options);
    DeviceDescriptor one = device(1);
    ASSERT_FALSE(hardware->openDeviceConnection(one).hasError());
    net->requests.clear();
    net->transferFailures = 2;  // refused twice, within the 5 s budget
    ResultVoid uploaded = hardware->uploadFwData(one, "updates/blupdate.fw", {1, 2, 3}, nullptr);
    ASSERT_FALSE(uploaded.hasError()) << uploaded.getError();
    EXPECT_EQ(net->files, (std::vector<std::string>(3, "updates/firmware.fw")));
    ASSERT_FALSE(net->requests.empty());
    EXPECT_EQ(net->requests.front(), EC_STATE_PRE_OP);
    EXPECT_EQ(net->reboots, 1);
    EXPECT_EQ(net->states[0], EC_STATE_OPERATIONAL);  // the reconnection brings the firmware-mode state back

    net->transferFailures = 1'000'000;  // never accepted: the budget ends it
    net->files.clear();
    ResultVoid refused = hardware->uploadFwData(one, "updates/firmware.fw", {1}, nullptr);
    EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::CommunicationError);
    EXPECT_GT(net->files.size(), 10u);
    EXPECT_LT(net->files.size(), 1000u);
}

// Records the reports of a sampler run.
class RunReports : public SamplerNotify {
public:
    void notify(ResultVoid const& lastError, SamplerState state, std::vector<SampleData> const&, int64_t) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            reports.emplace_back(state, lastError.getErrorCode());
            changed.notify_all();
        }
        bool const final = state == SamplerState::Completed || state == SamplerState::Failed ||
                           state == SamplerState::Cancelled;
        if (final && onFinal) onFinal();
    }
    std::function<void()> onFinal;  // called in the run's final notification
    // Waits (bounded, only against a hang) until the run has been reported in `state`.
    bool waitFor(SamplerState state) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), [&] {
            return std::any_of(reports.begin(), reports.end(), [&](auto const& r) { return r.first == state; });
        });
    }
    std::vector<std::pair<SamplerState, CrvErrorCode>> copy() {
        std::lock_guard<std::mutex> guard(lock);
        return reports;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<SamplerState, CrvErrorCode>> reports;
};

// The plug-in's accessor over one EtherCAT bus on a scripted network of one slave.
class ScriptedAccessor : public IHardwareAccessor {
public:
    struct Factory : IHardwareFactory {
        std::string getBusHardware() const override { return busId().getBusHardware(); }
        std::vector<BusHardwareId> getHardwareIds() const override { return {busId()}; }
        std::shared_ptr<IBusHardware> createBusHardware(BusHardwareId const& id) const override {
            auto scripted = std::make_unique<ScriptedNetwork>(1);
            net = scripted.get();
            made = std::make_shared<EtherCATHardware>(id, std::move(scripted));
            return made;
        }
        mutable ScriptedNetwork* net = nullptr;
        mutable std::shared_ptr<EtherCATHardware> made;
    };
    ScriptedAccessor() {
        auto made = std::make_unique<Factory>();
        factory = made.get();
        hardwareFactories.push_back(std::move(made));
    }
    Factory* factory;
};

// Every restart of the drive ends the run of its sampler, which would otherwise go on reading a drive that
// restarted without it: a reboot, and the reboot that follows a firmware image (which the bus makes on a
// copy of the device's descriptor), alone or within the whole firmware upload. The run ends Cancelled
// before the drive restarts, its final report delivered by the time the call returns, and so does a run
// that the final notification starts anew. A final notification that disconnects or removes the device
// leaves it as the application left it: the drive is not rebooted for it, and the call answers so.
TEST_F(HardwareOverNetwork, EveryRestartOfTheDriveEndsTheRunOfItsSampler) {
    platform::registerHostServices();
    enum class Call { Reboot, Image, Upload };
    enum class Release { None, Disconnect, Remove, Restart };
    struct Case {
        Call call;
        Release release;
        char const* name;
    };
    Case const cases[] = {
        {Call::Reboot, Release::None, "reboot"},
        {Call::Image, Release::None, "firmware image"},
        {Call::Image, Release::Disconnect, "firmware image, the final notification disconnects"},
        {Call::Image, Release::Remove, "firmware image, the final notification removes"},
        {Call::Image, Release::Restart, "firmware image, the final notification starts a new run"},
        {Call::Upload, Release::None, "firmware upload"},
        {Call::Upload, Release::Disconnect, "firmware upload, the final notification disconnects"},
    };
    std::vector<uint8_t> const image = test::firmwareImage(2).image;
    OdIndex const watched(0x2500, 1);
    SamplerConfiguration config;
    config.usingSoftwareImplementation = true;
    config.periodMilliseconds = 1;
    config.mode = SamplerMode::Continuous;
    config.trackedAddresses = {watched};
    config.startTrigger = {SamplerTriggerCondition::TC_SET, watched, 0};  // never met: the run waits in Ready
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        RootAccessorLock lock;  // the host's lock, held around every call as the core holds it
        RunReports reports;
        RunReports again;  // a run that the final notification starts
        ScriptedAccessor accessor;
        SamplerInterface* sampler = nullptr;
        DeviceHandle handle;
        {
            std::lock_guard<RootAccessorLock> host(lock);
            ASSERT_FALSE(accessor.openBusHardware(busId(), BusHardwareOptions()).hasError());
            ScriptedNetwork& network = *accessor.factory->net;
            network.objects[ScriptedNetwork::key(1, 0x2500, 0xFF)] =
                static_cast<uint32_t>(ObjectCode::Var) | (static_cast<uint32_t>(ObjectEntryDataType::Unsigned32) << 8);
            network.objects[ScriptedNetwork::key(1, 0x2500, 1)] = 0;
            network.objects[ScriptedNetwork::key(1, 0x1018, 1)] = 985;         // the drive's identity
            network.objects[ScriptedNetwork::key(1, 0x1018, 2)] = 0x00C0A5E1;  // the image's product code
            network.objects[ScriptedNetwork::key(1, 0x4042, 1)] = 0x00050000;  // a bootloader that takes files
            ResultDeviceHandle const added = accessor.addDevice(DeviceId(busId(), 1, "drive"));
            ASSERT_FALSE(added.hasError()) << added.getError();
            handle = added.getResult();
            ASSERT_FALSE(accessor.connectToDevice(handle).hasError());
            ASSERT_FALSE(accessor.getSamplerInterface(sampler, lock).hasError());
            ASSERT_FALSE(sampler->configure(handle, config).hasError());
            ASSERT_FALSE(sampler->start(handle, &reports, 1).hasError());
        }
        ASSERT_TRUE(reports.waitFor(SamplerState::Ready));
        // Whatever this case ends with, the final notification calls nothing once the case is left.
        struct Unhook {
            RunReports& reports;
            RootAccessorLock& lock;
            ~Unhook() {
                std::lock_guard<RootAccessorLock> host(lock);
                reports.onFinal = nullptr;
            }
        } const unhook{reports, lock};
        std::optional<ResultVoid> released;
        std::optional<ResultVoid> startedAnew;
        reports.onFinal = [&] {
            if (c.release == Release::None) return;
            std::lock_guard<RootAccessorLock> host(lock);  // held or lent by the call
            if (c.release == Release::Restart) {
                if (!startedAnew) {
                    ResultVoid const configured = sampler->configure(handle, config);
                    startedAnew = configured.hasError() ? configured : sampler->start(handle, &again, 2);
                }
                return;
            }
            released = c.release == Release::Remove ? accessor.removeDevice(handle) : accessor.disconnectDevice(handle);
        };
        ResultVoid restarted;
        std::vector<std::pair<SamplerState, CrvErrorCode>> atReturn;
        std::vector<std::pair<SamplerState, CrvErrorCode>> againAtReturn;
        {
            std::lock_guard<RootAccessorLock> host(lock);
            auto const record = accessor.validateDeviceHandle(handle).getRecord();  // held as the accessor's calls do
            switch (c.call) {
                case Call::Reboot: restarted = accessor.rebootDevice(handle); break;
                case Call::Image:
                    restarted = accessor.factory->made->uploadFwData(record->descriptor, "updates/firmware.fw", image,
                                                                    nullptr);
                    break;
                case Call::Upload: restarted = accessor.firmwareUpload(handle, image, nullptr); break;
            }
            atReturn = reports.copy();
            againAtReturn = again.copy();
        }
        ScriptedNetwork& network = *accessor.factory->net;
        ASSERT_FALSE(atReturn.empty());
        EXPECT_EQ(atReturn.back(), std::make_pair(SamplerState::Cancelled, CrvErrorCode::OperationAborted))
            << "the run went on through the drive's restart";
        if (c.release == Release::Restart) {
            EXPECT_TRUE(startedAnew && !startedAnew->hasError()) << "the final notification started no run";
            EXPECT_TRUE(!againAtReturn.empty() && againAtReturn.back() == std::make_pair(SamplerState::Cancelled,
                                                                                          CrvErrorCode::OperationAborted))
                << "the run started anew went on through the drive's restart";
        }
        if (c.release == Release::None || c.release == Release::Restart) {
            EXPECT_FALSE(restarted.hasError()) << restarted.getError();
            EXPECT_GE(network.reboots, 1);
            std::lock_guard<RootAccessorLock> host(lock);
            // The run went with its sampler, as a disconnection takes it: the device has a sampler anew.
            EXPECT_EQ(sampler->getState(handle).getResult(), SamplerState::Unconfigured);
            EXPECT_EQ(accessor.getConnectionState(handle).getResult(), DeviceConnectionStateInfo::Connected);
        } else {
            EXPECT_TRUE(released.has_value()) << "the final notification did not run during the call";
            if (released) {
                EXPECT_FALSE(released->hasError()) << released->getError();
            }
            EXPECT_EQ(restarted.getErrorCode(), CrvErrorCode::InvalidOperation) << restarted.getError();
            EXPECT_EQ(restarted.getError(), IBusHardware::cszDeviceReleased);
            EXPECT_EQ(network.reboots, 0) << "the drive was rebooted for a released device";
            std::lock_guard<RootAccessorLock> host(lock);
            if (c.release == Release::Remove) {
                EXPECT_EQ(accessor.getConnectionState(handle).getError(), "Invalid device handle");
            } else {
                EXPECT_EQ(accessor.getConnectionState(handle).getResult(), DeviceConnectionStateInfo::Disconnected);
                EXPECT_FALSE(accessor.connectToDevice(handle).hasError());
            }
        }
        {
            std::lock_guard<RootAccessorLock> host(lock);
            if (c.release != Release::Remove) {
                EXPECT_FALSE(accessor.removeDevice(handle).hasError());
            }
            EXPECT_FALSE(accessor.closeBusHardware(busId()).hasError());
        }
        EXPECT_EQ(reports.copy().size(), atReturn.size()) << "a report came after the run had ended";
    }
}

TEST_F(HardwareOverNetwork, StrixProgramFileAndRebootsFollowTheVersions) {
    struct Case {
        char const* name;
        std::optional<uint32_t> bootloaderVersion;
        uint64_t programVersion;
        char const* file;
        int reboots;
    };
    Case const cases[] = {
        {"no bootloader version", std::nullopt, 0x2FF, "VMMCODE.usr", 1},
        {"major 4", 0x0004'0000, 0x2FF, "VMMCODE.usr", 1},
        {"major 5", 0x0005'0000, 0x2FF, "strix/strix.usr", 0},
        {"major 5, new program", 0x0005'0000, 0x300, "strix/strix.usr", 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        open(1);
        DeviceDescriptor one = device(1);
        one.stateInfo.bootloaderVersion = c.bootloaderVersion;
        ASSERT_FALSE(hardware->openDeviceConnection(one).hasError());
        net->objects[ScriptedNetwork::key(1, 0x2301, 0)] = 1;  // a program runs
        net->objects[ScriptedNetwork::key(1, 0x2303, 1)] = c.programVersion;
        ResultVoid uploaded = hardware->strixUpload(one, {0xAA}, nullptr);
        ASSERT_FALSE(uploaded.hasError()) << uploaded.getError();
        EXPECT_EQ(net->files, std::vector<std::string>{c.file});
        EXPECT_EQ(net->reboots, c.reboots);
        // stopped, motor stopped, program deleted, in this order
        ASSERT_GE(net->writes.size(), 3u);
        EXPECT_EQ(net->writes[0], (std::pair<uint32_t, uint64_t>{0x230000, 0}));
        EXPECT_EQ(net->writes[1], (std::pair<uint32_t, uint64_t>{0x604000, 0}));
        EXPECT_EQ(net->writes[2], (std::pair<uint32_t, uint64_t>{0x1F5102, 16}));
    }
}

TEST_F(HardwareOverNetwork, StrixProgramThatDoesNotStopEndsTheUploadAndTheStateComesBack) {
    BusHardwareOptions options;
    options.addOption("Network Firmware State", "SAFE-OPERATIONAL");
    open(1, options);
    DeviceDescriptor one = device(1);
    ASSERT_FALSE(hardware->openDeviceConnection(one).hasError());
    net->requests.clear();
    net->objects[ScriptedNetwork::key(1, 0x2301, 0)] = 1;
    net->programIgnoresStop = true;
    ResultVoid uploaded = hardware->strixUpload(one, {0xAA}, nullptr);
    EXPECT_EQ(uploaded.getErrorCode(), CrvErrorCode::TimeoutError);
    EXPECT_EQ(uploaded.getError(), "Failed to to stop active Strix program on device.");
    EXPECT_TRUE(net->files.empty());
    EXPECT_EQ(net->requests, (std::vector<ec_state>{EC_STATE_PRE_OP, EC_STATE_SAFE_OP}));
    EXPECT_EQ(hardware->getFirmwareModeState(), EC_STATE_SAFE_OP);
}

// The Strix upload's Finished report runs the application's code, which may release the device: the upload
// then reads nothing more and reboots nothing (a new program would else be rebooted into), and answers the
// release.
TEST_F(HardwareOverNetwork, AStrixProgramWhoseFinishedReportReleasedTheDeviceIsNotRebootedInto) {
    open(1);
    DeviceDescriptor one = device(1);
    one.stateInfo.bootloaderVersion = 0x0005'0000;
    ASSERT_FALSE(hardware->openDeviceConnection(one).hasError());
    net->objects[ScriptedNetwork::key(1, 0x2301, 0)] = 1;      // a program runs
    net->objects[ScriptedNetwork::key(1, 0x2303, 1)] = 0x300;  // the new one wants a reboot
    struct Releasing : CrvDataTransferCallback {
        ResultVoid callback(DataTransferInfo info, int32_t) override {
            if (info == DataTransferInfo::Finished) {
                ++device->releases;  // as the accessor counts a disconnection or removal
                readsAtRelease = net->objectReads;
            }
            return ResultVoid();
        }
        DeviceDescriptor* device = nullptr;
        ScriptedNetwork* net = nullptr;
        int readsAtRelease = -1;
    } application;
    application.device = &one;
    application.net = net;
    IBusHardware::TransferCallback guarded(*hardware, one, &application);
    ResultVoid const uploaded = hardware->strixUpload(one, {0xAA}, &guarded);
    EXPECT_EQ(uploaded.getErrorCode(), CrvErrorCode::InvalidOperation) << uploaded.getError();
    EXPECT_EQ(uploaded.getError(), IBusHardware::cszDeviceReleased);
    EXPECT_EQ(net->files, std::vector<std::string>{"strix/strix.usr"});
    EXPECT_EQ(net->objectReads, application.readsAtRelease) << "an object was read after the release";
    EXPECT_EQ(net->reboots, 0);
}

// A firmware image's Finished report runs the application's code too, which may release the device: the
// upload then does nothing more for it, neither the reboot nor a stop of the device's sampler (which the
// application may have started anew), and answers the release.
TEST_F(HardwareOverNetwork, AFirmwareImageWhoseFinishedReportReleasedTheDeviceLeavesItsSamplerAlone) {
    open(1);
    auto one = std::make_shared<DeviceDescriptor>(device(1));
    ASSERT_FALSE(hardware->openDeviceConnection(*one).hasError());
    RootAccessorLock lock;
    std::shared_ptr<OdSamplerInterface> sampler;
    ASSERT_FALSE(hardware->getSampler(sampler, one, &lock).hasError());
    struct Releasing : CrvDataTransferCallback {
        ResultVoid callback(DataTransferInfo info, int32_t) override {
            if (info == DataTransferInfo::Finished) {
                ++device->releases;  // as the accessor counts a disconnection or removal
                released = true;
            }
            return ResultVoid();
        }
        DeviceDescriptor* device = nullptr;
        bool released = false;
    } application;
    application.device = one.get();
    IBusHardware::TransferCallback guarded(*hardware, *one, &application);
    ResultVoid const uploaded = hardware->uploadFwData(*one, "updates/firmware.fw", {1, 2, 3}, &guarded);
    ASSERT_TRUE(application.released);
    EXPECT_EQ(uploaded.getErrorCode(), CrvErrorCode::InvalidOperation) << uploaded.getError();
    EXPECT_EQ(uploaded.getError(), IBusHardware::cszDeviceReleased);
    EXPECT_TRUE(hardware->hasSampler(*one)) << "the released device's sampler was stopped";
    EXPECT_EQ(net->reboots, 0);
}

// A firmware image's and a new Strix program's Finished report comes before the drive's reboot: the upload
// goes on after it, so the device stays marked as under an upload while the application hears it (an upload
// of the device begun there would be refused) and at every report before and after it.
TEST_F(HardwareOverNetwork, AFinishedReportBeforeTheRebootKeepsTheDeviceMarkedForItsUpload) {
    for (bool const strix : {false, true}) {
        SCOPED_TRACE(strix ? "a Strix program" : "a firmware image");
        open(1);
        DeviceDescriptor one = device(1);
        one.stateInfo.bootloaderVersion = 0x0005'0000;
        ASSERT_FALSE(hardware->openDeviceConnection(one).hasError());
        net->objects[ScriptedNetwork::key(1, 0x2301, 0)] = 1;      // a program runs
        net->objects[ScriptedNetwork::key(1, 0x2303, 1)] = 0x300;  // the new one wants a reboot
        test::UploadMarks marks(one);
        {
            IBusHardware::TransferCallback guarded(*hardware, one, &marks);
            ResultVoid const uploaded = strix ? hardware->strixUpload(one, {0xAA}, &guarded)
                                              : hardware->uploadFwData(one, "updates/firmware.fw", {1, 2, 3}, &guarded);
            ASSERT_FALSE(uploaded.hasError()) << uploaded.getError();
        }
        EXPECT_EQ(net->reboots, 1);
        auto const finished = std::find_if(marks.seen.begin(), marks.seen.end(),
                                           [](auto const& s) { return s.first == DataTransferInfo::Finished; });
        ASSERT_NE(finished, marks.seen.end());
        EXPECT_NE(finished + 1, marks.seen.end()) << "no report after the Finished one";
        for (auto const& [info, marked] : marks.seen) EXPECT_TRUE(marked) << static_cast<int>(info);
    }
}

TEST_F(HardwareOverNetwork, ObjectAccessChecksArgumentsBeforeTheNetwork) {
    open(1);
    DeviceDescriptor one = device(1);
    EXPECT_EQ(hardware->readNumber(one, OdIndex(0x1000, 0)).getError(), "Device 1 is not connected to the network.");
    ASSERT_FALSE(hardware->openDeviceConnection(one).hasError());
    net->objects[ScriptedNetwork::key(1, 0x6041, 0)] = 0xFFFF;
    EXPECT_EQ(hardware->readNumber(one, OdIndex(0x6041, 0)).getResult(), 65535);
    ResultInt missing = hardware->readNumber(one, OdIndex(0x6042, 0));
    EXPECT_EQ(missing.getErrorCode(), CrvErrorCode::ODDoesNotExist);
    EXPECT_EQ(missing.getError(), "no object");
    EXPECT_EQ(hardware->readString(one, OdIndex(0x1008, 1)).getError(), "1 is not valid sub-index.");
    EXPECT_EQ(hardware->writeNumber(one, 1, OdIndex(0x6040, 0), 256).getError(), "256 is not valid length in bits.");
    net->writes.clear();
    ASSERT_FALSE(hardware->writeNumber(one, -1, OdIndex(0x6040, 0), 16).hasError());
    EXPECT_EQ(net->writes, (std::vector<std::pair<uint32_t, uint64_t>>{{0x604000, ~uint64_t(0)}}));
}

// The application's upload callback that throws in a report does what a refusal of that report does, then
// the exception reaches the caller: the Finished report of a Strix program or of a firmware image, whose
// answer the upload does not look at, is followed by the reboot that a refusal there gets. At every report of
// every upload on this bus, through the plug-in's accessor, against a callback that refuses that report
// alone: the same writes, files, network states and reboots, and the device left in the same state.
TEST_F(HardwareOverNetwork, ACallbackThatThrowsLeavesTheDriveAsItsRefusalWould) {
    platform::registerHostServices();
    struct Upload {
        char const* name;
        uint32_t bootloaderVersion;  // from 5 on a firmware image goes as a file, before by blocks
        uint64_t programVersion;     // of a Strix program; 0: a firmware image
    };
    Upload const uploads[] = {
        {"Strix program, a reboot before it", 0x0004'0000, 0x2FF},
        {"Strix program, a reboot after it", 0x0005'0000, 0x300},
        {"Strix program, both reboots", 0x0004'0000, 0x300},
        {"firmware image", 0x0005'0000, 0},
        {"firmware image by blocks", 0x0004'0000, 0},
    };
    std::vector<uint8_t> const image = test::firmwareImage(2).image;
    for (Upload const& u : uploads) {
        SCOPED_TRACE(u.name);
        test::expectEachRaiseToDoAsItsRefusal([&](test::OneReportDoor& door) {
            ScriptedAccessor accessor;
            EXPECT_FALSE(accessor.openBusHardware(busId(), BusHardwareOptions()).hasError());
            ScriptedNetwork& network = *accessor.factory->net;
            network.objects[ScriptedNetwork::key(1, 0x1018, 1)] = 985;
            network.objects[ScriptedNetwork::key(1, 0x1018, 2)] = 0x00C0A5E1;  // the image's product code
            network.objects[ScriptedNetwork::key(1, 0x4042, 1)] = u.bootloaderVersion;
            network.objects[ScriptedNetwork::key(1, 0x2301, 0)] = 1;  // a program runs
            network.objects[ScriptedNetwork::key(1, 0x2303, 1)] = u.programVersion;
            network.answerCommand = [](std::vector<uint8_t> const& command) {  // a bootloader that takes every block
                uint16_t const code = BootloaderCommandBlock(command).getCommand();
                return BootloaderCommandBlock(code ^ protocol::BOOTLOADER_ANSWER_MASK,
                                              BootloaderCommandBlock::ProtocolVersion::V0200, {'O', 'K', 'A', 'Y'})
                    .getContent();
            };
            DeviceHandle const handle = accessor.addDevice(DeviceId(busId(), 1, "drive")).getResult();
            EXPECT_FALSE(accessor.connectToDevice(handle).hasError());
            network.writes.clear();
            network.requests.clear();
            (void)door.through([&] {
                return u.programVersion != 0 ? accessor.strixUpload(handle, {0xAA}, &door)
                                             : accessor.firmwareUpload(handle, image, &door);
            });
            std::vector<std::string> facts;
            for (auto const& [object, value] : network.writes) facts.push_back(fmt::format("write {:06X}={}", object, value));
            for (std::string const& file : network.files) facts.push_back("file " + file);
            for (ec_state const state : network.requests) facts.push_back(fmt::format("network to {}", int(state)));
            facts.push_back(fmt::format("reboots {}", network.reboots));
            facts.push_back(fmt::format("slave in {}", int(network.states[1])));
            ResultConnectionState const state = accessor.getConnectionState(handle);
            facts.push_back(fmt::format("device {}", int(state.getResult())));
            EXPECT_FALSE(accessor.closeBusHardware(busId()).hasError());
            return facts;
        });
    }
}

// The program's version is read after the upload to tell whether the drive reboots into it: a read that
// fails is taken as version 0 (no reboot), but a read that the end of the process stopped is the upload's
// answer, and nothing more is sent or asked of the network: with a firmware-mode state other than PRE-OP,
// not even the way back to it, which a read that failed gets.
TEST_F(HardwareOverNetwork, AStrixVersionReadThatTheEndStoppedIsTheUploadsAnswer) {
    for (char const* const firmwareState : {"", "SAFE-OPERATIONAL", "OPERATIONAL"}) {
        for (bool const end : {false, true}) {
            SCOPED_TRACE(std::string(end ? "the end stops the read" : "the read fails") + ", firmware state " +
                         (*firmwareState ? firmwareState : "PRE-OPERATIONAL"));
            BusHardwareOptions options;
            if (*firmwareState) options.addOption("Network Firmware State", firmwareState);
            open(1, options);
            DeviceDescriptor one = device(1);
            one.stateInfo.bootloaderVersion = 0x0005'0000;
            ASSERT_FALSE(hardware->openDeviceConnection(one).hasError());
            ec_state const firmwareMode = hardware->getFirmwareModeState();
            net->objects[ScriptedNetwork::key(1, 0x2301, 0)] = 1;
            net->objects[ScriptedNetwork::key(1, 0x2303, 1)] = 0x300;  // would want a reboot
            crv::test::ProcessEndGuard ending;
            size_t writesAtRead = 0;
            int readsAtRead = -1;
            std::vector<ec_state> requestsAtRead;
            net->onObjectRead = [&](uint16_t index, uint8_t subIndex) {
                if (index != 0x2303 || subIndex != 1) return false;
                if (end) ending.begin();
                writesAtRead = net->writes.size();
                readsAtRead = net->objectReads;
                requestsAtRead = net->requests;
                return true;
            };
            ResultVoid const uploaded = hardware->strixUpload(one, {0xAA}, nullptr);
            ASSERT_GE(readsAtRead, 0) << "the version was not read";
            std::vector<ec_state> back = requestsAtRead;
            if (firmwareMode != EC_STATE_PRE_OP && !end) back.push_back(firmwareMode);
            EXPECT_EQ(net->requests, back);
            EXPECT_EQ(hardware->getFirmwareModeState(), firmwareMode);
            if (end) {
                EXPECT_EQ(uploaded.getErrorCode(), CrvErrorCode::OperationAborted) << uploaded.getError();
                EXPECT_EQ(uploaded.getError(), processEnd::STOPPED_TEXT);
                EXPECT_EQ(net->writes.size(), writesAtRead) << "written after the end stopped the read";
                EXPECT_EQ(net->objectReads, readsAtRead) << "read after the end stopped the read";
            } else {
                EXPECT_FALSE(uploaded.hasError()) << uploaded.getError();
            }
            EXPECT_EQ(net->reboots, 0);
        }
    }
}

// An empty Strix program is refused before anything is sent, and marked so on the upload's callback: the
// accessor then sends nothing to settle it.
TEST_F(HardwareOverNetwork, AnEmptyStrixProgramSendsNothing) {
    open(1);
    DeviceDescriptor one = device(1);
    ASSERT_FALSE(hardware->openDeviceConnection(one).hasError());
    int const reads = net->objectReads;
    int const stateReads = net->stateReads;
    test::OneReportDoor application(0, false);
    IBusHardware::TransferCallback guarded(*hardware, one, &application);
    ResultVoid const refused = hardware->strixUpload(one, {}, &guarded);
    EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(refused.getError(), "No data for the Strix program to be uploaded has been provided.");
    EXPECT_FALSE(guarded.reachedTheDrive()) << "the refusal is not marked as one that sent nothing";
    EXPECT_EQ(net->objectReads, reads);
    EXPECT_EQ(net->stateReads, stateReads);
    EXPECT_TRUE(net->writes.empty());
    EXPECT_TRUE(net->files.empty());
    EXPECT_TRUE(application.reports.empty());
}

}  // namespace
}  // namespace crv
