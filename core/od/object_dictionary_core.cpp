// The dictionary model: dictionaries, entries and sub-entries, their lookups, copies and default values.
// Device access and the on-demand creation of entries are in device_dictionary.cpp.
#include "core/od/object_dictionary_core.hpp"

#include <cerrno>
#include <cstdlib>

#include "common/exceptions.hpp"
#include "common/logger.hpp"

namespace crv {

// --- ObjectSubEntryCore ---

ObjectSubEntryCore::ObjectSubEntryCore(ObjectEntryCore* owner, std::string name, uint8_t subIndex,
                                       ObjectEntryDataType dataType, ObjectSdoAccessAttribute sdoAccess,
                                       ObjectPdoAccessAttribute pdoAccess)
    : owner(owner),
      name(std::move(name)),
      subIndex(subIndex),
      dataType(dataType),
      sdoAccess(sdoAccess),
      pdoAccess(pdoAccess) {}

// Only the owner differs from the source. The default values are copied as a map of their own, so
// later additions to one sub-entry do not show in the other.
ObjectSubEntryCore::ObjectSubEntryCore(ObjectSubEntryCore const& source, ObjectEntryCore* owner)
    : owner(owner),
      name(source.name),
      subIndex(source.subIndex),
      dataType(source.dataType),
      sdoAccess(source.sdoAccess),
      pdoAccess(source.pdoAccess),
      defaultValues(source.defaultValues) {}

ObjectSubEntryCore::~ObjectSubEntryCore() = default;

std::string ObjectSubEntryCore::getName() const { return name; }
uint8_t ObjectSubEntryCore::getSubIndex() const { return subIndex; }
ObjectEntryDataType ObjectSubEntryCore::getDataType() const { return dataType; }
ObjectSdoAccessAttribute ObjectSubEntryCore::getSdoAccess() const { return sdoAccess; }
ObjectPdoAccessAttribute ObjectSubEntryCore::getPdoAccess() const { return pdoAccess; }

unsigned int ObjectSubEntryCore::getBitLength() const {
    return OdTypesHelper::objectEntryDataTypeBitLength(dataType);
}

ResultInt ObjectSubEntryCore::getDefaultValueAsNumeric(std::string const& variant) const {
    // Tested before the lookup, so a type with bit length 0 gives a type mismatch even when a
    // default value is stored for the variant.
    if (getBitLength() == 0) return ResultInt(CrvErrorCode::ODTypeMismatch, "Type mismatch");
    auto const found = defaultValues.find(variant);
    if (found == defaultValues.end()) return ResultInt(CrvErrorCode::InvalidArguments, "No default value");
    // As strtoll with base 0: white space, a sign, then decimal, 0x-hexadecimal or 0-octal digits; the
    // text after the digits is ignored.
    char const* const text = found->second.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE would
    // make a good value look out of range.
    errno = 0;
    // For example, "0x10" gives 16, "010" gives 8 and "12abc" gives 12.
    long long const value = std::strtoll(text, &end, 0);
    // strtoll leaves end at the start when it finds no digits, as in "abc"; without this test such
    // a text would pass as the value 0.
    if (end == text) return ResultInt(CrvErrorCode::GeneralError, "invalid stoll argument");
    // On overflow strtoll returns the nearest limit, which is discarded here. The range is that of
    // a signed 64-bit number, so "0xFFFFFFFFFFFFFFFF" is refused.
    if (errno == ERANGE) return ResultInt(CrvErrorCode::GeneralError, "stoll argument out of range");
    return ResultInt(static_cast<int64_t>(value));
}

// Unlike the numeric form, this has no type check and returns the stored text unparsed.
ResultString ObjectSubEntryCore::getDefaultValueAsString(std::string const& variant) const {
    auto const found = defaultValues.find(variant);
    if (found == defaultValues.end()) return ResultString(CrvErrorCode::InvalidArguments, "No default value");
    return ResultString(found->second, false);
}

std::map<std::string, std::string> ObjectSubEntryCore::getDefaultValues() const { return defaultValues; }

void ObjectSubEntryCore::addDefaultValue(std::string const& variant, std::string const& value) {
    defaultValues.emplace(variant, value);  // keeps a value already stored for the variant
}

// --- ObjectEntryCore ---

ObjectEntryCore::ObjectEntryCore(ObjectDictionaryCore* owner, uint16_t index, std::string name, bool isPrivate,
                                 ObjectEntryDataType dataType, ObjectCode objectCode, ObjectSaveable saveable)
    : owner(owner),
      name(std::move(name)),
      isPrivate(isPrivate),
      index(index),
      dataType(dataType),
      objectCode(objectCode),
      saveable(saveable) {
    // Null is the code with which the invalid entry answers. Throwing from the constructor means
    // that createObjectEntry never reaches publishEntry, so the slot stays empty.
    if (objectCode == ObjectCode::Null) throw InvalidArgumentException("Invalid object code");
}

ObjectEntryCore::ObjectEntryCore(ObjectEntryCore const& source, ObjectDictionaryCore* owner)
    : owner(owner),
      name(source.name),
      isPrivate(source.isPrivate),
      index(source.index),
      dataType(source.dataType),
      objectCode(source.objectCode),
      saveable(source.saveable) {
    subEntries.reserve(source.subEntries.size());
    // Each copy gets the new entry as its owner. Keeping the order matters because getSubEntry
    // uses the sub-index as the position in the vector.
    for (auto const& subEntry : source.subEntries) subEntries.emplace_back(subEntry, this);
    // Only the sub-entry 255 published at this moment is copied; replaced ones that the source
    // still stores are left behind.
    if (auto const* sub255 = source.getSubEntry255()) {
        setSubEntry255(std::make_unique<ObjectSubEntryCore>(*sub255, this));
    }
}

ObjectEntryCore::~ObjectEntryCore() = default;

std::string ObjectEntryCore::getName() const { return name; }
bool ObjectEntryCore::getPrivate() const { return isPrivate; }
uint16_t ObjectEntryCore::getIndex() const { return index; }
ObjectEntryDataType ObjectEntryCore::getDataType() const { return dataType; }
ObjectCode ObjectEntryCore::getObjectCode() const { return objectCode; }
ObjectSaveable ObjectEntryCore::getObjectSaveable() const { return saveable; }
// With four sub-entries this is 3. With none, 0 - 1 wraps to 255, a value no filled entry can
// give, as addSubEntry stops at 255 sub-entries (254 here).
uint8_t ObjectEntryCore::getMaxSubIndex() const { return static_cast<uint8_t>(subEntries.size() - 1); }
ObjectDictionaryCore* ObjectEntryCore::getOwnerDictionary() { return owner; }

ObjectSubEntry& ObjectEntryCore::getSubEntry(uint8_t subIndex) {
    // The vector holds at most positions 0 to 254, so sub-index 0xFF always passes on to the
    // separate pointer below.
    if (subIndex < subEntries.size()) return subEntries[subIndex];
    if (subIndex == 0xFF) {
        if (auto* sub255 = getSubEntry255()) return *sub255;
    }
    return ObjectSubEntry::invalid();
}

ObjectSubEntryCore& ObjectEntryCore::addSubEntry(std::string name, ObjectEntryDataType dataType,
                                                 ObjectSdoAccessAttribute sdoAccess,
                                                 ObjectPdoAccessAttribute pdoAccess) {
    // The limit leaves sub-indices 0 to 254 for the vector and 0xFF for setSubEntry255. It also
    // ensures that the cast below loses nothing.
    if (subEntries.size() >= 255) throw InvalidArgumentException("Entry already have maximum sub entries");
    if (!subEntries.empty() && (objectCode == ObjectCode::Deftype || objectCode == ObjectCode::Var)) {
        throw InvalidArgumentException("Entry can't have more than one sub entry");
    }
    auto const subIndex = static_cast<uint8_t>(subEntries.size());
    // Growing the vector can move the sub-entries to new memory, so a reference returned earlier
    // may be invalid after the next call. Finish with one sub-entry before adding another.
    return subEntries.emplace_back(this, std::move(name), subIndex, dataType, sdoAccess, pdoAccess);
}

ObjectSubEntryCore& ObjectEntryCore::setSubEntry255(std::string name, ObjectEntryDataType dataType,
                                                    ObjectSdoAccessAttribute sdoAccess,
                                                    ObjectPdoAccessAttribute pdoAccess) {
    return setSubEntry255(
        std::make_unique<ObjectSubEntryCore>(this, std::move(name), 0xFF, dataType, sdoAccess, pdoAccess));
}

ObjectSubEntryCore& ObjectEntryCore::setSubEntry255(std::unique_ptr<ObjectSubEntryCore> subEntry) {
    auto* const published = subEntry.get();
    // Stored before it is published, so readers never see a pointer without an owner, even if
    // push_back throws. The vector itself has no lock, so calls for the same entry must not run at
    // the same time.
    subEntry255Store.push_back(std::move(subEntry));
    // The release store pairs with the acquire load in getSubEntry255(): a thread that sees the
    // pointer also sees the finished sub-entry.
    subEntry255.store(published, std::memory_order_release);
    return *published;
}

// --- ObjectDictionaryCore ---

ObjectDictionaryCore::ObjectDictionaryCore() : logger(cvlog::Logger::getLogger(cvlog::CORVANE_CORE)) {}

ObjectDictionaryCore::ObjectDictionaryCore(DeviceLink const& deviceLink) : ObjectDictionaryCore() {
    this->deviceLink = deviceLink;
}

ObjectDictionaryCore::ObjectDictionaryCore(DeviceLink const& deviceLink, ObjectDictionaryCore const& source)
    : ObjectDictionaryCore(deviceLink) {
    // The delegated constructor has completed by now, so if copying throws, the destructor runs
    // and frees the entries copied so far.
    copyEntries(source);
}

// The copy has the same device link but its own entries, mutex and list of running creations. It
// does not share ownership with the source.
ObjectDictionaryCore::ObjectDictionaryCore(ObjectDictionaryCore const& source) : ObjectDictionaryCore() {
    deviceLink = source.deviceLink;
    copyEntries(source);
}

ObjectDictionaryCore::~ObjectDictionaryCore() {
    for (auto& pageSlot : pages) {
        // Relaxed loads suffice because no other thread may still use a dictionary that is being
        // destroyed.
        auto* page = pageSlot.load(std::memory_order_relaxed);
        if (page == nullptr) continue;
        // The slots are raw pointers, so the entries must be deleted before their page; deleting
        // an empty slot does nothing.
        for (auto& slot : page->slots) delete slot.load(std::memory_order_relaxed);
        delete page;
    }
}

void ObjectDictionaryCore::copyEntries(ObjectDictionaryCore const& source) {
    // Entries are complete once published, so a copy may be taken while the source still grows.
    for (size_t i = 0; i < SLOT_COUNT; ++i) {
        // The counter is wider than the index on purpose of range: a 16-bit counter would wrap
        // from 65,535 to 0 and never reach SLOT_COUNT.
        if (auto const* entry = source.findEntry(static_cast<uint16_t>(i))) {
            publishEntry(std::make_unique<ObjectEntryCore>(*entry, this));
        }
    }
    // A plain string without synchronisation: the source's file name must not be changed while the
    // copy is made.
    xmlFileName = source.xmlFileName;
}

ResultString ObjectDictionaryCore::getXmlFileName() const {
    if (xmlFileName.empty()) return ObjectDictionary::getXmlFileName();
    return ResultString(xmlFileName, false);
}

ResultDeviceHandle ObjectDictionaryCore::getDeviceHandle() const {
    if (!deviceLink) return ObjectDictionary::getDeviceHandle();
    return ResultDeviceHandle(deviceLink->deviceHandle);
}

ResultObjectSubEntry ObjectDictionaryCore::getObject(OdIndex odIndex) {
    // Must come before the lookup, since it may create the entry from the device. A lookup can
    // therefore make the dictionary grow.
    ensureObject(odIndex);
    if (auto* entry = findEntry(odIndex.getIndex())) {
        auto const subIndex = odIndex.getSubIndex();
        if (subIndex != 0xFF) {
            // Without the count check, getSubEntry would hand back the invalid sub-entry for a
            // missing sub-index, and it would be wrapped as if it had been found.
            if (subIndex < entry->getSubEntryCount()) return ResultObjectSubEntry(entry->getSubEntry(subIndex));
        } else if (auto* sub255 = entry->getSubEntry255();
                   sub255 != nullptr && sub255->getDataType() != ObjectEntryDataType::Invalid) {
            // A sub-entry 255 of type Invalid counts as missing here, although
            // ObjectEntryCore::getSubEntry(0xFF) does return it.
            return ResultObjectSubEntry(*sub255);
        }
    }
    return ObjectDictionary::getObject(odIndex);
}

ResultObjectEntry ObjectDictionaryCore::getObjectEntry(uint16_t index) {
    ensureObject(OdIndex(index, 0));
    if (auto* entry = findEntry(index)) return ResultObjectEntry(*entry);
    return ObjectDictionary::getObjectEntry(index);
}

ResultArrayInt ObjectDictionaryCore::readNumberArray(uint16_t index) {
    return ObjectDictionary::readNumberArray(index);
}

std::optional<DeviceLink> const& ObjectDictionaryCore::getDeviceLink() const { return deviceLink; }

ObjectEntryCore& ObjectDictionaryCore::createObjectEntry(uint16_t index, std::string const& name, bool isPrivate,
                                                         ObjectEntryDataType dataType, ObjectCode objectCode,
                                                         ObjectSaveable saveable) {
    // As nobody else sees the dictionary yet, a slot found empty here is still empty at
    // publishEntry, which is why its result need not be checked.
    if (findEntry(index) != nullptr) throw InvalidArgumentException("Object Entry already exist");
    auto entry = std::make_unique<ObjectEntryCore>(this, index, name, isPrivate, dataType, objectCode, saveable);
    // Taken before the move, which leaves the unique_ptr empty.
    auto* const created = entry.get();
    publishEntry(std::move(entry));
    return *created;
}

bool ObjectDictionaryCore::publishEntry(std::unique_ptr<ObjectEntryCore> entry) {
    // The high byte of the index selects the page and the low byte the slot: 0x1234 goes to page
    // 0x12, slot 0x34. findEntry splits it the same way.
    auto& pageSlot = pages[entry->getIndex() >> 8];
    auto* page = pageSlot.load(std::memory_order_acquire);
    if (page == nullptr) {
        auto fresh = std::make_unique<SlotPage>();
        // When the exchange fails it writes the winning page into page, and the unused one is
        // freed with its unique_ptr.
        if (pageSlot.compare_exchange_strong(page, fresh.get(), std::memory_order_acq_rel)) {
            page = fresh.release();
        }  // else another thread's page arrived first and is in page now
    }
    ObjectEntryCore* expected = nullptr;
    // Succeeds only on an empty slot, so the first entry for an index stays. The release half
    // makes its contents visible to the acquire load in findEntry.
    if (!page->slots[entry->getIndex() & 0xFF].compare_exchange_strong(expected, entry.get(),
                                                                       std::memory_order_acq_rel)) {
        return false;
    }
    entry.release();  // the slot owns it now
    return true;
}

void ObjectDictionaryCore::setXmlFileName(std::string const& fileName) { xmlFileName = fileName; }

size_t ObjectDictionaryCore::getEntryCount() const {
    size_t count = 0;
    // Each filled slot adds 1. If entries are being created meanwhile, the sum may miss those
    // published in slots already passed.
    for (size_t i = 0; i < SLOT_COUNT; ++i) count += findEntry(static_cast<uint16_t>(i)) != nullptr;
    return count;
}

}  // namespace crv
