#pragma once

#include <cstdint>

namespace crv {

// The failure classes of every result. The values are grouped by hundreds and nothing else is ever
// produced: foreign status values (operating-system errors, component status codes) map onto these.
enum class CrvErrorCode : int32_t {
    Success = 0,
    GeneralError = 1,
    BusUnavailable = 100,
    CommunicationError = 200,
    ProtocolError = 300,
    ODDoesNotExist = 400,
    ODInvalidAccess = 401,
    ODTypeMismatch = 402,
    OperationAborted = 500,
    OperationNotSupported = 600,
    InvalidOperation = 601,
    InvalidArguments = 602,
    AccessDenied = 603,
    ResourceNotFound = 604,
    ResourceUnavailable = 605,
    OutOfMemory = 606,
    TimeoutError = 607,
};

}  // namespace crv
