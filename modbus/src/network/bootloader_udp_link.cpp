/*
 * Exchanges datagrams with one peer through a SocketObject that exists only between a successful
 * open and close. That pointer is the whole open state, and the methods that use the socket answer
 * CommunicationError without it. Nothing here connects the socket to the peer, so send names the
 * stored address and port for each datagram, and receive compares every sender with them through
 * isDrive. Drain belongs before send, because it discards whatever is waiting, the current answer
 * included. Both timed waits are cut into short slices that are counted beside the framework
 * clock.
 */
#include "modbus/src/network/bootloader_udp_link.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include <spdlog/spdlog.h>

#include "common/socket_object.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace crv {

namespace {
// Extended code for a wait that ran out; a fixed number, so it does not vary with the host's errno
// header.
constexpr uint32_t kETime = 62;
}  // namespace

BootloaderUdpLink::BootloaderUdpLink(std::shared_ptr<spdlog::logger> logger) : logger(std::move(logger)) {}

// Defined here because the header only forward-declares SocketObject, and unique_ptr needs the
// complete type to delete it.
BootloaderUdpLink::~BootloaderUdpLink() = default;

ResultVoid BootloaderUdpLink::open(uint32_t addressHostOrder, uint16_t destinationPort) {
    // The old socket goes first, so a failed open leaves the link closed and not still aimed at
    // the previous drive.
    close();
    auto made = std::make_unique<SocketObject>(logger);
    ResultVoid step = made->createObject();
    if (step.hasError()) return step;
    step = made->create(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (step.hasError()) return step;
    // Only a fully created socket reaches the member: the early returns above destroy the local
    // one and leave address and port as they were.
    socket = std::move(made);
    address = addressHostOrder;
    port = destinationPort;
    return ResultVoid();
}

bool BootloaderUdpLink::isOpen() const { return socket != nullptr; }

void BootloaderUdpLink::close() { socket.reset(); }

ResultVoid BootloaderUdpLink::setOption(int level, int name, int value) {
    if (!socket) return ResultVoid(CrvErrorCode::CommunicationError, "UDP Socket is closed");
    return socket->setOption(level, name, &value, sizeof value);
}

bool BootloaderUdpLink::isDrive(uint32_t addressNetworkOrder, uint16_t portNetworkOrder) const {
    // The stored values are converted to network order to match what a socket address holds. The
    // right host answering from another port does not count as the drive.
    return addressNetworkOrder == htonl(address) && portNetworkOrder == htons(port);
}

ResultVoid BootloaderUdpLink::drain(size_t& dropped) {
    dropped = 0;
    if (!socket) return ResultVoid(CrvErrorCode::CommunicationError, "UDP Socket is closed");
    std::vector<uint8_t> stale(MAX_DATAGRAM);
    // The limit ends the loop after 64 datagrams even if more keep arriving. Senders are not
    // checked, and an empty datagram counts as well. On an error, dropped keeps the number removed
    // so far.
    while (dropped < MAX_STRAY_DATAGRAMS) {
        bool readable = false;
        ResultVoid step = socket->checkStatus(&readable, nullptr, nullptr, 0);
        if (step.hasError()) return step;
        if (!readable) break;
        sockaddr_in sender{};
        uint32_t senderLength = sizeof sender;
        uint32_t received = 0;
        step = socket->readFrom(&sender, &senderLength, stale.data(), static_cast<uint32_t>(stale.size()), &received, 0);
        if (step.hasError()) return step;
        ++dropped;
    }
    return ResultVoid();
}

ResultVoid BootloaderUdpLink::send(std::vector<uint8_t> const& datagram, uint32_t& sent) {
    sent = 0;
    if (!socket) return ResultVoid(CrvErrorCode::CommunicationError, "UDP Socket is closed");
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(address);
    return socket->writeTo(&peer, sizeof peer, datagram.data(), static_cast<uint32_t>(datagram.size()), &sent, 0);
}

ResultVoid BootloaderUdpLink::waitWritable(uint64_t timeoutMs) {
    if (!socket) return ResultVoid(CrvErrorCode::CommunicationError, "UDP Socket is closed");
    IFrameworkClock& clock = frameworkClock();
    const uint64_t deadline = clock.getRelativeTimeAsUsec() + timeoutMs * 1000;
    // Bounds the number of waits if the clock stands still: 50 ms gives 50000 / 20000 + 1 = 3
    // slices, and 0 ms gives 1.
    const uint64_t slices = timeoutMs * 1000 / WAIT_SLICE_USEC + 1;
    for (uint64_t slice = 0;; ++slice) {
        const uint64_t now = clock.getRelativeTimeAsUsec();
        // Becomes 0 at the deadline or once the slices are used up; the check below then polls
        // without waiting and ends the loop. The deadline > now test also keeps the unsigned
        // subtraction from wrapping.
        const uint64_t left = deadline > now && slice < slices ? deadline - now : 0;
        bool writable = false;
        ResultVoid step = socket->checkStatus(nullptr, &writable, nullptr,
                                              static_cast<unsigned long>(std::min(left, WAIT_SLICE_USEC)));
        if (step.hasError() || writable || left == 0) return step;
    }
}

ResultVoid BootloaderUdpLink::receive(std::vector<uint8_t>& answer, uint64_t timeoutMs) {
    answer.clear();
    if (!socket) return ResultVoid(CrvErrorCode::CommunicationError, "UDP Socket is closed");
    IFrameworkClock& clock = frameworkClock();
    const uint64_t deadline = clock.getRelativeTimeAsUsec() + timeoutMs * 1000;
    size_t stray = 0;
    // Each wait on the socket lasts at most one slice of real time, so the wait ends after the time-out
    // in real time even with a clock that does not move.
    const uint64_t slices = timeoutMs * 1000 / WAIT_SLICE_USEC + 1;
    // Counts only the waits that found nothing; stray datagrams have their own limit.
    uint64_t idle = 0;
    for (;;) {
        const uint64_t now = clock.getRelativeTimeAsUsec();
        const uint64_t left = deadline > now && idle < slices ? deadline - now : 0;
        bool readable = false;
        ResultVoid step = socket->checkStatus(&readable, nullptr, nullptr,
                                              static_cast<unsigned long>(std::min(left, WAIT_SLICE_USEC)));
        if (step.hasError()) return step;
        if (!readable) {
            // The time is tested only after a poll that found nothing, so an answer that is
            // already waiting is still taken when the time-out is 0 or has just run out.
            if (left == 0) break;
            ++idle;
            continue;
        }
        // Back to full size on each pass, because dropping a stray datagram clears the buffer that
        // readFrom fills.
        answer.resize(MAX_DATAGRAM);
        sockaddr_in sender{};
        uint32_t senderLength = sizeof sender;
        uint32_t received = 0;
        step = socket->readFrom(&sender, &senderLength, answer.data(), static_cast<uint32_t>(answer.size()), &received, 0);
        if (step.hasError()) {
            answer.clear();
            return step;
        }
        if (!isDrive(sender.sin_addr.s_addr, sender.sin_port)) {
            answer.clear();
            logger->debug("Dropped a datagram of {} byte(s) that does not come from the drive", received);
            // The 65th stray datagram ends the wait with the time-out error below, even if time
            // remains.
            if (++stray > MAX_STRAY_DATAGRAMS) break;
            continue;
        }
        if (received == 0) {
            answer.clear();
            return ResultVoid(CrvErrorCode::TimeoutError, "No response from the device.");
        }
        answer.resize(received);
        return ResultVoid();
    }
    answer.clear();
    return ResultVoid(CrvErrorCode::TimeoutError, kETime, "There is no data available to read from the socket.");
}

}  // namespace crv
