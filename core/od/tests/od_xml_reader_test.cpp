// Reading XML object-dictionary files: what the reader takes from a file and every way it refuses one.
#include <gtest/gtest.h>

#include <tinyxml2.h>

#include "core/od/object_dictionary_core.hpp"
#include "core/od/od_library_core.hpp"
#include "od_test_support.hpp"

namespace crv {
namespace {

using test::entryXml;
using test::odXml;
using test::subEntryXml;
using DT = ObjectEntryDataType;

// Loads through the library, as every caller does, and hands back the stored dictionary.
ObjectDictionaryCore* load(OdLibraryCore& library, std::string const& xml, ResultObjectDictionary* outcome = nullptr) {
    // An empty second argument goes to every load made here. The result refers to a dictionary the
    // library keeps, so the returned pointer may be used after this local result is gone, but not
    // after the test's library is destroyed.
    auto result = library.addObjectDictionary(test::bytes(xml), "");
    // The outcome is handed out before the error check, because a refused file returns null below
    // and the caller still needs its code and message.
    if (outcome != nullptr) *outcome = result;
    if (result.hasError()) return nullptr;
    // The cast gives null when the result is not an ObjectDictionaryCore, so a caller's check for
    // null covers that case as well as a refusal.
    return dynamic_cast<ObjectDictionaryCore*>(&result.getResult());
}

// The smallest entry the reader accepts: a VARIABLE with one sub-entry of the same data type. The
// sub-entry is required, since an entry without one is refused.
std::string var(std::string const& index, std::string const& dataType = "UNSIGNED8") {
    return entryXml(index, "VARIABLE", dataType, {subEntryXml(dataType)});
}

// Runs a table of bad files, one fault to a file, and checks the full result of each. The messages
// are compared as whole texts, so rewording one in the reader or the dictionary means changing its
// row here.
TEST(OdXmlReader, RefusesFilesWithAClearResultAndStoresNothing) {
    std::string many;
    // i runs from 0 to 255, which makes 256 sub-entries. The row shows that 256 is too many; it
    // does not show the largest number that is accepted.
    for (int i = 0; i < 256; ++i) many += "<subEntry>" + subEntryXml("UNSIGNED8") + "</subEntry>";
    // The object code is ARRAY because a VARIABLE or DEFTYPE is already refused at its second
    // sub-entry, with another message.
    std::string const manySubEntries =
        "<entry index=\"0x2000\" private=\"false\"><name>A</name><dataType>UNSIGNED8</dataType>"
        "<objectCode>ARRAY</objectCode><saveable>NO</saveable>" + many + "</entry>";
    // A complete entry head left open on purpose: the rows append a faulty sub-entry and the
    // closing tag, so that the fault lies in the sub-entry alone.
    std::string const entryWithout = "<entry index=\"0x2000\" private=\"0\"><name>A</name><dataType>UNSIGNED8</dataType>"
                                     "<objectCode>VARIABLE</objectCode><saveable>NO</saveable>";
    // A complete sub-entry for the rows whose entry lacks an element, so that the missing element
    // is the one fault the reader can report.
    std::string const subWith = "<subEntry><name>S</name><dataType>UNSIGNED8</dataType><access>READ ONLY</access>"
                                "<pdoMapping>NO</pdoMapping></subEntry>";

    // Index texts are read as hexadecimal with or without 0x, which is why "0x1000" and "1000"
    // collide below. The nine digits of 123456789 need more than 32 bits and are refused, while
    // 12345 in a later test is accepted and cut to 16 bits.
    struct Case {
        char const* what;
        std::string xml;
        // The two rows with an unreadable index expect GeneralError; the other rows expect
        // InvalidArguments.
        CrvErrorCode code;
        std::string message;
    } const cases[] = {
        {"root name in other letter case", "<ObjectDictionary>" + var("0x1000") + "</ObjectDictionary>",
         CrvErrorCode::InvalidArguments, "The submitted data is not a valid XML object dictionary."},
        {"root not at top level", "<file><objectDictionary>" + var("0x1000") + "</objectDictionary></file>",
         CrvErrorCode::InvalidArguments, "The submitted data is not a valid XML object dictionary."},
        {"index without digits", odXml(var("zz")), CrvErrorCode::GeneralError, "invalid stoul argument"},
        {"index beyond 32 bits", odXml(var("123456789")), CrvErrorCode::GeneralError, "stoul argument out of range"},
        {"entry without sub-entry", odXml(entryXml("0x1000", "VARIABLE", "UNSIGNED8", {})),
         CrvErrorCode::InvalidArguments, "Object entry without sub entries is not possible"},
        {"two entries with one index", odXml(var("0x1000") + var("1000")), CrvErrorCode::InvalidArguments,
         "Object Entry already exist"},
        {"unknown object code", odXml(entryXml("0x1000", "VAR", "UNSIGNED8", {subEntryXml("UNSIGNED8")})),
         CrvErrorCode::InvalidArguments, "Invalid object code"},
        {"256 sub-entries", odXml(manySubEntries), CrvErrorCode::InvalidArguments,
         "Entry already have maximum sub entries"},
        {"DEFTYPE with two sub-entries",
         odXml(entryXml("0x0007", "DEFTYPE", "UNSIGNED32", {subEntryXml("UNSIGNED32"), subEntryXml("UNSIGNED32")})),
         CrvErrorCode::InvalidArguments, "Entry can't have more than one sub entry"},
        {"VARIABLE with two sub-entries",
         odXml(entryXml("0x1000", "VARIABLE", "UNSIGNED8", {subEntryXml("UNSIGNED8"), subEntryXml("UNSIGNED8")})),
         CrvErrorCode::InvalidArguments, "Entry can't have more than one sub entry"},
        // Required items that are missing refuse the file instead of being dereferenced.
        {"entry without index", odXml("<entry private=\"0\"><name>A</name></entry>"), CrvErrorCode::InvalidArguments,
         "Object entry <entry> has no \"index\" attribute"},
        {"entry without private", odXml("<entry index=\"0x2000\"><name>A</name></entry>"),
         CrvErrorCode::InvalidArguments, "Object entry 0x2000 has no \"private\" attribute"},
        {"entry without name",
         odXml("<entry index=\"0x2000\" private=\"0\"><dataType>UNSIGNED8</dataType>" + subWith + "</entry>"),
         CrvErrorCode::InvalidArguments, "Object entry 0x2000 has no \"name\" element"},
        {"entry without dataType",
         odXml("<entry index=\"0x2000\" private=\"0\"><name>A</name><objectCode>VARIABLE</objectCode>" + subWith +
               "</entry>"),
         CrvErrorCode::InvalidArguments, "Object entry 0x2000 has no \"dataType\" element"},
        {"entry without objectCode",
         odXml("<entry index=\"0x2000\" private=\"0\"><name>A</name><dataType>UNSIGNED8</dataType>" + subWith +
               "</entry>"),
         CrvErrorCode::InvalidArguments, "Object entry 0x2000 has no \"objectCode\" element"},
        {"entry without saveable",
         odXml("<entry index=\"0x2000\" private=\"0\"><name>A</name><dataType>UNSIGNED8</dataType>"
               "<objectCode>VARIABLE</objectCode>" + subWith + "</entry>"),
         CrvErrorCode::InvalidArguments, "Object entry 0x2000 has no \"saveable\" element"},
        {"sub-entry without name",
         odXml(entryWithout + "<subEntry><dataType>UNSIGNED8</dataType></subEntry></entry>"),
         CrvErrorCode::InvalidArguments, "Sub entry 0 of object entry 0x2000 has no \"name\" element"},
        {"sub-entry without access",
         odXml(entryWithout + "<subEntry><name>S</name><dataType>UNSIGNED8</dataType>"
                              "<pdoMapping>NO</pdoMapping></subEntry></entry>"),
         CrvErrorCode::InvalidArguments, "Sub entry 0 of object entry 0x2000 has no \"access\" element"},
        {"sub-entry without pdoMapping",
         odXml(entryWithout + "<subEntry><name>S</name><dataType>UNSIGNED8</dataType>"
                              "<access>READ ONLY</access></subEntry></entry>"),
         CrvErrorCode::InvalidArguments, "Sub entry 0 of object entry 0x2000 has no \"pdoMapping\" element"},
        {"an element after the first entry is read as an entry", odXml(var("0x1000") + "<remark>x</remark>"),
         CrvErrorCode::InvalidArguments, "Object entry <remark> has no \"index\" attribute"},
    };
    for (auto const& c : cases) {
        // A new library for each row, so that the count of 0 checked at the end speaks for this
        // file alone.
        OdLibraryCore library(nullptr);
        // Starts as Success with an empty text, which no row expects, so the checks below fail if
        // load() leaves it untouched.
        ResultObjectDictionary outcome(CrvErrorCode::Success, "");
        EXPECT_EQ(load(library, c.xml, &outcome), nullptr) << c.what;
        EXPECT_EQ(outcome.getErrorCode(), c.code) << c.what;
        EXPECT_EQ(outcome.getError(), c.message) << c.what;
        // The extended code stays 0 because these files are well-formed XML; a parser error puts
        // its number there, as the next test shows.
        EXPECT_EQ(outcome.getExErrorCode(), 0u) << c.what;
        // Compares addresses: a failed result still hands out a reference, and it must be the
        // shared invalid dictionary and not a half-filled one.
        EXPECT_EQ(&outcome.getResult(), &ObjectDictionary::invalid()) << c.what;
        // Holds even where the fault comes late, as with the second of two entries with one index:
        // the first entry was fine, yet nothing is kept.
        EXPECT_EQ(library.getObjectDictionaryCount(), 0u) << c.what;
    }
}

// The entry is still open when the root's closing tag comes, so the text fails in the parser,
// before any check of the dictionary's content.
TEST(OdXmlReader, MalformedXmlCarriesTheParsersErrorNumber) {
    std::string const broken = "<objectDictionary><entry index=\"1\"></objectDictionary>";
    tinyxml2::XMLDocument reference;
    // The expected number comes from tinyxml2 itself, so the test does not depend on how the
    // library numbers its errors.
    auto const expected = reference.Parse(broken.c_str(), broken.size());
    // Without this check a text that parses would make the expected number that of success, and
    // the comparison at the end would prove nothing.
    ASSERT_NE(expected, tinyxml2::XML_SUCCESS);

    OdLibraryCore library(nullptr);
    ResultObjectDictionary outcome(CrvErrorCode::Success, "");
    EXPECT_EQ(load(library, broken, &outcome), nullptr);
    EXPECT_EQ(outcome.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(outcome.getError(), "Failed to load xml document from memory buffer.");
    EXPECT_EQ(outcome.getExErrorCode(), static_cast<uint32_t>(expected));
}

// After the first sub-entry the reader goes by position and not by element name. The comment takes
// no sub-index, so "zero", "one" and "two" get 0, 1 and 2 although "one" stands in an <item>.
TEST(OdXmlReader, AnElementAfterTheFirstSubEntryIsReadAsASubEntry) {
    OdLibraryCore library(nullptr);
    std::string const xml = odXml(
        "<entry index=\"0x2000\" private=\"0\"><name>A</name><dataType>UNSIGNED8</dataType>"
        "<objectCode>ARRAY</objectCode><saveable>NO</saveable>"
        "<subEntry>" + subEntryXml("UNSIGNED8", "", "zero") + "</subEntry>"
        "<!-- a comment is no element -->"
        "<item>" + subEntryXml("UNSIGNED16", "", "one") + "</item>"
        "<subEntry>" + subEntryXml("UNSIGNED32", "", "two") + "</subEntry></entry>");
    auto* dictionary = load(library, xml);
    ASSERT_NE(dictionary, nullptr);
    auto* entry = dictionary->findEntry(0x2000);
    ASSERT_NE(entry, nullptr);
    // Three elements give a highest sub-index of 2. Counting the comment would give 3, and
    // skipping <item> would give 1.
    EXPECT_EQ(entry->getMaxSubIndex(), 2);
    EXPECT_EQ(entry->getSubEntry(1).getName(), "one");
    EXPECT_EQ(entry->getSubEntry(1).getSubIndex(), 1);
    EXPECT_EQ(entry->getSubEntry(2).getDataType(), DT::Unsigned32);
}

// One file with four entries mixes the spellings the reader accepts with texts it does not know.
// Unknown types and access texts do not refuse the file; they fall back to a value checked below.
TEST(OdXmlReader, ReadsEntriesSubEntriesAndDefaultValues) {
    // Codes, types and access texts are matched without regard to letter case ("record",
    // "unsigned32", "read only", "tx"), unlike the root's name. The arguments after the
    // sub-entries are the name, the saveable text and the private flag.
    std::string const xml = odXml(
        "  <header>ignored before the first entry</header>\n" +
        entryXml("0x1A00", "record", "UNKNOWN_TYPE",
                 {subEntryXml("UNSIGNED8", "<defaultValue>7</defaultValue>", "Highest sub-index supported",
                              "read only", "no"),
                  subEntryXml("unsigned32",
                              "<defaultValue variant='A'>0x60400010</defaultValue>"
                              "<defaultValue variant='A'>0</defaultValue>"
                              "<defaultValue variant=\"B\"></defaultValue><ignored>1</ignored>",
                              "Mapped &amp; packed", "READ/WRITE", "tx"),
                  subEntryXml("NO_SUCH_TYPE", "", " spaced ", "READONLY", "RX")},
                 "TxPDO1 mapping", "communication", "TRUE") +
        "  <!-- between entries -->\n" +
        entryXml("1a01", "VARIABLE", "whatever", {subEntryXml("whatever")}, "Var", "unknown", "1") +
        entryXml("12345", "ARRAY", "bogus", {subEntryXml("UNSIGNED8")}, "Arr", "VERIFY1020", "yes") +
        entryXml(" 0X0007", "DEFTYPE", "UNSIGNED32", {subEntryXml("UNSIGNED32")}, "Def", "MISC_CONFIG", "false"));
    OdLibraryCore library(nullptr);
    auto* dictionary = load(library, xml);
    ASSERT_NE(dictionary, nullptr);
    // The header before the first entry and the comment between entries add nothing to the count.
    EXPECT_EQ(dictionary->getEntryCount(), 4u);

    auto* record = dictionary->findEntry(0x1A00);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getName(), "TxPDO1 mapping");
    EXPECT_TRUE(record->getPrivate());
    EXPECT_EQ(record->getObjectCode(), ObjectCode::Record);
    EXPECT_EQ(record->getDataType(), DT::Complex);  // an unknown type of a RECORD
    EXPECT_EQ(record->getObjectSaveable(), ObjectSaveable::COMMUNICATION);
    EXPECT_EQ(record->getMaxSubIndex(), 2);

    auto& highest = record->getSubEntry(0);
    EXPECT_EQ(highest.getSdoAccess(), ObjectSdoAccessAttribute::ReadOnly);
    EXPECT_EQ(highest.getPdoAccess(), ObjectPdoAccessAttribute::No);
    EXPECT_EQ(highest.getDefaultValueAsNumeric("").getResult(), 7);  // no variant: the empty name

    auto& mapped = record->getSubEntry(1);
    // The parser resolves the character entity, so the name holds a plain ampersand.
    EXPECT_EQ(mapped.getName(), "Mapped & packed");
    EXPECT_EQ(mapped.getDataType(), DT::Unsigned32);
    EXPECT_EQ(mapped.getSdoAccess(), ObjectSdoAccessAttribute::ReadWrite);
    EXPECT_EQ(mapped.getPdoAccess(), ObjectPdoAccessAttribute::Tx);
    EXPECT_EQ(mapped.getDefaultValueAsNumeric("A").getResult(), 0x60400010);  // the first value of A wins
    EXPECT_EQ(mapped.getDefaultValueAsString("B").getResult(), "");
    // Three defaultValue elements leave two values, one each for A and B: the second one for A is
    // dropped, and the <ignored> element does not count.
    EXPECT_EQ(mapped.getDefaultValues().size(), 2u);

    auto& spaced = record->getSubEntry(2);
    // Blanks around a name are kept.
    EXPECT_EQ(spaced.getName(), " spaced ");
    EXPECT_EQ(spaced.getDataType(), DT::Unknown);  // sub-entries keep an unknown type
    // "READONLY" without the blank is not a known access text and gives no access, where "read
    // only" above gives ReadOnly.
    EXPECT_EQ(spaced.getSdoAccess(), ObjectSdoAccessAttribute::NoAccess);
    EXPECT_EQ(spaced.getPdoAccess(), ObjectPdoAccessAttribute::Rx);

    auto* variable = dictionary->findEntry(0x1A01);
    ASSERT_NE(variable, nullptr);
    // The private flag is true for "1" here and for "TRUE" above.
    EXPECT_TRUE(variable->getPrivate());
    // The fallback for an unknown entry type depends on the object code: Simple for a VARIABLE,
    // Complex for a RECORD, Unknown for an ARRAY. The sub-entry has the same text "whatever" and
    // stays Unknown.
    EXPECT_EQ(variable->getDataType(), DT::Simple);
    EXPECT_EQ(variable->getSubEntry(0).getDataType(), DT::Unknown);
    EXPECT_EQ(variable->getObjectSaveable(), ObjectSaveable::UNKNOWN_SAVEABLE_TYPE);

    auto* array = dictionary->findEntry(0x2345);  // 12345: the low 16 bits
    ASSERT_NE(array, nullptr);
    EXPECT_FALSE(array->getPrivate());  // not a boolean text
    EXPECT_EQ(array->getDataType(), DT::Unknown);
    EXPECT_EQ(array->getObjectSaveable(), ObjectSaveable::VERIFY1020);

    // The file writes this index as " 0X0007": a leading blank and an upper-case prefix are
    // accepted.
    auto* deftype = dictionary->findEntry(0x0007);
    ASSERT_NE(deftype, nullptr);
    EXPECT_EQ(deftype->getObjectCode(), ObjectCode::Deftype);
    EXPECT_EQ(deftype->getObjectSaveable(), ObjectSaveable::MISC_CONFIG);
}

// An element of another name is skipped as long as no entry has come, whereas after the first
// entry it is read as an entry and refuses the file. The empty dictionary is valid and is stored.
TEST(OdXmlReader, RootWithoutEntriesGivesAnEmptyDictionary) {
    OdLibraryCore library(nullptr);
    auto* dictionary = load(library, "<objectDictionary><other/></objectDictionary>");
    ASSERT_NE(dictionary, nullptr);
    EXPECT_EQ(dictionary->getEntryCount(), 0u);
    EXPECT_EQ(library.getObjectDictionaryCount(), 1u);
}

}  // namespace
}  // namespace crv
