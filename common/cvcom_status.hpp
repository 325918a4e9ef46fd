#pragma once

// Status codes of the component-object layer: the one table that the host services, their clients in the
// plug-ins and the core's own users of the host services share.
//
// A status is a signed 32-bit number; negative means failure, S_OK (0) success and S_FALSE (1) a success
// that answers "no" or "fewer than asked".
//
// The table keeps three kinds of failure apart:
// - Conditions of the layer itself (no such interface, null pointer, bad argument, text buffer too small,
//   not bound, reference count at its limit, ...) carry 0x8004 in their upper half and a fitting error
//   number in their lower half.
// - A failed system call carries 0x8007 in its upper half and the errno in its lower half
//   (cvStatusFromErrno). The socket client reads those low 16 bits (1 and 13 mean access denied), and
//   the socket service's time-out is 0x8007003E (ETIME).
// - E_ACCESSDENIED keeps the value 0x80070005 that callers of the raw Ethernet service compare against
//   to tell "raw frames not permitted" from other failures. So that this value is never ambiguous,
//   cvStatusFromErrno(EIO) answers E_FAIL (0x80040005) instead of 0x80070005.
// PlatformGetErrorText (common/cvcom.hpp) turns every status of this table into a text.

#include <cstdint>

constexpr int32_t cvStatusValue(uint32_t value) { return static_cast<int32_t>(value); }

inline constexpr int32_t S_OK = 0;
inline constexpr int32_t S_FALSE = 1;

inline constexpr int32_t E_UNEXPECTED = cvStatusValue(0x8000FFFFu);
inline constexpr int32_t E_NOINTERFACE = cvStatusValue(0x80040026u);           // ENOSYS
inline constexpr int32_t E_OUTOFMEMORY = cvStatusValue(0x8004000Cu);           // ENOMEM
inline constexpr int32_t E_POINTER = cvStatusValue(0x8004000Eu);               // EFAULT
inline constexpr int32_t E_INVALIDARG = cvStatusValue(0x80040016u);            // EINVAL
inline constexpr int32_t E_FAIL = cvStatusValue(0x80040005u);                  // EIO
inline constexpr int32_t E_HANDLE = cvStatusValue(0x80040009u);                // EBADF
inline constexpr int32_t E_NOTIMPL = cvStatusValue(0x8004005Fu);               // EOPNOTSUPP
inline constexpr int32_t E_ILLEGAL_METHOD_CALL = cvStatusValue(0x8004006Au);   // EISCONN
inline constexpr int32_t E_ACCESSDENIED = cvStatusValue(0x80070005u);          // see above

// A text does not fit the caller's buffer.
inline constexpr int32_t CV_E_INSUFFICIENT_BUFFER = cvStatusValue(0x80040069u);  // ENOBUFS
// The environment variable of the class factory is missing; a function group is not bound; a service
// is used without a reference on it.
inline constexpr int32_t CV_E_NOT_DEFINED = cvStatusValue(0x8004004Du);          // EBADFD
// A reference count or a use count is at its maximum.
inline constexpr int32_t CV_E_TOO_MANY_REFS = cvStatusValue(0x8004006Du);        // ETOOMANYREFS
// A socket's check status saw no condition within its time-out.
inline constexpr int32_t CV_E_TIMEOUT = cvStatusValue(0x8007003Eu);              // ETIME
// A system call failed but left errno at 0.
inline constexpr int32_t CV_E_UNKNOWN_SYSTEM_ERROR = cvStatusValue(0xFFFFFFFFu);

constexpr bool cvSucceeded(int32_t status) { return status >= 0; }
constexpr bool cvFailed(int32_t status) { return status < 0; }

// The status of a failed system call whose error number is `error`.
constexpr int32_t cvStatusFromErrno(int error) {
    if (error == 0) return CV_E_UNKNOWN_SYSTEM_ERROR;
    if (error == 5) return E_FAIL;  // EIO, kept apart from E_ACCESSDENIED
    return cvStatusValue(0x80070000u | (static_cast<uint32_t>(error) & 0xFFFFu));
}

// True for the statuses that mean "the system refused access": E_ACCESSDENIED and the statuses of
// failed system calls with EPERM or EACCES.
constexpr bool cvIsAccessDenied(int32_t status) {
    const uint32_t value = static_cast<uint32_t>(status);
    if (status == E_ACCESSDENIED) return true;
    if ((value & 0xFFFF0000u) != 0x80070000u) return false;
    const uint32_t error = value & 0xFFFFu;
    return error == 1 || error == 13;
}
