// SoE against a drive of our own (elements by drive, IDN and element flags, fragments as large as its
// mailboxes allow, error answers) and scripted answers that do not fit.

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "ethercat/src/master/mailbox_protocols.hpp"
#include "ethercat/src/master/soe.hpp"
#include "ethercat/tests/support/mailbox_fixture.hpp"

using namespace ecat_test;

namespace {

// The head byte holds the opcode in its low three bits, 0x08 for more fragments to follow, 0x10
// for an error and the drive number in the top three. The 16-bit field is the IDN in a last or
// only fragment, and the number of fragments still to come in the others.
Message soe(uint8_t head, uint8_t flags, uint16_t idnOrLeft, const Message& data = {}) {
    Message body = {head, flags};
    append16(body, idnOrLeft);
    body.insert(body.end(), data.begin(), data.end());
    return mbxMessage(ECT_MBXT_SOE, body);
}

// The values run 1, 4, 7 and so on, and repeat only after 256 bytes, so a fragment stored at the
// wrong place shows up in a comparison.
Message bytes(size_t n) {
    Message m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 3 + 1);
    return m;
}

// Plays the slave's side of the mailbox: called with each request, it returns the messages to
// answer with. Elements are keyed by drive number, IDN and element flags, in that order. A write
// in progress is gathered in incoming across calls.
struct Drive {
    std::map<std::tuple<uint8_t, uint16_t, uint8_t>, Message> elements;
    size_t sendMailbox = 128;
    Message incoming;
    std::vector<uint8_t> heads;   // first byte of every write fragment

    std::vector<Message> operator()(const Message& r) {
        const size_t length = ec_get16(r.data());
        const uint8_t head = r[6], flags = r[7];
        // For example, head 0x4B is drive 2, opcode 3 (write) with the 0x08 bit set.
        const uint8_t drive = head >> 5, opcode = head & 0x07;
        const uint16_t idn = ec_get16(r.data() + 8);
        if (opcode == 1) {
            const auto key = std::make_tuple(drive, idn, flags);
            // 0x12 is the read answer, opcode 2, with the error bit; the data is the error code
            // 0x1001, low byte first.
            if (!elements.count(key)) return {soe(static_cast<uint8_t>((drive << 5) | 0x12), flags, idn, {0x01, 0x10})};
            const Message& value = elements[key];
            // Ten bytes go to headers, six for the mailbox and four for SoE, which leaves 118 of
            // 128 for data.
            const size_t room = sendMailbox - 10;
            std::vector<Message> out;
            size_t at = 0;
            // The body runs at least once, so an empty element is still answered, with one last
            // fragment that has no data.
            do {
                const size_t n = std::min(room, value.size() - at);
                const bool last = at + n == value.size();
                const Message part(value.begin() + static_cast<long>(at), value.begin() + static_cast<long>(at + n));
                at += n;
                // Rounded up. An element of 400 bytes goes out as 118, 118, 118 and 46; after the
                // first, 282 bytes remain and (282 + 117) / 118 gives 3 fragments left.
                const uint16_t left = static_cast<uint16_t>((value.size() - at + room - 1) / room);
                out.push_back(soe(static_cast<uint8_t>((drive << 5) | 2 | (last ? 0 : 0x08)), flags, last ? idn : left, part));
            } while (at < value.size());
            return out;
        }
        if (opcode == 3) {
            heads.push_back(head);
            // The end comes from the length field and not from the size of r, because the master
            // writes the whole mailbox and the rest is padding.
            incoming.insert(incoming.end(), r.begin() + 10, r.begin() + static_cast<long>(6 + length));
            // Only the last fragment of a write is answered.
            if (head & 0x08) return {};
            // The key is built from the last fragment, the only one whose 16-bit field is the IDN.
            elements[std::make_tuple(drive, idn, flags)] = incoming;
            incoming.clear();
            // This IDN is the test's trigger for an error answer: opcode 4 with the error bit, and
            // code 0x7009.
            if (idn == 0x7777) return {soe(static_cast<uint8_t>((drive << 5) | 0x14), flags, idn, {0x09, 0x70})};
            return {soe(static_cast<uint8_t>((drive << 5) | 4), flags, idn)};
        }
        return {};
    }
};

class Soe : public MailboxFixture {
protected:
    void SetUp() override {
        // The master writes through 64 bytes and reads through 128; the second figure has to agree
        // with Drive::sendMailbox.
        openMailbox(64, 128);
        serve = [this](const Message& r) { return drive(r); };
    }
    Drive drive;
};

TEST_F(Soe, ReadsGatherFragmentsAndDropWhatDoesNotFit) {
    const Message element = bytes(400);
    drive.elements[{1, 0x0020, 0x40}] = element;
    // The capacities are larger than the element, exactly its size, and one that ends 32 bytes
    // into the second fragment (118 + 32 = 150).
    struct Case {
        int capacity;
        int stored;
    } cases[] = {{1000, 400}, {400, 400}, {150, 150}};
    for (const Case& c : cases) {
        Message buffer(1000, 0xEE);
        // Goes in as the capacity of the buffer and comes back as the number of bytes stored.
        int size = c.capacity;
        EXPECT_GT(ecx_SoEread(context, 1, 1, 0x40, 0x0020, &size, buffer.data(), 1000000), 0) << c.capacity;
        ASSERT_EQ(size, c.stored);
        EXPECT_EQ(Message(buffer.begin(), buffer.begin() + size), Message(element.begin(), element.begin() + size));
        for (size_t i = static_cast<size_t>(c.capacity); i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE);
    }
    // A read request carries the four-byte SoE header and no data.
    EXPECT_EQ(ec_get16(requests.back().data()), 4);
    EXPECT_EQ(requests.back()[6], (1 << 5) | 1);
    // Cutting an element short to fit the caller's buffer is not filed as an error.
    EXPECT_TRUE(errors().empty());
}

TEST_F(Soe, ReadFailuresAreFiled) {
    // Every case reads IDN 0x20 of drive 0 with flags 0x40, and its answers are returned together
    // for the one request. Head 0x0A is a read answer that always announces more, so the last two
    // cases have no final fragment: the reader must give up by itself, on empty fragments as well
    // as on 600 * 118 = 70800 bytes.
    struct Case {
        const char* what;
        std::vector<Message> answers;
        int32_t type;
        uint16_t code;
    } cases[] = {
        {"error answer", {soe(0x12, 0x40, 0x20, {0x01, 0x10})}, EC_ERR_TYPE_SOE_ERROR, 0x1001},
        {"another drive", {soe((2 << 5) | 2, 0x40, 0x20, {1, 2})}, EC_ERR_TYPE_PACKET_ERROR, EC_PKTERR_UNEXPECTED},
        {"other element", {soe(2, 0x04, 0x20, {1, 2})}, EC_ERR_TYPE_PACKET_ERROR, EC_PKTERR_UNEXPECTED},
        {"CoE instead", {mbxMessage(ECT_MBXT_COE, {0x00, 0x30, 0x43, 0, 0x10, 0, 1, 2, 3, 4})}, EC_ERR_TYPE_PACKET_ERROR,
         EC_PKTERR_UNEXPECTED},
        {"no answer", {}, EC_ERR_TYPE_PACKET_ERROR, EC_PKTERR_NOANSWER},
        {"endless empty fragments", std::vector<Message>(5, soe(0x0A, 0x40, 1)), EC_ERR_TYPE_PACKET_ERROR,
         EC_PKTERR_BUFFERSIZE},
        {"fragments beyond any element", std::vector<Message>(600, soe(0x0A, 0x40, 1, bytes(118))), EC_ERR_TYPE_PACKET_ERROR,
         EC_PKTERR_BUFFERSIZE},
    };
    for (const Case& c : cases) {
        const auto answers = c.answers;
        serve = [answers](const Message&) { return answers; };
        uint8_t buffer[16];
        int size = sizeof buffer;
        EXPECT_LE(ecx_SoEread(context, 1, 0, 0x40, 0x20, &size, buffer, 20000), 0) << c.what;
        // What the drive still holds is not the next case's.
        segment->slave(1).pendingMailbox.clear();
        // This is the status byte of sync manager 1; zeroing it takes away the mailbox-full bit,
        // so the next read does not fetch a leftover answer.
        segment->slave(1).memory[0x080D] = 0;
        const auto filed = errors();
        ASSERT_FALSE(filed.empty()) << c.what;
        EXPECT_EQ(filed.back().errorType, c.type) << c.what;
        EXPECT_EQ(filed.back().errorCode, c.code) << c.what;
        EXPECT_EQ(filed.back().index, 0x20) << c.what;
    }
}

TEST_F(Soe, WritesInFragmentsAndErrorAnswers) {
    const Message value = bytes(130);   // 54 bytes per fragment through a 64-byte mailbox
    EXPECT_GT(ecx_SoEwrite(context, 1, 2, 0x40, 0x0100, static_cast<int>(value.size()), value.data(), 1000000), 0);
    EXPECT_EQ(drive.elements[std::make_tuple(uint8_t{2}, uint16_t{0x0100}, uint8_t{0x40})], value);
    // The 130 bytes go out as 54, 54 and 22; the first two heads carry the 0x08 bit and the last
    // does not.
    EXPECT_EQ(drive.heads, (std::vector<uint8_t>{(2 << 5) | 0x0B, (2 << 5) | 0x0B, (2 << 5) | 0x03}));
    // Two fragments follow the first. The plain division is right only because 130 is not a
    // multiple of 54.
    EXPECT_EQ(ec_get16(requests[0].data() + 8), 130 / 54);
    EXPECT_EQ(ec_get16(requests[0].data()), 64 - 6);

    // An element longer than any drive can hold is refused before anything is sent.
    const Message huge = bytes(EC_SOE_MAXELEMENT + 1);
    requests.clear();
    EXPECT_EQ(ecx_SoEwrite(context, 1, 0, 0x40, 0x0100, static_cast<int>(huge.size()), huge.data(), 1000000), 0);
    EXPECT_TRUE(requests.empty());
    // Calling errors() also empties the list, so the count after the next write covers that write
    // alone.
    ASSERT_EQ(errors().size(), 1u);

    EXPECT_EQ(ecx_SoEwrite(context, 1, 0, 0x40, 0x7777, 2, value.data(), 1000000), 0);
    // The record is signalled like every other, so that the caller drains it.
    EXPECT_TRUE(*context->errorFlag);
    const auto filed = errors();
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].errorType, EC_ERR_TYPE_SOE_ERROR);
    EXPECT_EQ(filed[0].errorCode, 0x7009);
    EXPECT_EQ(filed[0].index, 0x7777);
}

// A fragment that cannot be sent ends the write: the drive never gets an element with a gap.
TEST_F(Soe, WriteStopsAtTheFirstFragmentThatCannotBeSent) {
    serve = [this](const Message& r) {
        // Bit 0x08 in the status of sync manager 0 means the write mailbox is full. It is set
        // while the first of six fragments is handled, so the second waits until its time-out.
        segment->slave(1).memory[0x0805] = 0x08;   // the drive stops taking messages
        return drive(r);
    };
    const Message value = bytes(300);
    EXPECT_EQ(ecx_SoEwrite(context, 1, 0, 0x40, 0x0100, 300, value.data(), 20000), 0);
    EXPECT_EQ(drive.heads.size(), 1u);
}

TEST_F(Soe, IdnMappingGivesTheCyclicSizes) {
    // An IDN list starts with its length in bytes and the greatest length allowed, then the
    // entries: two IDNs give 4, 128 and the IDNs.
    auto list = [](std::vector<uint16_t> idns) {
        Message m;
        append16(m, static_cast<uint16_t>(2 * idns.size()));
        append16(m, 128);
        for (uint16_t idn : idns) append16(m, idn);
        return m;
    };
    // Bits 16 and 17 hold the length code, where 1 stands for 16 bits and 2 for 32; bit 18 marks a
    // list.
    auto attribute = [](uint32_t lengthCode, bool isList) {
        Message m;
        append32(m, (lengthCode << 16) | (isList ? 1u << 18 : 0));
        return m;
    };
    drive.elements[{0, 24, 0x40}] = list({47, 36});
    drive.elements[{0, 47, 0x04}] = attribute(2, false);
    drive.elements[{0, 36, 0x04}] = attribute(2, false);
    drive.elements[{0, 16, 0x40}] = list({51, 300});
    drive.elements[{0, 51, 0x04}] = attribute(1, false);
    drive.elements[{0, 300, 0x04}] = attribute(1, true);
    uint32_t out = 0, in = 0;
    EXPECT_EQ(ecx_readIDNmap(context, 1, &out, &in), 1);
    // Both directions start from 16 bits. IDNs 47 and 36 add 32 each to the outputs; IDN 51 adds
    // 16 to the inputs, and IDN 300, being a list, adds nothing.
    EXPECT_EQ(out, 16u + 64u);
    EXPECT_EQ(in, 16u + 16u);
}

}  // namespace
