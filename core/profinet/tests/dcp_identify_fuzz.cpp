// A Profinet scan that receives one identify answer built from the input: a well-formed DCP header for the
// scan's own request (its transaction id, to the adapter's MAC) followed by the input as the block list,
// the DCPDataLength either the true one or taken from the input. The device that the scan reports must
// hold no more than the answer carried, and its record must pass through the check that a Set request
// makes before it is sent.
#include <arpa/inet.h>

#include <cstdlib>
#include <deque>
#include <memory>

#include "common/logger.hpp"
#include "core/profinet/dcp_constants.hpp"
#include "core/profinet/profinet_dcp_impl.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

const std::array<uint8_t, 6> kOwn = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const std::array<uint8_t, 6> kDevice = {0x00, 0x0E, 0xCF, 0x12, 0x34, 0x56};

// Answers the scan's request with the one frame made from the input.
class OneAnswer : public crv::EthernetTransport {
public:
    OneAnswer(const uint8_t* data, size_t size) : EthernetTransport(htons(0x8892)), data(data), size(size) {}
    crv::ResultVoid create(std::string const&) override {
        macAddress = kOwn;
        return crv::ResultVoid();
    }
    crv::ResultVoid sendData(Bytes const& request) override {
        if (request.size() < 22) std::abort();
        Bytes frame(kOwn.begin(), kOwn.end());
        frame.insert(frame.end(), kDevice.begin(), kDevice.end());
        const Bytes head = {0x88, 0x92, 0xFE, 0xFF, crv::dcp::SERVICE_ID_IDENTIFY, crv::dcp::SERVICE_TYPE_RESPONSE};
        frame.insert(frame.end(), head.begin(), head.end());
        frame.insert(frame.end(), request.begin() + 18, request.begin() + 22);  // the transaction id
        // The first input byte chooses: the true DCPDataLength, or the next two input bytes as it.
        size_t at = size > 0 ? 1 : 0;
        size_t length = size - at;
        if (size >= 3 && (data[0] & 1u) != 0) {
            length = (static_cast<size_t>(data[1]) << 8) | data[2];
            at = 3;
        }
        frame.push_back(0x00);
        frame.push_back(0x00);
        frame.push_back(static_cast<uint8_t>(length >> 8));
        frame.push_back(static_cast<uint8_t>(length));
        frame.insert(frame.end(), data + at, data + size);
        answer = frame;
        return crv::ResultVoid();
    }
    crv::ResultVoid recvData(Bytes& buffer, uint32_t) override {
        buffer = answer;
        answer.clear();
        return crv::ResultVoid();
    }
    Bytes answer;

private:
    const uint8_t* data;
    size_t size;
};

class Service : public crv::ProfinetDCPImpl {
public:
    Service(const uint8_t* data, size_t size) : ProfinetDCPImpl(0, 0), data(data), size(size) {}

protected:
    std::unique_ptr<crv::EthernetTransport> makeTransport() const override {
        return std::make_unique<OneAnswer>(data, size);
    }
    crv::ResultVoid lookUpAdapter(std::string const&, uint32_t, crv::NetworkAdapterAddress&) const override {
        return crv::ResultVoid();
    }
    int32_t referenceEthernetApi() const override { return 0; }
    void dereferenceEthernetApi() const override {}

private:
    const uint8_t* data;
    size_t size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A scan that finds nothing logs a warning; thousands of them say nothing here.
    static const bool quiet = [] {
        cvlog::Logger::getLogger(cvlog::CORVANE_CORE)->set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    Service service(data, size);
    const crv::BusHardwareId adapter(crv::BUS_HARDWARE_ID_NETWORK, "Profinet", "eth7", "Ethernet 7");
    const crv::ResultProfinetDevices found = service.scanProfinetDevices(adapter);
    if (found.hasError()) return 0;
    if (found.getResult().size() != 1) std::abort();
    const crv::ProfinetDevice& device = found.getResult()[0];
    if (device.macAddress != kDevice) std::abort();
    // The texts come from the blocks: together they are never longer than the block list.
    if (device.deviceName.size() + device.deviceVendor.size() > size) std::abort();
    (void)crv::checkProfinetDevice(device, true);
    (void)crv::checkProfinetDevice(device, false);
    return 0;
}
