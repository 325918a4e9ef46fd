#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/error_code.hpp"
#include "common/result.hpp"

// The 32-bit abort codes that a drive answers when it refuses an object access, whatever the bus. Each
// enumerator's value is its abort code.
enum ErrorCode : int32_t {
    SdoAbortGeneralProtocolError = 0x05000000,
    SdoAbortToggleBitNotChanged = 0x05030000,
    SdoAbortProtocolTimeout = 0x05040000,
    SdoAbortUnknownCommandSpecifier = 0x05040001,
    SdoAbortInvalidBlockSize = 0x05040002,
    SdoAbortInvalidSequenceNumber = 0x05040003,
    SdoAbortCrcError = 0x05040004,
    SdoAbortOutOfMemory = 0x05040005,
    SdoAbortUnsupportedAccess = 0x06010000,
    SdoAbortWriteOnly = 0x06010001,
    SdoAbortReadOnly = 0x06010002,
    SdoAbortObjectDoesNotExist = 0x06020000,
    SdoAbortNotPdoMappable = 0x06040041,
    SdoAbortPdoLengthExceeded = 0x06040042,
    SdoAbortParameterIncompatible = 0x06040043,
    SdoAbortInternalIncompatibility = 0x06040047,
    SdoAbortHardwareError = 0x06060000,
    SdoAbortParameterLength = 0x06070010,
    SdoAbortParameterTooLong = 0x06070012,
    SdoAbortParameterTooShort = 0x06070013,
    SdoAbortSubIndexDoesNotExist = 0x06090011,
    SdoAbortValueExceeded = 0x06090030,
    SdoAbortValueTooHigh = 0x06090031,
    SdoAbortValueTooLow = 0x06090032,
    SdoAbortMaxLessThanMin = 0x06090036,
    SdoAbortGeneralError = 0x08000000,
    SdoAbortDataNotStored = 0x08000020,
    SdoAbortDataNotStoredLocalControl = 0x08000021,
    SdoAbortDataNotStoredState = 0x08000022,
    SdoAbortNoObjectDictionary = 0x08000023,
    SdoAbortNoDataAvailable = 0x08000024,
    SdoAbortGenericError = -1,  // 0xFFFFFFFF
};

namespace crv {

// The table of abort codes that the system knows, with a description of each, and the error code of a
// failed result that carries one.
class ErrorCodeUtil {
public:
    // Abort code to (abort value, description); the value equals the key in every row. Kept at the end of
    // the process (common/process_end.hpp): a transfer's thread may still look a code up then.
    static const std::map<ErrorCode, std::pair<int, std::string>>& listOfErrorCode;

    static bool isValidErrorCode(int value);
    static std::optional<ErrorCode> getErrorCodeFromValue(int value);
    static std::optional<std::pair<int, std::string>> getValueAndDescriptionFromErrorCode(ErrorCode code);
    static std::optional<int> getValueFromErrorCode(ErrorCode code);
    static std::optional<std::string> getDesciptionFromErrorCode(ErrorCode code);

    // The error code of a failed result that carries the abort value: the table's class for a known
    // value, ProtocolError for any other.
    static CrvErrorCode getResultErrorCode(uint32_t abortValue);
    // A failed result for a received abort value: the table's error code, the value as extended code,
    // and text.
    static ResultVoid toResult(uint32_t abortValue, const std::string& text);
};

}  // namespace crv
