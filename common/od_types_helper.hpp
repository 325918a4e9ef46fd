#pragma once

#include <cstdint>
#include <string>

#include "common/od_types.hpp"

namespace crv {

// Conversions and classifications of object-dictionary data types. Stateless; nothing here fails.
class OdTypesHelper {
public:
    // The type's text ("UNSIGNED16", "SAMPLER CONFIG"); "Unknown DataType" for a value without one.
    static std::string objectEntryDataTypeToString(ObjectEntryDataType dataType);
    // The type of a text, compared after upper-casing its ASCII letters; Unknown when none matches. The
    // marker texts ("INVALID DATA TYPE", "SIMPLE DATA TYPE", "COMPLEX DATA TYPE") are not accepted.
    static ObjectEntryDataType stringToObjectEntryDatatype(std::string text);
    // Width in bits of a numeric type; 0 for every other type.
    static unsigned int objectEntryDataTypeBitLength(ObjectEntryDataType dataType);
    static bool isNumericDataType(ObjectEntryDataType dataType);
    // Normalises a type number read from a device: unnamed standard types become Simple, numbers beyond
    // the CiA 301 range Invalid, unnamed numbers inside it Unknown.
    static ObjectEntryDataType uintToObjectEntryDataType(uint16_t value);
    // 5 to 9 map to their object code, every other number to Null.
    static ObjectCode uintToObjectCode(unsigned int value);
    // Complex types: 0x0020 to 0x005F, and the device-profile blocks 0x0080 to 0x009F, 0x00C0 to 0x00DF
    // ... 0x0240 to 0x025F.
    static bool isDefstructIndex(uint16_t index);
    // Standard types: 0x0001 to 0x001F, and the device-profile blocks 0x0060 to 0x007F, 0x00A0 to 0x00BF
    // ... 0x0220 to 0x023F.
    static bool isDeftypeIndex(uint16_t index);
    // Complex, or a type number in a complex block.
    static bool isComplexDataType(ObjectEntryDataType dataType);
};

}  // namespace crv
