// The network runtime over the host's own raw Ethernet service, against the simulated segment on a veth
// pair in a private network namespace: connect, the long way up to OP with process data flowing both ways,
// SDO while the operational thread runs, a slave that leaves the line and comes back, and another process
// refused the interface while this one holds it. Run without CORVANE_ECAT_INTERFACE, the test starts itself
// again inside a lab (python3.12 -m sim.ethercat_lab), which makes and removes the namespace. Needs root,
// as CI has.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/host_services.hpp"
#include "ethercat/src/network/ethercat_network.hpp"
#include "ethercat/tests/support/network_fixture.hpp"
#include "tests/ethercat/lab_control.hpp"

using crv::test::ecatsim::jsonField;
using crv::test::ecatsim::labControl;

namespace {

using rt::EtherCATNetwork;
using rt::StatusCode;

std::string selfPath;

const bool environmentSet = [] {
    // The host clock runs at its real pace here: the master's answer time-outs must cover a round trip
    // through the veth pair and the simulator. The other process's lock attempts take their full 5 s.
    // The runs in the lab and the second process take the folder of the run that started them.
    if (std::getenv("CORVANE_TEST_LOCK_FOLDER") == nullptr) ecat_test::useOwnLockFolder("ecatveth");
    return true;
}();

// A field of the slave's entry in the segment's state (slave 1 first).
std::string slaveState(int position, const std::string& name) {
    std::string const state = labControl(R"({"op": "state"})");
    std::size_t at = 0;
    for (int p = 0; p < position; ++p) at = state.find("\"position\"", at + 1);
    return at == std::string::npos ? std::string() : jsonField(state, name, at);
}

// A slave's process-data watchdog trips and the error acknowledges it received, as the segment counts them.
struct FaultCounts {
    unsigned long trips = 0;
    unsigned long acknowledges = 0;
};
FaultCounts faultCounts(int position) {
    return {std::stoul("0" + slaveState(position, "watchdog_trips")), std::stoul("0" + slaveState(position, "acknowledges"))};
}

// Slave 1's outputs as the segment last saw them in the process data, once they hold `hex` (the bytes as
// they travel) or after about three seconds.
std::string outputsOnceTheyHold(const std::string& hex) {
    std::string outputs;
    for (int i = 0; i < 300 && outputs.find(hex) == std::string::npos; ++i) {
        outputs = jsonField(labControl(R"({"op": "process", "slave": 1})"), "outputs");
        ::usleep(10000);
    }
    return outputs;
}

// Runs the test's body inside a lab of its own when the lab has not started it.
bool runInLab(const char* test, const char* slaves = "drive,io") {
    if (std::getenv("CORVANE_ECAT_INTERFACE") != nullptr) return false;
    const std::string command = std::string(CORVANE_ECATSIM_PYTHON) + " -m sim.ethercat_lab --slaves " + slaves +
                                " -- " + selfPath + " --gtest_filter=EthercatNetworkVeth." + test;
    ::setenv("PYTHONPATH", CORVANE_ECATSIM_TESTS_DIR, 1);
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    return true;
}

class EthercatNetworkVeth : public ::testing::Test {
protected:
    static void SetUpTestSuite() { crv::platform::registerHostServices(); }
};

TEST_F(EthercatNetworkVeth, RunsToOperationalWithProcessDataBothWaysAndKeepsOtherProcessesOff) {
    if (runInLab("RunsToOperational*")) return;
    EtherCATNetwork network(std::getenv("CORVANE_ECAT_INTERFACE"));
    rt::Status status = network.connect();
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(network.getNumberOfSlaves(), 2u);

    // INIT straight to OP goes the long way round (PRE-OP with the mapping read over SDO, SAFE-OP, OP).
    status = network.setNetworkToState(EC_STATE_OPERATIONAL);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(network.getOperationalState(), EC_STATE_OPERATIONAL);
    EXPECT_EQ(slaveState(1, "state"), "8");
    EXPECT_EQ(slaveState(2, "state"), "8");

    // Outputs: a value of a mapped object reaches the drive in the process data.
    ASSERT_TRUE(network.writeNumber(1, 0x2400, 0x20, 0x11223344, 32).ok());
    const std::string outputs = outputsOnceTheyHold("44332211");
    EXPECT_NE(outputs.find("44332211"), std::string::npos) << outputs;
    // Inputs: a value the drive sends is published under its mapping.
    labControl(R"({"op": "set", "slave": 1, "index": 9472, "sub": 32, "value": 2864434397})");
    uint64_t value = 0;
    for (int i = 0; i < 300 && value != 2864434397u; ++i) {
        network.getInValue(value, 1, 0x2500, 0x20);
        ::usleep(10000);
    }
    EXPECT_EQ(value, 2864434397u);

    // SDO beside the running process data.
    uint64_t vendor = 0;
    status = network.readNumber(vendor, 1, 0x1018, 1);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(vendor, 985u);
    ec_state state = EC_STATE_NONE;
    EXPECT_TRUE(network.readDeviceState(state, 0).ok());
    EXPECT_EQ(state, EC_STATE_OPERATIONAL);

    // Another process on the same interface waits out its attempts and gives up.
    ::setenv("CORVANE_ECAT_SECOND_PROCESS", "1", 1);
    const int refused = std::system(selfPath.c_str());
    ::unsetenv("CORVANE_ECAT_SECOND_PROCESS");
    ASSERT_TRUE(WIFEXITED(refused));
    EXPECT_EQ(WEXITSTATUS(refused), 0) << "the second process must be refused the interface";

    ASSERT_TRUE(network.setNetworkToState(EC_STATE_INIT).ok());
    EXPECT_EQ(network.getOperationalState(), EC_STATE_NONE);
    EXPECT_EQ(slaveState(1, "state"), "1");
    EXPECT_TRUE(network.disconnect().ok());
}

TEST_F(EthercatNetworkVeth, ASlaveThatLeavesTheLineIsBroughtBackToOperational) {
    if (runInLab("ASlaveThatLeaves*")) return;
    EtherCATNetwork network(std::getenv("CORVANE_ECAT_INTERFACE"));
    rt::Status status = network.connect();
    ASSERT_TRUE(status.ok()) << status.message;
    status = network.setNetworkToState(EC_STATE_OPERATIONAL);
    ASSERT_TRUE(status.ok()) << status.message;

    // The terminal leaves the line for a moment and comes back powered up afresh, in INIT.
    labControl(R"({"op": "drop_out", "slave": 2, "seconds": 0.3})");
    std::string powerOns;
    for (int i = 0; i < 300 && powerOns != "2"; ++i) {
        ::usleep(10000);
        powerOns = slaveState(2, "power_ons");
    }
    EXPECT_EQ(powerOns, "2") << "the terminal did leave the line and power up again";
    std::string slaveStateNow;
    for (int i = 0; i < 500 && slaveStateNow != "8"; ++i) {
        ::usleep(20000);
        slaveStateNow = slaveState(2, "state");
    }
    EXPECT_EQ(slaveStateNow, "8") << "the operational thread brings a returning slave back";
    EXPECT_EQ(network.getOperationalState(), EC_STATE_OPERATIONAL);

    // The drive's process data still flow after the terminal's return.
    ASSERT_TRUE(network.writeNumber(1, 0x2400, 0x20, 0x55667788, 32).ok());
    const std::string outputs = outputsOnceTheyHold("88776655");
    EXPECT_NE(outputs.find("88776655"), std::string::npos) << outputs;
    EXPECT_TRUE(network.setNetworkToState(EC_STATE_INIT).ok());
    EXPECT_TRUE(network.disconnect().ok());
}

// A cable pulled in OP, in front of each slave in turn (in front of the drive it takes the terminal behind
// it along), for a short time (the process-data watchdogs drop the slaves to SAFE-OP with the error
// indicator, which the strict slaves keep until acknowledged) and for longer than the lost-slave check (the
// slaves are lost, then found again, still in SAFE-OP with the error). The slaves take 50 ms to follow each
// request. Every round the slaves behind the cut show that their watchdogs fired and that they got the
// master's acknowledge, and then both slaves are back in OP without the error within kBackWithin of the
// line's return, with the drive's outputs flowing; meanwhile the application's state request and SDO reads
// get the network.
TEST_F(EthercatNetworkVeth, ASlaveCutOffTheLineComesBackEveryTime) {
    if (runInLab("ASlaveCutOff*", "drive+wd=100+tt=50,io+wd=100+tt=50")) return;
    EtherCATNetwork network(std::getenv("CORVANE_ECAT_INTERFACE"));
    ASSERT_TRUE(network.connect().ok());
    rt::Status status = network.setNetworkToState(EC_STATE_OPERATIONAL);
    ASSERT_TRUE(status.ok()) << status.message;

    using Clock = std::chrono::steady_clock;
    constexpr auto kBackWithin = std::chrono::seconds(3);
    constexpr int kRounds = 20;
    constexpr int kCutsMs[] = {150, 700};
    uint32_t written = 0x10203000;
    for (int round = 0; round < kRounds; ++round) {
        int const position = round % 2 + 1;
        for (int const ms : kCutsMs) {
            SCOPED_TRACE(::testing::Message() << "round " << round << ", cut in front of slave " << position << " for "
                                              << ms << " ms");
            std::vector<FaultCounts> before;
            for (int p = position; p <= 2; ++p) before.push_back(faultCounts(p));
            labControl(R"({"op": "cut_line", "slave": )" + std::to_string(position) + R"(, "ms": )" + std::to_string(ms) +
                       "}");
            auto const mended = Clock::now() + std::chrono::milliseconds(ms);
            // Meanwhile the application gets the network: a state request, and SDO to a drive on the line.
            status = network.setNetworkToState(EC_STATE_OPERATIONAL);
            EXPECT_TRUE(status.ok()) << status.message;
            uint64_t vendor = 0;
            if (position == 2) {
                status = network.readNumber(vendor, 1, 0x1018, 1);
                EXPECT_TRUE(status.ok()) << status.message;
            }
            std::this_thread::sleep_until(mended);

            // The cut had its effect: every slave behind it tripped its watchdog and was acknowledged.
            auto const faultedAndAcknowledged = [&] {
                for (int p = position; p <= 2; ++p) {
                    FaultCounts const now = faultCounts(p);
                    FaultCounts const& then = before[static_cast<std::size_t>(p - position)];
                    if (now.trips <= then.trips || now.acknowledges <= then.acknowledges) return false;
                }
                return true;
            };
            bool faulted = false;
            while (!faulted && Clock::now() < mended + kBackWithin) {
                faulted = faultedAndAcknowledged();
                if (!faulted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_TRUE(faulted) << "slave " << position << " watchdog trips " << faultCounts(position).trips
                                 << ", acknowledges " << faultCounts(position).acknowledges << " (before: "
                                 << before[0].trips << ", " << before[0].acknowledges << ")";

            bool back = false;
            while (!back && Clock::now() < mended + kBackWithin) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                back = slaveState(1, "state") == "8" && slaveState(2, "state") == "8" &&
                       slaveState(1, "error") == "false" && slaveState(2, "error") == "false";
            }
            ASSERT_TRUE(back) << "slave 1: " << slaveState(1, "state") << " error " << slaveState(1, "error")
                              << " code " << slaveState(1, "al_code") << "; slave 2: " << slaveState(2, "state")
                              << " error " << slaveState(2, "error") << " code " << slaveState(2, "al_code");
            EXPECT_EQ(slaveState(1, "power_ons"), "1") << "a cut line leaves the power on";
            EXPECT_EQ(network.getOperationalState(), EC_STATE_OPERATIONAL);

            // Process data flow again, and the drive answers SDO.
            ++written;
            ASSERT_TRUE(network.writeNumber(1, 0x2400, 0x20, written, 32).ok());
            char hex[9];
            std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", written & 0xFF, (written >> 8) & 0xFF,
                          (written >> 16) & 0xFF, written >> 24);
            const std::string outputs = outputsOnceTheyHold(hex);
            ASSERT_NE(outputs.find(hex), std::string::npos) << outputs;
            status = network.readNumber(vendor, 1, 0x1018, 1);
            EXPECT_TRUE(status.ok()) << status.message;
            EXPECT_EQ(vendor, 985u);
        }
    }

    // A terminal that stays away: the maintenance keeps trying, and the application still gets the network
    // within its lock time-outs (607 otherwise) for its requests and for closing it.
    labControl(R"({"op": "cut_line", "slave": 2, "ms": 60000})");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < 5; ++i) {
        status = network.setNetworkToState(EC_STATE_OPERATIONAL);
        EXPECT_TRUE(status.ok()) << status.message;
        uint64_t vendor = 0;
        status = network.readNumber(vendor, 1, 0x1018, 1);
        EXPECT_TRUE(status.ok()) << status.message;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    status = network.disconnect();
    EXPECT_TRUE(status.ok()) << status.message;
    labControl(R"({"op": "mend_line"})");
}

// The second process of the first test: 0 when it was refused the interface as it must be.
int runAsSecondProcess(const char* interface) {
    crv::platform::registerHostServices();
    EtherCATNetwork network(interface);
    rt::Status const status = network.connect();
    bool const refused = status.code == StatusCode::TimeoutError && status.exErrorCode == ETIME && !network.connected();
    if (!refused) std::fprintf(stderr, "second process: %d %s\n", static_cast<int>(status.code), status.message.c_str());
    return refused ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    selfPath = argv[0];
    char resolved[4096];
    const ssize_t n = ::readlink("/proc/self/exe", resolved, sizeof resolved - 1);
    if (n > 0) selfPath.assign(resolved, static_cast<size_t>(n));
    const char* interface = std::getenv("CORVANE_ECAT_INTERFACE");
    if (interface != nullptr && std::getenv("CORVANE_ECAT_SECOND_PROCESS") != nullptr) {
        return runAsSecondProcess(interface);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
