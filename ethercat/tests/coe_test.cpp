// CoE against a small SDO server of our own (expedited, normal and segmented transfers both ways,
// complete access, aborts), scripted lying answers, the PDO assignment readers and SDO information.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "ethercat/src/master/coe_dictionary.hpp"
#include "ethercat/src/master/coe_transfer.hpp"
#include "ethercat/src/master/mailbox_protocols.hpp"
#include "common/tests/process_end_guard.hpp"
#include "ethercat/tests/support/mailbox_fixture.hpp"

using namespace ecat_test;

namespace {

// Builds an SDO response as the slave sends it, with CoE header 0x3000. Behind the 6-byte mailbox
// header the command lies at byte 8, the index at 9, the sub-index at 11 and the tail at 12; the
// byte offsets used in the tests rest on this layout. The default tail fills the four data bytes,
// which gives a mailbox length of 10.
Message sdo(uint8_t command, uint16_t index, uint8_t sub, const Message& tail = {0, 0, 0, 0}) {
    Message body = {0x00, 0x30, command};
    append16(body, index);
    body.push_back(sub);
    body.insert(body.end(), tail.begin(), tail.end());
    return mbxMessage(ECT_MBXT_COE, body);
}

// Command 0x80 marks an abort. Its 32-bit code takes the place of the four data bytes, so it is
// found at byte 12 of the message.
Message abortOf(uint16_t index, uint8_t sub, uint32_t code) {
    Message tail;
    append32(tail, code);
    return sdo(0x80, index, sub, tail);
}

// Each byte is 7 more than the one before, modulo 256: bytes(3) is 1, 8, 15. As 7 is odd, a value
// comes back only after 256 bytes, so data shifted or repeated by one segment does not compare
// equal. Another seed gives a block with other contents.
Message bytes(size_t n, uint8_t seed = 1) {
    Message m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(seed + i * 7);
    return m;
}

// The first answer of a normal (segmented) upload of 0x2000:00: it announces the complete size and
// carries the first data.
Message announce(uint32_t complete, const Message& data) {
    // The size takes bytes 12 to 15 and the data starts at 16, which leaves 112 data bytes in a
    // 128-byte mailbox. The size is not compared with the data, so a test can announce any size it
    // likes.
    Message tail;
    append32(tail, complete);
    tail.insert(tail.end(), data.begin(), data.end());
    return sdo(0x41, 0x2000, 0, tail);
}

// One upload segment: its command byte (toggle, length, last) and data.
Message piece(uint8_t command, const Message& data) {
    // The data follows the command directly at byte 9, without index or sub-index. Short data is
    // not padded to 7 bytes, so an empty piece has a mailbox length of only 3.
    Message body = {0x00, 0x30, command};
    body.insert(body.end(), data.begin(), data.end());
    return mbxMessage(ECT_MBXT_COE, body);
}

// An SDO server as a slave runs it, written from the wire format: objects by index and sub-index, a
// complete-access image per index, segments as large as the slave's send mailbox allows.
struct SdoServer {
    std::map<std::pair<uint16_t, uint8_t>, Message> objects;
    std::map<uint16_t, Message> complete;
    // Must equal the slave's read mailbox size, because the server cuts its answers to fit it. A
    // test that changes one with setMailbox has to change the other.
    size_t sendMailbox = 128;
    // The value of the running upload and how much of it has been sent. The next normal upload
    // overwrites both, so the server serves one upload at a time.
    Message pending;
    size_t position = 0;
    Message incoming;
    uint32_t announced = 0;
    // Download segments carry no index, so the object named in the first request is kept here
    // until the last segment arrives.
    std::pair<uint16_t, uint8_t> target{};

    // Answers one request, chosen by the top three bits of its command: 2 starts an upload, 3 asks
    // for an upload segment, 1 starts a download and 0 is a download segment. The result lists the
    // messages to send back. An abort (0x80) matches no branch and gets an empty list, so it stays
    // unanswered.
    std::vector<Message> operator()(const Message& r) {
        const uint8_t command = r[8];
        const uint16_t index = ec_get16(r.data() + 9);
        const uint8_t sub = r[11];
        const size_t length = ec_get16(r.data());
        if ((command & 0xE0) == 0x40) {   // upload request
            const bool ca = (command & 0x10) != 0;
            Message value;
            // Complete access is looked up by index alone and the sub-index is ignored; otherwise
            // both must match. An object that is not there answers abort 0x06020000.
            if (ca && complete.count(index)) value = complete[index];
            else if (!ca && objects.count({index, sub})) value = objects[{index, sub}];
            else return {abortOf(index, sub, 0x06020000)};
            // Up to four bytes travel inside the answer itself, and bits 2 and 3 of the command
            // count the unused ones: two bytes give 0x43 | (2 << 2) = 0x4B, four give 0x43.
            // Complete access takes the normal form even for a short value.
            if (!ca && value.size() <= 4) {
                Message tail = value;
                tail.resize(4, 0);
                return {sdo(static_cast<uint8_t>(0x43 | ((4 - value.size()) << 2)), index, sub, tail)};
            }
            // The 16 bytes are the mailbox header (6), CoE header (2), command (1), index (2),
            // sub-index (1) and complete size (4). With a 128-byte mailbox the first answer holds
            // 112 bytes; a value up to that length needs no segments.
            const size_t first = std::min(value.size(), sendMailbox - 16);
            Message tail;
            append32(tail, static_cast<uint32_t>(value.size()));
            tail.insert(tail.end(), value.begin(), value.begin() + static_cast<long>(first));
            pending = value;
            position = first;
            return {sdo(0x41, index, sub, tail)};
        }
        if ((command & 0xE0) == 0x60) {   // upload segment request
            // A segment has only 9 bytes of overhead, so 119 data bytes fit into 128. The answer
            // repeats the toggle bit of the request, and bit 0 marks the segment that reaches the
            // end of the value.
            const size_t chunk = std::min(pending.size() - position, sendMailbox - 9);
            const bool last = position + chunk == pending.size();
            uint8_t answer = static_cast<uint8_t>((command & 0x10) | (last ? 1 : 0));
            Message body = {0x00, 0x30, 0};
            body.insert(body.end(), pending.begin() + static_cast<long>(position),
                        pending.begin() + static_cast<long>(position + chunk));
            position += chunk;
            // A last segment below 7 bytes is filled up to 7, and bits 1 to 3 count the filler.
            // For 234 bytes (112 + 119 + 3) the second segment holds 3 bytes, so 4 are unused:
            // 0x10 | 0x01 | (4 << 1) = 0x19.
            if (last && chunk < 7) {
                answer = static_cast<uint8_t>(answer | ((7 - chunk) << 1));
                body.resize(10, 0);
            }
            body[2] = answer;
            return {mbxMessage(ECT_MBXT_COE, body)};
        }
        // Bits 0 and 1 together say that the data is in the request and that its size is given by
        // the unused count. For 0x27 that count is 1, so three bytes are stored.
        if ((command & 0xE3) == 0x23) {   // expedited download
            const size_t n = 4 - ((command >> 2) & 3);
            objects[{index, sub}] = Message(r.begin() + 12, r.begin() + 12 + static_cast<long>(n));
            return {sdo(0x60, index, sub)};
        }
        if (command == 0x21 || command == 0x31) {   // normal download
            announced = ec_get32(r.data() + 12);
            // The end is taken from the mailbox length and not from the message's size: the length
            // counts from byte 6, so the data runs from 16 to 6 + length.
            incoming.assign(r.begin() + 16, r.begin() + static_cast<long>(6 + length));
            target = {index, sub};
            // A value that fits into the first request is stored at once. Otherwise nothing is
            // stored until the last segment, so a broken download leaves no object behind.
            if (incoming.size() >= announced) objects[target] = incoming;
            return {sdo(0x60, index, sub)};
        }
        if ((command & 0xE0) == 0x00) {   // download segment
            // The length covers the CoE header and the command (3 bytes) and the data. Only a last
            // segment of length 10 can hold filler: 0x0D has an unused count of 6, which leaves 1
            // byte. Longer segments are all data.
            size_t n = length - 3;
            if ((command & 1) && length == 10) n = 7 - ((command >> 1) & 7);
            incoming.insert(incoming.end(), r.begin() + 9, r.begin() + 9 + static_cast<long>(n));
            if (command & 1) objects[target] = incoming;
            // The confirmation is 0x20 with the toggle bit of the segment it confirms, so the
            // master can tell which segment was taken.
            Message body = {0x00, 0x30, static_cast<uint8_t>(0x20 | (command & 0x10)), 0, 0, 0, 0, 0, 0, 0};
            return {mbxMessage(ECT_MBXT_COE, body)};
        }
        return {};
    }
};

// Runs the master's SDO calls against the server above. The fixture records each message of the
// master in requests before it calls serve, so a handler sees the current request already counted.
class Coe : public MailboxFixture {
protected:
    void SetUp() override {
        openMailbox();
        // Tests replace serve to script or disturb the answers; several still call server from
        // their own handler to get the regular answer first.
        serve = [this](const Message& r) { return server(r); };
    }
    std::vector<uint8_t> commands() {
        std::vector<uint8_t> all;
        for (const Message& r : requests) all.push_back(r[8]);
        return all;
    }
    SdoServer server;
};

// Reads values through both upload functions and compares them byte for byte. With a 128-byte
// mailbox, 200 bytes arrive as 112 in the first answer and 88 in one segment, while 234 need a
// second segment of 3 bytes with filler.
TEST_F(Coe, UploadsOfEverySizeAndShape) {
    struct Case {
        const char* what;
        size_t value;
        uint16_t readMailbox;
        bool allocate;
    } cases[] = {
        {"two bytes expedited", 2, 128, false},
        {"four bytes expedited", 4, 128, false},
        {"normal in one message", 40, 128, false},
        {"segmented string", 200, 128, false},
        {"segmented, last segment below 7 bytes", 112 + 119 + 3, 128, false},
        {"allocated, segmented", 200, 128, true},
        {"allocated, expedited", 3, 128, true},
        {"large through the biggest mailbox", 4000, EC_MAXMBX, true},
    };
    for (const Case& c : cases) {
        // The first argument is the mailbox the master writes to, the second the one it reads
        // from. Only the second limits upload answers, so it is passed on to the server as well.
        setMailbox(128, c.readMailbox);
        server.sendMailbox = c.readMailbox;
        const Message value = bytes(c.value);
        server.objects[{0x2000, 1}] = value;
        requests.clear();
        Message got;
        int size = 0;
        int wkc = 0;
        if (c.allocate) {
            void* buffer = nullptr;
            // This variant allocates the buffer itself and hands it to the caller, who must
            // release it with free once the data is copied.
            wkc = ect_SDOread_ex(context, 1, 0x2000, 1, false, &size, &buffer, 1000000);
            ASSERT_NE(buffer, nullptr) << c.what;
            got.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
            std::free(buffer);
        } else {
            got.resize(4096);
            // Size goes in as the capacity of the buffer and comes back as the number of bytes
            // read, so it has to be set again before each call.
            size = static_cast<int>(got.size());
            wkc = ecx_SDOread(context, 1, 0x2000, 1, false, &size, got.data(), 1000000);
            got.resize(static_cast<size_t>(std::max(size, 0)));
        }
        EXPECT_GT(wkc, 0) << c.what;
        EXPECT_EQ(got, value) << c.what;
        // Segment requests alternate their toggle, starting at 0.
        for (size_t i = 1; i < requests.size(); ++i)
            EXPECT_EQ(requests[i][8], (i % 2) == 1 ? 0x60 : 0x70) << c.what << " request " << i;
        EXPECT_TRUE(errors().empty()) << c.what;
    }
}

TEST_F(Coe, UploadRequestShapesAndCompleteAccess) {
    server.objects[{0x6000, 3}] = {1, 2};
    server.complete[0x6000] = bytes(30);
    uint8_t buffer[64];
    int size = sizeof buffer;
    ASSERT_GT(ecx_SDOread(context, 1, 0x6000, 3, false, &size, buffer, 1000000), 0);
    // This reference into requests is good only until the next transfer, which appends to the
    // vector and may move its elements.
    const Message& plain = requests.back();
    // Length 10 is the CoE header (2), command (1), index (2), sub-index (1) and four data bytes,
    // which an upload request sends although it has no data.
    EXPECT_EQ(ec_get16(plain.data()), 10);
    EXPECT_EQ(plain[5] & 0x0F, ECT_MBXT_COE);
    EXPECT_EQ(ec_get16(plain.data() + 6), 0x2000);
    EXPECT_EQ(plain[8], 0x40);
    EXPECT_EQ(plain[11], 3);
    size = sizeof buffer;
    ASSERT_GT(ecx_SDOread(context, 1, 0x6000, 3, true, &size, buffer, 1000000), 0);
    // Complete access sets bit 4 of the command: 0x40 | 0x10 = 0x50. The sub-index 3 passed by the
    // caller is not sent; the request starts at 1.
    EXPECT_EQ(requests.back()[8], 0x50);
    EXPECT_EQ(requests.back()[11], 1);   // complete access starts at sub-index 1 (or 0)
    EXPECT_EQ(Message(buffer, buffer + size), bytes(30));
    // Every request takes the next mailbox counter, 1 to 7.
    const uint8_t first = requests[0][5] >> 4, second = requests[1][5] >> 4;
    EXPECT_EQ(second, ec_nextmbxcnt(first));
}

// Each upload must fail with result 0, file the expected records and leave the bytes behind the
// stated capacity untouched. An expedited answer ends the transfer, so refusing it files one
// record; a refused normal upload is still open at the slave, so its abort adds a second one.
TEST_F(Coe, AbortsAndBuffersThatAreTooSmall) {
    server.objects[{0x2000, 0}] = {1, 2, 3, 4};
    server.objects[{0x2001, 0}] = bytes(200);
    struct Case {
        const char* what;
        uint16_t index;
        int capacity;
        int32_t type;
        int32_t code;
        size_t records;   // a refused transfer the slave still holds is also aborted, and the abort filed
    } cases[] = {
        {"missing object", 0x2FFF, 8, EC_ERR_TYPE_SDO_ERROR, 0x06020000, 1},
        {"expedited into a smaller buffer", 0x2000, 2, EC_ERR_TYPE_PACKET_ERROR, EC_PKTERR_BUFFERSIZE, 1},
        {"complete size above the buffer", 0x2001, 100, EC_ERR_TYPE_PACKET_ERROR, EC_PKTERR_BUFFERSIZE, 2},
    };
    for (const Case& c : cases) {
        // The buffer is larger than the capacity passed in. Its 0xEE filling shows a write past
        // the capacity as a failed comparison instead of damaged memory.
        Message buffer(256, 0xEE);
        int size = c.capacity;
        EXPECT_EQ(ecx_SDOread(context, 1, c.index, 0, false, &size, buffer.data(), 1000000), 0) << c.what;
        for (size_t i = static_cast<size_t>(c.capacity); i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << c.what;
        const auto filed = errors();
        ASSERT_EQ(filed.size(), c.records) << c.what;
        EXPECT_EQ(filed[0].errorType, c.type) << c.what;
        // Packet error codes have 16 bits and are read here through the low half of abortCode, so
        // the rest is masked off. An SDO abort code is compared in full.
        EXPECT_EQ(filed[0].abortCode & (c.type == EC_ERR_TYPE_SDO_ERROR ? -1 : 0xFFFF), c.code) << c.what;
        EXPECT_EQ(filed[0].slave, 1) << c.what;
        if (c.type == EC_ERR_TYPE_SDO_ERROR) {
            EXPECT_EQ(filed[0].index, c.index) << c.what;
        }
    }
}

// The SDO aborts the master sent to the slave, in order.
std::vector<uint32_t> abortsSent(const std::vector<Message>& requests) {
    // Picks out messages with CoE service 0x2000 (SDO request) and command 0x80. At least 16 bytes
    // are required because the code is read from bytes 12 to 15.
    std::vector<uint32_t> codes;
    for (const Message& r : requests)
        if (r.size() >= 16 && (r[5] & 0x0F) == ECT_MBXT_COE && ec_get16(r.data() + 6) == 0x2000 && r[8] == 0x80)
            codes.push_back(ec_get32(r.data() + 12));
    return codes;
}

// Answers whose sizes lie: each is a packet error with result 0, and nothing is written beyond the
// buffer (or beyond what ect_SDOread_ex allocated).
TEST_F(Coe, AnswersWhoseSizesLieArePacketErrors) {
    // Sizes can lie in two places. 0x80000000 is negative as a signed int and is refused from the
    // first answer, with abort 0x05040005. Other cases fail only when data arrives: 20 + 100 bytes
    // exceed the 50-byte buffer, and 20 + 20 exceed the 30 announced, which gives 0x05000000. An
    // empty segment that is not the last is refused too, since it brings the transfer no further.
    // Answers that are no matching SDO response get no abort.
    struct Case {
        const char* what;
        std::vector<Message> answers;   // one per request
        bool allocate;
        uint16_t code;
        uint32_t abort;   // the abort sent to the slave (and filed after the packet error), 0 for none
    } cases[] = {
        {"negative complete size", {announce(0x80000000u, bytes(4))}, false, EC_PKTERR_BUFFERSIZE, 0x05040005},
        {"segments beyond the buffer", {announce(40, bytes(20)), piece(0x00, bytes(100)), piece(0x11, bytes(7))},
         false, EC_PKTERR_BUFFERSIZE, 0x05000000},
        {"segments beyond the announced size", {announce(30, bytes(20)), piece(0x00, bytes(20))}, true,
         EC_PKTERR_BUFFERSIZE, 0x05000000},
        {"size no buffer can have", {announce(0x7FFFFFFF, bytes(4))}, true, EC_PKTERR_BUFFERSIZE, 0x05040005},
        {"empty middle segment", {announce(40, bytes(20)), piece(0x00, {})}, false, EC_PKTERR_MBXLENGTH, 0x05000000},
        {"response too short for an SDO", {mbxMessage(ECT_MBXT_COE, {0x00, 0x30, 0x41, 0x00, 0x20})}, false,
         EC_PKTERR_MBXLENGTH, 0},
        {"answer of another index", {sdo(0x43, 0x2001, 0)}, false, EC_PKTERR_UNEXPECTED, 0},
        {"FoE answer", {mbxMessage(ECT_MBXT_FOE, bytes(10))}, false, EC_PKTERR_UNEXPECTED, 0},
    };
    for (const Case& c : cases) {
        // Each request takes the next scripted answer; once they run out the slave stays silent
        // and the master runs into its time-out. The counter lives outside the handler, which
        // holds it by reference.
        size_t next = 0;
        const auto answers = c.answers;
        serve = [&next, answers](const Message&) {
            return next < answers.size() ? std::vector<Message>{answers[next++]} : std::vector<Message>{};
        };
        requests.clear();
        int size = 50;
        int wkc = 0;
        if (c.allocate) {
            // Starts as an invalid pointer that is not null. The call has to replace it even on
            // failure, or the free below would be given an address that was never allocated.
            void* buffer = reinterpret_cast<void*>(1);
            wkc = ect_SDOread_ex(context, 1, 0x2000, 0, false, &size, &buffer, 100000);
            EXPECT_EQ(size, 0) << c.what;
            std::free(buffer);
        } else {
            Message buffer(200, 0xEE);
            wkc = ecx_SDOread(context, 1, 0x2000, 0, false, &size, buffer.data(), 100000);
            for (size_t i = 50; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << c.what;
            EXPECT_LE(size, 50) << c.what;
        }
        EXPECT_EQ(wkc, 0) << c.what;
        const auto filed = errors();
        // With an abort two records are expected, the packet error first and the abort after it;
        // without one only the packet error.
        ASSERT_EQ(filed.size(), c.abort != 0 ? 2u : 1u) << c.what;
        EXPECT_EQ(filed[0].errorType, EC_ERR_TYPE_PACKET_ERROR) << c.what;
        EXPECT_EQ(filed[0].errorCode, c.code) << c.what;
        EXPECT_EQ(abortsSent(requests), c.abort != 0 ? std::vector<uint32_t>{c.abort} : std::vector<uint32_t>{})
            << c.what;
        if (c.abort != 0) {
            EXPECT_EQ(filed[1].errorType, EC_ERR_TYPE_SDO_ERROR) << c.what;
            EXPECT_EQ(static_cast<uint32_t>(filed[1].abortCode), c.abort) << c.what;
        }
    }
}

// Segments that do not continue the transfer as announced end it with an error, and the slave is told
// with an abort, so that neither side keeps a half transfer; nothing is written past what was announced.
TEST_F(Coe, UploadSegmentsThatBreakTheTransferAreAbortedAtTheSlave) {
    // The sizes match a 128-byte mailbox: 112 bytes in the first answer, 119 in a full segment.
    // The seeds differ, so the contents of the segments do too.
    const Message first = bytes(112), second = bytes(119, 50), third = bytes(119, 90);
    // The first segment must have toggle 0 and the second 0x10, so 0x00 twice fails at the second
    // and 0x10 fails at once. Sizes are checked as a running sum: 112 + 119 = 231 is too little
    // for 1000 and too much for 120, while 300 is passed only by the third block, at 350. Command
    // 0x09 leaves 7 - 4 = 3 bytes, so 115 of 400. Too much data also files a packet error; too
    // little files only the abort.
    struct Case {
        const char* what;
        std::vector<Message> answers;   // one per request
        uint32_t abort;
        std::vector<int32_t> types;     // the records filed, oldest first
    } cases[] = {
        {"the first segment repeated (toggle not alternated)",
         {announce(400, first), piece(0x00, second), piece(0x00, second)}, 0x05030000, {EC_ERR_TYPE_SDO_ERROR}},
        {"a segment with the toggle of the next one", {announce(400, first), piece(0x10, second)}, 0x05030000,
         {EC_ERR_TYPE_SDO_ERROR}},
        {"the last segment before the announced size", {announce(1000, first), piece(0x01, second)}, 0x05000000,
         {EC_ERR_TYPE_SDO_ERROR}},
        {"a last segment in a short message before the size", {announce(400, first), piece(0x01 | (4 << 1), bytes(7))},
         0x05000000, {EC_ERR_TYPE_SDO_ERROR}},
        {"segments past the announced size", {announce(300, first), piece(0x00, second), piece(0x11, third)},
         0x05000000, {EC_ERR_TYPE_PACKET_ERROR, EC_ERR_TYPE_SDO_ERROR}},
        {"a last segment past the announced size", {announce(120, first), piece(0x01, second)}, 0x05000000,
         {EC_ERR_TYPE_PACKET_ERROR, EC_ERR_TYPE_SDO_ERROR}},
    };
    for (const Case& c : cases) {
        for (bool allocate : {false, true}) {
            size_t next = 0;
            const auto answers = c.answers;
            serve = [&next, answers](const Message& r) {
                // An abort must not use up a scripted answer, because next is compared with the
                // number of answers below.
                if (r[8] == 0x80) return std::vector<Message>{};   // aborts are not answered
                return next < answers.size() ? std::vector<Message>{answers[next++]} : std::vector<Message>{};
            };
            requests.clear();
            int size = 0;
            int wkc = 0;
            const uint32_t announced = ec_get32(c.answers[0].data() + 12);
            if (allocate) {
                void* buffer = nullptr;
                wkc = ect_SDOread_ex(context, 1, 0x2000, 0, false, &size, &buffer, 100000);
                EXPECT_EQ(size, 0) << c.what;
                std::free(buffer);
            } else {
                Message buffer(2048, 0xEE);
                // The capacity of 1024 is above the largest announced size (1000), so the call
                // cannot fail for lack of room. The other half of the buffer catches writes beyond
                // the capacity.
                size = 1024;
                wkc = ecx_SDOread(context, 1, 0x2000, 0, false, &size, buffer.data(), 100000);
                // Checked from the announced size on, not from the capacity: a segment that goes
                // too far must not be copied even where the buffer still has room for it.
                for (size_t i = announced; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << c.what;
            }
            EXPECT_EQ(wkc, 0) << c.what << (allocate ? ", allocated" : "");
            EXPECT_EQ(next, c.answers.size()) << c.what << ": no request after the fault but the abort";
            EXPECT_EQ(abortsSent(requests), std::vector<uint32_t>{c.abort}) << c.what;
            // The abort is the last message and must name the object being read, as the slave is
            // told which transfer ended.
            EXPECT_EQ(ec_get16(requests.back().data() + 9), 0x2000) << c.what;
            const auto filed = errors();
            std::vector<int32_t> types;
            for (const ec_errort& e : filed) types.push_back(e.errorType);
            EXPECT_EQ(types, c.types) << c.what;
            ASSERT_FALSE(filed.empty());
            EXPECT_EQ(static_cast<uint32_t>(filed.back().abortCode), c.abort) << c.what;
            EXPECT_EQ(filed.back().index, 0x2000) << c.what;
        }
    }
}

// An announced size above what the caller can take is refused at once: no segment is asked for and the
// slave is told. ect_SDOread_ex takes at most EC_SDO_MAXUPLOAD bytes.
TEST_F(Coe, AnnouncedSizeAboveTheLimitIsRefusedAtOnce) {
    struct Case {
        const char* what;
        uint32_t announced;
        bool allocate;
    } cases[] = {
        {"one byte above the limit", EC_SDO_MAXUPLOAD + 1u, true},
        {"16,000,000 bytes", 16000000u, true},
        {"above the caller's buffer", 300, false},
    };
    for (const Case& c : cases) {
        const uint32_t announced = c.announced;
        serve = [announced](const Message& r) {
            // Only the upload request is answered. A master that went on to ask for segments would
            // show up as additional requests in the count below.
            return r[8] == 0x40 ? std::vector<Message>{announce(announced, bytes(112))} : std::vector<Message>{};
        };
        requests.clear();
        int size = 0;
        int wkc = 0;
        if (c.allocate) {
            // Begins as a value other than null, so the check below proves that a refused upload
            // sets the caller's pointer to null.
            void* buffer = reinterpret_cast<void*>(1);
            wkc = ect_SDOread_ex(context, 1, 0x2000, 0, false, &size, &buffer, 1000000);
            EXPECT_EQ(buffer, nullptr) << c.what;
            EXPECT_EQ(size, 0) << c.what;
        } else {
            Message buffer(256);
            // The announced 300 bytes are measured against this stated capacity of 200, not
            // against the 256 bytes the buffer really has.
            size = 200;
            wkc = ecx_SDOread(context, 1, 0x2000, 0, false, &size, buffer.data(), 1000000);
        }
        EXPECT_EQ(wkc, 0) << c.what;
        ASSERT_EQ(requests.size(), 2u) << c.what << ": the request and the abort";
        EXPECT_EQ(abortsSent(requests), std::vector<uint32_t>{0x05040005}) << c.what;
        const auto filed = errors();
        ASSERT_EQ(filed.size(), 2u) << c.what;
        EXPECT_EQ(filed[0].errorType, EC_ERR_TYPE_PACKET_ERROR) << c.what;
        EXPECT_EQ(filed[0].errorCode, EC_PKTERR_BUFFERSIZE) << c.what;
        EXPECT_EQ(filed[1].errorType, EC_ERR_TYPE_SDO_ERROR) << c.what;
        EXPECT_EQ(filed[1].abortCode, 0x05040005) << c.what;
    }
}

// A slave that answers every segment just within the exchange time-out cannot stretch an upload without
// end: the whole transfer may take the time-out twice plus once for every eight segments its size needs,
// then the slave gets abort 0x05040000. A slave that keeps within that pace is read in full.
TEST_F(Coe, SlowSegmentsEndWithinTheTransferBound) {
    const int timeout = 1000000;
    const size_t value = 20000;   // 112 in the first answer, 167 segments of 119 bytes
    // Adding 118 rounds the division up: (20000 - 112 + 118) / 119 = 168, where the last segment
    // carries only 15 bytes.
    const uint64_t segments = (value - 112 + 118) / 119;
    // With 168 segments this is 1,000,000 * (2 + 21) = 23,000,000. At 50,000 per segment the
    // upload needs about 8,400,000 and completes; at 900,000 it passes the bound after about 26
    // segments, though no single exchange times out.
    const uint64_t bound = static_cast<uint64_t>(timeout) * (2 + segments / 8);
    server.objects[{0x2000, 0}] = bytes(value);
    struct Case {
        const char* what;
        uint64_t perSegment;
        bool completes;
    } cases[] = {
        {"a slave that keeps the pace", 50000, true},
        {"a slave just within the exchange time-out", 900000, false},
    };
    for (const Case& c : cases) {
        const uint64_t delay = c.perSegment;
        int segmentRequests = 0;
        serve = [&, delay](const Message& r) {
            if ((r[8] & 0xE0) == 0x60) {
                ++segmentRequests;
                // Moves the virtual clock while the request is being served, so the slave seems
                // slow without the test really waiting.
                FakeHost::instance().advance(delay);
            }
            return server(r);
        };
        requests.clear();
        const uint64_t start = FakeHost::instance().now();
        void* buffer = nullptr;
        int size = 0;
        const int wkc = ect_SDOread_ex(context, 1, 0x2000, 0, false, &size, &buffer, timeout);
        const uint64_t elapsed = FakeHost::instance().now() - start;
        std::free(buffer);
        if (c.completes) {
            EXPECT_GT(wkc, 0) << c.what;
            EXPECT_EQ(size, static_cast<int>(value)) << c.what;
            EXPECT_TRUE(abortsSent(requests).empty()) << c.what;
            EXPECT_TRUE(errors().empty()) << c.what;
            continue;
        }
        EXPECT_EQ(wkc, 0) << c.what;
        EXPECT_LT(static_cast<uint64_t>(segmentRequests), segments) << c.what;
        EXPECT_GE(elapsed, bound) << c.what;
        // The transfer may overrun its bound, but by less than one exchange time-out, since the
        // exchange running at that moment is the last.
        EXPECT_LT(elapsed, bound + static_cast<uint64_t>(timeout)) << c.what;
        EXPECT_EQ(abortsSent(requests), std::vector<uint32_t>{0x05040000}) << c.what;
        const auto filed = errors();
        ASSERT_EQ(filed.size(), 1u) << c.what;
        EXPECT_EQ(filed[0].errorType, EC_ERR_TYPE_SDO_ERROR) << c.what;
        EXPECT_EQ(filed[0].abortCode, 0x05040000) << c.what;
    }
}

// Checks which form a download takes and the exact length of each message. Five bytes need 10 + 5
// = 15. For 113 bytes the first message is full (122) and the last byte goes in a segment padded
// to 7: length 10, command 1 | (6 << 1) = 0x0D. Nine bytes left over need no padding: length 12,
// command 0x01. Complete access uses the normal form even for four bytes.
TEST_F(Coe, DownloadsChooseExpeditedNormalOrSegments) {
    const int firstRoom = 128 - 16;
    struct Case {
        const char* what;
        int size;
        bool ca;
        std::vector<uint8_t> commands;
        std::vector<uint16_t> lengths;
    } cases[] = {
        {"three bytes expedited", 3, false, {0x27}, {10}},
        {"five bytes normal", 5, false, {0x21}, {15}},
        {"exactly the first message", firstRoom, false, {0x21}, {128 - 6}},
        {"one byte more: a short last segment", firstRoom + 1, false, {0x21, 0x0D}, {122, 10}},
        {"two full segments and a last one", firstRoom + 119 * 2 + 9, false, {0x21, 0x00, 0x10, 0x01}, {122, 122, 122, 12}},
        {"complete access", 4, true, {0x31}, {14}},
    };
    for (const Case& c : cases) {
        requests.clear();
        // Removes the value stored by the case before, so a download that stores nothing cannot
        // pass with old data.
        server.objects.clear();
        const Message value = bytes(static_cast<size_t>(c.size), 9);
        EXPECT_GT(ecx_SDOwrite(context, 1, 0x3000, 2, c.ca, c.size, value.data(), 1000000), 0) << c.what;
        EXPECT_EQ(commands(), c.commands) << c.what;
        std::vector<uint16_t> lengths;
        for (const Message& r : requests) lengths.push_back(ec_get16(r.data()));
        EXPECT_EQ(lengths, c.lengths) << c.what;
        // Complete access is sent with sub-index 1 although the caller passes 2, so the server
        // files the value under 1.
        const std::pair<uint16_t, uint8_t> key{0x3000, static_cast<uint8_t>(c.ca ? 1 : 2)};
        EXPECT_EQ(server.objects[key], value) << c.what;
        // Only a normal download carries the complete size at byte 12; in an expedited one those
        // bytes are the data.
        if (!c.ca && c.size > 4) {
            EXPECT_EQ(ec_get32(requests[0].data() + 12), static_cast<uint32_t>(c.size)) << c.what;
        }
    }
    EXPECT_TRUE(errors().empty());
}

// A segmented download ends at the first segment that fails; later segments are never sent, so the
// slave cannot store data with a gap.
TEST_F(Coe, SegmentedDownloadStopsAtTheFirstFailedSegment) {
    // 500 bytes need the first request (112) and four segments (three of 119 and one of 31), so a
    // transfer that ends at the second segment leaves data unsent.
    const Message value = bytes(500);
    struct Case {
        const char* what;
        bool abortSecond;   // else the write mailbox stays full from the second segment on
        int result;
        int32_t type;
    } cases[] = {
        {"aborted segment", true, 0, EC_ERR_TYPE_SDO_ERROR},
        {"segment that cannot be sent", false, 0, 0},
    };
    for (const Case& c : cases) {
        requests.clear();
        // Byte 0x0805 is the status of sync manager 0, the slave's write mailbox, and bit 3 (0x08)
        // says it is full. It is cleared so that each case begins with an empty mailbox.
        segment->slave(1).memory[0x0805] = 0;
        serve = [&](const Message& r) -> std::vector<Message> {
            const size_t n = requests.size();
            // The third message is the second segment. One case answers it with an abort; the
            // other confirms it but marks the mailbox full, so the third segment can never be
            // written.
            if (n == 3) {
                if (c.abortSecond) return {abortOf(0x3000, 1, 0x08000020)};
                segment->slave(1).memory[0x0805] = 0x08;   // the slave never empties its write mailbox
            }
            return server(r);
        };
        EXPECT_EQ(ecx_SDOwrite(context, 1, 0x3000, 1, false, static_cast<int>(value.size()), value.data(), 100000),
                  c.result)
            << c.what;
        EXPECT_EQ(requests.size(), 3u) << c.what;   // the request and two segments, nothing after
        const auto filed = errors();
        if (c.type != 0) {
            ASSERT_EQ(filed.size(), 1u) << c.what;
            EXPECT_EQ(filed[0].errorType, c.type) << c.what;
            EXPECT_EQ(filed[0].abortCode, 0x08000020) << c.what;
        }
    }
}

// A download segment confirmed with another toggle bit than the one sent is not taken as confirmed:
// the transfer ends with abort 0x05030000 to the slave, and no further segment is sent.
TEST_F(Coe, DownloadSegmentConfirmedWithTheWrongToggleIsAborted) {
    const Message value = bytes(500);
    // Both toggle values are covered: the first segment is confirmed with 0x30 instead of 0x20,
    // the second with 0x20 instead of 0x30.
    for (int wrongAt : {1, 2}) {
        requests.clear();
        int confirmed = 0;
        serve = [&](const Message& r) -> std::vector<Message> {
            if (r[8] == 0x80) return {};
            auto answer = server(r);
            // The counter moves only for download segments, as the left condition is tested first.
            // Only the toggle bit of the answer is flipped; the server itself has taken the
            // segment.
            if ((r[8] & 0xE0) == 0x00 && ++confirmed == wrongAt) answer[0][8] ^= 0x10;
            return answer;
        };
        EXPECT_EQ(ecx_SDOwrite(context, 1, 0x3000, 1, false, static_cast<int>(value.size()), value.data(), 100000), 0)
            << wrongAt;
        EXPECT_EQ(abortsSent(requests), std::vector<uint32_t>{0x05030000}) << wrongAt;
        EXPECT_EQ(requests.size(), static_cast<size_t>(1 + wrongAt + 1)) << wrongAt << ": request, segments, abort";
        const auto filed = errors();
        ASSERT_EQ(filed.size(), 1u) << wrongAt;
        EXPECT_EQ(filed[0].errorType, EC_ERR_TYPE_SDO_ERROR) << wrongAt;
        EXPECT_EQ(filed[0].abortCode, 0x05030000) << wrongAt;
        EXPECT_EQ(filed[0].index, 0x3000) << wrongAt;
    }
}

TEST_F(Coe, EmergencyWhileWaitingIsFiledAndTheAnswerStillComes) {
    server.objects[{0x2000, 0}] = {0x34, 0x12};
    serve = [this](const Message& r) {
        // CoE header 0x1000 marks an emergency. Its error code 0x8210 follows with the low byte
        // first, then the error register and five data bytes. It is queued before the SDO answer,
        // so the master meets it while waiting and has to read on.
        std::vector<Message> out = {mbxMessage(ECT_MBXT_COE, {0x00, 0x10, 0x10, 0x82, 0x01, 0, 0, 0, 0, 0})};
        for (Message& m : server(r)) out.push_back(m);
        return out;
    };
    uint16_t value = 0;
    int size = sizeof value;
    EXPECT_GT(ecx_SDOread(context, 1, 0x2000, 0, false, &size, &value, 1000000), 0);
    EXPECT_EQ(value, 0x1234);
    const auto filed = errors();
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].errorType, EC_ERR_TYPE_EMERGENCY);
    EXPECT_EQ(filed[0].errorCode, 0x8210);
}

// An SDO request takes 16 bytes, so a write mailbox of 0 or 12 cannot hold one, and one above
// EC_MAXMBX is refused as well. Uploads fail too, because their request goes through the same
// mailbox.
TEST_F(Coe, SlavesWithoutRoomForAnSdoGetNoMessage) {
    uint8_t data[8] = {};
    for (uint16_t length : {0, 12, EC_MAXMBX + 1}) {
        setMailbox(length, 128);
        requests.clear();
        EXPECT_EQ(ecx_SDOwrite(context, 1, 0x3000, 0, false, 8, data, 10000), 0) << length;
        int size = sizeof data;
        EXPECT_EQ(ecx_SDOread(context, 1, 0x3000, 0, false, &size, data, 10000), 0) << length;
        EXPECT_TRUE(requests.empty()) << length;
    }
}

// PDO messages have no command, index or sub-index: data starts at byte 8, right after the CoE
// header, so 6 bytes give length 8. The header holds the service in its top four bits and the low
// nine bits of the PDO number, which are 0 for both 0x1600 and 0x1A00.
TEST_F(Coe, PdoOverTheMailbox) {
    const Message data = bytes(6);
    EXPECT_GT(ecx_RxPDO(context, 1, 0x1600, static_cast<int>(data.size()), data.data()), 0);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(ec_get16(requests[0].data()), 8);
    EXPECT_EQ(ec_get16(requests[0].data() + 6), 0x5000 | (0x1600 & 0x1FF));
    EXPECT_EQ(Message(requests[0].begin() + 8, requests[0].end()), data);

    serve = [](const Message& r) {
        Message body;
        append16(body, static_cast<uint16_t>(0x4000 | (ec_get16(r.data() + 6) & 0x1FF)));
        for (uint8_t b : bytes(10)) body.push_back(b);
        return std::vector<Message>{mbxMessage(ECT_MBXT_COE, body)};
    };
    uint8_t buffer[16] = {};
    int size = sizeof buffer;
    EXPECT_GT(ecx_TxPDO(context, 1, 0x1A00, &size, buffer, 100000), 0);
    EXPECT_EQ(ec_get16(requests.back().data() + 6), 0x6000 | (0x1A00 & 0x1FF));
    EXPECT_EQ(Message(buffer, buffer + size), bytes(10));
    // The same 10-byte answer no longer fits, so the call must fail with a packet error and not
    // return the first four bytes as a success.
    size = 4;
    EXPECT_EQ(ecx_TxPDO(context, 1, 0x1A00, &size, buffer, 100000), 0);
    const auto filed = errors();
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].errorCode, EC_PKTERR_BUFFERSIZE);
}

// The slave's sync-manager types and PDO assignments, read entry by entry and by complete access.
TEST_F(Coe, PdoAssignmentSizesTheSyncManagers) {
    // Registers a PDO mapping for both ways of reading: one object per sub-index, and one image
    // for complete access. The low byte of an entry is its length in bits, so 0x60400010 stands
    // for 16. In the image the count in sub-index 0 is followed by a filler byte.
    auto addPdo = [this](uint16_t pdo, std::vector<uint32_t> entries) {
        server.objects[{pdo, 0}] = {static_cast<uint8_t>(entries.size())};
        Message image = {static_cast<uint8_t>(entries.size()), 0};
        for (size_t i = 0; i < entries.size(); ++i) {
            Message e;
            append32(e, entries[i]);
            server.objects[{pdo, static_cast<uint8_t>(i + 1)}] = e;
            append32(image, entries[i]);
        }
        server.complete[pdo] = image;
    };
    auto assign = [this](uint16_t object, std::vector<uint16_t> pdos) {
        server.objects[{object, 0}] = {static_cast<uint8_t>(pdos.size())};
        Message image = {static_cast<uint8_t>(pdos.size()), 0};
        for (size_t i = 0; i < pdos.size(); ++i) {
            Message e;
            append16(e, pdos[i]);
            server.objects[{object, static_cast<uint8_t>(i + 1)}] = e;
            append16(image, pdos[i]);
        }
        server.complete[object] = image;
    };
    addPdo(0x1600, {0x60400010, 0x607A0020});           // 48 bits out
    addPdo(0x1A00, {0x60410010, 0x60640020, 0x60FD0020}); // 80 bits in
    addPdo(0x1A01, {0x200000FF});                        // 255 bits
    assign(0x1C12, {0x1600});
    // The empty entry between the two PDOs must be passed over without ending the list: the input
    // total still has to include the 255 bits of the PDO after it.
    assign(0x1C13, {0x1A00, 0x0000, 0x1A01});
    // Some lists give each sync manager type one lower than expected. The readers must recognise
    // this and raise them, so each case ends with type 3 for sync manager 2 and type 4 for sync
    // manager 3.
    struct Case {
        const char* what;
        std::vector<uint8_t> types;
        bool ca;
    } cases[] = {
        {"types as they should be", {1, 2, 3, 4}, false},
        {"types one too low", {0, 1, 2, 3}, false},
        {"complete access", {1, 2, 3, 4}, true},
        {"complete access, one too low", {0, 1, 2, 3}, true},
    };
    for (const Case& c : cases) {
        server.objects[{0x1C00, 0}] = {static_cast<uint8_t>(c.types.size())};
        Message image = {static_cast<uint8_t>(c.types.size()), 0};
        for (size_t i = 0; i < c.types.size(); ++i) {
            server.objects[{0x1C00, static_cast<uint8_t>(i + 1)}] = {c.types[i]};
            image.push_back(c.types[i]);
        }
        server.complete[0x1C00] = image;
        // Clears the lengths left by the case before, which would otherwise satisfy the checks
        // even if nothing was written.
        std::memset(context->slaves[1].sm, 0, sizeof context->slaves[1].sm);
        uint32_t out = 0, in = 0;
        const int found = c.ca ? ecx_readPDOmapCA(context, 1, 0, &out, &in) : ecx_readPDOmap(context, 1, &out, &in);
        EXPECT_EQ(found, 1) << c.what;
        EXPECT_EQ(out, 48u) << c.what;
        EXPECT_EQ(in, 80u + 255u) << c.what;
        EXPECT_EQ(context->slaves[1].smType[2], 3) << c.what;
        EXPECT_EQ(context->slaves[1].smType[3], 4) << c.what;
        EXPECT_EQ(context->slaves[1].sm[2].length, 6) << c.what;
        // Lengths are whole bytes, rounded up: 80 + 255 = 335 bits need 42 bytes. The 48 output
        // bits fill exactly 6.
        EXPECT_EQ(context->slaves[1].sm[3].length, (80 + 255 + 7) / 8) << c.what;
        EXPECT_TRUE(errors().empty()) << c.what;
    }
}

TEST_F(Coe, CompleteAccessListsThatClaimMoreThanArrived) {
    server.complete[0x1C00] = {12, 0, 1, 2, 3, 4};   // twelve sync managers, four types sent
    uint32_t out = 0, in = 0;
    // The count must be checked before the types behind it are used. A refused list makes the
    // whole call return 0, so no sizes count as found.
    EXPECT_EQ(ecx_readPDOmapCA(context, 1, 0, &out, &in), 0);
    const auto filed = errors();
    ASSERT_FALSE(filed.empty());
    EXPECT_EQ(filed[0].errorCode, EC_PKTERR_TOOMANYSM);
}

// SDO information: a scripted slave that lists `objects` indexes in fragments of its mailbox's size.
class SdoInfo : public MailboxFixture {
protected:
    void SetUp() override {
        openMailbox();
        serve = [this](const Message& r) { return answer(r); };
    }
    // Builds an SDO information message with CoE header 0x8000. The opcode is at byte 8, where bit
    // 7 means that more fragments follow, the number of fragments left at byte 10, and the data
    // starts at 12.
    static Message info(uint8_t opcode, uint16_t fragmentsLeft, const Message& data) {
        Message body = {0x00, 0x80, opcode, 0};
        append16(body, fragmentsLeft);
        body.insert(body.end(), data.begin(), data.end());
        return mbxMessage(ECT_MBXT_COE, body);
    }
    // Serves three requests, each answered with the next opcode: 1 lists the objects, 3 describes
    // an object and 5 describes an entry. Errors come back as opcode 7 with an abort code as data.
    // Other opcodes get no answer.
    std::vector<Message> answer(const Message& r) {
        const uint8_t opcode = r[8];
        const uint16_t index = ec_get16(r.data() + 12);
        if (opcode == 1) {
            std::vector<Message> fragments;
            // After 12 bytes of headers a 128-byte mailbox holds 58 words. The first fragment
            // spends one on the list type and carries 57 indexes, so 100 objects take two
            // fragments: 57 and 43.
            const size_t perFragment = (128 - 12) / 2;
            size_t sent = 0;
            std::vector<Message> bodies;
            // The second condition makes an empty list still produce one fragment, so the request
            // is answered even with no objects.
            while (sent < objects || bodies.empty()) {
                Message data;
                if (bodies.empty()) append16(data, 1);
                const size_t room = bodies.empty() ? perFragment - 1 : perFragment;
                for (size_t i = 0; i < room && sent < objects; ++i, ++sent) append16(data, static_cast<uint16_t>(0x1000 + sent));
                bodies.push_back(data);
            }
            for (size_t i = 0; i < bodies.size(); ++i)
                fragments.push_back(info(i + 1 < bodies.size() ? 0x82 : 0x02, static_cast<uint16_t>(bodies.size() - 1 - i), bodies[i]));
            return fragments;
        }
        if (opcode == 3) {
            // This index stands for an object the slave does not know, and 0x1001 below for one
            // without a name.
            if (index == 0x9999) {
                Message code;
                append32(code, 0x06020000);
                return {info(7, 0, code)};
            }
            Message data;
            append16(data, index);
            append16(data, 0x0007);   // UNSIGNED32
            data.push_back(3);        // highest sub-index
            data.push_back(9);        // record
            const std::string name = index == 0x1001 ? "" : "A name longer than forty characters, cut to forty";
            data.insert(data.end(), name.begin(), name.end());
            return {info(4, 0, data)};
        }
        if (opcode == 5) {
            const uint8_t sub = r[14];
            // Abort code 0x06090011 with its low byte first. Only sub-index 2 fails, so a test can
            // see whether the entries after it are still read.
            if (sub == 2) return {info(7, 0, {0x11, 0x00, 0x09, 0x06})};
            Message data;
            append16(data, index);
            data.push_back(sub);
            data.push_back(7);
            append16(data, 0x0005);
            append16(data, 8);
            append16(data, 0x0007);
            const std::string name = "Entry";
            data.insert(data.end(), name.begin(), name.end());
            return {info(6, 0, data)};
        }
        return {};
    }
    size_t objects = 100;
};

// Reads one list that fits and one that is longer than EC_MAXODLIST. The longer one still returns
// success, with the indexes that fit and one error record to tell the caller that it was cut.
TEST_F(SdoInfo, ListsObjectsOverFragmentsAndCutsAtTheListsEnd) {
    auto list = std::make_unique<ec_od_list>();
    for (size_t count : {size_t{100}, size_t{1100}}) {
        objects = count;
        EXPECT_GT(ecx_readODlist(context, 1, list.get()), 0) << count;
        const size_t kept = std::min<size_t>(count, EC_MAXODLIST);
        ASSERT_EQ(list->entries, kept) << count;
        for (size_t i = 0; i < kept; ++i) ASSERT_EQ(list->index[i], 0x1000 + i) << count;
        const auto filed = errors();
        if (count > EC_MAXODLIST) {
            ASSERT_EQ(filed.size(), 1u);
            EXPECT_EQ(filed[0].errorType, EC_ERR_TYPE_SDOINFO_ERROR);
            EXPECT_EQ(filed[0].abortCode, 0x0F000000);
        } else {
            EXPECT_TRUE(filed.empty());
        }
    }
    // Length 8 is the CoE header (2), the opcode fields (4) and the list type (2).
    EXPECT_EQ(ec_get16(requests[0].data()), 8);
    EXPECT_EQ(ec_get16(requests[0].data() + 6), 0x8000);
    EXPECT_EQ(requests[0][8], 1);
}

TEST_F(SdoInfo, DescriptionsEntriesAndErrors) {
    auto list = std::make_unique<ec_od_list>();
    auto entries = std::make_unique<ec_oe_list>();
    // The list is filled by hand, so the descriptions are tested without reading the object list
    // first. The number passed to the calls is a position in this list, not an object index.
    list->slave = 1;
    list->entries = 3;
    list->index[0] = 0x1000;
    list->index[1] = 0x1001;
    list->index[2] = 0x9999;
    EXPECT_GT(ecx_readODdescription(context, 0, list.get()), 0);
    EXPECT_EQ(list->dataType[0], 7);
    EXPECT_EQ(list->maxSub[0], 3);
    EXPECT_EQ(list->objectCode[0], 9);
    EXPECT_STREQ(list->name[0], std::string("A name longer than forty characters, cut to forty").substr(0, 40).c_str());
    EXPECT_GT(ecx_readODdescription(context, 1, list.get()), 0);
    EXPECT_STREQ(list->name[1], "");
    EXPECT_EQ(ecx_readODdescription(context, 2, list.get()), 0);
    auto filed = errors();
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].errorType, EC_ERR_TYPE_SDOINFO_ERROR);
    EXPECT_EQ(filed[0].index, 0x9999);
    EXPECT_EQ(filed[0].time.sec, 0u);

    // Sub-indexes 0 to 3 are asked for; sub-index 2 answers an error.
    requests.clear();
    // The range of sub-indexes comes from maxSub, which the description read above has set to 3.
    // Reading entries before the description would have no such limit to go by.
    EXPECT_GT(ecx_readOE(context, 0, list.get(), entries.get()), 0);
    ASSERT_EQ(requests.size(), 4u);
    for (uint8_t sub = 0; sub < 4; ++sub) {
        EXPECT_EQ(requests[sub][14], sub);
        EXPECT_EQ(requests[sub][15], 7);
    }
    // Three of the four entries were read. Each is stored under its own sub-index and not packed
    // together, so sub-index 3 is found at position 3 although 2 is missing.
    EXPECT_EQ(entries->entries, 3);
    EXPECT_EQ(entries->bitLength[3], 8);
    EXPECT_EQ(entries->objectAccess[3], 7);
    EXPECT_STREQ(entries->name[3], "Entry");
    filed = errors();
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].subIndex, 2);
    EXPECT_EQ(filed[0].abortCode, 0x06090011);
}

TEST_F(SdoInfo, ShortOrForeignAnswersArePacketErrors) {
    auto list = std::make_unique<ec_od_list>();
    list->slave = 1;
    list->entries = 1;
    list->index[0] = 0x1000;
    // The first answer has 3 data bytes where index, data type, highest sub-index and object code
    // need 6. The second names the right object, 0x1000, but is an SDO response and not SDO
    // information.
    struct Case {
        const char* what;
        Message answer;
        uint16_t code;
    } cases[] = {
        {"description shorter than its fields", info(4, 0, {0x00, 0x10, 0x07}), EC_PKTERR_MBXLENGTH},
        {"SDO response instead", mbxMessage(ECT_MBXT_COE, {0x00, 0x30, 0x43, 0, 0x10, 0, 1, 2, 3, 4}), EC_PKTERR_UNEXPECTED},
    };
    for (const Case& c : cases) {
        const Message answer = c.answer;
        serve = [answer](const Message&) { return std::vector<Message>{answer}; };
        EXPECT_EQ(ecx_readODdescription(context, 0, list.get()), 0) << c.what;
        const auto filed = errors();
        ASSERT_EQ(filed.size(), 1u) << c.what;
        EXPECT_EQ(filed[0].errorCode, c.code) << c.what;
    }
}

// A segmented transfer that the end of the process catches with an exchange in flight answers its failure
// at once: no segment goes out after the end, and a download the slave never saw the end of is not
// reported as written (virtual time).
TEST_F(Coe, TheEndOfTheProcessStopsASegmentedTransferAtItsNextSegment) {
    // After the first 112 bytes, 4000 bytes need 33 more segments, so the fifth request lies well
    // inside the transfer in both directions.
    const Message value = bytes(4000, 3);
    server.objects[{0x2000, 1}] = value;
    struct Case {
        const char* what;
        std::function<int()> transfer;
    };
    Message got(value.size(), 0);
    const Case cases[] = {
        {"download", [&] { return ecx_SDOwrite(context, 1, 0x3000, 1, false, static_cast<int>(value.size()), value.data(), 1000000); }},
        {"upload", [&] {
             int size = static_cast<int>(got.size());
             return ecx_SDOread(context, 1, 0x2000, 1, false, &size, got.data(), 1000000);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        crv::test::ProcessEndGuard end;
        requests.clear();
        uint64_t endedAt = 0;
        serve = [&](const Message& r) {
            std::vector<Message> answer = server(r);
            // The fifth request is the fourth segment. Its answer is still delivered, so the
            // transfer has to notice the end by itself before it sends the next one.
            if (requests.size() == 5) {   // the end begins while the slave answers the fifth request
                end.begin();
                endedAt = FakeHost::instance().now();
            }
            return answer;
        };
        EXPECT_LE(c.transfer(), 0);
        // Proves that the transfer got as far as the fifth request; without it the checks below
        // could pass on a transfer that failed early.
        ASSERT_NE(endedAt, 0u);
        EXPECT_EQ(requests.size(), 5u) << "nothing after the end";
        // The failure has to come within 50,000 of virtual time, far below the exchange time-out
        // of 1,000,000, so it cannot be the result of waiting for an answer.
        EXPECT_LE(FakeHost::instance().now() - endedAt, 50000u);
        // The server stores a segmented value only with its last segment, so an object here would
        // mean that the download had run to its end.
        EXPECT_EQ(server.objects.count({0x3000, 1}), 0u);
    }
}

}  // namespace
