#pragma once

// The datagram link to a drive's bootloader (UDP port 4711), shared by the Modbus TCP and REST plug-ins:
// a datagram socket of the host's socket service aimed at one drive. An answer counts only when it comes
// from the drive's address and port; any other datagram is dropped (a bounded number per wait), so a
// stray sender on the network can neither answer for the drive nor hold the caller past its deadline.
// Every deadline is read from the framework clock.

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

    // Failures are logged on the owner's logger.
    explicit BootloaderUdpLink(std::shared_ptr<spdlog::logger> logger);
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
    // Sends one datagram; sent tells how many bytes the socket took.
    ResultVoid send(std::vector<uint8_t> const& datagram, uint32_t& sent);
    // Waits up to timeoutMs for the socket to take more data.
    ResultVoid waitWritable(uint64_t timeoutMs);
    // Waits up to timeoutMs (0: only what has arrived) for the drive's answer. Nothing in time:
    // TimeoutError, extended code ETIME, "There is no data available to read from the socket."; an empty
    // datagram from the drive: TimeoutError "No response from the device.". The answer is cleared first.
    ResultVoid receive(std::vector<uint8_t>& answer, uint64_t timeoutMs);

    // Whether a sender (network-order address and port, as a socket address holds them) is the drive.
    bool isDrive(uint32_t addressNetworkOrder, uint16_t portNetworkOrder) const;

private:
    std::shared_ptr<spdlog::logger> logger;
    std::unique_ptr<SocketObject> socket;
    uint32_t address = 0;  // host order
    uint16_t port = PORT;
};

}  // namespace crv
