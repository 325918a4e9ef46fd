#pragma once

// Thread identity and the worker threads of the master and the network runtime.

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "ethercat/src/master/os/os_time.hpp"

typedef void (*async_proc)(void* argument);

// The record behind a worker handle.
struct async_proc_object {
    async_proc procedure;
    void* argument;
    uint32_t period;             // microseconds
    int32_t oneShot;
    std::atomic<int32_t> stop;   // written by freeAsyncEvent, read by the worker between calls
    pthread_t thread;            // 0 until the thread exists

    static void* threadProc(void* record);
};

extern "C" {

// The calling thread's identifier: the key under which the master files its errors.
EC_OS_EXPORT uint64_t currentThreadId(void);

// Starts a joinable thread with exactly `stackSize` bytes of stack running `procedure(argument)`:
// one-shot, after `period` microseconds (when not stopped first); or periodically every `period`
// microseconds (back to back for 0) until freeAsyncEvent. With `highPriority` the thread is switched to
// real-time FIFO scheduling at priority 40 where the system grants it (a refusal is logged and the
// thread runs on at normal priority). Null, with errno set, when no thread was started.
EC_OS_EXPORT void* createAsyncEvent(async_proc procedure, void* argument, unsigned stackSize, unsigned period,
                                    int oneShot, int highPriority);

// Stops the worker (a call in progress finishes first), joins it and frees the record. -1 for null.
EC_OS_EXPORT int freeAsyncEvent(void* handle);
}
