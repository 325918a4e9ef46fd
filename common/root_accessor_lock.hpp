#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>

#include "common/detail/loan_ledger.hpp"

namespace crv {

// The host's core lock (the root accessor lock): recursive and timed like std::recursive_timed_mutex, and
// the plug-ins' samplers take it around every device access. Its holder can also lend it to one other
// thread while it waits for that thread (Loan): a sampler's stop, which holds the lock, waits for the
// notification that the herald thread is delivering, and that notification may call back into the
// accessor. During a loan only the heir (below) may take the lock; the lender, blocked in its wait, does
// nothing under it, so the calls that the lock serialises never overlap. The state and its rules are
// detail::LoanLedger; this class waits for them.
//
// Who may wait for whom. These are the waits that meet the lock; each wait for another thread is made
// through a Loan, so the lock knows it. A thread may wait
//   - for the lock itself (lock, try_lock_for): for its holder to let go, or for a loan's heir (below);
//   - at the end of its loan: for the lock to admit it again (below);
//   - in the logging registry's settle (LoggingCallbackSink::awaitReleased): for the delivery thread of a
//     callback that it released, whose call in progress may call the accessor;
//   - in a sampler's stop or drop (SamplerHerald): for the herald thread, whose notification in progress
//     may call the accessor, or for the herald thread to end (the drop of the last sampler).
// A Loan names the thread waited for. The lender gives up what it holds of the lock meanwhile, and the
// lock goes down the waits: while a loan is out, the one thread admitted (the heir) is the borrower of the
// latest loan, or, when that borrower itself waits for a thread through a Loan (holding the lock or not: a
// registry's settle lets go of the lock before it waits), the thread that it waits for, and so on along the
// waits. A thread that waits for another, with or without a claim on the lock at that moment, thus never
// keeps the lock from it: if the lock comes to it later (a stop lends it to a herald thread that waits
// already), it passes on to the thread at the end of its waits, which is the one thread that waits for
// nobody. A borrower that holds the lock may lend it on in turn: loans pile up, the latest on top.
//
// The end of a loan. Its wait may end before the thread waited for is done (a stop's bound, or the circle
// it saw), whatever the loans made after it. The lender then has the lock back, at its former depth, as
// soon as nobody holds it and the lock admits the lender: its loan is the latest out, or the heir, once
// the lender's own wait is gone, is the lender (the threads that the loans after it were lent to wait, down
// their waits, for it). Its loan is then taken out from among the others, which stay: each of their lenders
// has the lock back in its turn, and meanwhile the heir is found from the latest of them as before. So the
// end of a loan waits only for the thread the lock admits, which waits for nobody through a Loan (and
// never for the lender: then the lender would be the heir).
//
// Why there is no circle. A thread that waits for the lock, or at the end of its loan, waits for the heir,
// who waits for nobody through a Loan and is admitted. So a circle would have to be one of waits through
// Loans, and those go to two kinds of thread only:
//   - a delivery thread, from the thread that released its callback. A callback's call releases only
//     the callback current at that moment, which was attached after its own, so a delivery thread waits
//     only for the delivery threads of later callbacks: no circle among them, and none through the
//     application's threads, which nobody waits for;
//   - a herald thread, from a stop or a drop.
// So every circle passes through a herald thread: its notification waits (for a delivery thread, or for
// another plug-in's herald thread) for a thread that comes to wait for it (a logging callback's call, or
// another notification, that stops a sampler of that plug-in). The waits for a herald thread look for
// that with waitsFor(), as they begin and in short steps after, and end their wait: they leave the run's
// remaining reports to the herald thread, and the stop has the lock back at once, whatever loans the circle
// made after its own: their waits lead back to the stop's thread, which is the heir once its own wait is
// gone. What a callback waits for outside the library (its own locks, an event) the lock does not see: only
// those waits' bound (HERALD_STOP_WAIT_MS) covers it.
class RootAccessorLock {
public:
    RootAccessorLock();
    RootAccessorLock(RootAccessorLock const&) = delete;
    RootAccessorLock& operator=(RootAccessorLock const&) = delete;

    void lock();
    bool try_lock();
    template <class Rep, class Period>
    bool try_lock_for(std::chrono::duration<Rep, Period> const& timeout) {
        return tryLockUntil(std::chrono::steady_clock::now() +
                            std::chrono::ceil<std::chrono::steady_clock::duration>(timeout));
    }
    template <class Clock, class Duration>
    bool try_lock_until(std::chrono::time_point<Clock, Duration> const& deadline) {
        if constexpr (std::is_same_v<Clock, std::chrono::steady_clock>) {
            return tryLockUntil(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline));
        } else {
            return tryLockUntil(std::chrono::steady_clock::now() +
                                std::chrono::ceil<std::chrono::steady_clock::duration>(deadline - Clock::now()));
        }
    }
    void unlock();

    // Whether the calling thread holds the lock (its own or lent to it).
    bool heldByCurrentThread();

    // The lock's state at one moment, for diagnostics and tests.
    struct Snapshot {
        std::thread::id owner;     // none while no thread holds it
        uint32_t depth = 0;        // the owner's levels
        uint32_t loans = 0;        // loans whose lenders have not had the lock back
        std::thread::id borrower;  // the latest such loan's borrower
        std::thread::id heir;      // the one thread admitted meanwhile: the borrower, or whom it waits for
        uint32_t waiting = 0;      // threads waiting in lock, try_lock_until or the end of a loan
    };
    Snapshot snapshot();

    // Whether the thread `waiter` waits, at this moment, for the thread `target` through a Loan, directly
    // or through other threads that wait so. A thread that is about to wait for `waiter` asks it first:
    // then it would wait for itself.
    bool waitsFor(std::thread::id waiter, std::thread::id target);

    // The calling thread's wait for the thread `borrower`, for the life of the object (see the top): the
    // lock goes on to the borrower whenever it comes to the calling thread meanwhile. If the calling thread
    // holds the lock (its own or lent to it), it lends it to the borrower: only the borrower (or whom it
    // waits for) may take it meanwhile. Does nothing if the borrower is the calling thread. The end of the
    // loan (the destructor, on the lending thread) ends the wait, then waits, with no bound, until the lock
    // admits the lender again (see the top: the borrower has let go of it, or the borrower's waits lead back
    // to the lender), and gives it back with its former depth. So the lender must not wait on the borrower
    // with anything else that the borrower may need under the lock: the borrower could never let go.
    class Loan {
    public:
        Loan(RootAccessorLock* lock, std::thread::id borrower);
        ~Loan();
        Loan(Loan const&) = delete;
        Loan& operator=(Loan const&) = delete;

        // Whether the lock was lent (the calling thread held it).
        bool active() const { return lent; }

    private:
        RootAccessorLock* lock;
        detail::LoanLedger<std::thread::id>::Ticket ticket = 0;
        bool lent = false;
    };

private:
    bool tryLockUntil(std::chrono::steady_clock::time_point deadline);
    // After a change that may admit a waiting thread.
    void changedState();

    std::mutex state;
    std::condition_variable changed;
    detail::LoanLedger<std::thread::id> ledger;
    uint32_t waiting = 0;  // threads waiting in lock, try_lock_until or the end of a loan
};

}  // namespace crv
