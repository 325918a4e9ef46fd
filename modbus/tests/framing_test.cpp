// Response lengths, frame prediction per transport, frame assembly, the CRC and the serial receive's steps.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/exceptions.hpp"
#include "modbus/src/crc_helper.hpp"
#include "modbus/src/modbus_frame_assembler.hpp"
#include "modbus/src/modbus_frame_predictor.hpp"
#include "modbus/src/modbus_serial_adapter.hpp"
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

// What a serial receive reads next, and when it has a frame, as the bytes arrive: exactly the bytes the
// known frame still misses (never one of the next frame), a VCP answer resynchronised on the OL magic, and
// the end of a receive whose bytes pass the cap without a frame.
TEST(SerialReceiveSteps, ReadsUpToTheFrameAndNoFurther) {
    using Adapter = ModbusSerialAdapter;
    const Bytes rtu = {0x01, 0xAB, 0x02, 0xDE, 0xF1};              // an exception answer, CRC included
    const Bytes ol = concat({0x4F, 0x4C, 0x00, 0x05}, rtu);         // the same in an OL frame
    struct Case {
        const char* name;
        TransportType transport;  // UDP: the bootloader's OL frames
        Bytes bytes;
        Len frame;
        size_t read;
        size_t dropped;
    };
    const Case cases[] = {
        {"RTU: length unknown", TransportType::RTU, {0x01}, std::nullopt, 4, 0},
        {"RTU: exception code missing", TransportType::RTU, {0x01, 0xAB}, std::nullopt, 4, 0},
        {"RTU: CRC missing", TransportType::RTU, {0x01, 0xAB, 0x02}, std::nullopt, 2, 0},
        {"RTU: whole", TransportType::RTU, rtu, 5, 0, 0},
        {"RTU: whole, with the next frame behind", TransportType::RTU, concat(rtu, rtu), 5, 0, 0},
        {"RTU: never dropped from", TransportType::RTU, concat({0x4F, 0x4C, 0x4F}, rtu), std::nullopt, 4, 0},
        {"VCP: header missing", TransportType::VCP, {0x4F, 0x4C, 0x00}, std::nullopt, 4, 0},
        {"VCP: payload missing", TransportType::VCP, {0x4F, 0x4C, 0x00, 0x05, 0x01}, std::nullopt, 4, 0},
        {"VCP: behind stray bytes", TransportType::VCP, concat({0x13, 0x4F, 0x37}, ol), 9, 0, 3},
        {"VCP: stray bytes only", TransportType::VCP, {0x13, 0x37, 0x4F}, std::nullopt, 4, 2},
        {"OL: header missing", TransportType::UDP, {0x4F, 0x4C, 0x00}, std::nullopt, 4, 0},
        {"OL: payload missing", TransportType::UDP, {0x4F, 0x4C, 0x00, 0x05, 0x01, 0x02}, std::nullopt, 3, 0},
        {"OL: whole", TransportType::UDP, ol, 9, 0, 0},
        {"OL: empty payload", TransportType::UDP, {0x4F, 0x4C, 0x00, 0x00}, 4, 0, 0},
        {"OL: behind stray bytes", TransportType::UDP, concat({0x13, 0x4F, 0x37}, ol), 9, 0, 3},
    };
    for (const Case& c : cases) {
        Bytes buffer = c.bytes;
        const Adapter::ReceiveStep step = c.transport == TransportType::UDP
                                              ? Adapter::olReceiveStep(buffer)
                                              : Adapter::messageReceiveStep(c.transport, buffer);
        EXPECT_EQ(step.frame, c.frame) << c.name;
        EXPECT_EQ(step.read, c.read) << c.name;
        EXPECT_EQ(step.dropped, c.dropped) << c.name;
        EXPECT_FALSE(step.overflow) << c.name;
        EXPECT_EQ(buffer.size(), c.bytes.size() - c.dropped) << c.name;
    }
    // Bytes past the cap that form no frame end the receive; bytes without the OL magic go as they come, so
    // they never fill it; a frame that fills the cap exactly is whole.
    Bytes unknown(Adapter::RECEIVE_BUFFER_CAP + 1, 0x00);
    unknown[1] = 0x10;  // a function code without a length rule
    EXPECT_TRUE(Adapter::messageReceiveStep(TransportType::RTU, unknown).overflow);
    const Adapter::ReceiveStep garbage = Adapter::olReceiveStep(unknown);
    EXPECT_FALSE(garbage.overflow);
    EXPECT_EQ(garbage.dropped, Adapter::RECEIVE_BUFFER_CAP);
    EXPECT_EQ(unknown.size(), 1u);
    Bytes largest = {0x4F, 0x4C, 0xFF, 0xFF};
    largest.resize(Adapter::RECEIVE_BUFFER_CAP, 0x5A);
    EXPECT_EQ(Adapter::olReceiveStep(largest).frame, Len(Adapter::RECEIVE_BUFFER_CAP));

    // An OL frame's payload: its bytes after the header, not those behind it; a frame of another
    // protocol version (the length field's high nibble) is refused; a length the bytes do not hold is no
    // frame.
    const Bytes twoBytes = {0x4F, 0x4C, 0x00, 0x02, 0xAA, 0xBB, 0xCC};
    ASSERT_FALSE(Adapter::olPayload(twoBytes, 6).hasError());
    EXPECT_EQ(Adapter::olPayload(twoBytes, 6).getResult(), (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(Adapter::olPayload({0x4F, 0x4C, 0x10, 0x00}, 4).getError(), "Unsupported Ostrel protocol");
    EXPECT_EQ(Adapter::olPayload(twoBytes, 8).getErrorCode(), CrvErrorCode::ProtocolError);
    EXPECT_EQ(Adapter::olPayload(twoBytes, 3).getErrorCode(), CrvErrorCode::ProtocolError);
}

}  // namespace
}  // namespace crv
