/*
 * Turns errno values into the library's codes, texts and results; only the two getters read errno,
 * the conversions work on the number passed in.
 */
#include "common/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace crv {

int OsError::getLastError() { return errno; }

int OsError::getLastNetworkError() { return errno; }

CrvErrorCode OsError::castOsErrorToErrorCode(int error) {
    switch (error) {
        case 0: return CrvErrorCode::Success;
        case EPERM:
        case EACCES: return CrvErrorCode::AccessDenied;
        case ENOENT:
        case ENXIO:
        case ENODEV: return CrvErrorCode::ResourceNotFound;
        case ENOMEM: return CrvErrorCode::OutOfMemory;
        case EINVAL: return CrvErrorCode::InvalidArguments;
        case ETXTBSY: return CrvErrorCode::ResourceUnavailable;
        case ETIMEDOUT: return CrvErrorCode::TimeoutError;
        // EBUSY and EAGAIN, for example, end here; castOsErrorToResult still keeps their number as
        // the extended code.
        default: return CrvErrorCode::GeneralError;
    }
}

std::string OsError::getOsErrorText(int error) {
    char buffer[256] = {};
    // GNU strerror_r: thread-safe, answers the message (in buffer or in the system's own table).
    const char* message = ::strerror_r(error, buffer, sizeof(buffer));
    // Tested before the return, because building a std::string from a null pointer is undefined.
    if (message == nullptr || *message == '\0') return "OS error code " + std::to_string(error) + ".";
    return message;
}

ResultVoid OsError::castOsErrorToResult(int error) {
    if (error == 0) return ResultVoid();
    // The cast wraps negative numbers: -1 gives GeneralError with extended code 4294967295.
    return ResultVoid(castOsErrorToErrorCode(error), static_cast<uint32_t>(error), getOsErrorText(error));
}

}  // namespace crv
