#include "common/lock_keeper.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "common/library_thread.hpp"
#include "common/usec_timers_api_cli.hpp"

namespace crv {
namespace {

// The host's plain sleep while the plug-in has the timer service bound (it runs faster under the test
// clock scale); before that, or in a program without a host, the standard library's. Not the host's
// sleepUsec: it spins through waits of a few milliseconds to end on time, and a lock that another
// process holds would keep a core busy for all of its retries.
void defaultRetrySleep(uint64_t usec) {
    if (usec <= UINT32_MAX && ::posixUSleep(static_cast<uint32_t>(usec)) >= 0) return;
    std::this_thread::sleep_for(std::chrono::microseconds(usec));
}

}  // namespace

// One held lock: its key, the keeper thread that owns the InterProcessLock, and the hand-shake between
// the keeper and the caller. The keeper reports the outcome (status, then started) under the mutex; the
// record's end sets stopRequested under the same mutex before it wakes the keeper, so a keeper that has
// not begun to wait yet sees the flag and does not wait.
struct LockKeeper::KeptLock {
    explicit KeptLock(std::string key) : key(std::move(key)) {}
    ~KeptLock() {
        {
            std::lock_guard guard(mutex);
            stopRequested = true;
        }
        stopCondition.notify_one();
        if (keeperThread.joinable()) keeperThread.join();
    }
    KeptLock(KeptLock const&) = delete;
    KeptLock& operator=(KeptLock const&) = delete;

    // Body of the keeper thread: take the lock, report, keep it until told to stop, then release it.
    void lockKeeperThread(std::string const& lockName, std::size_t retries,
                          std::shared_ptr<spdlog::logger> const& logger, RetrySleep const& retrySleep) {
        InterProcessLock lock(logger, retrySleep);
        int const outcome = lock.acquireLogged(lockName, retries) ? 0 : lock.getLastError();
        notifyStarted(outcome);
        std::unique_lock guard(mutex);
        stopCondition.wait(guard, [this] { return stopRequested; });
    }

    void notifyStarted(int outcome) {
        {
            std::lock_guard guard(mutex);
            status = outcome;
            started = true;
        }
        startedCondition.notify_one();
    }

    int awaitStarted() {
        std::unique_lock guard(mutex);
        startedCondition.wait(guard, [this] { return started; });
        return status;
    }

    std::string key;
    std::thread keeperThread;
    std::mutex mutex;
    std::condition_variable startedCondition;
    std::condition_variable stopCondition;
    bool started = false;
    bool stopRequested = false;
    int status = 0;

};

LockKeeper::LockKeeper(std::shared_ptr<spdlog::logger> logger, RetrySleep retrySleep)
    : logger(std::move(logger)), retrySleep(retrySleep ? std::move(retrySleep) : RetrySleep(defaultRetrySleep)) {}

LockKeeper::~LockKeeper() {
    std::lock_guard guard(accessorMutex);
    while (!kept.empty()) kept.pop_front();
}

int LockKeeper::hold(std::string const& key, std::string const& lockName, std::size_t retries) {
    std::lock_guard guard(accessorMutex);
    if (holds(key)) return EEXIST;
    try {
        auto record = std::make_unique<KeptLock>(key);
        KeptLock* const raw = record.get();
        record->keeperThread = startLibraryThread([raw, lockName, retries, this] {
            raw->lockKeeperThread(lockName, retries, logger, retrySleep);
        });
        int const status = record->awaitStarted();
        if (status != 0) return status;  // the record's end joins the keeper
        kept.push_back(std::move(record));
        return 0;
    } catch (std::system_error const& e) {
        return e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (std::bad_alloc const&) {
        return ENOMEM;
    }
}

int LockKeeper::release(std::string const& key) {
    std::lock_guard guard(accessorMutex);
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if ((*it)->key != key) continue;
        std::unique_ptr<KeptLock> record = std::move(*it);
        kept.erase(it);
        record.reset();  // joins the keeper, which releases the lock
        return 0;
    }
    return EBADF;
}

bool LockKeeper::holds(std::string const& key) const {
    std::lock_guard guard(accessorMutex);
    for (auto const& record : kept) {
        if (record->key == key) return true;
    }
    return false;
}

std::vector<std::string> LockKeeper::keys() const {
    std::lock_guard guard(accessorMutex);
    std::vector<std::string> result;
    result.reserve(kept.size());
    for (auto const& record : kept) result.push_back(record->key);
    return result;
}

std::size_t LockKeeper::size() const {
    std::lock_guard guard(accessorMutex);
    return kept.size();
}

bool LockKeeper::empty() const { return size() == 0; }

std::recursive_mutex& LockKeeper::mutex() const { return accessorMutex; }

std::string LockKeeper::sanitisedLockName(std::string const& text) {
    std::string name = text;
    for (char& c : name) {
        bool const keep =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!keep) c = '_';
    }
    return name;
}

}  // namespace crv
