#include "ethercat/src/master/os/os_lock.hpp"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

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

int releaseLock(void* handle) {
    if (handle == nullptr) return EINVAL;
    return pthread_mutex_unlock(static_cast<pthread_mutex_t*>(handle));
}
}

lock_handle_guard::lock_handle_guard(void* lockHandle) : handle(lockHandle) { acquireLock(handle); }

lock_handle_guard::~lock_handle_guard() { releaseLock(handle); }
