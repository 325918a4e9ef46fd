/*
 * Checks how a bootloader command block is built, parsed, validated and changed in its header
 * versions, and how the bootloader CRC takes in bytes. The table-driven tests go both ways:
 * building compares whole byte strings, parsing starts from raw bytes, and the answer checks feed
 * freshly built blocks to the validators. One test depends on an order that spans the process: a
 * handler registered before the default-priority static objects does nothing until a death-test
 * child sets a flag and exits, and the child's exit code carries the result back.
 */
#include "plugin-framework/bootloader_command_block.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/process_end.hpp"
#include "plugin-framework/bootloader_crc.hpp"
#include "plugin-framework/protocol_constants.hpp"

using crv::BootloaderCommandBlock;
using crv::CrvErrorCode;
using Version = BootloaderCommandBlock::ProtocolVersion;
using Bytes = std::vector<uint8_t>;

namespace {

// Takes the header by value, so a case's own bytes stay unchanged. The size field is not adjusted
// to the data, which lets a test announce 10 bytes and carry 6.
Bytes withData(Bytes header, Bytes const& data) {
    header.insert(header.end(), data.begin(), data.end());
    return header;
}

// Copies the letters without a terminating zero, so "OKAY" gives exactly four data bytes.
Bytes text(std::string const& s) { return Bytes(s.begin(), s.end()); }

// An answer names its request's command XORed with the mask; applying the same XOR again gives the
// request back.
uint16_t answerOf(uint16_t command) { return static_cast<uint16_t>(command ^ crv::protocol::BOOTLOADER_ANSWER_MASK); }

// Set in a child process that builds every version's block once the exit has destroyed the static objects.
bool buildAfterTheStaticObjects = false;

// Runs in every process of this test program as an exit handler, and returns at once unless the
// flag is set. The flag is a plain bool, so it is still readable at this late point. With the flag
// set, each version is built with one data byte, 9, and compared with its full expected bytes.
void buildEveryVersionAfterTheStaticObjects() {
    if (!buildAfterTheStaticObjects) return;
    struct Case {
        Version version;
        Bytes expected;
    };
    // A local table, built during the exit itself, so that the check leans on no static object
    // already destroyed.
    Case const cases[] = {
        {Version::V0100, {0x00, 0x08, 0x01, 0x00, 0x20, 0x85, 0x00, 0x01, 9}},
        {Version::V0200, {0x00, 0x08, 0x02, 0x00, 0x20, 0x85, 0x00, 0x01, 9}},
        {Version::V0201,
         {0x14, 0x00, 0x01, 0x02, 0x85, 0x20, 0x01, 0x00, 0x00, 0x00, 0x20, 0x08, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 9}},
        {Version::V0202,
         {0x14, 0x00, 0x02, 0x02, 0x85, 0x20, 0x01, 0x00, 0x00, 0x00, 0x20, 0x08, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 9}},
        {Version::V0300, {0x00, 0x10, 0x03, 0x00, 0x20, 0x85, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 9}},
    };
    int wrong = 0;
    for (auto const& c : cases) {
        if (BootloaderCommandBlock(0x2085, c.version, {9}).getContent() != c.expected) ++wrong;
    }
    // Exit code 3 means that all blocks matched, and 10 plus the number of mismatches that some
    // did not, so two wrong blocks give 12. _Exit ends the process right here; calling std::exit
    // again from an exit handler would be undefined.
    std::_Exit(wrong == 0 ? 3 : 10 + wrong);
}

// Registered before any static object of default priority is built (the framework's among them), so the
// exit runs it after it has destroyed them all.
struct FirstExitHandler {
    // Exit handlers and static destructors run in reverse order of registration and construction,
    // so what is registered first runs last.
    FirstExitHandler() { std::atexit(&buildEveryVersionAfterTheStaticObjects); }
};
// Lower priorities are constructed earlier, and those up to 100 are reserved for the
// implementation, which makes 101 the earliest one usable here.
__attribute__((init_priority(101))) FirstExitHandler firstExitHandler;

}  // namespace

TEST(BootloaderCommandBlockTest, BuildsEveryVersionFromItsTemplate) {
    struct Case {
        Version version;
        Bytes data;
        Bytes expected;
    };
    // The command 0x2085 is stored as 20 85 in 0x0100, 0x0200 and 0x0300 but as 85 20 in 0x0201
    // and 0x0202, and the size field follows the same order: three data bytes read 03 00 in the
    // 0x0202 case. A version without a template gives an empty block, even when data is passed.
    Case const cases[] = {
        {Version::V0200, {}, {0x00, 0x08, 0x02, 0x00, 0x20, 0x85, 0x00, 0x00}},
        {Version::V0100, {0xAA}, {0x00, 0x08, 0x01, 0x00, 0x20, 0x85, 0x00, 0x01, 0xAA}},
        {Version::V0201, {},
         {0x14, 0x00, 0x01, 0x02, 0x85, 0x20, 0x00, 0x00, 0x00, 0x00, 0x20, 0x08, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}},
        {Version::V0202, {1, 2, 3},
         {0x14, 0x00, 0x02, 0x02, 0x85, 0x20, 0x03, 0x00, 0x00, 0x00, 0x20, 0x08, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 1,
          2, 3}},
        {Version::V0300, {9}, {0x00, 0x10, 0x03, 0x00, 0x20, 0x85, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 9}},
        {Version::Invalid, {1}, {}},
        {static_cast<Version>(0x0400), {}, {}},
    };
    for (auto const& c : cases) {
        BootloaderCommandBlock const block(0x2085, c.version, c.data);
        EXPECT_EQ(block.getContent(), c.expected) << std::hex << static_cast<int>(c.version);
        // An empty block holds no command or version to read back.
        if (!c.expected.empty()) {
            EXPECT_EQ(block.getCommand(), 0x2085);
            EXPECT_EQ(block.getHeaderVersion(), c.version);
        }
    }
    // A 0x0201 block with three data bytes is 23 bytes long, its bytes 6-7 03 00.
    BootloaderCommandBlock const le(0x1234, Version::V0201, {1, 2, 3});
    EXPECT_EQ(le.getContent().size(), 23U);
    EXPECT_EQ(le.getDataSize(), 3);
    EXPECT_TRUE(le.isLittleEndian());
    EXPECT_FALSE(le.validate().hasError());
    // More data than the size field can name makes no block.
    EXPECT_TRUE(BootloaderCommandBlock(0x1234, Version::V0300, Bytes(70000, 1)).getContent().empty());
}

TEST(BootloaderCommandBlockTest, TheTemplatesOutliveTheStaticObjectsOnceTheEndHasBegun) {
    // A plug-in's thread that the end did not stop in time may build a command block (a stopped upload's
    // clean-up reboot) while the exit destroys static objects: the headers are still the templates' bytes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test program anew for the child, so the handler is
    // registered there before the other static objects as well. Only the child sets the flag.
    // Since std::exit asks for code 0, a 3 can come only from the handler having run and found
    // every block right.
    EXPECT_EXIT(
        {
            buildAfterTheStaticObjects = true;
            crv::processEnd::begin();
            std::exit(0);
        },
        ::testing::ExitedWithCode(3), "");
}

// The version sits in bytes 2 and 3, and its byte order is part of the match: 01 02 is 0x0201,
// while 02 01 is refused. Fewer than eight bytes from the offset on give Invalid, even if the
// version bytes are there.
TEST(BootloaderCommandBlockTest, DetectsVersionsFromTheStoredBytes) {
    struct Case {
        Bytes bytes;
        Version expected;
    };
    Case const cases[] = {
        {{0x00, 0x08, 0x01, 0x00, 0, 0, 0, 0}, Version::V0100},
        {{0x00, 0x08, 0x02, 0x00, 0, 0, 0, 0}, Version::V0200},
        {{0x14, 0x00, 0x01, 0x02, 0, 0, 0, 0}, Version::V0201},
        {{0x14, 0x00, 0x02, 0x01, 0, 0, 0, 0}, Version::Invalid},  // 0x0201 stored the wrong way round
        {{0x14, 0x00, 0x02, 0x02, 0, 0, 0, 0}, Version::V0202},
        {{0x00, 0x10, 0x03, 0x00, 0, 0, 0, 0}, Version::V0300},
        {{0x00, 0x08, 0x02, 0x00, 0, 0, 0}, Version::Invalid},  // seven bytes
        {{0x00, 0x08, 0x04, 0x00, 0, 0, 0, 0}, Version::Invalid},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(BootloaderCommandBlock::detectProtocolVersion(c.bytes, 0), c.expected);
    }
    // Ten bytes with the header at offset 2: from there exactly eight remain, from offset 3 only
    // seven, and offset 99 lies past the end.
    Bytes const shifted = {0xFF, 0xFF, 0x00, 0x08, 0x02, 0x00, 0, 0, 0, 0};
    EXPECT_EQ(BootloaderCommandBlock::detectProtocolVersion(shifted, 2), Version::V0200);
    EXPECT_EQ(BootloaderCommandBlock::detectProtocolVersion(shifted, 3), Version::Invalid);
    EXPECT_EQ(BootloaderCommandBlock::detectProtocolVersion(shifted, 99), Version::Invalid);
}

TEST(BootloaderCommandBlockTest, ParsesDataSizesByVersionAndCommand) {
    struct Case {
        char const* name;
        Bytes header;
        uint16_t dataSize;
    };
    Case const cases[] = {
        {"0x0100 DFCC always 1024", {0x00, 0x08, 0x01, 0x00, 0xDF, 0xCC, 0x00, 0x05}, 1024},
        {"0x0100 other command none", {0x00, 0x08, 0x01, 0x00, 0x12, 0x34, 0x00, 0x05}, 0},
        {"0x0200 DFCC 1024", {0x00, 0x08, 0x02, 0x00, 0xDF, 0xCC, 0x00, 0x00}, 1024},
        {"0x0200 DFDF none", {0x00, 0x08, 0x02, 0x00, 0xDF, 0xDF, 0x00, 0x09}, 0},
        {"0x0200 DFEB none", {0x00, 0x08, 0x02, 0x00, 0xDF, 0xEB, 0x00, 0x09}, 0},
        {"0x0200 DFEE none", {0x00, 0x08, 0x02, 0x00, 0xDF, 0xEE, 0x00, 0x09}, 0},
        {"0x0200 other from field", {0x00, 0x08, 0x02, 0x00, 0x12, 0x34, 0x00, 0x09}, 9},
        {"0x0201 little-endian field", {0x14, 0x00, 0x01, 0x02, 0xCC, 0xDF, 0x09, 0x01}, 0x0109},
        {"0x0300 DFCC from field", {0x00, 0x10, 0x03, 0x00, 0xDF, 0xCC, 0x00, 0x02}, 2},
    };
    for (auto const& c : cases) {
        // The 2000 filler bytes exceed the largest size expected, 1024, so the input never cuts
        // the data short. They also complete the longer headers: the 0x0201 case lists 8 bytes of
        // its 20, so 12 filler bytes belong to the header and the block is 20 + 265 = 285 bytes
        // long.
        Bytes const input = withData(c.header, Bytes(2000, 0x5A));
        BootloaderCommandBlock const block(input);
        EXPECT_EQ(block.getDataSize(), c.dataSize) << c.name;
        EXPECT_EQ(block.getContent().size(), block.getHeaderSize() + c.dataSize) << c.name;
    }
}

TEST(BootloaderCommandBlockTest, ParsingTakesWhatRemainsAndValidationReportsIt) {
    // Announces 10 data bytes, carries 6.
    Bytes const input = withData({0x00, 0x08, 0x02, 0x00, 0x12, 0x34, 0x00, 0x0A}, {1, 2, 3, 4, 5, 6});
    BootloaderCommandBlock const block(input);
    // The 8 header bytes and the 6 data bytes present, not the 18 that the header announces;
    // parsing itself reports nothing, so a caller has to validate.
    EXPECT_EQ(block.getContent().size(), 14U);
    EXPECT_EQ(block.validate().getError(), "Invalid response data size");

    // Seven bytes make an empty block of version 0.
    BootloaderCommandBlock const seven(Bytes{0x00, 0x08, 0x02, 0x00, 0, 0, 0});
    EXPECT_TRUE(seven.getContent().empty());
    EXPECT_EQ(seven.getHeaderVersion(), Version::Invalid);
    EXPECT_EQ(seven.validate().getError(), "Invalid response");

    // A header-size field of 0x0108 reads as 8.
    BootloaderCommandBlock const wide(Bytes{0x01, 0x08, 0x02, 0x00, 0x12, 0x34, 0x00, 0x00});
    EXPECT_EQ(wide.getHeaderSize(), 8);
    EXPECT_FALSE(wide.validate().hasError());

    // A header that names a size of 0 takes no bytes but never reads outside them.
    BootloaderCommandBlock const none(Bytes{0x00, 0x00, 0x02, 0x00, 0x12, 0x34, 0x00, 0x00});
    EXPECT_TRUE(none.getContent().empty());
    EXPECT_EQ(none.getCommand(), 0);
    EXPECT_EQ(none.getUint32(0), 0U);
    // The version is a known one, so the complaint is about the header size; input too short for a
    // version gives "Invalid response" instead.
    EXPECT_EQ(none.validate().getError(), "Invalid header size");
}

TEST(BootloaderCommandBlockTest, ValidatesHeaders) {
    struct Case {
        char const* name;
        Bytes bytes;
        char const* error;  // nullptr: passes
    };
    // Each failing case is padded so that only the named rule can refuse it. The 0x0100 block
    // carries the full 1024 bytes that its DFCC command implies, so its version is the cause, and
    // the 16-byte 0x0200 header is complete but neither 8 nor 32 bytes long.
    Case const cases[] = {
        {"0x0200 8-byte header", {0x00, 0x08, 0x02, 0x00, 0x12, 0x34, 0x00, 0x00}, nullptr},
        {"0x0200 32-byte header", withData({0x00, 0x20, 0x02, 0x00, 0x12, 0x34, 0x00, 0x00}, Bytes(24, 0)), nullptr},
        {"0x0200 16-byte header", withData({0x00, 0x10, 0x02, 0x00, 0x12, 0x34, 0x00, 0x00}, Bytes(8, 0)),
         "Invalid header size"},
        {"0x0100 never passes", withData({0x00, 0x08, 0x01, 0x00, 0xDF, 0xCC, 0x00, 0x00}, Bytes(1024, 0)),
         "Invalid header version"},
        {"0x0201 needs 20", withData({0x10, 0x00, 0x01, 0x02, 0x12, 0x34, 0x00, 0x00}, Bytes(8, 0)),
         "Invalid header size"},
        {"0x0300 needs 16", {0x00, 0x08, 0x03, 0x00, 0x12, 0x34, 0x00, 0x00}, "Invalid header size"},
        {"0x0300 16", withData({0x00, 0x10, 0x03, 0x00, 0x12, 0x34, 0x00, 0x00}, Bytes(8, 0)), nullptr},
        {"unknown version", {0x00, 0x08, 0x07, 0x00, 0x12, 0x34, 0x00, 0x00}, "Invalid response"},
    };
    for (auto const& c : cases) {
        crv::ResultVoid const result = BootloaderCommandBlock(c.bytes).validate();
        if (c.error == nullptr) {
            EXPECT_FALSE(result.hasError()) << c.name << ": " << result.getError();
        } else {
            EXPECT_EQ(result.getError(), c.error) << c.name;
            EXPECT_EQ(result.getErrorCode(), CrvErrorCode::ProtocolError) << c.name;
        }
    }
}

// Three outcomes are kept apart: a block that does not answer the request is a ProtocolError in
// every check, an answer too short for "OKAY" is one in validateOKAY, and a well-formed answer
// with the wrong word is a GeneralError. "FAILE" counts as not failed, because all six letters are
// needed.
TEST(BootloaderCommandBlockTest, ChecksAnswersInEveryHeaderVersion) {
    struct Case {
        char const* name;
        uint16_t answerCommand;
        Bytes data;
        CrvErrorCode okay;
        char const* okayText;
        CrvErrorCode notFailed;
        CrvErrorCode failedCheck;
    };
    auto const S = CrvErrorCode::Success;
    auto const G = CrvErrorCode::GeneralError;
    auto const P = CrvErrorCode::ProtocolError;
    Case const cases[] = {
        {"OKAY", answerOf(0x2085), text("OKAY"), S, "", S, G},
        {"other letters", answerOf(0x2085), text("NOPE"), G, "Response is not OKAY", S, G},
        {"three bytes", answerOf(0x2085), text("OKA"), P, "Invalid response", S, G},
        {"request itself", 0x2085, text("OKAY"), P, "Invalid command response", P, P},
        {"FAILED", answerOf(0x2085), text("FAILED"), G, "Response is not OKAY", G, S},
        {"FAILE only", answerOf(0x2085), text("FAILE"), G, "Response is not OKAY", S, G},
    };
    // Version 0x0100 is left out of the loop and checked at the end, since its header alone makes
    // it fail.
    for (Version const version : {Version::V0200, Version::V0201, Version::V0202, Version::V0300}) {
        for (auto const& c : cases) {
            BootloaderCommandBlock const answer(c.answerCommand, version, c.data);
            // The validators take the command of the request, not the one stored in the answer.
            auto const okay = answer.validateOKAY(0x2085);
            EXPECT_EQ(okay.getErrorCode(), c.okay) << c.name;
            EXPECT_EQ(okay.getError(), c.okayText) << c.name;
            EXPECT_EQ(answer.validateNotFailed(0x2085).getErrorCode(), c.notFailed) << c.name;
            EXPECT_EQ(answer.validateFailed(0x2085).getErrorCode(), c.failedCheck) << c.name;
        }
    }
    // The loop compares only the error codes of these two checks, so their texts are checked here.
    BootloaderCommandBlock const failedAnswer(answerOf(0xB5A4), Version::V0200, text("FAILED"));
    EXPECT_EQ(failedAnswer.validateNotFailed(0xB5A4).getError(), "Response is FAILED");
    EXPECT_EQ(BootloaderCommandBlock(answerOf(0xB5A4), Version::V0200, text("OKAY")).validateFailed(0xB5A4).getError(),
              "Response is not FAILED");
    // A version 0x0100 answer never passes, whatever it carries.
    EXPECT_EQ(BootloaderCommandBlock(answerOf(0x2085), Version::V0100, text("OKAY")).validateOKAY(0x2085).getError(),
              "Invalid header version");
}

TEST(BootloaderCommandBlockTest, ReadsAndWritesValuesInTheBlocksByteOrder) {
    BootloaderCommandBlock be(0x6057, Version::V0200, {0x00, 0x00, 0x01, 0x2C});
    BootloaderCommandBlock le(0x6057, Version::V0201, {0x2C, 0x01, 0x00, 0x00});
    // Both data fields hold 0x0000012C, which is 300, in opposite byte orders, and start at offset
    // 8 in one block and 20 in the other.
    EXPECT_EQ(be.getUint32(be.getHeaderSize()), 300U);
    EXPECT_EQ(le.getUint32(le.getHeaderSize()), 300U);
    // Offset 4 is the command field in both layouts, so the write shows up both in the raw byte
    // and through getCommand.
    be.setUInt16(4, 0xABCD);
    le.setUInt16(4, 0xABCD);
    EXPECT_EQ(be.getContent()[4], 0xAB);
    EXPECT_EQ(le.getContent()[4], 0xCD);
    EXPECT_EQ(be.getCommand(), 0xABCD);
    EXPECT_EQ(le.getCommand(), 0xABCD);
    // Outside the block: nothing read, nothing written.
    EXPECT_EQ(be.getUint32(be.getContent().size() - 3), 0U);
    // Offset 11 is the last byte of the 12-byte block, so only half of the value would fit; the
    // write must not make the block grow.
    be.setUInt16(be.getContent().size() - 1, 0xFFFF);
    EXPECT_EQ(be.getContent().size(), 12U);
}

TEST(BootloaderCrcTest, ShiftsBytesInMsbFirstThroughThePolynomialTable) {
    // From 0 a byte only enters the register; a top byte of 1 brings in the polynomial itself; 0x80 the
    // polynomial shifted once more through the feedback.
    uint32_t crc = 0;
    // calculateCRC updates its first argument in place, so each step sets the register anew. A CRC
    // that combined the byte with the top of the register before the table lookup would not give
    // back plain 0x5A here.
    uint8_t const one = 0x5A;
    crv::BootloaderCRC::calculateCRC(crc, &one, 1);
    EXPECT_EQ(crc, 0x5AU);
    uint8_t const zero = 0;
    // The shift pushes the top byte out and leaves zeros, so the result is the table entry for 1
    // alone.
    crc = 0x01000000;
    crv::BootloaderCRC::calculateCRC(crc, &zero, 1);
    EXPECT_EQ(crc, 0x04C11DB7U);
    crc = 0x80000000;
    crv::BootloaderCRC::calculateCRC(crc, &zero, 1);
    EXPECT_EQ(crc, 0x690CE0EEU);
    // Nothing to add leaves the value alone.
    crc = crv::BootloaderCRC::BLOCK_V0300_START_VALUE;
    crv::BootloaderCRC::calculateCRC(crc, &zero, 0);
    EXPECT_EQ(crc, 0x12345678U);
}
