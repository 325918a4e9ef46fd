// The public dictionary classes: their own bodies answer as the invalid dictionary, entry and sub-entry.
// Also the three dictionary results and the references that keep a dictionary alive.
#include "core/od/object_dictionary.hpp"

#include "core/od/object_dictionary_core.hpp"

namespace crv {

namespace {

// The first text goes with failed lookups in a dictionary, the second with reads and writes on the
// invalid sub-entry. Both are sent with ODDoesNotExist, so only the text tells the two cases
// apart.
char const* const OBJECT_DOES_NOT_EXIST = "Object doesn't exist";
char const* const INVALID_OBJECT = "Invalid object";
char const* const NO_DEFAULT_VALUE = "No default value";

// The pointer is non-null although its use_count() is 0, and a weak_ptr made from it is expired
// from the start. The caller must therefore see to it that the object outlives every copy.
template <class T>
std::shared_ptr<T> unowned(T& object) {
    // Aliasing a null owner: a reference that keeps nothing alive and frees nothing.
    return std::shared_ptr<T>(std::shared_ptr<void>(), &object);
}

}  // namespace

// --- ObjectDictionary: the invalid dictionary ---

ObjectDictionary::~ObjectDictionary() = default;

ObjectDictionary& ObjectDictionary::invalid() {
    // Never destroyed: results may refer to it during static destruction.
    static ObjectDictionary* const instance = new ObjectDictionary();
    // The class has no data members, so threads can share this one object without a lock.
    return *instance;
}

// ObjectDictionaryCore falls back to this body when its file name is empty, so a change here also
// alters what a real dictionary answers.
ResultString ObjectDictionary::getXmlFileName() const {
    return ResultString(CrvErrorCode::ResourceNotFound, "File name not present.");
}

// Also the answer of an ObjectDictionaryCore that has no device link.
ResultDeviceHandle ObjectDictionary::getDeviceHandle() const {
    return ResultDeviceHandle(CrvErrorCode::GeneralError, "Dictionary is not assigned");
}

// The error constructor points the result at the invalid sub-entry, so getResult() still gives a
// usable reference after this failure. ObjectDictionaryCore::getObject ends here when its own
// lookup finds nothing.
ResultObjectSubEntry ObjectDictionary::getObject(OdIndex) {
    return ResultObjectSubEntry(CrvErrorCode::ODDoesNotExist, OBJECT_DOES_NOT_EXIST);
}

ResultObjectEntry ObjectDictionary::getObjectEntry(uint16_t) {
    return ResultObjectEntry(CrvErrorCode::ODDoesNotExist, OBJECT_DOES_NOT_EXIST);
}

ResultInt ObjectDictionary::readNumber(OdIndex) {
    return ResultInt(CrvErrorCode::ODDoesNotExist, OBJECT_DOES_NOT_EXIST);
}

ResultString ObjectDictionary::readString(OdIndex) {
    return ResultString(CrvErrorCode::ODDoesNotExist, OBJECT_DOES_NOT_EXIST);
}

ResultArrayByte ObjectDictionary::readBytes(OdIndex) {
    return ResultArrayByte(CrvErrorCode::ODDoesNotExist, OBJECT_DOES_NOT_EXIST);
}

ResultVoid ObjectDictionary::writeNumber(OdIndex, int64_t) {
    return ResultVoid(CrvErrorCode::ODDoesNotExist, OBJECT_DOES_NOT_EXIST);
}

ResultVoid ObjectDictionary::writeBytes(OdIndex, std::vector<uint8_t> const&) {
    return ResultVoid(CrvErrorCode::ODDoesNotExist, OBJECT_DOES_NOT_EXIST);
}

ResultArrayInt ObjectDictionary::readNumberArray(uint16_t) {
    return ResultArrayInt(CrvErrorCode::ODDoesNotExist, OBJECT_DOES_NOT_EXIST);
}

// --- ObjectEntry: the invalid entry ---

ObjectEntry::~ObjectEntry() = default;

ObjectEntry& ObjectEntry::invalid() {
    // Initialisation of a function-local static is thread-safe, so simultaneous first calls still
    // create a single entry. It is never deleted, which keeps the ownerless references in failed
    // results valid.
    static ObjectEntry* const instance = new ObjectEntry();
    return *instance;
}

std::string ObjectEntry::getName() const { return {}; }
bool ObjectEntry::getPrivate() const { return true; }
uint16_t ObjectEntry::getIndex() const { return 0; }
ObjectEntryDataType ObjectEntry::getDataType() const { return ObjectEntryDataType::Invalid; }
// Null marks the invalid entry: the ObjectEntryCore constructor throws for this code. The index 0
// and the empty name are weaker signs, because that constructor accepts both.
ObjectCode ObjectEntry::getObjectCode() const { return ObjectCode::Null; }
ObjectSaveable ObjectEntry::getObjectSaveable() const { return ObjectSaveable::UNKNOWN_SAVEABLE_TYPE; }
// An entry with exactly one sub-entry also answers 0 (1 - 1), so this value alone does not reveal
// the invalid entry.
uint8_t ObjectEntry::getMaxSubIndex() const { return 0; }
// Returning the invalid sub-entry keeps chained calls working: getSubEntry(3).readNumber() on this
// entry ends in an error result, not in a null access.
ObjectSubEntry& ObjectEntry::getSubEntry(uint8_t) { return ObjectSubEntry::invalid(); }

// --- ObjectSubEntry: the invalid sub-entry ---

ObjectSubEntry::~ObjectSubEntry() = default;

ObjectSubEntry& ObjectSubEntry::invalid() {
    static ObjectSubEntry* const instance = new ObjectSubEntry();
    return *instance;
}

std::string ObjectSubEntry::getName() const { return {}; }
uint8_t ObjectSubEntry::getSubIndex() const { return 0; }
ObjectEntryDataType ObjectSubEntry::getDataType() const { return ObjectEntryDataType::Invalid; }
ObjectSdoAccessAttribute ObjectSubEntry::getSdoAccess() const { return ObjectSdoAccessAttribute::NoAccess; }
ObjectPdoAccessAttribute ObjectSubEntry::getPdoAccess() const { return ObjectPdoAccessAttribute::No; }
unsigned int ObjectSubEntry::getBitLength() const { return 0; }

// The variant is ignored. A real sub-entry gives the same code and text when it has no default for
// the variant, so this answer does not identify the invalid sub-entry.
ResultInt ObjectSubEntry::getDefaultValueAsNumeric(std::string const&) const {
    return ResultInt(CrvErrorCode::InvalidArguments, NO_DEFAULT_VALUE);
}

ResultString ObjectSubEntry::getDefaultValueAsString(std::string const&) const {
    return ResultString(CrvErrorCode::InvalidArguments, NO_DEFAULT_VALUE);
}

std::map<std::string, std::string> ObjectSubEntry::getDefaultValues() const { return {}; }

ResultInt ObjectSubEntry::readNumber() const { return ResultInt(CrvErrorCode::ODDoesNotExist, INVALID_OBJECT); }
ResultString ObjectSubEntry::readString() const {
    return ResultString(CrvErrorCode::ODDoesNotExist, INVALID_OBJECT);
}
ResultArrayByte ObjectSubEntry::readBytes() const {
    return ResultArrayByte(CrvErrorCode::ODDoesNotExist, INVALID_OBJECT);
}
ResultVoid ObjectSubEntry::writeNumber(int64_t) const {
    return ResultVoid(CrvErrorCode::ODDoesNotExist, INVALID_OBJECT);
}
ResultVoid ObjectSubEntry::writeBytes(std::vector<uint8_t> const&) const {
    return ResultVoid(CrvErrorCode::ODDoesNotExist, INVALID_OBJECT);
}

// --- references that keep the owning dictionary alive ---

std::shared_ptr<ObjectDictionary> shareObjectDictionary(ObjectDictionary& dictionary) {
    // The cast separates dictionaries that hold entries from the plain base object, which is what
    // invalid() returns and which has no owner to share.
    if (auto* core = dynamic_cast<ObjectDictionaryCore*>(&dictionary)) {
        // lock() yields null when no shared_ptr manages the dictionary, for instance one on the
        // stack, where shared_from_this() would throw. Such a dictionary falls through to the
        // ownerless reference and must be kept alive by the caller.
        if (auto owner = core->weak_from_this().lock()) return owner;
    }
    return unowned(dictionary);
}

std::shared_ptr<ObjectEntry> shareObjectEntry(ObjectEntry& entry) {
    if (auto* core = dynamic_cast<ObjectEntryCore*>(&entry)) {
        // The owner pointer is followed without a null check, so an entry handed in here must
        // belong to a dictionary.
        if (auto owner = core->getOwnerDictionary()->weak_from_this().lock()) {
            // The aliasing constructor points at the entry but counts the dictionary. Entries are
            // freed only by the dictionary's destructor, so one such reference keeps the whole
            // dictionary, and with it the entry, alive.
            return std::shared_ptr<ObjectEntry>(std::move(owner), &entry);
        }
    }
    return unowned(entry);
}

std::shared_ptr<ObjectSubEntry> shareObjectSubEntry(ObjectSubEntry& subEntry) {
    if (auto* core = dynamic_cast<ObjectSubEntryCore*>(&subEntry)) {
        // Ownership is found by walking up from sub-entry to entry to dictionary, and both links
        // must be set. The count taken is again that of the dictionary, as neither the entry nor
        // the sub-entry has one of its own.
        if (auto owner = core->getOwnerEntry()->getOwnerDictionary()->weak_from_this().lock()) {
            return std::shared_ptr<ObjectSubEntry>(std::move(owner), &subEntry);
        }
    }
    return unowned(subEntry);
}

// --- ResultObjectDictionary ---

ResultObjectDictionary::ResultObjectDictionary(ObjectDictionary& dictionary)
    : result(shareObjectDictionary(dictionary)) {}
// A null pointer is replaced by the invalid dictionary, so getResult() can dereference without a
// check. The Result base is default-constructed in both cases, so the status does not show that a
// replacement took place.
ResultObjectDictionary::ResultObjectDictionary(std::shared_ptr<ObjectDictionary> dictionary)
    : result(dictionary ? std::move(dictionary) : unowned(ObjectDictionary::invalid())) {}
ResultObjectDictionary::ResultObjectDictionary(std::string const& errorText)
    : Result(errorText), result(unowned(ObjectDictionary::invalid())) {}
// The extended error code is set to 0 here; the next constructor takes one from the caller.
ResultObjectDictionary::ResultObjectDictionary(CrvErrorCode const& errorCode, std::string const& errorText)
    : Result(errorCode, 0, errorText), result(unowned(ObjectDictionary::invalid())) {}
ResultObjectDictionary::ResultObjectDictionary(CrvErrorCode const& errorCode, uint32_t exErrorCode,
                                               std::string const& errorText)
    : Result(errorCode, exErrorCode, errorText), result(unowned(ObjectDictionary::invalid())) {}
// Carries the status of a result of another kind over to this type. No dictionary can be taken
// from a plain Result, so the reference is the invalid one whatever the status says.
ResultObjectDictionary::ResultObjectDictionary(Result const& other)
    : Result(other), result(unowned(ObjectDictionary::invalid())) {}
// Copies share the reference, so a dictionary with a shared owner lives until the last copy is
// gone.
ResultObjectDictionary::ResultObjectDictionary(ResultObjectDictionary const& other) = default;
ResultObjectDictionary& ResultObjectDictionary::operator=(ResultObjectDictionary const& other) = default;
ResultObjectDictionary::~ResultObjectDictionary() = default;
// The reference does not prolong any lifetime. Keep the result, or another owner of the
// dictionary, for as long as the reference is used.
ObjectDictionary& ResultObjectDictionary::getResult() const { return *result; }

// --- ResultObjectEntry ---

ResultObjectEntry::ResultObjectEntry(ObjectEntry& entry) : result(shareObjectEntry(entry)) {}
ResultObjectEntry::ResultObjectEntry(std::string const& errorText)
    : Result(errorText), result(unowned(ObjectEntry::invalid())) {}
ResultObjectEntry::ResultObjectEntry(CrvErrorCode const& errorCode, std::string const& errorText)
    : Result(errorCode, 0, errorText), result(unowned(ObjectEntry::invalid())) {}
ResultObjectEntry::ResultObjectEntry(CrvErrorCode const& errorCode, uint32_t exErrorCode, std::string const& errorText)
    : Result(errorCode, exErrorCode, errorText), result(unowned(ObjectEntry::invalid())) {}
// Used to pass on a failure from another kind of result; the entry is the invalid one even if that
// result was a success.
ResultObjectEntry::ResultObjectEntry(Result const& other) : Result(other), result(unowned(ObjectEntry::invalid())) {}
ResultObjectEntry::ResultObjectEntry(ResultObjectEntry const& other) = default;
ResultObjectEntry& ResultObjectEntry::operator=(ResultObjectEntry const& other) = default;
ResultObjectEntry::~ResultObjectEntry() = default;
// Never a null dereference: each constructor sets the pointer to the given entry or to the invalid
// one.
ObjectEntry& ResultObjectEntry::getResult() const { return *result; }

// --- ResultObjectSubEntry ---

ResultObjectSubEntry::ResultObjectSubEntry(ObjectSubEntry& subEntry) : result(shareObjectSubEntry(subEntry)) {}
ResultObjectSubEntry::ResultObjectSubEntry(std::string const& errorText)
    : Result(errorText), result(unowned(ObjectSubEntry::invalid())) {}
ResultObjectSubEntry::ResultObjectSubEntry(CrvErrorCode const& errorCode, std::string const& errorText)
    : Result(errorCode, 0, errorText), result(unowned(ObjectSubEntry::invalid())) {}
ResultObjectSubEntry::ResultObjectSubEntry(CrvErrorCode const& errorCode, uint32_t exErrorCode,
                                           std::string const& errorText)
    : Result(errorCode, exErrorCode, errorText), result(unowned(ObjectSubEntry::invalid())) {}
// As with the other two results, only the status is taken over and the sub-entry is the invalid
// one.
ResultObjectSubEntry::ResultObjectSubEntry(Result const& other)
    : Result(other), result(unowned(ObjectSubEntry::invalid())) {}
ResultObjectSubEntry::ResultObjectSubEntry(ResultObjectSubEntry const& other) = default;
ResultObjectSubEntry& ResultObjectSubEntry::operator=(ResultObjectSubEntry const& other) = default;
ResultObjectSubEntry::~ResultObjectSubEntry() = default;
// For a sub-entry of a shared dictionary, this result alone is enough to keep the reference valid,
// because it counts the dictionary.
ObjectSubEntry& ResultObjectSubEntry::getResult() const { return *result; }

}  // namespace crv
