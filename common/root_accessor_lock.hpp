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
// nothing under it, so the calls that the lock serialises never overlap.
//
// A borrower that holds the lock may lend it on in turn. Loans form a stack, and each ends only from the
// top: the end of a loan waits until every loan made under it has ended and its borrower has let go of
// the lock, whatever order their lenders stop waiting in. So the lock is lent, at any moment, to the
// borrower of the latest loan that has not ended, and is free for all only once every loan has ended.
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

    // The lock's state at one moment, for diagnostics and tests.
    struct Snapshot {
        std::thread::id owner;     // none while no thread holds it
        uint32_t depth = 0;        // the owner's levels
        uint32_t loans = 0;        // loans that have not ended
        std::thread::id borrower;  // the latest such loan's borrower, the one thread admitted meanwhile
        uint32_t waiting = 0;      // threads waiting in lock, try_lock_until or the end of a loan
    };
    Snapshot snapshot() {
        std::lock_guard<std::mutex> guard(state);
        return Snapshot{owner, depth, loans, top != nullptr ? top->borrower : std::thread::id(), waiting};
    }

    // Lends the lock, for the life of the object, to the thread `borrower`: only that thread may take it
    // meanwhile. Does nothing unless the calling thread holds the lock (its own or lent to it) and the
    // borrower is another thread. The end of the loan (the destructor, on the lending thread) waits, with
    // no bound, until every loan made under it has ended and the borrower has let go of the lock (the call
    // it makes under it has returned), then gives the lock back to the lender with its former depth. So
    // the lender must not wait on the borrower, nor on anyone the borrower lends it on to, with anything
    // else that they may need under the lock: the end of the loan would then never come.
    class Loan {
    public:
        Loan(RootAccessorLock* lock, std::thread::id borrower) : lock(lock), borrower(borrower) {
            if (lock == nullptr) return;
            std::thread::id const me = std::this_thread::get_id();
            std::lock_guard<std::mutex> guard(lock->state);
            if (lock->owner != me || borrower == me) {
                this->lock = nullptr;
                return;
            }
            savedDepth = lock->depth;
            below = lock->top;
            lock->top = this;
            ++lock->loans;
            lock->owner = std::thread::id();
            lock->depth = 0;
            if (lock->waiting != 0) lock->changed.notify_all();
        }
        ~Loan() {
            if (lock == nullptr) return;
            std::unique_lock<std::mutex> guard(lock->state);
            ++lock->waiting;
            lock->changed.wait(guard, [this] { return lock->top == this && lock->owner == std::thread::id(); });
            --lock->waiting;
            lock->top = below;
            --lock->loans;
            lock->owner = std::this_thread::get_id();
            lock->depth = savedDepth;
        }
        Loan(Loan const&) = delete;
        Loan& operator=(Loan const&) = delete;

        // Whether the lock was lent (the calling thread held it).
        bool active() const { return lock != nullptr; }

    private:
        friend class RootAccessorLock;

        RootAccessorLock* lock;
        std::thread::id borrower;
        uint32_t savedDepth = 0;
        Loan* below = nullptr;  // the loan under which this one was made, if any
    };

private:
    bool admits(std::thread::id me) const {
        return owner == std::thread::id() && (top == nullptr || top->borrower == me);
    }
    void take(std::thread::id me) {
        owner = me;
        depth = 1;
    }

    std::mutex state;
    std::condition_variable changed;
    std::thread::id owner;  // none while free or lent
    uint32_t depth = 0;
    uint32_t waiting = 0;   // threads waiting in lock, try_lock_until or the end of a loan
    Loan* top = nullptr;    // the latest loan that has not ended: only its borrower is admitted
    uint32_t loans = 0;     // loans that have not ended
};

}  // namespace crv
