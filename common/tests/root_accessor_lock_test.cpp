#include "common/root_accessor_lock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/hang_bound.hpp"

using crv::RootAccessorLock;

namespace {

// Whether another thread can take the lock at this moment (it gives it back at once).
bool freeForAnotherThread(RootAccessorLock& lock) {
    bool taken = false;
    std::thread([&] {
        taken = lock.try_lock();
        if (taken) lock.unlock();
    }).join();
    return taken;
}

// Waits, a bounded time, until `done` holds; polled, for a state that no event announces (a thread that
// has come to wait inside the lock).
bool pollUntil(std::function<bool()> const& done) {
    for (int round = 0; round < 30000; ++round) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Threads that pass the lock down a chain of loans: thread 0 takes it twice and lends it to thread 1, and
// each thread after it takes what it was lent and lends it on to the next; the last one is the borrower of
// the latest loan. Then the test asks, in some order, lenders to end their loans and the last borrower to
// take the lock or let go of it. A lender that has the lock back notes it and lets go of it.
class LoanChain {
public:
    LoanChain(RootAccessorLock& lock, int loans) : lock(lock), loans(loans), ids(loans + 1) {
        for (int i = 0; i <= loans; ++i) threads.emplace_back([this, i] { run(i); });
        {
            std::lock_guard<std::mutex> guard(board);
            for (int i = 0; i <= loans; ++i) ids[i] = threads[i].get_id();
            started = true;
        }
        changed.notify_all();
    }
    ~LoanChain() {
        {
            std::lock_guard<std::mutex> guard(board);  // whoever still waits for a word goes on
            for (int i = 0; i < loans; ++i) asked.push_back(i);
            lastStep = Last::Release;
        }
        changed.notify_all();
        for (std::thread& thread : threads) thread.join();
    }
    LoanChain(LoanChain const&) = delete;
    LoanChain& operator=(LoanChain const&) = delete;

    // Whether every loan was made.
    bool built() { return waitFor([this] { return lent == loans; }); }

    // Asks `lender` to end its loan; returns once it has had the lock back and let go of it, or waits in the
    // end of its loan, and so has every lender asked before (false if that did not come about).
    bool endLoan(int lender) {
        {
            std::lock_guard<std::mutex> guard(board);
            asked.push_back(lender);
        }
        changed.notify_all();
        return pollUntil([this] {
            uint32_t const waiting = lock.snapshot().waiting;  // only lenders that were asked wait in the lock
            std::lock_guard<std::mutex> guard(board);
            return waiting + letGo == asked.size();
        });
    }

    // The last borrower takes the lock, or lets go of it; returns once it has.
    bool take() { return tell(Last::Take, Last::Holds); }
    bool release() { return tell(Last::Release, Last::Done); }

    // Waits until every lender has had the lock back and let go of it.
    bool allBack() {
        return waitFor([this] { return letGo == static_cast<std::size_t>(loans); });
    }

    std::thread::id id(int i) {
        std::lock_guard<std::mutex> guard(board);
        return ids[i];
    }
    // Lenders, in the order that they had the lock back.
    std::vector<int> backOrder() {
        std::lock_guard<std::mutex> guard(board);
        return back;
    }
    // Whether each lender, back, held the lock with its former depth.
    bool everyLenderHadItsDepth() {
        std::lock_guard<std::mutex> guard(board);
        return wrongDepths == 0;
    }

private:
    enum class Last { Lent, Take, Holds, Release, Done };

    bool waitFor(std::function<bool()> const& done) {
        std::unique_lock<std::mutex> guard(board);
        return changed.wait_for(guard, std::chrono::seconds(30), done);
    }
    bool tell(Last step, Last reached) {
        {
            std::lock_guard<std::mutex> guard(board);
            lastStep = step;
        }
        changed.notify_all();
        waitFor([this, reached] { return lastReached == reached || lastReached == Last::Done; });
        std::lock_guard<std::mutex> guard(board);
        return lastReached == reached;
    }
    void note(std::function<void()> const& change) {
        {
            std::lock_guard<std::mutex> guard(board);
            change();
        }
        changed.notify_all();
    }

    void run(int i) {
        if (!waitFor([this, i] { return started && lent >= i; })) return;
        if (i == loans) {
            waitFor([this] { return lastStep != Last::Lent; });
            // Bounded, so that a lock that never admits it again fails the test rather than hangs it.
            if (lastStep == Last::Take && lock.try_lock_for(std::chrono::seconds(30))) {
                note([this] { lastReached = Last::Holds; });
                waitFor([this] { return lastStep == Last::Release; });
                lock.unlock();
            }
            note([this] { lastReached = Last::Done; });
            return;
        }
        lock.lock();
        if (i == 0) lock.lock();
        uint32_t const depth = i == 0 ? 2 : 1;
        {
            RootAccessorLock::Loan const loan(&lock, id(i + 1));
            note([this, i] { lent = i + 1; });
            waitFor([this, i] { return std::find(asked.begin(), asked.end(), i) != asked.end(); });
        }
        RootAccessorLock::Snapshot const now = lock.snapshot();
        bool const held = now.owner == std::this_thread::get_id() && now.depth == depth;
        note([this, i, held] {
            back.push_back(i);
            wrongDepths += held ? 0 : 1;
        });
        for (uint32_t level = 0; level < depth; ++level) lock.unlock();
        note([this] { ++letGo; });
    }

    RootAccessorLock& lock;
    int const loans;
    std::mutex board;
    std::condition_variable changed;
    std::vector<std::thread::id> ids;
    bool started = false;
    int lent = 0;  // how many loans have been made
    Last lastStep = Last::Lent;
    Last lastReached = Last::Lent;
    std::vector<int> asked;
    std::vector<int> back;
    std::size_t letGo = 0;  // lenders that had the lock back and let go of it
    int wrongDepths = 0;
    std::vector<std::thread> threads;
};

}  // namespace

TEST(RootAccessorLockTest, RecursiveAndTimedLikeARecursiveTimedMutex) {
    RootAccessorLock lock;
    lock.lock();
    ASSERT_TRUE(lock.try_lock());
    ASSERT_TRUE(lock.try_lock_for(std::chrono::milliseconds(1)));
    EXPECT_TRUE(lock.heldByCurrentThread());
    bool timedOut = false;
    std::thread([&] { timedOut = !lock.try_lock_for(std::chrono::milliseconds(5)); }).join();
    EXPECT_TRUE(timedOut);
    lock.unlock();
    lock.unlock();
    EXPECT_FALSE(freeForAnotherThread(lock)) << "one level is still held";
    lock.unlock();
    EXPECT_FALSE(lock.heldByCurrentThread());
    EXPECT_TRUE(freeForAnotherThread(lock));
    {
        std::unique_lock<RootAccessorLock> guard(lock, std::defer_lock);
        EXPECT_TRUE(guard.try_lock_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1)));
    }
    EXPECT_TRUE(freeForAnotherThread(lock));
}

TEST(RootAccessorLockTest, ALoanAdmitsOnlyTheBorrowerAndGivesTheLockBackWithItsDepth) {
    RootAccessorLock lock;
    std::mutex stepLock;
    std::condition_variable step;
    int stage = 0;  // 1: the borrower may take the lock; 2: it holds it; 3: it may give it back
    auto waitFor = [&](int wanted) {
        std::unique_lock<std::mutex> guard(stepLock);
        return step.wait_for(guard, std::chrono::seconds(30), [&] { return stage >= wanted; });
    };
    auto advance = [&](int to) {
        {
            std::lock_guard<std::mutex> guard(stepLock);
            stage = to;
        }
        step.notify_all();
    };
    std::atomic<bool> borrowed{false};
    std::atomic<int> borrowedDepth{0};
    std::thread borrower([&] {
        if (!waitFor(1)) return;
        lock.lock();  // blocks until the loan begins
        lock.lock();
        borrowed = true;
        borrowedDepth = 2;
        advance(2);
        waitFor(3);
        lock.unlock();
        lock.unlock();
    });

    lock.lock();
    lock.lock();  // the lender holds two levels
    advance(1);
    {
        RootAccessorLock::Loan const loan(&lock, borrower.get_id());
        EXPECT_TRUE(loan.active());
        EXPECT_TRUE(waitFor(2));
        EXPECT_TRUE(borrowed.load());
        EXPECT_EQ(borrowedDepth.load(), 2);
        EXPECT_FALSE(freeForAnotherThread(lock)) << "a third thread got in during the loan";
        advance(3);
        // The end of the loan waits for the borrower to let go.
    }
    EXPECT_TRUE(lock.heldByCurrentThread());
    borrower.join();
    EXPECT_FALSE(freeForAnotherThread(lock));
    lock.unlock();
    EXPECT_FALSE(freeForAnotherThread(lock)) << "the lender's depth was lost";
    lock.unlock();
    EXPECT_TRUE(freeForAnotherThread(lock));

    // A thread that does not hold the lock lends nothing.
    RootAccessorLock::Loan const none(&lock, borrower.get_id());
    EXPECT_FALSE(none.active());
}

// Whatever order the lenders stop waiting in, loans whose borrowers wait for nobody end from the latest one
// down, each lender has the lock back with its depth, and while any loan is out only the borrower of the
// latest is admitted. Once all have
// ended the lock is free for any thread. (A loan's end that returned at once while one lent on under it was
// still out left the lock admitting only a thread that no longer borrowed it, for good.)
TEST(RootAccessorLockTest, LoansLentOnEndFromTheLatestDownWhateverOrderTheirEndsAreAskedIn) {
    constexpr int kTake = -1;     // the last borrower takes the lock
    constexpr int kRelease = -2;  // and lets go of it
    struct Case {
        const char* name;
        int loans;
        std::vector<int> steps;  // or a lender's index: it ends its loan
    };
    const std::vector<Case> cases = {
        {"the outer loan ends, then the last borrower takes the lock and lets go", 2, {0, kTake, kRelease, 1}},
        {"the outer loan ends while the last borrower holds the lock", 2, {kTake, 0, 1, kRelease}},
        {"each ends after the one lent on under it", 2, {kTake, kRelease, 1, 0}},
        {"three deep, the middle one first", 3, {1, kTake, 0, kRelease, 2}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        RootAccessorLock lock;
        LoanChain chain(lock, c.loans);
        ASSERT_TRUE(chain.built());
        // Loans end from the latest down, so with k of them out they are lenders 0 to k-1's, and only the
        // borrower of lender k-1's may be admitted; with none out, any thread.
        auto expectAdmitsOnlyTheLatestBorrower = [&](std::string const& after) {
            RootAccessorLock::Snapshot const now = lock.snapshot();
            ASSERT_LE(now.loans, static_cast<uint32_t>(c.loans)) << after;
            EXPECT_EQ(now.borrower, now.loans == 0 ? std::thread::id() : chain.id(static_cast<int>(now.loans)))
                << after << " (" << now.loans << " loans out)";
        };
        for (int step : c.steps) {
            if (step == kTake) {
                ASSERT_TRUE(chain.take()) << "the last borrower was not admitted";
                expectAdmitsOnlyTheLatestBorrower("after the last borrower took the lock");
            } else if (step == kRelease) {
                ASSERT_TRUE(chain.release());
                expectAdmitsOnlyTheLatestBorrower("after the last borrower let go");
            } else {
                ASSERT_TRUE(chain.endLoan(step)) << "lender " << step << " neither came back nor waits";
                expectAdmitsOnlyTheLatestBorrower("after lender " + std::to_string(step) + " was asked to end");
            }
        }
        ASSERT_TRUE(chain.allBack());
        std::vector<int> latestFirst(c.loans);
        for (int i = 0; i < c.loans; ++i) latestFirst[i] = c.loans - 1 - i;
        EXPECT_EQ(chain.backOrder(), latestFirst);
        EXPECT_TRUE(chain.everyLenderHadItsDepth());
        RootAccessorLock::Snapshot const end = lock.snapshot();
        EXPECT_EQ(end.loans, 0u);
        EXPECT_EQ(end.borrower, std::thread::id());
        EXPECT_TRUE(freeForAnotherThread(lock)) << "the lock admits no other thread after every loan ended";
    }
}

// Calls under the lock never overlap while loans are lent on and end in either order: two callers take and
// give back the lock all along, and in each round three threads pass it down two loans; the outer lender
// stops waiting before the inner one in some rounds, after it in others. Each call writes a plain counter,
// so under ThreadSanitizer two calls that the lock does not order are reported too.
TEST(RootAccessorLockTest, CallsNeverOverlapWhileLoansAreLentOnAndEndInEitherOrder) {
    constexpr int kRounds = 300;
    constexpr auto kPatience = std::chrono::seconds(30);  // only a lock that never admits again runs into it
    RootAccessorLock lock;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> failures{0};
    uint64_t calls = 0;  // written under the lock only
    auto call = [&] {
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++calls;
        inside.fetch_sub(1);
    };
    auto take = [&] {
        if (lock.try_lock_for(kPatience)) return true;
        ++failures;
        return false;
    };
    auto waitFor = [&](std::atomic<bool> const& flag) {
        auto const deadline = std::chrono::steady_clock::now() + kPatience;
        while (!flag.load()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ++failures;
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    };

    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
        callers.emplace_back([&] {
            while (!stop.load() && take()) {
                call();
                lock.unlock();
            }
        });
    }
    std::mt19937 random(7);
    for (int round = 0; round < kRounds && failures.load() == 0; ++round) {
        bool const outerEndsFirst = (random() & 1u) != 0;
        std::atomic<bool> lentToMiddle{false};
        std::atomic<bool> lentToLast{false};
        std::atomic<bool> middleBack{false};
        std::thread last([&] {
            if (!waitFor(lentToLast) || !take()) return;
            call();
            lock.unlock();
        });
        std::thread middle([&, lastId = last.get_id()] {
            if (!waitFor(lentToMiddle) || !take()) return;
            call();
            {
                RootAccessorLock::Loan const loan(&lock, lastId);
                lentToLast = true;
                if (outerEndsFirst) std::this_thread::yield();
            }
            call();
            middleBack = true;
            lock.unlock();
        });
        std::thread outer([&, middleId = middle.get_id()] {
            if (!take()) return;
            call();
            {
                RootAccessorLock::Loan const loan(&lock, middleId);
                lentToMiddle = true;
                waitFor(outerEndsFirst ? lentToLast : middleBack);
            }
            call();
            lock.unlock();
        });
        outer.join();
        middle.join();
        last.join();
    }
    stop = true;
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(failures.load(), 0) << "a thread was not admitted for " << kPatience.count() << " s";
    EXPECT_EQ(overlaps.load(), 0);
    RootAccessorLock::Snapshot const end = lock.snapshot();
    EXPECT_EQ(end.loans, 0u);
    EXPECT_EQ(end.owner, std::thread::id());
    EXPECT_GT(calls, static_cast<uint64_t>(5 * kRounds));
}

namespace {

// A thread that runs the test's steps one at a time. A step that does not come back within kStepBound
// fails the test at once (the thread is then left behind: the process ends with the test's failure).
class Worker {
public:
    static constexpr auto kStepBound = std::chrono::seconds(5);

    Worker() : thread([this] { loop(); }) {}
    ~Worker() {
        if (!stuck) {
            post(nullptr);
            thread.join();
        } else {
            thread.detach();
        }
    }
    Worker(Worker const&) = delete;
    Worker& operator=(Worker const&) = delete;

    std::thread::id id() const { return thread.get_id(); }

    // Runs `step` on this thread; answers whether it came back in time.
    bool run(std::function<void()> step) {
        std::future<void> done = post(std::move(step));
        if (done.wait_for(kStepBound) == std::future_status::ready) return true;
        stuck = true;
        return false;
    }
    // Whether this thread is admitted to the lock now (it gives it back at once).
    bool admitted(RootAccessorLock& lock) {
        bool taken = false;
        EXPECT_TRUE(run([&] {
            taken = lock.try_lock();
            if (taken) lock.unlock();
        }));
        return taken;
    }
    // Starts this thread's wait for `target`, or ends it.
    bool wait(RootAccessorLock& lock, std::thread::id target) {
        return run([this, &lock, target] { loan.emplace(&lock, target); });
    }
    bool endWait() {
        return run([this] { loan.reset(); });
    }

private:
    std::future<void> post(std::function<void()> step) {
        std::promise<void> promise;
        std::future<void> done = promise.get_future();
        {
            std::lock_guard<std::mutex> guard(lock);
            steps.emplace_back(std::move(step), std::move(promise));
        }
        changed.notify_all();
        return done;
    }
    void loop() {
        for (;;) {
            std::pair<std::function<void()>, std::promise<void>> next;
            {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [this] { return !steps.empty(); });
                next = std::move(steps.front());
                steps.pop_front();
            }
            if (!next.first) {
                loan.reset();  // on its own thread, as a wait ends
                return;
            }
            next.first();
            next.second.set_value();
        }
    }

    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::pair<std::function<void()>, std::promise<void>>> steps;
    std::optional<RootAccessorLock::Loan> loan;
    std::atomic<bool> stuck{false};
    std::thread thread;  // last: it uses the members above
};

}  // namespace

// A thread that waits for another through a Loan passes the lock on to it whenever the lock is its own:
// held when it begins to wait (an upload's callback that settles a logging callback), lent to it and let
// go before the wait (a set from a borrowed call, which lets go of the lock and then settles), or lent to
// it only once it waits already (a stop that lends the lock to a herald thread waiting for a callback).
// Down a chain of such waits only the thread at the end is admitted, as each wait ends the lock comes
// back up the chain, and once the first ends it is its owner's again. (A wait without the lock in hand
// lent nothing, so the thread at the end waited for a lock that admitted only a thread waiting for it.)
TEST(RootAccessorLockTest, ALockThatComesToAWaitingThreadGoesOnToTheThreadItWaitsFor) {
    enum class Claim { Held, BorrowedAndLetGo, LentWhileWaiting };
    struct Case {
        const char* name;
        Claim claim;
        int waiters;  // the first thread's wait, then each further thread waits for the next
    };
    const std::vector<Case> cases = {
        {"held", Claim::Held, 1},
        {"borrowed and let go", Claim::BorrowedAndLetGo, 1},
        {"lent while waiting", Claim::LentWhileWaiting, 1},
        {"borrowed and let go, three waits deep", Claim::BorrowedAndLetGo, 3},
        {"lent while waiting, three waits deep", Claim::LentWhileWaiting, 3},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        RootAccessorLock lock;
        Worker owner;  // holds the lock, and lends it to the first waiter but when the first waiter holds it
        std::vector<std::unique_ptr<Worker>> chain;  // chain[0] has the claim, chain[i] waits for chain[i + 1]
        for (int i = 0; i <= c.waiters; ++i) chain.push_back(std::make_unique<Worker>());
        Worker& first = *chain.front();
        Worker& end = *chain.back();
        Worker outsider;
        bool const lent = c.claim != Claim::Held;
        if (c.claim == Claim::LentWhileWaiting) {
            ASSERT_TRUE(first.wait(lock, chain[1]->id()));
        }
        if (lent) {
            ASSERT_TRUE(owner.run([&] { lock.lock(); }));
            ASSERT_TRUE(owner.wait(lock, first.id()));
        }
        if (c.claim == Claim::BorrowedAndLetGo) {
            ASSERT_TRUE(first.run([&] {
                lock.lock();
                lock.unlock();
            }));
            ASSERT_TRUE(first.wait(lock, chain[1]->id()));
        }
        if (c.claim == Claim::Held) {
            ASSERT_TRUE(first.run([&] { lock.lock(); }));
            ASSERT_TRUE(first.wait(lock, chain[1]->id()));
        }
        for (int i = 1; i < c.waiters; ++i) {
            ASSERT_TRUE(chain[i]->wait(lock, chain[i + 1]->id()));
        }

        // Only the end of the chain is admitted; then each wait ends, from the last one up.
        for (int last = c.waiters; last >= 1; --last) {
            SCOPED_TRACE("admitted: thread " + std::to_string(last) + " of the chain");
            EXPECT_TRUE(chain[last]->admitted(lock)) << "the thread at the end of the waits is not admitted";
            for (int other = 0; other <= c.waiters; ++other) {
                if (other != last) {
                    EXPECT_FALSE(chain[other]->admitted(lock)) << "thread " << other;
                }
            }
            EXPECT_FALSE(outsider.admitted(lock));
            ASSERT_TRUE(chain[last - 1]->endWait());
        }
        // The first thread's claim is its own again: it holds the lock, or is the owner's borrower.
        ASSERT_TRUE(first.run([&] { EXPECT_EQ(lock.heldByCurrentThread(), c.claim == Claim::Held); }));
        EXPECT_TRUE(first.admitted(lock));
        EXPECT_FALSE(end.admitted(lock));
        if (c.claim == Claim::Held) {
            ASSERT_TRUE(first.run([&] { lock.unlock(); }));
        }
        if (lent) {
            ASSERT_TRUE(owner.endWait());
            ASSERT_TRUE(owner.run([&] {
                EXPECT_TRUE(lock.heldByCurrentThread());
                lock.unlock();
            }));
        }
        EXPECT_TRUE(outsider.admitted(lock));
        EXPECT_EQ(lock.snapshot().loans, 0u);
    }
}

// The lock answers who waits for whom, so that a thread about to wait for another can see that it would
// wait for itself; a circle of waits leaves the lock answering (it admits one of its threads).
TEST(RootAccessorLockTest, ItKnowsWhoWaitsForWhomAndSurvivesACircle) {
    // A walk along the circle that never ended would hold the lock's mutex for ever.
    crv::test::HangBound const bound(std::chrono::seconds(10));
    RootAccessorLock lock;
    Worker owner;
    Worker a;
    Worker b;
    Worker c;
    ASSERT_TRUE(owner.run([&] { lock.lock(); }));
    ASSERT_TRUE(owner.wait(lock, a.id()));
    ASSERT_TRUE(a.wait(lock, b.id()));
    ASSERT_TRUE(b.wait(lock, c.id()));
    EXPECT_TRUE(lock.waitsFor(a.id(), c.id()));
    EXPECT_TRUE(lock.waitsFor(owner.id(), c.id()));
    EXPECT_FALSE(lock.waitsFor(c.id(), a.id()));
    RootAccessorLock::Snapshot const chained = lock.snapshot();
    EXPECT_EQ(chained.borrower, a.id());
    EXPECT_EQ(chained.heir, c.id());

    ASSERT_TRUE(c.wait(lock, a.id()));  // the circle a -> b -> c -> a
    EXPECT_TRUE(lock.waitsFor(c.id(), c.id()));
    std::thread::id const heir = lock.snapshot().heir;
    EXPECT_TRUE(heir == a.id() || heir == b.id() || heir == c.id());
    ASSERT_TRUE(c.endWait());
    EXPECT_TRUE(c.admitted(lock));
    ASSERT_TRUE(b.endWait());
    ASSERT_TRUE(a.endWait());
    ASSERT_TRUE(owner.endWait());
    ASSERT_TRUE(owner.run([&] { lock.unlock(); }));
    EXPECT_TRUE(freeForAnotherThread(lock));
}

// A wait made without the lock in hand changes whom the lock admits: a thread that is the heir (the
// borrower of a loan) and waits for another hands its turn on to it. That thread, already blocked in
// lock(), is let through at once, with no other change of the lock to wake it.
TEST(RootAccessorLockTest, AWaitWithoutTheLockLetsTheThreadItWaitsForOutOfABlockedLock) {
    RootAccessorLock lock;
    Worker owner;
    Worker heir;
    std::promise<void> taken;
    std::future<void> tookIt = taken.get_future();
    ASSERT_TRUE(owner.run([&] { lock.lock(); }));
    ASSERT_TRUE(owner.wait(lock, heir.id()));  // lent: only `heir` is admitted
    std::thread waitedFor([&] {
        lock.lock();  // blocked: the heir is another thread
        taken.set_value();
        lock.unlock();
    });
    ASSERT_TRUE(pollUntil([&] { return lock.snapshot().waiting == 1; }));
    EXPECT_EQ(tookIt.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
        << "a thread that is not the heir took the lock";
    ASSERT_TRUE(heir.wait(lock, waitedFor.get_id()));  // the heir, without the lock, waits for it
    EXPECT_EQ(tookIt.wait_for(Worker::kStepBound), std::future_status::ready)
        << "the thread that the heir waits for stayed blocked in lock()";
    // However it went, the waits end and the lock goes back to its owner, which lets go: that frees the
    // blocked thread in any case.
    ASSERT_TRUE(heir.endWait());
    ASSERT_TRUE(owner.endWait());
    ASSERT_TRUE(owner.run([&] { lock.unlock(); }));
    waitedFor.join();
    EXPECT_TRUE(freeForAnotherThread(lock));
}

namespace {

// The threads of the stress below, and what each has done, for the waits of the others.
class StressBoard {
public:
    explicit StressBoard(int threads) : progress(threads, 0), finished(threads, false) {}

    void advance(int me) {
        {
            std::lock_guard<std::mutex> guard(lock);
            ++progress[me];
        }
        changed.notify_all();
    }
    void finish(int me) {
        {
            std::lock_guard<std::mutex> guard(lock);
            finished[me] = true;
            ++done;
        }
        changed.notify_all();
    }
    // Waits until `target` has done one more step (or has finished); with a bound, or none.
    void awaitStep(int target, std::optional<std::chrono::microseconds> bound) {
        std::unique_lock<std::mutex> guard(lock);
        uint64_t const from = progress[target];
        auto const moved = [&] { return progress[target] != from || finished[target]; };
        if (bound) {
            changed.wait_for(guard, *bound, moved);
        } else {
            changed.wait(guard, moved);
        }
    }
    bool allDone(std::chrono::seconds bound) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, bound, [this] { return done == progress.size(); });
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint64_t> progress;
    std::vector<bool> finished;
    size_t done = 0;
};

}  // namespace

// Every kind of wait over the real lock at once, in random order and nesting, for a bounded time: nested
// locks, try_lock and try_lock_for, and waits for another thread (Loans) made with the lock held or not,
// of the two kinds the host makes: one that may end early (a stop's bound, here a random fraction of a
// millisecond) and, for a later thread only, one without a bound (a registry's settle waits so for a
// later callback's delivery thread). No two threads are ever inside the guarded steps at once, each lender
// has its levels back, and every thread finishes; a lock that leaves one waiting fails the test with its
// state, and the program ends there.
TEST(RootAccessorLockTest, EveryKindOfWaitInRandomOrderKeepsTheCallsApartAndEnds) {
    constexpr int kThreads = 5;
    constexpr int kStepsPerThread = 4000;
    constexpr auto kRunTime = std::chrono::milliseconds(1500);
    constexpr auto kHangBound = std::chrono::seconds(20);  // only a hang reaches it
    // The report of a hang reads the lock's state under its mutex, which a thread that never lets go of it
    // holds: the program ends a little later all the same.
    crv::test::HangBound const bound(kHangBound + std::chrono::seconds(2));
    RootAccessorLock lock;
    StressBoard board(kThreads);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> wrongHolds{0};
    std::atomic<uint64_t> loansLent{0};
    std::atomic<uint64_t> boundedWaits{0};
    uint64_t calls = 0;  // written under the lock only
    std::vector<std::thread::id> ids(kThreads);
    std::mutex idsLock;
    auto const stopAt = std::chrono::steady_clock::now() + kRunTime;

    auto guarded = [&] {
        if (!lock.heldByCurrentThread()) ++wrongHolds;
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++calls;
        inside.fetch_sub(1);
    };
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(idsLock);  // the ids are known before any thread reads them
        for (int me = 0; me < kThreads; ++me) {
            threads.emplace_back([&, me] {
                {
                    std::lock_guard<std::mutex> wait(idsLock);
                }
                std::mt19937 random(1000 + me);
                // A wait for another thread, with `depth` levels of the lock held (0: none).
                auto waitForAnother = [&](uint32_t depth) {
                    int target = static_cast<int>(random() % (kThreads - 1));
                    if (target >= me) ++target;
                    bool const unbounded = target > me && random() % 3 == 0;
                    std::optional<std::chrono::microseconds> bound;
                    if (!unbounded) bound = std::chrono::microseconds(random() % 500);
                    {
                        RootAccessorLock::Loan const loan(&lock, ids[target]);
                        if (loan.active() != (depth > 0)) ++wrongHolds;
                        if (loan.active()) ++loansLent;
                        board.awaitStep(target, bound);
                        if (bound) ++boundedWaits;
                    }
                    if (depth > 0) {
                        RootAccessorLock::Snapshot const back = lock.snapshot();
                        if (back.owner != std::this_thread::get_id() || back.depth != depth) ++wrongHolds;
                        guarded();
                    }
                };
                for (int step = 0; step < kStepsPerThread && std::chrono::steady_clock::now() < stopAt; ++step) {
                    switch (random() % 5) {
                        case 0:
                        case 1: {
                            uint32_t const depth = 1 + random() % 3;
                            for (uint32_t level = 0; level < depth; ++level) lock.lock();
                            guarded();
                            if (random() % 2 == 0) waitForAnother(depth);
                            for (uint32_t level = 0; level < depth; ++level) lock.unlock();
                            break;
                        }
                        case 2:
                            if (lock.try_lock_for(std::chrono::microseconds(random() % 2000))) {
                                guarded();
                                if (random() % 4 == 0) waitForAnother(1);
                                lock.unlock();
                            }
                            break;
                        case 3:
                            if (lock.try_lock()) {
                                guarded();
                                lock.unlock();
                            }
                            break;
                        default:
                            waitForAnother(0);
                            break;
                    }
                    board.advance(me);
                }
                board.finish(me);
            });
            ids[me] = threads.back().get_id();
        }
    }
    if (!board.allDone(kHangBound)) {
        RootAccessorLock::Snapshot const stuck = lock.snapshot();
        std::fprintf(stderr,
                     "FAILED: the threads did not finish within %lld s: the lock holds depth %u, %u loan(s) out, "
                     "%u thread(s) waiting in it\n",
                     static_cast<long long>(kHangBound.count()), stuck.depth, stuck.loans, stuck.waiting);
        std::fflush(nullptr);
        std::_Exit(1);
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(wrongHolds.load(), 0);
    RootAccessorLock::Snapshot const end = lock.snapshot();
    EXPECT_EQ(end.loans, 0u);
    EXPECT_EQ(end.owner, std::thread::id());
    EXPECT_TRUE(freeForAnotherThread(lock));
    EXPECT_GT(loansLent.load(), 0u);
    EXPECT_GT(boundedWaits.load(), 0u);
    EXPECT_GT(calls, 0u);
}
