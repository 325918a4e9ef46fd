#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace crv {

// The host's core lock (the root accessor lock): recursive and timed like std::recursive_timed_mutex, and
// the plug-ins' samplers take it around every device access. Its holder can also lend it to one other
// thread while it waits for that thread (Loan): a sampler's stop, which holds the lock, waits for the
// notification that the herald thread is delivering, and that notification may call back into the
// accessor. During a loan only the borrower may take the lock; the lender, blocked in its wait, does
// nothing under it, so the calls that the lock serialises still never overlap.
class RootAccessorLock {
public:
    RootAccessorLock() = default;
    RootAccessorLock(RootAccessorLock const&) = delete;
    RootAccessorLock& operator=(RootAccessorLock const&) = delete;

    void lock() {
        std::thread::id const me = std::this_thread::get_id();
        std::unique_lock<std::mutex> guard(state);
        if (owner == me) {
            ++depth;
            return;
        }
        ++waiting;
        changed.wait(guard, [this, me] { return admits(me); });
        --waiting;
        take(me);
    }

    bool try_lock() {
        std::thread::id const me = std::this_thread::get_id();
        std::lock_guard<std::mutex> guard(state);
        if (owner == me) {
            ++depth;
            return true;
        }
        if (!admits(me)) return false;
        take(me);
        return true;
    }

    template <class Rep, class Period>
    bool try_lock_for(std::chrono::duration<Rep, Period> const& timeout) {
        return try_lock_until(std::chrono::steady_clock::now() + timeout);
    }

    template <class Clock, class Duration>
    bool try_lock_until(std::chrono::time_point<Clock, Duration> const& deadline) {
        std::thread::id const me = std::this_thread::get_id();
        std::unique_lock<std::mutex> guard(state);
        if (owner == me) {
            ++depth;
            return true;
        }
        ++waiting;
        bool const admitted = changed.wait_until(guard, deadline, [this, me] { return admits(me); });
        --waiting;
        if (!admitted) return false;
        take(me);
        return true;
    }

    void unlock() {
        std::lock_guard<std::mutex> guard(state);
        if (owner != std::this_thread::get_id() || depth == 0) return;  // not held by this thread
        if (--depth != 0) return;
        owner = std::thread::id();
        if (waiting != 0) changed.notify_all();
    }

    // Whether the calling thread holds the lock (its own or lent to it).
    bool heldByCurrentThread() {
        std::lock_guard<std::mutex> guard(state);
        return owner == std::this_thread::get_id();
    }

    // Lends the lock, for the life of the object, to the thread `borrower`: only that thread may take it
    // meanwhile. Does nothing unless the calling thread holds the lock. The end of the loan waits until
    // the borrower has let go of the lock (the call it makes under it ends) and gives it back to the lender
    // with its former depth; the lender must not wait on the borrower with anything else that the
    // borrower may need under the lock. A borrower may lend it on in turn.
    class Loan {
    public:
        Loan(RootAccessorLock* lock, std::thread::id borrower) : lock(lock) {
            if (lock == nullptr) return;
            std::thread::id const me = std::this_thread::get_id();
            std::lock_guard<std::mutex> guard(lock->state);
            if (lock->owner != me || borrower == me) {
                this->lock = nullptr;
                return;
            }
            savedDepth = lock->depth;
            savedLent = lock->lent;
            savedBorrower = lock->borrower;
            lock->owner = std::thread::id();
            lock->depth = 0;
            lock->lent = true;
            lock->borrower = borrower;
            if (lock->waiting != 0) lock->changed.notify_all();
        }
        ~Loan() {
            if (lock == nullptr) return;
            std::unique_lock<std::mutex> guard(lock->state);
            ++lock->waiting;
            lock->changed.wait(guard, [this] { return lock->owner == std::thread::id(); });
            --lock->waiting;
            lock->owner = std::this_thread::get_id();
            lock->depth = savedDepth;
            lock->lent = savedLent;
            lock->borrower = savedBorrower;
        }
        Loan(Loan const&) = delete;
        Loan& operator=(Loan const&) = delete;

        // Whether the lock was lent (the calling thread held it).
        bool active() const { return lock != nullptr; }

    private:
        RootAccessorLock* lock;
        uint32_t savedDepth = 0;
        bool savedLent = false;
        std::thread::id savedBorrower;
    };

private:
    bool admits(std::thread::id me) const { return owner == std::thread::id() && (!lent || borrower == me); }
    void take(std::thread::id me) {
        owner = me;
        depth = 1;
    }

    std::mutex state;
    std::condition_variable changed;
    std::thread::id owner;  // none while free
    uint32_t depth = 0;
    uint32_t waiting = 0;   // threads waiting in lock, try_lock_until or the end of a loan
    bool lent = false;      // while lent, only `borrower` is admitted
    std::thread::id borrower;
};

}  // namespace crv
