// The network runtime's error paths with the master replaced by a table of scripted functions and the
// framework clock by a virtual one (a sleep moves it on, a master call may cost time): attempts and their
// series inside a time budget, results that end a transfer at once, error records kept apart by the
// thread that filed them, the time bounds of detection and of waits for restarting slaves, and file
// transactions. The NetworkSeamThreads tests run on real time with several threads: the context lock's
// time-outs and the operational thread's priority for maintenance (also run under ThreadSanitizer). Their
// verdicts rest on what the threads did, never on how fast they did it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "common/process_end.hpp"
#include "common/tests/process_end_guard.hpp"
#include "ethercat/src/master/os/os_thread.hpp"
#include "ethercat/src/network/ethercat_network.hpp"
#include "ethercat/tests/support/network_fixture.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace {

using rt::EtherCATNetwork;
using rt::StatusCode;

using ecat_test::VirtualClock;

const bool lockFolderSet = !ecat_test::useOwnLockFolder("ecatseam").empty();

// One slave in PRE-OP with a mailbox; every call is counted, SDO writes answer from a script.
struct FakeMaster : ecat_test::ScriptedContext {
    static FakeMaster* current;
    static FakeMaster& scripted() { return *current; }
    VirtualClock* clock = nullptr;
    uint16_t actualState = EC_STATE_INIT;     // the state of every slave unless `actual` is used
    int slavesFound = 1;
    bool perSlave = false;                     // each slave keeps its own state in `actual`
    uint16_t actual[3] = {0, EC_STATE_INIT, EC_STATE_INIT};
    uint16_t refuses[3] = {0, 0, 0};           // a slave that stays in INIT when asked for this state
    int eepromToMasterCalls = 0;
    std::deque<int> sdoAnswers;  // empty: the last answer again
    int lastSdoAnswer = 1;
    uint64_t sdoCostUsec = 0;
    int sdoCalls = 0;
    std::vector<ec_errort> pushOnFailure;  // filed for the calling thread when a transfer fails

    // Detection: a forced result of every detection (0: the slaves are found), the state they come up
    // in, and whether a state check that does not see its state costs its whole time-out, as on a wire.
    int configInitForced = 0;
    uint64_t configInitCostUsec = 0;
    uint16_t detectedState = EC_STATE_PRE_OP;
    bool checksCostTheirTimeout = false;
    int configInitCalls = 0;
    // The AL status the slaves answer a broadcast read with (0: their state); 0 answers: silent.
    uint16_t broadcastAl = 0;
    bool broadcastSilent = false;

    // A restarting slave: silent until the clock reaches `answersAt`, then in `restartedState`.
    uint64_t answersAt = 0;
    uint16_t restartedState = EC_STATE_INIT;

    // Files: the results of FoE writes and reads, in order (empty: success); every call is logged.
    std::deque<int> foeWriteAnswers;
    std::deque<int> foeReadAnswers;
    std::vector<uint8_t> answerFile = {0xA0, 0x85, 'O', 'K'};
    int foeReadSize = -1;  // size the read reports; -1: the answer file's size
    std::vector<std::string> foeLog;
    std::vector<uint8_t> lastWritten;

    // Process data for the operational thread: the working counter every receive answers (at least 1
    // is expected), the receives counted; a state read that blocks while `holdStateReads` is set.
    std::atomic<int> receiveWkc{1};
    std::atomic<int> receives{0};
    std::atomic<bool> holdStateReads{false};
    std::atomic<bool> stateReadHeld{false};
    std::atomic<bool> slavesGone{false};  // every state reads NONE and no slave can be recovered
    // Slaves that never follow a state request; the state checks made.
    bool ignoresRequests = false;
    std::atomic<int> stateChecks{0};
    // The end of the process begins once a detection or a state check has brought the clock to endAt.
    uint64_t endAt = 0;
    uint64_t endedAt = 0;
    int stateChecksAtTheEnd = 0;
    int configInitCallsAtTheEnd = 0;
    void endWhenDue() {
        if (endAt != 0 && endedAt == 0 && clock->now >= endAt) {
            crv::processEnd::begin();
            endedAt = clock->now;
            stateChecksAtTheEnd = stateChecks;
            configInitCallsAtTheEnd = configInitCalls;
        }
    }

    FakeMaster() { current = this; }
    ~FakeMaster() { current = nullptr; }

    int nextSdo() {
        ++sdoCalls;
        clock->now += sdoCostUsec;
        if (!sdoAnswers.empty()) {
            lastSdoAnswer = sdoAnswers.front();
            sdoAnswers.pop_front();
        }
        if (lastSdoAnswer <= 0) {
            for (ec_errort record : pushOnFailure) {
                record.threadKey = currentThreadId();
                ring.push_back(record);
            }
        }
        return lastSdoAnswer;
    }

    static rt::MasterApi api() {
        rt::MasterApi a = rt::defaultMasterApi();
        ecat_test::bindScriptedContext<&FakeMaster::scripted>(a);
        a.configInit = [](ecx_context*) {
            FakeMaster& m = *current;
            ++m.configInitCalls;
            m.clock->now += m.configInitCostUsec;
            m.endWhenDue();
            if (m.configInitForced != 0) return m.configInitForced;
            m.slaveCount = m.slavesFound;
            for (int s = 1; s <= m.slavesFound; ++s) {
                m.slaves[s].mbxWriteLength = 128;
                m.slaves[s].mbxProtocols = ECT_MBXPROT_COE | ECT_MBXPROT_FOE;
                m.actual[s] = m.refuses[s] == EC_STATE_PRE_OP ? static_cast<uint16_t>(EC_STATE_INIT) : m.detectedState;
                m.slaves[s].state = m.actual[s];
            }
            m.actualState = m.detectedState;
            m.slaves[0].state = m.detectedState;
            return m.slavesFound;
        };
        a.readState = [](ecx_context*) {
            FakeMaster& m = *current;
            while (m.holdStateReads.load()) {
                m.stateReadHeld = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            m.stateReadHeld = false;
            if (m.slavesGone.load()) {
                for (int s = 0; s <= m.slaveCount; ++s) m.slaves[s].state = EC_STATE_NONE;
                return 0;
            }
            if (!m.perSlave) {
                m.slaves[0].state = m.slaves[1].state = m.actualState;
                return static_cast<int>(m.actualState);
            }
            uint16_t lowest = 0xFF;
            for (int s = 1; s <= m.slaveCount; ++s) {
                m.slaves[s].state = m.actual[s];
                lowest = std::min<uint16_t>(lowest, m.actual[s] & 0x0F);
            }
            m.slaves[0].state = lowest;
            return static_cast<int>(lowest);
        };
        a.writeState = [](ecx_context*, uint16_t slave) {
            FakeMaster& m = *current;
            uint16_t const requested = m.slaves[slave].state;
            if (m.ignoresRequests) return 1;
            m.actualState = requested & 0x0F;
            for (int s = 1; s <= m.slaveCount; ++s) {
                if (slave != 0 && s != slave) continue;
                if ((m.actual[s] & 0x10) != 0 && (requested & 0x10) == 0) continue;  // error not acknowledged
                m.actual[s] = m.refuses[s] == (requested & 0x0F) ? EC_STATE_INIT : (requested & 0x0F);
            }
            return 1;
        };
        // A check of the whole network reads by broadcast: the OR of every slave's state.
        a.stateCheck = [](ecx_context*, uint16_t slave, uint16_t requested, int timeout) {
            FakeMaster& m = *current;
            ++m.stateChecks;
            if (m.slavesGone.load() || (slave != 0 && m.clock->now < m.answersAt)) {
                m.slaves[slave].state = EC_STATE_NONE;
                return static_cast<uint16_t>(EC_STATE_NONE);
            }
            if (!m.perSlave) {
                m.slaves[slave].state = m.actualState;
                if (m.checksCostTheirTimeout && m.actualState != requested) {
                    m.clock->now += static_cast<uint64_t>(timeout);
                    m.endWhenDue();
                }
                return m.actualState;
            }
            uint16_t read = 0;
            for (int s = 1; s <= m.slaveCount; ++s) {
                if (slave == 0 || s == slave) read |= m.actual[s];
            }
            m.slaves[slave].state = read;
            return read;
        };
        a.eepromToMaster = [](ecx_context*, uint16_t) {
            ++current->eepromToMasterCalls;
            return 1;
        };
        a.eepromToPdi = [](ecx_context*, uint16_t) { return 1; };
        a.brd = [](ecx_nic_port*, uint16_t, uint16_t ado, uint16_t length, void* data, int timeout) {
            FakeMaster& m = *current;
            if (m.broadcastSilent) {
                m.clock->now += static_cast<uint64_t>(timeout);
                return static_cast<int>(EC_NOFRAME);
            }
            if (ado == 0x0130 && length >= 2) {
                uint16_t const al = m.broadcastAl != 0 ? m.broadcastAl : m.actualState;
                std::memcpy(data, &al, sizeof al);
            }
            return m.slaveCount;
        };
        a.aprd = [](ecx_nic_port*, uint16_t, uint16_t ado, uint16_t length, void* data, int timeout) {
            FakeMaster& m = *current;
            if (m.clock->now < m.answersAt) {
                m.clock->now += static_cast<uint64_t>(timeout);
                return static_cast<int>(EC_NOFRAME);
            }
            if (ado == 0x0130 && length >= 2) std::memcpy(data, &m.restartedState, sizeof m.restartedState);
            return 1;
        };
        a.recoverSlave = [](ecx_context*, uint16_t slave, int timeout) {
            FakeMaster& m = *current;
            if (m.slavesGone.load()) return 0;
            if (m.clock->now < m.answersAt) {
                m.clock->now += static_cast<uint64_t>(timeout);
                return 0;
            }
            m.slaves[slave].state = m.actualState;
            return 1;
        };
        a.foeWrite = [](ecx_context*, uint16_t, const char* name, uint32_t, int size, const void* data, int) {
            FakeMaster& m = *current;
            m.foeLog.push_back(std::string("write ") + name);
            m.lastWritten.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
            int result = 1;
            if (!m.foeWriteAnswers.empty()) {
                result = m.foeWriteAnswers.front();
                m.foeWriteAnswers.pop_front();
            }
            return result;
        };
        a.foeRead = [](ecx_context*, uint16_t, const char* name, uint32_t, int* size, void* buffer, int) {
            FakeMaster& m = *current;
            m.foeLog.push_back(std::string("read ") + name);
            int result = 1;
            if (!m.foeReadAnswers.empty()) {
                result = m.foeReadAnswers.front();
                m.foeReadAnswers.pop_front();
            }
            if (result > 0) {
                std::memcpy(buffer, m.answerFile.data(), std::min<std::size_t>(m.answerFile.size(), *size));
                *size = m.foeReadSize >= 0 ? m.foeReadSize : static_cast<int>(m.answerFile.size());
            }
            return result;
        };
        a.configMapGroup = [](ecx_context*, void*, uint8_t) {
            current->groups[0].expectedInputWkc = 1;
            return 64;
        };
        a.configDc = [](ecx_context*) { return false; };
        a.sendProcessData = [](ecx_context*) { return 0; };
        a.receiveProcessData = [](ecx_context*, int) {
            // As the master's own receive: a thread whose waits the end refuses finds no frame.
            if (::endRefusesWaits() != 0) return static_cast<int>(EC_NOFRAME);
            ++current->receives;
            return current->receiveWkc.load();
        };
        a.sdoWrite = [](ecx_context*, uint16_t, uint16_t, uint8_t, bool, int, const void*, int) {
            return current->nextSdo();
        };
        a.sdoRead = [](ecx_context*, uint16_t, uint16_t, uint8_t, bool, int* size, void*, int) {
            int const r = current->nextSdo();
            if (r > 0) *size = 1;
            return r;
        };
        return a;
    }
};
FakeMaster* FakeMaster::current = nullptr;

class NetworkSeam : public ::testing::Test {
protected:
    void SetUp() override {
        crv::setFrameworkClock(&clock);
        master.clock = &clock;
        api = FakeMaster::api();
        network.setMasterApi(&api);
    }
    void TearDown() override {
        (void)network.disconnect();
        crv::setFrameworkClock(nullptr);
    }
    void connectInPreOp() {
        ASSERT_TRUE(network.connect().ok());
        ASSERT_TRUE(network.setNetworkToState(EC_STATE_PRE_OP).ok());
        master.sdoCalls = 0;
    }

    VirtualClock clock;
    FakeMaster master;
    rt::MasterApi api{};
    EtherCATNetwork network{"seam0"};
};

TEST_F(NetworkSeam, WritesRepeatRetriableResultsInSeriesUntilTheBudgetRunsOut) {
    struct Case {
        uint32_t attempts;
        uint64_t costUsec;   // what one try costs on the clock
        int answer;
        int expectedCalls;
        StatusCode code;
    };
    // Write budget 200 ms: a series always runs in full; the budget is looked at between series only.
    const Case cases[] = {
        {5, 200000, -5, 5, StatusCode::TimeoutError},       // one series of five tries uses up the budget
        {1, 50000, -5, 4, StatusCode::TimeoutError},        // series of one try, 200 us apart, until 200 ms
        {1, 50000, -6, 4, StatusCode::TimeoutError},        // no free frame: retriable too
        {5, 0, 0, 1, StatusCode::TimeoutError},             // no answer at all: never repeated
        {5, 0, -7, 1, StatusCode::CommunicationError},      // sending failed: not retriable
        {5, 0, -3, 1, StatusCode::ProtocolError},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(network.setReadWriteAttempts(c.attempts).ok());
        connectInPreOp();
        master.lastSdoAnswer = c.answer;
        master.sdoCostUsec = c.costUsec;
        rt::Status const status = network.writeNumber(1, 0x2000, 1, 7, 16);
        EXPECT_EQ(status.code, c.code) << c.attempts << "/" << c.answer;
        EXPECT_EQ(status.exErrorCode, 0);
        EXPECT_EQ(master.sdoCalls, c.expectedCalls) << c.attempts << "/" << c.costUsec << "/" << c.answer;
        EXPECT_EQ(status.message, "SDO write to slave 1, OD address 2000:01 failed.");
        master.sdoCostUsec = 0;
        ASSERT_TRUE(network.disconnect().ok());
    }
}

TEST_F(NetworkSeam, ARetriableFailureFollowedBySuccessSucceedsAndNumberReadsTryOnce) {
    connectInPreOp();
    master.sdoAnswers = {-1, -2, -5, 1};
    EXPECT_TRUE(network.writeNumber(1, 0x2000, 1, 7, 8).ok());
    EXPECT_EQ(master.sdoCalls, 4);

    master.sdoCalls = 0;
    master.lastSdoAnswer = -5;
    master.sdoAnswers.clear();
    uint64_t value = 1;
    rt::Status const status = network.readNumber(value, 1, 0x2000, 1);
    EXPECT_EQ(status.code, StatusCode::TimeoutError);
    EXPECT_EQ(master.sdoCalls, 1) << "a number read makes one master call";
    EXPECT_EQ(value, 0u);
}

TEST_F(NetworkSeam, OnlyTheCallingThreadsRecordsDecideItsStatus) {
    connectInPreOp();
    // Another thread's abort for the same object waits in the ring.
    ec_errort foreign{};
    foreign.slave = 1;
    foreign.index = 0x2000;
    foreign.subIndex = 1;
    foreign.errorType = EC_ERR_TYPE_SDO_ERROR;
    foreign.abortCode = 0x06020000;
    std::thread([&] { foreign.threadKey = currentThreadId(); }).join();
    master.ring.push_back(foreign);

    ec_errort own = foreign;
    own.abortCode = 0x06010001;
    ec_errort otherObject = foreign;
    otherObject.index = 0x3000;
    otherObject.abortCode = 0x06090030;
    master.pushOnFailure = {otherObject, own};
    master.lastSdoAnswer = 0;
    rt::Status const status = network.writeNumber(1, 0x2000, 1, 7, 32);
    EXPECT_EQ(status.code, StatusCode::ODInvalidAccess) << status.message;
    EXPECT_EQ(status.exErrorCode, 0x06010001);
    ASSERT_EQ(master.ring.size(), 1u) << "the other thread's record stays for that thread";
    EXPECT_EQ(master.ring[0].threadKey, foreign.threadKey);
}

TEST_F(NetworkSeam, OptionsAndConnectionRules) {
    EXPECT_TRUE(network.setReadTimeout(4294967).ok());
    rt::Status status = network.setReadTimeout(4294968);
    EXPECT_EQ(status.code, StatusCode::InvalidArguments);
    EXPECT_EQ(status.message, "4294968 is not valid timeout in milliseconds.");
    EXPECT_EQ(network.setReadWriteAttempts(0).message, "0 is not valid number of attempts.");
    uint64_t value = 0;
    EXPECT_EQ(network.readNumber(value, 1, 0x1000, 0).message, "The Ethercat seam0 network is not connected.");
    EXPECT_EQ(network.getLastKnownDeviceState(1), EC_STATE_NONE);

    ASSERT_TRUE(network.connect().ok());
    EXPECT_EQ(network.connect().message, "The seam0 EtherCAT network is already connected.");
    EXPECT_EQ(network.setReadWriteAttempts(0).message, "0 is not valid number of attempts.");
    EXPECT_EQ(network.setReadWriteAttempts(3).code, StatusCode::InvalidOperation);
    EXPECT_EQ(network.setProcessDataEnabled(false).code, StatusCode::InvalidOperation);
    EXPECT_TRUE(network.setWriteTimeout(10).ok());
    EXPECT_EQ(network.setNetworkToState(static_cast<ec_state>(5)).message, "Invalid network state - 5.");
    EXPECT_EQ(network.getLastKnownDeviceState(2), EC_STATE_NONE);
}

TEST_F(NetworkSeam, AMixedBroadcastAnswerIsNotTakenForBoot) {
    // One slave in INIT and one in PRE-OP read by broadcast as 3, the value of BOOT. Taken for BOOT, the
    // connected network would rest as if in its bootloader and the next change would hand every EEPROM
    // over as for slaves leaving BOOT.
    master.slavesFound = 2;
    master.perSlave = true;
    master.refuses[2] = EC_STATE_PRE_OP;
    ASSERT_TRUE(network.setChangeNetworkStateAttempts(1).ok());
    ASSERT_TRUE(network.connect().ok());
    EXPECT_NE(network.getLastKnownDeviceState(0), EC_STATE_BOOT);
    EXPECT_NE(network.getLastKnownDeviceState(1), EC_STATE_BOOT);
    master.eepromToMasterCalls = 0;
    (void)network.setNetworkToState(EC_STATE_INIT);
    EXPECT_EQ(master.eepromToMasterCalls, 0) << "no BOOT hand-over for a network that never was in BOOT";
    EXPECT_EQ(master.actual[1], EC_STATE_INIT);
}

TEST_F(NetworkSeam, AnEmptyNetworkIsDetectedAgainWhenASlaveIsAddressed) {
    master.slavesFound = 0;
    ASSERT_TRUE(network.connect().ok()) << "no slaves: a warning, not a failure";
    EXPECT_EQ(network.getNumberOfSlaves(), 0u);
    std::string name;
    EXPECT_EQ(network.querySlaveName(name, 1).message, "No slave devices have been detected on the EtherCAT network.");
    // Switched on since: an exclusive operation looks again and goes on.
    master.slavesFound = 1;
    master.lastSdoAnswer = 1;
    ASSERT_TRUE(network.setNetworkToState(EC_STATE_PRE_OP).ok());
    uint64_t value = 0;
    EXPECT_TRUE(network.readNumber(value, 1, 0x1000, 0).ok());
    EXPECT_EQ(network.getNumberOfSlaves(), 1u);
}

// ---- Detection time bounds (virtual clock: every wait of the detection costs its full time, none is real) ----

TEST_F(NetworkSeam, DetectionOfSlavesReturningFromBootEndsWithinItsBound) {
    // BOOT-mode detection: retries every 500 ms while its 15 s timer runs, PRE-OP checks of 4 s and a
    // settling phase of 8 s; whatever the slaves do, one detection ends within 15 + 8 + 2 x 4 s. A change
    // runs a second detection when the first left the network outside PRE-OP, then its request and wait.
    constexpr uint64_t s = 1000000;
    constexpr uint64_t detectionBound = 15 * s + 8 * s + 2 * 4 * s;
    struct Case {
        const char* what;
        int configInitForced;  // 0: the slaves are found
        uint16_t detectedState;
        uint16_t broadcastAl;  // what the settling phase reads (0: the slaves' state)
        StatusCode code;
        uint64_t least, most;  // on the clock
    };
    const Case cases[] = {
        // Silent: tried every 500 ms until the 15 s timer ends it, then the detection's failure.
        {"never answers again", EC_TIMEOUT, EC_STATE_PRE_OP, 0, StatusCode::TimeoutError, 15 * s, 16 * s},
        // Found in INIT (what was asked for) but never in PRE-OP: both detections run out their timers.
        {"answers, never reaches PRE-OP", 0, EC_STATE_INIT, 0, StatusCode::Success, 30 * s, 2 * detectionBound + 4 * s},
        // PRE-OP seen, lost again while settling: the settling phase decides against it.
        {"reaches PRE-OP, leaves it while settling", 0, EC_STATE_PRE_OP, EC_STATE_INIT, StatusCode::Success, 16 * s,
         2 * detectionBound + 4 * s},
        // Back in PRE-OP: accepted only after the 8 s of settling.
        {"comes back in PRE-OP", 0, EC_STATE_PRE_OP, 0, StatusCode::Success, 8 * s, detectionBound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(network.setChangeNetworkStateAttempts(1).ok());
        ASSERT_TRUE(network.connect().ok());
        ASSERT_TRUE(network.setNetworkToState(EC_STATE_BOOT).ok());
        ASSERT_EQ(network.getLastKnownDeviceState(0), EC_STATE_BOOT);
        master.checksCostTheirTimeout = true;
        master.configInitForced = c.configInitForced;
        master.configInitCostUsec = 200000;
        master.detectedState = c.detectedState;
        master.broadcastAl = c.broadcastAl;
        master.configInitCalls = 0;
        uint64_t const start = clock.now;
        rt::Status const status = network.setNetworkToState(EC_STATE_INIT);
        uint64_t const spent = clock.now - start;
        EXPECT_EQ(status.code, c.code) << status.message;
        if (!status.ok()) {
            EXPECT_EQ(status.message, "Detection of slave devices on the EtherCAT network seam0 failed.");
        }
        EXPECT_GE(spent, c.least) << "the detection's timers are waited out, not cut short";
        EXPECT_LE(spent, c.most);
        EXPECT_GT(master.configInitCalls, 0);
        master.checksCostTheirTimeout = false;
        master.configInitForced = 0;
        master.configInitCostUsec = 0;
        master.detectedState = EC_STATE_PRE_OP;
        master.broadcastAl = 0;
        (void)network.disconnect();
    }
}

TEST_F(NetworkSeam, DetectionAtConnectOfSlavesThatDoNotAnswerEndsWithinItsBound) {
    constexpr uint64_t s = 1000000;
    struct Case {
        const char* what;
        int configInitForced;
        uint16_t detectedState;
        bool connects;
        uint64_t least, most;
    };
    const Case cases[] = {
        // Nothing answers the detection: outside BOOT mode the count is asked again for 4 s (a slave may
        // still be starting), then the connection is given up.
        {"nothing answers", EC_TIMEOUT, EC_STATE_PRE_OP, false, 4 * s, 4 * s + 1 * s},
        // Found but stuck in INIT: a 4 s PRE-OP check, the 16 s wait of the connection, a warning only.
        {"found, stays in INIT", 0, EC_STATE_INIT, true, 4 * s + 16 * s, 4 * s + 16 * s + 1 * s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        master.checksCostTheirTimeout = true;
        master.configInitForced = c.configInitForced;
        master.configInitCostUsec = 200000;
        master.detectedState = c.detectedState;
        uint64_t const start = clock.now;
        rt::Status const status = network.connect();
        EXPECT_GE(clock.now - start, c.least);
        EXPECT_LE(clock.now - start, c.most);
        EXPECT_EQ(status.ok(), c.connects) << status.message;
        EXPECT_EQ(network.connected(), c.connects);
        if (!c.connects) {
            EXPECT_EQ(status.code, StatusCode::TimeoutError);
            EXPECT_EQ(status.message, "Detection of slave devices on the EtherCAT network seam0 failed.");
        }
        (void)network.disconnect();
    }
}

// Once the end of the process has begun, a detection or a state change ends at its next step: the runtime
// neither pauses nor looks at the slaves' states again, whatever its timers still allow. The scripted
// master's own waits cost their time as on a wire, and the end begins inside one of them.
TEST_F(NetworkSeam, TheEndOfTheProcessEndsDetectionAndStateChangesAtTheirNextStep) {
    constexpr uint64_t s = 1000000;
    struct Case {
        const char* what;
        ec_state before;   // NONE: not connected yet
        ec_state asked;    // NONE: connect
    };
    const Case cases[] = {
        // Else the count is asked again for 4 s.
        {"detection at connect, nothing answers", EC_STATE_NONE, EC_STATE_NONE},
        // Else tried every 500 ms for 15 s.
        {"detection of slaves leaving BOOT, none answers", EC_STATE_BOOT, EC_STATE_INIT},
        // Else ten rounds of a 4 s wait.
        {"a state change the slaves never follow", EC_STATE_INIT, EC_STATE_PRE_OP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        crv::test::ProcessEndGuard end;
        if (c.before != EC_STATE_NONE) {
            ASSERT_TRUE(network.connect().ok());
            ASSERT_TRUE(network.setNetworkToState(c.before).ok());
        }
        master.checksCostTheirTimeout = true;
        master.configInitCostUsec = 200000;
        master.configInitForced = c.asked == EC_STATE_PRE_OP ? 0 : EC_TIMEOUT;
        master.ignoresRequests = true;
        master.configInitCalls = 0;
        master.endAt = clock.now + 1 * s;
        master.endedAt = 0;
        rt::Status const status = c.asked == EC_STATE_NONE ? network.connect() : network.setNetworkToState(c.asked);
        EXPECT_FALSE(status.ok());
        ASSERT_NE(master.endedAt, 0u);
        EXPECT_LE(clock.now - master.endedAt, 50000u);
        EXPECT_EQ(master.stateChecks.load(), master.stateChecksAtTheEnd) << "no look at the states after the end";
        EXPECT_EQ(master.configInitCalls, master.configInitCallsAtTheEnd) << "no detection after the end";
        master.endAt = 0;
        master.checksCostTheirTimeout = false;
        master.configInitCostUsec = 0;
        master.configInitForced = 0;
        master.ignoresRequests = false;
        crv::processEnd::resetForTest();  // the disconnect runs as in a process that goes on
        (void)network.disconnect();
    }
}

TEST_F(NetworkSeam, WaitsForARestartingSlaveEndWithinFifteenSeconds) {
    constexpr uint64_t s = 1000000;
    struct Case {
        const char* what;
        bool fromBoot;          // waitSlaveToReboot of a slave in BOOT, else restoreSlaveToNetworkState in PRE-OP
        uint64_t answersAfter;  // on the clock; never when above the wait
        StatusCode code;
        uint64_t least, most;
    };
    const Case cases[] = {
        {"reboot: never answers", true, 60 * s, StatusCode::TimeoutError, 15 * s, 16 * s},
        {"reboot: answers after 3 s", true, 3 * s, StatusCode::Success, 3 * s, 4 * s},
        {"restore: never answers", false, 60 * s, StatusCode::TimeoutError, 15 * s, 16 * s},
        {"restore: answers after 2 s", false, 2 * s, StatusCode::Success, 2 * s, 3 * s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(network.connect().ok());
        ASSERT_TRUE(network.setNetworkToState(c.fromBoot ? EC_STATE_BOOT : EC_STATE_PRE_OP).ok());
        uint64_t const start = clock.now;
        master.answersAt = start + c.answersAfter;
        rt::Status const status = c.fromBoot ? network.waitSlaveToReboot(1) : network.restoreSlaveToNetworkState(1);
        uint64_t const spent = clock.now - start;
        EXPECT_EQ(status.code, c.code) << status.message;
        if (!status.ok()) {
            EXPECT_EQ(status.message, "There is no response from slave 1 in the expected time interval.");
        }
        EXPECT_GE(spent, c.least);
        EXPECT_LE(spent, c.most);
        master.answersAt = 0;
        ASSERT_TRUE(network.disconnect().ok());
    }
}

// ---- File transactions ----

TEST_F(NetworkSeam, FileTransactionsOfASlaveInBoot) {
    struct Case {
        const char* what;
        std::deque<int> writes, reads;
        int readSize;              // -1: the answer file's own size
        std::vector<uint8_t> request;
        std::string requestName, answerName;
        StatusCode code;
        std::string message;
        std::vector<std::string> log;
    };
    std::vector<uint8_t> const block = {0x00, 0x08, 0x02, 0x00, 0x20, 0x85, 0x00, 0x00};
    const Case cases[] = {
        {"request and answer", {}, {}, -1, block, "in.cmd", "out.cmd", StatusCode::Success, "",
         {"write in.cmd", "read out.cmd"}},
        {"no frame, then the request goes", {EC_TIMEOUT, 1}, {}, -1, block, "in.cmd", "out.cmd", StatusCode::Success,
         "",
         {"write in.cmd", "write in.cmd", "read out.cmd"}},
        {"request refused: no answer is read", {-3}, {}, -1, block, "in.cmd", "out.cmd", StatusCode::ProtocolError,
         "Uploading the file in.cmd to slave 1 failed.", {"write in.cmd"}},
        {"answer refused", {}, {-3}, -1, block, "in.cmd", "out.cmd", StatusCode::ProtocolError,
         "Downloading the file out.cmd from slave 1 failed.", {"write in.cmd", "read out.cmd"}},
        {"answer larger than a file may be", {}, {}, 16385, block, "in.cmd", "out.cmd", StatusCode::GeneralError,
         "FOE reading returned an invalid size of 16385 byte(s).", {"write in.cmd", "read out.cmd"}},
        {"no request data", {}, {}, -1, {}, "in.cmd", "out.cmd", StatusCode::InvalidArguments, "No data submitted.",
         {}},
        {"no request name", {}, {}, -1, block, "", "out.cmd", StatusCode::InvalidArguments,
         "No upload file name specified.", {}},
        {"no answer name", {}, {}, -1, block, "in.cmd", "", StatusCode::InvalidArguments,
         "No download file name specified.", {}},
    };
    ASSERT_TRUE(network.connect().ok());
    ASSERT_TRUE(network.setNetworkToState(EC_STATE_BOOT).ok());
    ASSERT_EQ(network.getLastKnownDeviceState(1), EC_STATE_BOOT);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        master.foeLog.clear();
        master.foeWriteAnswers = c.writes;
        master.foeReadAnswers = c.reads;
        master.foeReadSize = c.readSize;
        std::vector<uint8_t> data = c.request;
        rt::Status const status = network.transactFile(data, 1, c.requestName, c.answerName);
        EXPECT_EQ(status.code, c.code) << status.message;
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(master.foeLog, c.log);
        if (status.ok()) {
            EXPECT_EQ(master.lastWritten, c.request);
            EXPECT_EQ(data, master.answerFile);
        } else if (c.log.size() <= 1 || c.writes.size() == 1) {
            EXPECT_EQ(data, c.request) << "a request that was not delivered leaves the caller's data as it was";
        }
    }
    master.foeReadSize = -1;
    // Slave numbers are checked before anything is sent.
    master.foeLog.clear();
    std::vector<uint8_t> data = block;
    EXPECT_EQ(network.transactFile(data, 0, "in.cmd", "out.cmd").message, "Invalid slave number.");
    EXPECT_EQ(network.transactFile(data, 2, "in.cmd", "out.cmd").message,
              "There is no slave device 2 in the EtherCat network.");
    EXPECT_TRUE(master.foeLog.empty());
}

// ---- The context lock under several threads (real time: the lock waits are the point) ----

// Holds the context lock from a thread of its own until released.
class LockHolder {
public:
    LockHolder(EtherCATNetwork& network, bool exclusive) : network(network), exclusive(exclusive) {
        std::promise<rt::Status> taken;
        std::future<rt::Status> takenFuture = taken.get_future();
        thread = std::thread([this, &taken] {
            rt::Status const status = this->network.lockContext(this->exclusive);
            taken.set_value(status);
            releasedFuture.wait();
            if (status.ok()) this->network.unlockContext(this->exclusive);
        });
        status = takenFuture.get();
    }
    ~LockHolder() { release(); }
    void release() {
        if (!thread.joinable()) return;
        released.set_value();
        thread.join();
    }
    rt::Status status;

private:
    EtherCATNetwork& network;
    bool exclusive;
    std::promise<void> released;
    std::shared_future<void> releasedFuture = released.get_future().share();
    std::thread thread;
};

// Real time, which also tells when one chosen thread sleeps on it: a reader that waits for maintenance to
// end polls with short sleeps.
class WatchingClock final : public crv::IFrameworkClock {
public:
    uint64_t getRelativeTimeAsUsec() override {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    void sleepUsec(uint64_t usec) override {
        if (std::this_thread::get_id() == watched.load()) ++watchedSleeps;
        std::this_thread::sleep_for(std::chrono::microseconds(usec));
    }
    void sleepUntilUsec(uint64_t deadlineUsec) override {
        uint64_t const now = getRelativeTimeAsUsec();
        if (deadlineUsec > now) std::this_thread::sleep_for(std::chrono::microseconds(deadlineUsec - now));
    }
    std::atomic<std::thread::id> watched{};
    std::atomic<int> watchedSleeps{0};
};

class NetworkSeamThreads : public NetworkSeam {
protected:
    void SetUp() override {
        NetworkSeam::SetUp();
        crv::setFrameworkClock(&realTime);  // threads wait for each other for real
    }
    double msSince(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    // Waits until `done` says yes; false after a bound of 30 s, which is only against a hang.
    static bool waitUntil(const std::function<bool()>& done) {
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Waits until the operational thread has been through `cycles` more exchanges.
    bool waitForCycles(int cycles) {
        int const from = master.receives.load();
        return waitUntil([&] { return master.receives.load() >= from + cycles; });
    }
    // Reads until a read gets in (each waits for the shared lock as long as its time-out); the last status.
    rt::Status readUntilInside() {
        rt::Status status;
        waitUntil([&] {
            std::string name;
            status = network.querySlaveName(name, 1);
            return status.ok();
        });
        return status;
    }

    WatchingClock realTime;
};

TEST_F(NetworkSeamThreads, ExclusiveLockTimeOutsLeaveNothingLockedAndNothingSent) {
    connectInPreOp();
    ASSERT_TRUE(network.setExclusiveLockTimeout(20).ok());
    std::vector<uint8_t> const request = {1, 2, 3};
    struct Op {
        const char* name;
        std::function<rt::Status()> run;
    };
    std::vector<uint8_t> transactData;
    const Op ops[] = {
        {"writeNumber", [&] { return network.writeNumber(1, 0x2000, 1, 7, 16); }},
        {"readNumber", [&] { uint64_t v = 0; return network.readNumber(v, 1, 0x2000, 1); }},
        {"writeBytes", [&] { return network.writeBytes(1, 0x2000, 1, request); }},
        {"setNetworkToState", [&] { return network.setNetworkToState(EC_STATE_INIT); }},
        {"readDeviceState",
         [&] {
             ec_state state = EC_STATE_PRE_OP;
             rt::Status const status = network.readDeviceState(state, 1);
             EXPECT_EQ(state, EC_STATE_NONE);
             return status;
         }},
        {"readEeprom", [&] { std::vector<uint32_t> words; return network.readEeprom(words, 1, 0); }},
        {"uploadFile", [&] { return network.uploadFile(1, "a.bin", request); }},
        {"downloadFile", [&] { std::vector<uint8_t> d; return network.downloadFile(d, 1, "a.bin"); }},
        {"transactFile",
         [&] {
             transactData = request;
             rt::Status const status = network.transactFile(transactData, 1, "in.cmd", "out.cmd");
             EXPECT_EQ(transactData, request);
             return status;
         }},
        {"setReadTimeout", [&] { return network.setReadTimeout(100); }},
    };
    for (bool exclusiveHolder : {true, false}) {
        for (const Op& op : ops) {
            SCOPED_TRACE(std::string(op.name) + (exclusiveHolder ? " against a writer" : " against a reader"));
            int const configInits = master.configInitCalls;
            {
                LockHolder holder(network, exclusiveHolder);
                ASSERT_TRUE(holder.status.ok()) << holder.status.message;
                auto const start = std::chrono::steady_clock::now();
                rt::Status const status = op.run();
                EXPECT_GE(msSince(start), 19.0) << "the configured time-out is waited for";
                EXPECT_EQ(status.code, StatusCode::TimeoutError);
                EXPECT_EQ(status.message, "The waiting time to acquire exclusive lock has expired.");
                EXPECT_EQ(status.exErrorCode, ETIME);
            }
            EXPECT_EQ(master.sdoCalls, 0);
            EXPECT_TRUE(master.foeLog.empty());
            EXPECT_EQ(master.configInitCalls, configInits);
            // Nothing stays locked: this thread and another take the lock in both modes at once.
            for (bool exclusive : {true, false}) {
                ASSERT_TRUE(network.lockContext(exclusive).ok());
                network.unlockContext(exclusive);
                LockHolder other(network, exclusive);
                EXPECT_TRUE(other.status.ok());
            }
        }
    }
    EXPECT_EQ(network.getLastKnownDeviceState(0), EC_STATE_PRE_OP);
    uint64_t value = 0;
    EXPECT_TRUE(network.readNumber(value, 1, 0x2000, 1).ok());
}

TEST_F(NetworkSeamThreads, LockTimeOutsChangeWhileOtherThreadsTakeTheLock) {
    // The time-out setters work while connected; other threads read the values as they take the lock.
    // Every value is long enough that no thread waiting behind another runs out of it on a slow machine.
    connectInPreOp();
    std::atomic<int> failures{0};
    std::thread setter([&] {
        for (uint32_t i = 0; i < 200; ++i) {
            if (!network.setSharedLockTimeout(20000 + i % 2).ok()) ++failures;
            if (!network.setExclusiveLockTimeout(30000 + i % 2).ok()) ++failures;
        }
    });
    for (int i = 0; i < 200; ++i) {
        std::string name;
        if (!network.querySlaveName(name, 1).ok()) ++failures;
        uint64_t value = 0;
        if (!network.readNumber(value, 1, 0x2000, 1).ok()) ++failures;
    }
    setter.join();
    EXPECT_EQ(failures.load(), 0);
}

// The end of the process stops the application's calls, not the cyclic exchange: the operational thread
// goes on exchanging through the end, also while it maintains slaves that went away and came back.
TEST_F(NetworkSeamThreads, TheOperationalThreadCyclesThroughTheEnd) {
    ASSERT_TRUE(network.setProcessDataEnabled(false).ok());
    ASSERT_TRUE(network.connect().ok());
    ASSERT_TRUE(network.setNetworkToState(EC_STATE_SAFE_OP).ok());
    ASSERT_TRUE(waitForCycles(3));
    {
        crv::test::ProcessEndGuard end;
        end.begin();
        EXPECT_TRUE(waitForCycles(5)) << "the exchange goes on";
        master.slavesGone = true;
        master.receiveWkc = 0;
        EXPECT_TRUE(waitForCycles(5)) << "and goes on while the slaves are away";
        master.slavesGone = false;
        master.receiveWkc = 1;
        EXPECT_TRUE(waitForCycles(5));
        EXPECT_EQ(network.getOperationalState(), EC_STATE_SAFE_OP);
    }
    EXPECT_TRUE(network.setNetworkToState(EC_STATE_INIT).ok());
}

TEST_F(NetworkSeamThreads, ReadersGiveWayToStateMaintenanceAndProceedOtherwise) {
    // The operational thread in SAFE-OP; a failed exchange needs maintenance under the exclusive lock.
    ASSERT_TRUE(network.setProcessDataEnabled(false).ok());
    ASSERT_TRUE(network.connect().ok());
    ASSERT_TRUE(network.setNetworkToState(EC_STATE_SAFE_OP).ok());
    ASSERT_EQ(network.getOperationalState(), EC_STATE_SAFE_OP);
    // Readers that meet a held lock or maintenance give up after 50 ms: each case holds them out for good,
    // so they certainly do. Taking the lock for a writer is not under test and may wait long.
    ASSERT_TRUE(network.setSharedLockTimeout(50).ok());
    ASSERT_TRUE(network.setExclusiveLockTimeout(30000).ok());
    ASSERT_TRUE(waitForCycles(3));

    struct Case {
        const char* what;
        bool exclusiveHolder;
        bool maintenance;  // an exchange fails while the lock is held
        StatusCode code;
        int32_t exErrorCode;
        const char* message;
    };
    const Case cases[] = {
        {"a writer holds the lock", true, false, StatusCode::TimeoutError, ETIME,
         "The waiting time to acquire shared lock has expired."},
        {"maintenance waits behind a writer", true, true, StatusCode::TimeoutError, EAGAIN,
         "The network is busy with state maintenance."},
        {"a reader holds the lock", false, false, StatusCode::Success, 0, ""},
        // Readers share the lock, but maintenance waiting for it goes first: a new reader is kept out.
        {"maintenance waits behind a reader", false, true, StatusCode::TimeoutError, EAGAIN,
         "The network is busy with state maintenance."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            LockHolder holder(network, c.exclusiveHolder);
            ASSERT_TRUE(holder.status.ok());
            if (c.maintenance) {
                master.receiveWkc = -1;
                ASSERT_TRUE(waitForCycles(2));
            }
            std::string name = "unchanged";
            rt::Status const status = network.querySlaveName(name, 1);
            EXPECT_EQ(status.code, c.code) << status.message;
            EXPECT_EQ(status.exErrorCode, c.exErrorCode);
            EXPECT_EQ(status.message, c.message);
            if (!c.exclusiveHolder) {
                EXPECT_EQ(network.getNumberOfSlaves(), 1u) << "getters never wait for maintenance";
            }
            master.receiveWkc = 1;
        }
        // Maintenance runs once the lock is free; readers proceed again.
        rt::Status const status = readUntilInside();
        EXPECT_TRUE(status.ok()) << status.message;
    }

    // A slave lost for good: the thread maintains it every cycle and takes the lock at once whenever it is
    // free. A reader that happens to hold the lock when the thread wants it makes the thread ask for
    // priority, and new readers are kept out; once the thread has had its turn, readers get in again: they
    // are not kept out for as long as the slave stays away. There they wait for the lock as long as it
    // takes (a time-out of 20 s), so each one gets in unless the thread keeps them out for good.
    {
        master.slavesGone = true;
        master.receiveWkc = 0;
        ASSERT_TRUE(waitForCycles(5));
        {
            LockHolder reader(network, false);
            ASSERT_TRUE(waitForCycles(2));
            std::string name;
            rt::Status const status = network.querySlaveName(name, 1);
            EXPECT_EQ(status.exErrorCode, EAGAIN) << status.message;
            EXPECT_EQ(status.message, "The network is busy with state maintenance.");
        }
        ASSERT_TRUE(network.setSharedLockTimeout(20000).ok());
        for (int i = 0; i < 20; ++i) {
            std::string name;
            rt::Status const status = network.querySlaveName(name, 1);
            EXPECT_TRUE(status.ok()) << "reader " << i << ": " << status.message;
        }
        master.slavesGone = false;
        master.receiveWkc = 1;
        ASSERT_TRUE(waitForCycles(5));
    }

    // Maintenance that holds the lock keeps readers out as long as it runs: a reader that gives up sooner
    // is turned away, one that waits longer gets in once it ends.
    auto holdMaintenance = [&] {
        LockHolder holder(network, true);
        master.receiveWkc = -1;
        ASSERT_TRUE(waitForCycles(2));
        master.holdStateReads = true;
        holder.release();
        ASSERT_TRUE(waitUntil([&] { return master.stateReadHeld.load(); })) << "maintenance runs and reads the states";
    };
    auto endMaintenance = [&] {
        master.receiveWkc = 1;
        master.holdStateReads = false;
    };
    ASSERT_TRUE(network.setSharedLockTimeout(50).ok());
    ASSERT_NO_FATAL_FAILURE(holdMaintenance());
    {
        std::string name;
        rt::Status const status = network.querySlaveName(name, 1);
        EXPECT_EQ(status.exErrorCode, EAGAIN) << status.message;
        EXPECT_EQ(status.message, "The network is busy with state maintenance.");
    }
    endMaintenance();
    ASSERT_TRUE(readUntilInside().ok());
    ASSERT_TRUE(network.setSharedLockTimeout(20000).ok());
    ASSERT_NO_FATAL_FAILURE(holdMaintenance());
    {
        std::promise<rt::Status> read;
        std::future<rt::Status> result = read.get_future();
        std::thread reader([&] {
            realTime.watched = std::this_thread::get_id();
            std::string name;
            read.set_value(network.querySlaveName(name, 1));
        });
        // Once the reader sleeps on the clock it waits for maintenance to end; it is still out then.
        bool const waiting = waitUntil([&] { return realTime.watchedSleeps.load() > 0; });
        EXPECT_TRUE(waiting) << "the reader waits for maintenance";
        EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        endMaintenance();
        rt::Status const status = result.get();
        reader.join();
        EXPECT_TRUE(status.ok()) << status.message;
    }
    EXPECT_EQ(network.getOperationalState(), EC_STATE_SAFE_OP);
    EXPECT_TRUE(network.setNetworkToState(EC_STATE_INIT).ok()) << "state changes stop the thread as ever";
    EXPECT_EQ(network.getOperationalState(), EC_STATE_NONE);
}

TEST(NetworkTexts, StatesSlavesAndAddresses) {
    struct Case {
        uint16_t state;
        bool readForm;
        const char* text;
    };
    for (const Case& c : {Case{0x14, true, "SAFE-OPERATIONAL+ERROR"}, Case{0x14, false, "SAFE-OPERATIONAL+ACK"},
                          Case{7, true, "UNKNOWN(7)"}, Case{8, true, "OPERATIONAL"}, Case{3, false, "BOOT"}}) {
        EXPECT_EQ(EtherCATNetwork::castStateToStr(c.state, c.readForm), c.text) << c.state;
    }
    EXPECT_FALSE(EtherCATNetwork::isDirectStateTransitionAllowed(EC_STATE_PRE_OP, EC_STATE_OPERATIONAL));
    EXPECT_TRUE(EtherCATNetwork::isDirectStateTransitionAllowed(0x14, EC_STATE_OPERATIONAL));
    EXPECT_FALSE(EtherCATNetwork::isDirectStateTransitionAllowed(EC_STATE_BOOT, EC_STATE_PRE_OP));
    EXPECT_EQ(EtherCATNetwork::castSlaveToStr(0, true), "all slaves");
    EXPECT_EQ(EtherCATNetwork::castSlaveToStr(0, false), "the master");
    EXPECT_EQ(EtherCATNetwork::castSlaveToStr(12, true), "slave 12");
    EXPECT_EQ(EtherCATNetwork::castOdIndexToStr(0x1018, 2), "1018:02");
    const uint8_t bytes[] = {0x01, 0xAB};
    EXPECT_EQ(EtherCATNetwork::castOctetStringToString(bytes, 2), "01AB");
    // Interface names become plain file names.
    EXPECT_EQ(EtherCATNetwork::composeEtherCATNetworkGlobalLockName("eth0"), "EtherCATNetwork_eth0");
    EXPECT_EQ(EtherCATNetwork::composeEtherCATNetworkGlobalLockName("../x y"), "EtherCATNetwork____x_y");
}

}  // namespace
