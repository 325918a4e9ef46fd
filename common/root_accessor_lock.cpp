#include "common/root_accessor_lock.hpp"

namespace crv {

RootAccessorLock::RootAccessorLock() {
    ledger.reserve(16);  // a handful of waits at once is the most that the host makes
}

void RootAccessorLock::lock() {
    std::thread::id const me = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(state);
    if (!ledger.canLock(me)) {
        ++waiting;
        changed.wait(guard, [this, me] { return ledger.canLock(me); });
        --waiting;
    }
    ledger.lock(me);
}

bool RootAccessorLock::try_lock() {
    std::thread::id const me = std::this_thread::get_id();
    std::lock_guard<std::mutex> guard(state);
    if (!ledger.canLock(me)) return false;
    ledger.lock(me);
    return true;
}

bool RootAccessorLock::tryLockUntil(std::chrono::steady_clock::time_point deadline) {
    std::thread::id const me = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(state);
    if (!ledger.canLock(me)) {
        ++waiting;
        bool const admitted = changed.wait_until(guard, deadline, [this, me] { return ledger.canLock(me); });
        --waiting;
        if (!admitted) return false;
    }
    ledger.lock(me);
    return true;
}

void RootAccessorLock::unlock() {
    std::lock_guard<std::mutex> guard(state);
    if (ledger.unlock(std::this_thread::get_id())) changedState();
}

bool RootAccessorLock::heldByCurrentThread() {
    std::lock_guard<std::mutex> guard(state);
    return ledger.holder() == std::this_thread::get_id();
}

RootAccessorLock::Snapshot RootAccessorLock::snapshot() {
    std::lock_guard<std::mutex> guard(state);
    return Snapshot{ledger.holder(),         ledger.levels(), ledger.loans(), ledger.latestBorrower(),
                    ledger.heir(), waiting};
}

bool RootAccessorLock::waitsFor(std::thread::id waiter, std::thread::id target) {
    std::lock_guard<std::mutex> guard(state);
    return ledger.waitsFor(waiter, target);
}

void RootAccessorLock::changedState() {
    if (waiting != 0) changed.notify_all();
}

RootAccessorLock::Loan::Loan(RootAccessorLock* lock, std::thread::id borrower) : lock(lock) {
    if (lock == nullptr) return;
    std::lock_guard<std::mutex> guard(lock->state);
    ticket = lock->ledger.beginWait(std::this_thread::get_id(), borrower);
    lent = lock->ledger.lent(ticket);
    // The heir changes: a thread blocked in lock() may be admitted now (the borrower, when the lock was
    // lent; the thread at the end of the borrower's waits, when this thread was an heir without holding it).
    if (ticket != 0) lock->changedState();
}

RootAccessorLock::Loan::~Loan() {
    if (lock == nullptr || ticket == 0) return;
    std::unique_lock<std::mutex> guard(lock->state);
    bool const toGiveBack = lock->ledger.endWait(ticket);
    // Whom the lock admits may have changed with the wait's end (the heir, found along the waits).
    lock->changedState();
    if (!toGiveBack) return;
    if (!lock->ledger.canGiveBack(ticket)) {
        ++lock->waiting;
        lock->changed.wait(guard, [this] { return lock->ledger.canGiveBack(ticket); });
        --lock->waiting;
    }
    lock->ledger.giveBack(ticket);  // held now: it admits nobody else until the lender lets go
}

}  // namespace crv
