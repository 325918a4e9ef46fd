/*
 * Exchanges datagrams with one peer over an unconnected UDP socket and filters the answers by
 * sender. open must succeed before the other socket calls, which otherwise return a
 * CommunicationError. An exchange typically runs drain, send, receive; receive and waitWritable
 * share await, which does the timing and applies the policy. Under graceThenClose await may close
 * the socket itself, so after a failed wait the link may need to be opened again.
 */
#include "plugin-libs/network/bootloader_udp_link.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <spdlog/spdlog.h>

#include "common/process_end.hpp"
#include "common/socket_object.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace crv {

namespace {
// The extended code receive gives when it ends without an answer from the drive.
constexpr uint32_t kETime = 62;
}  // namespace

BootloaderUdpLink::BootloaderUdpLink(std::shared_ptr<spdlog::logger> logger, Policy policy)
    : logger(std::move(logger)), policy(policy) {}

// Defined here because the header just declares SocketObject, and unique_ptr needs the complete
// type to delete it.
BootloaderUdpLink::~BootloaderUdpLink() = default;

// The old socket is closed first, and the new one is stored once both steps have succeeded. A
// failed open therefore leaves the link closed, with the address and port of the previous one.
ResultVoid BootloaderUdpLink::open(uint32_t addressHostOrder, uint16_t destinationPort) {
    close();
    auto made = std::make_unique<SocketObject>(logger);
    ResultVoid step = made->createObject();
    if (step.hasError()) return step;
    step = made->create(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (step.hasError()) return step;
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

// The stored values are in host order, so they are converted before they are compared.
bool BootloaderUdpLink::isDrive(uint32_t addressNetworkOrder, uint16_t portNetworkOrder) const {
    return addressNetworkOrder == htonl(address) && portNetworkOrder == htons(port);
}

BootloaderUdpLink::Datagram BootloaderUdpLink::takeDatagram(Policy policy, uint32_t driveAddressHostOrder,
                                                            uint16_t drivePort, sockaddr_in const& sender,
                                                            uint32_t senderLength, std::vector<uint8_t>& datagram,
                                                            uint32_t received) {
    // The length is tested first: a shorter sender address would leave some of the compared fields
    // unfilled.
    const bool fromDrive = senderLength >= sizeof sender && sender.sin_family == AF_INET &&
                           sender.sin_addr.s_addr == htonl(driveAddressHostOrder) && sender.sin_port == htons(drivePort);
    if (!fromDrive) {
        datagram.clear();
        return Datagram::Stray;
    }
    // The smaller of the two sizes keeps the buffer from growing: 12 bytes received into 65535
    // leave 12, while a reported 70000 would leave 65535.
    datagram.resize(std::min<size_t>(received, datagram.size()));
    if (datagram.empty() && !policy.emptyDatagramAnswers) return Datagram::NoAnswer;
    return Datagram::Answer;
}

// Drops whatever is waiting, without looking at the sender, and does not block, since each check
// has a zero time-out. With 100 datagrams waiting it drops 64, leaves 36 and still reports
// success. On an error, dropped holds the number read before it.
ResultVoid BootloaderUdpLink::drain(size_t& dropped) {
    dropped = 0;
    if (!socket) return ResultVoid(CrvErrorCode::CommunicationError, "UDP Socket is closed");
    std::vector<uint8_t> stale(MAX_DATAGRAM);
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

// Does not wait for room in the socket; waitWritable is there for that. sent is not compared with
// the datagram's size here, so the caller has to.
ResultVoid BootloaderUdpLink::send(std::vector<uint8_t> const& datagram, uint32_t& sent) {
    sent = 0;
    if (!socket) return ResultVoid(CrvErrorCode::CommunicationError, "UDP Socket is closed");
    // The last look at the end before the datagram leaves.
    if (processEnd::begun()) return processEnd::stopped();
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(address);
    return socket->writeTo(&peer, sizeof peer, datagram.data(), static_cast<uint32_t>(datagram.size()), &sent, 0);
}

struct BootloaderUdpLink::Wait {
    // The added slice covers the rounded-off rest: 50 ms is 50000 / 20000 = 2 full slices, plus 1
    // for the last 10 ms.
    Wait(uint64_t timeoutMs, uint64_t now)
        : timeoutMs(timeoutMs), deadlineUs(now + timeoutMs * 1000), slicesLeft(timeoutMs * 1000 / WAIT_SLICE_USEC + 1) {}
    uint64_t timeoutMs;
    uint64_t deadlineUs;
    // Each wait on the socket lasts at most one slice of real time, and there are no more slices than the
    // time-out holds: the wait ends after the time-out in real time even with a clock that does not move.
    uint64_t slicesLeft;
    bool extended = false;
};

// Success with both flags false means the time ran out, which can happen just without
// graceThenClose. With it, a wait in vain closes the socket and returns an error, so callers must
// return on an error before they touch the socket again.
ResultVoid BootloaderUdpLink::await(Wait& wait, bool* readable, bool* writable) {
    IFrameworkClock& clock = frameworkClock();
    for (;;) {
        if (processEnd::begun()) {
            // The end of the process gives the exchange up at once, as its time-out would (a late answer
            // is drained before the next request, or goes with the closed link).
            if (policy.graceThenClose) close();
            return processEnd::stopped();
        }
        const uint64_t now = clock.getRelativeTimeAsUsec();
        // Comparing before subtracting keeps the unsigned difference from wrapping once the
        // deadline has passed. A left of 0 still makes one check that does not block, so data that
        // arrived right at the deadline is seen.
        const uint64_t left = wait.deadlineUs > now && wait.slicesLeft > 0 ? wait.deadlineUs - now : 0;
        ResultVoid step = socket->checkStatus(readable, writable, nullptr,
                                              static_cast<unsigned long>(std::min(left, WAIT_SLICE_USEC)));
        if (step.hasError()) return step;
        if ((readable != nullptr && *readable) || (writable != nullptr && *writable)) return step;
        if (left != 0) {
            --wait.slicesLeft;
            continue;
        }
        if (!policy.graceThenClose) return step;
        // The extra time counts from now: after 1000 ms it is 250 ms, or 250000 / 20000 + 1 = 13
        // slices. A time-out below 4 ms gives a grace of 0, which is one more check before the
        // close.
        if (!wait.extended) {
            logger->warn("IO service timeout: {} ms", wait.timeoutMs);
            const uint64_t grace = wait.timeoutMs / 4;
            wait.extended = true;
            wait.deadlineUs = clock.getRelativeTimeAsUsec() + grace * 1000;
            wait.slicesLeft = grace * 1000 / WAIT_SLICE_USEC + 1;
            continue;
        }
        logger->error("Closing socket");
        close();
        return ResultVoid(CrvErrorCode::OperationAborted, ECANCELED, std::generic_category().message(ECANCELED));
    }
}

ResultVoid BootloaderUdpLink::waitWritable(uint64_t timeoutMs, bool& writable) {
    writable = false;
    if (!socket) return ResultVoid(CrvErrorCode::CommunicationError, "UDP Socket is closed");
    Wait wait(timeoutMs, frameworkClock().getRelativeTimeAsUsec());
    return await(wait, nullptr, &writable);
}

// A count of 0 can also mean that an empty datagram waits, or that the query failed; the result
// tells the latter.
ResultVoid BootloaderUdpLink::pendingBytes(size_t& count) {
    count = 0;
    if (!socket) return ResultVoid(CrvErrorCode::CommunicationError, "UDP Socket is closed");
    int waiting = 0;
    ResultVoid step = socket->control(FIONREAD, &waiting);
    if (!step.hasError() && waiting > 0) count = static_cast<size_t>(waiting);
    return step;
}

ResultVoid BootloaderUdpLink::receive(std::vector<uint8_t>& answer, uint64_t timeoutMs) {
    answer.clear();
    if (!socket) return ResultVoid(CrvErrorCode::CommunicationError, "UDP Socket is closed");
    // One Wait serves the whole call, so dropped datagrams neither restart the deadline nor earn a
    // second grace. With timeoutMs 0 under graceThenClose, an idle socket is checked twice and
    // then closed.
    Wait wait(timeoutMs, frameworkClock().getRelativeTimeAsUsec());
    size_t stray = 0;
    for (;;) {
        bool readable = false;
        ResultVoid step = await(wait, &readable, nullptr);
        if (step.hasError()) return step;
        if (!readable) break;
        // Needed on each round, because takeDatagram empties the buffer for a stray.
        answer.resize(MAX_DATAGRAM);
        sockaddr_in sender{};
        uint32_t senderLength = sizeof sender;
        uint32_t received = 0;
        step = socket->readFrom(&sender, &senderLength, answer.data(), static_cast<uint32_t>(answer.size()), &received, 0);
        if (step.hasError()) {
            answer.clear();
            return step;
        }
        switch (takeDatagram(policy, address, port, sender, senderLength, answer, received)) {
            case Datagram::Answer: return ResultVoid();
            case Datagram::NoAnswer: return ResultVoid(CrvErrorCode::TimeoutError, "No response from the device.");
            // Leaves the switch, not the loop: the stray is counted below and the wait goes on.
            case Datagram::Stray: break;
        }
        logger->debug("Dropped a datagram of {} byte(s) that does not come from the drive", received);
        // 64 strays are tolerated; the 65th ends the call as a time-out with the socket still
        // open, whatever the policy.
        if (++stray > MAX_STRAY_DATAGRAMS) break;
    }
    answer.clear();
    return ResultVoid(CrvErrorCode::TimeoutError, kETime, "There is no data available to read from the socket.");
}

}  // namespace crv
