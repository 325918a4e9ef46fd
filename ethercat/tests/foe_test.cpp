// FoE against a file server of our own (packets as large as the slave's mailboxes allow, acknowledges,
// busy and error answers) and scripted answers that do not fit.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "ethercat/src/master/foe.hpp"
#include "ethercat/src/master/mailbox_protocols.hpp"
#include "common/tests/process_end_guard.hpp"
#include "ethercat/tests/support/mailbox_fixture.hpp"

using namespace ecat_test;

namespace {

// The body is opcode, a zero byte, the 32-bit value and the data; with the 6-byte mailbox header
// in front, the opcode lands at offset 6, the value at 8 and the data at 12. Hence the "- 12"
// wherever a packet's capacity is worked out. The value is a password, a packet number or an error
// code, depending on the opcode.
Message foe(uint8_t opcode, uint32_t value, const Message& data = {}) {
    Message body = {opcode, 0};
    append32(body, value);
    body.insert(body.end(), data.begin(), data.end());
    return mbxMessage(ECT_MBXT_FOE, body);
}

// The pattern repeats only every 256 bytes, so a swapped or doubled packet of 52 or 116 bytes
// shows up when files are compared.
Message bytes(size_t n) {
    Message m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 13 + 5);
    return m;
}

// A slave's file server: it sends packets of its send mailbox's size (the master's read mailbox) and
// takes packets of any size; `busyFor` lists the packet numbers it answers busy to once.
struct FileServer {
    std::map<std::string, Message> files;
    // Must equal the read mailbox that the fixture opens, since packet() derives both the packet
    // size and the file offsets from it.
    size_t sendMailbox = 128;
    std::string name;
    // Kept between calls because an acknowledge carries only a packet number, not the file's name.
    Message reading;
    Message writing;
    // Number 0 stands for the write request itself. An entry is erased when it is used, so the
    // resend goes through.
    std::set<uint32_t> busyFor;
    std::vector<uint32_t> dataPackets;   // packet numbers received, resends included
    std::vector<size_t> dataSizes;

    // Packets count from 1. With 116 bytes each, packet 3 of a 232-byte file starts at 232 and
    // comes out empty. The start must not lie beyond the file's end, as the iterators are formed
    // from it; the check on acknowledges in operator() sees to that.
    Message packet(uint32_t number) {
        const size_t full = sendMailbox - 12;
        const size_t start = (number - 1) * full;
        const size_t n = start >= reading.size() ? 0 : std::min(full, reading.size() - start);
        return foe(3, number, Message(reading.begin() + static_cast<long>(start), reading.begin() + static_cast<long>(start + n)));
    }
    // Answers one request by its opcode: 1 read, 2 write, 3 data, 4 acknowledge; its own answers
    // add 5 for an error and 6 for busy. An empty vector means that the slave stays silent.
    std::vector<Message> operator()(const Message& r) {
        const size_t length = ec_get16(r.data());
        const uint8_t opcode = r[6];
        const uint32_t value = ec_get32(r.data() + 8);
        // The length field counts what follows the 6-byte mailbox header, so the data ends at 6 +
        // length, whatever the size of the message.
        const Message data(r.begin() + 12, r.begin() + static_cast<long>(6 + length));
        if (opcode == 1) {
            name.assign(data.begin(), data.end());
            if (!files.count(name)) return {foe(5, 0x8001)};
            reading = files[name];
            return {packet(1)};
        }
        if (opcode == 4) {
            const size_t full = sendMailbox - 12;
            // A short packet ends the file: for 115 bytes, acknowledge 1 gives 116 > 115 and
            // silence. For exactly 116 bytes the comparison is false, so an empty packet 2
            // follows, and acknowledge 2 ends it.
            if (value * full > reading.size()) return {};   // the last packet was acknowledged
            return {packet(value + 1)};
        }
        if (opcode == 2) {
            name.assign(data.begin(), data.end());
            if (busyFor.erase(0)) return {foe(6, 0)};
            if (name == "missing") return {foe(5, 0x8001)};
            if (name == "refused") return {foe(5, 0x8002)};
            // Without this, a second write through the same server would be appended to the first.
            writing.clear();
            return {foe(4, 0)};
        }
        if (opcode == 3) {
            dataPackets.push_back(value);
            dataSizes.push_back(data.size());
            // Comes after the packet is recorded but before its data is stored: a resend is
            // counted, yet its bytes enter the file once.
            if (busyFor.erase(value)) return {foe(6, value)};
            writing.insert(writing.end(), data.begin(), data.end());
            // Stored after each packet, so a write that is cut short leaves the part received so
            // far. A write without data packets leaves the entry as it was.
            files[name] = writing;
            return {foe(4, value)};
        }
        return {};
    }
};

class Foe : public MailboxFixture {
protected:
    void SetUp() override {
        openMailbox(64, 128);   // the packets each way differ in size
        // Goes through the member, so a test can change the server's files or busy list after
        // this; a test that needs fixed answers replaces serve.
        serve = [this](const Message& r) { return server(r); };
    }
    FileServer server;
};

TEST_F(Foe, ReadsTakeMoreWhileThePacketsFillTheReadMailbox) {
    const size_t full = 128 - 12;
    for (size_t size : {size_t{0}, full - 1, full, 2 * full + 5}) {
        server.files["out.cmd"] = bytes(size);
        requests.clear();
        Message buffer(4096, 0);
        // Holds the buffer's capacity on the way in and the number of bytes read on the way out.
        int got = static_cast<int>(buffer.size());
        EXPECT_GT(ecx_FOEread(context, 1, "out.cmd", 0, &got, buffer.data(), 1000000), 0) << size;
        ASSERT_EQ(got, static_cast<int>(size));
        EXPECT_EQ(Message(buffer.begin(), buffer.begin() + got), bytes(size));
        // The request, then one acknowledge per packet; a file of whole packets ends with an empty one.
        const size_t packets = size / full + 1;
        // Sizes 0, 115, 116 and 237 take 1, 1, 2 and 3 packets, hence 2, 2, 3 and 4 requests.
        ASSERT_EQ(requests.size(), 1 + packets) << size;
        EXPECT_EQ(requests[0][6], 1);
        for (size_t i = 1; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i][6], 4);
            EXPECT_EQ(ec_get32(requests[i].data() + 8), i);
        }
    }
}

TEST_F(Foe, ReadFailures) {
    server.files["big"] = bytes(300);
    // Larger than the 200 bytes declared to the master, so that a write past the declared end
    // lands on filler that can be checked.
    Message buffer(400, 0xEE);
    int got = 200;
    EXPECT_EQ(ecx_FOEread(context, 1, "big", 0, &got, buffer.data(), 1000000), -EC_ERR_TYPE_FOE_BUF2SMALL);
    EXPECT_EQ(got, 116);   // the first packet; the second would not have fitted
    for (size_t i = 200; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE);

    struct Case {
        const char* what;
        Message answer;
        // A first packet numbered 2 gives the same code as a buffer that is too small, so the code
        // alone does not tell these two apart.
        int result;
    } cases[] = {
        {"error answer", foe(5, 0x8001), -EC_ERR_TYPE_FOE_ERROR},
        {"packet out of sequence", foe(3, 2, bytes(4)), -EC_ERR_TYPE_FOE_BUF2SMALL},
        {"acknowledge instead of data", foe(4, 1), -EC_ERR_TYPE_PACKET_ERROR},
        {"CoE instead of FoE", mbxMessage(ECT_MBXT_COE, {0x00, 0x30, 0x43, 0, 0x10, 0, 1, 2, 3, 4}), -EC_ERR_TYPE_PACKET_ERROR},
        {"FoE message too short for its header", mbxMessage(ECT_MBXT_FOE, {3, 0, 1}), -EC_ERR_TYPE_PACKET_ERROR},
    };
    for (const Case& c : cases) {
        const Message answer = c.answer;
        serve = [answer](const Message&) { return std::vector<Message>{answer}; };
        // The call before has overwritten it, so the capacity is set again for each case.
        got = 200;
        EXPECT_EQ(ecx_FOEread(context, 1, "x", 0, &got, buffer.data(), 100000), c.result) << c.what;
        EXPECT_EQ(got, 0) << c.what;
    }
}

// A packet shorter than 52 bytes marks the end, so 104 bytes go as 52, 52 and 0, while 53 go as 52
// and 1. An empty file sends no data packet at all.
TEST_F(Foe, WritesInFullPacketsEndWithAShortOrEmptyOne) {
    const size_t m = 64 - 12;
    struct Case {
        size_t size;
        std::vector<size_t> packets;
    } cases[] = {
        {2 * m, {m, m, 0}},
        {m - 1, {m - 1}},
        {m + 1, {m, 1}},
        {0, {}},
    };
    for (const Case& c : cases) {
        server.dataSizes.clear();
        const Message file = bytes(c.size);
        EXPECT_GT(ecx_FOEwrite(context, 1, "in.cmd", 0, static_cast<int>(c.size), file.data(), 1000000), 0) << c.size;
        EXPECT_EQ(server.dataSizes, c.packets) << c.size;
        // With no data packet the server stores nothing, and its entry still holds the file of the
        // case before.
        if (c.size > 0) {
            EXPECT_EQ(server.files["in.cmd"], file) << c.size;
        }
    }
}

// Only data packets are listed: a busy answer to the write request therefore shows no repeat, and
// its 52-byte file goes as packets 1 and 2, the second one empty.
TEST_F(Foe, BusyAnswersResendTheSamePacket) {
    const size_t m = 64 - 12;
    struct Case {
        const char* what;
        size_t size;
        std::set<uint32_t> busy;
        std::vector<uint32_t> packets;
    } cases[] = {
        {"busy to packet 2", 3 * m - 4, {2}, {1, 2, 2, 3}},
        {"busy to the write request", m, {0}, {1, 2}},
        {"busy to the closing empty packet", m, {2}, {1, 2, 2}},
    };
    for (const Case& c : cases) {
        server.dataPackets.clear();
        server.busyFor = c.busy;
        const Message file = bytes(c.size);
        EXPECT_GT(ecx_FOEwrite(context, 1, "fw.bin", 0, static_cast<int>(c.size), file.data(), 1000000), 0) << c.what;
        EXPECT_EQ(server.dataPackets, c.packets) << c.what;
        // Would differ if the data of a packet answered busy had been stored twice or lost.
        EXPECT_EQ(server.files["fw.bin"], file) << c.what;
    }
    // A slave that stays busy ends the write after the wait, with a result the caller may retry.
    serve = [this](const Message& r) {
        // The write request is accepted, so the wait that runs out is the one for a data packet.
        if (r[6] == 2) return std::vector<Message>{foe(4, 0)};
        return std::vector<Message>{foe(6, ec_get32(r.data() + 8))};
    };
    const Message file = bytes(10);
    const int result = ecx_FOEwrite(context, 1, "fw.bin", 0, 10, file.data(), 10000);
    EXPECT_EQ(result, EC_TIMEOUT);
    EXPECT_TRUE(ect_is_retriable_wkc(result));
}

// A slave that answers busy to every packet is asked again after a pause each time, not as fast as the
// line allows, until the wait for it ends (the longer of the caller's time-out and the master's minimum).
TEST_F(Foe, ASlaveThatStaysBusyIsAskedAgainAtAPaceUntilTheWaitEnds) {
    int packets = 0;
    serve = [&packets](const Message& r) {
        if (r[6] == 2) return std::vector<Message>{foe(4, 0)};
        ++packets;
        return std::vector<Message>{foe(6, ec_get32(r.data() + 8))};
    };
    const Message file = bytes(10);
    for (int timeout : {10000, 3000000}) {
        const uint64_t wait = static_cast<uint64_t>(std::max(timeout, static_cast<int>(EC_FOE_MINBUSYWAIT)));
        packets = 0;
        // The list of sleeps keeps growing over the calls; only those from this index on belong to
        // the write under test.
        const size_t sleptBefore = FakeHost::instance().sleeps().size();
        const uint64_t start = FakeHost::instance().now();
        EXPECT_EQ(ecx_FOEwrite(context, 1, "fw.bin", 0, 10, file.data(), timeout), EC_TIMEOUT) << timeout;
        const uint64_t elapsed = FakeHost::instance().now() - start;
        EXPECT_GE(elapsed, wait) << timeout;
        EXPECT_LT(elapsed, wait + 2 * EC_FOE_BUSYPAUSE + 100000) << timeout;
        // The first sending is no repeat.
        const int repeats = packets - 1;
        // At most one repeat per pause fits into the wait, with one more allowed at its edge; the
        // lower bound of half that number catches a master that gives up asking early.
        EXPECT_LE(repeats, static_cast<int>(wait / EC_FOE_BUSYPAUSE) + 1) << timeout;
        EXPECT_GE(repeats, static_cast<int>(wait / EC_FOE_BUSYPAUSE) / 2) << timeout << ": still asked all along";
        int pauses = 0;
        const std::vector<uint32_t> sleeps = FakeHost::instance().sleeps();
        for (size_t i = sleptBefore; i < sleeps.size(); ++i)
            if (sleeps[i] >= EC_FOE_BUSYPAUSE) ++pauses;
        EXPECT_GE(pauses, repeats) << timeout << ": a pause before every repeat";
    }
}

TEST_F(Foe, WriteRefusalsAndWrongAcknowledges) {
    const Message file = bytes(100);
    // Error 0x8001 has its own result in answer to a write request; the same code in answer to a
    // read gives the general FoE error, as does 0x8002 here.
    EXPECT_EQ(ecx_FOEwrite(context, 1, "missing", 0, 100, file.data(), 100000), -EC_ERR_TYPE_FOE_FILE_NOTFOUND);
    EXPECT_EQ(ecx_FOEwrite(context, 1, "refused", 0, 100, file.data(), 100000), -EC_ERR_TYPE_FOE_ERROR);
    // The write request gets its proper acknowledge 0, and data packet 1 is then acknowledged as
    // 7.
    serve = [](const Message& r) { return std::vector<Message>{foe(4, r[6] == 2 ? 0 : 7)}; };
    EXPECT_EQ(ecx_FOEwrite(context, 1, "x", 0, 100, file.data(), 100000), -EC_ERR_TYPE_FOE_PACKETNUMBER);
    // A data packet is no valid answer to a write request, so the transfer ends before any data is
    // sent.
    serve = [](const Message&) { return std::vector<Message>{foe(3, 0)}; };
    EXPECT_EQ(ecx_FOEwrite(context, 1, "x", 0, 100, file.data(), 100000), -EC_ERR_TYPE_PACKET_ERROR);
    // Nothing of FoE goes to the error list.
    EXPECT_TRUE(errors().empty());
}

TEST_F(Foe, RequestCarriesPasswordAndANameCutToOnePacket) {
    const std::string name(100, 'n');
    const Message file = bytes(5);
    requests.clear();
    // The result is left unchecked, since only the first request matters here.
    ecx_FOEwrite(context, 1, name.c_str(), 0x12345678, 5, file.data(), 100000);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0][6], 2);
    EXPECT_EQ(ec_get32(requests[0].data() + 8), 0x12345678u);
    // Of the 100 characters 52 fit: 6 + 52 = 58 after the mailbox header, which fills the 64-byte
    // mailbox exactly. The name can therefore be compared up to the end of the message.
    EXPECT_EQ(ec_get16(requests[0].data()), 6 + (64 - 12));
    EXPECT_EQ(std::string(requests[0].begin() + 12, requests[0].end()), name.substr(0, 64 - 12));
}

// Globals, because the hook is a plain function that cannot capture the test's state.
int hookCalls = 0;
int lastHookSize = -1;
int countingHook(uint16_t, int, int size) {
    ++hookCalls;
    lastHookSize = size;
    return 0;
}

TEST_F(Foe, HookSeesEveryPacket) {
    EXPECT_EQ(ecx_FOEdefinehook(context, countingHook), 1);
    server.files["f"] = bytes(300);
    Message buffer(400);
    int got = 400;
    hookCalls = 0;
    EXPECT_GT(ecx_FOEread(context, 1, "f", 0, &got, buffer.data(), 1000000), 0);
    // 300 bytes arrive as 116, 116 and 68. The size handed to the hook is the running total, so
    // the last call sees 300 and not 68.
    EXPECT_EQ(hookCalls, 3);
    EXPECT_EQ(lastHookSize, 300);
    EXPECT_EQ(ecx_FOEdefinehook(context, nullptr), 1);
    EXPECT_EQ(context->foeHook, nullptr);
}

// A file transfer that the end of the process catches with a packet in flight answers its failure at once:
// no packet goes out after the end, and a file whose last packet was never acknowledged is not reported
// as written (virtual time).
TEST_F(Foe, TheEndOfTheProcessStopsAFileTransferAtItsNextPacket) {
    // Long enough for the end to fall in the middle: 39 data packets when written, 18 when read.
    const Message file = bytes(2000);
    server.files["out.cmd"] = file;
    Message got(4096, 0);
    struct Case {
        const char* what;
        std::function<int()> transfer;
    };
    const Case cases[] = {
        {"write", [&] { return ecx_FOEwrite(context, 1, "in.cmd", 0, static_cast<int>(file.size()), file.data(), 1000000); }},
        {"read", [&] {
             int size = static_cast<int>(got.size());
             return ecx_FOEread(context, 1, "out.cmd", 0, &size, got.data(), 1000000);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        crv::test::ProcessEndGuard end;
        // The end is triggered by the number of requests, so the count starts anew for each case.
        requests.clear();
        uint64_t endedAt = 0;
        serve = [&](const Message& r) {
            // The server handles the fourth request before the end begins, so the master still
            // gets a regular answer to it and must stop of its own accord.
            std::vector<Message> answer = server(r);
            if (requests.size() == 4) {   // the end begins while the slave answers the fourth request
                end.begin();
                endedAt = FakeHost::instance().now();
            }
            return answer;
        };
        EXPECT_LE(c.transfer(), 0);
        ASSERT_NE(endedAt, 0u);
        EXPECT_EQ(requests.size(), 4u) << "nothing after the end";
        EXPECT_LE(FakeHost::instance().now() - endedAt, 50000u);
    }
    // The four requests were the write request and three data packets, so the server holds 156 of
    // the 2000 bytes.
    EXPECT_NE(server.files["in.cmd"], file) << "the whole file never reached the slave";
}

}  // namespace
