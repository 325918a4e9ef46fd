#include "modbus/src/modbus_tcp_adapter.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

#include <list>
#include <optional>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/comptr.hpp"
#include "common/logger.hpp"
#include "common/network_adapters.hpp"
#include "common/process_end.hpp"
#include "modbus/src/modbus_frame_assembler.hpp"
#include "modbus/src/modbus_frame_predictor.hpp"
#include "plugin-libs/network/bootloader_udp_link.hpp"
#include "plugin-libs/network/ip_scanner.hpp"
#include "modbus/src/protocol_options_util.hpp"
#include "plugin-framework/framework_clock.hpp"
#include "plugin-framework/i_bus_hardware.hpp"

namespace crv {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::tcp;

const std::shared_ptr<spdlog::logger>& ModbusTcpAdapter::logger = cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS);

namespace {

std::string dotted(uint32_t address) { return address_v4(address).to_string(); }

// A TCP read blocks in the receive call for this long before the clock takes over the wait (microseconds).
constexpr uint64_t TCP_FIRST_WAIT_US = 2000;
// The longest single poll of a longer wait (milliseconds).
constexpr uint64_t TCP_WAIT_SLICE_MS = 5;
// Readiness that yields no byte this often ends a read as a time-out would.
constexpr int TCP_READY_PASSES = 1000;
// The longest single run of the I/O context while a connect is awaited (microseconds).
constexpr uint64_t CONNECT_WAIT_SLICE_US = 5000;

std::string hex(std::vector<uint8_t> const& bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) out += (i == 0 ? fmt::format("{:02X}", bytes[i]) : fmt::format(" {:02X}", bytes[i]));
    return out;
}

}  // namespace

struct ModbusTcpAdapter::Io {
    struct TcpDevice {
        TcpDevice(tcp::socket&& s, tcp::endpoint e, DeviceId i) : socket(std::move(s)), endpoint(e), id(std::move(i)) {
            frame.reserve(TCP_BUFFER_RESERVE);
            answer.reserve(TCP_BUFFER_RESERVE);
        }
        tcp::socket socket;
        tcp::endpoint endpoint;
        DeviceId id;
        // The request frame and the answer bytes of the current exchange; kept from one exchange to the
        // next so that their room is allocated once per connection, not once per frame.
        std::vector<uint8_t> frame;
        std::vector<uint8_t> answer;
    };
    // A drive's bootloader link: answers count only from the drive's address and port 4711.
    struct UdpDevice {
        std::unique_ptr<BootloaderUdpLink> link;
        DeviceId id;
    };

    asio::io_context ioContext;
    std::optional<NetworkInterfaceInfo> currentNetwork;
    std::list<TcpDevice> tcpDevices;
    std::list<UdpDevice> udpDevices;

    std::list<TcpDevice>::iterator findDeviceTCP(DeviceId const& id) {
        for (auto it = tcpDevices.begin(); it != tcpDevices.end(); ++it) {
            if (it->id.getDeviceId() == id.getDeviceId()) return it;
        }
        return tcpDevices.end();
    }
    std::list<UdpDevice>::iterator findDeviceUDP(DeviceId const& id) {
        for (auto it = udpDevices.begin(); it != udpDevices.end(); ++it) {
            if (it->id.getDeviceId() == id.getDeviceId()) return it;
        }
        return udpDevices.end();
    }

    // Runs the context until it has no work left or ms have passed on the framework clock; whether it
    // finished. Each run lasts at most one slice of real time, and there are no more slices than ms hold,
    // so a clock that runs fast under test ends the wait early and one that stands still ends it in time.
    bool runFor(uint64_t ms) {
        ioContext.poll();
        IFrameworkClock& clock = frameworkClock();
        const uint64_t start = clock.getRelativeTimeAsUsec();
        const uint64_t waitUs = ms * 1000;
        for (uint64_t slice = 0; slice <= waitUs / CONNECT_WAIT_SLICE_US && !ioContext.stopped(); ++slice) {
            const uint64_t elapsed = clock.getRelativeTimeAsUsec() - start;
            if (elapsed >= waitUs) break;
            ioContext.run_for(std::chrono::microseconds(std::min(waitUs - elapsed, CONNECT_WAIT_SLICE_US)));
        }
        return ioContext.stopped();
    }

    // A TCP connection to the endpoint, no-delay and with large buffers, within t milliseconds and a quarter
    // of t more after a warning; after that the socket is closed, which cancels the connect. Raises a system
    // error when the socket refuses or the connect fails.
    tcp::socket connectTCP(tcp::endpoint const& endpoint, int32_t t) {
        tcp::socket socket(ioContext);
        socket.open(tcp::v4());
        socket.set_option(tcp::no_delay(true));
        socket.set_option(asio::socket_base::send_buffer_size(65536));
        socket.set_option(asio::socket_base::receive_buffer_size(65536));
        boost::system::error_code error = asio::error::would_block;
        // Not even a connection request goes out once the end of the process has begun.
        if (processEnd::begun()) throw boost::system::system_error(asio::error::operation_aborted);
        socket.async_connect(endpoint, [&error](boost::system::error_code const& e) { error = e; });
        const uint64_t timeout = static_cast<uint64_t>(std::max(t, 0));
        if (!runFor(timeout)) {
            logger->warn("IO service timeout: {} ms", t);
            if (!runFor(timeout / 4)) {
                logger->error("Closing socket");
                boost::system::error_code closeError;
                socket.close(closeError);
                ioContext.run();  // the cancelled connect completes at once; nothing else runs here
                if (closeError) {
                    ioContext.restart();
                    throw boost::system::system_error(closeError);
                }
            }
        }
        logger->trace("Restart io_context");
        ioContext.restart();
        if (error) {
            logger->error("Connect error: {}", error.message());
            if (!socket.is_open()) logger->error("Connect error: socket closed prematurely");
            throw boost::system::system_error(error);
        }
        prepareExchange(socket);
        return socket;
    }

    // A drive whose connection was closed by an earlier time-out or a lost connection: one new connection
    // within the time-out, so that a drive that came back answers the next request.
    ResultVoid reopenTCP(TcpDevice& device, int32_t t) {
        logger->debug("ModbusTcpAdapter: connecting again to IP {} via TCP", device.endpoint.address().to_string());
        try {
            device.socket = connectTCP(device.endpoint, t);
        } catch (const std::exception& e) {
            if (processEnd::begun()) return processEnd::stopped();
            return ResultVoid(CrvErrorCode::CommunicationError, e.what());
        }
        return ResultVoid();
    }

    // A connected TCP socket is driven by blocking calls on the calling thread: one system call each way
    // for an answer that is already on its way. The receive blocks for a short first wait only; a longer
    // wait is kept by poll against the framework clock. Raises a system error when the socket refuses.
    static void prepareExchange(tcp::socket& socket) {
        socket.native_non_blocking(false);
        timeval firstWait{0, static_cast<suseconds_t>(TCP_FIRST_WAIT_US)};
        if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &firstWait, sizeof firstWait) != 0) {
            throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()));
        }
    }

    enum class Readiness { Readable, Deadline, Ending };

    // Waits until the socket has something to tell (bytes, end of stream, an error), the framework clock
    // reaches the deadline, or the end of the process has begun. The poll runs in short slices so that a
    // clock that runs fast under test ends the wait early, a clock that stands still ends it after the same
    // real time, and the end is seen within a slice.
    static Readiness waitReadable(int fd, uint64_t startUs, uint64_t waitUs) {
        IFrameworkClock& clock = frameworkClock();
        uint64_t polledUs = 0;
        for (;;) {
            if (processEnd::begun()) return Readiness::Ending;
            const uint64_t elapsed = clock.getRelativeTimeAsUsec() - startUs;
            if (elapsed >= waitUs || polledUs >= waitUs) return Readiness::Deadline;
            const uint64_t left = std::min<uint64_t>(waitUs - elapsed, waitUs - polledUs);
            const int sliceMs = static_cast<int>(std::min<uint64_t>((left + 999) / 1000, TCP_WAIT_SLICE_MS));
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, sliceMs);
            if (ready > 0) return Readiness::Readable;
            polledUs += static_cast<uint64_t>(sliceMs) * 1000;  // a signal counts as a slice: no endless wait
        }
    }

    // Receives at most count bytes into the end of the buffer within t milliseconds, and a quarter of t
    // more after a warning; at the end of that the socket is shut down and closed and the read ends with
    // end of stream. The end of the process ends the wait the same way, with operation_aborted: an answer
    // that comes later can never be taken for another one. Returns the error of a failed read (the buffer
    // is then as before).
    boost::system::error_code readTCP(tcp::socket& socket, std::vector<uint8_t>& buffer, int32_t t, size_t count) {
        const size_t held = buffer.size();
        buffer.resize(held + count);
        const int fd = socket.native_handle();
        auto retry = [](int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; };
        ssize_t n = ::recv(fd, buffer.data() + held, count, 0);
        if (n < 0 && retry(errno)) {
            // Nothing within the first blocking wait: from here on the framework clock keeps the time-out,
            // counted from the start of the read (the first wait is short, so it is counted as it is).
            const uint64_t start = frameworkClock().getRelativeTimeAsUsec() - TCP_FIRST_WAIT_US;
            const uint64_t nominal = static_cast<uint64_t>(std::max(t, 0)) * 1000;
            const uint64_t extended = nominal + static_cast<uint64_t>(std::max(t, 0) / 4) * 1000;
            bool warned = false;
            for (int pass = 0;; ++pass) {
                Readiness ready = Readiness::Readable;
                if (!warned) {
                    ready = waitReadable(fd, start, nominal);
                    if (ready == Readiness::Deadline) {
                        logger->warn("IO service timeout: {} ms", t);
                        warned = true;
                    }
                }
                if (warned) ready = waitReadable(fd, start, extended);
                if (pass >= TCP_READY_PASSES || ready != Readiness::Readable) {
                    buffer.resize(held);
                    logger->error("Closing socket");
                    boost::system::error_code ignored;
                    socket.shutdown(asio::socket_base::shutdown_both, ignored);
                    boost::system::error_code closeError;
                    socket.close(closeError);
                    if (closeError) return closeError;
                    if (ready == Readiness::Ending) return asio::error::operation_aborted;
                    return receiveError(socket, asio::error::eof);
                }
                n = ::recv(fd, buffer.data() + held, count, MSG_DONTWAIT);
                if (n >= 0 || !retry(errno)) break;
            }
        }
        if (n < 0) {
            const int e = errno;
            buffer.resize(held);
            return receiveError(socket, boost::system::error_code(e, boost::system::system_category()));
        }
        buffer.resize(held + static_cast<size_t>(n));
        if (n == 0) return receiveError(socket, asio::error::eof);
        return {};
    }

    // Whether the drive has ended its side of the connection: its end of stream, or a reset, is waiting
    // (behind what is left unread of an earlier answer, which no request takes any more).
    static bool endedByDrive(tcp::socket& socket) {
        pollfd p{socket.native_handle(), POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    static boost::system::error_code receiveError(tcp::socket const& socket, boost::system::error_code error) {
        logger->error("Receive error: {}", error.message());
        if (!socket.is_open()) logger->error("Receive error: socket closed prematurely");
        return error;
    }

};

ModbusTcpAdapter::ModbusTcpAdapter(BusHardwareId const& busHardwareId)
    : busHardwareId(busHardwareId), io(std::make_unique<Io>()) {}

ModbusTcpAdapter::~ModbusTcpAdapter() {
    boost::system::error_code ignored;
    for (auto& device : io->udpDevices) device.link->close();
    for (auto& device : io->tcpDevices) device.socket.close(ignored);
}

BusHardwareId ModbusTcpAdapter::getBusHardwareId() const { return busHardwareId; }

// --- host networks ---------------------------------------------------------------------------------------

unsigned ModbusTcpAdapter::prefixLengthOfMask(uint32_t maskNetworkOrder) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&maskNetworkOrder);
    unsigned prefix = 0;
    bool ended = false;
    for (int i = 0; i < 4; ++i) {
        const uint8_t b = bytes[i];
        if (ended) {
            if (b != 0) throw std::runtime_error("non-contiguous netmask");
            continue;
        }
        switch (b) {
            case 255: prefix += 8; break;
            case 254: prefix += 7; ended = true; break;
            case 252: prefix += 6; ended = true; break;
            case 248: prefix += 5; ended = true; break;
            case 240: prefix += 4; ended = true; break;
            case 224: prefix += 3; ended = true; break;
            case 192: prefix += 2; ended = true; break;
            case 128: prefix += 1; ended = true; break;
            case 0: ended = true; break;
            default: throw std::runtime_error("non-contiguous netmask");
        }
    }
    return prefix;
}

void ModbusTcpAdapter::handleEnumNetworkAdaptersError(int status) {
    if (status < 0) {
        char text[256] = {};
        if (PlatformGetErrorText(status, text, sizeof text) == 0) logger->error("{}", text);
    }
    logger->error("Failed to enumerate network adapters.");
}

std::vector<ModbusTcpAdapter::NetworkInterfaceInfo> ModbusTcpAdapter::getAvailableNetworks() {
    std::vector<NetworkInterfaceInfo> networks;
    ComPtr<INetworkAdapters> service;
    const int32_t status = CvCreateInstance(service.out(), IID_INetworkAdapters, logger);
    if (status != 0 || !service) {
        handleEnumNetworkAdaptersError(status);
        return networks;
    }
    IEnumNetworkAdapters* rawEnumerator = nullptr;
    const int32_t enumerated = service->Enumerate(&rawEnumerator, NETWORK_ADAPTER_UP | NETWORK_ADAPTER_IPV4);
    ComPtr<IEnumNetworkAdapters> enumerator(rawEnumerator);
    if (enumerated != 0 || !enumerator) {
        handleEnumNetworkAdaptersError(enumerated);
        return networks;
    }
    NETWORK_ADAPTER_INFO record{};
    while (enumerator->Next(1, &record, nullptr) == 0) {
        if (record.physicalAddressLength != 6) continue;
        NetworkInterfaceInfo info;
        info.name = record.name != nullptr ? record.name : "";
        info.description = record.description != nullptr ? record.description : "";
        info.address = ntohl(record.ipv4Address);
        info.prefixLength = prefixLengthOfMask(record.ipv4Mask);
        networks.push_back(std::move(info));
    }
    return networks;
}

std::vector<BusHardwareId> ModbusTcpAdapter::getAvailableBusHardwareIds() {
    std::vector<BusHardwareId> ids;
    for (NetworkInterfaceInfo const& network : getAvailableNetworks()) {
        ids.emplace_back(BUS_HARDWARE_ID_NETWORK, BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP, network.name, "",
                         network.description);
    }
    return ids;
}

ResultVoid ModbusTcpAdapter::validateNetwork(bool store) {
    std::vector<NetworkInterfaceInfo> networks;
    try {
        networks = getAvailableNetworks();
    } catch (const std::exception& e) {
        return ResultVoid(CrvErrorCode::GeneralError, e.what());
    }
    for (NetworkInterfaceInfo const& network : networks) {
        if (network.name == busHardwareId.getHardwareSpecifier()) {
            if (store) io->currentNetwork = network;
            return ResultVoid();
        }
    }
    logger->error("Specified network is no longer avaialable");
    return ResultVoid(CrvErrorCode::BusUnavailable, "Specified network is no longer avaialable");
}

// --- bus ----------------------------------------------------------------------------------------------

ResultVoid ModbusTcpAdapter::openBus(BusHardwareOptions const& options) {
    logger->trace("ModbusTcpAdapter.openBus with BusHardwareOptions: {} ", options.toString());
    if (io->currentNetwork) return ResultVoid(CrvErrorCode::GeneralError, "This Modbus TCP is already open");
    return validateNetwork(true);
}

ResultVoid ModbusTcpAdapter::closeBus() {
    logger->trace("ModbusTcpAdapter.closeBus");
    while (!io->tcpDevices.empty()) {
        auto& device = io->tcpDevices.front();
        try {
            device.socket.shutdown(asio::socket_base::shutdown_both);
            device.socket.close();
        } catch (const std::exception& e) {
            logger->error("Exception occured on socket closing: {}", e.what());
        }
        io->tcpDevices.pop_front();
    }
    io->currentNetwork.reset();
    return ResultVoid();
}

ResultVoid ModbusTcpAdapter::scanDevices(Probe const& probe, std::vector<DeviceId> const& known,
                                         std::vector<DeviceId>& found, CrvScanBusCallback* callback) {
    if (!io->currentNetwork) return ResultVoid(CrvErrorCode::InvalidOperation, "The bus is not open");
    IpScanner scanner(logger);
    const asio::ip::network_v4 network(address_v4(io->currentNetwork->address),
                                       static_cast<unsigned short>(io->currentNetwork->prefixLength));
    logger->debug("Getting scan list on network: {}", network.to_string());
    size_t probed = 0;
    // A refused report stops the sweep; the bus hardware is told, so that it reports the scan as aborted.
    ResultVoid stopped;
    scanner.ipScan(network, [&](std::list<address_v4> const& answering, unsigned long done, unsigned long total) {
        const auto percent = total == 0 ? 100 : static_cast<int32_t>(static_cast<uint64_t>(done) * 100 / total);
        ResultVoid const reported = IBusHardware::reportScanProgress(callback, found, percent);
        if (reported.hasError()) {
            stopped = reported;
            return true;
        }
        auto it = answering.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(std::min(probed, answering.size())));
        for (; it != answering.end(); ++it) {
            logger->trace("Testing IP: {}", it->to_string());
            DeviceId id(busHardwareId, it->to_uint(), "", {}, "");
            ++probed;
            DeviceDescriptor descriptor(id);
            ResultVoid const tested = probe(known, found, callback, descriptor);
            if (tested.getErrorCode() == CrvErrorCode::OperationAborted) {
                stopped = tested;
                return true;
            }
        }
        return false;
    });
    if (!stopped.hasError() && processEnd::begun()) stopped = processEnd::stopped();
    return stopped;
}

// --- connections --------------------------------------------------------------------------------------

ResultVoid ModbusTcpAdapter::connectDevice(DeviceId const& id) {
    const std::string address = dotted(id.getDeviceId());
    const TransportType link = linkOf(id);
    if (link == TransportType::TCP) {
        logger->debug("ModbusTcpAdapter.connectDevice to IP {} via TCP", address);
        const tcp::endpoint endpoint(address_v4(id.getDeviceId()), MODBUS_TCP_PORT);
        try {
            io->tcpDevices.emplace_back(io->connectTCP(endpoint, getTimeout(id)), endpoint, id);
        } catch (const std::exception& e) {
            if (processEnd::begun()) return stopForTheEnd();
            logger->error("Unable to connect to DeviceId in TCP mode: {} error is: {}", id.toString(), e.what());
            return ResultVoid(CrvErrorCode::CommunicationError,
                              "Unable to connect to DeviceId: " + id.toString() + " error is: " + e.what());
        }
        logger->trace("Device with IP {} connected in TCP mode", address);
        return ResultVoid();
    }
    if (link == TransportType::UDP) {
        logger->debug("ModbusUdpAdapter.connectDevice to IP {} via UDP", address);
        auto link = std::make_unique<BootloaderUdpLink>(logger, BootloaderUdpLink::MODBUS_TCP);
        ResultVoid opened = link->open(id.getDeviceId(), BOOTLOADER_UDP_PORT);
        // Large buffers for whole firmware blocks; socket debugging as the drive's link has always asked.
        if (!opened.hasError()) opened = link->setOption(SOL_SOCKET, SO_SNDBUF, 65536);
        if (!opened.hasError()) opened = link->setOption(SOL_SOCKET, SO_RCVBUF, 65536);
        if (!opened.hasError()) opened = link->setOption(SOL_SOCKET, SO_DEBUG, 1);
        if (opened.hasError()) {
            logger->error("Unable to connect to DeviceId in UDP mode: {} error is: {}", id.toString(), opened.getError());
            return ResultVoid(CrvErrorCode::CommunicationError,
                              "Unable to connect to DeviceId: " + id.toString() + " error is: " + opened.getError());
        }
        io->udpDevices.push_back(Io::UdpDevice{std::move(link), id});
        logger->trace("Device with IP {} connected in UDP mode", address);
        return ResultVoid();
    }
    return ResultVoid(CrvErrorCode::InvalidOperation,
                      "Unable to connect to DeviceId: " + id.toString() + ". Invalid or unknown transport protocol used.");
}

ResultVoid ModbusTcpAdapter::disconnectDevice(DeviceId const& id) {
    logger->trace("ModbusTcpAdapter.disconnectDevice with DeviceId: {}", id.toString());
    auto closeSocket = [](auto& socket) {
        try {
            socket.shutdown(asio::socket_base::shutdown_both);
            socket.close();
        } catch (const std::exception& e) {
            logger->error("Exception occured on socket closing: {}", e.what());
        }
    };
    const TransportType link = linkOf(id);
    if (link == TransportType::TCP) {
        auto it = io->findDeviceTCP(id);
        if (it == io->tcpDevices.end()) {
            logger->error("Device: {} is not connected via TCP", id.toString());
            return ResultVoid(CrvErrorCode::InvalidArguments, "Device " + id.toString() + " is not connected via TCP");
        }
        closeSocket(it->socket);
        io->tcpDevices.erase(it);
        return ResultVoid();
    }
    if (link == TransportType::UDP) {
        auto it = io->findDeviceUDP(id);
        if (it == io->udpDevices.end()) {
            logger->error("Device: {} is not connected via UDP", id.toString());
            return ResultVoid(CrvErrorCode::InvalidArguments, "Device " + id.toString() + " is not connected via UDP");
        }
        it->link->close();
        io->udpDevices.erase(it);
        return ResultVoid();
    }
    return ResultVoid(CrvErrorCode::InvalidArguments, "Device " + id.toString() + " is not connected");
}

// --- exchanges ----------------------------------------------------------------------------------------

namespace {

// After a failed send (or a failed look at the bytes waiting): the drive's socket is closed, and the
// network checked whether it is gone.
template <class Close>
ResultVoid sendFailure(ModbusTcpAdapter& adapter, DeviceId const& id, const char* transport, std::string const& message,
                       Close const& close) {
    ModbusTcpAdapter::logger->error("Unable to send message via {} to DeviceId: {} error is: {}", transport,
                                    id.toString(), message);
    close();
    ResultVoid network = adapter.validateNetwork(false);
    if (network.hasError()) {
        ModbusTcpAdapter::logger->error("Network adapter has gone");
        return network;
    }
    return ResultVoid(CrvErrorCode::CommunicationError,
                      "Unable to send message to DeviceId: " + id.toString() + " error is: " + message);
}

ResultVoid sendFailure(ModbusTcpAdapter& adapter, tcp::socket& socket, DeviceId const& id, std::string const& message) {
    return sendFailure(adapter, id, "TCP", message, [&socket] {
        boost::system::error_code ignored;
        socket.shutdown(asio::socket_base::shutdown_both, ignored);
        socket.close(ignored);
    });
}

ResultMessage receiveFailure(DeviceId const& id, std::string const& description) {
    ModbusTcpAdapter::logger->error("Unable to receive data from DeviceId : " + id.toString() + " error is: " +
                                    description);
    return ResultMessage(CrvErrorCode::CommunicationError,
                         "Unable to receive data from DeviceId: " + id.toString() + " error is: " + description);
}

// One datagram to the drive's bootloader, after the late answers of earlier exchanges are dropped. A
// failure closes the link (the next exchange answers "UDP Socket is closed" until the drive is connected
// again) and tells whether the host's adapter is gone.
ResultVoid sendUdp(ModbusTcpAdapter& adapter, BootloaderUdpLink& link, DeviceId const& id,
                   std::vector<uint8_t> const& datagram, int32_t timeout) {
    if (!link.isOpen()) return ResultVoid(CrvErrorCode::CommunicationError, "UDP Socket is closed");
    auto& logger = ModbusTcpAdapter::logger;
    auto failure = [&](std::string const& message) {
        return sendFailure(adapter, id, "UDP", message, [&link] { link.close(); });
    };
    size_t dropped = 0;
    ResultVoid drained = link.drain(dropped);
    if (drained.hasError()) return failure(drained.getError());
    if (dropped != 0) logger->warn("Unexpected data available for DeviceId: {}", id.toString());
    logger->trace("Sending Frame via UDP stream [{}]", hex(datagram));
    logger->trace("Setup async UDP send on socket");
    uint32_t sent = 0;
    ResultVoid step = link.send(datagram, sent);
    if (processEnd::isStop(step)) return step;
    logger->trace("Run async UDP send operation, timeout = {} ms.", timeout);
    if (!step.hasError() && sent < datagram.size()) {
        bool writable = false;
        step = link.waitWritable(static_cast<uint64_t>(std::max(timeout, 0)), writable);
    }
    if (step.hasError()) {
        logger->error("Send error: {}", step.getError());
        if (!link.isOpen()) logger->error("Send error: socket closed prematurely");
        return failure(step.getError());
    }
    logger->trace("Waiting for data on UDP stream");
    return ResultVoid();
}

// The drive's answer datagram, whole; a wait that passes its time-out and a quarter more closes the link.
ResultMessage receiveUdp(BootloaderUdpLink& link, DeviceId const& id, int32_t timeout) {
    auto& logger = ModbusTcpAdapter::logger;
    size_t expected = 0;
    ResultVoid step = link.pendingBytes(expected);
    logger->trace("Preparing to receive {} bytes on UDP stream", expected);
    std::vector<uint8_t> buffer;
    if (!step.hasError()) {
        logger->trace("Run async UDP receive operation, timeout = {} ms", timeout);
        step = link.receive(buffer, static_cast<uint64_t>(std::max(timeout, 0)));
    }
    if (step.hasError()) {
        logger->error("Receive error: {}", step.getError());
        if (!link.isOpen()) logger->error("Receive error: socket closed prematurely");
        return receiveFailure(id, step.getError());
    }
    return ModbusTcpAdapter::udpAnswer(std::move(buffer), expected);
}

// The PDU of a complete MBAP frame.
ResultMessage assembleMessage(std::vector<uint8_t> const& frame) {
    const auto length = ProtocolOptionsUtil::getLengthOfMessage(frame, 7);
    if (!length) return ResultMessage(CrvErrorCode::ProtocolError, "Unexpected message: no known Modbus answer");
    if (frame.size() - 7 != *length) {
        return ResultMessage(CrvErrorCode::ProtocolError, fmt::format("Unexpected message length {}.", *length));
    }
    if (ModbusTcpAdapter::logger->should_log(spdlog::level::trace)) ModbusTcpAdapter::logger->trace("Message received");
    return ResultMessage(Message(std::vector<uint8_t>(frame.begin() + 7, frame.end())));
}

}  // namespace

size_t ModbusTcpAdapter::tcpBytesToRead(std::vector<uint8_t> const& answer) {
    const auto length = ModbusFramePredictor(TransportType::TCP).predictFrameLength(answer);
    if (!length) return TCP_BUFFER_RESERVE - answer.size();
    return answer.size() >= *length ? 0 : *length - answer.size();
}

ResultMessage ModbusTcpAdapter::tcpAnswer(std::vector<uint8_t>& answer, bool& dropped) {
    // The frame ends where its header says, also when that leaves no room for a PDU: bytes behind it are
    // never taken for the PDU, so a frame that announces fewer bytes than its PDU needs is refused.
    const size_t frame = ModbusFramePredictor(TransportType::TCP).predictFrameLength(answer).value_or(answer.size());
    dropped = answer.size() > frame;
    if (dropped) answer.resize(frame);
    return assembleMessage(answer);
}

ResultMessage ModbusTcpAdapter::udpAnswer(std::vector<uint8_t> datagram, size_t expected) {
    if (expected != 0 && expected != datagram.size()) {
        logger->warn("Received {} bytes of data but expected {} bytes!", datagram.size(), expected);
    }
    if (logger->should_log(spdlog::level::trace)) {
        logger->trace("{} bytes read on UDP stream [{}]", datagram.size(), hex(datagram));
    }
    return ResultMessage(Message(std::move(datagram)));
}

ResultMessage ModbusTcpAdapter::sendMessage(DeviceId const& id, Message const& request) {
    if (logger->should_log(spdlog::level::trace)) {
        logger->trace("ModbusTcpAdapter.sendMessage with Message {}", request.toString());
    }
    const int32_t timeout = getTimeout(id);
    if (linkOf(id) == TransportType::TCP) {
        auto it = io->findDeviceTCP(id);
        if (it == io->tcpDevices.end()) {
            return ResultMessage(CrvErrorCode::CommunicationError, "Device " + id.toString() + " is not connected via TCP");
        }
        auto& socket = it->socket;
        if (socket.is_open() && Io::endedByDrive(socket)) {
            // The drive ended the connection (it restarted) or reset it: the request does not go into a
            // connection that the drive no longer holds, but into a new one. Where none can be had, the
            // request fails as a send into the ended connection would, with the new connection's error.
            logger->debug("DeviceId {} ended its TCP connection", id.toString());
            boost::system::error_code ignored;
            socket.close(ignored);
            ResultVoid reopened = io->reopenTCP(*it, timeout);
            if (reopened.hasError()) return ResultMessage(sendFailure(*this, socket, id, reopened.getError()));
        }
        if (!socket.is_open()) {
            // Closed by an earlier time-out or a lost connection: one new connection to the drive within
            // the time-out, so that a drive that came back answers the next request.
            ResultVoid reopened = io->reopenTCP(*it, timeout);
            if (processEnd::isStop(reopened)) return ResultMessage(reopened);
            if (reopened.hasError()) {
                return ResultMessage(CrvErrorCode::CommunicationError, "TCP Socket is closed: " + reopened.getError());
            }
        }
        if (request.size() > 0xFFFE) {
            return ResultMessage(CrvErrorCode::ProtocolError,
                                 fmt::format("The request of {} bytes does not fit a Modbus TCP frame", request.size()));
        }
        std::vector<uint8_t>& buffer = it->answer;
        buffer.clear();
        // The per-frame trace lines cost a call each even when they are not written: asked once.
        const bool tracing = logger->should_log(spdlog::level::trace);
        // Bytes left over from an earlier exchange (a late answer) never join this one. Asked of the kernel
        // directly: one system call, the same error text as the socket layer's.
        boost::system::error_code error;
        int pending = 0;
        if (::ioctl(socket.native_handle(), FIONREAD, &pending) != 0) {
            error.assign(errno, boost::system::system_category());
            return ResultMessage(sendFailure(*this, socket, id, error.message()));
        }
        if (pending > 0) {
            logger->warn("Unexpected data available for DeviceId: {}", id.toString());
            std::vector<uint8_t> stale(static_cast<size_t>(pending));
            socket.receive(asio::buffer(stale), 0, error);
            if (error) return ResultMessage(sendFailure(*this, socket, id, error.message()));
        }
        std::vector<uint8_t>& frame = it->frame;
        ModbusFrameAssembler::assembleFrameBytesFromMessage(request, id, TransportType::TCP, frame);
        if (tracing) logger->trace("Sending Frame via TCP stream [{}]", hex(frame));
        // The last look at the end before the frame leaves. One blocking send of the whole frame; like the
        // write before it, not bounded by the time-out.
        if (processEnd::begun()) return ResultMessage(processEnd::stopped());
        for (size_t sent = 0; sent < frame.size();) {
            const ssize_t n = ::send(socket.native_handle(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error.assign(errno, boost::system::system_category());
                return ResultMessage(sendFailure(*this, socket, id, error.message()));
            }
            sent += static_cast<size_t>(n);
        }
        if (tracing) logger->trace("Waiting for data on TCP stream");

        // While the frame's length is unknown a read takes whatever has arrived, up to the room of an ordinary
        // frame: an answer that arrives in one piece costs one receive. Then exactly the missing bytes.
        size_t count = tcpBytesToRead(buffer);
        for (int budget = READ_BUDGET; budget > 0; --budget) {
            if (tracing) logger->trace("Preparing to receive {} bytes on TCP stream", count);
            const size_t before = buffer.size();
            const boost::system::error_code failed = io->readTCP(socket, buffer, timeout, count);
            if (failed) {
                // A connection that ended or was reset carries nothing more; the next request connects anew.
                boost::system::error_code ignored;
                socket.close(ignored);
                if (failed == asio::error::operation_aborted) return ResultMessage(processEnd::stopped());
                return receiveFailure(id, boost::system::system_error(failed).what());
            }
            if (tracing) logger->trace("{} bytes read on TCP stream [{}]", buffer.size() - before, hex(buffer));
            count = tcpBytesToRead(buffer);
            if (count == 0) {
                if (tracing) {
                    logger->trace("Collected enough bytes to assemble MODBUS message. Message Predictor message length: {}",
                                  *ModbusFramePredictor(TransportType::TCP).predictFrameLength(buffer));
                }
                // Bytes behind the frame (a drive that sent more) are dropped here, as they would be before
                // the next request.
                bool dropped = false;
                ResultMessage answer = tcpAnswer(buffer, dropped);
                if (dropped) logger->warn("Unexpected data available for DeviceId: {}", id.toString());
                return answer;
            }
        }
        logger->error("Timeout, waiting for message");
        // The rest of this answer may still come; it must not be taken for the next answer.
        boost::system::error_code ignored;
        socket.shutdown(asio::socket_base::shutdown_both, ignored);
        socket.close(ignored);
        return ResultMessage(CrvErrorCode::TimeoutError, "Timeout waiting for message");
    }

    auto it = io->findDeviceUDP(id);
    if (it == io->udpDevices.end()) {
        return ResultMessage(CrvErrorCode::CommunicationError, "Device " + id.toString() + " is not connected via UDP");
    }
    ResultVoid sent = sendUdp(*this, *it->link, id, request.getData(), timeout);
    if (sent.hasError()) return ResultMessage(sent);
    return receiveUdp(*it->link, id, timeout);
}

ResultVoid ModbusTcpAdapter::sendOlFrame(DeviceId const& id, std::vector<uint8_t> const& payload) {
    auto it = io->findDeviceUDP(id);
    if (it == io->udpDevices.end()) {
        return ResultVoid(CrvErrorCode::CommunicationError, "Device " + id.toString() + " is not connected via UDP");
    }
    return sendUdp(*this, *it->link, id, payload, getTimeout(id));
}

ResultArrayByte ModbusTcpAdapter::receiveOlFrame(DeviceId const&) {
    return ResultArrayByte(CrvErrorCode::InvalidOperation, "receiveOlFrame not implemented.");
}

TransportType ModbusTcpAdapter::getTransportType() { return transportType; }

ResultVoid ModbusTcpAdapter::setTransportType(TransportType type) {
    transportType = type;
    return ResultVoid();
}

void ModbusTcpAdapter::setMinimumTimeout() {}

void ModbusTcpAdapter::setNominalTimeout() {}

TransportType ModbusTcpAdapter::linkOf(DeviceId const& id) const {
    return onBootloaderUdpLink(id) ? TransportType::UDP : transportType;
}

void ModbusTcpAdapter::setAdditionalTimeout(DeviceId const& id, std::chrono::milliseconds extra) {
    if (extra.count() == 0) {
        additionalTimeouts.erase(id.getDeviceId());
    } else {
        additionalTimeouts[id.getDeviceId()] = static_cast<int32_t>(extra.count());
    }
}

int32_t ModbusTcpAdapter::getTimeout(DeviceId const& id) const {
    const int32_t base = linkOf(id) == TransportType::UDP ? UDP_BASE_TIMEOUT_MS : TCP_BASE_TIMEOUT_MS;
    const auto extra = additionalTimeouts.find(id.getDeviceId());
    return extra == additionalTimeouts.end() ? base : base + extra->second;
}

}  // namespace crv
