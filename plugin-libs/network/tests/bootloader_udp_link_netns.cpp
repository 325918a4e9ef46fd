// The bootloader's UDP link on the loopback address of a private network namespace, over the host's
// socket service: only the drive's address and port answer, other senders' datagrams are dropped, late
// answers are drained before a request, and every wait ends by the framework clock; the Modbus TCP and
// REST plug-ins' policies for the end of a wait and for an empty datagram.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/tests/process_end_guard.hpp"
#include "common/logger.hpp"
#include "core/platform/host_services.hpp"
#include "core/platform/tests/private_network.hpp"
#include "plugin-libs/network/bootloader_udp_link.hpp"
#include "modbus/tests/test_clock.hpp"
#include "plugin-framework/framework_clock.hpp"
#include "tests/support/log_capture.hpp"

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
    // Whether a datagram waits (a datagram sent over loopback waits once the send has returned).
    bool holdsOne() const {
        char byte = 0;
        return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
    }
    int fd = -1;
    bool bound = false;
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
    BootloaderUdpLink link(spdlog::default_logger(), BootloaderUdpLink::REST);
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

    link.close();
    EXPECT_EQ(link.receive(answer, 0).getError(), "UDP Socket is closed");
    EXPECT_EQ(link.send({'b'}, sent).getError(), "UDP Socket is closed");
}

TEST_F(BootloaderUdpLinkTest, TheWaitEndsByTheFrameworkClock) {
    Peer drive(BootloaderUdpLink::PORT);
    ASSERT_TRUE(drive.bound);
    for (const auto policy : {BootloaderUdpLink::REST, BootloaderUdpLink::MODBUS_TCP}) {
        BootloaderUdpLink link(spdlog::default_logger(), policy);
        ASSERT_FALSE(link.open(kLoopback).hasError());
        test::SteppingClock clock(600'000'000);  // ten minutes at every reading
        setFrameworkClock(&clock);
        // An hour on the framework clock passes after a few readings; a silent drive then ends the wait.
        Bytes answer;
        ResultVoid got = link.receive(answer, 3'600'000);
        setFrameworkClock(nullptr);
        EXPECT_TRUE(got.hasError());
        EXPECT_GT(clock.readings(), 0u);
        EXPECT_LT(clock.readings(), 20u);
    }
}

// A clock that stands still (as one slowed far below real time) does not hold a wait for the drive's answer:
// it ends after its time-out in real time, by its count of slices, as each plug-in ends a silent wait.
TEST_F(BootloaderUdpLinkTest, AClockThatStandsStillEndsTheWaitAfterItsTimeInRealTime) {
    test::StillClock still;
    Peer drive(BootloaderUdpLink::PORT);
    ASSERT_TRUE(drive.bound);
    for (const auto policy : {BootloaderUdpLink::REST, BootloaderUdpLink::MODBUS_TCP}) {
        BootloaderUdpLink link(spdlog::default_logger(), policy);
        ASSERT_FALSE(link.open(kLoopback).hasError());
        test::ProcessEndGuard end;
        std::promise<ResultVoid> done;
        std::future<ResultVoid> answered = done.get_future();
        setFrameworkClock(&still);
        std::thread waiter([&] {
            Bytes answer;
            done.set_value(link.receive(answer, 200));
        });
        const bool ended = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (!ended) end.begin();  // lets a wait that the slices did not end go, so that the test ends
        waiter.join();
        setFrameworkClock(nullptr);
        ASSERT_TRUE(ended) << policy.graceThenClose;
        const ResultVoid got = answered.get();
        EXPECT_EQ(got.getErrorCode(), policy.graceThenClose ? CrvErrorCode::OperationAborted : CrvErrorCode::TimeoutError)
            << got.getError();
        EXPECT_NE(got.getError(), processEnd::STOPPED_TEXT);
    }
}

// The end of the process ends a wait for the drive's answer within a slice, whether it began before the
// wait or during it, with the end's stop; each plug-in's link is closed or kept as at a time-out. The
// time-out is 20 s on a clock that stands still: 20 s of slices, were the end not seen.
TEST_F(BootloaderUdpLinkTest, TheEndOfTheProcessEndsAWaitForTheAnswer) {
    test::StillClock still;
    Peer drive(BootloaderUdpLink::PORT);
    ASSERT_TRUE(drive.bound);
    for (const auto policy : {BootloaderUdpLink::REST, BootloaderUdpLink::MODBUS_TCP}) {
        for (bool beforeTheWait : {true, false}) {
            BootloaderUdpLink link(spdlog::default_logger(), policy);
            ASSERT_FALSE(link.open(kLoopback).hasError());
            uint32_t sent = 0;
            ASSERT_FALSE(link.send({'h', 'i'}, sent).hasError());
            test::ProcessEndGuard end;
            if (beforeTheWait) end.begin();
            // The drive takes the request in and, instead of an answer, the end begins.
            std::thread silentDrive([&] {
                Bytes request;
                (void)drive.receive(request);
                end.begin();
            });
            setFrameworkClock(&still);
            Bytes answer;
            ResultVoid const got = link.receive(answer, 20000);
            setFrameworkClock(nullptr);
            silentDrive.join();
            EXPECT_EQ(got.getErrorCode(), CrvErrorCode::OperationAborted) << beforeTheWait << ": " << got.getError();
            EXPECT_EQ(got.getError(), processEnd::STOPPED_TEXT) << beforeTheWait;
            EXPECT_EQ(link.isOpen(), !policy.graceThenClose) << beforeTheWait;
        }
    }
}

// The send is the last look at the end before a datagram leaves: once the end has begun, however shortly
// after the caller's own look, nothing reaches the drive and the send answers the end's stop.
TEST_F(BootloaderUdpLinkTest, NoDatagramLeavesOnceTheEndHasBegun) {
    Peer drive(BootloaderUdpLink::PORT);
    ASSERT_TRUE(drive.bound);
    for (const auto policy : {BootloaderUdpLink::REST, BootloaderUdpLink::MODBUS_TCP}) {
        BootloaderUdpLink link(spdlog::default_logger(), policy);
        ASSERT_FALSE(link.open(kLoopback).hasError());
        test::ProcessEndGuard end;
        end.begin();
        uint32_t sent = 7;
        ResultVoid const got = link.send({'b', 'l'}, sent);
        EXPECT_EQ(got.getErrorCode(), CrvErrorCode::OperationAborted) << got.getError();
        EXPECT_EQ(got.getError(), processEnd::STOPPED_TEXT);
        EXPECT_EQ(sent, 0u);
        EXPECT_FALSE(drive.holdsOne());
    }
}

// Each plug-in keeps its own rules on one link: the Modbus TCP plug-in waits a quarter more after a
// warning, then closes the link, and takes an empty datagram as an empty answer; the REST plug-in waits the
// time-out, keeps the link, and takes an empty datagram as no answer.
TEST_F(BootloaderUdpLinkTest, EachPluginsPolicyForSilenceAndEmptyAnswers) {
    struct Case {
        const char* name;
        const char* module;  // whose logger the plug-in gives the link
        BootloaderUdpLink::Policy policy;
        uint64_t waitedMs;  // a silent drive at 1000 ms
        CrvErrorCode silence;
        bool openAfterSilence;
    };
    const Case cases[] = {
        {"Modbus TCP", cvlog::CORVANE_MODBUS, BootloaderUdpLink::MODBUS_TCP, 1250, CrvErrorCode::OperationAborted, false},
        {"REST", cvlog::CORVANE_REST, BootloaderUdpLink::REST, 1000, CrvErrorCode::TimeoutError, true},
    };
    Peer drive(BootloaderUdpLink::PORT);
    ASSERT_TRUE(drive.bound);
    for (const Case& c : cases) {
        test_support::LogCapture log(c.module);
        BootloaderUdpLink link(cvlog::Logger::getLogger(c.module), c.policy);
        ASSERT_FALSE(link.open(kLoopback).hasError());
        uint32_t sent = 0;
        ASSERT_FALSE(link.send({'h', 'i'}, sent).hasError());
        Bytes request;
        const uint16_t linkPort = drive.receive(request);

        // An empty datagram from the drive.
        drive.sendTo(linkPort, {});
        Bytes answer{1};
        size_t pending = 99;
        ASSERT_FALSE(link.pendingBytes(pending).hasError());
        EXPECT_EQ(pending, 0u) << c.name;
        ResultVoid got = link.receive(answer, 1000);
        if (c.policy.emptyDatagramAnswers) {
            EXPECT_FALSE(got.hasError()) << c.name << ": " << got.getError();
        } else {
            EXPECT_EQ(got.getErrorCode(), CrvErrorCode::TimeoutError) << c.name;
            EXPECT_EQ(got.getError(), "No response from the device.") << c.name;
        }
        EXPECT_TRUE(answer.empty()) << c.name;

        // The count of a waiting datagram is its size.
        drive.sendTo(linkPort, {1, 2, 3});
        ASSERT_FALSE(link.pendingBytes(pending).hasError());
        EXPECT_EQ(pending, 3u) << c.name;
        ASSERT_FALSE(link.receive(answer, 1000).hasError()) << c.name;
        EXPECT_EQ(answer, (Bytes{1, 2, 3})) << c.name;

        // A silent drive, 50 ms of the framework clock at every reading.
        test::SteppingClock clock(50'000);
        setFrameworkClock(&clock);
        got = link.receive(answer, 1000);
        setFrameworkClock(nullptr);
        const uint64_t waitedMs = clock.now / 1000;
        EXPECT_GE(waitedMs, c.waitedMs) << c.name;
        EXPECT_LE(waitedMs, c.waitedMs + 150) << c.name;
        EXPECT_EQ(got.getErrorCode(), c.silence) << c.name << ": " << got.getError();
        EXPECT_EQ(link.isOpen(), c.openAfterSilence) << c.name;
        EXPECT_EQ(log.hasLine("IO service timeout: 1000 ms"), !c.openAfterSilence) << c.name << "\n" << log.str();
        EXPECT_EQ(log.hasLine("Closing socket"), !c.openAfterSilence) << c.name << "\n" << log.str();
        if (!c.openAfterSilence) {
            EXPECT_EQ(got.getExErrorCode(), static_cast<uint32_t>(ECANCELED));
            EXPECT_EQ(link.receive(answer, 0).getError(), "UDP Socket is closed");
        }
    }
}

}  // namespace
}  // namespace crv
