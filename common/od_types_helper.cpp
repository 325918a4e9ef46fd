/*
 * Converts object-dictionary data types between enumerator, text, bit length and raw number, and
 * sorts type indices into standard and complex ones. Texts and lengths come from one constant
 * table searched linearly, while the index tests use ranges and one bit of the index. The
 * functions keep no state between calls, and unmatched input gets a fallback value instead of an
 * error.
 */
#include "common/od_types_helper.hpp"

#include <array>

namespace crv {
namespace {

using T = ObjectEntryDataType;

struct TypeInfo {
    T type;
    const char* text;  // nullptr: no text of its own
    // 0 means no fixed length, which isNumericDataType reads as not numeric.
    unsigned int bits;
    bool accepted;  // the text is parsed back to the type
};

// A row with a null text must have accepted false, because the parser compares the text of
// accepted rows. Adding a type means raising the count too: an extra row does not compile, and a
// missing one leaves a zeroed entry at the end.
constexpr std::array<TypeInfo, 49> kTypes{{
    {T::Invalid, "INVALID DATA TYPE", 0, false},
    {T::Boolean, "BOOLEAN", 8, true},
    {T::Integer8, "INTEGER8", 8, true},
    {T::Integer16, "INTEGER16", 16, true},
    {T::Integer32, "INTEGER32", 32, true},
    {T::Unsigned8, "UNSIGNED8", 8, true},
    {T::Unsigned16, "UNSIGNED16", 16, true},
    {T::Unsigned32, "UNSIGNED32", 32, true},
    {T::Real32, "REAL32", 32, true},
    {T::VisibleString, "VISIBLE_STRING", 0, true},
    {T::OctetString, "OCTET_STRING", 0, true},
    {T::UnicodeString, "UNICODE_STRING", 0, true},
    {T::TimeOfDay, "TIME_OF_DAY", 48, true},
    {T::TimeDifference, "TIME_DIFFERENCE", 48, true},
    {T::Domain, "DOMAIN", 0, true},
    {T::Integer24, nullptr, 24, false},
    {T::Real64, nullptr, 64, false},
    {T::Integer40, nullptr, 40, false},
    {T::Integer48, nullptr, 48, false},
    {T::Integer56, nullptr, 56, false},
    {T::Integer64, nullptr, 64, false},
    {T::Unsigned24, nullptr, 24, false},
    {T::Unsigned40, nullptr, 40, false},
    {T::Unsigned48, nullptr, 48, false},
    {T::Unsigned56, nullptr, 56, false},
    {T::Unsigned64, nullptr, 64, false},
    {T::PdoCommunicationParameter, "PDO_COMMUNICATION_PARAMETER", 0, true},
    {T::PdoMapping, "PDO_MAPPING", 0, true},
    {T::Identity, "IDENTITY", 0, true},
    {T::SyncmgrSynchronization, "SYNCMGR_SYNCHRONIZATION", 0, true},
    {T::UserStorageArea, "USER_STORAGE_AREA", 0, true},
    {T::SamplerConfig, "SAMPLER CONFIG", 0, true},
    {T::SamplerTimebase, "SAMPLER TIMEBASE", 0, true},
    {T::PdiInput, "PDI_INPUT", 0, true},
    {T::PdiOutput, "PDI_OUTPUT", 0, true},
    {T::ClosedLoopControllerParameter, "CLOSED_LOOP_CONTROLLER_PARAMETER", 0, true},
    {T::OpenLoopControllerParameter, "OPEN_LOOP_CONTROLLER_PARAMETER", 0, true},
    {T::SsiEncoder, "SSI ENCODER", 0, true},
    {T::N2, "N2", 16, true},
    {T::N4, "N4", 32, true},
    {T::V2, "V2", 16, true},
    {T::X2, "X2", 16, true},
    {T::X4, "X4", 32, true},
    {T::InterpolationTimePeriod, "INTERPOLATION_TIME_PERIOD", 0, true},
    {T::InterpolationDataConfiguration, "INTERPOLATION_DATA_CONFIGURATION", 0, true},
    {T::VelocityAccelerationDeceleration, "VELOCITY_ACCELERATION_DECELERATION", 0, true},
    {T::Simple, "SIMPLE DATA TYPE", 0, false},
    {T::Complex, "COMPLEX DATA TYPE", 0, false},
    {T::Unknown, nullptr, 0, false},
}};

const TypeInfo* find(T type) {
    for (const auto& info : kTypes)
        if (info.type == type) return &info;
    return nullptr;
}

// The first and last index of the CiA 301 data-type range, and of its device-profile part, in which
// blocks of 32 indices alternate between standard (bit 5 set) and complex (bit 5 clear) types.
constexpr uint16_t kLastTypeIndex = 0x025F;
constexpr uint16_t kFirstProfileIndex = 0x0060;
constexpr uint16_t kProfileBlockBit = 0x0020;

}  // namespace

// A type with a row but no text, such as Integer24, gets the same fallback as a number without a
// row.
std::string OdTypesHelper::objectEntryDataTypeToString(ObjectEntryDataType dataType) {
    const TypeInfo* info = find(dataType);
    return info && info->text ? info->text : "Unknown DataType";
}

// Only ASCII letters are folded to upper case; spaces and underscores must match the table, so
// "sampler config" is found and "sampler_config" gives Unknown.
ObjectEntryDataType OdTypesHelper::stringToObjectEntryDatatype(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const auto& info : kTypes)
        if (info.accepted && text == info.text) return info.type;
    return T::Unknown;
}

unsigned int OdTypesHelper::objectEntryDataTypeBitLength(ObjectEntryDataType dataType) {
    const TypeInfo* info = find(dataType);
    return info ? info->bits : 0;
}

// Goes by fixed length alone, so Boolean and the 48-bit TimeOfDay count as numeric, while strings
// and Domain do not.
bool OdTypesHelper::isNumericDataType(ObjectEntryDataType dataType) {
    return objectEntryDataTypeBitLength(dataType) != 0;
}

ObjectEntryDataType OdTypesHelper::uintToObjectEntryDataType(uint16_t value) {
    if (value <= 13) return static_cast<T>(value);
    if (value == 15) return T::Domain;
    // This test comes before the table look-up, so 27 gives Simple and not Unsigned64.
    if (value <= 31) return T::Simple;  // 14 and 16 to 31
    // The markers lie above the range, so their own numbers are not mapped back: 4095 gives
    // Invalid, not Complex.
    if (value > kLastTypeIndex) return T::Invalid;
    const TypeInfo* info = find(static_cast<T>(value));
    // A number inside the range but without a row, such as 34, ends as Unknown.
    return info ? info->type : T::Unknown;
}

ObjectCode OdTypesHelper::uintToObjectCode(unsigned int value) {
    // The object codes 5 to 9 are contiguous, so the cast always lands on an enumerator.
    if (value >= 5 && value <= 9) return static_cast<ObjectCode>(value);
    return ObjectCode::Null;
}

bool OdTypesHelper::isDefstructIndex(uint16_t index) {
    // 0x0020 to 0x005F is complex throughout and needs its own test, as bit 5 is set in its first
    // half.
    if (index >= 0x0020 && index < kFirstProfileIndex) return true;
    // For example, 0x0080 has bit 5 clear and is complex, while 0x0071 has it set and is not.
    return index >= kFirstProfileIndex && index <= kLastTypeIndex && (index & kProfileBlockBit) == 0;
}

bool OdTypesHelper::isDeftypeIndex(uint16_t index) {
    // Index 0 is left out, so it is neither standard nor complex.
    if (index >= 0x0001 && index <= 0x001F) return true;
    return index >= kFirstProfileIndex && index <= kLastTypeIndex && (index & kProfileBlockBit) != 0;
}

bool OdTypesHelper::isComplexDataType(ObjectEntryDataType dataType) {
    // Complex is 0x0FFF, beyond the index range, so it is tested by itself.
    return dataType == T::Complex || isDefstructIndex(static_cast<uint16_t>(dataType));
}

}  // namespace crv
