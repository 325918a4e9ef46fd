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

// The end of the process (common/process_end.hpp) as the waits of the master and of the network runtime
// see it: 1 once the end has begun, for every thread but one marked by waitThroughEnd; 0 otherwise. A wait
// that this answers 1 for does not begin (a frame is not sent, a pause is not slept, a time budget counts
// as spent), so that the call in flight ends at its next step with the error of a wait that ran out.
EC_OS_EXPORT int endRefusesWaits(void);
// Marks the calling thread (non-zero) as one whose waits go on through the end, or takes the mark away.
// The process-data thread is so marked: its cyclic exchange must keep the slaves' watchdogs fed while the
// application's calls end around it.
EC_OS_EXPORT void waitThroughEnd(int keep);
}
