// Device dictionaries against an in-process fake device: typed reads and writes, and the entries built
// on demand from the device's structure words (VAR, ARRAY, DEFTYPE, DEFSTRUCT, RECORD).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/od/object_dictionary_core.hpp"
#include "core/od/od_library_core.hpp"
#include "od_test_support.hpp"

namespace crv {
namespace {

using test::entryXml;
using test::FakeDevice;
using test::odXml;
using test::subEntryXml;
using DT = ObjectEntryDataType;

// These are the object codes in the low byte of a structure word; the type number sits above them.
// VAR with UNSIGNED16 (type 6) gives 6 * 256 + 7 = 0x0607 = 1543, and the expected numbers further
// down are worked out the same way.
constexpr uint8_t DEFTYPE = 5, DEFSTRUCT = 6, VAR = 7, ARRAY = 8, RECORD = 9;
DeviceHandle const HANDLE(0x10002);

// googletest builds a new fixture for each test, so the device's answers and its request counter
// start fresh every time. The dictionaries hold the plain address of the device member; they are
// locals of the test bodies and so are gone before the fixture is.
class DeviceDictionary : public ::testing::Test {
protected:
    // Starts without entries, so whatever a test finds in this dictionary was built from the fake
    // device's answers.
    std::shared_ptr<ObjectDictionaryCore> linked() {
        return std::make_shared<ObjectDictionaryCore>(DeviceLink{HANDLE, &device});
    }
    // Takes the route of a program that assigns a file: the library parses the XML, then the
    // stored dictionary is copied together with a device link. The check is an EXPECT because an
    // ASSERT can only be used in a function that returns void.
    std::shared_ptr<ObjectDictionaryCore> linkedCopyOf(std::string const& xml) {
        auto const stored = library.addObjectDictionary(test::bytes(xml), "drive.xml");
        EXPECT_FALSE(stored.hasError()) << stored.getError();
        return std::make_shared<ObjectDictionaryCore>(DeviceLink{HANDLE, &device},
                                                      dynamic_cast<ObjectDictionaryCore&>(stored.getResult()));
    }

    FakeDevice device;
    OdLibraryCore library{nullptr};
};

// The data type of the sub-entry decides which calls are allowed and how wide a written number is.
// The request counter shows which refusals are made before the device is asked.
TEST_F(DeviceDictionary, ReadsAndWritesByTheSubEntrysDataType) {
    std::string const xml = odXml(
        entryXml("0x1008", "VARIABLE", "VISIBLE_STRING", {subEntryXml("VISIBLE_STRING")}) +
        entryXml("0x6071", "VARIABLE", "INTEGER16", {subEntryXml("INTEGER16")}) +
        entryXml("0x6502", "VARIABLE", "UNSIGNED32", {subEntryXml("UNSIGNED32")}) +
        entryXml("0x2000", "ARRAY", "DOMAIN", {subEntryXml("UNSIGNED8"), subEntryXml("DOMAIN")}));

    // A dictionary of the library belongs to no device.
    auto const stored = library.addObjectDictionary(test::bytes(xml), "");
    // 0x6071 is numeric and present in the file, so the absent device link is the sole reason for
    // this refusal.
    auto const unlinked = stored.getResult().readNumber(OdIndex(0x6071, 0));
    EXPECT_EQ(unlinked.getErrorCode(), CrvErrorCode::InvalidOperation);
    EXPECT_EQ(unlinked.getError(), "This is not a device object dictionary!");
    // An object fetched from the dictionary obeys the same rule as the dictionary's own read and
    // write calls.
    EXPECT_EQ(stored.getResult().getObject(OdIndex(0x1008, 0)).getResult().writeBytes({1}).getErrorCode(),
              CrvErrorCode::InvalidOperation);
    EXPECT_EQ(device.requests, 0);

    auto dictionary = linkedCopyOf(xml);
    EXPECT_EQ(dictionary->getDeviceHandle().getResult().value, HANDLE.value);
    // The link is there now, so these four calls fail on the data type alone: a number for a
    // VISIBLE_STRING, both ways, a string from an INTEGER16, and a number from a DOMAIN. The
    // counter below must still be zero.
    auto const notNumeric = dictionary->writeNumber(OdIndex(0x1008, 0), 5);
    EXPECT_EQ(notNumeric.getErrorCode(), CrvErrorCode::ODTypeMismatch);
    EXPECT_EQ(notNumeric.getError(), "Data type is not numeric");
    EXPECT_EQ(dictionary->readNumber(OdIndex(0x1008, 0)).getErrorCode(), CrvErrorCode::ODTypeMismatch);
    EXPECT_EQ(dictionary->readString(OdIndex(0x6071, 0)).getErrorCode(), CrvErrorCode::ODTypeMismatch);
    EXPECT_EQ(dictionary->readNumber(OdIndex(0x2000, 1)).getErrorCode(), CrvErrorCode::ODTypeMismatch);
    EXPECT_EQ(device.requests, 0);

    EXPECT_FALSE(dictionary->writeBytes(OdIndex(0x1008, 0), test::bytes("CVD4")).hasError());
    EXPECT_EQ(dictionary->readString(OdIndex(0x1008, 0)).getResult(), "CVD4");
    EXPECT_EQ(dictionary->readBytes(OdIndex(0x1008, 0)).getResult(), test::bytes("CVD4"));
    // A negative value shows that the sign survives the round trip. The width handed to the device
    // comes from the sub-entry's type: 16 bits for this INTEGER16, 32 for the UNSIGNED32 written
    // below.
    EXPECT_FALSE(dictionary->writeNumber(OdIndex(0x6071, 0), -300).hasError());
    EXPECT_EQ(device.lastBitLength, 16u);
    EXPECT_EQ(device.lastHandle.value, HANDLE.value);
    EXPECT_EQ(dictionary->readNumber(OdIndex(0x6071, 0)).getResult(), -300);
    EXPECT_FALSE(dictionary->getObject(OdIndex(0x6502, 0)).getResult().writeNumber(7).hasError());
    EXPECT_EQ(device.lastBitLength, 32u);

    // The device's own failure comes back unchanged.
    auto const failed = dictionary->readNumber(OdIndex(0x2000, 0));
    // Sub-index 0 of 0x2000 is an UNSIGNED8 in the file, so the call passes the type check and
    // reaches the device, which was given no value for it. Both the error code and the abort code
    // must come through.
    EXPECT_EQ(failed.getErrorCode(), CrvErrorCode::ODDoesNotExist);
    EXPECT_EQ(failed.getExErrorCode(), FakeDevice::ABORT_OBJECT_DOES_NOT_EXIST);
}

TEST_F(DeviceDictionary, AnObjectTheDeviceDoesNotDescribeStaysUnknownAndIsAskedForAgain) {
    auto dictionary = linked();
    auto const missing = dictionary->readNumber(OdIndex(0x6040, 0));
    EXPECT_EQ(missing.getErrorCode(), CrvErrorCode::ODDoesNotExist);
    EXPECT_EQ(missing.getError(), "Object doesn't exist");
    EXPECT_EQ(device.requests, 1);  // the structure word only
    // The second lookup costs one more request because a failure is not remembered; an object that
    // the device starts to describe later can still be found.
    EXPECT_TRUE(dictionary->getObjectEntry(0x6040).hasError());
    EXPECT_EQ(device.requests, 2);
    // A failed creation must leave no empty or partial entry behind.
    EXPECT_EQ(dictionary->getEntryCount(), 0u);

    // Structure words that describe nothing this model builds.
    device.structure(0x6041, VAR, 16);     // INTEGER24 reads as a SIMPLE type: no VAR of it
    // Type 6 is the UNSIGNED16 that builds a good VAR elsewhere, so here the object code alone
    // makes the word unusable. The next word is the reverse case: a good code with a bad type.
    device.structure(0x6042, 0x0A, 6);     // no object code
    device.structure(0x6043, VAR, 0x300);  // beyond the CiA 301 type range
    for (uint16_t index : {0x6041, 0x6042, 0x6043}) EXPECT_TRUE(dictionary->getObjectEntry(index).hasError()) << index;
    EXPECT_EQ(dictionary->getEntryCount(), 0u);
}

// One structure word is enough to build a VAR, and the finished entry then answers for itself
// without another read of that word.
TEST_F(DeviceDictionary, BuildsAVarFromItsStructureWordOnce) {
    auto dictionary = linked();
    device.structure(0x6040, VAR, static_cast<uint16_t>(DT::Unsigned16));
    device.numbers[OdIndex(0x6040, 0)] = 6;

    auto const entry = dictionary->getObjectEntry(0x6040);
    ASSERT_FALSE(entry.hasError());
    EXPECT_EQ(entry.getResult().getObjectCode(), ObjectCode::Var);
    EXPECT_EQ(entry.getResult().getDataType(), DT::Unsigned16);
    // The structure word carries only an object code and a type. What it cannot tell gets a fixed
    // value: saveable unknown, not private, and read-write access with PDO mapping in both
    // directions.
    EXPECT_EQ(entry.getResult().getObjectSaveable(), ObjectSaveable::UNKNOWN_SAVEABLE_TYPE);
    EXPECT_FALSE(entry.getResult().getPrivate());
    EXPECT_EQ(entry.getResult().getMaxSubIndex(), 0);
    auto& value = entry.getResult().getSubEntry(0);
    EXPECT_EQ(value.getDataType(), DT::Unsigned16);
    EXPECT_EQ(value.getSdoAccess(), ObjectSdoAccessAttribute::ReadWrite);
    EXPECT_EQ(value.getPdoAccess(), ObjectPdoAccessAttribute::TxRx);
    EXPECT_EQ(entry.getResult().getSubEntry(255).getDefaultValueAsString("").getResult(), "1543");

    // Taken after the build, so that the check below counts only the two lookups in between.
    // Sub-index 0xFF is answered from the default value stored in the entry, and just the value at
    // sub-index 0 goes to the device.
    int const requests = device.requests;
    EXPECT_EQ(dictionary->readNumber(OdIndex(0x6040, 0)).getResult(), 6);
    EXPECT_EQ(dictionary->getObject(OdIndex(0x6040, 0xFF)).getResult().getDefaultValueAsNumeric("").getResult(), 0x0607);
    EXPECT_EQ(device.requests, requests + 1);  // the value only: the entry is not built again
}

// The structure word does not give the length of an ARRAY, so the elements are read one after
// another from sub-index 1 until the device refuses one.
TEST_F(DeviceDictionary, ProbesArrayElementsUntilTheDeviceSaysThereAreNoMore) {
    auto dictionary = linked();
    device.structure(0x2100, ARRAY, static_cast<uint16_t>(DT::Integer32));
    for (uint8_t sub = 1; sub <= 3; ++sub) device.numbers[OdIndex(0x2100, sub)] = sub;
    device.aborts[OdIndex(0x2100, 4)] = 0x06090011;  // sub-index does not exist

    auto const array = dictionary->getObjectEntry(0x2100);
    ASSERT_FALSE(array.hasError());
    // Elements 1 to 3 answer and 4 aborts, so the highest sub-index is 3. The refused element gets
    // no sub-entry.
    EXPECT_EQ(array.getResult().getMaxSubIndex(), 3);
    EXPECT_EQ(array.getResult().getSubEntry(0).getName(), "Highest sub-index supported");
    EXPECT_EQ(array.getResult().getSubEntry(0).getDataType(), DT::Unsigned8);
    EXPECT_EQ(array.getResult().getSubEntry(3).getDataType(), DT::Integer32);
    EXPECT_EQ(array.getResult().getSubEntry(255).getDefaultValueAsString("").getResult(), std::to_string(4 * 256 + 8));

    // "No data available" is an element all the same.
    device.structure(0x2101, ARRAY, static_cast<uint16_t>(DT::VisibleString));
    device.strings[OdIndex(0x2101, 1)] = "a";
    device.aborts[OdIndex(0x2101, 2)] = 0x08000024;
    device.strings[OdIndex(0x2101, 3)] = "c";
    // Stopping at the abort on element 2 would give 1 here. Element 3 is reached, and element 4,
    // for which the device has no answer, ends the probing.
    EXPECT_EQ(dictionary->getObjectEntry(0x2101).getResult().getMaxSubIndex(), 3);

    // A device that answers every element ends the probing at sub-index 254.
    device.structure(0x2102, ARRAY, static_cast<uint16_t>(DT::Unsigned8));
    for (unsigned int sub = 1; sub <= 254; ++sub) device.numbers[OdIndex(0x2102, static_cast<uint8_t>(sub))] = 0;
    int const before = device.requests;
    EXPECT_EQ(dictionary->getObjectEntry(0x2102).getResult().getMaxSubIndex(), 254);
    // One structure word and 254 probes. Sub-index 255 is where the structure word lives, so it
    // must not be probed as an element.
    EXPECT_EQ(device.requests - before, 1 + 254);
}

// DEFTYPE entries hold a bit width at sub-index 0; DEFSTRUCT entries hold the member count there
// and one type number for each member after it.
TEST_F(DeviceDictionary, BuildsDeftypesAndDefstructsFromTheDevice) {
    auto dictionary = linked();
    device.structure(0x0007, DEFTYPE, 7);
    device.structure(0x0006, DEFTYPE, 7);
    // Only 0x0006 answers for its width. 0x0007 has no value at sub-index 0 and must fall back on
    // the bit length of its own type, 32.
    device.numbers[OdIndex(0x0006, 0)] = 16;
    auto const deftype = dictionary->getObjectEntry(0x0007);
    ASSERT_FALSE(deftype.hasError());
    EXPECT_EQ(deftype.getResult().getName(), "UNSIGNED32");
    EXPECT_EQ(deftype.getResult().getObjectCode(), ObjectCode::Deftype);
    EXPECT_EQ(deftype.getResult().getObjectSaveable(), ObjectSaveable::NO);
    // The device does not tell the width: the type's own bit length.
    EXPECT_EQ(deftype.getResult().getSubEntry(0).getDefaultValueAsString("").getResult(), "32");
    EXPECT_EQ(deftype.getResult().getSubEntry(255).getDefaultValueAsString("").getResult(), "1797");
    EXPECT_EQ(dictionary->getObjectEntry(0x0006).getResult().getSubEntry(0).getDefaultValueAsString("").getResult(), "16");

    device.structure(0x0040, DEFSTRUCT, 0);
    // Element 0 is the highest sub-index, and the rest are type numbers: member 1 is type 7
    // (UNSIGNED32), member 2 is type 6 (UNSIGNED16). They become the default values of sub-entries
    // 0 to 2.
    device.layouts[0x0040] = {2, 7, 6};
    auto const defstruct = dictionary->getObjectEntry(0x0040);
    ASSERT_FALSE(defstruct.hasError());
    auto& layout = defstruct.getResult();
    EXPECT_EQ(layout.getName(), "USER_STORAGE_AREA");
    EXPECT_EQ(layout.getDataType(), DT::Unsigned16);
    EXPECT_EQ(layout.getMaxSubIndex(), 2);
    EXPECT_EQ(layout.getSubEntry(0).getDefaultValueAsString("").getResult(), "2");
    EXPECT_EQ(layout.getSubEntry(1).getDefaultValueAsString("").getResult(), "7");
    EXPECT_EQ(layout.getSubEntry(2).getDefaultValueAsString("").getResult(), "6");
    // The device's word was set up with type 0, but the stored one is 6 * 256 + 6 = 1542: its type
    // field holds the entry's own data type, UNSIGNED16.
    EXPECT_EQ(layout.getSubEntry(255).getDefaultValueAsString("").getResult(), "1542");

    // Layouts that do not describe themselves consistently create nothing.
    std::vector<std::vector<int64_t>> const invalid = {{3, 7, 6}, {}, {255}, {-1}, {1}};
    // Each layout gets an index of its own, 0x0041 to 0x0045, so no result depends on an earlier
    // one. {3, 7, 6} announces three members and brings two, {} lacks even the count, and {1}
    // announces a member that does not follow; 255 and -1 do not fit a list of one element either.
    uint16_t index = 0x0041;
    for (auto const& bad : invalid) {
        device.structure(index, DEFSTRUCT, 0);
        device.layouts[index] = bad;
        EXPECT_TRUE(dictionary->getObjectEntry(index).hasError()) << index;
        ++index;
    }
    device.structure(0x0050, DEFSTRUCT, 0);  // and no layout to read
    EXPECT_TRUE(dictionary->getObjectEntry(0x0050).hasError());
}

// The type field of a RECORD's structure word is the index of its DEFSTRUCT, so building the
// record means building the layout first and then turning its default values into member types.
TEST_F(DeviceDictionary, BuildsRecordsFromTheirDefstruct) {
    auto dictionary = linked();
    device.structure(0x0080, DEFSTRUCT, 0);
    // The last member, 0x10009, is cut to 0x0009, which is VISIBLE_STRING.
    device.layouts[0x0080] = {3, 7, 6, 0x10009};  // the high bits of a member type are not part of it
    device.structure(0x1A00, RECORD, 0x0080);

    auto const record = dictionary->getObjectEntry(0x1A00);
    ASSERT_FALSE(record.hasError());
    auto& entry = record.getResult();
    EXPECT_EQ(entry.getObjectCode(), ObjectCode::Record);
    // The result of findEntry is used without a null check: the single lookup of 0x1A00 must have
    // put the DEFSTRUCT 0x0080 into the dictionary as well.
    EXPECT_EQ(entry.getName(), dictionary->findEntry(0x0080)->getName());
    EXPECT_EQ(entry.getDataType(), DT::InterpolationTimePeriod);  // the type number 0x80 itself
    EXPECT_EQ(entry.getMaxSubIndex(), 3);
    EXPECT_EQ(entry.getSubEntry(0).getDefaultValueAsString("").getResult(), "3");
    // Members 1 to 3 take their types from the layout values 7, 6 and 9, in that order.
    EXPECT_EQ(entry.getSubEntry(1).getDataType(), DT::Unsigned32);
    EXPECT_EQ(entry.getSubEntry(2).getDataType(), DT::Unsigned16);
    EXPECT_EQ(entry.getSubEntry(3).getDataType(), DT::VisibleString);
    EXPECT_EQ(entry.getSubEntry(3).getSdoAccess(), ObjectSdoAccessAttribute::ReadWrite);
    EXPECT_EQ(entry.getSubEntry(255).getDefaultValueAsNumeric("").getResult(), (0x0080 << 8) | RECORD);
    // The layout lends its defaults and gains none.
    EXPECT_EQ(dictionary->findEntry(0x0080)->getSubEntry(1).getDefaultValues().size(), 1u);

    // A type number without a name of its own becomes COMPLEX when it is a DEFSTRUCT.
    device.structure(0x0090, DEFSTRUCT, 0);
    device.layouts[0x0090] = {1, 5};
    device.structure(0x1A01, RECORD, 0x0090);
    auto const complex = dictionary->getObjectEntry(0x1A01);
    ASSERT_FALSE(complex.hasError());
    // 0x0080 above matches a named data type and is kept as it is; 0x0090 matches none, so the
    // entry reports Complex while its members still get their types from the layout.
    EXPECT_EQ(complex.getResult().getDataType(), DT::Complex);
    EXPECT_EQ(complex.getResult().getSubEntry(1).getDataType(), DT::Unsigned8);

    // A RECORD whose type is no DEFSTRUCT creates nothing.
    device.structure(0x1A02, RECORD, 0x0007);
    device.structure(0x0007, DEFTYPE, 7);
    EXPECT_TRUE(dictionary->getObjectEntry(0x1A02).hasError());
}

// Building an entry may need the entry of its type, so a device can send the search back to where
// it began. Such a lookup has to end with an error.
TEST_F(DeviceDictionary, RecordsThatReferToThemselvesEndWithoutAnEntry) {
    auto dictionary = linked();
    device.structure(0x2000, RECORD, 0x2000);  // itself
    device.structure(0x2001, RECORD, 0x2002);  // a ring of two
    device.structure(0x2002, RECORD, 0x2001);
    device.structure(0x3000, VAR, 0x0091);     // unknown type whose definition leads back here
    device.structure(0x0091, RECORD, 0x3000);

    for (uint16_t index : {0x2000, 0x2001, 0x2002, 0x3000}) {
        EXPECT_TRUE(dictionary->getObjectEntry(index).hasError()) << index;
    }
    // The intermediate entries must not stay behind either, whichever member of a ring was asked
    // for first.
    EXPECT_EQ(dictionary->getEntryCount(), 0u);
    // The limit on requests shows that each cycle is cut off early.
    EXPECT_LT(device.requests, 20);
}

// No index repeats in this chain, so spotting a repeated index would not stop it; the number of
// links followed has to be limited as well.
TEST_F(DeviceDictionary, AChainOfTypesEndsAfterAFewLinks) {
    // Each RECORD names the next index as its type, as far as the indices go: a device that describes
    // its objects so (by fault or malice) once drove one creation into the next until the stack ran out.
    auto dictionary = linked();
    for (uint32_t index = 0x1000; index < 0xFFFF; ++index) {
        device.structure(static_cast<uint16_t>(index), RECORD, static_cast<uint16_t>(index + 1));
    }
    // The chain ends in a valid DEFSTRUCT, 61439 links after 0x1000. The lookup of 0x1000
    // therefore fails because of its depth, while 0xFFFE, one link from the end, can be built.
    device.structure(0xFFFF, DEFSTRUCT, 0);
    device.layouts[0xFFFF] = {1, 7};
    EXPECT_TRUE(dictionary->getObjectEntry(0x1000).hasError());
    EXPECT_LT(device.requests, 20);
    // The usual depth, a RECORD on its DEFSTRUCT, is still built.
    EXPECT_FALSE(dictionary->getObjectEntry(0xFFFE).hasError());

    // A short chain that ends in nothing: each level tries its type twice, which once cost 2^40 reads.
    auto other = linked();
    // Both dictionaries ask the same fixture device, so the counter is reset to measure the next
    // lookup alone.
    device.requests = 0;
    for (uint16_t index = 0x3000; index < 0x3028; ++index) {
        device.structure(index, RECORD, static_cast<uint16_t>(index + 1));
    }
    EXPECT_TRUE(other->getObjectEntry(0x3000).hasError());
    EXPECT_LT(device.requests, 20);
}

// An entry from a file has no sub-index 0xFF. The first lookup of it reads the word from the
// device and keeps it in the entry as one more sub-entry.
TEST_F(DeviceDictionary, StructureOfAnEntryFromAFileIsReadOnceOnDemand) {
    auto dictionary = linkedCopyOf(odXml(entryXml("0x6060", "VARIABLE", "INTEGER8", {subEntryXml("INTEGER8")})));
    // 0x0207 is type 2 with object code 7, and 2 * 256 + 7 = 519 is the default value expected
    // below.
    device.numbers[OdIndex(0x6060, 0xFF)] = 0x0207;
    auto const structure = dictionary->getObject(OdIndex(0x6060, 0xFF));
    ASSERT_FALSE(structure.hasError());
    EXPECT_EQ(structure.getResult().getSubIndex(), 255);
    EXPECT_EQ(structure.getResult().getDataType(), DT::Unsigned32);
    EXPECT_EQ(structure.getResult().getDefaultValueAsString("").getResult(), "519");
    EXPECT_FALSE(dictionary->getObject(OdIndex(0x6060, 0xFF)).hasError());
    EXPECT_EQ(device.requests, 1);
    // The added sub-entry 255 does not count towards the highest sub-index, which remains that of
    // the file.
    EXPECT_EQ(dictionary->getObjectEntry(0x6060).getResult().getMaxSubIndex(), 0);

    // A device without the structure word leaves the entry as it is.
    auto other = linkedCopyOf(odXml(entryXml("0x6061", "VARIABLE", "INTEGER8", {subEntryXml("INTEGER8")})));
    EXPECT_EQ(other->getObject(OdIndex(0x6061, 0xFF)).getErrorCode(), CrvErrorCode::ODDoesNotExist);
    // The addresses are compared because a missing sub-entry is reported as a reference to one
    // shared invalid object. A failed read must not leave a real sub-entry at 255.
    EXPECT_EQ(&other->findEntry(0x6061)->getSubEntry(255), &ObjectSubEntry::invalid());
}

// Six threads look up the same 64 arrays while a seventh keeps copying the dictionary. Each array
// must be built once, and no thread may see it half built.
TEST_F(DeviceDictionary, ConcurrentLookupsBuildEveryEntryOnceAndCopiesSeeOnlyCompleteEntries) {
    auto dictionary = linked();
    constexpr uint16_t FIRST = 0x4000;
    constexpr int COUNT = 64;
    for (int i = 0; i < COUNT; ++i) {
        auto const index = static_cast<uint16_t>(FIRST + i);
        device.structure(index, ARRAY, static_cast<uint16_t>(DT::Unsigned8));
        for (uint8_t sub = 1; sub <= 4; ++sub) device.numbers[OdIndex(index, sub)] = sub;
    }
    // Atomic because all seven threads count into it; the test checks the total once, after they
    // have ended.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (int i = 0; i < COUNT; ++i) {
                    // 7 has no common factor with 64, so a round visits every index once. The term
                    // t * 13 gives each thread its own start (0, 13, 26, 39, 52 and 1), which
                    // makes them meet on entries that are still being built.
                    auto const index = static_cast<uint16_t>(FIRST + (i * 7 + t * 13) % COUNT);
                    auto const element = dictionary->getObject(OdIndex(index, 4));
                    if (element.hasError() || element.getResult().getSubIndex() != 4) ++failures;
                }
            }
        });
    }
    threads.emplace_back([&] {
        // The application copies the dictionary (an assignment) while it grows.
        for (int round = 0; round < 20; ++round) {
            ObjectDictionaryCore copy(*dictionary);
            for (int i = 0; i < COUNT; ++i) {
                auto const* entry = copy.findEntry(static_cast<uint16_t>(FIRST + i));
                // An entry missing from the copy is fine, since the copy may be older than the
                // entry. One that is present must have all four elements; a lower number would
                // mean it was copied during its build.
                if (entry != nullptr && entry->getMaxSubIndex() != 4) ++failures;
            }
        }
    });
    // Every thread has to end before the failure count, the entry count and the request count are
    // final.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(dictionary->getEntryCount(), static_cast<size_t>(COUNT));
    // 64 * 6 = 384. Elements 1 to 4 answer and the fifth probe is refused. A second build of any
    // array, or a request caused by copying, would raise the number.
    EXPECT_EQ(device.requests, COUNT * (1 + 5));  // structure word and five element probes, once per array
}

}  // namespace
}  // namespace crv
