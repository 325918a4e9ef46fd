// Object accesses as request/response exchanges over a scripted transport.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "common/process_end.hpp"
#include "fake_adapter.hpp"
#include "modbus/src/transmit_handler.hpp"

namespace crv::test {
namespace {

using Bytes = std::vector<uint8_t>;

// GoogleTest builds a new fixture for each test, so scripted answers and recorded requests never
// carry over from one test to the next; within a test they pile up until cleared. A test scripts
// the drive either with queued answers, used in order, one per request, or with a fallback
// function that computes the answer from the request. It then checks both the handler's result and
// the raw request bytes.
class TransmitHandlerTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeAdapter> adapter = std::make_shared<FakeAdapter>();
    // Members are initialised in declaration order, so adapter has to stay above the handler that
    // is built from it.
    TransmitHandler handler{adapter};
    DeviceId drive{BusHardwareId(), 1, ""};

    Bytes object(size_t size) {
        Bytes out(size);
        // The pattern repeats only after 256 bytes, which is not a multiple of the 240-byte chunk.
        // A chunk that is repeated, swapped or read from the wrong start therefore changes the
        // content, not just the length.
        for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 3 + 1);
        return out;
    }
    // A drive holding `data` at the object: plain reads up to 241 bytes, else the too-large exception and
    // chunks from the start address.
    void serveObject(Bytes data) {
        // The lambda owns a copy of the data, because it runs during later reads, after this
        // function's parameter is gone.
        adapter->fallback = [data](Message const& request) {
            const auto& r = request.getData();
            // Bit 0x20 of byte 2 marks a chunked request; without it the request is a plain read
            // of the whole object.
            if ((r[2] & 0x20) == 0) {
                // The exception carries the object's full length, which the handler needs to plan
                // its chunk requests.
                if (data.size() > 241) return serviceException(0xFFFF001E, static_cast<uint32_t>(data.size()));
                return readAnswer(request, data);
            }
            // The start address is two bytes, high byte first: 480 arrives as 0x01 0xE0. It cannot
            // express anything above 65535.
            const size_t start = (static_cast<size_t>(r[9]) << 8) | r[10];
            // At start 480 of a 500-byte object this gives min(240, 20) = 20. The inner min keeps
            // the unsigned subtraction from wrapping round to a huge count.
            const size_t count = std::min<size_t>(240, data.size() - std::min(start, data.size()));
            return readAnswer(request, Bytes(data.begin() + static_cast<long>(start),
                                             data.begin() + static_cast<long>(start + count)));
        };
    }
};

TEST_F(TransmitHandlerTest, NumbersReadAndWritten) {
    // Object values travel low byte first, so 01 02 03 04 reads as 0x04030201.
    adapter->answers.push_back([](Message const& r) { return readAnswer(r, {0x01, 0x02, 0x03, 0x04}); });
    ResultInt value = handler.readFromOd(OdIndex(0x6041, 0), drive);
    ASSERT_FALSE(value.hasError()) << value.getError();
    EXPECT_EQ(value.getResult(), 0x04030201);

    adapter->answers.push_back(&writeEcho);
    // The message length decides how much of the value is sent: of 0x12345678 only the low two
    // bytes go out, and no error is reported.
    EXPECT_FALSE(handler.writeToOd(OdIndex(0x6040, 0), MessageLength::TwoBytes, 0x12345678, drive).hasError());
    // The tail of the request is the byte count, high byte first (00 02), then the value, low byte
    // first (78 56).
    EXPECT_EQ(Bytes(adapter->requests.back().getData().end() - 4, adapter->requests.back().getData().end()),
              (Bytes{0x00, 0x02, 0x78, 0x56}));

    // A transport failure keeps its codes on a number read; other operations answer GeneralError.
    adapter->answers.push_back([](Message const&) { return ResultMessage(CrvErrorCode::TimeoutError, "late"); });
    ResultInt late = handler.readFromOd(OdIndex(0x6041, 0), drive);
    EXPECT_EQ(late.getErrorCode(), CrvErrorCode::TimeoutError);
    EXPECT_EQ(late.getError(), "late");
    adapter->answers.push_back([](Message const&) { return ResultMessage(CrvErrorCode::TimeoutError, "late"); });
    ResultVoid lateWrite = handler.writeToOd(OdIndex(0x6040, 0), MessageLength::OneByte, 1, drive);
    // The write replaces the transport's code but keeps its text, so a caller can tell a time-out
    // here only by the message.
    EXPECT_EQ(lateWrite.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(lateWrite.getError(), "late");
}

TEST_F(TransmitHandlerTest, ByteObjectsOfEverySize) {
    // The sizes sit on both sides of each boundary: 241 is the last plain read, 480 fills two
    // chunks exactly, 481 needs a third, and 65535 is the largest size that is read.
    for (size_t size : {0, 1, 100, 240, 241, 242, 480, 481, 500, 4096, 65535}) {
        adapter->requests.clear();
        const Bytes data = object(size);
        serveObject(data);
        ResultArrayByte read = handler.readBytesFromOd(OdIndex(0x2510, 0), drive);
        ASSERT_FALSE(read.hasError()) << size << ": " << read.getError();
        EXPECT_EQ(read.getResult(), data) << size;
        // Rounds up to whole chunks: 242 gives 481 / 240 = 2, and 65535 gives 65774 / 240 = 274.
        // The one added below is the plain read that is tried first.
        const size_t chunks = size <= 241 ? 0 : (size + 239) / 240;
        EXPECT_EQ(adapter->requests.size(), 1 + chunks) << size;
        // Only the last request goes without MoreData.
        for (size_t i = 1; i < adapter->requests.size(); ++i) {
            const bool more = (adapter->requests[i].getData()[2] & 0x80) != 0;
            EXPECT_EQ(more, i + 1 < adapter->requests.size()) << size << " request " << i;
            // Byte 4 holds the low byte of the chunk number, counted from 0. The 65535-byte read
            // has 274 chunks, so chunk 256 shows 0 here again.
            EXPECT_EQ(adapter->requests[i].getData()[4], static_cast<uint8_t>(i - 1)) << size;
        }
    }
}

TEST_F(TransmitHandlerTest, ChunkedReadOfFiveHundredBytes) {
    serveObject(object(500));
    ASSERT_FALSE(handler.readBytesFromOd(OdIndex(0x2510, 0), drive).hasError());
    // One plain read, then chunks of 240, 240 and 20 bytes. The assertion stops the test before
    // the lambdas below could index a request that was not sent.
    ASSERT_EQ(adapter->requests.size(), 4u);
    auto header = [&](size_t i) { return Bytes(adapter->requests[i].getData().begin() + 2, adapter->requests[i].getData().begin() + 5); };
    auto start = [&](size_t i) { return (adapter->requests[i].getData()[9] << 8) | adapter->requests[i].getData()[10]; };
    // 0xA0 is the chunk bit 0x20 together with MoreData 0x80; the last request, for the remaining
    // 20 bytes, has 0x20 alone.
    EXPECT_EQ(header(1), (Bytes{0xA0, 0, 0}));
    EXPECT_EQ(start(1), 0);
    EXPECT_EQ(header(2), (Bytes{0xA0, 0, 1}));
    EXPECT_EQ(start(2), 240);
    EXPECT_EQ(header(3), (Bytes{0x20, 0, 2}));
    EXPECT_EQ(start(3), 480);
}

TEST_F(TransmitHandlerTest, ShortAndEmptyChunks) {
    // 200 bytes to the first chunk request: 300 remain, the next request still asks for more.
    const Bytes data = object(500);
    adapter->answers.push_back([](Message const&) { return serviceException(0xFFFF001E, 500); });
    // These answers are scripted by position and ignore the requested start, so the test shows
    // that the handler counts the bytes received, not the bytes it asked for.
    adapter->answers.push_back([&](Message const& r) { return readAnswer(r, Bytes(data.begin(), data.begin() + 200)); });
    adapter->answers.push_back([&](Message const& r) { return readAnswer(r, Bytes(data.begin() + 200, data.begin() + 440)); });
    adapter->answers.push_back([&](Message const& r) { return readAnswer(r, Bytes(data.begin() + 440, data.end())); });
    ResultArrayByte read = handler.readBytesFromOd(OdIndex(0x2510, 0), drive);
    ASSERT_FALSE(read.hasError());
    EXPECT_EQ(read.getResult(), data);
    // After 200 bytes, 300 remain, more than one chunk, so MoreData stays set. After 440 only 60
    // remain, and the next request is the last.
    EXPECT_EQ(adapter->requests[2].getData()[2], 0xA0);
    EXPECT_EQ(adapter->requests[3].getData()[2], 0x20);

    // An empty chunk ends the transfer with the next (last) request.
    adapter->requests.clear();
    adapter->answers.push_back([](Message const&) { return serviceException(0xFFFF001E, 1000); });
    adapter->answers.push_back([&](Message const& r) { return readAnswer(r, Bytes(data.begin(), data.begin() + 240)); });
    // The drive announced 1000 bytes and 760 are still due, but an empty answer makes the handler
    // send just one more request, without MoreData.
    adapter->answers.push_back([](Message const& r) { return readAnswer(r, Bytes{}); });
    adapter->answers.push_back([](Message const& r) { return readAnswer(r, Bytes{9}); });
    read = handler.readBytesFromOd(OdIndex(0x2510, 0), drive);
    ASSERT_FALSE(read.hasError());
    EXPECT_EQ(adapter->requests.size(), 4u);
    EXPECT_EQ(adapter->requests[3].getData()[2], 0x20);
    // 240 + 0 + 1 bytes: the read returns what arrived and reports no error, although 1000 were
    // announced.
    EXPECT_EQ(read.getResult().size(), 241u);
}

TEST_F(TransmitHandlerTest, FailuresOfByteReads) {
    // The same exception code without a length gives the handler nothing to plan chunks from, so
    // it comes back as an ordinary service exception.
    adapter->answers.push_back([](Message const&) { return serviceException(0xFFFF001E); });
    ResultArrayByte noLength = handler.readBytesFromOd(OdIndex(0x2510, 0), drive);
    EXPECT_EQ(noLength.getErrorCode(), CrvErrorCode::ProtocolError);
    EXPECT_EQ(noLength.getError(), "Service Exception, error code: 0xFFFF001E");

    adapter->answers.push_back([](Message const&) { return serviceException(0x06020000); });
    EXPECT_EQ(handler.readBytesFromOd(OdIndex(0x2510, 0), drive).getErrorCode(), CrvErrorCode::ODDoesNotExist);

    adapter->answers.push_back([](Message const&) { return ResultMessage(CrvErrorCode::CommunicationError, "gone"); });
    ResultArrayByte gone = handler.readBytesFromOd(OdIndex(0x2510, 0), drive);
    EXPECT_EQ(gone.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(gone.getError(), "gone");

    // The count is taken before the call to show that a nonzero subindex is refused without a
    // request to the drive.
    const size_t before = adapter->requests.size();
    ResultString sub = handler.readStringFromOd(OdIndex(0x1008, 1), drive);
    EXPECT_EQ(sub.getError(), "When reading String from Od the subindex must be zero");
    EXPECT_EQ(adapter->requests.size(), before);

    adapter->answers.push_back([](Message const& r) { return readAnswer(r, Bytes{'a', 0, 'b'}); });
    // The expected string is built with its length, since a plain literal would end at the
    // embedded zero; the handler keeps that zero and what follows it.
    EXPECT_EQ(handler.readStringFromOd(OdIndex(0x1008, 0), drive).getResult(), std::string("a\0b", 3));
}

// An exchange that the end of the process stopped ends every operation with the end's stop, kept as it is
// (OperationAborted and its text, where other transport failures of a write or a byte read become
// GeneralError): a byte read or write stopped at its second chunk reports neither the bytes so far nor
// success, and sends nothing more.
TEST_F(TransmitHandlerTest, TheEndsStopEndsEveryOperationAsItCame) {
    const auto stopped = [](Message const&) { return ResultMessage(CrvErrorCode::OperationAborted, processEnd::STOPPED_TEXT); };
    auto check = [&](const char* name, Result const& got, size_t requests) {
        EXPECT_EQ(got.getErrorCode(), CrvErrorCode::OperationAborted) << name;
        EXPECT_EQ(got.getError(), processEnd::STOPPED_TEXT) << name;
        // Counts the requests since the last clear, so one sent after the stop would show up here.
        EXPECT_EQ(adapter->requests.size(), requests) << name;
    };
    for (int atChunk : {1, 2}) {
        adapter->requests.clear();
        adapter->answers.clear();
        // The too-large answer uses up the first request, so the stop then meets the first chunk
        // request, the second request in all.
        if (atChunk == 2) adapter->answers.push_back([](Message const&) { return serviceException(0xFFFF001E, 1000); });
        adapter->answers.push_back(stopped);
        ResultArrayByte read = handler.readBytesFromOd(OdIndex(0x2510, 0), drive);
        check("byte read", read, static_cast<size_t>(atChunk));
        EXPECT_TRUE(read.getResult().empty());

        adapter->requests.clear();
        if (atChunk == 2) adapter->answers.push_back(&writeEcho);
        adapter->answers.push_back(stopped);
        // 481 bytes need three messages; with the first echoed and the second stopped, the third
        // must not go out.
        check("byte write", handler.writeBytesToOd(OdIndex(0x2501, 0), drive, object(481)), static_cast<size_t>(atChunk));
    }
    adapter->requests.clear();
    adapter->answers.push_back(stopped);
    check("number write", handler.writeToOd(OdIndex(0x6040, 0), MessageLength::OneByte, 1, drive), 1);
    adapter->answers.push_back(stopped);
    // Two requests, because the list was not cleared after the number write.
    check("number read", handler.readFromOd(OdIndex(0x6041, 0), drive), 2);
}

TEST_F(TransmitHandlerTest, ReadsPastTheChunkAddressAreRefused) {
    // The drive serves every start address modulo 65536, as a 16-bit field wraps: a read that went on past
    // it would collect the object's beginning a second time.
    for (size_t size : {65536, 65761, 100000}) {
        adapter->requests.clear();
        // With 65761 bytes the 275th chunk would start at 65760, which a 16-bit field turns into
        // 224.
        serveObject(object(size));
        ResultArrayByte read = handler.readBytesFromOd(OdIndex(0x2510, 0), drive);
        // The limit is on the total size, not on the last start address: 65536 bytes are refused
        // although their last chunk would start at 65520.
        EXPECT_EQ(read.getErrorCode(), CrvErrorCode::InvalidArguments) << size;
        EXPECT_NE(read.getError().find("Too big data"), std::string::npos) << read.getError();
        EXPECT_TRUE(read.getResult().empty()) << size;
        EXPECT_EQ(adapter->requests.size(), 1u) << size;  // the plain read only, no chunk
        ResultString text = handler.readStringFromOd(OdIndex(0x2510, 0), drive);
        EXPECT_EQ(text.getErrorCode(), CrvErrorCode::InvalidArguments) << size;
        EXPECT_TRUE(text.getResult().empty()) << size;
    }
}

TEST_F(TransmitHandlerTest, ByteWritesInChunks) {
    struct Case {
        size_t size;
        size_t messages;
    };
    // 242 splits into 240 + 2, 481 into 240 + 240 + 1, and 65535 into 273 full chunks and 15
    // bytes. An empty object still takes one message, so the drive is told of the write.
    for (const Case& c : {Case{0, 1}, Case{241, 1}, Case{242, 2}, Case{481, 3}, Case{65535, 274}}) {
        adapter->requests.clear();
        adapter->fallback = &writeEcho;
        ResultVoid written = handler.writeBytesToOd(OdIndex(0x2501, 0), drive, object(c.size));
        ASSERT_FALSE(written.hasError()) << c.size << ": " << written.getError();
        EXPECT_EQ(adapter->requests.size(), c.messages) << c.size;
        Bytes sent;
        for (const Message& m : adapter->requests) {
            const auto& b = m.getData();
            // The data begins at byte 12 of a plain write and at byte 13 of a chunked one. Joining
            // the pieces in sending order shows any gap, overlap or swap.
            sent.insert(sent.end(), b.begin() + ((b[2] & 0x20) ? 13 : 12), b.end());
        }
        EXPECT_EQ(sent, object(c.size)) << c.size;
    }
    // Past the 16-bit start address: refused, nothing sent.
    adapter->requests.clear();
    // A write knows its size beforehand and is refused before the first message, whereas a read
    // has to ask the drive once to learn the length.
    ResultVoid tooBig = handler.writeBytesToOd(OdIndex(0x2501, 0), drive, Bytes(65536));
    EXPECT_EQ(tooBig.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(tooBig.getError(), "Too big data");
    EXPECT_TRUE(adapter->requests.empty());

    // A failed second chunk ends the write.
    adapter->fallback = nullptr;
    adapter->answers.push_back(&writeEcho);
    adapter->answers.push_back([](Message const&) { return serviceException(0x06070010); });
    ResultVoid failed = handler.writeBytesToOd(OdIndex(0x2501, 0), drive, object(481));
    EXPECT_EQ(failed.getErrorCode(), CrvErrorCode::ODTypeMismatch);
    // The drive's exception comes back as its own error code and the third chunk is not sent; the
    // first chunk had already been accepted by then.
    EXPECT_EQ(adapter->requests.size(), 2u);
}

}  // namespace
}  // namespace crv::test
