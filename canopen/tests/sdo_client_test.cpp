// The SDO client against an in-process node: expedited and segmented transfers in both directions,
// aborts by the abort-code table, time-outs, toggle errors, wrong and malformed answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "canopen/src/can_message_distributor.hpp"
#include "canopen/src/can_service_container.hpp"
#include "canopen/src/sdo_handler.hpp"
#include "canopen/tests/support/fake_can_adapter.hpp"
#include "canopen/tests/support/fake_canopen_node.hpp"
#include "common/exceptions.hpp"
#include "common/process_end.hpp"
#include "common/tests/process_end_guard.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace crv {
namespace {

using test::FakeCanAdapter;
using test::FakeCanopenNetwork;
using test::FakeCanopenNode;
using Bytes = std::vector<uint8_t>;

// The time-out of the exchanges that are meant to be answered (the node's answers come from the adapter's
// receive thread): no slow machine reaches it.
constexpr std::chrono::milliseconds kAnswerWait{20000};

class SdoClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        adapter->setObserver(distributor);
        adapter->setResponder([this](CanMessage const& request) { return network.answer(request); });
        handler = std::static_pointer_cast<SdoHandler>(
            CanOpenHandlerFactory::createAndSetDistributor(HandlerType::SdoHandlerType, NodeId(5), distributor));
        handler->setTimeout(kAnswerWait);
    }

    // The data bytes of every frame the client sent.
    std::vector<Bytes> sentData() {
        std::vector<Bytes> out;
        for (const auto& frame : adapter->sentFrames()) {
            EXPECT_EQ(frame.cobId, 0x605u);
            EXPECT_TRUE(frame.isSelfSend);
            out.push_back(frame.data);
        }
        return out;
    }

    std::shared_ptr<FakeCanAdapter> adapter = std::make_shared<FakeCanAdapter>();
    std::shared_ptr<CanMessageDistributor> distributor = std::make_shared<CanMessageDistributor>(adapter);
    FakeCanopenNetwork network;
    std::shared_ptr<FakeCanopenNode> node = network.add(5);
    std::shared_ptr<SdoHandler> handler;
};

TEST_F(SdoClientTest, ExpeditedWritesSendTheLowBytesOfTheValue) {
    struct Case {
        MessageLength length;
        int64_t value;
        Bytes frame;
    };
    const Case cases[] = {
        {MessageLength::OneByte, 7, {0x2F, 0x60, 0x60, 0x00, 0x07, 0x00, 0x00, 0x00}},
        {MessageLength::TwoBytes, -1, {0x2B, 0x60, 0x60, 0x00, 0xFF, 0xFF, 0x00, 0x00}},
        {MessageLength::ThreeBytes, 0x123456, {0x27, 0x60, 0x60, 0x00, 0x56, 0x34, 0x12, 0x00}},
        {MessageLength::FourBytes, 0x1122334455667788, {0x23, 0x60, 0x60, 0x00, 0x88, 0x77, 0x66, 0x55}},
    };
    for (const auto& c : cases) {
        adapter->clearSent();
        const auto result = handler->writeToOd(OdIndex(0x6060, 0), c.length, c.value);
        EXPECT_FALSE(result.hasError()) << result.getError();
        EXPECT_EQ(sentData(), std::vector<Bytes>{c.frame});
        EXPECT_EQ(node->get(0x6060, 0), Bytes(c.frame.begin() + 4, c.frame.begin() + 4 + static_cast<int>(c.length)));
    }
}

TEST_F(SdoClientTest, NumberReadsAreZeroExtended) {
    node->set(0x6041, 0, {0x34, 0x12});
    node->set(0x1000, 0, {0xFF, 0xFF, 0xFF, 0xFF});
    node->set(0x6061, 0, {0xFF});
    EXPECT_EQ(handler->readFromOd(OdIndex(0x6041, 0)).getResult(), 0x1234);
    EXPECT_EQ(handler->readFromOd(OdIndex(0x1000, 0)).getResult(), 4294967295LL);
    EXPECT_EQ(handler->readFromOd(OdIndex(0x6061, 0)).getResult(), 255);
    EXPECT_EQ(sentData()[0], (Bytes{0x40, 0x41, 0x60, 0x00, 0, 0, 0, 0}));
}

TEST_F(SdoClientTest, NumberReadRefusesSegmentedAndSizelessAnswers) {
    node->set(0x2000, 1, Bytes(10, 0xAB));
    const auto segmented = handler->readFromOd(OdIndex(0x2000, 1));
    EXPECT_EQ(segmented.getErrorCode(), CrvErrorCode::ProtocolError);
    EXPECT_EQ(segmented.getError(), "The response is a normal transfer, expected expedited transfer");
    EXPECT_EQ(segmented.getResult(), 0);
    EXPECT_EQ(sentData().back(), (Bytes{0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x05}));

    node->set(0x2001, 0, {1, 2});
    node->expeditedWithoutSize = true;
    try {
        handler->readFromOd(OdIndex(0x2001, 0));
        FAIL() << "sizeless answer accepted";
    } catch (const InvalidArgumentException& e) {
        EXPECT_EQ(e.getErrorCode(), CrvErrorCode::InvalidArguments);
    }
    // Both locks were released: the next read goes through.
    node->expeditedWithoutSize = false;
    EXPECT_EQ(handler->readFromOd(OdIndex(0x2001, 0)).getResult(), 0x0201);
    // A byte read of a sizeless expedited answer is an error result, not an exception.
    node->expeditedWithoutSize = true;
    const auto bytes = handler->readBytesFromDomain(OdIndex(0x2001, 0));
    EXPECT_EQ(bytes.getErrorCode(), CrvErrorCode::ProtocolError);
    EXPECT_EQ(bytes.getError().rfind("No data length information found in Message[", 0), 0u);
}

TEST_F(SdoClientTest, AbortsMapByTheTableAndAreNotAnswered) {
    struct Case {
        uint32_t code;
        CrvErrorCode error;
    };
    const Case cases[] = {
        {0x06020000, CrvErrorCode::ODDoesNotExist},  {0x06010002, CrvErrorCode::ODInvalidAccess},
        {0x06000000, CrvErrorCode::ProtocolError},   {0x05040000, CrvErrorCode::TimeoutError},
        {0x08000021, CrvErrorCode::InvalidOperation}, {0x06070010, CrvErrorCode::ODTypeMismatch},
        {0x06090030, CrvErrorCode::InvalidArguments}, {0xFFFFFFFF, CrvErrorCode::GeneralError},
        {0x05040005, CrvErrorCode::GeneralError},    {0x06090011, CrvErrorCode::ODDoesNotExist},
    };
    for (const auto& c : cases) {
        node->abortCodes[{0x3000, 2}] = c.code;
        adapter->clearSent();
        const auto read = handler->readFromOd(OdIndex(0x3000, 2));
        EXPECT_EQ(read.getErrorCode(), c.error) << std::hex << c.code;
        EXPECT_EQ(read.getExErrorCode(), c.code);
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08X", c.code);
        EXPECT_EQ(read.getError(), std::string("The SDO access to 0x3000:0x02 was aborted via Sdo abort: 0x") + hex);
        const auto write = handler->writeToOd(OdIndex(0x3000, 2), MessageLength::OneByte, 1);
        EXPECT_EQ(write.getErrorCode(), c.error);
        EXPECT_EQ(write.getExErrorCode(), c.code);
        const auto bytes = handler->writeBytesToOd(OdIndex(0x3000, 2), {1, 2, 3});
        EXPECT_EQ(bytes.getExErrorCode(), c.code);
        EXPECT_EQ(sentData().size(), 3u) << "an abort was answered";
    }
}

TEST_F(SdoClientTest, SilenceTimesOutAndAbortsTheTransfer) {
    node->silent = true;
    handler->setTimeout(std::chrono::milliseconds(30));
    const auto read = handler->readFromOd(OdIndex(0x6041, 0));
    EXPECT_EQ(read.getErrorCode(), CrvErrorCode::TimeoutError);
    EXPECT_EQ(read.getExErrorCode(), 0u);
    EXPECT_EQ(read.getError().rfind("Timeout waiting for answer to: Message[cobId=1541, data(hex) = [0x40, 0x41, 0x60", 0),
              0u)
        << read.getError();
    const auto requests = node->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].data, (Bytes{0x80, 0x41, 0x60, 0x00, 0x00, 0x00, 0x04, 0x05}));

    EXPECT_EQ(handler->writeBytesToOd(OdIndex(0x2000, 0), {1}).getErrorCode(), CrvErrorCode::TimeoutError);
    EXPECT_EQ(handler->readStringFromOd(OdIndex(0x1008, 0)).getErrorCode(), CrvErrorCode::TimeoutError);
    // The node answers again: nothing was left behind. Its answer comes from the adapter's receive thread,
    // so the wait is the usual one again.
    node->silent = false;
    handler->setTimeout(kAnswerWait);
    node->set(0x6041, 0, {0x37, 0x02});
    EXPECT_EQ(handler->readFromOd(OdIndex(0x6041, 0)).getResult(), 0x237);
}

TEST_F(SdoClientTest, AnswersOfAnotherKindOrObjectAreDroppedAndTheExchangeTimesOut) {
    // A frame that does not answer the waiting exchange is no answer: neither its value nor its kind
    // becomes the result, and the exchange waits for its own time-out.
    handler->setTimeout(std::chrono::milliseconds(40));
    node->set(0x6041, 0, {1, 0});
    struct Case {
        std::optional<uint8_t> forced;                // the node's answer command byte
        std::optional<Bytes> instead;                 // or this whole answer
    };
    const Case cases[] = {
        {0x60, std::nullopt},                                               // a write confirmation to a read
        {0xE0, std::nullopt},                                               // no command at all
        {std::nullopt, Bytes{0x4B, 0x40, 0x60, 0x00, 0x99, 0x99, 0, 0}},   // the value of another object
        {std::nullopt, Bytes{0x4B, 0x41, 0x60, 0x01, 0x99, 0x99, 0, 0}},   // of another sub-index
        {std::nullopt, Bytes{0x80, 0x40, 0x60, 0x00, 0, 0, 0x02, 0x06}},   // an abort of another object
        {std::nullopt, Bytes{0x00, 1, 2, 3, 4, 5, 6, 7}},                   // an upload segment
    };
    for (const auto& c : cases) {
        node->forcedCommandByte = c.forced;
        if (c.instead) {
            adapter->setResponder([&](CanMessage const& request) {
                return request.data[0] == 0x40 ? std::vector<CanMessage>{test::frame(0x585, *c.instead)}
                                               : network.answer(request);
            });
        }
        adapter->clearSent();
        const auto read = handler->readFromOd(OdIndex(0x6041, 0));
        EXPECT_EQ(read.getErrorCode(), CrvErrorCode::TimeoutError);
        EXPECT_EQ(read.getResult(), 0);
        EXPECT_EQ(sentData().back(), (Bytes{0x80, 0x41, 0x60, 0x00, 0x00, 0x00, 0x04, 0x05}));
        adapter->setResponder([this](CanMessage const& request) { return network.answer(request); });
    }
    node->forcedCommandByte = 0xE0;
    EXPECT_EQ(handler->writeToOd(OdIndex(0x6040, 0), MessageLength::TwoBytes, 6).getErrorCode(),
              CrvErrorCode::TimeoutError);
}

TEST_F(SdoClientTest, ALateAnswerIsNeverTakenForTheNextRead) {
    node->set(0x6041, 0, {0x37, 0x02});
    node->set(0x6061, 0, {0x08});
    // The first read times out; the node's late answer to it comes just before the answer to the next
    // read of another object, and then alone while a third read waits.
    handler->setTimeout(std::chrono::milliseconds(40));
    node->silent = true;
    EXPECT_EQ(handler->readFromOd(OdIndex(0x6041, 0)).getErrorCode(), CrvErrorCode::TimeoutError);
    node->silent = false;
    const CanMessage late = test::frame(0x585, {0x4B, 0x41, 0x60, 0x00, 0x37, 0x02, 0, 0});
    adapter->setResponder([&](CanMessage const& request) {
        std::vector<CanMessage> answers{late};
        for (const auto& answer : network.answer(request)) {
            answers.push_back(answer);
        }
        return answers;
    });
    handler->setTimeout(kAnswerWait);
    const auto next = handler->readFromOd(OdIndex(0x6061, 0));
    ASSERT_FALSE(next.hasError()) << next.getError();
    EXPECT_EQ(next.getResult(), 8);

    adapter->setResponder([&](CanMessage const&) { return std::vector<CanMessage>{late}; });
    handler->setTimeout(std::chrono::milliseconds(40));
    const auto alone = handler->readFromOd(OdIndex(0x6061, 0));
    EXPECT_EQ(alone.getErrorCode(), CrvErrorCode::TimeoutError);
    EXPECT_EQ(alone.getResult(), 0);
}

TEST_F(SdoClientTest, MalformedAnswersGiveErrorResults) {
    node->set(0x6041, 0, {1, 0});
    for (std::size_t length : {0u, 1u, 4u, 7u}) {
        node->truncateAnswersTo = length;
        adapter->clearSent();
        const auto read = handler->readFromOd(OdIndex(0x6041, 0));
        EXPECT_EQ(read.getErrorCode(), CrvErrorCode::ProtocolError) << length;
        EXPECT_EQ(read.getError().rfind("The answer is no SDO frame of 8 bytes: ", 0), 0u) << read.getError();
        EXPECT_EQ(sentData().back()[0], 0x80);
        EXPECT_EQ(handler->readStringFromOd(OdIndex(0x6041, 0)).getErrorCode(), CrvErrorCode::ProtocolError);
    }
    node->truncateAnswersTo.reset();

    // A frame that arrives while no exchange waits is dropped by the next exchange.
    adapter->receive(test::frame(0x585, {0x4B, 0x41, 0x60, 0x00, 0x99, 0x99, 0, 0}));
    ASSERT_TRUE(adapter->drain());
    EXPECT_EQ(handler->readFromOd(OdIndex(0x6041, 0)).getResult(), 1);
}

TEST_F(SdoClientTest, SegmentedDownloadsSplitIntoSevenByteSegments) {
    struct Case {
        std::size_t size;
        std::vector<uint8_t> commandBytes;  // initiate first
    };
    const Case cases[] = {
        {10, {0x21, 0x00, 0x19}},
        {7, {0x21, 0x01}},
        {14, {0x21, 0x00, 0x11}},
        {0, {0x21, 0x0F}},
        {15, {0x21, 0x00, 0x10, 0x0D}},
    };
    for (const auto& c : cases) {
        Bytes data(c.size);
        for (std::size_t i = 0; i < c.size; ++i) {
            data[i] = static_cast<uint8_t>(0xA0 + i);
        }
        adapter->clearSent();
        const auto result = handler->writeBytesToOd(OdIndex(0x2F00, 3), data);
        ASSERT_FALSE(result.hasError()) << result.getError();
        const auto sent = sentData();
        ASSERT_EQ(sent.size(), c.commandBytes.size()) << c.size;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i][0], c.commandBytes[i]) << c.size << " frame " << i;
        }
        EXPECT_EQ(sent[0], (Bytes{0x21, 0x00, 0x2F, 0x03, static_cast<uint8_t>(c.size), 0, 0, 0}));
        EXPECT_EQ(node->get(0x2F00, 3), data);
    }
    // The last segment of ten bytes: three data bytes, then zeros.
    handler->writeBytesToOd(OdIndex(0x2F00, 3), Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(node->requests().back().data, (Bytes{0x19, 7, 8, 9, 0, 0, 0, 0}));
}

TEST_F(SdoClientTest, DownloadToggleErrorAborts) {
    node->wrongToggle = true;
    const auto result = handler->writeBytesToOd(OdIndex(0x2F00, 3), Bytes(10, 1));
    EXPECT_EQ(result.getErrorCode(), CrvErrorCode::ProtocolError);
    EXPECT_EQ(result.getExErrorCode(), 0x05030000u);
    EXPECT_EQ(result.getError(), "The SDO access to 0x2F00:0x03 was aborted, because toggle bit not alternated.");
    const auto sent = sentData();
    ASSERT_EQ(sent.size(), 3u);  // initiate, first segment, abort
    EXPECT_EQ(sent[2], (Bytes{0x80, 0x00, 0x2F, 0x03, 0x00, 0x00, 0x03, 0x05}));
}

TEST_F(SdoClientTest, UploadsOfBytesAndTexts) {
    node->set(0x1008, 0, {'D', 'r', 'i', 'v', 'e', ' ', 'X', '1', 0, 0});
    const auto text = handler->readStringFromOd(OdIndex(0x1008, 1));
    ASSERT_FALSE(text.hasError()) << text.getError();
    EXPECT_EQ(text.getResult(), std::string("Drive X1\0\0", 10));
    auto sent = sentData();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], (Bytes{0x40, 0x08, 0x10, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(sent[1], (Bytes{0x60, 0x08, 0x10, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(sent[2], (Bytes{0x70, 0x08, 0x10, 0x00, 0, 0, 0, 0}));

    // Short segments, and a domain read of an expedited object at its own sub-index.
    node->segmentSize = 3;
    node->set(0x2400, 7, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    EXPECT_EQ(handler->readBytesFromDomain(OdIndex(0x2400, 7)).getResult(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    node->set(0x2400, 8, Bytes{0xDE, 0xAD});
    EXPECT_EQ(handler->readBytesFromDomain(OdIndex(0x2400, 8)).getResult(), (Bytes{0xDE, 0xAD}));
}

TEST_F(SdoClientTest, UploadsThatOverrunTheAnnouncedSizeOrNeverEndAreRefused) {
    node->set(0x2400, 1, Bytes(10, 0x55));
    node->announcedSize = 5;
    adapter->clearSent();
    const auto over = handler->readBytesFromDomain(OdIndex(0x2400, 1));
    EXPECT_EQ(over.getErrorCode(), CrvErrorCode::ProtocolError);
    EXPECT_EQ(over.getError(),
              "The promised upload length of 5 byte was not correct. 5 Bytes are left in the connection, the current "
              "message has 7 data.");
    EXPECT_TRUE(over.getResult().empty());
    EXPECT_EQ(sentData().back(), (Bytes{0x80, 0x00, 0x24, 0x01, 0x00, 0x00, 0x00, 0x05}));

    node->announcedSize = 0;
    EXPECT_EQ(handler->readBytesFromDomain(OdIndex(0x2400, 1)).getErrorCode(), CrvErrorCode::ProtocolError);

    node->announcedSize.reset();
    node->emptySegmentsForever = true;
    const auto endless = handler->readBytesFromDomain(OdIndex(0x2400, 1));
    EXPECT_EQ(endless.getErrorCode(), CrvErrorCode::ProtocolError);
    EXPECT_EQ(endless.getError().rfind("The upload segment carries no data and is not the last one", 0), 0u);
}

TEST_F(SdoClientTest, SegmentedUploadsWithAndWithoutSizeBringEveryByte) {
    node->alwaysSegmented = true;
    for (const bool withSize : {true, false}) {
        node->uploadWithoutSize = !withSize;
        for (const std::size_t size : {0u, 7u, 8u, 20u, 100u}) {
            Bytes value(size);
            for (std::size_t i = 0; i < size; ++i) {
                value[i] = static_cast<uint8_t>(i * 7 + size);
            }
            node->set(0x2400, 9, value);
            adapter->clearSent();
            const auto read = handler->readBytesFromDomain(OdIndex(0x2400, 9));
            ASSERT_FALSE(read.hasError()) << size << (withSize ? " with size: " : " without size: ") << read.getError();
            EXPECT_EQ(read.getResult(), value) << size;
            // Initiate, then one segment per seven bytes (at least one), toggles 0, 1, 0, ...
            const auto sent = sentData();
            ASSERT_EQ(sent.size(), 1 + std::max<std::size_t>(1, (size + 6) / 7)) << size;
            for (std::size_t i = 1; i < sent.size(); ++i) {
                EXPECT_EQ(sent[i][0], (i % 2 == 1) ? 0x60 : 0x70) << size << " segment " << i;
            }
        }
    }
}

TEST_F(SdoClientTest, SegmentedUploadsThatEndEarlyOrToggleWronglyAreAbortedErrors) {
    node->set(0x2400, 2, Bytes(20, 0x42));
    struct Case {
        const char* what;
        std::function<void(FakeCanopenNode&)> fault;
        CrvErrorCode code;
        uint32_t exCode;
        std::string error;
        Bytes abort;  // the abort frame the client sends last
    };
    const Case cases[] = {
        {"ends before the announced size", [](FakeCanopenNode& n) { n.endUploadAfter = 14; },
         CrvErrorCode::ProtocolError, 0, "The upload of 0x2400:0x02 ended after 14 of the 20 bytes announced",
         Bytes{0x80, 0x00, 0x24, 0x02, 0x00, 0x00, 0x00, 0x05}},
        {"wrong toggle", [](FakeCanopenNode& n) { n.wrongUploadToggle = true; }, CrvErrorCode::ProtocolError,
         0x05030000, "The SDO access to 0x2400:0x02 was aborted, because toggle bit not alternated.",
         Bytes{0x80, 0x00, 0x24, 0x02, 0x00, 0x00, 0x03, 0x05}},
        {"announces more than the limit", [](FakeCanopenNode& n) { n.announcedSize = SdoHandler::MAX_UPLOAD_SIZE + 1; },
         CrvErrorCode::ProtocolError, 0x05040005,
         "The upload of 0x2400:0x02 brings 1048577 bytes or more, above the limit of 1048576 bytes",
         Bytes{0x80, 0x00, 0x24, 0x02, 0x05, 0x00, 0x04, 0x05}},
    };
    for (const auto& c : cases) {
        c.fault(*node);
        adapter->clearSent();
        const auto read = handler->readBytesFromDomain(OdIndex(0x2400, 2));
        EXPECT_EQ(read.getErrorCode(), c.code) << c.what;
        EXPECT_EQ(read.getExErrorCode(), c.exCode) << c.what;
        EXPECT_EQ(read.getError(), c.error);
        EXPECT_TRUE(read.getResult().empty()) << c.what;
        EXPECT_EQ(sentData().back(), c.abort) << c.what;
        node->endUploadAfter.reset();
        node->wrongUploadToggle = false;
        node->announcedSize.reset();
        // Nothing was left behind: the next read brings the whole object.
        EXPECT_EQ(handler->readBytesFromDomain(OdIndex(0x2400, 2)).getResult(), Bytes(20, 0x42)) << c.what;
    }
    // Without a size the node decides where the transfer ends.
    node->uploadWithoutSize = true;
    node->endUploadAfter = 14;
    EXPECT_EQ(handler->readBytesFromDomain(OdIndex(0x2400, 2)).getResult(), Bytes(14, 0x42));
}

// A clock that moves only when told to.
class ManualClock : public IFrameworkClock {
public:
    ManualClock() { setFrameworkClock(this); }
    ~ManualClock() override { setFrameworkClock(nullptr); }
    uint64_t getRelativeTimeAsUsec() override { return now.load(); }
    void sleepUsec(uint64_t usec) override { now += usec; }
    std::atomic<uint64_t> now{1000000};
};

TEST_F(SdoClientTest, AWholeUploadIsBoundInTimeWhateverEachSegmentTakes) {
    // Every segment comes 600 ms late, well within the exchange's 2 s: a hundred bytes may take four
    // time-outs in all (two, and one for every eight of the sixteen segments), so the transfer ends as
    // a time-out before its last segment.
    ManualClock clock;
    handler->setTimeout(std::chrono::milliseconds(2000));  // on the manual clock
    node->set(0x2400, 3, Bytes(100, 1));
    adapter->setResponder([&](CanMessage const& request) {
        if ((request.data[0] & 0xE0) == 0x60) {
            clock.now += 600000;
        }
        return network.answer(request);
    });
    adapter->clearSent();
    const auto read = handler->readBytesFromDomain(OdIndex(0x2400, 3));
    EXPECT_EQ(read.getErrorCode(), CrvErrorCode::TimeoutError);
    EXPECT_EQ(read.getError().rfind("The upload of 0x2400:0x03 took longer than 8000 ms with ", 0), 0u)
        << read.getError();
    // The initiate, 14 of the 15 segments (8.4 s had passed before the last), the abort.
    const auto sent = sentData();
    EXPECT_EQ(sent.size(), 16u);
    EXPECT_EQ(sent.back(), (Bytes{0x80, 0x00, 0x24, 0x03, 0x00, 0x00, 0x04, 0x05}));
}

// The exchange's time-out is kept by the framework clock: a clock that leaps ends a five-minute wait at
// once, and the clock is looked at while it runs (so a scaled host clock shortens it too).
TEST_F(SdoClientTest, TheTimeOutIsKeptByTheFrameworkClock) {
    class LeapingClock : public IFrameworkClock {
    public:
        LeapingClock() { setFrameworkClock(this); }
        ~LeapingClock() override { setFrameworkClock(nullptr); }
        uint64_t getRelativeTimeAsUsec() override {
            ++looks;
            return now += 10000000;  // ten seconds a look
        }
        void sleepUsec(uint64_t usec) override { now += usec; }
        std::atomic<uint64_t> now{0};
        std::atomic<int> looks{0};
    } clock;
    node->silent = true;
    handler->setTimeout(std::chrono::minutes(5));
    const auto read = handler->readFromOd(OdIndex(0x6041, 0));
    EXPECT_EQ(read.getErrorCode(), CrvErrorCode::TimeoutError);
    EXPECT_GE(clock.looks.load(), 30);
    EXPECT_LE(clock.looks.load(), 40);
}

// The end of the process stops a transfer at its next exchange: segment after segment, an upload and a
// download end with the end's error once it has begun, the node is told to drop the transfer (an abort
// right after the last segment it got), nothing is written, and the client works as before once the end is
// taken back.
TEST_F(SdoClientTest, TheEndOfTheProcessStopsATransferBetweenSegments) {
    test::ProcessEndGuard end;
    node->set(0x2400, 3, Bytes(100, 7));
    struct Case {
        const char* what;
        std::function<ResultVoid()> transfer;
        uint8_t segmentCommand;  // the top three bits of its segment requests
        Bytes abort;
    };
    const Case cases[] = {
        {"upload", [&] { return ResultVoid(handler->readBytesFromDomain(OdIndex(0x2400, 3))); }, 0x60,
         {0x80, 0x00, 0x24, 0x03, 0x00, 0x00, 0x00, 0x05}},
        {"download", [&] { return handler->writeBytesToOd(OdIndex(0x2F00, 3), Bytes(100, 9)); }, 0x00,
         {0x80, 0x00, 0x2F, 0x03, 0x00, 0x00, 0x00, 0x05}},
    };
    for (const Case& c : cases) {
        int segments = 0;
        adapter->setResponder([&](CanMessage const& request) {
            // The node answers the fifth segment, but the end begins as it does.
            if ((request.data[0] & 0xE0) == c.segmentCommand && ++segments == 5) end.begin();
            return network.answer(request);
        });
        adapter->clearSent();
        const ResultVoid stopped = c.transfer();
        EXPECT_EQ(stopped.getErrorCode(), CrvErrorCode::OperationAborted) << c.what;
        EXPECT_EQ(stopped.getError(), processEnd::STOPPED_TEXT) << c.what;
        const auto sent = sentData();
        ASSERT_EQ(sent.size(), 7u) << c.what;  // the initiate, five of the fifteen segments, the abort
        EXPECT_EQ(sent.back(), c.abort) << c.what;
        // A late answer is delivered (and dropped) before the next transfer starts.
        ASSERT_TRUE(adapter->drain());
        processEnd::resetForTest();
    }
    EXPECT_FALSE(node->get(0x2F00, 3).has_value());

    adapter->setResponder([this](CanMessage const& request) { return network.answer(request); });
    EXPECT_EQ(handler->readBytesFromDomain(OdIndex(0x2400, 3)).getResult(), Bytes(100, 7));
    const auto written = handler->writeBytesToOd(OdIndex(0x2F00, 3), Bytes(100, 9));
    EXPECT_FALSE(written.hasError()) << written.getError();
    EXPECT_EQ(node->get(0x2F00, 3), Bytes(100, 9));
}

// The wait for an answer looks at the end of the process while it runs: a five-minute wait for a silent
// node ends at the look after the end began, not at its time-out, and the node is told to drop the request.
TEST_F(SdoClientTest, TheEndOfTheProcessEndsTheWaitForAnAnswer) {
    test::ProcessEndGuard end;
    class EndingClock : public IFrameworkClock {
    public:
        EndingClock() { setFrameworkClock(this); }
        ~EndingClock() override { setFrameworkClock(nullptr); }
        uint64_t getRelativeTimeAsUsec() override {
            if (++looks == 5) processEnd::begin();
            return now += 10000000;  // ten seconds a look: the time-out passes after 30 looks
        }
        void sleepUsec(uint64_t usec) override { now += usec; }
        std::atomic<uint64_t> now{0};
        std::atomic<int> looks{0};
    } clock;
    node->silent = true;
    handler->setTimeout(std::chrono::minutes(5));
    const auto read = handler->readFromOd(OdIndex(0x6041, 0));
    EXPECT_EQ(read.getErrorCode(), CrvErrorCode::OperationAborted);
    EXPECT_EQ(read.getError(), processEnd::STOPPED_TEXT);
    EXPECT_LE(clock.looks.load(), 6);
    EXPECT_EQ(sentData(), (std::vector<Bytes>{{0x40, 0x41, 0x60, 0x00, 0, 0, 0, 0},
                                              {0x80, 0x41, 0x60, 0x00, 0x00, 0x00, 0x00, 0x05}}));
}

// An answer that came after the end of the process began is not taken, however quickly the node gave it:
// the end begins as an answer reaches the client (on the adapter's receive thread, just before the answer
// is handed on), the answer to an expedited read or write, or to the fifth segment of a download. The
// access answers the end's stop, and the download is aborted on the node (the initiate, five of its
// fifteen segments, the abort), as it is when the end begins before a segment. Whether the client still
// took the answer in or saw the end first is up to the two threads; either way it answers the stop.
TEST_F(SdoClientTest, AnAnswerThatCameAfterTheEndBeganIsNotTaken) {
    struct EndingAt : ICanMessageObserver {
        explicit EndingAt(std::shared_ptr<ICanMessageObserver> next) : next(std::move(next)) {}
        void update(CanMessage const& message) override {
            if (++delivered == endAt) processEnd::begin();
            next->update(message);
        }
        std::shared_ptr<ICanMessageObserver> next;
        std::atomic<int> delivered{0};
        int endAt = 0;
    };
    struct Case {
        const char* what;
        std::function<ResultVoid()> access;
        int endAtAnswer;
        size_t framesSent;  // 0: not looked at (an expedited exchange that saw the end first aborts it)
    };
    const Case cases[] = {
        {"expedited read", [&] { return ResultVoid(handler->readFromOd(OdIndex(0x6041, 0))); }, 1, 0},
        {"expedited write", [&] { return handler->writeToOd(OdIndex(0x6040, 0), MessageLength::TwoBytes, 6); }, 1, 0},
        {"segmented download", [&] { return handler->writeBytesToOd(OdIndex(0x2F00, 3), Bytes(100, 9)); }, 6, 7},
    };
    const auto ending = std::make_shared<EndingAt>(distributor);
    adapter->setObserver(ending);
    for (const Case& c : cases) {
        test::ProcessEndGuard end;
        ending->delivered = 0;
        ending->endAt = c.endAtAnswer;
        adapter->clearSent();
        const ResultVoid stopped = c.access();
        EXPECT_EQ(stopped.getErrorCode(), CrvErrorCode::OperationAborted) << c.what;
        EXPECT_EQ(stopped.getError(), processEnd::STOPPED_TEXT) << c.what;
        const auto sent = sentData();
        if (c.framesSent != 0) {
            EXPECT_EQ(sent.size(), c.framesSent) << c.what;
            EXPECT_EQ(sent.back(), (Bytes{0x80, 0x00, 0x2F, 0x03, 0x00, 0x00, 0x00, 0x05})) << c.what;
        }
        ASSERT_TRUE(adapter->drain());
    }
}

// Once the end of the process has begun, a transfer asks the node nothing: every kind of access ends
// with the end's error before its first request, no frame goes out (not even an abort: the node was told
// nothing to drop) and nothing is written.
TEST_F(SdoClientTest, AfterTheEndOfTheProcessBeganNoRequestIsSent) {
    test::ProcessEndGuard end;
    node->set(0x2400, 3, Bytes(100, 7));
    end.begin();
    struct Case {
        const char* what;
        std::function<ResultVoid()> access;
    };
    const Case cases[] = {
        {"expedited read", [&] { return ResultVoid(handler->readFromOd(OdIndex(0x6041, 0))); }},
        {"expedited write", [&] { return handler->writeToOd(OdIndex(0x6040, 0), MessageLength::TwoBytes, 6); }},
        {"string read", [&] { return ResultVoid(handler->readStringFromOd(OdIndex(0x1008, 0))); }},
        {"segmented upload", [&] { return ResultVoid(handler->readBytesFromDomain(OdIndex(0x2400, 3))); }},
        {"segmented download", [&] { return handler->writeBytesToOd(OdIndex(0x2F00, 3), Bytes(100, 9)); }},
    };
    for (const Case& c : cases) {
        const ResultVoid stopped = c.access();
        EXPECT_EQ(stopped.getErrorCode(), CrvErrorCode::OperationAborted) << c.what;
        EXPECT_EQ(stopped.getError(), processEnd::STOPPED_TEXT) << c.what;
        EXPECT_TRUE(sentData().empty()) << c.what << ": a frame went out after the end began";
        adapter->clearSent();
    }
    EXPECT_FALSE(node->get(0x6040, 0).has_value());
    EXPECT_FALSE(node->get(0x2F00, 3).has_value());
}

// The adapter looks at the end of the process after the client's own look, as the last thing before a frame
// leaves: a request that it held back (the end begun on the frame's way to the bus) ends the access with the
// end's stop. A transfer under way, a download at its fifth segment, is aborted on the node, as when the end
// begins before a request; an expedited access, of which the node got nothing, sends nothing more.
TEST_F(SdoClientTest, ARequestThatTheAdapterHeldBackAtTheEndStopsTheAccess) {
    struct Case {
        const char* what;
        std::function<ResultVoid()> access;
        int endAtFrame;
        std::vector<Bytes> sent;  // what left, of the last segment request and after it
    };
    const Bytes fourthSegment{0x10, 9, 9, 9, 9, 9, 9, 9};
    const Case cases[] = {
        {"expedited read", [&] { return ResultVoid(handler->readFromOd(OdIndex(0x6041, 0))); }, 1, {}},
        {"segmented download", [&] { return handler->writeBytesToOd(OdIndex(0x2F00, 3), Bytes(100, 9)); }, 6,
         {fourthSegment, {0x80, 0x00, 0x2F, 0x03, 0x00, 0x00, 0x00, 0x05}}},
    };
    for (const Case& c : cases) {
        test::ProcessEndGuard end;
        int frames = 0;
        adapter->onTheWay = [&](CanMessage const&) {
            if (++frames == c.endAtFrame) end.begin();
        };
        adapter->clearSent();
        const ResultVoid stopped = c.access();
        adapter->onTheWay = nullptr;
        EXPECT_EQ(stopped.getErrorCode(), CrvErrorCode::OperationAborted) << c.what;
        EXPECT_EQ(stopped.getError(), processEnd::STOPPED_TEXT) << c.what;
        std::vector<Bytes> sent = sentData();
        if (sent.size() > 2) sent.erase(sent.begin(), sent.end() - 2);
        EXPECT_EQ(sent, c.sent) << c.what;
        ASSERT_TRUE(adapter->drain());
    }
    EXPECT_FALSE(node->get(0x2F00, 3).has_value());
}

TEST_F(SdoClientTest, MissingDistributorAndRefusedSends) {
    adapter->sendResult = ResultVoid(CrvErrorCode::CommunicationError, 77, "write failed");
    const auto refused = handler->readFromOd(OdIndex(0x6041, 0));
    EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::CommunicationError);
    EXPECT_EQ(refused.getExErrorCode(), 77u);
    EXPECT_EQ(refused.getError(), "write failed");

    adapter->sendResult = ResultVoid();
    distributor.reset();  // the factory's registration was the last owner besides us
    SdoHandler orphan(NodeId(6), std::make_shared<CanMessageDistributor>(adapter));
    const std::vector<ResultVoid> results = {
        ResultVoid(orphan.readFromOd(OdIndex(0x6041, 0))),
        orphan.writeToOd(OdIndex(0x6040, 0), MessageLength::OneByte, 1),
        orphan.writeBytesToOd(OdIndex(0x2000, 0), {1}),
        ResultVoid(orphan.readStringFromOd(OdIndex(0x1008, 0))),
        ResultVoid(orphan.readBytesFromDomain(OdIndex(0x2000, 0))),
    };
    for (const auto& result : results) {
        EXPECT_EQ(result.getErrorCode(), CrvErrorCode::BusUnavailable);
        EXPECT_EQ(result.getError(), "Message Distributor not available");
    }
}

TEST_F(SdoClientTest, ConcurrentOperationsOnOneNodeNeverInterleave) {
    node->set(0x2400, 1, Bytes(40, 0x11));
    node->set(0x6041, 0, {0x37, 0x02});
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                if (t % 2 == 0) {
                    if (handler->readBytesFromDomain(OdIndex(0x2400, 1)).getResult() != Bytes(40, 0x11)) ++failures;
                } else if (handler->readFromOd(OdIndex(0x6041, 0)).getResult() != 0x237) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Every segment request follows its own initiate: no exchange of another operation in between.
    const auto requests = node->requests();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if ((requests[i].data[0] & 0xE0) == 0x60) {
            ASSERT_GT(i, 0u);
            EXPECT_TRUE((requests[i - 1].data[0] & 0xE0) == 0x60 || requests[i - 1].data[0] == 0x40);
            EXPECT_EQ(requests[i - 1].data[1], 0x00);  // index 0x2400, not 0x6041
        }
    }
}

}  // namespace
}  // namespace crv
