/*
 * Runs worker threads, each driven by a heap record that its creator holds as a handle, and
 * answers whether the calling thread may still wait once the process is ending. The creator and
 * the worker share the record, and its atomic `stop` is how the one ends the other.
 */
#include "ethercat/src/master/os/os_thread.hpp"

#include <errno.h>

#include <new>

#include "common/library_thread.hpp"
#include "common/logger.hpp"
#include "common/process_end.hpp"
#include "common/realtime_thread.hpp"
#include "common/usec_timers_api_cli.hpp"

void* async_proc_object::threadProc(void* record) {
    auto* self = static_cast<async_proc_object*>(record);
    if (self->oneShot != 0) {
        if (self->period != 0 && self->stop.load() == 0) sleepUsec(self->period);
        if (self->stop.load() == 0) self->procedure(self->argument);
        return nullptr;
    }
    // The pause comes before each call, so the first call is one period late and the procedure's
    // run time adds to the cycle: period 1000 and a 300 usec call give about 1300.
    while (self->stop.load() == 0) {
        if (self->period != 0) {
            sleepUsec(self->period);
            // A stop during the pause must not lead to another call.
            if (self->stop.load() != 0) break;
        }
        self->procedure(self->argument);
    }
    return nullptr;
}

namespace {
// Kept per thread, so a marked thread does not change the answer for others.
thread_local bool waitsThroughEnd = false;
}  // namespace

extern "C" {

int endRefusesWaits(void) { return !waitsThroughEnd && crv::processEnd::begun() ? 1 : 0; }

void waitThroughEnd(int keep) { waitsThroughEnd = keep != 0; }

uint64_t currentThreadId(void) { return static_cast<uint64_t>(pthread_self()); }

void* createAsyncEvent(async_proc procedure, void* argument, unsigned stackSize, unsigned period, int oneShot,
                       int highPriority) {
    if (procedure == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    auto* record = new (std::nothrow) async_proc_object{procedure, argument, period, oneShot, {0}, pthread_t{}};
    if (record == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error == 0) {
        error = pthread_attr_setstacksize(&attributes, stackSize);
        if (error == 0) error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_JOINABLE);
        if (error == 0) error = crv::startLibraryPthread(&record->thread, &attributes, &async_proc_object::threadProc, record);
        pthread_attr_destroy(&attributes);
    }
    if (error != 0) {
        delete record;
        errno = error;
        return nullptr;
    }
    // Applied to the running thread, so its first steps may still be at normal priority.
    if (highPriority != 0) {
        try {
            crv::applyRealtimeScheduling(record->thread, "EtherCAT worker",
                                         cvlog::Logger::getLogger(cvlog::CORVANE_ETHERCAT));
        } catch (...) {
            // Without its logger the worker still runs; the scheduling outcome is not part of the result.
        }
    }
    return record;
}

// Joins before deleting, because the worker reads the record until it returns. A one-shot worker
// needs this call too, even when it has finished. It must not come from the worker's own
// procedure, which would be joining itself.
int freeAsyncEvent(void* handle) {
    if (handle == nullptr) return -1;
    auto* record = static_cast<async_proc_object*>(handle);
    record->stop.store(1);
    pthread_join(record->thread, nullptr);
    delete record;
    return 0;
}
}
