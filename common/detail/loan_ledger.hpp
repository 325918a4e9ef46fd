#pragma once

// The core lock's state and rules, without its threads (see common/root_accessor_lock.hpp for what the
// lock is for). RootAccessorLock drives it under its mutex and waits on its condition variable until a
// step may run; a test runs it through every order of a few threads' steps. Each function answers at once
// and allocates only when a wait begins.
//
// `Thread` names a thread; a default-made one names none.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace crv::detail {

template <class Thread>
class LoanLedger {
public:
    // A wait's name for the steps that end it; 0 for a wait that is none (see beginWait).
    using Ticket = uint64_t;

    // --- the lock ---

    // Whether `me` may take the lock now: it holds it already, or nobody does and, while a loan is out,
    // `me` is the heir.
    bool canLock(Thread me) const { return owner == me || admits(me); }
    // Takes the lock, or one more level of it; only once canLock(me).
    void lock(Thread me) {
        if (owner == me) {
            ++depth;
            return;
        }
        owner = me;
        depth = 1;
    }
    // Lets go of one level; answers whether the lock is free now. A thread that does not hold it changes
    // nothing.
    bool unlock(Thread me) {
        if (owner != me || depth == 0) return false;
        if (--depth != 0) return false;
        owner = Thread();
        return true;
    }

    // --- the waits (Loans) ---

    // `waiter` begins to wait for `waitedFor`. If it holds the lock it lends it: it lets go of every level,
    // and until the wait has ended only the heir is admitted. Answers 0, and records nothing, when the
    // thread would wait for itself or for none.
    Ticket beginWait(Thread waiter, Thread waitedFor) {
        if (waiter == waitedFor || waitedFor == Thread()) return 0;
        bool const lends = owner == waiter;
        waits.push_back(Wait{lastTicket + 1, waiter, waitedFor, true, lends, lends ? depth : 0});
        ++lastTicket;
        if (lends) {
            owner = Thread();
            depth = 0;
        }
        return lastTicket;
    }
    // Whether that wait lent the lock.
    bool lent(Ticket ticket) const {
        Wait const* wait = find(ticket);
        return wait != nullptr && wait->lent;
    }
    // Ends the wait. Answers whether the lock is to be given back to the waiter (giveBack, once
    // canGiveBack); otherwise the wait is forgotten.
    bool endWait(Ticket ticket) {
        auto const at = position(ticket);
        if (at == waits.end()) return false;
        if (!at->lent) {
            waits.erase(at);
            return false;
        }
        at->waiting = false;
        return true;
    }
    // Whether the lock can go back now to the thread whose wait (which lent it) has ended: nobody holds it,
    // and it would admit that thread, the heir once its own wait is gone, or that loan is the latest one
    // out. Loans made after it need not have ended: those whose borrowers led to it are passed over.
    bool canGiveBack(Ticket ticket) const {
        Wait const* wait = find(ticket);
        if (wait == nullptr || owner != Thread()) return false;
        return top() == wait || heir() == wait->lender;
    }
    // The lender has the lock again with the levels it had; its loan is taken out of the loans, and one
    // made after it stands where it stood.
    void giveBack(Ticket ticket) {
        auto const at = position(ticket);
        if (at == waits.end()) return;
        owner = at->lender;
        depth = at->savedDepth;
        waits.erase(at);
    }

    // Whether `waiter` waits for `target` now, directly or through threads that wait so.
    bool waitsFor(Thread waiter, Thread target) const {
        Thread at = waiter;
        size_t hops = 0;
        for (Wait const* wait = waitOf(at); wait != nullptr && hops < waits.size(); wait = waitOf(at), ++hops) {
            at = wait->borrower;
            if (at == target) return true;
        }
        return false;
    }

    // While a loan is out, the one thread admitted: the borrower of the latest loan, or the thread at the
    // end of its waits (in a circle of waits, which only a wait that may end early leaves, one of its
    // threads). None while no loan is out.
    Thread heir() const {
        Wait const* const latest = top();
        if (latest == nullptr) return Thread();
        Thread at = latest->borrower;
        size_t hops = 0;
        for (Wait const* wait = waitOf(at); wait != nullptr && hops < waits.size(); wait = waitOf(at), ++hops) {
            at = wait->borrower;
        }
        return at;
    }

    Thread holder() const { return owner; }
    uint32_t levels() const { return depth; }
    // Loans out (their lenders have not had the lock back).
    uint32_t loans() const {
        return static_cast<uint32_t>(std::count_if(waits.begin(), waits.end(), [](Wait const& w) { return w.lent; }));
    }
    // The borrower of the latest loan out, or none.
    Thread latestBorrower() const {
        Wait const* const latest = top();
        return latest != nullptr ? latest->borrower : Thread();
    }

    // Room for that many waits before one allocates.
    void reserve(size_t count) { waits.reserve(count); }

    // Every wait recorded, oldest first: visit(ticket, waiter, waitedFor, waiting, lent, savedDepth).
    template <class Visit>
    void forEachWait(Visit&& visit) const {
        for (Wait const& w : waits) visit(w.ticket, w.lender, w.borrower, w.waiting, w.lent, w.savedDepth);
    }

private:
    struct Wait {
        Ticket ticket;
        Thread lender;    // the waiting thread
        Thread borrower;  // the thread waited for
        bool waiting;     // false once the wait has ended and the lock is still to go back
        bool lent;
        uint32_t savedDepth;
    };

    bool admits(Thread me) const { return owner == Thread() && (top() == nullptr || heir() == me); }
    Wait const* top() const {
        for (auto at = waits.rbegin(); at != waits.rend(); ++at) {
            if (at->lent) return &*at;
        }
        return nullptr;
    }
    // The latest wait of `waiter` that has not ended.
    Wait const* waitOf(Thread waiter) const {
        for (auto at = waits.rbegin(); at != waits.rend(); ++at) {
            if (at->waiting && at->lender == waiter) return &*at;
        }
        return nullptr;
    }
    Wait const* find(Ticket ticket) const {
        auto const at =
            std::find_if(waits.begin(), waits.end(), [ticket](Wait const& w) { return w.ticket == ticket; });
        return at != waits.end() ? &*at : nullptr;
    }
    typename std::vector<Wait>::iterator position(Ticket ticket) {
        return std::find_if(waits.begin(), waits.end(), [ticket](Wait const& w) { return w.ticket == ticket; });
    }

    Thread owner{};  // none while free or lent
    uint32_t depth = 0;
    std::vector<Wait> waits;  // every wait that has begun and whose lock has not gone back, oldest first
    Ticket lastTicket = 0;
};

}  // namespace crv::detail
