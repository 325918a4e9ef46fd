/*
 * Checks the lookup of SDO abort codes and their translation into result codes. A table of
 * expected rows drives the first test, which takes every row through the conversions between
 * value, enumerator and description and then through toResult. The second test takes values
 * outside the table through the same functions: the lookups must come back empty, while toResult
 * must still deliver an error.
 */
#include "common/canopen_errorcode_util.hpp"

#include <gtest/gtest.h>

using crv::CrvErrorCode;
using crv::ErrorCodeUtil;

namespace {

// One expected abort code: its raw value, its exact description and the result code it must
// become.
struct Row {
    // Unsigned, because 0xFFFFFFFF does not fit a 32-bit int; the lookups take an int, so the
    // tests convert it.
    uint32_t value;
    const char* description;
    CrvErrorCode code;
};

// Neighbouring codes can lead to different results, as 0x05040004 gives ProtocolError and
// 0x05040005 GeneralError, so each row states its own. A code added to listOfErrorCode needs a row
// here, or the size check fails.
const Row kTable[] = {
    {0x05000000, "General Sdo Protocol Error", CrvErrorCode::ProtocolError},
    {0x05030000, "Toggle Bit not changed", CrvErrorCode::ProtocolError},
    {0x05040000, "Sdo protocol timeout", CrvErrorCode::TimeoutError},
    {0x05040001, "Unknown Command Specifier", CrvErrorCode::ProtocolError},
    {0x05040002, "Invalid block size", CrvErrorCode::ProtocolError},
    {0x05040003, "Invalid sequence number", CrvErrorCode::ProtocolError},
    {0x05040004, "CRC error", CrvErrorCode::ProtocolError},
    {0x05040005, "Out of memory", CrvErrorCode::GeneralError},
    {0x06010000, "Unsupported access", CrvErrorCode::ODInvalidAccess},
    {0x06010001, "Entry write only", CrvErrorCode::ODInvalidAccess},
    {0x06010002, "Entry read only", CrvErrorCode::ODInvalidAccess},
    {0x06020000, "Object does not exist", CrvErrorCode::ODDoesNotExist},
    {0x06040041, "Object cannot PDO-mapped", CrvErrorCode::InvalidOperation},
    {0x06040042, "Mapped objects exceed PDO", CrvErrorCode::ProtocolError},
    {0x06040043, "Parameter is incompatible", CrvErrorCode::InvalidArguments},
    {0x06040047, "Internal device incompatiblity", CrvErrorCode::GeneralError},
    {0x06060000, "Hardware error", CrvErrorCode::GeneralError},
    {0x06070010, "Parameter length", CrvErrorCode::ODTypeMismatch},
    {0x06070012, "Parameter lenght too long", CrvErrorCode::ODTypeMismatch},
    {0x06070013, "Parameter length too short", CrvErrorCode::ODTypeMismatch},
    {0x06090011, "Subindex does not exist", CrvErrorCode::ODDoesNotExist},
    {0x06090030, "Value exceeded", CrvErrorCode::InvalidArguments},
    {0x06090031, "Value too high", CrvErrorCode::InvalidArguments},
    {0x06090032, "Value too small", CrvErrorCode::InvalidArguments},
    {0x06090036, "Max value is less then min value", CrvErrorCode::InvalidArguments},
    {0x08000000, "General error", CrvErrorCode::GeneralError},
    {0x08000020, "Data cannot be read or stored", CrvErrorCode::GeneralError},
    {0x08000021, "Data cannot be read or stored because of local control", CrvErrorCode::InvalidOperation},
    {0x08000022, "Data cannot be read or stored in this state", CrvErrorCode::InvalidOperation},
    {0x08000023, "No object dictionary present", CrvErrorCode::GeneralError},
    {0x08000024, "No data available", CrvErrorCode::GeneralError},
    {0xFFFFFFFF, "Generic error", CrvErrorCode::GeneralError},
};

}  // namespace

TEST(SdoAbortCodes, TableRowsLookupsAndResultCodes) {
    // With equal sizes and every row found below, the list can hold no entry that this table
    // lacks, as the row values are all different.
    ASSERT_EQ(ErrorCodeUtil::listOfErrorCode.size(), std::size(kTable));
    for (const auto& row : kTable) {
        // The bit pattern is kept: 0xFFFFFFFF becomes -1, and the lookups must accept that
        // negative value.
        const int value = static_cast<int>(row.value);
        // Adds the row's description to any failure message in this pass of the loop.
        SCOPED_TRACE(row.description);
        EXPECT_TRUE(ErrorCodeUtil::isValidErrorCode(value));
        const auto code = ErrorCodeUtil::getErrorCodeFromValue(value);
        // An assertion, not an expectation, because the optional is dereferenced next. A failure
        // ends the whole test, so the later rows are not tried.
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(static_cast<int>(*code), value);
        // An empty optional is unequal to any value, so this comparison and the next need no
        // has_value check first.
        EXPECT_EQ(ErrorCodeUtil::getValueFromErrorCode(*code), value);
        EXPECT_EQ(ErrorCodeUtil::getDesciptionFromErrorCode(*code), std::string(row.description));
        const auto pair = ErrorCodeUtil::getValueAndDescriptionFromErrorCode(*code);
        ASSERT_TRUE(pair.has_value());
        EXPECT_EQ(pair->first, value);
        // The pair from the function must be the one stored in the list under the same key.
        EXPECT_EQ(ErrorCodeUtil::listOfErrorCode.at(*code), *pair);

        // The message comes from the caller and must arrive unchanged; the table's description
        // does not replace it. The extended code keeps the raw abort value.
        const auto result = ErrorCodeUtil::toResult(row.value, "abort");
        EXPECT_EQ(result.getErrorCode(), row.code);
        EXPECT_EQ(result.getExErrorCode(), row.value);
        EXPECT_EQ(result.getError(), "abort");
    }
}

TEST(SdoAbortCodes, UnknownValues) {
    // 0x06020001 lies just above the known 0x06020000, so a match by range or prefix would show up
    // here; 0 and the largest int must be unknown too.
    for (uint32_t value : {0x060A0023u, 0u, 0x06020001u, 0x7FFFFFFFu}) {
        const int asInt = static_cast<int>(value);
        EXPECT_FALSE(ErrorCodeUtil::isValidErrorCode(asInt)) << std::hex << value;
        EXPECT_FALSE(ErrorCodeUtil::getErrorCodeFromValue(asInt).has_value()) << std::hex << value;
        // The cast makes an enumerator value that the list does not contain; the lookup must
        // answer with an empty optional.
        EXPECT_FALSE(ErrorCodeUtil::getValueFromErrorCode(static_cast<ErrorCode>(asInt)).has_value());
        EXPECT_FALSE(ErrorCodeUtil::getDesciptionFromErrorCode(static_cast<ErrorCode>(asInt)).has_value());
        const auto result = ErrorCodeUtil::toResult(value, "Abort 0x060A0023");
        // An unknown abort code still becomes an error, ProtocolError, and its raw value stays
        // readable as the extended code.
        EXPECT_EQ(result.getErrorCode(), CrvErrorCode::ProtocolError);
        EXPECT_EQ(result.getExErrorCode(), value);
    }
}
