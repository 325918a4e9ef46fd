/*
 * Checks that the scope guard takes, refuses and releases a mutex as its state demands, for plain
 * and recursive timed mutexes. Besides asking the guard, the tests probe the mutex from a second
 * thread.
 */
#include "common/unique_lock_guard.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

template <class Mutex>
class LockGuard : public ::testing::Test {};
using Mutexes = ::testing::Types<std::timed_mutex, std::recursive_timed_mutex>;
TYPED_TEST_SUITE(LockGuard, Mutexes);

namespace {

// The probe needs its own thread: a recursive mutex would let its owner in again, and try_lock by
// the owner of a timed_mutex is undefined. Deferred launch would run on the caller, hence async.
template <class Mutex>
bool lockedElsewhere(Mutex& mutex) {
    return std::async(std::launch::async, [&] {
               if (!mutex.try_lock()) return true;
               mutex.unlock();
               return false;
           }).get();
}

}  // namespace

TYPED_TEST(LockGuard, LockUnlockAndMisuse) {
    TypeParam mutex;
    {
        rt::unique_lock_guard<TypeParam> guard(mutex);
        EXPECT_FALSE(guard.ownsLock());
        EXPECT_FALSE(lockedElsewhere(mutex));
        guard.lock();
        EXPECT_TRUE(lockedElsewhere(mutex));
        try {
            // The guard must throw before touching the mutex; a recursive one would otherwise
            // count a second lock that one unlock does not undo.
            guard.lock();
            ADD_FAILURE() << "second lock";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "The object is already locked.");
        }
        guard.unlock();
        EXPECT_FALSE(lockedElsewhere(mutex));
        try {
            guard.unlock();
            ADD_FAILURE() << "second unlock";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "The object is not locked.");
        }
        guard.lock();
    }  // held at destruction: released
    EXPECT_FALSE(lockedElsewhere(mutex));

    {
        rt::unique_lock_guard<TypeParam> idle(mutex);
    }  // never held: the mutex stays free and is not unlocked by the guard
    EXPECT_FALSE(lockedElsewhere(mutex));

    mutex.lock();
    {
        rt::unique_lock_guard<TypeParam> adopted(mutex, std::adopt_lock);
        EXPECT_TRUE(adopted.ownsLock());
    }
    EXPECT_FALSE(lockedElsewhere(mutex));
}

TYPED_TEST(LockGuard, TimedTryLockThroughTheAbstractInterface) {
    TypeParam mutex;
    // held delays the attempt until the owner has the mutex, and done keeps it there until the
    // attempt has failed.
    std::promise<void> held, done;
    std::thread owner([&] {
        std::lock_guard lock(mutex);
        held.set_value();
        done.get_future().wait();
    });
    held.get_future().wait();

    rt::unique_lock_guard<TypeParam> guard(mutex);
    rt::lock_holder<TypeParam>& holder = guard;
    EXPECT_FALSE(holder.tryLockObject(1000));  // held by another thread for the whole attempt
    EXPECT_FALSE(guard.ownsLock());
    done.set_value();
    owner.join();
    // tryLockObject does not set the guard's owns flag, so the destructor would not release this
    // lock; unlockObject must.
    EXPECT_TRUE(holder.tryLockObject(5000000));
    holder.unlockObject();
}

TEST(LockGuard, RecursiveMutexHeldByThisThreadIsTakenAgain) {
    std::recursive_timed_mutex mutex;
    std::lock_guard outer(mutex);
    rt::unique_lock_guard<std::recursive_timed_mutex> guard(mutex);
    // Adds a second level to the lock of outer; unlockObject removes just that one.
    EXPECT_TRUE(guard.tryLockObject(1000));
    guard.unlockObject();
}
