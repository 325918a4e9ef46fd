// Hexadecimal and Base64 texts of the drive's HTTP interface.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "restful-api/src/rest-library/str_utils.hpp"

namespace crv {
namespace {

// The width follows the type, two digits per byte, so the small value 0x200 still fills eight
// places as uint32_t.
TEST(TextHelpers, HexOutIsUpperCaseAndZeroFilledPerType) {
    EXPECT_EQ(StrUtils::castIntToHex<uint8_t>(10), "0A");
    EXPECT_EQ(StrUtils::castIntToHex<uint16_t>(0x1A), "001A");
    EXPECT_EQ(StrUtils::castIntToHex<uint32_t>(0x200), "00000200");
    EXPECT_EQ(StrUtils::castIntToHex<uint64_t>(0xFFFFFFFFFFFFFFFFull), "FFFFFFFFFFFFFFFF");
}

// A short text is not sign-extended: "ff" read into int64_t is 255 and not -1.
TEST(TextHelpers, HexInReadsMostSignificantPairFirstInEitherCase) {
    struct Case {
        const char* text;
        int64_t value;
    };
    for (Case c : {Case{"0A", 10}, Case{"00FF", 255}, Case{"ff", 255}, Case{"FfFf", 65535},
                   Case{"FFFFFFFF", 4294967295LL}, Case{"7FFFFFFFFFFFFFFF", INT64_MAX}, Case{"0001020304050607", 0x01020304050607}}) {
        EXPECT_EQ(StrUtils::castHexToInt<int64_t>(c.text), c.value) << c.text;
    }
}

TEST(TextHelpers, HexInRefusesWrongLengthsDigitsAndOverflow) {
    // The lengths 0, 1, 3, 6 and 17 are refused even where the digits are good. "0G" and "G0" put
    // the bad digit in either place of a pair, and " 0" has a valid length but a space is no
    // digit.
    for (const char* text : {"", "0", "ABC", "00FF00", "0G", "G0", "12345678901234567", " 0"}) {
        EXPECT_THROW(StrUtils::castHexToInt<int64_t>(text), std::runtime_error) << '"' << text << '"';
    }
    // One above INT64_MAX. std::overflow_error derives from std::runtime_error, so the exact type
    // is named here to tell overflow from malformed text.
    EXPECT_THROW(StrUtils::castHexToInt<int64_t>("8000000000000000"), std::overflow_error);
    EXPECT_THROW(StrUtils::castHexToInt<int64_t>("F000000000000000"), std::overflow_error);
    try {
        StrUtils::castHexToInt<int64_t>("0G");
        FAIL();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "The value cannot be converted to the specified type.");
    }
    EXPECT_THROW(StrUtils::castHexPairToByte(nullptr), std::runtime_error);
}

TEST(TextHelpers, TrimRightRemovesOnlyTrailingWhiteSpace) {
    std::string text = "  value\t \r\n";
    StrUtils::trimRight(text);
    EXPECT_EQ(text, "  value");
    std::string blank = " \r\n\v\f";
    StrUtils::trimRight(blank);
    EXPECT_EQ(blank, "");
    std::string plain = "x";
    StrUtils::trimRight(plain);
    EXPECT_EQ(plain, "x");
}

TEST(TextHelpers, Base64IsTheStandardAlphabetWithPadding) {
    auto b64 = [](std::string const& s) {
        return StrUtils::encodeBase64(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    EXPECT_EQ(b64("abc"), "YWJj");
    EXPECT_EQ(b64("ab"), "YWI=");
    EXPECT_EQ(b64("a"), "YQ==");
    EXPECT_EQ(b64(""), "");
    // The bits regroup as 62, 63, 62, 63, which reach the last two characters of the alphabet.
    EXPECT_EQ(b64(std::string("\xFB\xFF\xBF", 3)), "+/+/");
    // 512 bytes are 170 full groups of three and two bytes over, so 171 groups of four characters
    // make 684.
    EXPECT_EQ(b64(std::string(512, '\0')).size(), 684u);
}

}  // namespace
}  // namespace crv
