/*
 * Sends one ICMP echo request over a raw socket and listens until the target's own reply comes or
 * the framework clock's wait runs out. The icmp functions build and judge the bytes; Pinger runs a
 * receive chain and a timer chain on the owner's io_context. Whichever chain ends the exchange
 * sets finished and cancels the other, which leaves the io_context without work from this pinger.
 * The handlers capture this, so the pinger must outlive their last run.
 */
#include "plugin-libs/network/pinger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <istream>

#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>

#include "plugin-framework/framework_clock.hpp"

namespace crv {

namespace icmp {

namespace {
constexpr uint8_t ECHO_REQUEST = 8;
constexpr uint8_t ECHO_REPLY = 0;
constexpr char PAYLOAD[] = "Corvane ping.";
}  // namespace

// Adds big-endian 16-bit words; an odd last byte counts as the high half of a word, so 0x2E adds
// 0x2E00. The carries are folded back in a loop because one fold can carry again: 0x1FFFF gives
// 0x10000, then 1.
uint16_t checksum(uint8_t const* bytes, size_t count) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < count; i += 2) sum += static_cast<uint32_t>((bytes[i] << 8) | bytes[i + 1]);
    if (count % 2 != 0) sum += static_cast<uint32_t>(bytes[count - 1] << 8);
    while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

std::vector<uint8_t> buildEchoRequest(uint16_t identifier) {
    std::vector<uint8_t> message = {ECHO_REQUEST, 0, 0, 0, static_cast<uint8_t>(identifier >> 8),
                                    static_cast<uint8_t>(identifier & 0xFF), 0x00, 0x01};
    // The terminating null of the literal is left out.
    message.insert(message.end(), PAYLOAD, PAYLOAD + sizeof(PAYLOAD) - 1);
    // The sum is taken while bytes 2 and 3 are still zero, then stored there high byte first.
    const uint16_t sum = checksum(message.data(), message.size());
    message[2] = static_cast<uint8_t>(sum >> 8);
    message[3] = static_cast<uint8_t>(sum & 0xFF);
    return message;
}

std::optional<boost::asio::ip::address_v4> echoReplySource(uint8_t const* datagram, size_t length, uint16_t identifier) {
    if (length < 20) return std::nullopt;
    const unsigned version = datagram[0] >> 4;
    // The low four bits count 4-byte words: 0x45 gives 5 * 4 = 20 bytes. Options make the header
    // longer, so the ICMP part is found by this length, and 8 more bytes must be there before its
    // fields are read.
    const size_t headerLength = static_cast<size_t>(datagram[0] & 0x0F) * 4;
    if (version != 4 || headerLength < 20 || length < headerLength + 8) return std::nullopt;
    uint8_t const* message = datagram + headerLength;
    if (message[0] != ECHO_REPLY) return std::nullopt;
    if (static_cast<uint16_t>((message[4] << 8) | message[5]) != identifier) return std::nullopt;
    return boost::asio::ip::address_v4(
        boost::asio::ip::address_v4::bytes_type{datagram[12], datagram[13], datagram[14], datagram[15]});
}

bool isEchoReplyFrom(uint8_t const* datagram, size_t length, uint16_t identifier, boost::asio::ip::address_v4 target) {
    const auto source = echoReplySource(datagram, length, identifier);
    return source && *source == target;
}

}  // namespace icmp

unsigned short Pinger::get_identifier() { return static_cast<unsigned short>(::getpid()); }

Pinger::Pinger(boost::asio::io_context& ioContext, boost::asio::ip::address_v4 target,
               std::list<boost::asio::ip::address_v4>& foundAddresses, std::mutex& foundAddressesMutex)
    : destination(target, 0),
      icmpSocket(ioContext, boost::asio::ip::icmp::v4()),
      replyTimer(ioContext),
      foundAddresses(foundAddresses),
      foundAddressesMutex(foundAddressesMutex) {
    // The socket is already open when the request leaves, so a reply that comes before
    // startReceive waits in its queue.
    sendPing();
    startReceive();
}

Pinger::~Pinger() = default;

void Pinger::sendPing() {
    const std::vector<uint8_t> request = icmp::buildEchoRequest(get_identifier());
    // Taken before the send, so the time spent sending counts towards the wait.
    timeSentUsec = frameworkClock().getRelativeTimeAsUsec();
    icmpSocket.send_to(boost::asio::buffer(request), destination);
    armReplyWait();
}

uint64_t Pinger::replyWaitLeftUsec() const {
    const uint64_t elapsedUsec = frameworkClock().getRelativeTimeAsUsec() - timeSentUsec;
    const auto waitUsec = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(REPLY_WAIT).count());
    // The comparison keeps the unsigned subtraction from wrapping: 4000 of 10000 us elapsed leaves
    // 6000, 12000 leaves 0.
    return elapsedUsec < waitUsec ? waitUsec - elapsedUsec : 0;
}

void Pinger::armReplyWait() {
    // The reply wait runs on the framework clock; Asio's timer only wakes the pinger to look at it.
    replyTimer.expires_after(std::chrono::microseconds(replyWaitLeftUsec()));
    replyTimer.async_wait([this](boost::system::error_code const&) { handleTimeout(); });
}

void Pinger::startReceive() {
    // Drops the previous datagram, so that handleReceive copies only the new one.
    replyBuffer.consume(replyBuffer.size());
    icmpSocket.async_receive(replyBuffer.prepare(256), [this](boost::system::error_code const& error, std::size_t n) {
        handleReceive(error, n);
    });
}

void Pinger::handleReceive(boost::system::error_code const& error, std::size_t length) {
    // A cancelled receive arrives here with an error and starts no other. After any other receive
    // error the timer still ends the exchange.
    if (error || finished) return;
    replyBuffer.commit(length);
    std::vector<uint8_t> datagram(length);
    boost::asio::buffer_copy(boost::asio::buffer(datagram), replyBuffer.data());
    const boost::asio::ip::address_v4 target = destination.address().to_v4();
    if (icmp::isEchoReplyFrom(datagram.data(), datagram.size(), get_identifier(), target)) {
        {
            std::lock_guard<std::mutex> lock(foundAddressesMutex);
            // Keeps an address from being listed twice, for instance when two pingers share a
            // target.
            if (std::find(foundAddresses.begin(), foundAddresses.end(), target) == foundAddresses.end()) {
                foundAddresses.push_back(target);
            }
        }
        finished = true;
        // The timer's handler runs even when cancelled, as its error code is ignored; finished
        // makes it return instead of arming the wait again.
        replyTimer.cancel();
        return;
    }
    // Not this pinger's answer (another host's reply, a request, an error message): keep listening until
    // the pinger's own deadline, which stays where the request set it.
    startReceive();
}

void Pinger::handleTimeout() {
    if (finished) return;  // the reply has come and cancelled the wait
    if (replyWaitLeftUsec() > 0) {
        // Woken before the wait has passed on the framework clock (a clock slower than real time).
        armReplyWait();
        return;
    }
    finished = true;
    boost::system::error_code ignored;
    icmpSocket.cancel(ignored);
}

}  // namespace crv
