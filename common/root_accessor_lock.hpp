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
// the lock, whatever order their lenders stop waiting in.
//
// Who may wait for whom. These are the waits that meet the lock; each wait for another thread is made
// through a Loan, so the lock knows it. A thread may wait
//   - for the lock itself (lock, try_lock_for): for its holder to let go, or for a loan's heir (below);
//   - at the end of its loan: for the borrower, and every loan made under it, to let go;
//   - in the logging registry's settle (LoggingCallbackSink::awaitReleased): for the delivery thread of a
//     callback that it released, whose call in progress may call the accessor;
//   - in a sampler's stop or drop (SamplerHerald): for the herald thread, whose notification in progress
//     may call the accessor, or for the herald thread to end (the drop of the last sampler).
// A Loan names the thread waited for. The lender gives up what it holds of the lock meanwhile, and the
// lock goes down the waits: while a loan is out, the one thread admitted (the heir) is its borrower, or,
// when the borrower itself waits for a thread through a Loan (holding the lock or not: a registry's settle
// lets go of the lock before it waits), the thread that it waits for, and so on along the waits. A thread
// that waits for another, with or without a claim on the lock at that moment, thus never keeps the lock
// from it: if the lock comes to it later (a stop lends it to a herald thread that waits already), it
// passes on to the thread at the end of its waits, which is the one thread that waits for nobody.
//
// Why there is no circle. A thread that waits for the lock waits for the heir, who waits for nobody through
// a Loan and is admitted. The end of a loan waits for its borrower and the loans made under it, which is
// to say for the threads its lender waited for. So a circle would have to be one of waits through Loans,
// and those go to two kinds of thread only:
//   - a delivery thread, from the thread that released its callback. A callback's call releases only
//     the callback current at that moment, which was attached after its own, so a delivery thread waits
//     only for the delivery threads of later callbacks: no circle among them, and none through the
//     application's threads, which nobody waits for;
//   - a herald thread, from a stop or a drop.
// So every circle passes through a herald thread: its notification waits (for a delivery thread, or for
// another plug-in's herald thread) for a thread that comes to wait for it (a logging callback's call, or
// another notification, that stops a sampler of that plug-in). The waits for a herald thread look for
// that with waitsFor(), as they begin and in short steps after, and end without waiting: they leave the
// run's remaining reports to the herald thread. What a callback waits for outside the library (its own
// locks, an event) the lock does not see: only those waits' bound (HERALD_STOP_WAIT_MS) covers it.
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
        std::thread::id borrower;  // the latest such loan's borrower
        std::thread::id heir;      // the one thread admitted meanwhile: the borrower, or whom it waits for
        uint32_t waiting = 0;      // threads waiting in lock, try_lock_until or the end of a loan
    };
    Snapshot snapshot() {
        std::lock_guard<std::mutex> guard(state);
        return Snapshot{owner, depth, loans, top != nullptr ? top->borrower : std::thread::id(),
                        top != nullptr ? heir() : std::thread::id(), waiting};
    }

    // Whether the thread `waiter` waits, at this moment, for the thread `target` through a Loan, directly
    // or through other threads that wait so. A thread that is about to wait for `waiter` asks it first:
    // then it would wait for itself.
    bool waitsFor(std::thread::id waiter, std::thread::id target) {
        std::lock_guard<std::mutex> guard(state);
        std::thread::id at = waiter;
        uint32_t hops = 0;
        for (Loan const* wait = waitOf(at); wait != nullptr && hops < waits; wait = waitOf(at), ++hops) {
            at = wait->borrower;
            if (at == target) return true;
        }
        return false;
    }

    // The calling thread's wait for the thread `borrower`, for the life of the object (see the top): the
    // lock goes on to the borrower whenever it comes to the calling thread meanwhile. If the calling thread
    // holds the lock (its own or lent to it), it lends it to the borrower: only the borrower (or whom it
    // waits for) may take it meanwhile. Does nothing if the borrower is the calling thread. The end of the
    // loan (the destructor, on the lending thread) waits, with no bound, until every loan made under it has
    // ended and the borrower has let go of the lock (the call it makes under it has returned), then gives
    // the lock back to the lender with its former depth. So the lender must not wait on the borrower, nor
    // on anyone the borrower lends it on to, with anything else that they may need under the lock: the end
    // of the loan would then never come.
    class Loan {
    public:
        Loan(RootAccessorLock* lock, std::thread::id borrower)
            : lock(lock), borrower(borrower), lender(std::this_thread::get_id()) {
            if (lock == nullptr) return;
            if (borrower == lender || borrower == std::thread::id()) {
                this->lock = nullptr;
                return;
            }
            std::lock_guard<std::mutex> guard(lock->state);
            next = lock->latestWait;
            lock->latestWait = this;
            ++lock->waits;
            if (lock->owner == lender) {
                lent = true;
                savedDepth = lock->depth;
                below = lock->top;
                lock->top = this;
                ++lock->loans;
                lock->owner = std::thread::id();
                lock->depth = 0;
            }
            if (lock->waiting != 0) lock->changed.notify_all();
        }
        ~Loan() {
            if (lock == nullptr) return;
            std::unique_lock<std::mutex> guard(lock->state);
            Loan** link = &lock->latestWait;
            while (*link != this) link = &(*link)->next;
            *link = next;
            --lock->waits;
            if (lent) {
                ++lock->waiting;
                lock->changed.wait(guard, [this] { return lock->top == this && lock->owner == std::thread::id(); });
                --lock->waiting;
                lock->top = below;
                --lock->loans;
                lock->owner = lender;
                lock->depth = savedDepth;
            }
            // Whom the lock admits may have changed with the wait's end.
            if (lock->waiting != 0) lock->changed.notify_all();
        }
        Loan(Loan const&) = delete;
        Loan& operator=(Loan const&) = delete;

        // Whether the lock was lent (the calling thread held it).
        bool active() const { return lent; }

    private:
        friend class RootAccessorLock;

        RootAccessorLock* lock;
        std::thread::id const borrower;
        std::thread::id const lender;
        bool lent = false;
        uint32_t savedDepth = 0;
        Loan* below = nullptr;  // the loan under which this one was made, if any
        Loan* next = nullptr;   // the wait registered before this one
    };

private:
    bool admits(std::thread::id me) const {
        return owner == std::thread::id() && (top == nullptr || heir() == me);
    }
    // The latest wait of the thread `waiter`, if it waits.
    Loan const* waitOf(std::thread::id waiter) const {
        for (Loan const* wait = latestWait; wait != nullptr; wait = wait->next) {
            if (wait->lender == waiter) return wait;
        }
        return nullptr;
    }
    // While a loan is out: its borrower, or the thread at the end of the borrower's waits. A circle of
    // waits (which only a bounded wait leaves) admits one of its threads.
    std::thread::id heir() const {
        std::thread::id at = top->borrower;
        uint32_t hops = 0;
        for (Loan const* wait = waitOf(at); wait != nullptr && hops < waits; wait = waitOf(at), ++hops) {
            at = wait->borrower;
        }
        return at;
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
    Loan* top = nullptr;    // the latest loan that has not ended: only its heir is admitted
    uint32_t loans = 0;     // loans that have not ended
    Loan* latestWait = nullptr;  // every Loan alive (a wait for a thread), the latest first
    uint32_t waits = 0;          // how many
};

}  // namespace crv
