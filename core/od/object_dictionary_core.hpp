#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/od/object_dictionary.hpp"
#include "core/od/od_device_access.hpp"

namespace spdlog {
class logger;
}

namespace crv {

class ObjectDictionaryCore;
class ObjectEntryCore;

class IObjectDictionaryCore : public ObjectDictionary {
public:
    ~IObjectDictionaryCore() override = default;
    // The device link; empty for a dictionary that belongs to no device.
    virtual std::optional<DeviceLink> const& getDeviceLink() const = 0;
};

class IObjectEntryCore : public ObjectEntry {
public:
    ~IObjectEntryCore() override = default;
    virtual ObjectDictionaryCore* getOwnerDictionary() = 0;
};

class ObjectSubEntryCore final : public ObjectSubEntry {
public:
    ObjectSubEntryCore(ObjectEntryCore* owner, std::string name, uint8_t subIndex, ObjectEntryDataType dataType,
                       ObjectSdoAccessAttribute sdoAccess, ObjectPdoAccessAttribute pdoAccess);
    // Copy of another sub-entry for a new owner (dictionary copies).
    ObjectSubEntryCore(ObjectSubEntryCore const& source, ObjectEntryCore* owner);
    ~ObjectSubEntryCore() override;

    std::string getName() const override;
    uint8_t getSubIndex() const override;
    ObjectEntryDataType getDataType() const override;
    ObjectSdoAccessAttribute getSdoAccess() const override;
    ObjectPdoAccessAttribute getPdoAccess() const override;
    unsigned int getBitLength() const override;
    ResultInt getDefaultValueAsNumeric(std::string const& variant) const override;
    ResultString getDefaultValueAsString(std::string const& variant) const override;
    std::map<std::string, std::string> getDefaultValues() const override;
    ResultInt readNumber() const override;
    ResultString readString() const override;
    ResultArrayByte readBytes() const override;
    ResultVoid writeNumber(int64_t value) const override;
    ResultVoid writeBytes(std::vector<uint8_t> const& data) const override;

    // Keeps the first value given for a variant.
    void addDefaultValue(std::string const& variant, std::string const& value);
    ObjectEntryCore* getOwnerEntry() const { return owner; }

private:
    // The device link of the owning dictionary, or null with the failure to answer.
    DeviceLink const* deviceLink() const;
    OdIndex odIndex() const;

    ObjectEntryCore* owner;
    std::string name;
    uint8_t subIndex;
    ObjectEntryDataType dataType;
    ObjectSdoAccessAttribute sdoAccess;
    ObjectPdoAccessAttribute pdoAccess;
    std::map<std::string, std::string> defaultValues;
};

class ObjectEntryCore final : public IObjectEntryCore {
public:
    // Throws InvalidArgumentException "Invalid object code" for the object code Null.
    ObjectEntryCore(ObjectDictionaryCore* owner, uint16_t index, std::string name, bool isPrivate,
                    ObjectEntryDataType dataType, ObjectCode objectCode, ObjectSaveable saveable);
    // Copy of another entry, with its sub-entries, for a new owner (dictionary copies).
    ObjectEntryCore(ObjectEntryCore const& source, ObjectDictionaryCore* owner);
    ObjectEntryCore(ObjectEntryCore const&) = delete;
    ObjectEntryCore& operator=(ObjectEntryCore const&) = delete;
    ~ObjectEntryCore() override;

    std::string getName() const override;
    bool getPrivate() const override;
    uint16_t getIndex() const override;
    ObjectEntryDataType getDataType() const override;
    ObjectCode getObjectCode() const override;
    ObjectSaveable getObjectSaveable() const override;
    uint8_t getMaxSubIndex() const override;
    ObjectSubEntry& getSubEntry(uint8_t subIndex) override;
    ObjectDictionaryCore* getOwnerDictionary() override;

    // Building. Sub-entries are appended only while the entry is built, before anyone else can see it.
    ObjectSubEntryCore& addSubEntry(std::string name, ObjectEntryDataType dataType,
                                    ObjectSdoAccessAttribute sdoAccess, ObjectPdoAccessAttribute pdoAccess);
    ObjectSubEntryCore& setSubEntry255(std::string name, ObjectEntryDataType dataType,
                                       ObjectSdoAccessAttribute sdoAccess, ObjectPdoAccessAttribute pdoAccess);

    size_t getSubEntryCount() const { return subEntries.size(); }
    ObjectSubEntryCore* getSubEntry255() const { return subEntry255.load(std::memory_order_acquire); }
    // Publishes a complete sub-entry 255. A replaced one stays alive with the entry: someone may hold it.
    ObjectSubEntryCore& setSubEntry255(std::unique_ptr<ObjectSubEntryCore> subEntry);

private:
    ObjectDictionaryCore* owner;
    std::string name;
    bool isPrivate;
    uint16_t index;
    ObjectEntryDataType dataType;
    ObjectCode objectCode;
    ObjectSaveable saveable;
    std::vector<ObjectSubEntryCore> subEntries;
    std::atomic<ObjectSubEntryCore*> subEntry255{nullptr};
    std::vector<std::unique_ptr<ObjectSubEntryCore>> subEntry255Store;
};

// The dictionary: one slot per 16-bit index. Lookups need no lock: an entry is published into its slot
// only when complete, and slots are never emptied while the dictionary lives. Device dictionaries grow
// by themselves (ensureObject); that creation is serialised per dictionary.
class ObjectDictionaryCore final : public IObjectDictionaryCore
#if !defined(SWIG)
    , public std::enable_shared_from_this<ObjectDictionaryCore>
#endif
{
public:
    static constexpr size_t SLOT_COUNT = 0x10000;

    ObjectDictionaryCore();
    explicit ObjectDictionaryCore(DeviceLink const& deviceLink);
    // Linked copy: the given link with a copy of every entry and of the file name of the source.
    ObjectDictionaryCore(DeviceLink const& deviceLink, ObjectDictionaryCore const& source);
    ObjectDictionaryCore(ObjectDictionaryCore const& source);
    ObjectDictionaryCore& operator=(ObjectDictionaryCore const&) = delete;
    ~ObjectDictionaryCore() override;

    ResultString getXmlFileName() const override;
    ResultDeviceHandle getDeviceHandle() const override;
    ResultObjectSubEntry getObject(OdIndex odIndex) override;
    ResultObjectEntry getObjectEntry(uint16_t index) override;
    ResultInt readNumber(OdIndex odIndex) override;
    ResultString readString(OdIndex odIndex) override;
    ResultArrayByte readBytes(OdIndex odIndex) override;
    ResultVoid writeNumber(OdIndex odIndex, int64_t value) override;
    ResultVoid writeBytes(OdIndex odIndex, std::vector<uint8_t> const& data) override;
    ResultArrayInt readNumberArray(uint16_t index) override;
    std::optional<DeviceLink> const& getDeviceLink() const override;

    // Builds an entry in the slot of its index and returns it; throws InvalidArgumentException
    // "Object Entry already exist" for a filled slot. Only for dictionaries nobody else sees yet.
    ObjectEntryCore& createObjectEntry(uint16_t index, std::string const& name, bool isPrivate,
                                       ObjectEntryDataType dataType, ObjectCode objectCode, ObjectSaveable saveable);
    void setXmlFileName(std::string const& fileName);

    // The entry of a slot, or null.
    ObjectEntryCore* findEntry(uint16_t index) const {
        auto const* page = pages[index >> 8].load(std::memory_order_acquire);
        return page != nullptr ? page->slots[index & 0xFF].load(std::memory_order_acquire) : nullptr;
    }
    size_t getEntryCount() const;

    // On-demand creation of a device dictionary's entry from the device (does nothing without a link).
    void ensureObject(OdIndex odIndex);

private:
    void copyEntries(ObjectDictionaryCore const& source);
    // Puts a complete entry into its empty slot; false (entry discarded) when the slot is filled.
    bool publishEntry(std::unique_ptr<ObjectEntryCore> entry);
    void createFromDevice(uint16_t index, uint8_t subIndex);
    void createDeftype(uint16_t index);
    void createDefstruct(uint16_t index);
    void createVar(uint16_t index, ObjectEntryDataType type, int64_t word);
    void createArray(uint16_t index, ObjectEntryDataType type);
    void createRecord(uint16_t index, ObjectEntryDataType type, uint16_t typeIndex, int64_t word);

    std::shared_ptr<spdlog::logger> logger;
    std::optional<DeviceLink> deviceLink;
    // The 65,536 slots in pages of 256, a page allocated when its first entry arrives: an index still
    // costs two loads, but an empty device dictionary costs 2 KiB instead of 512 KiB (the accessor keeps
    // one per device, up to 16,384 of them).
    struct SlotPage {
        std::atomic<ObjectEntryCore*> slots[256]{};
    };
    std::array<std::atomic<SlotPage*>, 256> pages{};
    std::string xmlFileName;
    // Serialises the on-demand creation; recursive because creating a RECORD creates its DEFSTRUCT.
    std::recursive_mutex creationMutex;
    // Indices whose creation is running on the thread that holds creationMutex: a structure that
    // leads back to one of them stops there instead of recursing without end.
    std::vector<uint16_t> creating;
};

}  // namespace crv
