#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// A named lock between processes: an exclusive lock on the file <lock folder>/<name>, taken with
// non-blocking attempts 1 ms apart and held until the object is destroyed.
//
// The lock belongs to the open file, not to the process: two lock objects on one name exclude each
// other also within one process, and releasing one never releases another's lock. The operating system
// releases the lock when its holder ends in any way.
class InterProcessLock {
public:
    // Suspends the calling thread for that many microseconds: the pause between two attempts. Plug-ins
    // pass their framework clock's pause (frameworkPauseUsec), so that tests can run the waits fast or
    // count them; empty: the standard library's sleep.
    using RetrySleep = std::function<void(uint64_t usec)>;

    explicit InterProcessLock(const std::shared_ptr<spdlog::logger>& logger, RetrySleep retrySleep = {});
    ~InterProcessLock();
    InterProcessLock(const InterProcessLock&) = delete;
    InterProcessLock& operator=(const InterProcessLock&) = delete;

    // What the attempts do once the end of this image's process has begun (common/process_end.hpp): the
    // work that the end stops gives them up; an end step, which runs because the end has begun, makes
    // them all (its retries, or its goOn, are its bound).
    enum class AtTheEnd { GiveUp, Persist };

    // Whether another attempt follows a failed one, asked before each pause (a deadline, say).
    using GoOn = std::function<bool()>;

    // Takes the lock with at most retries + 1 attempts. Answers 0 when it is held, ETIMEDOUT when another
    // holder kept it through every attempt, ECANCELED when the end of this image's process began while
    // another holder had it and atTheEnd is GiveUp (no pause is taken once the end has begun, and none is
    // followed by another attempt), EINVAL for a name that is not a plain file name (see checkLockName) or
    // a path that holds something other than a regular file, or the error number of the failing file
    // operation.
    int acquire(const char* name, std::size_t retries, AtTheEnd atTheEnd = AtTheEnd::GiveUp);

    // acquire, logging a failure at error level (the end's ECANCELED at debug level); answers whether the
    // lock is held.
    bool acquireLogged(const std::string& name, std::size_t retries);

    // acquire as a result: InvalidArguments with a text that says why for a name that is not a plain
    // file name, the end's stop (processEnd::stopped) for ECANCELED, otherwise the error number as
    // OsError::castOsErrorToResult gives it.
    ResultVoid tryAcquire(const std::string& name, std::size_t retries, AtTheEnd atTheEnd = AtTheEnd::GiveUp);
    // tryAcquire whose attempts, 1 ms apart, go on while goOn answers true, however long each pause took:
    // one attempt when it answers false at once; another holder that keeps the lock until then gives
    // ETIMEDOUT as the last of the retries does.
    ResultVoid tryAcquireWhile(const std::string& name, GoOn const& goOn, AtTheEnd atTheEnd = AtTheEnd::GiveUp);

    // The name given to the last acquire.
    const std::string& getLockName() const;
    // The answer of the last acquire (0 before the first).
    int getLastError() const;

    // Why name cannot be a lock name, or nothing when it can. A lock name is a file name within the lock
    // folder: not empty, without "/" (a single leading "/" is ignored) and without "..".
    static std::optional<std::string> checkLockName(const std::string& name);

private:
    int acquireWhile(const char* name, GoOn const& goOn, AtTheEnd atTheEnd);
    int acquireFile(const char* name, GoOn const& goOn, AtTheEnd atTheEnd);

    int descriptor = -1;
    int lastError = 0;
    bool notRegular = false;  // the last acquire found something other than a regular file at the path
    std::string lockName;
    std::shared_ptr<spdlog::logger> logger;
    RetrySleep retrySleep;
};

}  // namespace crv
