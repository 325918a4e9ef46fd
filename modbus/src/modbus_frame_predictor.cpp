/*
 * Works out from the first bytes received how long the whole frame will be, by the rule of the
 * transport fixed at construction. An empty result means the length is not known yet, so the
 * receiver reads on and asks again.
 */
#include "modbus/src/modbus_frame_predictor.hpp"

#include "common/exceptions.hpp"
#include "modbus/src/protocol_options_util.hpp"

namespace crv {

namespace {

void checkTransport(TransportType type) {
    switch (type) {
        case TransportType::RTU:
        case TransportType::VCP:
        case TransportType::TCP:
        case TransportType::UDP:
            return;
    }
    throw InvalidArgumentException("Unsupported protocol");
}

}  // namespace

ModbusFramePredictor::ModbusFramePredictor(TransportType transportType) : transportType(transportType) {
    checkTransport(transportType);
}

ModbusFramePredictor::~ModbusFramePredictor() = default;

std::optional<size_t> ModbusFramePredictor::predictFrameLength(std::vector<uint8_t> const& bytes) const {
    switch (transportType) {
        case TransportType::RTU: return calculateRtuFrameLength(bytes);
        case TransportType::VCP: return calculateVcpFrameLength(bytes);
        case TransportType::TCP: return calculateTcpFrameLength(bytes);
        case TransportType::UDP: return calculateUdpFrameLength(bytes);
    }
    // Not reached for an object whose constructor accepted its transport.
    throw InvalidArgumentException("Unsupported protocol");
}

std::optional<size_t> ModbusFramePredictor::calculateRtuFrameLength(std::vector<uint8_t> const& bytes) const {
    const auto pdu = ProtocolOptionsUtil::getLengthOfMessage(bytes, 1);
    if (!pdu) return std::nullopt;
    // Adds the address and the two CRC bytes.
    return *pdu + 3;
}

std::optional<size_t> ModbusFramePredictor::calculateVcpFrameLength(std::vector<uint8_t> const& bytes) const {
    // The magic must be at the very front, so the receiver first drops stray bytes ahead of it.
    if (bytes.size() < 4 || bytes[0] != 0x4F || bytes[1] != 0x4C) return std::nullopt;
    // 4F 4C 00 13 gives 19 + 4 = 23 bytes.
    return ((static_cast<size_t>(bytes[2]) << 8) | bytes[3]) + 4;
}

std::optional<size_t> ModbusFramePredictor::calculateTcpFrameLength(std::vector<uint8_t> const& bytes) const {
    if (bytes.size() < 7) return std::nullopt;
    // The length field counts what follows its own 6 leading bytes: 00 11 gives 17 + 6 = 23.
    return ((static_cast<size_t>(bytes[4]) << 8) | bytes[5]) + 6;
}

std::optional<size_t> ModbusFramePredictor::calculateUdpFrameLength(std::vector<uint8_t> const& bytes) const {
    if (bytes.size() < 7) return std::nullopt;
    // No length is read here: the bytes at hand count as the whole frame.
    return bytes.size();
}

}  // namespace crv
