// EoE: frames sent in fragments and put together again (by ecx_EOErecv and fragment by fragment for a
// receive hook), fragments that do not fit the frame, and the IP parameter exchange.

#include <gtest/gtest.h>

#include <cstring>

#include "ethercat/src/master/coe_transfer.hpp"
#include "ethercat/src/master/eoe.hpp"
#include "ethercat/src/master/mailbox_protocols.hpp"
#include "ethercat/tests/support/mailbox_fixture.hpp"

using namespace ecat_test;

namespace {

// The pattern repeats only every 256 bytes, because 11 is odd, so a 96-byte fragment put at a
// wrong offset changes the frame and the comparison fails.
Message bytes(size_t n) {
    Message m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 11 + 2);
    return m;
}

// One fragment: frame info 1 (port, last, time), frame info 2 (number, offset units, frame).
Message fragment(uint8_t port, bool last, int number, int offsetUnits, int frame, const Message& data) {
    // For fragment number 0 the offset field carries the size of the whole frame in units of 32
    // bytes, rounded up; for later fragments it carries their position in the same units. Number
    // and offset have six bits each, the frame number the upper four.
    Message body;
    append16(body, static_cast<uint16_t>((port << 4) | (last ? 0x0100 : 0)));
    append16(body, static_cast<uint16_t>(number | (offsetUnits << 6) | (frame << 12)));
    body.insert(body.end(), data.begin(), data.end());
    return mbxMessage(ECT_MBXT_EOE, body);
}

class Eoe : public MailboxFixture {
protected:
    // A 128-byte mailbox leaves 118 bytes after the 6-byte mailbox header and the 4 bytes of frame
    // info. Offsets count in units of 32, so a fragment that is not the last carries 96.
    void SetUp() override { openMailbox(128, 128); }
};

// Sends 1000 bytes, checks the header of each recorded request, then plays the same messages back
// to the receiver. 1000 is 10 * 96 + 40, hence eleven fragments.
TEST_F(Eoe, FrameGoesOutInFragmentsAndComesBackWhole) {
    const Message frame = bytes(1000);
    EXPECT_GT(ecx_EOEsend(context, 1, 1, static_cast<int>(frame.size()), frame.data(), 100000), 0);
    ASSERT_EQ(requests.size(), 11u);
    size_t sent = 0;
    const int frameNumber = ec_get16(requests[0].data() + 8) >> 12;
    for (size_t i = 0; i < requests.size(); ++i) {
        const Message& r = requests[i];
        const uint16_t info1 = ec_get16(r.data() + 6), info2 = ec_get16(r.data() + 8);
        // The mailbox length at offset 0 counts the 4 bytes of frame info as well, so they come
        // off to leave the data.
        const size_t n = ec_get16(r.data()) - 4u;
        EXPECT_EQ(n, i + 1 < requests.size() ? 96u : 40u) << i;
        EXPECT_EQ(info1, 0x0010 | (i + 1 == requests.size() ? 0x0100 : 0)) << i;
        EXPECT_EQ(info2 & 0x3F, i) << i;
        // The first fragment announces 1000 / 32 rounded up, which is 32; the second has offset 96
        // / 32 = 3 and the last 960 / 32 = 30.
        EXPECT_EQ((info2 >> 6) & 0x3F, i == 0 ? 32u : sent / 32) << i;
        EXPECT_EQ(info2 >> 12, frameNumber) << i;
        sent += n;
    }
    // A frame whose size the fragment header cannot express is not sent at all.
    const size_t before = requests.size();
    const Message huge = bytes(EC_EOE_MAXFRAME + 1);
    EXPECT_EQ(ecx_EOEsend(context, 1, 1, static_cast<int>(huge.size()), huge.data(), 100000), 0);
    EXPECT_EQ(requests.size(), before);
    // The next frame gets the next number.
    ecx_EOEsend(context, 1, 1, 10, frame.data(), 100000);
    // The number has four bits and wraps from 15 to 0. The refused frame in between has not used
    // one up.
    EXPECT_EQ(ec_get16(requests.back().data() + 8) >> 12, (frameNumber + 1) & 0x0F);

    // The same fragments, offered by the slave, make the frame again.
    std::vector<Message> back(requests.begin(), requests.begin() + 11);
    offer(back);
    Message buffer(1500);
    // Goes in as the capacity of the buffer and comes back as the bytes received: 1000, the sum of
    // the fragments, not the 1024 that the first one announces.
    int size = static_cast<int>(buffer.size());
    EXPECT_GT(ecx_EOErecv(context, 1, 1, &size, buffer.data(), 100000), 0);
    ASSERT_EQ(size, 1000);
    EXPECT_EQ(Message(buffer.begin(), buffer.begin() + size), frame);
}

// Each case breaks one rule of reassembly. The 64-byte part fills two units, so a proper second
// fragment has number 1, offset 2 and the frame number of the first.
TEST_F(Eoe, FragmentsThatDoNotFitTheFrameAreRefused) {
    const Message part = bytes(64);
    struct Case {
        const char* what;
        std::vector<Message> fragments;
        // The size passed in, kept below the real 500 bytes of the buffer so that a write past it
        // shows. With 100, a frame announced as 4 * 32 = 128 bytes is refused although its first
        // 64 would fit. With 400 there is room, but 64 + 64 bytes exceed the announced 96.
        int capacity;
        int result;
    } cases[] = {
        {"second fragment of another frame", {fragment(0, false, 0, 4, 3, part), fragment(0, true, 1, 2, 4, part)}, 200,
         -EC_ERR_TYPE_EOE_INVALID_RX_DATA},
        {"second fragment at another offset", {fragment(0, false, 0, 4, 3, part), fragment(0, true, 1, 1, 3, part)}, 200,
         -EC_ERR_TYPE_EOE_INVALID_RX_DATA},
        {"fragment out of order", {fragment(0, false, 1, 2, 3, part)}, 200, -EC_ERR_TYPE_EOE_INVALID_RX_DATA},
        {"frame larger than the buffer", {fragment(0, true, 0, 4, 3, part)}, 100, -EC_ERR_TYPE_EOE_INVALID_RX_DATA},
        {"another port", {fragment(2, true, 0, 2, 3, part)}, 200, -EC_ERR_TYPE_EOE_INVALID_RX_DATA},
        {"data beyond the announced size", {fragment(0, false, 0, 3, 3, part), fragment(0, true, 1, 2, 3, part)}, 400,
         -EC_ERR_TYPE_EOE_INVALID_RX_DATA},
        {"not EoE", {mbxMessage(ECT_MBXT_FOE, bytes(8))}, 200, -EC_ERR_TYPE_PACKET_ERROR},
    };
    for (const Case& c : cases) {
        offer(c.fragments);
        Message buffer(500, 0xEE);
        int size = c.capacity;
        EXPECT_EQ(ecx_EOErecv(context, 1, 0, &size, buffer.data(), 20000), c.result) << c.what;
        // The bytes behind the stated capacity must still hold the fill value, whatever the
        // fragments claimed.
        for (size_t i = static_cast<size_t>(c.capacity); i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << c.what;
        offer({});
    }
}

// Number, frame size, offset and frame number are the reassembly state, which the caller keeps
// from one call to the next. A call returns 0 while more fragments are due, 1 when the frame is
// complete and a negative code on refusal.
TEST_F(Eoe, FragmentByFragmentForAHook) {
    const Message part = bytes(64);
    uint8_t number = 0;
    uint16_t frameSize = 0, offset = 0, frameNumber = 0;
    Message buffer(200, 0);
    int size = 200;
    const Message first = fragment(0, false, 0, 4, 5, part), second = fragment(0, true, 1, 2, 5, part);
    EXPECT_EQ(ecx_EOEreadfragment(first.data(), &number, &frameSize, &offset, &frameNumber, &size, buffer.data()), 0);
    EXPECT_EQ(ecx_EOEreadfragment(second.data(), &number, &frameSize, &offset, &frameNumber, &size, buffer.data()), 1);
    EXPECT_EQ(size, 128);
    // The number is back at 0 after the last fragment, so the same variables can take the next
    // frame.
    EXPECT_EQ(number, 0);
    // A fragment that does not follow resets the state; an offset beyond the buffer is refused.
    size = 200;
    EXPECT_EQ(ecx_EOEreadfragment(first.data(), &number, &frameSize, &offset, &frameNumber, &size, buffer.data()), 0);
    // Offset 1 means byte 32, but the first fragment has already filled 64 bytes, so 2 was due.
    const Message wrong = fragment(0, true, 1, 1, 5, part);
    EXPECT_EQ(ecx_EOEreadfragment(wrong.data(), &number, &frameSize, &offset, &frameNumber, &size, buffer.data()),
              -EC_ERR_TYPE_EOE_INVALID_RX_DATA);
    EXPECT_EQ(number, 0);
    size = 100;
    // Announces 60 * 32 = 1920 bytes for a capacity of 100.
    const Message large = fragment(0, false, 0, 60, 5, bytes(120));
    EXPECT_EQ(ecx_EOEreadfragment(large.data(), &number, &frameSize, &offset, &frameNumber, &size, buffer.data()),
              -EC_ERR_TYPE_EOE_INVALID_RX_DATA);
    const Message foreign = mbxMessage(ECT_MBXT_COE, bytes(10));
    EXPECT_EQ(ecx_EOEreadfragment(foreign.data(), &number, &frameSize, &offset, &frameNumber, &size, buffer.data()),
              -EC_ERR_TYPE_PACKET_ERROR);
}

// At file scope because the hook is a plain function, which cannot capture a counter of the test.
int hookCalls = 0;
int takeFragment(ecx_context*, uint16_t, void*) {
    ++hookCalls;
    return 1;
}

TEST_F(Eoe, HookTakesFragmentsThatComeWhileAnotherAnswerIsAwaited) {
    EXPECT_EQ(ecx_EOEdefinehook(context, takeFragment), 1);
    // One request gets two messages, the EoE fragment ahead of the SDO answer. The read has to
    // hand the first to the hook and go on waiting for the second, which carries 0x1234 for object
    // 0x2000 in little-endian order.
    serve = [](const Message&) {
        return std::vector<Message>{fragment(0, true, 0, 1, 1, bytes(20)),
                                    mbxMessage(ECT_MBXT_COE, {0x00, 0x30, 0x4B, 0x00, 0x20, 0x00, 0x34, 0x12, 0, 0})};
    };
    uint16_t value = 0;
    int size = sizeof value;
    hookCalls = 0;
    EXPECT_GT(ecx_SDOread(context, 1, 0x2000, 0, false, &size, &value, 100000), 0);
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(hookCalls, 1);
}

// Setting is checked by the bytes of the request, getting by the fields decoded from a made-up
// answer. In the message the flags start at byte 10, the MAC at 14, the IP at 20, the subnet at
// 24, the gateway at 28, the DNS server at 32 and the name at 36.
TEST_F(Eoe, IpParametersBothWays) {
    ec_eoe_ip_param set{};
    set.flags = EC_EOE_IP | EC_EOE_SUBNET | EC_EOE_DNSNAME;
    set.ip = 0xC0A80A05;
    set.subnet = 0xFFFFFF00;
    set.gateway = 0x01020304;   // not flagged: not sent
    std::strcpy(set.dnsName, "drive-5");
    int result = 0;
    // The result is captured by reference, so changing the variable further down changes what the
    // same handler answers.
    serve = [&result](const Message&) {
        Message body;
        append16(body, 0x0103);
        append16(body, static_cast<uint16_t>(result));
        return std::vector<Message>{mbxMessage(ECT_MBXT_EOE, body)};
    };
    EXPECT_GT(ecx_EOEsetIp(context, 1, 2, &set, 100000), 0);
    const Message& r = requests.back();
    // The full length is sent whichever fields are flagged: 4 bytes of frame info, 4 of flags, 6
    // of MAC, three addresses and the DNS server with 16, and 32 for the name.
    EXPECT_EQ(ec_get16(r.data()), 62);
    EXPECT_EQ(ec_get16(r.data() + 6), 0x0122);
    EXPECT_EQ(ec_get32(r.data() + 10), static_cast<uint32_t>(EC_EOE_IP | EC_EOE_SUBNET | EC_EOE_DNSNAME));
    // The address is held as a number with its first part in the highest byte, and goes out in
    // that order.
    EXPECT_EQ(Message(r.begin() + 20, r.begin() + 24), (Message{192, 168, 10, 5}));
    EXPECT_EQ(Message(r.begin() + 28, r.begin() + 32), (Message{0, 0, 0, 0}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data()) + 36), "drive-5");
    result = 5;
    // A result code other than zero in the slave's answer comes back negated.
    EXPECT_EQ(ecx_EOEsetIp(context, 1, 2, &set, 100000), -5);

    // Builds all fields in order and then cuts or zero-pads the body to the length. At 20 bytes, 8
    // of header, 6 of MAC and 4 of IP leave only 2 of the subnet, so the flagged gateway is
    // missing.
    auto answer = [](size_t length, uint32_t flags) {
        Message body;
        append16(body, 0x0107);
        append16(body, 0);
        append32(body, flags);
        for (uint8_t b : {2, 0, 0, 0, 0, 7}) body.push_back(b);
        for (uint8_t b : {10, 0, 0, 9, 255, 255, 0, 0, 10, 0, 0, 1, 8, 8, 8, 8}) body.push_back(b);
        const std::string name = "slave-name";
        body.insert(body.end(), name.begin(), name.end());
        body.resize(length, 0);
        return mbxMessage(ECT_MBXT_EOE, body);
    };
    struct Case {
        const char* what;
        Message reply;
        int result;
        uint8_t flags;
    } cases[] = {
        {"full answer", answer(62, EC_EOE_MAC | EC_EOE_IP | EC_EOE_DNSNAME), 1, EC_EOE_MAC | EC_EOE_IP | EC_EOE_DNSNAME},
        {"short answer keeps only the fields it holds", answer(20, EC_EOE_MAC | EC_EOE_IP | EC_EOE_GATEWAY),
         -EC_ERR_TYPE_MBX_ERROR, EC_EOE_MAC | EC_EOE_IP},
    };
    for (const Case& c : cases) {
        const Message reply = c.reply;
        serve = [reply](const Message&) { return std::vector<Message>{reply}; };
        ec_eoe_ip_param got{};
        const int answered = ecx_EOEgetIp(context, 1, 0, &got, 100000);
        // Success is any positive value, so it is reduced to 1 for the comparison; error codes
        // stay as they are.
        EXPECT_EQ(answered > 0 ? 1 : answered, c.result) << c.what;
        EXPECT_EQ(got.flags, c.flags) << c.what;
        // MAC and IP are checked for the short answer too: the call fails, yet the fields that
        // arrived whole are filled in and flagged.
        EXPECT_EQ(got.mac[5], 7) << c.what;
        EXPECT_EQ(got.ip, 0x0A000009u) << c.what;
        if (c.flags & EC_EOE_DNSNAME) {
            EXPECT_STREQ(got.dnsName, "slave-name") << c.what;
        }
    }
    EXPECT_EQ(ec_get16(requests.back().data() + 6), 0x0106);
    // An ordinary data fragment is EoE but no answer to the request, and is reported as another
    // frame.
    serve = [](const Message&) { return std::vector<Message>{fragment(0, true, 0, 1, 1, bytes(4))}; };
    ec_eoe_ip_param got{};
    EXPECT_EQ(ecx_EOEgetIp(context, 1, 0, &got, 100000), EC_OTHERFRAME);
}

}  // namespace
