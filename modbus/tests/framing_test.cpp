// Response lengths, frame prediction per transport, frame assembly and the CRC.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/exceptions.hpp"
#include "modbus/src/crc_helper.hpp"
#include "modbus/src/modbus_frame_assembler.hpp"
#include "modbus/src/modbus_frame_predictor.hpp"
#include "modbus/src/protocol_options_util.hpp"
#include "modbus/src/serial_message_disassembler.hpp"

namespace crv {
namespace {

using Bytes = std::vector<uint8_t>;
using Len = std::optional<size_t>;

Bytes concat(Bytes a, Bytes const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A read answer of a 32-bit value with options 0: 16 bytes.
const Bytes kRead32 = {0x2B, 0x0D, 0, 0, 1, 0x10, 0x00, 0, 0, 0, 0, 4, 1, 2, 3, 4};

TEST(ProtocolOptionsUtil, LengthRules) {
    struct Case {
        const char* name;
        Bytes bytes;
        size_t position;
        Len length;
    };
    Bytes extra = kRead32;
    extra[2] = 0x40;
    extra.insert(extra.begin() + 4, 0x99);
    const std::vector<Case> cases = {
        {"read of 32 bits", kRead32, 0, 16},
        {"header incomplete", Bytes(kRead32.begin(), kRead32.begin() + 11), 0, std::nullopt},
        {"header complete", Bytes(kRead32.begin(), kRead32.begin() + 12), 0, 16},
        {"extra byte", extra, 0, 17},
        {"counter byte", {0x2B, 0x0D, 0x20, 0, 0, 1, 0, 0, 0, 0, 0, 0, 240}, 0, 253},
        {"standard exception", {0xAB, 0x02}, 0, 2},
        {"extended exception", {0xAB, 0xFF, 0x00, 0x06}, 0, 10},
        {"extended, length unknown", {0xAB, 0xFF, 0x00}, 0, std::nullopt},
        {"0x65", {0x65, 0x00, 0x05}, 0, 8},
        {"0x66 too short", {0x66, 0x00}, 0, std::nullopt},
        {"0x03", {0x03, 0x02, 0x00, 0x01}, 0, std::nullopt},
        {"0x10", {0x10, 0x00, 0x00, 0x01}, 0, std::nullopt},
        {"one byte", {0x2B}, 0, std::nullopt},
        {"at position 7", concat({0, 0, 0, 0, 0, 17, 0}, kRead32), 7, 16},
    };
    for (const Case& c : cases) EXPECT_EQ(ProtocolOptionsUtil::getLengthOfMessage(c.bytes, c.position), c.length) << c.name;

    EXPECT_THROW(ProtocolOptionsUtil::toUnsignedInt16(Bytes{}, 0), std::invalid_argument);
    EXPECT_THROW(ProtocolOptionsUtil::toUnsignedInt16(Bytes{1}, 0), std::invalid_argument);
    EXPECT_THROW(ProtocolOptionsUtil::toUnsignedInt16(Bytes{1, 2}, 1), std::invalid_argument);
    EXPECT_EQ(ProtocolOptionsUtil::toUnsignedInt16(Bytes{1, 2}, 0), 0x0102);
}

TEST(ModbusFramePredictor, PerTransport) {
    const ModbusFramePredictor rtu(TransportType::RTU), vcp(TransportType::VCP), tcp(TransportType::TCP),
        udp(TransportType::UDP);
    const Bytes rtuFrame = concat(concat({1}, kRead32), {0xAA, 0xBB});
    EXPECT_EQ(rtu.predictFrameLength(rtuFrame), Len(19));
    EXPECT_EQ(rtu.predictFrameLength(Bytes(rtuFrame.begin(), rtuFrame.begin() + 12)), std::nullopt);
    EXPECT_EQ(rtu.predictFrameLength(Bytes(rtuFrame.begin(), rtuFrame.begin() + 13)), Len(19));
    EXPECT_EQ(rtu.predictFrameLength(Bytes{1, 0xAB}), std::nullopt);
    EXPECT_EQ(rtu.predictFrameLength(Bytes{1, 0xAB, 0x02}), Len(5));

    EXPECT_EQ(vcp.predictFrameLength(Bytes{0, 0, 0, 0x13}), std::nullopt);
    EXPECT_EQ(vcp.predictFrameLength(Bytes{0x4F, 0x4C, 0}), std::nullopt);
    EXPECT_EQ(vcp.predictFrameLength(Bytes{0x4F, 0x4C, 0, 0x13}), Len(23));

    EXPECT_EQ(tcp.predictFrameLength(Bytes{0, 0, 0, 0, 0, 0x11}), std::nullopt);
    EXPECT_EQ(tcp.predictFrameLength(Bytes{0, 0, 0, 0, 0, 0x11, 0}), Len(23));
    EXPECT_EQ(udp.predictFrameLength(Bytes(6)), std::nullopt);
    EXPECT_EQ(udp.predictFrameLength(Bytes(9)), Len(9));

    EXPECT_THROW(ModbusFramePredictor(static_cast<TransportType>(7)), InvalidArgumentException);
}

TEST(ModbusFrameAssembler, FramesOfEachTransport) {
    const Message pdu(kRead32);
    const DeviceId device(BusHardwareId(), 0x105, "");  // the slave address is the low 8 bits: 5

    const Bytes rtu = ModbusFrameAssembler::assembleFrameBytesFromMessage(pdu, device, TransportType::RTU);
    ASSERT_EQ(rtu.size(), 19u);
    EXPECT_EQ(rtu[0], 5);
    EXPECT_TRUE(SerialMessageDisassembler::verifyCrcOfFrame(rtu, 0, rtu.size()));

    const Bytes vcp = ModbusFrameAssembler::assembleFrameBytesFromMessage(pdu, device, TransportType::VCP);
    ASSERT_EQ(vcp.size(), 23u);
    EXPECT_EQ(Bytes(vcp.begin(), vcp.begin() + 5), (Bytes{0x4F, 0x4C, 0x00, 0x13, 5}));
    EXPECT_EQ(Bytes(vcp.begin() + 4, vcp.end()), rtu);  // the CRC does not cover the OL header
    EXPECT_TRUE(SerialMessageDisassembler::verifyCrcOfFrame(vcp, 4, vcp.size()));

    const Bytes tcp = ModbusFrameAssembler::assembleFrameBytesFromMessage(pdu, device, TransportType::TCP);
    EXPECT_EQ(tcp, concat({0, 0, 0, 0, 0, 0x11, 0}, kRead32));
    EXPECT_EQ(ModbusFrameAssembler::generateMbapHeaderBytes(Message(Bytes(12))), (Bytes{0, 0, 0, 0, 0, 0x0D, 0}));
}

TEST(CrcHelper, KnownValues) {
    const std::string check = "123456789";
    const uint16_t crc = CrcHelper::calculateCrc16(reinterpret_cast<const uint8_t*>(check.data()), check.size());
    EXPECT_EQ(crc, 0x374B);  // CRC-16/MODBUS 0x4B37, carried as 37 4B
    EXPECT_EQ(CrcHelper::calculateCrc16(nullptr, 0), 0xFFFF);
    EXPECT_TRUE(CrcHelper::checkCrc16(reinterpret_cast<const uint8_t*>(check.data()), check.size(), CrcResult(0x4B, 0x37)));

    const Bytes request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    const uint16_t value = CrcHelper::calculateCrc16(request.data(), request.size());
    EXPECT_EQ(value >> 8, 0x84);
    EXPECT_EQ(value & 0xFF, 0x0A);
}

TEST(SerialMessageDisassembler, CrcOfFrames) {
    Bytes frame(300);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 31);
    const uint16_t crc = CrcHelper::calculateCrc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    EXPECT_TRUE(SerialMessageDisassembler::verifyCrcOfFrame(frame, 0, frame.size()));
    frame[100] ^= 1;
    EXPECT_FALSE(SerialMessageDisassembler::verifyCrcOfFrame(frame, 0, frame.size()));
    EXPECT_THROW(SerialMessageDisassembler::verifyCrcOfFrame(frame, 0, frame.size() + 1), std::out_of_range);
    EXPECT_THROW(SerialMessageDisassembler::verifyCrcOfFrame(frame, 0, 1), std::out_of_range);
}

}  // namespace
}  // namespace crv
