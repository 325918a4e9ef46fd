#include "modbus/src/modbus_frame_assembler.hpp"

#include "modbus/src/crc_helper.hpp"
#include "modbus/src/serial_lib/serial/serial_hardware_util.hpp"

namespace crv {

std::vector<uint8_t> ModbusFrameAssembler::generateVcpHeaderBytes(Message const& message) {
    const size_t count = message.size() + 3;
    return {0x4F, 0x4C, static_cast<uint8_t>((count >> 8) & 0xFF), static_cast<uint8_t>(count & 0xFF)};
}

std::vector<uint8_t> ModbusFrameAssembler::generateMbapHeaderBytes(Message const& message) {
    const size_t length = message.size() + 1;
    return {0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>((length >> 8) & 0xFF), static_cast<uint8_t>(length & 0xFF), 0x00};
}

std::vector<uint8_t> ModbusFrameAssembler::assembleFrameBytesFromMessage(Message const& message, DeviceId const& deviceId,
                                                                         TransportType transportType) {
    std::vector<uint8_t> frame;
    assembleFrameBytesFromMessage(message, deviceId, transportType, frame);
    return frame;
}

void ModbusFrameAssembler::assembleFrameBytesFromMessage(Message const& message, DeviceId const& deviceId,
                                                         TransportType transportType, std::vector<uint8_t>& frame) {
    const size_t n = message.size();
    frame.clear();
    frame.reserve(n + 9);
    if (transportType == TransportType::VCP) {
        const size_t count = n + 3;
        frame.insert(frame.end(), {0x4F, 0x4C, static_cast<uint8_t>((count >> 8) & 0xFF), static_cast<uint8_t>(count & 0xFF)});
    }
    if (transportType == TransportType::TCP) {
        const size_t length = n + 1;
        frame.insert(frame.end(), {0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>((length >> 8) & 0xFF),
                                   static_cast<uint8_t>(length & 0xFF), 0x00});
    }
    const bool serial = transportType == TransportType::RTU || transportType == TransportType::VCP;
    if (serial) frame.push_back(static_cast<uint8_t>(deviceId.getDeviceId() & 0xFF));
    frame.insert(frame.end(), message.getData().begin(), message.getData().end());
    if (serial) {
        const size_t offset = SerialHardwareUtil::getHeaderOffset(transportType);
        const uint16_t crc = CrcHelper::calculateCrc16(frame.data() + offset, frame.size() - offset);
        frame.push_back(static_cast<uint8_t>(crc >> 8));
        frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    }
}

}  // namespace crv
