/*
 * Builds firmware images in memory from encoded command blocks and checks what FirmwareParser
 * makes of them: its verdict, its counts, the codes it collects and the order in which it hands
 * out commands. Small helpers encode the blocks and join them either back to back or one per
 * 512-byte slot, and walk() drains a parser into a list of command numbers. In these images
 * versions 0x0201 and 0x0202 use slots, which the parser reports as fakeFat, while the others lie
 * packed. A parser keeps a read position, so a second walk needs resetFwPointer() first.
 */
#include "plugin-framework/firmware_parser.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/process_end.hpp"
#include "common/tests/process_end_guard.hpp"

using crv::BootloaderCommandBlock;
using crv::FirmwareParser;
using Version = BootloaderCommandBlock::ProtocolVersion;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes block(uint16_t command, Version version, Bytes const& data = {}) {
    return BootloaderCommandBlock(command, version, data).getContent();
}

Bytes productCodeBlock(uint32_t code, Version version) {
    BootloaderCommandBlock b(0x6057, version, Bytes(4, 0));
    Bytes bytes = b.getContent();
    size_t const at = b.getHeaderSize();
    // The payload was encoded as four zeros, so the header already states its size and only the
    // value is patched in behind it. Code 300 (0x0000012C) becomes 2C 01 00 00 for a little-endian
    // version and 00 00 01 2C otherwise.
    for (int i = 0; i < 4; ++i) {
        int const shift = BootloaderCommandBlock::isLittleEndianProtocol(version) ? 8 * i : 8 * (3 - i);
        bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(code >> shift);
    }
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (auto const& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Each block padded to its own 512-byte slot.
Bytes slots(std::initializer_list<Bytes> blocks) {
    Bytes all;
    for (auto const& b : blocks) {
        Bytes slot = b;
        // resize() cuts as well as pads, so a block must fit in one slot: a 1024-byte payload
        // would lose its tail. The 0xEE filler keeps a read at the packed offset from finding
        // another header there.
        slot.resize(FirmwareParser::SLOT_SIZE, 0xEE);
        all.insert(all.end(), slot.begin(), slot.end());
    }
    return all;
}

// Continues from the parser's current position and stops at the first failure, whose command is
// left out of the list.
std::vector<uint16_t> walk(FirmwareParser& parser) {
    std::vector<uint16_t> commands;
    // The bound ends the loop even if the parser's position never moves; an image walked here must
    // hold fewer than 1000 blocks.
    for (int guard = 0; guard < 1000 && !parser.noMoreBlocks(); ++guard) {
        auto const next = parser.getNextBootloaderCommand();
        if (next.hasError()) break;
        commands.push_back(next.getResult().getCommand());
    }
    return commands;
}

}  // namespace

TEST(FirmwareParserTest, ChecksImagesAtConstruction) {
    struct Case {
        char const* name;
        Bytes image;
        char const* error;  // nullptr: valid
        int blockCount;
        bool fakeFat;
    };
    // Eight header bytes and four data bytes, 12 in all. The cut-short case drops the last one, so
    // the header promises more data than follows.
    Bytes const good = block(0x1234, Version::V0200, {1, 2, 3, 4});
    Case const cases[] = {
        {"empty image", {}, nullptr, 0, false},
        {"only the lead-in", Bytes(256, 0), nullptr, 0, false},
        {"255 zero bytes", Bytes(255, 0), "Invalid response", 0, false},
        {"lead-in and one packed block", concat({Bytes(256, 0), good}), nullptr, 1, false},
        {"third block bad", concat({good, good, Bytes{0x00, 0x08, 0x09, 0x00, 0, 0, 0, 0}}), "Invalid response", 2,
         false},
        {"version 0x0100 blocks", concat({block(0x1234, Version::V0100), block(0x1234, Version::V0100)}),
         "Invalid header version", 0, false},
        {"block cut short", Bytes(good.begin(), good.end() - 1), "Invalid response data size", 0, false},
        {"slot layout", slots({block(0x1234, Version::V0201), block(0x4321, Version::V0201, {7})}), nullptr, 2, true},
        {"slot layout, last slot cut short",
         concat({slots({block(0x1234, Version::V0202)}), block(0x4321, Version::V0202, {7})}), nullptr, 2, true},
        {"0x0300 packed", concat({block(1, Version::V0300), block(2, Version::V0300, {1})}), nullptr, 2, false},
    };
    for (auto const& c : cases) {
        FirmwareParser parser(c.image);
        auto const result = parser.validate();
        if (c.error == nullptr) {
            EXPECT_FALSE(result.hasError()) << c.name << ": " << result.getError();
        } else {
            EXPECT_EQ(result.getError(), c.error) << c.name;
            EXPECT_EQ(result.getErrorCode(), crv::CrvErrorCode::ProtocolError) << c.name;
        }
        // Checked for failing images too: blocks ahead of the bad one still count, so an image
        // whose third block is bad expects 2.
        EXPECT_EQ(parser.blockCount, c.blockCount) << c.name;
        EXPECT_EQ(parser.fakeFat, c.fakeFat) << c.name;
    }
}

TEST(FirmwareParserTest, WalksPackedImagesAfterTheLeadIn) {
    // The blocks start at 256, 268 (8 + 4 bytes further) and 276 (a bare header), and the last one
    // ends at 1308.
    Bytes const image = concat({Bytes(256, 0), block(0x1111, Version::V0200, {1, 2, 3, 4}),
                                block(0x2222, Version::V0200), block(0xDFCC, Version::V0200, Bytes(1024, 9))});
    FirmwareParser parser(image);
    ASSERT_FALSE(parser.validate().hasError());
    EXPECT_EQ(FirmwareParser::findFirstCommandOffset(image), 256U);
    // No reset is needed here: after construction and validate() the position still stands at the
    // first block.
    EXPECT_EQ(walk(parser), (std::vector<uint16_t>{0x1111, 0x2222, 0xDFCC}));
    EXPECT_TRUE(parser.noMoreBlocks());
    parser.resetFwPointer();
    EXPECT_EQ(walk(parser).size(), 3U);
}

TEST(FirmwareParserTest, SlotLayoutReadsEveryBlockAtItsSlot) {
    // The first block is 20 bytes long; the second is still read at 512.
    Bytes const image = slots({block(0x1111, Version::V0201), block(0x2222, Version::V0201, {1, 2}),
                               block(0x3333, Version::V0201)});
    FirmwareParser parser(image);
    ASSERT_FALSE(parser.validate().hasError());
    EXPECT_TRUE(parser.fakeFat);
    EXPECT_EQ(walk(parser), (std::vector<uint16_t>{0x1111, 0x2222, 0x3333}));

    // An image whose length is no whole number of slots ends at its last byte instead of running past it.
    Bytes shortLast = image;
    // 1124 bytes: two whole slots and 100 bytes of the third, enough for its 20-byte block but not
    // for its filler.
    shortLast.resize(512 * 2 + 100);
    FirmwareParser cut(shortLast);
    ASSERT_FALSE(cut.validate().hasError());
    EXPECT_EQ(walk(cut).size(), 3U);
    EXPECT_TRUE(cut.noMoreBlocks());
}

TEST(FirmwareParserTest, CollectsProductCodesAndHardwareGroups) {
    // The first block is written out by hand, so the parser is also held to literal bytes: header
    // size 8, version 0x0200, command 0x6057, data size 4, then 300 in big-endian order.
    Bytes const image = concat({Bytes{0x00, 0x08, 0x02, 0x00, 0x60, 0x57, 0x00, 0x04, 0x00, 0x00, 0x01, 0x2C},
                                productCodeBlock(0x12345678, Version::V0200),
                                block(0x6058, Version::V0200, {0, 0, 0, 7}),
                                block(0x6057, Version::V0200, {1, 2}),  // too short: names nothing
                                block(0x6058, Version::V0200)});
    FirmwareParser parser(image);
    ASSERT_FALSE(parser.validate().hasError());
    // Blocks that name no code are still valid and counted; they just add nothing to the two
    // lists.
    EXPECT_EQ(parser.blockCount, 5);
    EXPECT_EQ(parser.productCodes, (std::vector<uint32_t>{300, 0x12345678}));
    EXPECT_EQ(parser.hardwareGroups, (std::vector<uint32_t>{7}));

    // The same code in a little-endian block reads from 2C 01 00 00.
    Bytes const le = slots({Bytes(block(0x6057, Version::V0201, {0x2C, 0x01, 0x00, 0x00}))});
    FirmwareParser leParser(le);
    ASSERT_FALSE(leParser.validate().hasError());
    EXPECT_EQ(leParser.productCodes, (std::vector<uint32_t>{300}));
}

TEST(FirmwareParserTest, HandsOutTheFailureOfABadBlock) {
    // The second block claims a header of 0x0010 = 16 bytes, where version 0x0200 has 8.
    Bytes const image = concat({block(0x1111, Version::V0200), Bytes{0x00, 0x10, 0x02, 0x00, 0, 0, 0, 0}});
    FirmwareParser parser(image);
    EXPECT_EQ(parser.validate().getError(), "Invalid header size");
    parser.resetFwPointer();
    EXPECT_FALSE(parser.getNextBootloaderCommand().hasError());
    auto const bad = parser.getNextBootloaderCommand();
    EXPECT_EQ(bad.getError(), "Invalid header size");
    EXPECT_TRUE(bad.getResult().getContent().empty());
    // The failed read also ends the walk, so a loop on noMoreBlocks() terminates after a bad last
    // block.
    EXPECT_TRUE(parser.noMoreBlocks());
}

// The check of a large image walks every block, which takes seconds for an image of tens of megabytes: once
// the end of the process has begun it stops at its next block and answers the end's stop, in both layouts.
TEST(FirmwareParserTest, TheEndOfTheProcessStopsTheCheckAtItsNextBlock) {
    Bytes packed = productCodeBlock(300, Version::V0200);
    Bytes slotted = slots({productCodeBlock(300, Version::V0201)});
    for (int i = 0; i < 2000; ++i) {
        Bytes const data = block(0x1234, Version::V0200, Bytes(64, static_cast<uint8_t>(i)));
        packed.insert(packed.end(), data.begin(), data.end());
        Bytes const slot = slots({block(0x1234, Version::V0201, Bytes(64, static_cast<uint8_t>(i)))});
        slotted.insert(slotted.end(), slot.begin(), slot.end());
    }
    for (Bytes const* image : {&packed, &slotted}) {
        FirmwareParser whole(*image);
        ASSERT_FALSE(whole.validate().hasError()) << whole.validate().getError();
        EXPECT_EQ(whole.blockCount, 2001);

        // Lives inside the loop body so that the end it begins is over before the second image
        // gets its full check, which would otherwise be stopped as well.
        crv::test::ProcessEndGuard end;
        end.begin();
        FirmwareParser stopped(*image);
        EXPECT_TRUE(crv::processEnd::isStop(stopped.validate())) << stopped.validate().getError();
        EXPECT_EQ(stopped.blockCount, 0);
        // The first block carries product code 300, so an empty list shows that the check stopped
        // before reading even that one.
        EXPECT_TRUE(stopped.productCodes.empty());
    }
}
