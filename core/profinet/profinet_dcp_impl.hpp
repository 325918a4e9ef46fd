#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/profinet/ethernet_transport.hpp"
#include "core/profinet/profinet_dcp.hpp"
#include "core/profinet/profinet_dcp_packet.hpp"

namespace crv {

// The system's Profinet service, speaking PROFINET DCP through the host's raw Ethernet service. It holds
// no state besides its two time-outs: each operation opens its own raw connection for the time of the
// call, and answers are told apart by their transaction id, so operations of several threads may run
// at once, also on the same adapter.
class ProfinetDCPImpl : public ProfinetDCP {
public:
    ProfinetDCPImpl(uint32_t scanTimeout, uint32_t responseTimeout);
    ~ProfinetDCPImpl() override;

    uint32_t getScanTimeout() const override;
    void setScanTimeout(uint32_t timeout) override;
    uint32_t getResponseTimeout() const override;
    void setResponseTimeout(uint32_t timeout) override;

    ResultVoid isServiceAvailable(BusHardwareId const& busHardwareId) override;
    ResultProfinetDevices scanProfinetDevices(BusHardwareId const& busHardwareId) override;
    ResultVoid setupProfinetDevice(BusHardwareId const& busHardwareId, ProfinetDevice const& profinetDevice,
                                   bool savePermanent) override;
    ResultVoid resetProfinetDevice(BusHardwareId const& busHardwareId, ProfinetDevice const& profinetDevice) override;
    ResultVoid blinkProfinetDevice(BusHardwareId const& busHardwareId, ProfinetDevice const& profinetDevice) override;
    ResultVoid validateProfinetDeviceIp(BusHardwareId const& busHardwareId,
                                        ProfinetDevice const& profinetDevice) override;

protected:
    // The host services, one place each, so that a test can stand in for them.
    virtual std::unique_ptr<EthernetTransport> makeTransport() const;
    virtual ResultVoid lookUpAdapter(std::string const& adapterName, uint32_t flags,
                                     NetworkAdapterAddress& address) const;
    virtual int32_t referenceEthernetApi() const;
    virtual void dereferenceEthernetApi() const;

private:
    ResultVoid getAdapterName(BusHardwareId const& busHardwareId, std::string& adapterName) const;
    ResultVoid startCommunication(EthernetTransport& transport, BusHardwareId const& busHardwareId) const;
    ResultVoid transactDcpSet(EthernetTransport& transport, ProfinetDCPPacket const& request) const;
    ResultVoid waitResponse(EthernetTransport& transport, ProfinetDCPPacket const& request, uint16_t frameId,
                            uint8_t serviceId, uint8_t serviceType) const;
    // The common course of the Set operations: open the connection, build the request with addBlocks
    // (false: 602 failTextIfNotBuilt, nothing sent), send it and wait for the device's answer.
    ResultVoid runSet(BusHardwareId const& busHardwareId, ProfinetDevice const& profinetDevice,
                      std::function<bool(ProfinetDCPPacket&)> const& addBlocks,
                      char const* failTextIfNotBuilt) const;
    bool parseIdentifyResponse(ProfinetDCPPacket const& request, std::vector<uint8_t> const& frame,
                               ProfinetDevice& profinetDevice) const;
    void logResponseDump(std::vector<uint8_t> const& frame) const;
    ResultVoid makeError(CrvErrorCode code, std::string const& text, uint32_t exCode = 0) const;

    std::atomic<uint32_t> scanTimeout;
    std::atomic<uint32_t> responseTimeout;
};

// What one received frame answers to a request sent from the adapter's MAC `own`, for an answer of the
// given frame id, service id and type: another frame, or a broken one (the wait goes on), or the device's
// answer: success, or for a Control/Response block with a block error the ProtocolError whose extended
// code is that error.
struct DcpAnswer {
    enum class Kind { Other, Invalid, Answer };
    Kind kind;
    ResultVoid result;
};
DcpAnswer readDcpAnswer(ProfinetDCPPacket const& request, uint16_t frameId, uint8_t serviceId, uint8_t serviceType,
                        std::array<uint8_t, 6> const& own, std::vector<uint8_t> const& frame);

// Checks a device record before a Set request: a valid MAC and, with name and IP, a station name of at
// most 240 letters, digits, '-' and '.' that begins and ends with a letter or digit, an IP address and a
// mask that are neither 0 nor all ones, and a gateway that is not all ones.
ResultVoid checkProfinetDevice(ProfinetDevice const& profinetDevice, bool withNameAndIp);

}  // namespace crv
