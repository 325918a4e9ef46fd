#pragma once

// Mutexes of the master: heap-allocated, priority inheritance always (the process-data thread runs at
// real-time priority and shares these locks with ordinary threads).

#include "ethercat/src/master/os/os_time.hpp"

extern "C" {

// A new mutex, recursive when `recursive` is non-zero; null (errno set) when it cannot be made.
EC_OS_EXPORT void* allocLock(int recursive);
EC_OS_EXPORT void freeLock(void* handle);
// 0 or the POSIX error number.
EC_OS_EXPORT int acquireLock(void* handle);
// 0 when taken, EBUSY when another thread holds it, or another POSIX error number.
EC_OS_EXPORT int tryAcquireLock(void* handle);
EC_OS_EXPORT int releaseLock(void* handle);

// A signal: a count of changes that threads wait on. raiseSignal counts one change and wakes every waiter.
// A waiter reads the count (signalCount) before it looks at what it waits for, then waits for the count
// to move on from what it read (waitSignal), so that a change between its look and its wait is not lost.
// Null (errno set) when it cannot be made.
EC_OS_EXPORT void* allocSignal(void);
EC_OS_EXPORT void freeSignal(void* handle);
EC_OS_EXPORT uint32_t signalCount(void* handle);
EC_OS_EXPORT void raiseSignal(void* handle);
// 1 once the count differs from `seen`; 0 when `usec` microseconds of the monotonic clock passed without
// a change (a slice of a longer wait, whose deadline its caller keeps on the host's clock), or for a null
// handle.
EC_OS_EXPORT int waitSignal(void* handle, uint32_t seen, uint32_t usec);
}

// Holds a lock of allocLock for its scope.
struct EC_OS_EXPORT lock_handle_guard {
    explicit lock_handle_guard(void* handle);
    ~lock_handle_guard();
    lock_handle_guard(const lock_handle_guard&) = delete;
    lock_handle_guard& operator=(const lock_handle_guard&) = delete;

    void* handle;
};
