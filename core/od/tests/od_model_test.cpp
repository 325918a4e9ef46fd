// The dictionary model: invalid objects, lookups, building limits, default values, copies and the
// lifetime of what results hand out.
#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "common/exceptions.hpp"
#include "core/od/object_dictionary_core.hpp"

namespace crv {
namespace {

using DT = ObjectEntryDataType;
using Sdo = ObjectSdoAccessAttribute;
using Pdo = ObjectPdoAccessAttribute;

// A dictionary with 0x1000 (RECORD, three sub-entries with default values) and 0x2000 (VAR).
std::shared_ptr<ObjectDictionaryCore> sampleDictionary() {
    // Shared ownership matters here: results can keep this dictionary alive only because a
    // shared_ptr owns it.
    auto dictionary = std::make_shared<ObjectDictionaryCore>();
    auto& record = dictionary->createObjectEntry(0x1000, "Record", false, DT::Complex, ObjectCode::Record,
                                                 ObjectSaveable::DRIVE);
    // Sub-indexes are given out in the order of the calls, so this is 0, "First" is 1 and "Text"
    // is 2. The default value "2" agrees with that highest sub-index.
    record.addSubEntry("Highest sub-index supported", DT::Unsigned8, Sdo::ReadOnly, Pdo::No).addDefaultValue("", "2");
    auto& first = record.addSubEntry("First", DT::Integer16, Sdo::ReadWrite, Pdo::TxRx);
    // One value has the empty variant and one belongs to DRIVE-A, so the tests can tell which of
    // the two a lookup picked.
    first.addDefaultValue("", "-5");
    first.addDefaultValue("DRIVE-A", "7");
    // The text looks like a number on purpose: it shows that the data type, not the text, decides
    // whether a value can be read as one.
    record.addSubEntry("Text", DT::VisibleString, Sdo::ReadOnly, Pdo::No).addDefaultValue("", "42");
    // This entry is the private one, which the copy test uses to check that the flag is carried
    // over.
    dictionary->createObjectEntry(0x2000, "Var", true, DT::Unsigned32, ObjectCode::Var, ObjectSaveable::NO)
        .addSubEntry("Value", DT::Unsigned32, Sdo::ReadWrite, Pdo::Tx);
    return dictionary;
}

// A failed lookup refers to a fixed invalid object, so getResult() can be used without a null
// check. Comparing addresses proves that it is that very object and not merely one that looks like
// it.
TEST(OdModel, InvalidObjectsAnswerAsTheInvalidOnes) {
    auto& dictionary = ObjectDictionary::invalid();
    EXPECT_EQ(dictionary.getXmlFileName().getErrorCode(), CrvErrorCode::ResourceNotFound);
    EXPECT_EQ(dictionary.getXmlFileName().getError(), "File name not present.");
    EXPECT_EQ(dictionary.getDeviceHandle().getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(dictionary.getDeviceHandle().getError(), "Dictionary is not assigned");
    auto const object = dictionary.getObject(OdIndex(0x1000, 0));
    EXPECT_EQ(object.getErrorCode(), CrvErrorCode::ODDoesNotExist);
    EXPECT_EQ(object.getError(), "Object doesn't exist");
    EXPECT_EQ(&object.getResult(), &ObjectSubEntry::invalid());
    EXPECT_EQ(&dictionary.getObjectEntry(0x1000).getResult(), &ObjectEntry::invalid());
    // Writing through the invalid dictionary is refused with an error code as well.
    EXPECT_EQ(dictionary.writeBytes(OdIndex(1, 0), {1}).getErrorCode(), CrvErrorCode::ODDoesNotExist);

    auto& entry = ObjectEntry::invalid();
    EXPECT_TRUE(entry.getPrivate());
    EXPECT_EQ(entry.getObjectSaveable(), ObjectSaveable::UNKNOWN_SAVEABLE_TYPE);
    EXPECT_EQ(entry.getObjectCode(), ObjectCode::Null);
    // Invalid objects chain: the invalid entry hands out the invalid sub-entry, so a caller may go
    // down several steps and look at the error only at the end.
    EXPECT_EQ(&entry.getSubEntry(0), &ObjectSubEntry::invalid());

    auto& subEntry = ObjectSubEntry::invalid();
    EXPECT_EQ(subEntry.readNumber().getErrorCode(), CrvErrorCode::ODDoesNotExist);
    EXPECT_EQ(subEntry.readNumber().getError(), "Invalid object");
    EXPECT_EQ(subEntry.getDefaultValueAsNumeric("").getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(subEntry.getDefaultValueAsString("").getError(), "No default value");
    EXPECT_TRUE(subEntry.getDefaultValues().empty());
}

// A dictionary without entries gives the same errors for file name and device as the invalid one,
// but it is a real object: setting a name takes effect.
TEST(OdModel, EmptyDictionaryHasNoFileNameNoDeviceAndNoNumberArrays) {
    ObjectDictionaryCore dictionary;
    EXPECT_EQ(dictionary.getXmlFileName().getErrorCode(), CrvErrorCode::ResourceNotFound);
    EXPECT_EQ(dictionary.getDeviceHandle().getError(), "Dictionary is not assigned");
    EXPECT_EQ(dictionary.readNumberArray(0x1000).getErrorCode(), CrvErrorCode::ODDoesNotExist);
    EXPECT_EQ(dictionary.getEntryCount(), 0u);
    dictionary.setXmlFileName("a.xml");
    EXPECT_EQ(dictionary.getXmlFileName().getResult(), "a.xml");
}

TEST(OdModel, LookupsStopAtTheLastSubEntryAndTreatSubIndex255Apart) {
    auto dictionary = sampleDictionary();
    EXPECT_FALSE(dictionary->getObject(OdIndex(0x1000, 2)).hasError());
    EXPECT_EQ(dictionary->getObject(OdIndex(0x1000, 2)).getResult().getName(), "Text");
    // The sub-entries of 0x1000 run from 0 to 2, so 3 is the first sub-index past the end.
    auto const beyond = dictionary->getObject(OdIndex(0x1000, 3));
    EXPECT_EQ(beyond.getErrorCode(), CrvErrorCode::ODDoesNotExist);
    EXPECT_EQ(beyond.getError(), "Object doesn't exist");
    EXPECT_TRUE(dictionary->getObject(OdIndex(0x1001, 0)).hasError());
    EXPECT_TRUE(dictionary->getObjectEntry(0x1001).hasError());

    auto& entry = *dictionary->findEntry(0x1000);
    EXPECT_EQ(entry.getMaxSubIndex(), 2);
    EXPECT_EQ(dictionary->findEntry(0x2000)->getMaxSubIndex(), 0);
    // getSubEntry has no error code to return, so a missing sub-index, 255 included as long as it
    // is not set, gives the invalid sub-entry.
    EXPECT_EQ(&entry.getSubEntry(7), &ObjectSubEntry::invalid());
    EXPECT_EQ(&entry.getSubEntry(255), &ObjectSubEntry::invalid());

    // Sub-index 255 is found by getObject only with a data type; getSubEntry returns it regardless.
    entry.setSubEntry255("", DT::Invalid, Sdo::ReadOnly, Pdo::No);
    EXPECT_TRUE(dictionary->getObject(OdIndex(0x1000, 0xFF)).hasError());
    EXPECT_EQ(entry.getSubEntry(255).getSubIndex(), 255);
    // Setting sub-index 255 a second time replaces the first one, and the new data type makes it
    // visible to getObject.
    entry.setSubEntry255("", DT::Unsigned32, Sdo::ReadOnly, Pdo::No);
    EXPECT_EQ(dictionary->getObject(OdIndex(0x1000, 0xFF)).getResult().getDataType(), DT::Unsigned32);
    // Sub-index 255 stands outside the normal sequence and does not raise the maximum.
    EXPECT_EQ(entry.getMaxSubIndex(), 2);
}

// The prefix picks the base: "0x1F" is 1 * 16 + 15 = 31, and "010" is octal and gives 8. Leading
// blanks and a plus sign are accepted, and reading stops at the first character that does not
// belong to the number, so "12abc" gives 12.
TEST(OdModel, DefaultValuesReadAsNumbersLikeStrtoll) {
    ObjectDictionaryCore dictionary;
    auto& entry = dictionary.createObjectEntry(0x3000, "", false, DT::Integer64, ObjectCode::Array, ObjectSaveable::NO);
    // On an error the value must be 0. The text 9223372036854775808 is one above INT64_MAX and has
    // to be reported, not cut down to the limit as strtoll itself does.
    struct Case {
        char const* text;
        CrvErrorCode code;
        int64_t value;
        char const* error;
    } const cases[] = {
        {"0x1F", CrvErrorCode::Success, 31, ""},
        {"0X1f", CrvErrorCode::Success, 31, ""},
        {"-12", CrvErrorCode::Success, -12, ""},
        {"010", CrvErrorCode::Success, 8, ""},
        {"12abc", CrvErrorCode::Success, 12, ""},
        {"  +7", CrvErrorCode::Success, 7, ""},
        {"9223372036854775807", CrvErrorCode::Success, INT64_MAX, ""},
        {"abc", CrvErrorCode::GeneralError, 0, "invalid stoll argument"},
        {"", CrvErrorCode::GeneralError, 0, "invalid stoll argument"},
        {"9223372036854775808", CrvErrorCode::GeneralError, 0, "stoll argument out of range"},
        {"-99999999999999999999", CrvErrorCode::GeneralError, 0, "stoll argument out of range"},
    };
    for (auto const& c : cases) {
        // Each text needs a sub-entry of its own, because a second default value for the same
        // variant would be ignored and the first text read again. The 11 cases stay well below the
        // limit of an array entry.
        auto& subEntry = entry.addSubEntry("", DT::Integer64, Sdo::ReadWrite, Pdo::No);
        subEntry.addDefaultValue("V", c.text);
        auto const result = subEntry.getDefaultValueAsNumeric("V");
        EXPECT_EQ(result.getErrorCode(), c.code) << c.text;
        EXPECT_EQ(result.getResult(), c.value) << c.text;
        EXPECT_EQ(result.getError(), c.error) << c.text;
        // A variant without a value gives an error; the value stored for "V" does not step in.
        EXPECT_EQ(subEntry.getDefaultValueAsNumeric("other").getError(), "No default value");
    }
}

TEST(OdModel, DefaultValuesKeepTheFirstPerVariantAndNeedANumericTypeToReadAsNumber) {
    auto dictionary = sampleDictionary();
    auto& first = dictionary->findEntry(0x1000)->getSubEntry(1);
    EXPECT_EQ(first.getDefaultValueAsNumeric("").getResult(), -5);
    EXPECT_EQ(first.getDefaultValueAsNumeric("DRIVE-A").getResult(), 7);
    // The cast is needed because getSubEntry returns the public type, while values are added
    // through the core type. The second value for DRIVE-A is dropped without an error: "7" stays
    // and the count remains 2.
    dynamic_cast<ObjectSubEntryCore&>(first).addDefaultValue("DRIVE-A", "8");
    EXPECT_EQ(first.getDefaultValueAsString("DRIVE-A").getResult(), "7");
    EXPECT_EQ(first.getDefaultValues().size(), 2u);
    EXPECT_EQ(first.getBitLength(), 16u);

    auto& text = dictionary->findEntry(0x1000)->getSubEntry(2);
    // The text "42" would parse, but the sub-entry is a VisibleString, so the numeric read is
    // refused while the string read further down works.
    auto const mismatch = text.getDefaultValueAsNumeric("");
    EXPECT_EQ(mismatch.getErrorCode(), CrvErrorCode::ODTypeMismatch);
    EXPECT_EQ(mismatch.getError(), "Type mismatch");
    EXPECT_EQ(text.getDefaultValueAsString("").getResult(), "42");
}

TEST(OdModel, BuildingRefusesWhatTheModelCannotHold) {
    ObjectDictionaryCore dictionary;
    // Not throwing counts as a failure, and so does a wrong message or code. An exception of
    // another type is not caught here and fails the test as a whole.
    auto expectRefused = [](auto&& build, char const* message) {
        try {
            build();
            ADD_FAILURE() << "not refused: " << message;
        } catch (InvalidArgumentException const& e) {
            EXPECT_STREQ(e.what(), message);
            EXPECT_EQ(e.getErrorCode(), CrvErrorCode::InvalidArguments);
        }
    };
    // The Var entry gets its one permitted sub-entry here; the attempt to add a second one below
    // relies on that.
    dictionary.createObjectEntry(0x1000, "", false, DT::Unsigned8, ObjectCode::Var, ObjectSaveable::NO)
        .addSubEntry("", DT::Unsigned8, Sdo::ReadOnly, Pdo::No);
    expectRefused([&] { dictionary.createObjectEntry(0x1000, "", false, DT::Unsigned8, ObjectCode::Var, ObjectSaveable::NO); },
                  "Object Entry already exist");
    expectRefused([&] { dictionary.createObjectEntry(0x1001, "", false, DT::Unsigned8, ObjectCode::Null, ObjectSaveable::NO); },
                  "Invalid object code");
    // The refusal must come before anything is stored, so no half-built entry may be left under
    // 0x1001.
    EXPECT_EQ(dictionary.findEntry(0x1001), nullptr);
    expectRefused([&] { dictionary.findEntry(0x1000)->addSubEntry("", DT::Unsigned8, Sdo::ReadOnly, Pdo::No); },
                  "Entry can't have more than one sub entry");
    // Deftype has the same limit as Var, one sub-entry, and the first one must still be accepted.
    auto& deftype = dictionary.createObjectEntry(0x0007, "", false, DT::Unsigned32, ObjectCode::Deftype, ObjectSaveable::NO);
    deftype.addSubEntry("", DT::Unsigned32, Sdo::ReadOnly, Pdo::No);
    expectRefused([&] { deftype.addSubEntry("", DT::Unsigned32, Sdo::ReadOnly, Pdo::No); },
                  "Entry can't have more than one sub entry");

    auto& array = dictionary.createObjectEntry(0x2000, "", false, DT::Unsigned8, ObjectCode::Array, ObjectSaveable::NO);
    // The 255 calls fill sub-indexes 0 to 254. The next one would be 255, which is kept for
    // setSubEntry255, so a 256th call is refused.
    for (int i = 0; i < 255; ++i) array.addSubEntry("", DT::Unsigned8, Sdo::ReadOnly, Pdo::No);
    EXPECT_EQ(array.getMaxSubIndex(), 254);
    expectRefused([&] { array.addSubEntry("", DT::Unsigned8, Sdo::ReadOnly, Pdo::No); },
                  "Entry already have maximum sub entries");
    // The refused call must leave the last sub-entry as it was.
    EXPECT_EQ(array.getSubEntry(254).getSubIndex(), 254);
}

TEST(OdModel, LinkedCopyIsDeepAndIndependentOfItsSource) {
    auto source = sampleDictionary();
    source->setXmlFileName("drive.xml");
    // Sub-index 255 is not covered by getMaxSubIndex(), so a copy that only walked from 0 to the
    // maximum would lose it. The value "2313" is looked up in the copy below.
    source->findEntry(0x1000)->setSubEntry255("", DT::Unsigned32, Sdo::ReadOnly, Pdo::No).addDefaultValue("", "2313");
    DeviceLink const link{DeviceHandle(0x10003), nullptr};

    auto copy = std::make_shared<ObjectDictionaryCore>(link, *source);
    EXPECT_EQ(copy->getDeviceHandle().getResult().value, 0x10003u);
    // The link belongs to the copy alone; the source still has no device.
    EXPECT_TRUE(source->getDeviceHandle().hasError());
    EXPECT_EQ(copy->getXmlFileName().getResult(), "drive.xml");
    EXPECT_EQ(copy->getEntryCount(), 2u);

    auto* entry = copy->findEntry(0x1000);
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(entry, source->findEntry(0x1000));
    // The pointers back to the owner must be set anew, from entry to dictionary and from sub-entry
    // to entry. Taken over unchanged, they would lead into the source and dangle once it is gone.
    EXPECT_EQ(entry->getOwnerDictionary(), copy.get());
    EXPECT_EQ(entry->getName(), "Record");
    EXPECT_EQ(entry->getObjectSaveable(), ObjectSaveable::DRIVE);
    EXPECT_EQ(entry->getSubEntry(1).getDefaultValueAsNumeric("DRIVE-A").getResult(), 7);
    EXPECT_EQ(dynamic_cast<ObjectSubEntryCore&>(entry->getSubEntry(1)).getOwnerEntry(), entry);
    EXPECT_EQ(entry->getSubEntry(255).getDefaultValueAsString("").getResult(), "2313");
    EXPECT_TRUE(copy->findEntry(0x2000)->getPrivate());

    // A change to the copy must not show in the source. It also raises the copy's entry count to
    // 3, which the second copy is checked against below.
    copy->createObjectEntry(0x3000, "", false, DT::Unsigned8, ObjectCode::Var, ObjectSaveable::NO);
    EXPECT_EQ(source->findEntry(0x3000), nullptr);

    // The plain copy keeps the link of its source.
    ObjectDictionaryCore copyOfCopy(*copy);
    EXPECT_EQ(copyOfCopy.getDeviceHandle().getResult().value, 0x10003u);
    EXPECT_EQ(copyOfCopy.getEntryCount(), 3u);
}

TEST(OdModel, ResultsKeepTheirDictionaryAliveAfterItsOwnerDropsIt) {
    auto dictionary = sampleDictionary();
    // A weak_ptr does not keep the dictionary alive, so it can show whether something else still
    // does.
    std::weak_ptr<ObjectDictionaryCore> watch = dictionary;
    // These four take hold of the dictionary in different ways: through a sub-entry, an entry, the
    // dictionary itself and a shared pointer to a sub-entry. Each must keep the whole dictionary,
    // not just its own part, since an entry lives inside it.
    auto subEntry = dictionary->getObject(OdIndex(0x1000, 1));
    auto entry = dictionary->getObjectEntry(0x2000);
    auto whole = ResultObjectDictionary(*dictionary);
    auto const sharedSub = shareObjectSubEntry(dictionary->findEntry(0x1000)->getSubEntry(2));

    dictionary.reset();  // the owner (a device record, the library) lets go
    // The copy is made after the owner has let go, so it has to take its share from the other
    // result.
    ResultObjectEntry const copied = entry;
    EXPECT_EQ(&copied.getResult(), &entry.getResult());
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(subEntry.getResult().getName(), "First");
    EXPECT_EQ(entry.getResult().getName(), "Var");
    EXPECT_EQ(sharedSub->getName(), "Text");

    // Assigning an error result gives up the share of the old one. The copy of entry is
    // independent and keeps its own.
    subEntry = ResultObjectSubEntry(CrvErrorCode::GeneralError, "dropped");
    entry = ResultObjectEntry(CrvErrorCode::GeneralError, "dropped");
    whole = ResultObjectDictionary(CrvErrorCode::GeneralError, "dropped");
    EXPECT_FALSE(watch.expired());  // still held by copied and sharedSub
    EXPECT_EQ(&whole.getResult(), &ObjectDictionary::invalid());
    EXPECT_EQ(&entry.getResult(), &ObjectEntry::invalid());
}

TEST(OdModel, ObjectsOfADictionaryWithoutSharedOwnershipAreHandedOutUnowned) {
    ObjectDictionaryCore dictionary;  // on the stack: results cannot and do not try to own it
    dictionary.createObjectEntry(0x1000, "x", false, DT::Unsigned8, ObjectCode::Var, ObjectSaveable::NO)
        .addSubEntry("", DT::Unsigned8, Sdo::ReadOnly, Pdo::No);
    // A result of this kind is valid only while the dictionary itself lives; here both end with
    // the test.
    auto const found = dictionary.getObjectEntry(0x1000);
    EXPECT_EQ(found.getResult().getName(), "x");
    // A use count of 0 means that the shared_ptr owns nothing, although the result still refers to
    // the real entry. An owning pointer would try to delete an object on the stack.
    EXPECT_EQ(found.getShared().use_count(), 0);
}

}  // namespace
}  // namespace crv
