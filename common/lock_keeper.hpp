#pragma once

// Named inter-process locks that stay held from one call to another: the drive lockers of the USB
// plug-ins (a port or a drive held while it is connected) keep their locks here. (An EtherCAT network
// holds the lock of its interface through its own named lock, which takes the same InterProcessLock.)
//
// Each held lock has a keeper thread that takes the InterProcessLock, reports the outcome to the caller
// and keeps the lock object alive until it is released; the caller's thread never owns the lock, so a
// lock taken on one thread may be released on another (a connect and a disconnect need not share a
// thread). The keeper knows its locks by a key of the caller's choice (a port, a drive's sysfs path, an
// interface name) and refuses a second hold of the same key before it touches any file, so a second user
// in this process never disturbs the first one's lock. Different keys that name the same lock exclude
// each other like two processes do.
//
// Use, for example by a locker of serial ports in a plug-in:
//
//     static LockKeeper portLocks(logger, frameworkPauseUsec);  // the pauses on the plug-in's clock
//     int const status = portLocks.hold(port, LockKeeper::sanitisedLockName(port), retries);
//     ...                                                        // 0, EEXIST, ETIMEDOUT, ECANCELED, errno
//     portLocks.release(port);                                   // 0 or EBADF
//
// The answers are plain error numbers, so a caller maps them to its own results and texts. Nothing here
// throws: a keeper thread that cannot be started is an error number too.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/inter_process_lock.hpp"

namespace spdlog {
class logger;
}

namespace crv {

class LockKeeper {
public:
    // The pause between two attempts on a lock that another holder has (see InterProcessLock). Plug-ins
    // give their framework clock's pause (frameworkPauseUsec), so that their waits run on the one clock
    // that tests replace. Empty: the host timer service's plain sleep when the image has it bound, else
    // the standard library's sleep. A function given here should sleep, not spin: a busy lock is retried
    // 1 ms apart for as long as the retries last.
    using RetrySleep = InterProcessLock::RetrySleep;

    // Failures to take a lock are logged on logger ("InterProcessLock error: ..." at error level).
    explicit LockKeeper(std::shared_ptr<spdlog::logger> logger, RetrySleep retrySleep = {});
    // Releases every lock still held, in the order they were taken, and ends their keepers.
    ~LockKeeper();
    LockKeeper(LockKeeper const&) = delete;
    LockKeeper& operator=(LockKeeper const&) = delete;

    // Takes the lock named lockName (a file in the lock folder) for key: one attempt, then up to retries
    // more 1 ms apart while another holder has it. Answers
    //   0          held, until release(key) or the keeper's end;
    //   EEXIST     key is held here already: nothing is tried and nothing changes;
    //   ETIMEDOUT  another holder kept the lock through every attempt;
    //   ECANCELED  the end of the process began while another holder had it: the attempts stop there;
    //   EINVAL     lockName is not a plain file name, or something other than a regular file is there;
    //   another    the error number of the failing file operation, or of a keeper thread that could
    //              not be started (EAGAIN, ENOMEM).
    // A failure leaves nothing behind: when hold returns, the failed attempt's keeper has ended.
    int hold(std::string const& key, std::string const& lockName, std::size_t retries);

    // Gives the lock of key back; returns once the lock is released. 0, or EBADF when key is not held.
    int release(std::string const& key);

    // Whether key is held here.
    bool holds(std::string const& key) const;
    // The keys held, in the order they were taken.
    std::vector<std::string> keys() const;
    std::size_t size() const;
    bool empty() const;

    // Serialises every operation of this keeper; recursive, so a caller may hold it across several calls
    // to make them one step (a check, a hold and a release of a probe).
    std::recursive_mutex& mutex() const;

    // text with every byte that is not an ASCII letter, an ASCII digit, '-' or '_' replaced by '_', the
    // length kept: a lock name (a plain file name) from any text, such as a sysfs path or an interface
    // name. Different texts may give one name; they then share one lock.
    static std::string sanitisedLockName(std::string const& text);

private:
    struct KeptLock;

    std::shared_ptr<spdlog::logger> logger;
    RetrySleep retrySleep;
    mutable std::recursive_mutex accessorMutex;
    std::list<std::unique_ptr<KeptLock>> kept;
};

}  // namespace crv
