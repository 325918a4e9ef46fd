/*
 * Turns the abort codes of refused object accesses into descriptions and result error codes. One
 * constant table feeds two paths: static initialisation copies codes and descriptions into a map,
 * which the lookups by code or value walk, while the error code of a failed result is read from
 * the table directly. An unknown code gives an empty optional on the first path and ProtocolError
 * on the second.
 */
#include "common/canopen_errorcode_util.hpp"

#include "common/process_end.hpp"

namespace crv {
namespace {

// One abort code with its description and the error code of a result that carries it. The map
// takes only the first two; resultCode is read from the rows alone.
struct Row {
    ErrorCode code;
    const char* description;
    CrvErrorCode resultCode;
};

// One row per abort code the system knows, in ascending order of the code as a map key.
constexpr Row kRows[] = {
    {SdoAbortGenericError, "Generic error", CrvErrorCode::GeneralError},
    {SdoAbortGeneralProtocolError, "General Sdo Protocol Error", CrvErrorCode::ProtocolError},
    {SdoAbortToggleBitNotChanged, "Toggle Bit not changed", CrvErrorCode::ProtocolError},
    {SdoAbortProtocolTimeout, "Sdo protocol timeout", CrvErrorCode::TimeoutError},
    {SdoAbortUnknownCommandSpecifier, "Unknown Command Specifier", CrvErrorCode::ProtocolError},
    {SdoAbortInvalidBlockSize, "Invalid block size", CrvErrorCode::ProtocolError},
    {SdoAbortInvalidSequenceNumber, "Invalid sequence number", CrvErrorCode::ProtocolError},
    {SdoAbortCrcError, "CRC error", CrvErrorCode::ProtocolError},
    {SdoAbortOutOfMemory, "Out of memory", CrvErrorCode::GeneralError},
    {SdoAbortUnsupportedAccess, "Unsupported access", CrvErrorCode::ODInvalidAccess},
    {SdoAbortWriteOnly, "Entry write only", CrvErrorCode::ODInvalidAccess},
    {SdoAbortReadOnly, "Entry read only", CrvErrorCode::ODInvalidAccess},
    {SdoAbortObjectDoesNotExist, "Object does not exist", CrvErrorCode::ODDoesNotExist},
    {SdoAbortNotPdoMappable, "Object cannot PDO-mapped", CrvErrorCode::InvalidOperation},
    {SdoAbortPdoLengthExceeded, "Mapped objects exceed PDO", CrvErrorCode::ProtocolError},
    {SdoAbortParameterIncompatible, "Parameter is incompatible", CrvErrorCode::InvalidArguments},
    {SdoAbortInternalIncompatibility, "Internal device incompatiblity", CrvErrorCode::GeneralError},
    {SdoAbortHardwareError, "Hardware error", CrvErrorCode::GeneralError},
    {SdoAbortParameterLength, "Parameter length", CrvErrorCode::ODTypeMismatch},
    {SdoAbortParameterTooLong, "Parameter lenght too long", CrvErrorCode::ODTypeMismatch},
    {SdoAbortParameterTooShort, "Parameter length too short", CrvErrorCode::ODTypeMismatch},
    {SdoAbortSubIndexDoesNotExist, "Subindex does not exist", CrvErrorCode::ODDoesNotExist},
    {SdoAbortValueExceeded, "Value exceeded", CrvErrorCode::InvalidArguments},
    {SdoAbortValueTooHigh, "Value too high", CrvErrorCode::InvalidArguments},
    {SdoAbortValueTooLow, "Value too small", CrvErrorCode::InvalidArguments},
    {SdoAbortMaxLessThanMin, "Max value is less then min value", CrvErrorCode::InvalidArguments},
    {SdoAbortGeneralError, "General error", CrvErrorCode::GeneralError},
    {SdoAbortDataNotStored, "Data cannot be read or stored", CrvErrorCode::GeneralError},
    {SdoAbortDataNotStoredLocalControl, "Data cannot be read or stored because of local control",
     CrvErrorCode::InvalidOperation},
    {SdoAbortDataNotStoredState, "Data cannot be read or stored in this state", CrvErrorCode::InvalidOperation},
    {SdoAbortNoObjectDictionary, "No object dictionary present", CrvErrorCode::GeneralError},
    {SdoAbortNoDataAvailable, "No data available", CrvErrorCode::GeneralError},
};

// The number stored beside the description is the key as a signed int, so SdoAbortGenericError is
// held as -1 and sorts first. emplace would keep the first row of a repeated code and ignore later
// ones.
std::map<ErrorCode, std::pair<int, std::string>> buildList() {
    std::map<ErrorCode, std::pair<int, std::string>> list;
    for (const auto& row : kRows) list.emplace(row.code, std::make_pair(static_cast<int>(row.code), row.description));
    return list;
}

const processEnd::Kept<std::map<ErrorCode, std::pair<int, std::string>>> keptList{buildList()};

}  // namespace

// Defined after keptList because dynamic initialisation within a translation unit runs in order of
// definition; placed above it, the reference would be taken from an object not yet built.
const std::map<ErrorCode, std::pair<int, std::string>>& ErrorCodeUtil::listOfErrorCode = *keptList;

bool ErrorCodeUtil::isValidErrorCode(int value) { return getErrorCodeFromValue(value).has_value(); }

// Compares signed values, so the code 0xFFFFFFFF has to arrive as -1. Answering the key found,
// rather than a cast of value, keeps a number without a row from becoming an ErrorCode.
std::optional<ErrorCode> ErrorCodeUtil::getErrorCodeFromValue(int value) {
    for (const auto& [code, row] : listOfErrorCode) {
        if (row.first == value) return code;
    }
    return std::nullopt;
}

std::optional<std::pair<int, std::string>> ErrorCodeUtil::getValueAndDescriptionFromErrorCode(ErrorCode code) {
    for (const auto& [key, row] : listOfErrorCode) {
        if (key == code) return row;
    }
    return std::nullopt;
}

// Takes its half of the pair lookup's row, so an unknown code stays an empty optional.
std::optional<int> ErrorCodeUtil::getValueFromErrorCode(ErrorCode code) {
    if (auto row = getValueAndDescriptionFromErrorCode(code)) return row->first;
    return std::nullopt;
}

std::optional<std::string> ErrorCodeUtil::getDesciptionFromErrorCode(ErrorCode code) {
    if (auto row = getValueAndDescriptionFromErrorCode(code)) return row->second;
    return std::nullopt;
}

CrvErrorCode ErrorCodeUtil::getResultErrorCode(uint32_t abortValue) {
    // From the fixed rows rather than the map, so that this works during static initialisation too.
    for (const auto& row : kRows) {
        // Compared as unsigned, so that SdoAbortGenericError (-1) matches a received 0xFFFFFFFF
        // and gives GeneralError.
        if (static_cast<uint32_t>(row.code) == abortValue) return row.resultCode;
    }
    return CrvErrorCode::ProtocolError;
}

// The text is the caller's alone; the table's description is not added. For 0x06020000 the result
// has ODDoesNotExist, with 0x06020000 as extended code.
ResultVoid ErrorCodeUtil::toResult(uint32_t abortValue, const std::string& text) {
    return ResultVoid(getResultErrorCode(abortValue), abortValue, text);
}

}  // namespace crv
