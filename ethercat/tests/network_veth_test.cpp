// The network runtime over the host's own raw Ethernet service, against the simulated segment on a veth
// pair in a private network namespace: connect, PRE-OP, SDO, and another process refused the interface
// while this one holds it. (OP with process data runs against the same segment in process.) Run without CORVANE_ECAT_INTERFACE, the test
// starts itself again inside a lab (python3.12 -m sim.ethercat_lab), which makes and removes the
// namespace. Needs root, as CI has.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/platform/host_services.hpp"
#include "ethercat/src/network/ethercat_network.hpp"

namespace {

using rt::EtherCATNetwork;
using rt::StatusCode;

std::string selfPath;

const bool environmentSet = [] {
    // The host clock runs at its real pace here: the master's answer time-outs must cover a round trip
    // through the veth pair and the simulator. The other process's lock attempts take their full 5 s.
    if (std::getenv("CORVANE_TEST_LOCK_FOLDER") == nullptr) {
        static char folder[] = "/tmp/corvane-ecatveth-XXXXXX";
        if (::mkdtemp(folder) != nullptr) ::setenv("CORVANE_TEST_LOCK_FOLDER", folder, 1);
    }
    return true;
}();

TEST(EthercatNetworkVeth, ConnectsReadsAndKeepsOtherProcessesOff) {
    const char* interface = std::getenv("CORVANE_ECAT_INTERFACE");
    if (interface == nullptr) {
        const std::string command = std::string(CORVANE_ECATSIM_PYTHON) + " -m sim.ethercat_lab --slaves drive,io -- " +
                                    selfPath + " --gtest_filter=EthercatNetworkVeth.Connects*";
        ::setenv("PYTHONPATH", CORVANE_ECATSIM_TESTS_DIR, 1);
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << command;
        return;
    }
    crv::platform::registerHostServices();
    EtherCATNetwork network(interface);
    rt::Status status = network.connect();
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(network.getNumberOfSlaves(), 2u);
    status = network.setNetworkToState(EC_STATE_PRE_OP);
    ASSERT_TRUE(status.ok()) << status.message;
    uint64_t vendor = 0;
    status = network.readNumber(vendor, 1, 0x1018, 1);
    EXPECT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(vendor, 985u);
    ec_state state = EC_STATE_NONE;
    EXPECT_TRUE(network.readDeviceState(state, 0).ok());
    EXPECT_EQ(state, EC_STATE_PRE_OP);

    // Another process on the same interface waits out its attempts and gives up.
    const std::string child = selfPath;
    ::setenv("CORVANE_ECAT_SECOND_PROCESS", "1", 1);
    const int refused = std::system(child.c_str());
    ::unsetenv("CORVANE_ECAT_SECOND_PROCESS");
    ASSERT_TRUE(WIFEXITED(refused));
    EXPECT_EQ(WEXITSTATUS(refused), 0) << "the second process must be refused the interface";
    EXPECT_TRUE(network.disconnect().ok());
}

// The second process of the test above: 0 when it was refused the interface as it must be.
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
