#pragma once

// The datagram link to a drive's bootloader (UDP port 4711), shared by the Modbus TCP and REST plug-ins:
// a datagram socket of the host's socket service aimed at one drive. An answer counts only when it comes
// from the drive's address and port; any other datagram is dropped (a bounded number per wait), so a
// stray sender on the network can neither answer for the drive nor hold the caller past its deadline.
// Every deadline is read from the framework clock. The two plug-ins differ in how a wait ends and what an
// empty datagram means; each gives its own Policy.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/result.hpp"

namespace spdlog {
class logger;
}

namespace crv {

class SocketObject;

class BootloaderUdpLink {
public:
    static constexpr uint16_t PORT = 4711;
    // Largest datagram taken in: the whole UDP payload.
    static constexpr size_t MAX_DATAGRAM = 65535;
    // Most datagrams of other senders dropped during one wait, and most waiting datagrams drained.
    static constexpr size_t MAX_STRAY_DATAGRAMS = 64;
    // The longest single wait on the socket before the deadline is read again.
    static constexpr uint64_t WAIT_SLICE_USEC = 20000;

    struct Policy {
        // A wait that passes its time-out t is warned of ("IO service timeout: {} ms") and lasts t / 4 more;
        // when that passes in vain too, the link is closed ("Closing socket") and the wait fails with
        // OperationAborted (ECANCELED). Without it, a wait ends at t. Either way the end of the process
        // ends a wait within a slice with the end's stop (common/process_end.hpp), and closes the link
        // where a time-out would.
        bool graceThenClose;
        // An empty datagram from the drive is its answer (an empty one); without it, the drive gave none.
        bool emptyDatagramAnswers;
    };
    // The Modbus TCP plug-in's bootloader link.
    static constexpr Policy MODBUS_TCP{true, true};
    // The REST plug-in's bootloader link.
    static constexpr Policy REST{false, false};

    // Failures are logged on the owner's logger.
    BootloaderUdpLink(std::shared_ptr<spdlog::logger> logger, Policy policy);
    ~BootloaderUdpLink();
    BootloaderUdpLink(BootloaderUdpLink const&) = delete;
    BootloaderUdpLink& operator=(BootloaderUdpLink const&) = delete;

    // A datagram socket for the drive's address (host order: first octet most significant) and port; the
    // socket service's error otherwise.
    ResultVoid open(uint32_t addressHostOrder, uint16_t port = PORT);
    bool isOpen() const;
    void close();
    ResultVoid setOption(int level, int name, int value);

    // Drops the datagrams already waiting (late answers of earlier exchanges); how many in dropped.
    ResultVoid drain(size_t& dropped);
    // Sends one datagram; sent tells how many bytes the socket took. Once the end of the process has begun
    // nothing leaves: the end's stop (common/process_end.hpp).
    ResultVoid send(std::vector<uint8_t> const& datagram, uint32_t& sent);
    // Waits up to timeoutMs for the socket to take more data (by the policy); writable tells whether it did.
    ResultVoid waitWritable(uint64_t timeoutMs, bool& writable);
    // Waits up to timeoutMs (0: only what has arrived; longer by the policy) for the drive's answer.
    // Nothing in time: TimeoutError, extended code ETIME, "There is no data available to read from the
    // socket." (or, by the policy, the link closed and OperationAborted); an empty datagram from the drive:
    // by the policy an empty answer or TimeoutError "No response from the device.". The answer is cleared
    // first.
    ResultVoid receive(std::vector<uint8_t>& answer, uint64_t timeoutMs);
    // The bytes of the first datagram waiting, 0 when none waits.
    ResultVoid pendingBytes(size_t& count);

    // Whether a sender (network-order address and port, as a socket address holds them) is the drive.
    bool isDrive(uint32_t addressNetworkOrder, uint16_t portNetworkOrder) const;

    // What one datagram read during a receive is, by its sender and its bytes: another sender's (Stray:
    // dropped, the wait goes on), the drive's answer (Answer), or an empty datagram of the drive that by the
    // policy is none (NoAnswer). `sender` holds `senderLength` bytes of socket address as the socket gave
    // them (a sender that is no IPv4 address is a stranger); `datagram` holds the `received` bytes at its
    // front (never more than it has room for) and is cut to them for an answer, cleared otherwise.
    enum class Datagram { Stray, Answer, NoAnswer };
    static Datagram takeDatagram(Policy policy, uint32_t driveAddressHostOrder, uint16_t drivePort,
                                 sockaddr_in const& sender, uint32_t senderLength, std::vector<uint8_t>& datagram,
                                 uint32_t received);

private:
    // Waits up to timeoutMs for the socket to become readable or writable, by the policy; the outs as with
    // SocketObject::checkStatus. Read datagrams of strangers are dropped by the caller, which waits again
    // with what is left (the deadline is kept in deadlineUs and extended at most once).
    struct Wait;
    ResultVoid await(Wait& wait, bool* readable, bool* writable);

    std::shared_ptr<spdlog::logger> logger;
    Policy policy;
    std::unique_ptr<SocketObject> socket;
    uint32_t address = 0;  // host order
    uint16_t port = PORT;
};

}  // namespace crv
