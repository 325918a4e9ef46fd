// The devices' object dictionaries through the accessor: assignment by hand and by search, the dictionary a
// device owns, and reads through it that reach the device's plug-in.

#include <fstream>

#include "core/od/object_dictionary_core.hpp"
#include "core/tests/core_test_fixture.hpp"

namespace crv::test {
namespace {

// A dictionary file for the device variant `device` with firmware `firmware` (object 0x100A), an
// INTEGER16 object 0x6071 and a VISIBLE_STRING object 0x1008.
std::string dictionaryFile(const std::string& device, const std::string& firmware) {
    // The index does double duty as the object's name, so "0x6071" yields the name "o0x6071", and
    // the type is written on both the entry and its single sub-entry. The defaults argument is
    // pasted in as raw XML, and an empty one simply leaves the sub-entry without a default value.
    auto const var = [](const std::string& index, const std::string& type, const std::string& defaults) {
        return "<entry index=\"" + index + "\" private=\"false\"><name>o" + index + "</name><dataType>" + type +
               "</dataType><objectCode>VARIABLE</objectCode><saveable>NO</saveable><subEntry><name>s</name>"
               "<dataType>" + type + "</dataType><access>READ/WRITE</access><pdoMapping>NO</pdoMapping>" +
               defaults + "</subEntry></entry>";
    };
    // The variant and firmware arguments end up only in the default value of 0x100A: "CVD4-B" and
    // "v1" give a defaultValue element with variant CVD4-B and content v1. Auto-assignment is
    // tested against this pair. Both texts go in unescaped, so they must not contain XML special
    // characters.
    return "<?xml version=\"1.0\"?>\n<objectDictionary>" +
           var("0x100A", "VISIBLE_STRING", "<defaultValue variant='" + device + "'>" + firmware + "</defaultValue>") +
           var("0x6071", "INTEGER16", "") + var("0x1008", "VISIBLE_STRING", "") + "</objectDictionary>\n";
}

// The helpers below change or read the fake device's state under its mutex and release it on
// return, so a test can call into the core straight afterwards without holding the lock.
class AccessorDictionaryTest : public CoreFixture {
protected:
    // The file never touches the disk: the text is handed over as bytes, and the name is what
    // getXmlFileName later reports. The result refers to the library's own dictionary, which
    // belongs to no device.
    ResultObjectDictionary loadIntoLibrary(const std::string& device, const std::string& firmware,
                                           const std::string& name = "drive.xml") {
        std::string const text = dictionaryFile(device, firmware);
        return core->getObjectDictionaryLibrary().addObjectDictionary(std::vector<uint8_t>(text.begin(), text.end()),
                                                                      name);
    }
    // One text serves every string the tests ask of the fake device, so its name and its firmware
    // build id cannot differ.
    void setText(const std::string& text) {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->text = text;
    }
    void setNumber(int64_t number) {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->number = number;
    }
    // Gives the plug-in handle of the most recent recorded call, or 0 when nothing has been
    // recorded. A later call through any device appends to the same list, so save the value before
    // making one.
    uint32_t lastHandle() {
        std::lock_guard<std::mutex> lock(fake->mutex);
        return fake->handles.empty() ? 0 : fake->handles.back();
    }
};

TEST_F(AccessorDictionaryTest, EveryConnectedDeviceHasAnEmptyLinkedDictionaryFromTheStart) {
    DeviceHandle handle = addDevice(1);
    ResultObjectDictionary assigned = core->getAssignedObjectDictionary(handle);
    ASSERT_FALSE(assigned.hasError()) << assigned.getError();
    // The file name is itself a result: a dictionary that was not loaded from a file answers with
    // an error text instead of an empty name.
    EXPECT_EQ(assigned.getResult().getXmlFileName().getError(), "File name not present.");
    EXPECT_EQ(assigned.getResult().getDeviceHandle().getResult().value, handle.value);
    // The entry count is read through the core class; casting to a reference makes a dictionary of
    // any other class throw std::bad_cast and fail the test.
    EXPECT_EQ(dynamic_cast<ObjectDictionaryCore&>(assigned.getResult()).getEntryCount(), 0u);

    ResultObjectDictionary stored = loadIntoLibrary("CVD4-B", "v1");
    DeviceHandle unconnected = addDevice(2, false);
    DeviceHandle stale = handle;
    // Keeps the low 16 bits of a valid handle and alters only what lies above them, so 0x00001
    // would become 0x10001. The lookup must compare the whole value to refuse it.
    stale.value += 0x10000;
    for (DeviceHandle h : {unconnected, stale}) {
        // A device that is known but not connected is an invalid operation, while a handle that
        // matches no device is an invalid argument.
        CrvErrorCode const expected = h.value == unconnected.value ? CrvErrorCode::InvalidOperation
                                                                   : CrvErrorCode::InvalidArguments;
        // All three calls run while the list is built, before the first check, and each must fail
        // in the same way for the same handle.
        for (const ResultObjectDictionary& r :
             {core->getAssignedObjectDictionary(h), core->assignObjectDictionary(h, stored.getResult()),
              core->autoAssignObjectDictionary(h, folder.path)}) {
            EXPECT_EQ(r.getErrorCode(), expected);
            // A failed result still has a dictionary to refer to, the shared invalid one, so
            // getResult can be compared by address here.
            EXPECT_EQ(&r.getResult(), &ObjectDictionary::invalid());
        }
    }
    EXPECT_EQ(core->getAssignedObjectDictionary(stale).getError(), "Invalid device handle");
}

TEST_F(AccessorDictionaryTest, AssignedDictionariesAreTheDevicesOwnCopiesAndReachTheirDevice) {
    DeviceHandle first = addDevice(1);
    DeviceHandle second = addDevice(2);
    ResultObjectDictionary stored = loadIntoLibrary("CVD4-B", "v1");
    ASSERT_FALSE(stored.hasError()) << stored.getError();

    ResultObjectDictionary a = core->assignObjectDictionary(first, stored.getResult());
    ResultObjectDictionary b = core->assignObjectDictionary(second, stored.getResult());
    ASSERT_FALSE(a.hasError()) << a.getError();
    ASSERT_FALSE(b.hasError()) << b.getError();
    // Compared by address, since two copies of one stored dictionary would have equal contents.
    EXPECT_NE(&a.getResult(), &b.getResult());
    EXPECT_NE(&a.getResult(), &stored.getResult());
    EXPECT_EQ(a.getResult().getDeviceHandle().getResult().value, first.value);
    EXPECT_EQ(b.getResult().getDeviceHandle().getResult().value, second.value);
    // Assigning must link only the copy; the library's dictionary stays without a device and can
    // be assigned again.
    EXPECT_TRUE(stored.getResult().getDeviceHandle().hasError());
    EXPECT_EQ(a.getResult().getXmlFileName().getResult(), "drive.xml");
    EXPECT_EQ(&core->getAssignedObjectDictionary(first).getResult(), &a.getResult());

    // Reads and writes through a device's dictionary go to that device's plug-in handle.
    fake->reset();
    EXPECT_FALSE(b.getResult().writeNumber(OdIndex(0x6071, 0), -2).hasError());
    // The width comes from the INTEGER16 type in the dictionary, not from the size of the value
    // -2.
    EXPECT_EQ(fake->lastBitLength, 16u);
    // Saved now because the read through the first dictionary records another handle.
    uint32_t const secondPluginHandle = lastHandle();
    EXPECT_EQ(a.getResult().readNumber(OdIndex(0x6071, 0)).getResult(), 42);
    EXPECT_NE(lastHandle(), secondPluginHandle);
    // Object 0x1008 is a VISIBLE_STRING, so the numeric write is refused on the dictionary's type.
    EXPECT_EQ(a.getResult().writeNumber(OdIndex(0x1008, 0), 1).getErrorCode(), CrvErrorCode::ODTypeMismatch);
    // The same object that reads well through an assigned copy fails here, because the stored
    // dictionary has no device to ask.
    EXPECT_EQ(stored.getResult().readNumber(OdIndex(0x6071, 0)).getErrorCode(), CrvErrorCode::InvalidOperation);

    // The device's own dictionary assigned to it again: copied before the previous one is let go.
    ResultObjectDictionary again = core->assignObjectDictionary(first, a.getResult());
    ASSERT_FALSE(again.hasError()) << again.getError();
    EXPECT_EQ(again.getResult().getDeviceHandle().getResult().value, first.value);
    EXPECT_EQ(again.getResult().getXmlFileName().getResult(), "drive.xml");
}

TEST_F(AccessorDictionaryTest, ADictionaryTheApplicationHoldsOutlivesItsReplacementAndItsDevice) {
    DeviceHandle handle = addDevice(1);
    ResultObjectDictionary stored = loadIntoLibrary("CVD4-B", "v1");
    ResultObjectDictionary first = core->assignObjectDictionary(handle, stored.getResult());
    // The sub-entry is taken from the first dictionary before it is replaced, so the later reads
    // depend on that dictionary staying alive.
    ResultObjectSubEntry held = first.getResult().getObject(OdIndex(0x6071, 0));
    ASSERT_FALSE(held.hasError());

    ResultObjectDictionary second = core->assignObjectDictionary(handle, stored.getResult());
    EXPECT_EQ(&core->getAssignedObjectDictionary(handle).getResult(), &second.getResult());
    EXPECT_NE(&second.getResult(), &first.getResult());
    // The replaced dictionary and its sub-entry are still there and still reach the device.
    EXPECT_EQ(held.getResult().readNumber().getResult(), 42);
    EXPECT_EQ(first.getResult().getXmlFileName().getResult(), "drive.xml");

    ASSERT_FALSE(core->removeDevice(handle).hasError());
    // Kept in a variable so that the code and the text are checked on one and the same read. The
    // sub-entry still exists after the removal; only its device handle no longer resolves.
    ResultInt const afterRemoval = held.getResult().readNumber();
    EXPECT_EQ(afterRemoval.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(afterRemoval.getError(), "Invalid device handle");
    EXPECT_EQ(second.getResult().readNumber(OdIndex(0x6071, 0)).getError(), "Invalid device handle");
}

TEST_F(AccessorDictionaryTest, AttachingADictionaryOfAnotherClassFailsAndKeepsThePreviousOne) {
    DeviceHandle handle = addDevice(1);
    ResultObjectDictionary stored = loadIntoLibrary("CVD4-B", "v1");
    ResultObjectDictionary assigned = core->assignObjectDictionary(handle, stored.getResult());
    // The invalid dictionary stands in for one of a foreign class. The refusal must come before
    // the current assignment is touched, which the last check confirms by address.
    ResultObjectDictionary refused = core->assignObjectDictionary(handle, ObjectDictionary::invalid());
    EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_FALSE(refused.getError().empty());
    EXPECT_EQ(&refused.getResult(), &ObjectDictionary::invalid());
    EXPECT_EQ(&core->getAssignedObjectDictionary(handle).getResult(), &assigned.getResult());
}

TEST_F(AccessorDictionaryTest, AutoAssignmentFindsTheDictionaryByTheDevicesNameAndFirmware) {
    DeviceHandle handle = addDevice(1);
    setText("CVD4-B");  // the fake device answers its name and its firmware build id with this text
    TempFolder files;
    fs::create_directories(files.file("sub"));
    // Right device name but wrong firmware, so a match on the name alone would pick this file. The
    // temporary stream is destroyed at the end of the statement, which flushes and closes the file
    // before the search starts.
    std::ofstream(files.file("other.xml")) << dictionaryFile("CVD4-B", "v0");
    // Firmware equals the device name because the fake gives one text for both. Lying in a
    // subfolder, the file is found only if the search descends.
    std::ofstream(files.file("sub/drive.xml")) << dictionaryFile("CVD4-B", "CVD4-B");

    ResultObjectDictionary found = core->autoAssignObjectDictionary(handle, files.path);
    ASSERT_FALSE(found.hasError()) << found.getError();
    EXPECT_EQ(found.getResult().getXmlFileName().getResult(), files.path + "/sub/drive.xml");
    EXPECT_EQ(found.getResult().getDeviceHandle().getResult().value, handle.value);
    // Only the matching file is kept in the library; other.xml does not add to the count.
    EXPECT_EQ(core->getObjectDictionaryLibrary().getObjectDictionaryCount(), 1u);
    EXPECT_TRUE(core->getObjectDictionaryLibrary().getObjectDictionary(0).getResult().getDeviceHandle().hasError());

    // The stored dictionary is tried first, whatever the folder: an empty text names the module's folder.
    DeviceHandle other = addDevice(2);
    ResultObjectDictionary again = core->autoAssignObjectDictionary(other, "");
    ASSERT_FALSE(again.hasError()) << again.getError();
    EXPECT_EQ(again.getResult().getDeviceHandle().getResult().value, other.value);
    EXPECT_EQ(core->getObjectDictionaryLibrary().getObjectDictionaryCount(), 1u);

    // Now neither the stored dictionary nor a file in the folder matches, and the failed search
    // must leave the earlier assignment in place.
    setText("CVD4-C");
    ResultObjectDictionary none = core->autoAssignObjectDictionary(handle, files.path);
    EXPECT_EQ(none.getErrorCode(), CrvErrorCode::ResourceNotFound);
    EXPECT_EQ(none.getError(), "No files found.");
    EXPECT_EQ(&core->getAssignedObjectDictionary(handle).getResult(), &found.getResult());
}

TEST_F(AccessorDictionaryTest, AutoAssignmentNeedsTheDevicesNameAndFirmware) {
    DeviceHandle handle = addDevice(1);
    setText("");
    // Clears the recorded calls so that the count below covers this attempt alone; the empty text
    // set before it stays in force.
    fake->reset();
    ResultObjectDictionary noName = core->autoAssignObjectDictionary(handle, folder.path);
    EXPECT_EQ(noName.getErrorCode(), CrvErrorCode::ResourceUnavailable);
    EXPECT_EQ(noName.getError(), "Device name not available.");
    // A missing name ends the attempt before the firmware is even asked for.
    EXPECT_EQ(fake->count("getDeviceFirmwareBuildId"), 0u);

    setText("CVD4-B");
    failWith("getDeviceName", CrvErrorCode::CommunicationError, 0x55, "no answer");
    ResultObjectDictionary failedName = core->autoAssignObjectDictionary(handle, folder.path);
    EXPECT_EQ(failedName.getError(), "Device name not available.");
    // The plug-in's own error is replaced by a general one, but its extended code 0x55 is passed
    // on.
    EXPECT_EQ(failedName.getExErrorCode(), 0x55u);

    // Removes the name failure set above; otherwise the attempt would stop at the name and never
    // reach the firmware. The new failure has to be set after the reset.
    fake->reset();
    failWith("getDeviceFirmwareBuildId", CrvErrorCode::CommunicationError, 0x66, "no answer");
    ResultObjectDictionary failedFirmware = core->autoAssignObjectDictionary(handle, folder.path);
    EXPECT_EQ(failedFirmware.getErrorCode(), CrvErrorCode::ResourceUnavailable);
    EXPECT_EQ(failedFirmware.getError(), "Device firmware build ID not available.");
    EXPECT_EQ(failedFirmware.getExErrorCode(), 0x66u);
}

TEST_F(AccessorDictionaryTest, ADevicesDictionaryBuildsUnknownObjectsFromTheDeviceThroughItsPlugIn) {
    DeviceHandle handle = addDevice(1);
    // The fake returns this number for structure reads and value reads alike, which is why the
    // value read below also expects 0x0607.
    setNumber(0x0607);  // every structure word: VAR of UNSIGNED16
    ResultObjectDictionary assigned = core->getAssignedObjectDictionary(handle);
    ResultObjectEntry entry = assigned.getResult().getObjectEntry(0x6040);
    ASSERT_FALSE(entry.hasError()) << entry.getError();
    EXPECT_EQ(entry.getResult().getDataType(), ObjectEntryDataType::Unsigned16);
    EXPECT_EQ(fake->lastIndex, 0x6040);
    // The last read while building the entry went to sub-index 0xFF, so the type came from the
    // device and not from a file.
    EXPECT_EQ(fake->lastSubIndex, 0xFF);
    EXPECT_EQ(assigned.getResult().readNumber(OdIndex(0x6040, 0)).getResult(), 0x0607);
    // With the entry built, the final access is the value itself at sub-index 0.
    EXPECT_EQ(fake->lastSubIndex, 0);

    // A device that does not describe the object leaves the dictionary as it was.
    failWith("readNumber", CrvErrorCode::ODDoesNotExist, 0x06020000, "no object");
    // Uses an index not requested before, since 0x6040 already has an entry; the device's error
    // code reaches the caller unchanged.
    EXPECT_EQ(assigned.getResult().getObjectEntry(0x6041).getErrorCode(), CrvErrorCode::ODDoesNotExist);
}

}  // namespace
}  // namespace crv::test
