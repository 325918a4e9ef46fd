/*
 * Wraps POSIX mutexes and a counting signal behind plain handles, plus a guard that holds a lock
 * for its scope. A signal pairs a mutex and a condition variable with a count; raising changes the
 * count under the mutex, and waiting compares it with a value the caller read earlier. Handles
 * must no longer be in use by any thread when they are freed.
 */
#include "ethercat/src/master/os/os_lock.hpp"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <new>

namespace {
// `count` is read and changed only under `mutex`; it may wrap, since waiters test it for
// difference and not for order.
struct Signal {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    uint32_t count;
};
}  // namespace

extern "C" {

void* allocLock(int recursive) {
    auto* mutex = static_cast<pthread_mutex_t*>(::malloc(sizeof(pthread_mutex_t)));
    if (mutex == nullptr) return nullptr;
    pthread_mutexattr_t attributes;
    int error = pthread_mutexattr_init(&attributes);
    if (error == 0) {
        if (recursive != 0) error = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        if (error == 0) error = pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
        if (error == 0) error = pthread_mutex_init(mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    if (error != 0) {
        ::free(mutex);
        // The pthread calls return their error instead of setting errno; it is stored after the
        // free, which could otherwise change it.
        errno = error;
        return nullptr;
    }
    return mutex;
}

void freeLock(void* handle) {
    if (handle == nullptr) return;
    pthread_mutex_destroy(static_cast<pthread_mutex_t*>(handle));
    ::free(handle);
}

int acquireLock(void* handle) {
    if (handle == nullptr) return EINVAL;
    return pthread_mutex_lock(static_cast<pthread_mutex_t*>(handle));
}

int tryAcquireLock(void* handle) {
    if (handle == nullptr) return EINVAL;
    return pthread_mutex_trylock(static_cast<pthread_mutex_t*>(handle));
}

int releaseLock(void* handle) {
    if (handle == nullptr) return EINVAL;
    return pthread_mutex_unlock(static_cast<pthread_mutex_t*>(handle));
}

void* allocSignal(void) {
    auto* signal = new (std::nothrow) Signal{};
    if (signal == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    pthread_mutexattr_t mutexAttributes;
    pthread_condattr_t conditionAttributes;
    int error = pthread_mutexattr_init(&mutexAttributes);
    if (error == 0) {
        error = pthread_mutexattr_setprotocol(&mutexAttributes, PTHREAD_PRIO_INHERIT);
        if (error == 0) error = pthread_mutex_init(&signal->mutex, &mutexAttributes);
        pthread_mutexattr_destroy(&mutexAttributes);
    }
    if (error == 0) {
        error = pthread_condattr_init(&conditionAttributes);
        if (error == 0) {
            // waitSignal computes its deadline on the monotonic clock, while a condition variable
            // uses the realtime clock by default; without this line the two would not match.
            error = pthread_condattr_setclock(&conditionAttributes, CLOCK_MONOTONIC);
            if (error == 0) error = pthread_cond_init(&signal->changed, &conditionAttributes);
            pthread_condattr_destroy(&conditionAttributes);
        }
        // Reached only when the mutex was made, so a failed mutex initialisation is never followed
        // by its destruction.
        if (error != 0) pthread_mutex_destroy(&signal->mutex);
    }
    if (error != 0) {
        delete signal;
        errno = error;
        return nullptr;
    }
    return signal;
}

void freeSignal(void* handle) {
    if (handle == nullptr) return;
    auto* signal = static_cast<Signal*>(handle);
    pthread_cond_destroy(&signal->changed);
    pthread_mutex_destroy(&signal->mutex);
    delete signal;
}

uint32_t signalCount(void* handle) {
    if (handle == nullptr) return 0;
    auto* signal = static_cast<Signal*>(handle);
    pthread_mutex_lock(&signal->mutex);
    const uint32_t count = signal->count;
    pthread_mutex_unlock(&signal->mutex);
    return count;
}

void raiseSignal(void* handle) {
    if (handle == nullptr) return;
    auto* signal = static_cast<Signal*>(handle);
    // Counting under the mutex keeps a change from falling between a waiter's comparison and its
    // sleep.
    pthread_mutex_lock(&signal->mutex);
    ++signal->count;
    pthread_cond_broadcast(&signal->changed);
    pthread_mutex_unlock(&signal->mutex);
}

int waitSignal(void* handle, uint32_t seen, uint32_t usec) {
    if (handle == nullptr) return 0;
    auto* signal = static_cast<Signal*>(handle);
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(usec / 1000000);
    until.tv_nsec += static_cast<long>(usec % 1000000) * 1000;
    // At 10.7 s, a wait of 2,500,000 usec gives 12 s and 1,200,000,000 ns, carried over to 13.2 s.
    // One carry is enough, as both parts are below a second.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        ++until.tv_sec;
    }
    pthread_mutex_lock(&signal->mutex);
    int error = 0;
    // Bounded: every round but the last is a wake-up without a change, and a time-out ends the loop.
    for (int round = 0; round < 64 && signal->count == seen && error != ETIMEDOUT; ++round) {
        error = pthread_cond_timedwait(&signal->changed, &signal->mutex, &until);
    }
    // The count decides, not the error, so a change that arrives together with the time-out still
    // answers 1.
    const int changed = signal->count != seen ? 1 : 0;
    pthread_mutex_unlock(&signal->mutex);
    return changed;
}
}

// For a null handle both lock calls just return EINVAL, so the guard then holds nothing. The lock
// must outlive the guard.
lock_handle_guard::lock_handle_guard(void* lockHandle) : handle(lockHandle) { acquireLock(handle); }

lock_handle_guard::~lock_handle_guard() { releaseLock(handle); }
