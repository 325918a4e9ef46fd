// Device dictionaries: typed reads and writes of a device's objects through their sub-entries, and the
// entries that a device dictionary builds from the device itself when an object is looked up that it
// does not hold yet (the object structure word at sub-index 0xFF, CiA 301).
#include <algorithm>
#include <string>

#include <spdlog/spdlog.h>

#include "core/od/object_dictionary_core.hpp"

namespace crv {

namespace {

// The SDO abort "no data available": an array element that exists but holds nothing yet.
constexpr uint32_t SDO_ABORT_NO_DATA_AVAILABLE = 0x08000024;
// Both words are built the way createFromDevice splits them: object code in the low byte, data
// type index above it. 0x0705 is code 0x05 with type 0x0007, and 0x0606 is code 0x06 with type
// 0x0006.
constexpr uint16_t DEFTYPE_STRUCTURE_WORD = 0x0705;
constexpr uint16_t DEFSTRUCT_STRUCTURE_WORD = 0x0606;
constexpr uint8_t STRUCTURE_SUB_INDEX = 0xFF;
char const* const HIGHEST_SUB_INDEX = "Highest sub-index supported";
// How many creations may be under way inside one another: an object, its type, the type's definition and
// one more. A device's descriptions go no deeper; a chain that does (each type naming another) ends here
// instead of exhausting the stack, and a chain that ends in nothing costs at most 2^depth reads, since
// each level may try its type twice.
constexpr size_t MAX_CREATION_DEPTH = 4;

ResultVoid notADeviceDictionary() {
    return ResultVoid(CrvErrorCode::InvalidOperation, "This is not a device object dictionary!");
}

ResultVoid notNumeric() { return ResultVoid(CrvErrorCode::ODTypeMismatch, "Data type is not numeric"); }

// A default value that is missing or unreadable becomes empty text, so callers can store or log it
// without an error path.
std::string defaultText(ObjectSubEntry& subEntry) {
    auto const value = subEntry.getDefaultValueAsString("");
    return value.hasError() ? std::string() : value.getResult();
}

}  // namespace

// --- reads and writes through a sub-entry ---

DeviceLink const* ObjectSubEntryCore::deviceLink() const {
    // A link without an accessor is treated like no link at all, so the reads and writes below
    // need just one null check.
    auto const& link = owner->getOwnerDictionary()->getDeviceLink();
    return link && link->accessor != nullptr ? &*link : nullptr;
}

OdIndex ObjectSubEntryCore::odIndex() const { return OdIndex(owner->getIndex(), subIndex); }

ResultInt ObjectSubEntryCore::readNumber() const {
    auto const* link = deviceLink();
    if (link == nullptr) return ResultInt(notADeviceDictionary());
    // A bit length of 0 marks a type that has no numeric form; it is refused here, before the
    // device is asked.
    if (getBitLength() == 0) return ResultInt(notNumeric());
    return link->accessor->readNumber(link->deviceHandle, odIndex());
}

ResultString ObjectSubEntryCore::readString() const {
    auto const* link = deviceLink();
    if (link == nullptr) return ResultString(notADeviceDictionary());
    // Other text-like or raw types, such as OctetString, are refused here and have to go through
    // readBytes, which checks no type.
    if (dataType != ObjectEntryDataType::VisibleString) {
        return ResultString(CrvErrorCode::ODTypeMismatch, "Data type is not a visible string");
    }
    return link->accessor->readString(link->deviceHandle, odIndex());
}

ResultArrayByte ObjectSubEntryCore::readBytes() const {
    auto const* link = deviceLink();
    if (link == nullptr) return ResultArrayByte(notADeviceDictionary());
    return link->accessor->readBytes(link->deviceHandle, odIndex());
}

ResultVoid ObjectSubEntryCore::writeNumber(int64_t value) const {
    auto const* link = deviceLink();
    if (link == nullptr) return notADeviceDictionary();
    // The length is needed twice: 0 refuses the write, any other value tells the accessor how wide
    // the number is on the device.
    auto const bitLength = getBitLength();
    if (bitLength == 0) return notNumeric();
    return link->accessor->writeNumber(link->deviceHandle, value, odIndex(), bitLength);
}

ResultVoid ObjectSubEntryCore::writeBytes(std::vector<uint8_t> const& data) const {
    auto const* link = deviceLink();
    if (link == nullptr) return notADeviceDictionary();
    return link->accessor->writeBytes(link->deviceHandle, data, odIndex());
}

// --- reads and writes through the dictionary ---

ResultInt ObjectDictionaryCore::readNumber(OdIndex odIndex) {
    // The five dictionary-level reads and writes share this pattern: look up the sub-entry, pass
    // on a lookup error unchanged, and leave the checks of link and type to the sub-entry.
    auto const object = getObject(odIndex);
    if (object.hasError()) return ResultInt(object);
    return object.getResult().readNumber();
}

ResultString ObjectDictionaryCore::readString(OdIndex odIndex) {
    auto const object = getObject(odIndex);
    if (object.hasError()) return ResultString(object);
    return object.getResult().readString();
}

ResultArrayByte ObjectDictionaryCore::readBytes(OdIndex odIndex) {
    auto const object = getObject(odIndex);
    if (object.hasError()) return ResultArrayByte(object);
    return object.getResult().readBytes();
}

ResultVoid ObjectDictionaryCore::writeNumber(OdIndex odIndex, int64_t value) {
    auto const object = getObject(odIndex);
    if (object.hasError()) return ResultVoid(object);
    return object.getResult().writeNumber(value);
}

ResultVoid ObjectDictionaryCore::writeBytes(OdIndex odIndex, std::vector<uint8_t> const& data) {
    auto const object = getObject(odIndex);
    if (object.hasError()) return ResultVoid(object);
    return object.getResult().writeBytes(data);
}

// --- on-demand creation ---

void ObjectDictionaryCore::ensureObject(OdIndex odIndex) {
    // Without a device there is nothing to build from. The method reports nothing in any case; the
    // caller learns the outcome by looking the entry up again.
    if (!deviceLink || deviceLink->accessor == nullptr) return;
    auto const index = odIndex.getIndex();
    auto const subIndex = odIndex.getSubIndex();
    // Two things can be missing: the whole entry, or the structure word of a known entry. Any
    // other absent sub-index of a known entry does not count, so it causes no device traffic.
    auto const needed = [&] {
        auto const* entry = findEntry(index);
        return entry == nullptr || (subIndex == STRUCTURE_SUB_INDEX && entry->getSubEntry255() == nullptr);
    };
    // This early check spares lookups of known objects the mutex, which may be held during slow
    // device reads.
    if (!needed()) return;

    // The mutex has to be recursive: creating an object calls ensureObject again for its type, on
    // the same thread and with the lock still held.
    std::lock_guard<std::recursive_mutex> lock(creationMutex);
    // Another thread may have created it while this one waited; a structure that leads back to an index
    // this thread is creating, or deeper than any device describes, stops here.
    if (!needed() || std::find(creating.begin(), creating.end(), index) != creating.end() ||
        creating.size() >= MAX_CREATION_DEPTH) {
        return;
    }
    // The list works as a stack of the indices under way. While 0x2000 is built from type 0x0040
    // it holds both, so a type that leads back to 0x2000 is turned away by the check above.
    creating.push_back(index);
    try {
        createFromDevice(index, subIndex);
    } catch (std::exception const& e) {
        // The device described something the model refuses; nothing is created and the lookup fails.
        logger->warn("Object {} could not be created from the device: {}", odIndex.toString(), e.what());
    }
    // Reached after a caught exception as well; an index left behind would block its own creation
    // from then on and use up one level of depth.
    creating.pop_back();
}

// Relies on ensureObject for a valid link, the held mutex and the entry in the stack of creations,
// so it should be called from there only. A failed device read returns without creating anything.
void ObjectDictionaryCore::createFromDevice(uint16_t index, uint8_t subIndex) {
    auto& device = *deviceLink->accessor;
    auto const handle = deviceLink->deviceHandle;

    if (auto* entry = findEntry(index)) {
        // Only the structure word of an entry that is already known.
        if (subIndex != STRUCTURE_SUB_INDEX || entry->getSubEntry255() != nullptr) return;
        auto const word = device.readNumber(handle, OdIndex(index, STRUCTURE_SUB_INDEX));
        if (word.hasError()) return;
        auto subEntry = std::make_unique<ObjectSubEntryCore>(entry, "", STRUCTURE_SUB_INDEX,
                                                             ObjectEntryDataType::Unsigned32,
                                                             ObjectSdoAccessAttribute::ReadOnly,
                                                             ObjectPdoAccessAttribute::No);
        // The word is stored as decimal text, and the sub-entry is complete before the entry takes
        // ownership of it.
        subEntry->addDefaultValue("", std::to_string(word.getResult()));
        entry->setSubEntry255(std::move(subEntry));
        return;
    }

    // This read also serves as the test for existence: if the device gives no structure word, the
    // object is not created.
    auto const wordResult = device.readNumber(handle, OdIndex(index, STRUCTURE_SUB_INDEX));
    if (wordResult.hasError()) return;
    int64_t const word = wordResult.getResult();
    // The low byte is the object code, the next 16 bits are the type index, and higher bits are
    // dropped. A word of 0x2109 gives code 0x09 and type index 0x0021.
    auto const code = OdTypesHelper::uintToObjectCode(static_cast<unsigned int>(word & 0xFF));
    auto const typeIndex = static_cast<uint16_t>((word >> 8) & 0xFFFF);
    auto type = OdTypesHelper::uintToObjectEntryDataType(typeIndex);
    // A type index the helper does not know may be one the device defines itself, so its
    // definition is fetched first and only its kind, Simple or Complex, is taken over. Below
    // 0x1000 this is skipped: the definitions expected there are built without using the type.
    if (type == ObjectEntryDataType::Unknown && index >= 0x1000) {
        ensureObject(OdIndex(typeIndex, 0));
        if (auto const* definition = findEntry(typeIndex)) {
            if (definition->getObjectCode() == ObjectCode::Deftype) type = ObjectEntryDataType::Simple;
            if (definition->getObjectCode() == ObjectCode::Defstruct) type = ObjectEntryDataType::Complex;
        }
    }

    // Variables and records keep the word as read, while the other three kinds write their own.
    // Any other object code creates nothing, and the lookup then fails.
    switch (code) {
        case ObjectCode::Deftype: createDeftype(index); break;
        case ObjectCode::Defstruct: createDefstruct(index); break;
        case ObjectCode::Var: createVar(index, type, word); break;
        case ObjectCode::Array: createArray(index, type); break;
        case ObjectCode::Record: createRecord(index, type, typeIndex, word); break;
        default: break;
    }
}

void ObjectDictionaryCore::createDeftype(uint16_t index) {
    auto const defined = OdTypesHelper::uintToObjectEntryDataType(index);
    // An index without a type of its own takes the name of Simple; the entry and its sub-entry 0
    // share that name.
    auto const name = OdTypesHelper::objectEntryDataTypeToString(
        defined == ObjectEntryDataType::Unknown ? ObjectEntryDataType::Simple : defined);
    auto entry = std::make_unique<ObjectEntryCore>(this, index, name, false, ObjectEntryDataType::Unsigned32,
                                                   ObjectCode::Deftype, ObjectSaveable::NO);
    auto& subEntry0 = entry->addSubEntry(name, ObjectEntryDataType::Unsigned32, ObjectSdoAccessAttribute::ReadOnly,
                                         ObjectPdoAccessAttribute::TxRx);
    // Sub-index 0 of a type definition holds its length in bits. If the device does not give it,
    // the helper's length for the type stands in.
    auto const bits = deviceLink->accessor->readNumber(deviceLink->deviceHandle, OdIndex(index, 0));
    subEntry0.addDefaultValue("", bits.hasError()
                                      ? std::to_string(OdTypesHelper::objectEntryDataTypeBitLength(defined))
                                      : std::to_string(bits.getResult()));
    entry->setSubEntry255("", ObjectEntryDataType::Unsigned32, ObjectSdoAccessAttribute::ReadOnly,
                          ObjectPdoAccessAttribute::No)
        .addDefaultValue("", std::to_string(DEFTYPE_STRUCTURE_WORD));
    // Publishing comes last in each of the create methods. An early return or exception before it
    // destroys the unfinished entry and leaves the dictionary as it was.
    publishEntry(std::move(entry));
}

void ObjectDictionaryCore::createDefstruct(uint16_t index) {
    auto const layoutResult = deviceLink->accessor->readNumberArray(deviceLink->deviceHandle, index);
    if (layoutResult.hasError()) {
        logger->error("Error while reading defstruct");
        return;
    }
    logger->debug("Defstruct was read");
    // The checks run from left to right, so an empty array is refused before element 0 is touched.
    // {2, 7, 6} passes with n = 2 and three elements, {3, 7, 6} does not. The limit is 254 because
    // 255 is the structure word.
    auto const layout = layoutResult.getResult();
    // Element 0 is the highest sub-index n, elements 1 to n the members' data type numbers.
    if (layout.empty() || layout[0] < 0 || layout[0] > 254 || layout.size() != static_cast<size_t>(layout[0]) + 1) {
        logger->error("Invalid Defstruct layout");
        return;
    }
    auto const defined = OdTypesHelper::uintToObjectEntryDataType(index);
    auto const name = OdTypesHelper::objectEntryDataTypeToString(
        defined == ObjectEntryDataType::Unknown ? ObjectEntryDataType::Complex : defined);
    auto entry = std::make_unique<ObjectEntryCore>(this, index, name, false, ObjectEntryDataType::Unsigned16,
                                                   ObjectCode::Defstruct, ObjectSaveable::NO);
    logger->debug("createObjectEntry");
    auto& subEntry0 = entry->addSubEntry(HIGHEST_SUB_INDEX, ObjectEntryDataType::Unsigned8,
                                         ObjectSdoAccessAttribute::ReadOnly, ObjectPdoAccessAttribute::No);
    logger->debug("subEntry0.addDefaultValue: {}", layout[0]);
    subEntry0.addDefaultValue("", std::to_string(layout[0]));
    // addSubEntry takes no sub-index, so the order of the calls sets the position and must follow
    // the layout. The type numbers are kept as default values, where createRecord later reads
    // them.
    for (size_t i = 1; i < layout.size(); ++i) {
        auto& member = entry->addSubEntry("", ObjectEntryDataType::Unsigned16, ObjectSdoAccessAttribute::ReadOnly,
                                          ObjectPdoAccessAttribute::No);
        logger->debug("subEntry.addDefaultValue: {}", layout[i]);
        member.addDefaultValue("", std::to_string(layout[i]));
    }
    logger->debug("subEntry255");
    entry->setSubEntry255("", ObjectEntryDataType::Unsigned32, ObjectSdoAccessAttribute::ReadOnly,
                          ObjectPdoAccessAttribute::No)
        .addDefaultValue("", std::to_string(DEFSTRUCT_STRUCTURE_WORD));
    publishEntry(std::move(entry));
    logger->debug("Defstruct info updated");
}

void ObjectDictionaryCore::createVar(uint16_t index, ObjectEntryDataType type, int64_t word) {
    auto const number = static_cast<unsigned int>(type);
    // Only types numbered 1 to 15 become a variable; for the rest nothing is published.
    if (number < 1 || number > 15) return;
    auto entry = std::make_unique<ObjectEntryCore>(this, index, "", false, type, ObjectCode::Var,
                                                   ObjectSaveable::UNKNOWN_SAVEABLE_TYPE);
    // The structure word carries no access rights, so the value is entered as readable, writable
    // and mappable.
    entry->addSubEntry("", type, ObjectSdoAccessAttribute::ReadWrite, ObjectPdoAccessAttribute::TxRx);
    entry->setSubEntry255("", ObjectEntryDataType::Unsigned32, ObjectSdoAccessAttribute::ReadOnly,
                          ObjectPdoAccessAttribute::No)
        .addDefaultValue("", std::to_string(word));
    publishEntry(std::move(entry));
}

void ObjectDictionaryCore::createArray(uint16_t index, ObjectEntryDataType type) {
    auto& device = *deviceLink->accessor;
    auto const handle = deviceLink->deviceHandle;
    auto entry = std::make_unique<ObjectEntryCore>(this, index, "", false, type, ObjectCode::Array,
                                                   ObjectSaveable::UNKNOWN_SAVEABLE_TYPE);
    entry->addSubEntry(HIGHEST_SUB_INDEX, ObjectEntryDataType::Unsigned8, ObjectSdoAccessAttribute::ReadWrite,
                       ObjectPdoAccessAttribute::No);
    // These types have no numeric form, so their elements are probed as bytes and the others as
    // numbers.
    bool const asBytes = type == ObjectEntryDataType::VisibleString || type == ObjectEntryDataType::OctetString ||
                         type == ObjectEntryDataType::Domain;
    // The size is found by reading one element after another, up to 254 device reads with the
    // creation mutex held. If elements 1 and 2 answer, 3 reports "no data available" and 4 gives
    // another error, the array gets sub-entries 1 to 3.
    for (unsigned int subIndex = 1; subIndex <= 254; ++subIndex) {
        OdIndex const element(index, static_cast<uint8_t>(subIndex));
        auto const stops = [](Result const& probe) {
            return probe.hasError() && probe.getExErrorCode() != SDO_ABORT_NO_DATA_AVAILABLE;
        };
        if (asBytes ? stops(device.readBytes(handle, element)) : stops(device.readNumber(handle, element))) break;
        entry->addSubEntry("", type, ObjectSdoAccessAttribute::ReadWrite, ObjectPdoAccessAttribute::TxRx);
    }
    // The word is put together again from the resolved type, with object code 8 in the low byte. A
    // type numbered 7 gives 7 * 256 + 8 = 1800, or 0x0708.
    entry->setSubEntry255("", ObjectEntryDataType::Unsigned32, ObjectSdoAccessAttribute::ReadOnly,
                          ObjectPdoAccessAttribute::No)
        .addDefaultValue("", std::to_string(static_cast<int64_t>(type) * 256 + 8));
    publishEntry(std::move(entry));
}

void ObjectDictionaryCore::createRecord(uint16_t index, ObjectEntryDataType type, uint16_t typeIndex, int64_t word) {
    // Returns at once if the definition is already known. The members' types come from it alone,
    // so without a Defstruct there is no record.
    ensureObject(OdIndex(typeIndex, 0));
    auto* layout = findEntry(typeIndex);
    if (layout == nullptr || layout->getObjectCode() != ObjectCode::Defstruct) return;
    auto entry = std::make_unique<ObjectEntryCore>(this, index, layout->getName(), false, type, ObjectCode::Record,
                                                   ObjectSaveable::UNKNOWN_SAVEABLE_TYPE);
    entry->addSubEntry(HIGHEST_SUB_INDEX, ObjectEntryDataType::Unsigned8, ObjectSdoAccessAttribute::ReadOnly,
                       ObjectPdoAccessAttribute::No)
        .addDefaultValue("", defaultText(layout->getSubEntry(0)));
    // Each member of the definition yields one record member at the same sub-index. Defaults of 7
    // and 6 at sub-indices 1 and 2 give the record members of type 7 and type 6 there.
    unsigned int const highest = layout->getMaxSubIndex();
    for (unsigned int i = 1; i <= highest; ++i) {
        auto& member = layout->getSubEntry(static_cast<uint8_t>(i));
        logger->debug("Defstruct element default value is: {}", defaultText(member));
        auto const number = member.getDefaultValueAsNumeric("");
        // An unreadable type number is looked up as 0 instead of being skipped, because leaving a
        // member out would shift all later ones to a lower sub-index.
        auto const memberType = OdTypesHelper::uintToObjectEntryDataType(
            number.hasError() ? 0 : static_cast<uint16_t>(number.getResult() & 0xFFFF));
        entry->addSubEntry("", memberType, ObjectSdoAccessAttribute::ReadWrite, ObjectPdoAccessAttribute::TxRx);
        logger->debug("Add subEntry of type: {}", OdTypesHelper::objectEntryDataTypeToString(memberType));
    }
    entry->setSubEntry255("", ObjectEntryDataType::Unsigned32, ObjectSdoAccessAttribute::ReadOnly,
                          ObjectPdoAccessAttribute::No)
        .addDefaultValue("", std::to_string(word));
    publishEntry(std::move(entry));
}

}  // namespace crv
