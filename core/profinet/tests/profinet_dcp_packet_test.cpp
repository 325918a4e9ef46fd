/*
 * Checks ProfinetDCPPacket against literal frame bytes, in both directions: building requests with
 * setHeader and addBlock, and reading received frames. The received frames come from
 * responseHeader, which supplies the 26 fixed bytes, and withBlocks, which appends blocks under a
 * DCPDataLength chosen by the caller, so a test can announce more or less than the frame holds.
 * Expected values are mostly written out as bytes rather than computed, so that a mistake shared
 * by writer and reader still shows. The transaction id counter is common to the whole process,
 * which is why header comparisons leave out bytes 18 to 21 unless the test has seeded it.
 */
#include "core/profinet/profinet_dcp_packet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace {

using crv::ProfinetDCPPacket;
using Bytes = std::vector<uint8_t>;

// The three addresses must differ from each other, because a frame whose destination equals its
// source counts as invalid.
const std::array<uint8_t, 6> kMulticast = {0x01, 0x0E, 0xCF, 0x00, 0x00, 0x00};
const std::array<uint8_t, 6> kOwn = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const std::array<uint8_t, 6> kDevice = {0x00, 0x0E, 0xCF, 0x12, 0x34, 0x56};

// Copies the bytes from offset `from` to the end; `from` must not exceed the frame size, as
// nothing checks it.
Bytes tail(const ProfinetDCPPacket& packet, size_t from) {
    return Bytes(packet.frame.begin() + static_cast<long>(from), packet.frame.end());
}

// Reads DCPDataLength, high byte first, so 0xFF 0xFE gives 65534. The frame must hold at least the
// 26 header bytes.
uint16_t dataLength(const Bytes& frame) {
    return static_cast<uint16_t>((frame[24] << 8) | frame[25]);
}

// A response header from a device to us: FrameID FEFF, Identify, success, Xid 00 00 00 07.
Bytes responseHeader(uint16_t length) {
    // Bytes 24 and 25 take the length. The casts are required, since the shifted value is an int
    // and braces do not allow it to narrow to a byte.
    return {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x0E, 0xCF, 0x12, 0x34, 0x56, 0x88,
            0x92, 0xFE, 0xFF, 0x05, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00,
            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

// `announced` is deliberately independent of blocks.size(): announcing 64 with four block bytes
// gives a frame cut off in transit.
Bytes withBlocks(const Bytes& blocks, size_t announced) {
    Bytes frame = responseHeader(static_cast<uint16_t>(announced));
    frame.insert(frame.end(), blocks.begin(), blocks.end());
    return frame;
}

TEST(ProfinetDCPPacket, HeaderAndBlocksAreWrittenAsOnTheWire) {
    ProfinetDCPPacket packet;
    packet.setHeader(kDevice, kOwn, 0xFEFD, 4, 0, 1);
    ASSERT_EQ(packet.frame.size(), 26u);
    const Bytes header = {0x00, 0x0E, 0xCF, 0x12, 0x34, 0x56, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x88, 0x92, 0xFE, 0xFD, 0x04, 0x00};
    EXPECT_EQ(Bytes(packet.frame.begin(), packet.frame.begin() + 18), header);
    // Skips the transaction id at 18 to 21, whose value depends on the headers built earlier in
    // the process. What follows is the last setHeader argument, 1, and a DCPDataLength of 0.
    EXPECT_EQ(tail(packet, 22), (Bytes{0x00, 0x01, 0x00, 0x00}));

    const uint8_t name[] = {0x61, 0x62, 0x63};
    ASSERT_TRUE(packet.addBlock(0x02, 0x02, name, 0x0001));
    // 4 bytes of block header, 2 of BlockInfo, 3 of name and 1 of padding make 10. DCPBlockLength
    // stays 5, as it counts BlockInfo and name but not the padding.
    EXPECT_EQ(dataLength(packet.frame), 10);
    EXPECT_EQ(tail(packet, 26), (Bytes{0x02, 0x02, 0x00, 0x05, 0x00, 0x01, 0x61, 0x62, 0x63, 0x00}));

    // A second block sits right behind the padding of the first.
    const uint8_t signal[] = {0x01, 0x00};
    ASSERT_TRUE(packet.addBlock(0x05, 0x03, signal, 0));
    // The second block adds 4 + 2 + 2 bytes without padding, so 10 becomes 18, and it starts at 26
    // + 10 = 36.
    EXPECT_EQ(dataLength(packet.frame), 18);
    EXPECT_EQ(tail(packet, 36), (Bytes{0x05, 0x03, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00}));
    EXPECT_TRUE(packet.isValid());

    // A new header drops the blocks and takes a new transaction id.
    const uint32_t first = packet.getXid();
    packet.setHeader(kMulticast, kOwn, 0xFEFE, 5, 0, 1);
    EXPECT_EQ(packet.frame.size(), 26u);
    EXPECT_EQ(dataLength(packet.frame), 0);
    EXPECT_NE(packet.getXid(), first);

    // The All selector carries its qualifier: DCPBlockLength 2, 32 bytes in all.
    ASSERT_TRUE(packet.addBlock(0xFF, 0xFF, {}, 0));
    EXPECT_EQ(packet.frame.size(), 32u);
    EXPECT_EQ(dataLength(packet.frame), 6);
    EXPECT_EQ(tail(packet, 26), (Bytes{0xFF, 0xFF, 0x00, 0x02, 0x00, 0x00}));
}

TEST(ProfinetDCPPacket, AddBlockRefusesWhatCannotBeCarried) {
    ProfinetDCPPacket bare;
    EXPECT_FALSE(bare.addBlock(0x02, 0x02, {}, 0));  // no header
    EXPECT_TRUE(bare.frame.empty());

    ProfinetDCPPacket packet;
    packet.setHeader(kDevice, kOwn, 0xFEFD, 4, 0, 1);
    EXPECT_FALSE(packet.addBlock(0x00, 0x00, {}, 0));
    // DCPBlockLength would be 65532 and still fit its field, but the 4 header bytes bring
    // DCPDataLength to 65536, one more than 16 bits hold.
    EXPECT_FALSE(packet.addBlock(0x02, 0x02, Bytes(65530, 'a'), 0));
    // Here 65529 + 6 is 65535, which would fit; the padding byte for the odd length is what pushes
    // it over, so the limit has to be tested on the padded size.
    EXPECT_FALSE(packet.addBlock(0x02, 0x02, Bytes(65529, 'a'), 0));  // padded to 65530
    EXPECT_EQ(packet.frame.size(), 26u);  // refused without change

    // Nearly fills the frame so that the next two calls probe the limit for the sum of blocks:
    // 65506 + 30 is refused, 65506 + 28 is accepted.
    ASSERT_TRUE(packet.addBlock(0x02, 0x02, Bytes(65500, 'a'), 0));  // DCPDataLength 65506
    const Bytes before = packet.frame;
    EXPECT_FALSE(packet.addBlock(0x01, 0x02, Bytes(24, 0), 0));  // 65536: past 0xFFFF
    EXPECT_EQ(packet.frame, before);
    EXPECT_TRUE(packet.addBlock(0x01, 0x02, Bytes(22, 0), 0));  // 65534
    EXPECT_EQ(dataLength(packet.frame), 65534);
    EXPECT_TRUE(packet.isValid());
}

TEST(ProfinetDCPPacket, AddBlockRefusesToAppendBehindMalformedBlocks) {
    // A DCPBlockLength of 1 cannot even cover the two BlockInfo bytes, so there is no reliable end
    // of the block list to append to.
    Bytes frame = withBlocks({0x02, 0x02, 0x00, 0x01, 0x00, 0x00}, 6);  // DCPBlockLength 1
    ProfinetDCPPacket received(frame);
    EXPECT_FALSE(received.addBlock(0x02, 0x01, {}, 0));
    EXPECT_EQ(received.frame, frame);
}

TEST(ProfinetDCPPacket, TransactionIdsAreUniqueAndNeverZero) {
    // The seed is itself the next id handed out. Starting at the largest value puts the wrap
    // between the first and second header.
    crv::dcp::seedTransactionId(0xFFFFFFFF);
    ProfinetDCPPacket packet;
    packet.setHeader(kDevice, kOwn, 0xFEFD, 4, 0, 1);
    EXPECT_EQ(tail(packet, 18).at(0), 0xFF);
    EXPECT_EQ(Bytes(packet.frame.begin() + 18, packet.frame.begin() + 22), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    packet.setHeader(kDevice, kOwn, 0xFEFD, 4, 0, 1);  // the counter wraps past 0
    // The id after the wrap is 1, not 0, since a frame with Xid 0 is invalid. The byte order also
    // shows that the counter is written high byte first.
    EXPECT_EQ(Bytes(packet.frame.begin() + 18, packet.frame.begin() + 22), (Bytes{0x00, 0x00, 0x00, 0x01}));

    // Threads that build requests at the same moment never share an id.
    constexpr int kThreads = 8;
    constexpr int kPerThread = 5000;
    // Sized before the threads start, so that each thread appends to its own element and the outer
    // vector never reallocates; no lock is needed.
    std::vector<std::vector<uint32_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ids, t] {
            // Every thread has its own packet, which leaves the id counter as the state they
            // contend for.
            ProfinetDCPPacket own;
            for (int i = 0; i < kPerThread; ++i) {
                own.setHeader(kMulticast, kOwn, 0xFEFE, 5, 0, 1);
                ids[t].push_back(own.getXid());
            }
        });
    }
    // All threads must have finished before their lists are read, and a joinable std::thread that
    // is destroyed ends the program.
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<uint32_t> all;
    for (const auto& list : ids) {
        all.insert(list.begin(), list.end());
    }
    // The set drops duplicates, so a single id handed out twice would leave fewer than 40000
    // entries.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_EQ(all.count(0), 0u);
}

TEST(ProfinetDCPPacket, VlanTagIsRemovedFromReceivedFrames) {
    const Bytes plain = withBlocks({0x02, 0x02, 0x00, 0x04, 0x00, 0x00, 0x61, 0x62}, 8);
    Bytes tagged = plain;
    const Bytes tag = {0x81, 0x00, 0x00, 0x05};
    // A VLAN tag sits behind the two addresses, at offset 12, and moves the EtherType to offset
    // 16.
    tagged.insert(tagged.begin() + 12, tag.begin(), tag.end());

    const ProfinetDCPPacket fromTagged(tagged);
    EXPECT_EQ(fromTagged.frame, plain);
    EXPECT_TRUE(fromTagged.isValid());
    EXPECT_EQ(ProfinetDCPPacket(plain).frame, plain);
    // Too short to hold a tag and a header: left as it is.
    const Bytes shortTagged(tagged.begin(), tagged.begin() + 25);
    // A tagged frame needs 26 + 4 = 30 bytes; this one has 25, so removing the tag would leave
    // less than a header.
    EXPECT_EQ(ProfinetDCPPacket(shortTagged).frame, shortTagged);
}

// One frame and the verdict expected from isValid; `name` is printed when the verdict differs.
struct ValidityCase {
    const char* name;
    Bytes frame;
    bool valid;
};

// Overwrites bytes in a copy of the frame without changing its size; offset plus bytes.size() must
// stay within the frame.
Bytes changed(Bytes frame, size_t offset, Bytes bytes) {
    std::copy(bytes.begin(), bytes.end(), frame.begin() + static_cast<long>(offset));
    return frame;
}

TEST(ProfinetDCPPacket, ValidityFollowsTheFrameRules) {
    const Bytes bare = responseHeader(0);
    const Bytes named = withBlocks({0x02, 0x02, 0x00, 0x05, 0x00, 0x00, 0x61, 0x62, 0x63, 0x00}, 10);
    Bytes padded = named;
    // The frame grows from 36 to 60 bytes while DCPDataLength stays 10, so the check must follow
    // the announced length and ignore what lies behind it.
    padded.resize(60, 0);  // Ethernet padding behind the blocks
    // Lengths are the subtle cases. "Blocks two bytes short" announces 8 but its block covers 4 +
    // 2 = 6, leaving a remainder too small for a block header. "DCPBlockLength past DCPDataLength"
    // needs 4 + 6 = 10 of 8 bytes. A block of length 0 is accepted even though it has no
    // BlockInfo.
    const std::vector<ValidityCase> cases = {
        {"bare header", bare, true},
        {"odd DCPDataLength", changed(bare, 24, {0x00, 0x05}), false},
        {"DCPDataLength 2", withBlocks({0x02, 0x02}, 2), false},
        {"destination equals source", changed(bare, 0, {0x00, 0x0E, 0xCF, 0x12, 0x34, 0x56}), false},
        {"broadcast source", changed(bare, 6, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), false},
        {"zero destination", changed(bare, 0, {0, 0, 0, 0, 0, 0}), false},
        {"other EtherType", changed(bare, 12, {0x08, 0x00}), false},
        {"FrameID 0", changed(bare, 14, {0x00, 0x00}), false},
        {"no service", changed(bare, 16, {0x00, 0x00}), false},
        {"Xid 0", changed(bare, 18, {0, 0, 0, 0}), false},
        {"name with padding", named, true},
        {"Ethernet padding", padded, true},
        {"blocks two bytes short", withBlocks({0x02, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00}, 8), false},
        {"DCPDataLength past the frame", withBlocks({0x02, 0x02, 0x00, 0x02, 0x00, 0x00}, 8), false},
        {"DCPBlockLength past DCPDataLength", withBlocks({0x02, 0x02, 0x00, 0x06, 0x00, 0x00, 0x61, 0x62}, 8), false},
        {"DCPBlockLength 1", withBlocks({0x02, 0x02, 0x00, 0x01, 0x00, 0x00}, 6), false},
        {"option and suboption 0", withBlocks({0x00, 0x00, 0x00, 0x02, 0x00, 0x00}, 6), false},
        {"block without BlockInfo", withBlocks({0x05, 0x02, 0x00, 0x00}, 4), true},
        {"too short", Bytes(bare.begin(), bare.begin() + 25), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProfinetDCPPacket(c.frame).isValid(), c.valid) << c.name;
    }
}

TEST(ProfinetDCPPacket, BlocksAreWalkedWithTheirPadding) {
    // Vendor "ab" (DCPBlockLength 4), name "xyz" (odd: one padding byte), IP block.
    const Bytes blocks = {0x02, 0x01, 0x00, 0x04, 0x00, 0x00, 'a', 'b',
                          0x02, 0x02, 0x00, 0x05, 0x00, 0x00, 'x', 'y', 'z', 0x00,
                          0x01, 0x02, 0x00, 0x0E, 0x00, 0x01, 192, 168, 0, 20, 255, 255, 255, 0, 192, 168, 0, 1};
    // The blocks start at 0, 8 and 18 within the list: the second covers 4 + 5 bytes and its
    // padding byte must be stepped over to find the third.
    const ProfinetDCPPacket packet(withBlocks(blocks, blocks.size()));
    ASSERT_TRUE(packet.isValid());

    const auto vendor = packet.getBlock(0);
    ASSERT_EQ(vendor.size(), 8u);
    // The begin and end come from two separate calls; that works because both results are views of
    // the same bytes in packet.frame.
    EXPECT_EQ(Bytes(ProfinetDCPPacket::getBlockData(vendor).begin(), ProfinetDCPPacket::getBlockData(vendor).end()), (Bytes{'a', 'b'}));
    EXPECT_EQ(packet.getFirstBlock().data(), vendor.data());
    const auto name = ProfinetDCPPacket::getBlockData(packet.getBlock(1));
    EXPECT_EQ(Bytes(name.begin(), name.end()), (Bytes{'x', 'y', 'z'}));
    const auto ip = ProfinetDCPPacket::getBlockData(packet.getBlock(2));
    EXPECT_EQ(ip.size(), 12u);
    EXPECT_TRUE(packet.getBlock(3).empty());

    // A block without data has none; neither has a block that claims more than it holds.
    const ProfinetDCPPacket empty(withBlocks({0x02, 0x02, 0x00, 0x02, 0x00, 0x00}, 6));
    EXPECT_FALSE(empty.getBlock(0).empty());
    EXPECT_TRUE(ProfinetDCPPacket::getBlockData(empty.getBlock(0)).empty());
    // DCPBlockLength claims 64 bytes, but two follow the block header.
    const Bytes lying = {0x02, 0x02, 0x00, 0x40, 0x00, 0x00};
    EXPECT_TRUE(ProfinetDCPPacket::getBlockData(lying).empty());
}

TEST(ProfinetDCPPacket, BlockLengthsAreCheckedAgainstTheFrame) {
    // DCPDataLength announces 64 bytes, the frame ends after the first block's header.
    const ProfinetDCPPacket cut(withBlocks({0x02, 0x02, 0x00, 0x3C}, 64));
    EXPECT_TRUE(cut.getBlock(0).empty());
    EXPECT_TRUE(cut.getFirstBlock().empty());
    EXPECT_FALSE(cut.isValid());

    // A first block that is fine followed by one that runs past the frame: the first stays readable.
    const ProfinetDCPPacket half(withBlocks({0x02, 0x02, 0x00, 0x02, 0x00, 0x00, 0x02, 0x01, 0x00, 0x30}, 58));
    EXPECT_EQ(half.getBlock(0).size(), 6u);
    EXPECT_TRUE(half.getBlock(1).empty());
    EXPECT_FALSE(half.isValid());

    // No header at all.
    const ProfinetDCPPacket none(Bytes(20, 0x11));
    EXPECT_TRUE(none.getHeader().empty());
    EXPECT_TRUE(none.getSource().empty());
    EXPECT_EQ(none.getXid(), 0u);
    EXPECT_TRUE(none.getBlock(0).empty());
    // The arguments repeat the frame's filler byte, so the refusal must come from the missing
    // header and not from a differing value.
    EXPECT_FALSE(none.matches(0x1111, 0x11, 0x11, 0x11111111, nullptr, nullptr));
}

TEST(ProfinetDCPPacket, MatchesComparesServiceXidAndAddresses) {
    const ProfinetDCPPacket packet(responseHeader(0));
    const uint32_t xid = packet.getXid();
    EXPECT_EQ(xid, 0x07000000u);  // as the bytes 00 00 00 07 stand, read on a little-endian machine
    // The own address is compared with the destination and the device address with the source; a
    // null pointer leaves that comparison out.
    EXPECT_TRUE(packet.matches(0xFEFF, 5, 1, xid, kOwn.data(), kDevice.data()));
    EXPECT_TRUE(packet.matches(0xFEFF, 5, 1, xid, nullptr, nullptr));
    // Each of the following calls changes one argument of a matching call, so each comparison is
    // shown to count by itself.
    EXPECT_FALSE(packet.matches(0xFEFD, 5, 1, xid, nullptr, nullptr));
    EXPECT_FALSE(packet.matches(0xFEFF, 4, 1, xid, nullptr, nullptr));
    EXPECT_FALSE(packet.matches(0xFEFF, 5, 5, xid, nullptr, nullptr));
    EXPECT_FALSE(packet.matches(0xFEFF, 5, 1, xid + 1, nullptr, nullptr));
    EXPECT_FALSE(packet.matches(0xFEFF, 5, 1, xid, kDevice.data(), nullptr));
    EXPECT_FALSE(packet.matches(0xFEFF, 5, 1, xid, nullptr, kOwn.data()));
}

TEST(ProfinetDCPPacket, MacHelpers) {
    EXPECT_EQ(crv::macAddressToString(kMulticast), "01-0E-CF-00-00-00");
    EXPECT_EQ(crv::macAddressToString(std::array<uint8_t, 6>{0xAB, 0x0C, 0xFF, 0x00, 0x10, 0x09}), "AB-0C-FF-00-10-09");
    // The cast picks the pointer overload; a bare nullptr names no particular one.
    EXPECT_FALSE(crv::isValidMacAddress(static_cast<const uint8_t*>(nullptr)));
    EXPECT_FALSE(crv::isValidMacAddress(std::array<uint8_t, 6>{}));
    EXPECT_FALSE(crv::isValidMacAddress(std::array<uint8_t, 6>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Group addresses pass, as Identify requests are sent to one; the all-zero and all-ones
    // addresses do not.
    EXPECT_TRUE(crv::isValidMacAddress(kMulticast));
    EXPECT_TRUE(crv::isSameMacAddress(kOwn.data(), kOwn.data()));
    EXPECT_FALSE(crv::isSameMacAddress(kOwn.data(), kDevice.data()));
}

}  // namespace
