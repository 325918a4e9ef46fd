/*
 * Checks OdTypesHelper's conversions between object entry data types, their numbers, texts and bit
 * widths, and its sorting of codes and index ranges. The table kRows holds the expected answers
 * per enumerator; the first test walks it in full and the test of raw numbers reuses part of it.
 * The other tests bring small tables aimed at gaps, block borders and odd spellings. No test
 * changes shared data, so their order does not matter.
 */
#include "common/od_types_helper.hpp"

#include <gtest/gtest.h>

namespace crv {
namespace {

using T = ObjectEntryDataType;
using H = OdTypesHelper;

struct TypeRow {
    T type;
    // Written as a plain number, so that a renumbered enumerator fails instead of being compared
    // with itself.
    uint16_t value;
    const char* text;  // what objectEntryDataTypeToString answers
    // Zero marks a type without a fixed width, such as VisibleString, and is also read as not
    // numeric.
    unsigned int bits;
    bool accepted;  // the text parses back to the type
};

// Every enumerator with its number, text and width.
const TypeRow kRows[] = {
    {T::Invalid, 0, "INVALID DATA TYPE", 0, false},
    {T::Boolean, 1, "BOOLEAN", 8, true},
    {T::Integer8, 2, "INTEGER8", 8, true},
    {T::Integer16, 3, "INTEGER16", 16, true},
    {T::Integer32, 4, "INTEGER32", 32, true},
    {T::Unsigned8, 5, "UNSIGNED8", 8, true},
    {T::Unsigned16, 6, "UNSIGNED16", 16, true},
    {T::Unsigned32, 7, "UNSIGNED32", 32, true},
    {T::Real32, 8, "REAL32", 32, true},
    {T::VisibleString, 9, "VISIBLE_STRING", 0, true},
    {T::OctetString, 10, "OCTET_STRING", 0, true},
    {T::UnicodeString, 11, "UNICODE_STRING", 0, true},
    {T::TimeOfDay, 12, "TIME_OF_DAY", 48, true},
    {T::TimeDifference, 13, "TIME_DIFFERENCE", 48, true},
    {T::Domain, 15, "DOMAIN", 0, true},
    {T::Integer24, 16, "Unknown DataType", 24, false},
    {T::Real64, 17, "Unknown DataType", 64, false},
    {T::Integer40, 18, "Unknown DataType", 40, false},
    {T::Integer48, 19, "Unknown DataType", 48, false},
    {T::Integer56, 20, "Unknown DataType", 56, false},
    {T::Integer64, 21, "Unknown DataType", 64, false},
    {T::Unsigned24, 22, "Unknown DataType", 24, false},
    {T::Unsigned40, 24, "Unknown DataType", 40, false},
    {T::Unsigned48, 25, "Unknown DataType", 48, false},
    {T::Unsigned56, 26, "Unknown DataType", 56, false},
    {T::Unsigned64, 27, "Unknown DataType", 64, false},
    {T::PdoCommunicationParameter, 32, "PDO_COMMUNICATION_PARAMETER", 0, true},
    {T::PdoMapping, 33, "PDO_MAPPING", 0, true},
    {T::Identity, 35, "IDENTITY", 0, true},
    {T::SyncmgrSynchronization, 41, "SYNCMGR_SYNCHRONIZATION", 0, true},
    {T::UserStorageArea, 64, "USER_STORAGE_AREA", 0, true},
    {T::SamplerConfig, 66, "SAMPLER CONFIG", 0, true},
    {T::SamplerTimebase, 67, "SAMPLER TIMEBASE", 0, true},
    {T::PdiInput, 69, "PDI_INPUT", 0, true},
    {T::PdiOutput, 70, "PDI_OUTPUT", 0, true},
    {T::ClosedLoopControllerParameter, 71, "CLOSED_LOOP_CONTROLLER_PARAMETER", 0, true},
    {T::OpenLoopControllerParameter, 72, "OPEN_LOOP_CONTROLLER_PARAMETER", 0, true},
    {T::SsiEncoder, 73, "SSI ENCODER", 0, true},
    {T::N2, 113, "N2", 16, true},
    {T::N4, 114, "N4", 32, true},
    {T::V2, 115, "V2", 16, true},
    {T::X2, 123, "X2", 16, true},
    {T::X4, 124, "X4", 32, true},
    {T::InterpolationTimePeriod, 128, "INTERPOLATION_TIME_PERIOD", 0, true},
    {T::InterpolationDataConfiguration, 129, "INTERPOLATION_DATA_CONFIGURATION", 0, true},
    {T::VelocityAccelerationDeceleration, 130, "VELOCITY_ACCELERATION_DECELERATION", 0, true},
    {T::Simple, 1911, "SIMPLE DATA TYPE", 0, false},
    {T::Complex, 4095, "COMPLEX DATA TYPE", 0, false},
    {T::Unknown, 65535, "Unknown DataType", 0, false},
};

// Twelve rows share the text "Unknown DataType", so it cannot lead back to one type: Integer64
// gives that text, and parsing it yields Unknown, not Integer64.
TEST(OdTypesHelper, EveryTypeHasItsNumberTextAndWidth) {
    static_assert(sizeof(T) == 2);
    // A new row means raising this count, and the one at the end too if its text parses back.
    EXPECT_EQ(std::size(kRows), 49u);
    int accepted = 0;
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(static_cast<uint16_t>(row.type), row.value);
        EXPECT_EQ(H::objectEntryDataTypeToString(row.type), row.text);
        EXPECT_EQ(H::objectEntryDataTypeBitLength(row.type), row.bits);
        // Numeric means having a width: Boolean with 8 bits and TimeOfDay with 48 qualify, the
        // strings with 0 do not.
        EXPECT_EQ(H::isNumericDataType(row.type), row.bits != 0);
        // Text and back: only the accepted texts find their type again.
        EXPECT_EQ(H::stringToObjectEntryDatatype(H::objectEntryDataTypeToString(row.type)),
                  row.accepted ? row.type : T::Unknown);
        accepted += row.accepted;
    }
    // The 15 refused rows are Invalid, Simple, Complex, Unknown and the eleven from Integer24 to
    // Unsigned64. This total also catches a flipped flag in the Unknown row, where the round trip
    // expects Unknown either way.
    EXPECT_EQ(accepted, 34);
}

// A cast can produce numbers that no enumerator names, such as 23 between Unsigned24 and
// Unsigned40, so both functions need an answer for them.
TEST(OdTypesHelper, NumbersWithoutAnEnumeratorHaveNoTextAndNoWidth) {
    for (uint16_t value : {14, 23, 28, 34, 131, 500, 608, 0x7FFF}) {
        EXPECT_EQ(H::objectEntryDataTypeToString(static_cast<T>(value)), "Unknown DataType") << value;
        EXPECT_EQ(H::objectEntryDataTypeBitLength(static_cast<T>(value)), 0u) << value;
    }
}

// Blanks are not trimmed, a prefix is not enough, and a space differs from an underscore: "sampler
// config" is found, "SAMPLER_CONFIG" is not. INTEGER24 is refused although the enumerator exists,
// because that type has no text of its own.
TEST(OdTypesHelper, TextsAreMatchedWholeAfterUpperCasing) {
    const std::pair<const char*, T> cases[] = {
        {"unsigned16", T::Unsigned16},
        {"UnSiGnEd16", T::Unsigned16},
        {" UNSIGNED16", T::Unknown},
        {"UNSIGNED16 ", T::Unknown},
        {"UNSIGNED1", T::Unknown},
        {"time_of_day", T::TimeOfDay},
        {"time_difference", T::TimeDifference},
        {"sampler config", T::SamplerConfig},
        {"SAMPLER_CONFIG", T::Unknown},
        {"ssi encoder", T::SsiEncoder},
        {"x4", T::X4},
        {"INTEGER24", T::Unknown},
        {"UNSIGNED64", T::Unknown},
        {"REAL64", T::Unknown},
        {"INVALID DATA TYPE", T::Unknown},
        {"SIMPLE DATA TYPE", T::Unknown},
        {"COMPLEX DATA TYPE", T::Unknown},
        {"Unknown DataType", T::Unknown},
        {"", T::Unknown},
        {"BOOLEAN\xC3\xA4", T::Unknown},
    };
    for (const auto& [text, type] : cases) EXPECT_EQ(H::stringToObjectEntryDatatype(text), type) << text;
    // Only ASCII letters change case; the embedded zero keeps the text apart from "BOOLEAN".
    EXPECT_EQ(H::stringToObjectEntryDatatype(std::string("BOOLEAN\0", 8)), T::Unknown);
}

// The fallback depends on the range. Below 32, unlisted numbers and the wider basic types become
// 1911, Simple; from 32 to 607 a gap such as 34 becomes 65535, Unknown; from 608 on the samples
// give 0, Invalid. Normalising twice is therefore not harmless: 16 gives 1911, and 1911 gives 0.
TEST(OdTypesHelper, RawTypeNumbersAreNormalised) {
    const std::pair<uint16_t, uint16_t> cases[] = {
        {0, 0},      {7, 7},       {13, 13},     {14, 1911},  {15, 15},   {16, 1911},  {27, 1911},
        {31, 1911},  {32, 32},     {34, 65535},  {41, 41},    {73, 73},   {74, 65535}, {130, 130},
        {131, 65535}, {607, 65535}, {608, 0},    {1911, 0},   {4095, 0},  {65535, 0},
    };
    for (const auto& [raw, normalised] : cases)
        EXPECT_EQ(static_cast<uint16_t>(H::uintToObjectEntryDataType(raw)), normalised) << raw;
    // Every named number of the table range comes back as itself.
    for (const auto& row : kRows) {
        // Lower rows are left out because Integer24 to Unsigned64 come back as Simple, higher ones
        // because Simple, Complex and Unknown come back as Invalid.
        if (row.value >= 32 && row.value < 608) {
            EXPECT_EQ(H::uintToObjectEntryDataType(row.value), row.type) << row.value;
        }
    }
}

// Numbers outside 5 to 9 fall back to Null, so a caller cannot tell an unknown code from a real 0.
TEST(OdTypesHelper, ObjectCodes) {
    const std::pair<unsigned int, ObjectCode> cases[] = {
        {0, ObjectCode::Null},  {4, ObjectCode::Null},   {5, ObjectCode::Deftype}, {6, ObjectCode::Defstruct},
        {7, ObjectCode::Var},   {8, ObjectCode::Array},  {9, ObjectCode::Record},  {10, ObjectCode::Null},
        {0xFFFFFFFF, ObjectCode::Null},
    };
    for (const auto& [value, code] : cases) EXPECT_EQ(H::uintToObjectCode(value), code) << value;
}

// The samples sit at block borders: 0x001F still is a deftype, 0x0020 to 0x005F are defstructs,
// and 0x0060 is a deftype again. Index 0 and the samples from 0x0260 on are neither. 0x0260 is
// 608, where uintToObjectEntryDataType starts to answer Invalid.
TEST(OdTypesHelper, DataTypeIndexBlocks) {
    struct Case {
        uint16_t index;
        bool defstruct;
        bool deftype;
    };
    const Case cases[] = {
        {0x0000, false, false}, {0x0001, false, true},  {0x001F, false, true},  {0x0020, true, false},
        {0x005F, true, false},  {0x0060, false, true},  {0x007F, false, true},  {0x0080, true, false},
        {0x009F, true, false},  {0x00A0, false, true},  {0x00C0, true, false},  {0x0220, false, true},
        {0x023F, false, true},  {0x0240, true, false},  {0x025F, true, false},  {0x0260, false, false},
        {0x0280, false, false}, {0x1000, false, false}, {0xFFFF, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(H::isDefstructIndex(c.index), c.defstruct) << std::hex << c.index;
        EXPECT_EQ(H::isDeftypeIndex(c.index), c.deftype) << std::hex << c.index;
    }
    // Complex is 4095, far beyond the last defstruct block ending at 0x025F, yet it has to count
    // as complex.
    EXPECT_TRUE(H::isComplexDataType(T::Complex));
    EXPECT_TRUE(H::isComplexDataType(static_cast<T>(0x20)));
    EXPECT_TRUE(H::isComplexDataType(T::PdoCommunicationParameter));
    EXPECT_FALSE(H::isComplexDataType(T::Simple));
    EXPECT_FALSE(H::isComplexDataType(T::Unsigned32));
    EXPECT_FALSE(H::isComplexDataType(T::Unknown));
}

TEST(OdTypesHelper, EnumerationValues) {
    EXPECT_EQ(static_cast<int>(ObjectModificationAttribute::Variable), 1);
    EXPECT_EQ(static_cast<int>(ObjectSdoAccessAttribute::ReadWrite), 3);
    EXPECT_EQ(static_cast<int>(ObjectPdoAccessAttribute::TxRx), 3);
    // The numbers run from 0 without a gap, so a new kind inserted before UNKNOWN_SAVEABLE_TYPE
    // would move it from 12 and fail here.
    const std::pair<ObjectSaveable, int> saveables[] = {
        {ObjectSaveable::APPLICATION, 0}, {ObjectSaveable::COMMUNICATION, 1}, {ObjectSaveable::DRIVE, 2},
        {ObjectSaveable::MISC_CONFIG, 3}, {ObjectSaveable::MODBUS_RTU, 4},    {ObjectSaveable::NO, 5},
        {ObjectSaveable::TUNING, 6},      {ObjectSaveable::CUSTOMER, 7},      {ObjectSaveable::ETHERNET, 8},
        {ObjectSaveable::CANOPEN, 9},     {ObjectSaveable::PROFIBUS, 10},     {ObjectSaveable::VERIFY1020, 11},
        {ObjectSaveable::UNKNOWN_SAVEABLE_TYPE, 12},
    };
    for (const auto& [saveable, value] : saveables) EXPECT_EQ(static_cast<int>(saveable), value);
}

}  // namespace
}  // namespace crv
