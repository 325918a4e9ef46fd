#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

namespace crv {

// One ICMP echo exchange with one IPv4 host, driven by the owner's io_context. The constructor sends the
// request and arms the receive and the reply wait; the exchange ends when the owner's run() returns: on
// the target's own reply (recorded in the shared list under its mutex) or when the wait has passed.
//
// Every raw ICMP socket of the host sees every echo reply, and all pingers of a process carry the same
// identifier, so a pinger looks at the reply's source as well: only its own target's reply ends its
// exchange. Replies of other hosts are skipped and the wait goes on to the pinger's own deadline.
class Pinger {
public:
    // Raises boost::system::system_error when the raw socket cannot be opened ("open") or the request not
    // be sent ("send_to").
    Pinger(boost::asio::io_context& ioContext, boost::asio::ip::address_v4 destination,
           std::list<boost::asio::ip::address_v4>& foundAddresses, std::mutex& foundAddressesMutex);
    ~Pinger();
    Pinger(Pinger const&) = delete;
    Pinger& operator=(Pinger const&) = delete;

    // The process id; requests and replies use its low 16 bits.
    static unsigned short get_identifier();

    // How long a pinger waits for its target's reply after sending, on the framework clock.
    static constexpr std::chrono::milliseconds REPLY_WAIT{10};

private:
    void sendPing();
    void armReplyWait();
    uint64_t replyWaitLeftUsec() const;
    void startReceive();
    void handleReceive(boost::system::error_code const& error, std::size_t length);
    void handleTimeout();

    boost::asio::ip::icmp::endpoint destination;
    boost::asio::ip::icmp::socket icmpSocket;
    boost::asio::steady_timer replyTimer;
    uint64_t timeSentUsec = 0;  // framework clock
    boost::asio::streambuf replyBuffer;
    std::list<boost::asio::ip::address_v4>& foundAddresses;
    std::mutex& foundAddressesMutex;
    bool finished = false;
};

// The parts of an ICMP exchange that can be checked without a socket.
namespace icmp {
// The 21-byte echo request: type 8, code 0, checksum, identifier, sequence 1, "Corvane ping.".
std::vector<uint8_t> buildEchoRequest(uint16_t identifier);
// The Internet checksum (RFC 1071) over the bytes, as a big-endian 16-bit value.
uint16_t checksum(uint8_t const* bytes, size_t count);
// The source address of a received IPv4 datagram when it holds an echo reply with this identifier.
std::optional<boost::asio::ip::address_v4> echoReplySource(uint8_t const* datagram, size_t length, uint16_t identifier);
// Whether a received IPv4 datagram ends a pinger's exchange: the echo reply with its identifier, from its
// target.
bool isEchoReplyFrom(uint8_t const* datagram, size_t length, uint16_t identifier, boost::asio::ip::address_v4 target);
}  // namespace icmp

}  // namespace crv
