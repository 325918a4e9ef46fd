#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/od_index.hpp"
#include "common/od_types.hpp"
#include "common/od_types_helper.hpp"
#include "common/result.hpp"
#include "core/od/od_results.hpp"

namespace crv {

class ObjectSubEntry;

// A drive's object dictionary as the application sees it. The bodies of this class answer as the
// invalid dictionary, the one every failed lookup refers to; the dictionaries that hold entries are
// ObjectDictionaryCore (core/od/object_dictionary_core.hpp).
class ObjectDictionary {
public:
    virtual ~ObjectDictionary();

    virtual ResultString getXmlFileName() const;
    virtual ResultDeviceHandle getDeviceHandle() const;
    virtual ResultObjectSubEntry getObject(OdIndex odIndex);
    virtual ResultObjectEntry getObjectEntry(uint16_t index);
    virtual ResultInt readNumber(OdIndex odIndex);
    virtual ResultString readString(OdIndex odIndex);
    virtual ResultArrayByte readBytes(OdIndex odIndex);
    virtual ResultVoid writeNumber(OdIndex odIndex, int64_t value);
    virtual ResultVoid writeBytes(OdIndex odIndex, std::vector<uint8_t> const& data);
    virtual ResultArrayInt readNumberArray(uint16_t index);

#if !defined(SWIG)
    // The process-wide invalid dictionary.
    static ObjectDictionary& invalid();
#endif
};

// One entry (16-bit index) of a dictionary. The bodies of this class answer as the invalid entry.
class ObjectEntry {
public:
    virtual ~ObjectEntry();

    virtual std::string getName() const;
    virtual bool getPrivate() const;
    virtual uint16_t getIndex() const;
    virtual ObjectEntryDataType getDataType() const;
    virtual ObjectCode getObjectCode() const;
    virtual ObjectSaveable getObjectSaveable() const;
    // Number of sub-entries minus 1, modulo 256; sub-index 255 is not counted.
    virtual uint8_t getMaxSubIndex() const;
    // The sub-entry at that sub-index, or the invalid sub-entry. Never reads the device.
    virtual ObjectSubEntry& getSubEntry(uint8_t subIndex);

#if !defined(SWIG)
    static ObjectEntry& invalid();
#endif
};

// One sub-entry (8-bit sub-index) of an entry. The bodies of this class answer as the invalid sub-entry.
class ObjectSubEntry {
public:
    virtual ~ObjectSubEntry();

    virtual std::string getName() const;
    virtual uint8_t getSubIndex() const;
    virtual ObjectEntryDataType getDataType() const;
    virtual ObjectSdoAccessAttribute getSdoAccess() const;
    virtual ObjectPdoAccessAttribute getPdoAccess() const;
    virtual unsigned int getBitLength() const;
    virtual ResultInt getDefaultValueAsNumeric(std::string const& variant) const;
    virtual ResultString getDefaultValueAsString(std::string const& variant) const;
    virtual std::map<std::string, std::string> getDefaultValues() const;
    virtual ResultInt readNumber() const;
    virtual ResultString readString() const;
    virtual ResultArrayByte readBytes() const;
    virtual ResultVoid writeNumber(int64_t value) const;
    virtual ResultVoid writeBytes(std::vector<uint8_t> const& data) const;

#if !defined(SWIG)
    static ObjectSubEntry& invalid();
#endif
};

}  // namespace crv
