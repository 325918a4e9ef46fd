#pragma once

#include <cstdint>
#include <vector>

#include "common/device_id.hpp"
#include "modbus/src/message.hpp"
#include "modbus/src/transport_type.hpp"

namespace crv {

// Builds the frame of a request PDU for a transport.
class ModbusFrameAssembler {
public:
    // 0x4F 0x4C, then n + 3 big-endian.
    static std::vector<uint8_t> generateVcpHeaderBytes(Message const& message);
    // 00 00 00 00, n + 1 big-endian, 00.
    static std::vector<uint8_t> generateMbapHeaderBytes(Message const& message);
    // RTU: address, PDU, CRC (low byte first). VCP: the OL header in front of that. TCP: MBAP header and
    // PDU. UDP: the PDU as it is.
    static std::vector<uint8_t> assembleFrameBytesFromMessage(Message const& message, DeviceId const& deviceId,
                                                              TransportType transportType);
    // The same frame written into a buffer the caller keeps, whose room is reused from frame to frame.
    static void assembleFrameBytesFromMessage(Message const& message, DeviceId const& deviceId,
                                              TransportType transportType, std::vector<uint8_t>& frame);
};

}  // namespace crv
