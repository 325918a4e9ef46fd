// The bootloader's UDP link on the loopback address of a private network namespace, over the host's
// socket service: only the drive's address and port answer, other senders' datagrams are dropped, late
// answers are drained before a request, and every wait ends by the framework clock.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/platform/host_services.hpp"
#include "core/platform/tests/private_network.hpp"
#include "modbus/src/network/bootloader_udp_link.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace crv {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kLoopback = 0x7F000001;

// A datagram socket bound to a port of the loopback address.
struct Peer {
    explicit Peer(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(kLoopback);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Peer() { ::close(fd); }
    // Waits (bounded) for one datagram; the sender's port.
    uint16_t receive(Bytes& bytes) const {
        timeval wait{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        bytes.resize(2048);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return ntohs(from.sin_port);
    }
    void sendTo(uint16_t port, Bytes const& bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(kLoopback);
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    int fd = -1;
    bool bound = false;
};

// A clock that moves ten minutes at every reading and never sleeps.
class LeapingClock final : public IFrameworkClock {
public:
    uint64_t getRelativeTimeAsUsec() override { return 600'000'000 * ++readings; }
    void sleepUsec(uint64_t) override {}
    std::atomic<uint64_t> readings{0};
};

class BootloaderUdpLinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { platform::registerHostServices(); }
    void SetUp() override {
        ASSERT_TRUE(network.entered()) << network.reason();
        ASSERT_TRUE(network.ip("link set lo up"));
    }
    test::PrivateNetwork network;
};

TEST_F(BootloaderUdpLinkTest, OnlyTheDrivesAnswerCounts) {
    Peer drive(BootloaderUdpLink::PORT);
    Peer stranger(4712);
    ASSERT_TRUE(drive.bound && stranger.bound);
    BootloaderUdpLink link(spdlog::default_logger());
    ASSERT_FALSE(link.open(kLoopback).hasError());

    // A late answer of an earlier exchange waits; the drain takes it away before the request.
    uint32_t sent = 0;
    ASSERT_FALSE(link.send({'o', 'l', 'd'}, sent).hasError());
    Bytes request;
    const uint16_t linkPort = drive.receive(request);
    drive.sendTo(linkPort, {'l', 'a', 't', 'e'});
    drive.sendTo(linkPort, {'l', 'a', 't', 'e', 'r'});
    size_t dropped = 0;
    ASSERT_FALSE(link.drain(dropped).hasError());  // loopback datagrams are queued when sendto returns
    EXPECT_EQ(dropped, 2u);
    Bytes answer;

    ASSERT_FALSE(link.send({'b', 'l'}, sent).hasError());
    EXPECT_EQ(sent, 2u);
    EXPECT_EQ(drive.receive(request), linkPort);
    EXPECT_EQ(request, (Bytes{'b', 'l'}));
    // Another port of the drive's own address is not the drive.
    stranger.sendTo(linkPort, {'f', 'a', 'k', 'e'});
    drive.sendTo(linkPort, {'g', 'o', 'o', 'd'});
    ResultVoid got = link.receive(answer, 2000);
    ASSERT_FALSE(got.hasError()) << got.getError();
    EXPECT_EQ(answer, (Bytes{'g', 'o', 'o', 'd'}));

    // Only strangers: the wait ends as if nothing had come.
    for (int i = 0; i < 3; ++i) stranger.sendTo(linkPort, {'x'});
    got = link.receive(answer, 100);
    EXPECT_EQ(got.getErrorCode(), CrvErrorCode::TimeoutError);
    EXPECT_EQ(got.getExErrorCode(), 62u);
    EXPECT_EQ(got.getError(), "There is no data available to read from the socket.");
    EXPECT_TRUE(answer.empty());

    // An empty datagram from the drive is no answer either.
    drive.sendTo(linkPort, {});
    got = link.receive(answer, 2000);
    EXPECT_EQ(got.getErrorCode(), CrvErrorCode::TimeoutError);
    EXPECT_EQ(got.getError(), "No response from the device.");

    link.close();
    EXPECT_EQ(link.receive(answer, 0).getError(), "UDP Socket is closed");
    EXPECT_EQ(link.send({'b'}, sent).getError(), "UDP Socket is closed");
}

TEST_F(BootloaderUdpLinkTest, TheWaitEndsByTheFrameworkClock) {
    Peer drive(BootloaderUdpLink::PORT);
    ASSERT_TRUE(drive.bound);
    BootloaderUdpLink link(spdlog::default_logger());
    ASSERT_FALSE(link.open(kLoopback).hasError());
    LeapingClock clock;
    setFrameworkClock(&clock);
    // An hour on the framework clock passes after a few readings; a silent drive then ends the wait.
    Bytes answer;
    ResultVoid got = link.receive(answer, 3'600'000);
    setFrameworkClock(nullptr);
    EXPECT_EQ(got.getErrorCode(), CrvErrorCode::TimeoutError);
    EXPECT_GT(clock.readings.load(), 0u);
    EXPECT_LT(clock.readings.load(), 20u);
}

}  // namespace
}  // namespace crv
