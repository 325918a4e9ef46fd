// The plug-in's socket client against the real host service (this program is the host and publishes
// its factory; the client finds it through the environment as a plug-in does).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/socket_object.hpp"
#include "common/usec_timers.hpp"
#include "core/platform/host_services.hpp"

namespace {

// Drives the plug-ins' socket client and timer set-up against the real host services and checks
// both results and error texts. Both tests publish the factory first, since the client objects are
// created through it. The helpers give a loopback address, by default with port 0 for a free port,
// and read back the port the system chose.
sockaddr_in loopback(uint16_t port = 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Asks the system through the client's raw handle and returns the port in host byte order, so
// callers convert it again with htons.
uint16_t portOf(crv::SocketObject& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(static_cast<int>(socket.getHandle()), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

TEST(SocketObjectWithHost, UdpExchangeAndFailures) {
    crv::platform::registerHostServices();
    crv::SocketObject receiver(nullptr), sender(nullptr);
    ASSERT_FALSE(receiver.createObject().hasError());
    ASSERT_FALSE(sender.createObject().hasError());
    ASSERT_FALSE(receiver.create(AF_INET, SOCK_DGRAM, 0).hasError());
    ASSERT_FALSE(sender.create(AF_INET, SOCK_DGRAM, 0).hasError());
    auto address = loopback();
    ASSERT_FALSE(receiver.bindToAddr(&address, sizeof address).hasError());
    address.sin_port = htons(portOf(receiver));

    // Starts as true, so the check after the time-out proves that the call reset it.
    bool readable = true;
    EXPECT_FALSE(receiver.checkStatus(&readable, nullptr, nullptr, 10000).hasError());  // a time-out is no failure
    EXPECT_FALSE(readable);

    uint32_t sent = 0, received = 0;
    ASSERT_FALSE(sender.writeTo(&address, sizeof address, "hello", 5, &sent, 0).hasError());
    EXPECT_EQ(sent, 5u);
    EXPECT_FALSE(receiver.checkStatus(&readable, nullptr, nullptr, 2000000).hasError());
    EXPECT_TRUE(readable);
    char buffer[16] = {};
    sockaddr_in from{};
    // Goes in as the room for the address and can come back as the length used.
    uint32_t fromLength = sizeof from;
    ASSERT_FALSE(receiver.readFrom(&from, &fromLength, buffer, sizeof buffer, &received, 0).hasError());
    EXPECT_EQ(std::string(buffer, received), "hello");

    // A port in use: EADDRINUSE is a communication error with the status as extended code.
    crv::SocketObject third(nullptr);
    ASSERT_FALSE(third.createObject().hasError());
    ASSERT_FALSE(third.create(AF_INET, SOCK_DGRAM, 0).hasError());
    // The address still holds the port on which the receiver is bound, so this bind has to
    // collide.
    const auto bound = third.bindToAddr(&address, sizeof address);
    EXPECT_EQ(bound.getErrorCode(), crv::CrvErrorCode::CommunicationError);
    EXPECT_EQ(bound.getExErrorCode(), static_cast<uint32_t>(cvStatusFromErrno(EADDRINUSE)));
    EXPECT_EQ(bound.getError(), "Failed to bind the socket.");
    // The request number appears in the error text in decimal.
    EXPECT_EQ(third.control(35157, buffer).getError(), "Failed to control (35157) the socket.");

    EXPECT_FALSE(third.destroy().hasError());
    // The first destroy left no socket to close, so the second one reports an error.
    EXPECT_EQ(third.destroy().getError(), "Failed to close the socket.");
}

TEST(SocketObjectWithHost, TimersInitialiseThroughTheHost) {
    crv::platform::registerHostServices();
    EXPECT_FALSE(crv::initializeUsecTimers().hasError());
    EXPECT_FALSE(crv::finalizeUsecTimers().hasError());
    // One initialise allows one finalise. The second finds no reference, and the host binding's
    // status comes through as the extended code.
    const auto again = crv::finalizeUsecTimers();
    EXPECT_EQ(again.getErrorCode(), crv::CrvErrorCode::ResourceUnavailable);
    EXPECT_EQ(again.getExErrorCode(), static_cast<uint32_t>(CV_E_NOT_DEFINED));
}

}  // namespace
