// The host's real raw Ethernet service against the simulated EtherCAT segment on a veth pair in a private
// network namespace: the path a master test over veth takes. Run without CORVANE_ECAT_INTERFACE, the test
// starts itself again inside a lab (python3.12 -m sim.ethercat_lab), which makes and removes the
// namespace; inside, it talks to the segment through the client functions. Needs root, as CI has.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/ethernet_api_cli.hpp"
#include "core/platform/host_services.hpp"
#include "tests/ethercat/ethercat_test_frames.hpp"

namespace {

using namespace crv::test::ecatsim::frames;

std::string selfPath;

void dropOwnFrames(void*, uint8_t* frame, uint32_t* length) {
    static const uint8_t own[6] = {1, 1, 1, 1, 1, 1};
    if (*length < 28 || std::memcmp(frame + 6, own, 6) == 0) *length = 0;
}

TEST(EthercatVethService, TheHostServiceReachesTheSegmentInANamespace) {
    const char* interface = std::getenv("CORVANE_ECAT_INTERFACE");
    if (interface == nullptr) {
        // Outside the lab: run this very test again inside one.
        const std::string command = std::string(CORVANE_ECATSIM_PYTHON) + " -m sim.ethercat_lab --slaves drive,io -- " +
                                    selfPath + " --gtest_filter=EthercatVethService.*";
        ::setenv("PYTHONPATH", CORVANE_ECATSIM_TESTS_DIR, 1);
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << command;
        return;
    }
    crv::platform::registerHostServices();
    ASSERT_GE(referenceEthernetAPI(), 0);
    static const ETHERNET_TIME_VALUE readTimeout{0, 100000};
    ETHERNET_CONNECT_INFO info{};
    info.size = sizeof info;
    info.adapterName = interface;
    info.filter = &dropOwnFrames;
    info.etherType = htons(0x88A4);
    info.readTimeout = &readTimeout;
    void* handle = nullptr;
    ASSERT_EQ(ethernetConnect(&handle, &info), S_OK);

    auto roundTrip = [&](const Datagram& d) {
        const Frame request = buildFrame({d});
        int32_t count = 0;
        EXPECT_EQ(ethernetWrite(handle, request.data(), request.size(), &count), S_OK);
        uint8_t buffer[1518];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // only against a hang
        while (std::chrono::steady_clock::now() < deadline) {
            count = 0;
            EXPECT_EQ(ethernetRead(handle, buffer, sizeof buffer, &count), S_OK);
            if (count == 0) continue;
            EXPECT_EQ(count, 60);                               // padded by the segment, not by the veth link
            EXPECT_EQ(buffer[6], 0x03);
            const auto answers = parseFrame(buffer, static_cast<size_t>(count));
            if (!answers.empty() && answers[0].index == d.index) return answers[0];
        }
        ADD_FAILURE() << "no answer to datagram " << static_cast<int>(d.index);
        return Answer{};
    };
    EXPECT_EQ(roundTrip({0x07, 1, 0, 0x0000, {0, 0}}).wkc, 2);
    EXPECT_EQ(roundTrip({0x02, 2, 0xFFFF, 0x0010, {0x02, 0x10}}).wkc, 1);
    const Answer station = roundTrip({0x04, 3, 0x1002, 0x0010, {0, 0}});
    EXPECT_EQ(station.wkc, 1);
    EXPECT_EQ(station.data, (std::vector<uint8_t>{0x02, 0x10}));
    EXPECT_EQ(roundTrip({0x04, 4, 0x1001, 0x0010, {0, 0}}).wkc, 0);
    EXPECT_EQ(ethernetDisconnect(handle), S_OK);
    EXPECT_GE(dereferenceEthernetAPI(), 0);
}

}  // namespace

int main(int argc, char** argv) {
    selfPath = argv[0];
    char resolved[4096];
    const ssize_t n = ::readlink("/proc/self/exe", resolved, sizeof resolved - 1);
    if (n > 0) selfPath.assign(resolved, static_cast<size_t>(n));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
