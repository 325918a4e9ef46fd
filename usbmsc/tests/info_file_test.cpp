// The drive's info file: INFO.BIN in its full and short layouts by length and mark, printable texts, and
// INFO.TXT's two lines with the bootloader version after the last 'V'.

#include <gtest/gtest.h>

#include "usbmsc/src/info_bin_parser.hpp"
#include "usbmsc/tests/msc_test_support.hpp"

namespace crv::test {
namespace {

// The expected values not set here are the defaults of InfoBinImage in the test support header, so
// changing a default there means changing this test as well.
TEST(InfoBin, FullLayout) {
    TempFolder volume;
    InfoBinImage image;
    // Padding on both sides shows that the text is trimmed before it is stored.
    image.shortName = "  Short ";
    volume.write("INFO.BIN", image.bytes());
    // This text is valid on its own and would yield the name "Other" and version 0x00090009, so
    // reading the wrong file or merging the two would show up below.
    volume.writeText("INFO.TXT", "Other V9.9\nSoftware: x\n");  // INFO.BIN wins
    InfoBinData data;
    ASSERT_FALSE(InfoBinParser::parseInfoFile(volume.path(), data).hasError());
    EXPECT_EQ(data.shortName, "Short");
    EXPECT_EQ(data.serialNumber, "SN0001");
    EXPECT_EQ(data.productCode, 1234u);
    EXPECT_EQ(data.additionalNumber, 7u);
    // Versions pack the major number into the upper 16 bits and the minor into the lower 16, so
    // 2.1 becomes 0x00020001.
    EXPECT_EQ(data.hardwareVersionCode, (2u << 16) | 1);
    EXPECT_EQ(data.bootloaderVersion, (4u << 16) | 1);
    EXPECT_EQ(data.deviceName, "Corvane SimDrive Long");
    EXPECT_EQ(data.hardwareVersion, "W002b");
    EXPECT_EQ(data.softwareVersion, "FW-1.0");
    EXPECT_EQ(data.uid, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(data.hardwareGroup, 0x42u);
}

// Without the mark, 88 to 112 bytes give the short layout and 160 bytes the full one, while 113
// and 159 fall in the gap between them and are rejected. With 0xFF at byte 112, lengths of 113 and
// 200 are both read as short.
TEST(InfoBin, LayoutByLength) {
    struct Case {
        size_t length;
        bool mark;  // byte 112 = 0xFF
        const char* layout;  // "full", "short" or "invalid"
    };
    for (const Case& c : {Case{87, false, "invalid"}, Case{88, false, "short"}, Case{112, false, "short"},
                          Case{113, false, "invalid"}, Case{159, false, "invalid"}, Case{113, true, "short"},
                          Case{200, true, "short"}, Case{160, false, "full"}, Case{0, false, "invalid"}}) {
        Bytes bytes(c.length, 0);
        const std::string name = "NAME";
        // The length checks keep the zero-length case from writing past the empty buffer.
        if (c.length >= name.size()) std::copy(name.begin(), name.end(), bytes.begin());
        if (c.length > 60) bytes[60] = 'B';
        if (c.length > 32) bytes[32] = 'A';
        // This write has no length check, so a marked case must be at least 113 bytes long.
        if (c.mark) bytes[112] = 0xFF;
        InfoBinData data;
        const ResultVoid parsed = InfoBinParser::parseInfoBinBytes(bytes, data);
        // The short layout leaves productCode unset, which is what tells the two successful
        // results apart.
        const std::string layout = parsed.hasError() ? "invalid" : (data.productCode ? "full" : "short");
        EXPECT_EQ(layout, c.layout) << c.length << " " << c.mark;
        if (parsed.hasError()) {
            EXPECT_EQ(parsed.getError(), "Invalid INFO.BIN file");
        }
        if (layout == "short") {
            // The text at offset 0 supplies both the short name and the software version in this
            // layout.
            EXPECT_EQ(data.shortName, "NAME");
            EXPECT_EQ(data.softwareVersion, "NAME");
            EXPECT_EQ(data.serialNumber, "B");  // text b when not empty
            EXPECT_FALSE(data.uid);
        }
    }
    // With byte 60 left at zero, the serial number falls back to the text at offset 32.
    Bytes onlyA(100, 0);
    onlyA[32] = 'A';
    InfoBinData a;
    ASSERT_FALSE(InfoBinParser::parseInfoBinBytes(onlyA, a).hasError());
    EXPECT_EQ(a.serialNumber, "A");
    // When both serial texts are empty the serial number stays unset, whereas an empty name is
    // still stored as an empty string.
    InfoBinData none;
    ASSERT_FALSE(InfoBinParser::parseInfoBinBytes(Bytes(100, 0), none).hasError());
    EXPECT_FALSE(none.serialNumber);
    EXPECT_EQ(none.shortName, "");
}

TEST(InfoBin, PrintableTexts) {
    // An unprintable byte is written out as its hex code in brackets, and the zero byte ends the
    // text, so 'C' is never reached.
    const Bytes field{'A', 0x01, 'B', 0x00, 'C'};
    EXPECT_EQ(InfoBinParser::readPrintableString(field.data(), field.data() + field.size()), "A[0x01]B");
    const Bytes stopAtFF{' ', 'x', 0xFF, 'y'};
    EXPECT_EQ(InfoBinParser::readPrintableString(stopAtFF.data(), stopAtFF.data() + stopAtFF.size()), "x");
    const Bytes blanks(8, ' ');
    EXPECT_EQ(InfoBinParser::readPrintableString(blanks.data(), blanks.data() + blanks.size()), "");
    // Numbers are little-endian: the first byte, 0x78, is the least significant.
    const Bytes number{0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(InfoBinParser::readNumber(number.data(), number.data() + 4), 0x12345678u);
    EXPECT_EQ(InfoBinParser::trim(" \t\r\n\v\fa b \n"), "a b");
}

TEST(InfoBin, MissingOrUnreadable) {
    TempFolder volume;
    InfoBinData data;
    EXPECT_EQ(InfoBinParser::parseInfoFile(volume.path(), data).getErrorCode(), CrvErrorCode::ResourceNotFound);
    EXPECT_EQ(InfoBinParser::parseInfoFile(volume.path(), data).getError(), "INFO file not found");
    EXPECT_EQ(InfoBinParser::parseInfoBinFile(volume.path(), data).getError(), "INFO.BIN not found");
    EXPECT_EQ(InfoBinParser::parseInfoTxtFile(volume.path(), data).getError(), "INFO.TXT not found");
    // A directory under this name does exist, so the result is a general error instead of
    // ResourceNotFound.
    std::filesystem::create_directory(volume.root / "INFO.TXT");
    const ResultVoid directory = InfoBinParser::parseInfoFile(volume.path(), data);
    EXPECT_EQ(directory.getErrorCode(), CrvErrorCode::GeneralError);
}

TEST(InfoTxt, FirstLineAndSoftwareLine) {
    struct Case {
        std::string text;
        bool ok;
        std::string name;
        uint32_t version;
        std::string software;
    };
    // The name is what precedes the last 'V', so "Van V2 V3.1" gives "Van V2" and 3.1. A missing
    // minor counts as 0, and each part may reach 65535. A trailing space is accepted after "V5.2"
    // but not after a lone major such as "V5", where a carriage return fails too. The name and the
    // software text must not be blank, and the "Software:" label is case-sensitive.
    const std::vector<Case> cases = {
        {"Drive V5.2\nSoftware: BL-5.2 \n", true, "Drive", 0x00050002, "BL-5.2"},
        {"Drive V5\nSoftware:x\n", true, "Drive", 0x00050000, "x"},
        {"  Van V2 V3.1\n  Software:  y z\nmore\n", true, "Van V2", 0x00030001, "y z"},
        {"Drive V5.2 \nSoftware: s\n", true, "Drive", 0x00050002, "s"},
        {"Drive V65535.65535\nSoftware: s", true, "Drive", 0xFFFFFFFF, "s"},
        {"Drive V5 \nSoftware: s\n", false, "", 0, ""},
        {"Drive V5\r\nSoftware: s\n", false, "", 0, ""},
        {"Drive 5.2\nSoftware: s\n", false, "", 0, ""},
        {"V5.2\nSoftware: s\n", false, "", 0, ""},
        {"Drive V\nSoftware: s\n", false, "", 0, ""},
        {"Drive Vx\nSoftware: s\n", false, "", 0, ""},
        {"Drive V5x\nSoftware: s\n", false, "", 0, ""},
        {"Drive V65536\nSoftware: s\n", false, "", 0, ""},
        {"Drive V1.65536\nSoftware: s\n", false, "", 0, ""},
        {"Drive V1.\nSoftware: s\n", false, "", 0, ""},
        {"Drive V99999999999999999999999\nSoftware: s\n", false, "", 0, ""},
        {"  V5\nSoftware: s\n", false, "", 0, ""},
        {"Drive V5\nsoftware: x\n", false, "", 0, ""},
        {"Drive V5\nSoftware:   \n", false, "", 0, ""},
        {"Drive V5\n", false, "", 0, ""},
        {"", false, "", 0, ""},
        {"\n\n", false, "", 0, ""},
    };
    TempFolder volume;
    for (const auto& c : cases) {
        volume.writeText("INFO.TXT", c.text);
        // A fresh object for each case keeps values from an earlier parse from satisfying the
        // checks below.
        InfoBinData data;
        const ResultVoid parsed = InfoBinParser::parseInfoFile(volume.path(), data);
        EXPECT_EQ(!parsed.hasError(), c.ok) << c.text << " -> " << parsed.getError();
        if (c.ok && !parsed.hasError()) {
            EXPECT_EQ(data.shortName, c.name) << c.text;
            EXPECT_EQ(data.bootloaderVersion, c.version) << c.text;
            EXPECT_EQ(data.softwareVersion, c.software) << c.text;
            EXPECT_FALSE(data.productCode);
        } else if (!c.ok) {
            EXPECT_EQ(parsed.getErrorCode(), CrvErrorCode::GeneralError) << c.text;
            // A rejected file must not leave a name behind, even when its first line was good and
            // only the software line failed.
            EXPECT_FALSE(data.shortName) << c.text;
        }
    }
    // The format error quotes the full path of the file, so the expected text is built from the
    // temporary folder's path.
    volume.writeText("INFO.TXT", "Drive V5 \nSoftware: s\n");
    InfoBinData data;
    EXPECT_EQ(InfoBinParser::parseInfoFile(volume.path(), data).getError(),
              "The file \"" + volume.path() + "/INFO.TXT\" is in an unrecognized format.");
}

}  // namespace
}  // namespace crv::test
