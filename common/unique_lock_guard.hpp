#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>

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

template <class Mutex>
class unique_lock_guard : public base_lock_guard<Mutex> {
public:
    using base_lock_guard<Mutex>::base_lock_guard;

    void lockObject() override { this->mutex.lock(); }

    bool tryLockObject(uint32_t timeoutUs) override {
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer does not see locks taken with pthread_mutex_clocklock (what try_lock_for uses),
        // so its builds wait on the system clock instead.
        return this->mutex.try_lock_until(std::chrono::system_clock::now() + std::chrono::microseconds(timeoutUs));
#else
        // Measured on the monotonic clock, so a change of the wall clock neither stretches nor cuts it.
        return this->mutex.try_lock_for(std::chrono::microseconds(timeoutUs));
#endif
    }

    void unlockObject() override { this->mutex.unlock(); }
};

}  // namespace rt
