// The host's socket service with real datagram sockets on the loopback address.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/comptr.hpp"
#include "common/platform_paths.hpp"
#include "common/socket_interface.hpp"
#include "core/platform/class_factory.hpp"
#include "core/platform/host_services.hpp"

namespace {

using crv::ComPtr;

// Checks the socket service through its interface, using the host's class factory directly. Two
// helpers create a service object and bind it to a free loopback port; they return an empty
// pointer when a step fails, so the tests assert the pointer before using it. The tests cover the
// exchange of datagrams, the statuses for wrong states and arguments, and waiting on a descriptor
// with a high number. Flags come back as -1 for true and 0 for false, and time-outs are given in
// microseconds.
ComPtr<ISocket> createSocket() {
    crv::platform::registerHostServices();
    ComPtr<ISocket> socket;
    EXPECT_EQ(CvGetClassObject(socket.out(), IID_ISocket, nullptr), S_OK);
    return socket;
}

// A UDP socket bound to 127.0.0.1 on a free port; `address` receives where it listens.
ComPtr<ISocket> boundUdpSocket(sockaddr_in& address) {
    auto socket = createSocket();
    if (!socket || socket->Create(AF_INET, SOCK_DGRAM, 0) != S_OK) return {};
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket->Bind(&address, sizeof address) != S_OK) return {};
    uint64_t handle = 0;
    socket->GetHandle(&handle);
    socklen_t length = sizeof address;
    // Replaces port 0 in the address with the port the system assigned, which is what a sender
    // needs.
    getsockname(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&address), &length);
    return socket;
}

TEST(SocketService, DatagramsTravelBetweenTwoServiceSockets) {
    sockaddr_in receiverAddress{}, senderAddress{};
    auto receiver = boundUdpSocket(receiverAddress);
    auto sender = boundUdpSocket(senderAddress);
    ASSERT_TRUE(receiver && sender);

    // The value 5 is neither true nor false for the interface, so the checks below prove that the
    // flags were written.
    int16_t readable = 5, writable = 5;
    EXPECT_EQ(receiver->CheckStatus(&readable, nullptr, nullptr, 20000), CV_E_TIMEOUT);
    EXPECT_EQ(readable, 0);
    // A time-out of 0 only looks at the present state; an idle datagram socket can be written to
    // at once.
    EXPECT_EQ(sender->CheckStatus(nullptr, &writable, nullptr, 0), S_OK);
    EXPECT_EQ(writable, -1);

    const std::string message = "corvane datagram";
    uint32_t sent = 0;
    ASSERT_EQ(sender->WriteTo(&receiverAddress, sizeof receiverAddress, message.data(),
                              static_cast<uint32_t>(message.size()), &sent, 0),
              S_OK);
    EXPECT_EQ(sent, message.size());
    EXPECT_EQ(receiver->CheckStatus(&readable, &writable, nullptr, 2000000), S_OK);
    EXPECT_EQ(readable, -1);
    int32_t waiting = 0;
    EXPECT_EQ(receiver->GetReadableByteCount(&waiting), S_OK);
    // One datagram is queued, so the count is its size: "corvane datagram" has 16 bytes.
    EXPECT_EQ(waiting, static_cast<int32_t>(message.size()));

    char buffer[64] = {};
    sockaddr_in from{};
    uint32_t fromLength = sizeof from, received = 0;
    ASSERT_EQ(receiver->ReadFrom(&from, &fromLength, buffer, sizeof buffer, &received, 0), S_OK);
    EXPECT_EQ(std::string(buffer, received), message);
    // Both ports are in network byte order and can be compared as they are.
    EXPECT_EQ(from.sin_port, senderAddress.sin_port);

    // Connected, the plain read and write work too.
    uint64_t senderHandle = 0;
    ASSERT_EQ(sender->GetHandle(&senderHandle), S_OK);
    // Connects the service's descriptor directly with the system call. Write takes no address, so
    // the socket needs a fixed peer first.
    ASSERT_EQ(connect(static_cast<int>(senderHandle), reinterpret_cast<sockaddr*>(&receiverAddress),
                      sizeof receiverAddress),
              0);
    ASSERT_EQ(sender->Write("xy", 2, &sent, 0), S_OK);
    ASSERT_EQ(receiver->Read(buffer, sizeof buffer, &received, 0), S_OK);
    EXPECT_EQ(std::string(buffer, received), "xy");
}

TEST(SocketService, StateAndArgumentFaultsAreStatuses) {
    auto socket = createSocket();
    ASSERT_TRUE(socket);
    uint64_t handle = 0;
    EXPECT_EQ(socket->GetHandle(&handle), S_OK);
    // Without a socket the handle is -1 seen as an unsigned 64-bit number, and asking for it is no
    // error.
    EXPECT_EQ(handle, UINT64_MAX);
    EXPECT_EQ(socket->Destroy(), E_HANDLE);  // never created
    int16_t readable = 0;
    EXPECT_EQ(socket->CheckStatus(&readable, nullptr, nullptr, 0), E_HANDLE);
    // There is no socket here either, yet the answer is not E_HANDLE: a call that asks for no flag
    // at all is refused before the handle matters.
    EXPECT_EQ(socket->CheckStatus(nullptr, nullptr, nullptr, 0), E_INVALIDARG);
    int32_t waiting = 3;
    EXPECT_EQ(socket->GetReadableByteCount(&waiting), S_OK);
    // The start value 3 shows that the count is set to 0 even without a socket.
    EXPECT_EQ(waiting, 0);

    ASSERT_EQ(socket->Create(AF_INET, SOCK_DGRAM, 0), S_OK);
    uint64_t first = 0;
    socket->GetHandle(&first);
    EXPECT_LT(socket->Create(AF_INET, SOCK_DGRAM, 0), 0);  // a second create fails, the first stays
    socket->GetHandle(&handle);
    EXPECT_EQ(handle, first);

    char buffer[8];
    uint32_t received = 9;
    EXPECT_EQ(socket->Read(buffer, 0xFFFFFFFFu, &received, 0), E_INVALIDARG);  // a size of -1
    // The count is cleared on failure too, so a caller does not take the old 9 for received bytes.
    EXPECT_EQ(received, 0u);
    // The sum is 0x80000000 seconds in microseconds, one second more than a signed 32-bit number
    // of seconds can hold.
    EXPECT_EQ(socket->CheckStatus(&readable, nullptr, nullptr, 0x7FFFFFFFull * 1000000 + 1000000), E_INVALIDARG);

    // A failed system call carries its errno in the low 16 bits.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("203.0.113.1");  // not an address of this machine
    EXPECT_EQ(socket->Bind(&address, sizeof address), cvStatusFromErrno(EADDRNOTAVAIL));
    int value = 0;
    uint32_t length = 1;  // too short for an int option
    const int32_t status = socket->GetOption(SOL_SOCKET, SO_TYPE, &value, &length);
    // A system may cut the option value to the given length or refuse the call, so both answers
    // are accepted.
    EXPECT_TRUE(status == S_OK || status == cvStatusFromErrno(EINVAL));

    EXPECT_EQ(socket->Destroy(), S_OK);
    EXPECT_EQ(socket->Destroy(), E_HANDLE);
    EXPECT_EQ(socket->Create(AF_INET, SOCK_DGRAM, 0), S_OK);  // usable again after destroy
}

TEST(SocketService, CheckStatusWorksForDescriptorsAbove1024) {
    // select() cannot watch descriptors of 1024 and above; the service must.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The test needs about 1100 descriptors plus those already open. A process may raise its soft
    // limit up to the hard one, so only a hard limit below 1200 prevents the test.
    if (limit.rlim_max < 1200) GTEST_SKIP() << "the descriptor limit is " << limit.rlim_max;
    if (limit.rlim_cur < 1200) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    std::vector<int> fillers;
    const std::string null = crv::paths::path(crv::paths::Location::Dev, "null");
    // A new descriptor gets the lowest free number. With 1100 files open, the socket created next
    // must land at 1024 or above, which the check on the handle confirms.
    for (int i = 0; i < 1100; ++i) {
        const int fd = ::open(null.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        fillers.push_back(fd);
    }
    sockaddr_in address{};
    auto socket = boundUdpSocket(address);
    ASSERT_TRUE(socket);
    uint64_t handle = 0;
    socket->GetHandle(&handle);
    EXPECT_GE(handle, 1024u);

    int16_t readable = 0, error = 0;
    // Nothing has been sent yet, so the wait of 1 ms must run out; it shows that a high descriptor
    // is really watched and not reported as ready.
    EXPECT_EQ(socket->CheckStatus(&readable, nullptr, &error, 1000), CV_E_TIMEOUT);
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sender, 0);
    ASSERT_EQ(sendto(sender, "z", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address), 1);
    EXPECT_EQ(socket->CheckStatus(&readable, nullptr, &error, 2000000), S_OK);
    EXPECT_EQ(readable, -1);
    EXPECT_EQ(error, 0);
    ::close(sender);
    // Frees the low descriptor numbers again for tests that run later in this process.
    for (int fd : fillers) ::close(fd);
}

}  // namespace
