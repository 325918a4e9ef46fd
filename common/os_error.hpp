#pragma once

#include <string>

#include "common/error_code.hpp"
#include "common/result.hpp"

namespace crv {

// Operating-system error numbers as error codes, texts and results.
class OsError {
public:
    // The calling thread's last error number (errno); take it right after the failing call.
    static int getLastError();
    // The calling thread's last network error number; errno on this system as well.
    static int getLastNetworkError();
    // EPERM, EACCES: AccessDenied; ENOENT, ENXIO, ENODEV: ResourceNotFound; ENOMEM: OutOfMemory;
    // EINVAL: InvalidArguments; ETXTBSY: ResourceUnavailable; ETIMEDOUT: TimeoutError; 0: Success;
    // any other number, negative ones included: GeneralError.
    static CrvErrorCode castOsErrorToErrorCode(int error);
    // The system's message for the number; never empty ("OS error code <n>." when the system has none).
    static std::string getOsErrorText(int error);
    // Success for 0; otherwise a failure with the number's text and code, the number as extended code.
    static ResultVoid castOsErrorToResult(int error);
};

}  // namespace crv
