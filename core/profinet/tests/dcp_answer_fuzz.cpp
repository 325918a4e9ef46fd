// One frame from the wire on its way to a Set request (name and address, blink, reset): through the
// connection's receive filter (the adapter's MAC, the EtherType, an IEEE 802.1Q tag removed in place)
// and, when the filter keeps it, through the reading of the device's answer that the request waits for.
// Input: byte 0 bits 0-1 the request (name and address, blink, reset, name and address kept permanently),
// bit 2 whether the frame's addresses, frame id, service and transaction id are set to the request's
// (after a tag, if bytes 12-13 are 0x8100), so that random frames reach the answer's blocks; the rest is
// the frame as the adapter received it.
// Checked: the filter never lengthens a frame nor writes past it, keeps only frames to the adapter's MAC
// of the EtherType, and removes exactly the four bytes of a tag; an answer is taken only from a valid
// frame that matches the request, and a refusal names a block error that a Control/Response block of the
// answer carries.

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/profinet/dcp_constants.hpp"
#include "core/profinet/profinet_dcp_impl.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

const std::array<uint8_t, 6> kOwn = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const std::array<uint8_t, 6> kDevice = {0x00, 0x0E, 0xCF, 0x12, 0x34, 0x56};
// The transaction id of every request here; the seeds carry it.
constexpr uint32_t kXid = 0x00C0FFEE;

class Adapter : public crv::EthernetTransport {
public:
    Adapter() : EthernetTransport(htons(crv::dcp::ETHER_TYPE)) { macAddress = kOwn; }
};

crv::ProfinetDCPPacket makeRequest(uint8_t kind) {
    crv::dcp::seedTransactionId(kXid);
    crv::ProfinetDCPPacket request;
    request.setHeader(kDevice, kOwn, crv::dcp::FRAME_ID_SET, crv::dcp::SERVICE_ID_SET, crv::dcp::SERVICE_TYPE_REQUEST,
                      crv::dcp::RESPONSE_DELAY);
    const uint16_t qualifier = kind == 3 ? crv::dcp::QUALIFIER_PERMANENT : crv::dcp::QUALIFIER_TEMPORARY;
    bool built = false;
    if (kind == 1) {
        const uint8_t flash[] = {crv::dcp::SIGNAL_VALUE_FLASH >> 8, crv::dcp::SIGNAL_VALUE_FLASH & 0xFF};
        built = request.addBlock(crv::dcp::OPTION_CONTROL, crv::dcp::SUBOPTION_CONTROL_SIGNAL, flash, 0);
    } else if (kind == 2) {
        built = request.addBlock(crv::dcp::OPTION_CONTROL, crv::dcp::SUBOPTION_CONTROL_END_TRANSACTION, {}, 0) &&
                request.addBlock(crv::dcp::OPTION_CONTROL, crv::dcp::SUBOPTION_CONTROL_FACTORY_RESET, {}, 0);
    } else {
        const uint8_t name[] = {'d', 'r', 'i', 'v', 'e', '-', '1'};
        const uint8_t ip[] = {192, 168, 0, 20, 255, 255, 255, 0, 192, 168, 0, 1};
        built = request.addBlock(crv::dcp::OPTION_DEVICE, crv::dcp::SUBOPTION_NAME_OF_STATION, name, qualifier) &&
                request.addBlock(crv::dcp::OPTION_IP, crv::dcp::SUBOPTION_IP_PARAMETER, ip, qualifier);
    }
    if (!built || request.getXid() != htonl(kXid)) std::abort();
    return request;
}

// Gives the frame the request's addresses, frame id, service and transaction id.
void answerTheRequest(Bytes& frame) {
    const size_t tag = frame.size() >= 14 && frame[12] == 0x81 && frame[13] == 0x00 ? 4 : 0;
    if (frame.size() < crv::dcp::HEADER_SIZE + tag) return;
    std::copy(kOwn.begin(), kOwn.end(), frame.begin());
    std::copy(kDevice.begin(), kDevice.end(), frame.begin() + 6);
    uint8_t* head = frame.data() + tag;
    head[12] = crv::dcp::ETHER_TYPE >> 8;
    head[13] = crv::dcp::ETHER_TYPE & 0xFF;
    head[14] = crv::dcp::FRAME_ID_SET >> 8;
    head[15] = crv::dcp::FRAME_ID_SET & 0xFF;
    head[16] = crv::dcp::SERVICE_ID_SET;
    head[17] = crv::dcp::SERVICE_TYPE_RESPONSE;
    head[18] = static_cast<uint8_t>(kXid >> 24);
    head[19] = static_cast<uint8_t>(kXid >> 16);
    head[20] = static_cast<uint8_t>(kXid >> 8);
    head[21] = static_cast<uint8_t>(kXid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const crv::ProfinetDCPPacket requests[] = {makeRequest(0), makeRequest(1), makeRequest(2), makeRequest(3)};
    crv::ProfinetDCPPacket const& request = requests[data[0] & 3];
    Bytes original(data + 1, data + size);
    if ((data[0] & 4) != 0) answerTheRequest(original);

    // The filter works in place on the received bytes: a buffer of exactly their size.
    Bytes buffer = original;
    uint32_t length = static_cast<uint32_t>(buffer.size());
    static Adapter adapter;
    crv::EthernetTransport::receiveFilter(&adapter, buffer.empty() ? nullptr : buffer.data(), &length);
    if (buffer.empty()) return 0;
    if (length > original.size()) std::abort();
    if (length == 0) return 0;
    if (length < 14 || !std::equal(kOwn.begin(), kOwn.end(), buffer.begin())) std::abort();
    if (buffer[12] != (crv::dcp::ETHER_TYPE >> 8) || buffer[13] != (crv::dcp::ETHER_TYPE & 0xFF)) std::abort();
    if (length == original.size()) {
        if (buffer != original) std::abort();
    } else {
        if (length + 4 != original.size()) std::abort();
        if (!std::equal(buffer.begin(), buffer.begin() + 12, original.begin())) std::abort();
        if (!std::equal(buffer.begin() + 12, buffer.begin() + length, original.begin() + 16)) std::abort();
    }
    const Bytes kept(buffer.begin(), buffer.begin() + length);

    const crv::DcpAnswer answer = crv::readDcpAnswer(request, crv::dcp::FRAME_ID_SET, crv::dcp::SERVICE_ID_SET,
                                                     crv::dcp::SERVICE_TYPE_RESPONSE, kOwn, kept);
    const crv::ProfinetDCPPacket response(kept);
    const bool matches = response.matches(crv::dcp::FRAME_ID_SET, crv::dcp::SERVICE_ID_SET,
                                          crv::dcp::SERVICE_TYPE_RESPONSE, request.getXid(), kOwn.data(),
                                          kDevice.data());
    if ((answer.kind == crv::DcpAnswer::Kind::Other) == matches) std::abort();
    if ((answer.kind == crv::DcpAnswer::Kind::Answer) != (matches && response.isValid())) std::abort();
    if (answer.kind != crv::DcpAnswer::Kind::Answer || !answer.result.hasError()) return 0;
    const uint32_t error = answer.result.getExErrorCode();
    if (answer.result.getErrorCode() != crv::CrvErrorCode::ProtocolError || error == 0 || error > 0xFF) std::abort();
    bool named = false;
    for (size_t index = 0; !named; ++index) {
        const auto block = response.getBlock(index);
        if (block.empty()) break;
        const auto blockData = crv::ProfinetDCPPacket::getBlockData(block);
        named = block[0] == crv::dcp::OPTION_CONTROL && block[1] == crv::dcp::SUBOPTION_CONTROL_RESPONSE &&
                !blockData.empty() && blockData[0] == error;
    }
    if (!named) std::abort();
    return 0;
}
