#include "common/root_accessor_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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
