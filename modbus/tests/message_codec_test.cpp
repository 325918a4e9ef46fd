// Requests as the builder makes them, the Coder's setters and the Decoder's getters.

#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>

#include "modbus/src/coder.hpp"
#include "modbus/src/decoder.hpp"
#include "modbus/src/message_builder.hpp"

namespace crv {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Message, ByteAccessAndText) {
    Message message(Bytes{0x2B, 0x0D});
    EXPECT_EQ(message.getByte(1).getResult(), 0x0D);
    ResultByte past = message.getByte(2);
    EXPECT_EQ(past.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(past.getError(), "Cannot get message data byte 2, message too short");
    // Writing past the end grows the message and fills the gap with zeros: from two bytes, setting
    // byte 4 gives five, with bytes 2 and 3 zero.
    message.setByte(4, 7);
    EXPECT_EQ(message.getData(), (Bytes{0x2B, 0x0D, 0, 0, 7}));
    EXPECT_EQ(Message(Bytes{}).toString(), "MODBUS Message[data: []]");
    EXPECT_EQ(Message().size(), 12u);
}

TEST(MessageBuilder, PlainRequests) {
    const Message read = MessageBuilder::createReadMessage(OdIndex(0x6040, 0));
    // The caller gives no node id, so the builder puts 1 in byte 4. The index follows with its
    // high byte first.
    EXPECT_EQ(read.getData(), (Bytes{0x2B, 0x0D, 0, 0, 1, 0x60, 0x40, 0, 0, 0, 0, 0}));
    EXPECT_EQ(read.toString(),
              "MODBUS Message[data: [0x2B, 0x0D, 0x00, 0x00, 0x01, 0x60, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00]]");

    struct Case {
        MessageLength length;
        uint32_t value;
        Bytes tail;
    };
    // A value wider than its length loses its upper bytes without an error: 0x12345678 as two
    // bytes is sent as 0x78, 0x56.
    for (const Case& c : {Case{MessageLength::OneByte, 0x12345678, {0, 1, 0x78}},
                          Case{MessageLength::TwoBytes, 0x12345678, {0, 2, 0x78, 0x56}},
                          Case{MessageLength::ThreeBytes, 0x12345678, {0, 3, 0x78, 0x56, 0x34}},
                          Case{MessageLength::FourBytes, 0xFFFFFFFE, {0, 4, 0xFE, 0xFF, 0xFF, 0xFF}}}) {
        const Message write = MessageBuilder::createWriteMessage(OdIndex(0x2500, 3), c.length, c.value);
        Bytes expected{0x2B, 0x0D, 0x01, 0, 1, 0x25, 0x00, 3, 0, 0};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(write.getData(), expected) << static_cast<int>(c.length);
    }

    // Options 0xA0 joins 0x20, which says that a counter byte is present, with 0x80, which the
    // last argument turns on. The counter 3 sits before the node id and moves the later fields by
    // one; the start address 0x01E0 goes high byte first.
    EXPECT_EQ(MessageBuilder::createReadMessageExtended(OdIndex(0x2510, 1), 3, 0x01E0, true).getData(),
              (Bytes{0x2B, 0x0D, 0xA0, 0, 3, 1, 0x25, 0x10, 1, 0x01, 0xE0, 0, 0}));
    EXPECT_EQ(MessageBuilder::createReadMessageExtended(OdIndex(0x2510, 1), 0, 0, false).getData()[2], 0x20);
}

// Every chunk of a write of `size` bytes: (options, counter or -1, start, count, data matches).
struct Chunk {
    uint8_t options;
    // A byte can't be -1, so this value keeps a chunk without a counter apart from one whose
    // counter is 0.
    int counter;
    uint16_t start;
    size_t count;
};

// Calls the builder until the whole object is sent, checks each message against the source and
// records its header. The caller's part is to raise the counter; the builder takes the offset by
// reference and moves it on, which is why nothing here adds to it.
std::vector<Chunk> chunksOf(size_t size) {
    Bytes data(size);
    // The pattern repeats after 256 bytes, not after 240, so a chunk cut from a neighbouring
    // offset would not match the source.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<Chunk> chunks;
    uint16_t offset = 0;
    uint8_t counter = 0;
    size_t sent = 0;
    for (int guard = 0; guard < 300; ++guard) {
        const uint16_t before = offset;
        const Message m = MessageBuilder::createWriteMessageExtended(OdIndex(0x2501, 0), counter, offset, data);
        const auto& b = m.getData();
        // Both forms fill up to 253 bytes: 12 header bytes with 241 of data, or 13 with a counter
        // and 240 of data.
        EXPECT_LE(b.size(), 253u);
        const bool hasCounter = (b[2] & 0x20) != 0;
        const size_t k = hasCounter ? 1 : 0;
        const size_t count = (static_cast<size_t>(b[10 + k]) << 8) | b[11 + k];
        EXPECT_EQ(b.size(), 12 + k + count);
        EXPECT_EQ(((b[8 + k] << 8) | b[9 + k]), before);
        EXPECT_TRUE(std::equal(b.begin() + static_cast<long>(12 + k), b.end(), data.begin() + before));
        chunks.push_back({b[2], hasCounter ? b[4] : -1, before, count});
        sent += count;
        ++counter;
        // Tested after sending, so an empty object still yields one message with a count of 0.
        if (sent >= size) break;
    }
    return chunks;
}

TEST(MessageBuilder, WriteChunksAcrossThePlainLimit) {
    struct Case {
        size_t size;
        std::vector<Chunk> expected;
    };
    // 241 bytes is the most that fits one plain message; 242 switches to chunks of at most 240.
    // Options are 0x01 for a plain write, 0xA1 for a chunk with more to come and 0x21 for the last
    // one, so 481 bytes go as 240, 240 and 1.
    const std::vector<Case> cases = {
        {0, {{0x01, -1, 0, 0}}},
        {1, {{0x01, -1, 0, 1}}},
        {240, {{0x01, -1, 0, 240}}},
        {241, {{0x01, -1, 0, 241}}},
        {242, {{0xA1, 0, 0, 240}, {0x21, 1, 240, 2}}},
        {480, {{0xA1, 0, 0, 240}, {0x21, 1, 240, 240}}},
        {481, {{0xA1, 0, 0, 240}, {0xA1, 1, 240, 240}, {0x21, 2, 480, 1}}},
    };
    for (const Case& c : cases) {
        const auto chunks = chunksOf(c.size);
        ASSERT_EQ(chunks.size(), c.expected.size()) << c.size;
        for (size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].options, c.expected[i].options) << c.size << " chunk " << i;
            EXPECT_EQ(chunks[i].counter, c.expected[i].counter) << c.size << " chunk " << i;
            EXPECT_EQ(chunks[i].start, c.expected[i].start) << c.size << " chunk " << i;
            EXPECT_EQ(chunks[i].count, c.expected[i].count) << c.size << " chunk " << i;
        }
    }
    // The largest object the start address reaches: 273 full chunks and a last one of 15 bytes.
    const auto largest = chunksOf(65535);
    ASSERT_EQ(largest.size(), 274u);
    EXPECT_EQ(largest.back().start, 65520);
    EXPECT_EQ(largest.back().count, 15u);
    // The 274th chunk has number 273, which wraps to 17 in a one-byte counter.
    EXPECT_EQ(largest.back().counter, 273 % 256);
}

TEST(Coder, SettersCheckTheirFields) {
    Message m(Bytes{});
    EXPECT_FALSE(Coder::setFunctionCode(m, FunctionCode::EncapsulatedInterfaceTransport).hasError());
    EXPECT_FALSE(Coder::setMeiType(m, MEIType::CanOpenGeneralReference).hasError());
    Coder::setIndex(m, 0x1018);
    Coder::setSubIndex(m, 2);
    EXPECT_FALSE(Coder::setNodeId(m, 127).hasError());
    // Three bytes of 0x01020304 are 0x04, 0x03, 0x02; the top byte 0x01 is dropped. They follow
    // the count in bytes 10 and 11.
    EXPECT_FALSE(Coder::setSdoData(m, 0x01020304, MessageLength::ThreeBytes).hasError());
    EXPECT_EQ(m.getData(), (Bytes{0x2B, 0x0D, 0x01, 0, 127, 0x10, 0x18, 2, 0, 0, 0, 3, 0x04, 0x03, 0x02}));

    const Bytes before = m.getData();
    for (uint8_t node : {0, 128}) {
        ResultVoid r = Coder::setNodeId(m, node);
        EXPECT_EQ(r.getErrorCode(), CrvErrorCode::ProtocolError);
        EXPECT_EQ(r.getError(), fmt::format("Invalid node id {}, node id must be within range 1-127", node));
    }
    EXPECT_EQ(Coder::setStartAddress(m, 1).getError(), "Invalid start address 1, start address must be 0x0000");
    EXPECT_EQ(Coder::setNumberOfData(m, 254).getError(),
              "Invalid Number of Data 254, number of data must be within range 0-253");
    EXPECT_EQ(m.getData(), before);
    EXPECT_EQ(Coder::convertBigEndianToLittleEndianByteVector(MessageLength::FourBytes, -2), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
}

TEST(Decoder, OptionalBytesShiftTheFields) {
    // Options 0x66: extra byte, counter, network id and encoded data present; k = 4.
    Message m(Bytes{0x2B, 0x0D, 0x66, 0, 0xEE, 9, 8, 7, 5, 0x20, 0x01, 3, 0, 0, 0, 2, 0xAA, 0xBB});
    // Each of the option bits 0x40, 0x20, 0x04 and 0x02 adds a byte between byte 3 and the node
    // id. With all four, the node id moves from byte 4 to 8, the index to 9, the count to 14 and
    // the data to 16.
    EXPECT_EQ(Decoder::getIndexOffset(m).getResult(), 4);
    EXPECT_EQ(Decoder::getCounterByte(m).getResult(), 9);
    EXPECT_EQ(Decoder::getNetworkId(m).getResult(), 8);
    EXPECT_EQ(Decoder::getEncodedData(m).getResult(), 7);
    EXPECT_EQ(Decoder::getAndValidateNodeId(m).getResult(), 5);
    EXPECT_EQ(Decoder::getIndex(m).getResult(), 0x2001);
    EXPECT_EQ(Decoder::getSubindex(m).getResult(), 3);
    EXPECT_EQ(Decoder::getAndValidateNumberOfData(m).getResult(), 2);
    EXPECT_EQ(Decoder::getData(m, 2).getResult(), (Bytes{0xAA, 0xBB}));

    Message plain(Bytes{0x2B, 0x0D, 0x00, 0, 1, 0x10, 0x00, 0, 0, 0, 0, 0});
    // Without the option bit, byte 4 is the node id, so the getter must refuse rather than return
    // it as a counter.
    EXPECT_EQ(Decoder::getCounterByte(plain).getError(),
              "Could not read counter byte, no counter byte option is set in protocol option field");
    EXPECT_EQ(Decoder::getNetworkId(plain).getErrorCode(), CrvErrorCode::ProtocolError);
    EXPECT_EQ(Decoder::getEncodedData(plain).getErrorCode(), CrvErrorCode::ProtocolError);
    EXPECT_EQ(Decoder::getCounterByte(Message(Bytes{0x2B})).getError(),
              "Error reading protocol options field: Cannot get message data byte 2, message too short");
    // The message ends after its count, so the first data byte is missing. The error numbers data
    // bytes from the start of the data, not of the message.
    ResultArrayByte missing = Decoder::getData(plain, 3);
    EXPECT_EQ(missing.getError(),
              "Could not get data from modbus message. Not enough data bytes in modbus message. Read data byte 0 failed");
    EXPECT_EQ(Decoder::getIndex(Message(Bytes{0x2B, 0x0D, 0, 0, 1, 0x10})).getError(),
              "Cannot get message data byte 6, message too short");
}

TEST(Decoder, SdoValues) {
    struct Case {
        Bytes response;
        int64_t value;
        CrvErrorCode code;
    };
    // Lengths of 1 to 4 are read low byte first. A length of 0 or 5 is a protocol error, while a
    // count over 253 or bytes that are not there give a general error. 0xFFFFFFFF comes back as
    // 4294967295, not -1, which is why the value needs 64 bits.
    const std::vector<Case> cases = {
        {{0x2B, 0x0D, 0, 0, 1, 0x20, 0, 0, 0, 0, 0, 1, 0x7F}, 0x7F, CrvErrorCode::Success},
        {{0x2B, 0x0D, 0, 0, 1, 0x20, 0, 0, 0, 0, 0, 3, 1, 2, 3}, 0x030201, CrvErrorCode::Success},
        {{0x2B, 0x0D, 0, 0, 1, 0x20, 0, 0, 0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF, CrvErrorCode::Success},
        {{0x2B, 0x0D, 0, 0, 1, 0x20, 0, 0, 0, 0, 0, 0}, 0, CrvErrorCode::ProtocolError},
        {{0x2B, 0x0D, 0, 0, 1, 0x20, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5}, 0, CrvErrorCode::ProtocolError},
        {{0x2B, 0x0D, 0, 0, 1, 0x20, 0, 0, 0, 0, 0, 4, 1}, 0, CrvErrorCode::GeneralError},   // data missing
        {{0x2B, 0x0D, 0, 0, 1, 0x20, 0, 0, 0, 0, 0x01, 0}, 0, CrvErrorCode::GeneralError},   // 256 > 253
        // A counter byte moves the fields by one; a value of two bytes, and bytes past the value's end.
        {{0x2B, 0x0D, 0x20, 0, 7, 1, 0x20, 0, 0, 0, 0, 0, 2, 0x34, 0x12}, 0x1234, CrvErrorCode::Success},
        {{0x2B, 0x0D, 0x20, 0, 7, 1, 0x20, 0, 0, 0, 0, 0, 2, 0x34}, 0, CrvErrorCode::GeneralError},
        {{0x2B, 0x0D, 0, 0, 1, 0x20, 0, 0, 0, 0, 0, 2, 0x34, 0x12, 0x99}, 0x1234, CrvErrorCode::Success},
        {{0x2B, 0x0D, 0x20, 0, 7, 1, 0x20, 0, 0, 0, 0, 0}, 0, CrvErrorCode::GeneralError},  // no count
    };
    for (const Case& c : cases) {
        ResultInt r = Decoder::getSdoValue(Message(c.response));
        EXPECT_EQ(r.getErrorCode(), c.code) << Message(c.response).toString() << " " << r.getError();
        // Checked for failures too: an error result holds the value 0.
        EXPECT_EQ(r.getResult(), c.value);
    }
}

TEST(Decoder, ExtendedExceptionFields) {
    Message m(Bytes{0xAB, 0xFF, 0x00, 0x06, 0x0D, 0xCE, 0x00, 0x00, 0x02, 0x06});
    EXPECT_FALSE(Decoder::isExtendedException(m).hasError());
    // The length in bytes 2 and 3 counts the MEI type, the exception code and the data: 1 + 1 + 4
    // = 6.
    EXPECT_EQ(Decoder::getExtendedExceptionLength(m).getResult(), 6);
    EXPECT_EQ(Decoder::getExtendedExceptionCode(m).getResult(), 0xCE);
    EXPECT_EQ(Decoder::getExtendedExceptionMeiType(m).getResult(), 0x0D);
    EXPECT_EQ(Decoder::getExtendedExceptionData(m, 6).getResult(), (Bytes{0, 0, 2, 6}));
    EXPECT_TRUE(Decoder::getExtendedExceptionData(m, 2).getResult().empty());
    EXPECT_EQ(Decoder::getExtendedExceptionData(m, 9).getError(),
              "Not enough exception data bytes in modbus message. Read data byte 4 failed");
    EXPECT_EQ(Decoder::isExtendedException(Message(Bytes{0xAB, 0x02})).getError(),
              "The modbus message is not an extended exception");
    // Reads from position 2 to the end, low byte first: 3 + 4 * 256 + 5 * 65536. Fewer than four
    // bytes are accepted.
    EXPECT_EQ(Decoder::convertLittleEndianVectorToUint32T(Bytes{1, 2, 3, 4, 5}, 2), 0x050403u);
    EXPECT_EQ(Decoder::convertBigEndianVectorToUint32T(Bytes{1, 2}), 0x0102u);
    EXPECT_EQ(Decoder::convertBigEndianVectorToUint32T(Bytes{}), 0u);
    // A start position at the end throws instead of giving 0, so callers must make sure first that
    // there is data.
    EXPECT_THROW(Decoder::convertLittleEndianVectorToUint32T(Bytes{1}, 1), std::out_of_range);
}

}  // namespace
}  // namespace crv
