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
EC_OS_EXPORT int releaseLock(void* handle);
}

// Holds a lock of allocLock for its scope.
struct EC_OS_EXPORT lock_handle_guard {
    explicit lock_handle_guard(void* handle);
    ~lock_handle_guard();
    lock_handle_guard(const lock_handle_guard&) = delete;
    lock_handle_guard& operator=(const lock_handle_guard&) = delete;

    void* handle;
};
