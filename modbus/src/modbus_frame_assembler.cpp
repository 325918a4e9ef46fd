/*
 * Wraps a request PDU in the header, address and checksum its transport needs. The frame is built
 * front to back in one buffer: header, address, PDU, then the CRC over what is already there. The
 * overload that fills the caller's buffer does the work, and the one returning a vector calls it.
 */
#include "modbus/src/modbus_frame_assembler.hpp"

#include "modbus/src/crc_helper.hpp"
#include "plugin-libs/serial/serial_hardware_util.hpp"

namespace crv {

namespace {

// The OL header of a VCP frame: the magic "OL", then the count of the bytes that follow it (address,
// PDU and CRC), big-endian.
void appendVcpHeader(std::vector<uint8_t>& frame, size_t pduSize) {
    // The 3 stands for one address byte and two CRC bytes: a PDU of 16 bytes gives 19, so the
    // header is 4F 4C 00 13.
    const size_t count = pduSize + 3;
    frame.insert(frame.end(), {0x4F, 0x4C, static_cast<uint8_t>((count >> 8) & 0xFF), static_cast<uint8_t>(count & 0xFF)});
}

// The MBAP header: transaction and protocol id 0, the length of unit id and PDU big-endian, unit id 0.
void appendMbapHeader(std::vector<uint8_t>& frame, size_t pduSize) {
    const size_t length = pduSize + 1;
    frame.insert(frame.end(), {0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>((length >> 8) & 0xFF),
                               static_cast<uint8_t>(length & 0xFF), 0x00});
}

}  // namespace

std::vector<uint8_t> ModbusFrameAssembler::generateVcpHeaderBytes(Message const& message) {
    std::vector<uint8_t> header;
    appendVcpHeader(header, message.size());
    return header;
}

std::vector<uint8_t> ModbusFrameAssembler::generateMbapHeaderBytes(Message const& message) {
    std::vector<uint8_t> header;
    appendMbapHeader(header, message.size());
    return header;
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
    // The longest additions are 7 bytes (on VCP 4 + 1 + 2, on TCP the MBAP header), so appending
    // does not reallocate.
    frame.reserve(n + 9);
    if (transportType == TransportType::VCP) appendVcpHeader(frame, n);
    if (transportType == TransportType::TCP) appendMbapHeader(frame, n);
    const bool serial = transportType == TransportType::RTU || transportType == TransportType::VCP;
    // Only the low byte fits the frame; sendMessage refuses device ids above 255 before it gets
    // here.
    if (serial) frame.push_back(static_cast<uint8_t>(deviceId.getDeviceId() & 0xFF));
    frame.insert(frame.end(), message.getData().begin(), message.getData().end());
    if (serial) {
        // The CRC covers address and PDU but not the OL header, so it starts behind that header
        // and must be computed after the PDU is in place.
        const size_t offset = SerialHardwareUtil::getHeaderOffset(transportType);
        const uint16_t crc = CrcHelper::calculateCrc16(frame.data() + offset, frame.size() - offset);
        frame.push_back(static_cast<uint8_t>(crc >> 8));
        frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    }
}

}  // namespace crv
