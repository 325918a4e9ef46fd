#pragma once

// The Modbus transport over a host network adapter: Modbus TCP to port 502 of each drive, and the UDP
// link to port 4711 of a drive's bootloader. All network I/O runs on the calling thread, and every wait is
// kept by the framework clock: a TCP connect runs on the adapter's own I/O context; a connected drive is
// read with blocking calls whose wait is kept by poll; the bootloader link is a datagram socket of the
// host's socket service (BootloaderUdpLink).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/bus_hardware_id.hpp"
#include "modbus/src/i_modbus_adapter.hpp"
#include "plugin-framework/protocol_constants.hpp"

namespace spdlog {
class logger;
}

namespace crv {

class ModbusTcpAdapter : public IModbusAdapter {
public:
    // One usable host network adapter: its name (the bus hardware's hardware specifier), its description
    // (the bus hardware's name), and its own IPv4 address with the prefix length of its mask.
    struct NetworkInterfaceInfo {
        std::string name;
        std::string description;
        uint32_t address = 0;  // host order
        unsigned prefixLength = 0;
    };

    explicit ModbusTcpAdapter(BusHardwareId const& busHardwareId);
    ~ModbusTcpAdapter() override;
    ModbusTcpAdapter(ModbusTcpAdapter const&) = delete;
    ModbusTcpAdapter& operator=(ModbusTcpAdapter const&) = delete;

    BusHardwareId getBusHardwareId() const override;
    ResultVoid openBus(BusHardwareOptions const& options) override;
    ResultVoid closeBus() override;
    ResultVoid scanDevices(Probe const& probe, std::vector<DeviceId> const& known, std::vector<DeviceId>& found,
                           CrvScanBusCallback* callback) override;
    ResultVoid connectDevice(DeviceId const& device) override;
    ResultVoid disconnectDevice(DeviceId const& device) override;
    ResultMessage sendMessage(DeviceId const& device, Message const& request) override;
    ResultVoid sendOlFrame(DeviceId const& device, std::vector<uint8_t> const& payload) override;
    ResultArrayByte receiveOlFrame(DeviceId const& device) override;
    TransportType getTransportType() override;
    ResultVoid setTransportType(TransportType type) override;
    void setMinimumTimeout() override;
    void setNominalTimeout() override;
    void setAdditionalTimeout(DeviceId const& device, std::chrono::milliseconds extra) override;

    // One id per usable host network adapter: up, with IPv4, an Ethernet MAC, not loopback. Throws
    // std::runtime_error "non-contiguous netmask" for an adapter whose mask has holes.
    static std::vector<BusHardwareId> getAvailableBusHardwareIds();
    static std::vector<NetworkInterfaceInfo> getAvailableNetworks();
    static void handleEnumNetworkAdaptersError(int status);
    // The prefix length of a mask (network byte order); std::runtime_error for a non-contiguous one.
    static unsigned prefixLengthOfMask(uint32_t maskNetworkOrder);

    // Whether the bus's host adapter still exists; with store, it becomes the bus's network.
    ResultVoid validateNetwork(bool store);

    // The pieces of a TCP receive that look only at the bytes of the answer so far. The bytes the next read
    // asks for: while the MBAP header's length is unknown whatever has arrived, up to the room of an
    // ordinary frame; then exactly the bytes the announced frame still misses; 0 once the whole frame is
    // there. The answer of a whole frame: bytes behind it came with it but belong to no answer of this
    // exchange and are dropped (`dropped` says so); then the PDU after the header, or ProtocolError when
    // the PDU's own length rule does not give what the header announced.
    static size_t tcpBytesToRead(std::vector<uint8_t> const& answer);
    static ResultMessage tcpAnswer(std::vector<uint8_t>& answer, bool& dropped);
    // The answer of the bootloader's UDP link: the drive's datagram, whole, as the link took it. `expected`:
    // the bytes that the socket said were waiting before the receive (0: none yet); a datagram of another
    // size (the one waiting was not the drive's) is warned of.
    static ResultMessage udpAnswer(std::vector<uint8_t> datagram, size_t expected);

    // The link that carries the drive's exchanges: its UDP bootloader link while its DeviceId names it
    // (onBootloaderUdpLink), else the adapter's transport (TCP unless it was set otherwise). Each drive has
    // its own: one drive on its bootloader link leaves the others on Modbus TCP.
    TransportType linkOf(DeviceId const& id) const;
    // The drive's response time-out (ms): 200 on TCP, 1000 on UDP, plus the drive's additional time-out.
    int32_t getTimeout(DeviceId const& id) const;

    static constexpr unsigned short MODBUS_TCP_PORT = protocol::MODBUS_TCP_PORT;
    static constexpr unsigned short BOOTLOADER_UDP_PORT = protocol::BOOTLOADER_UDP_PORT;
    static constexpr int32_t TCP_BASE_TIMEOUT_MS = 200;
    static constexpr int32_t UDP_BASE_TIMEOUT_MS = 1000;
    static constexpr int32_t UDP_CONNECT_TIMEOUT_MS = 1000;
    static constexpr int READ_BUDGET = 5;
    static constexpr size_t TCP_BUFFER_RESERVE = 260;
    static constexpr size_t UDP_DATAGRAM_MAX = 1056;

    static const std::shared_ptr<spdlog::logger>& logger;

private:
    struct Io;  // the I/O context and the connections

    BusHardwareId busHardwareId;
    TransportType transportType = TransportType::TCP;
    // The additional time-out of each drive that has one (ms), by its device id.
    std::map<uint32_t, int32_t> additionalTimeouts;
    std::unique_ptr<Io> io;
};

}  // namespace crv
