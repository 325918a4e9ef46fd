#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

// clang names ThreadSanitizer builds through __has_feature, g++ through __SANITIZE_THREAD__.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVANE_HAS_TSAN_FEATURE 1
#endif
#endif
#ifndef CORVANE_HAS_TSAN_FEATURE
#define CORVANE_HAS_TSAN_FEATURE 0
#endif

namespace rt {

// Lock, timed try-lock and unlock of a mutex behind one abstract type.
template <class Mutex>
class lock_holder {
public:
    virtual ~lock_holder() = default;
    virtual void lockObject() = 0;
    // Tries to lock for at most timeoutUs microseconds; true when locked.
    virtual bool tryLockObject(uint32_t timeoutUs) = 0;
    virtual void unlockObject() = 0;
};

// A scope guard over a timed mutex: holds it from lock() (or from construction by adoption) until
// unlock() or its destruction.
template <class Mutex>
class base_lock_guard : public lock_holder<Mutex> {
public:
    explicit base_lock_guard(Mutex& mutex) : mutex(mutex), owns(false) {}
    // Adopts a lock that the caller already holds.
    base_lock_guard(Mutex& mutex, std::adopt_lock_t) : mutex(mutex), owns(true) {}
    ~base_lock_guard() override {
        // The derived guard is gone by now, so unlock the mutex directly.
        if (owns) mutex.unlock();
    }
    base_lock_guard(const base_lock_guard&) = delete;
    base_lock_guard& operator=(const base_lock_guard&) = delete;

    void lock() {
        if (owns) throw std::logic_error("The object is already locked.");
        this->lockObject();
        owns = true;
    }

    void unlock() {
        if (!owns) throw std::logic_error("The object is not locked.");
        this->unlockObject();
        owns = false;
    }

    bool ownsLock() const { return owns; }

protected:
    Mutex& mutex;
    bool owns;
};

// Tries to lock a timed mutex for at most timeoutUs microseconds, measured on the monotonic clock (a
// change of the wall clock neither stretches nor cuts the wait); true when locked. The one place where
// the system's timed lock attempts are made.
template <class Mutex>
bool try_lock_for_us(Mutex& mutex, uint32_t timeoutUs) {
#if defined(__SANITIZE_THREAD__) || CORVANE_HAS_TSAN_FEATURE
    // ThreadSanitizer does not see a lock taken by pthread_mutex_clocklock (libstdc++'s try_lock_for on
    // the monotonic clock): it would report the unlock of a mutex it never saw locked, and races on the
    // data the lock guards. Its builds poll with try_lock, which it sees, until the same deadline.
    using Clock = std::chrono::steady_clock;
    Clock::time_point const deadline = Clock::now() + std::chrono::microseconds(timeoutUs);
    for (;;) {
        if (mutex.try_lock()) return true;
        Clock::time_point const now = Clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::microseconds(50)));
    }
#else
    return mutex.try_lock_for(std::chrono::microseconds(timeoutUs));
#endif
}

template <class Mutex>
class unique_lock_guard : public base_lock_guard<Mutex> {
public:
    using base_lock_guard<Mutex>::base_lock_guard;

    void lockObject() override { this->mutex.lock(); }

    bool tryLockObject(uint32_t timeoutUs) override { return try_lock_for_us(this->mutex, timeoutUs); }

    void unlockObject() override { this->mutex.unlock(); }
};

}  // namespace rt
