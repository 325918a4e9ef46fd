/*
 * Takes and gives back named locks, with heldHandle as the one mark of whether an object holds its
 * lock. The in-process kind enters its name in a table shared by the whole process, and the file
 * kind keeps a lock object alive for as long as it holds the file. The combined kind runs the
 * first and then the second, undoing the first when the second fails. A lock still held when its
 * object is destroyed is released by the destructor.
 */
#include "ethercat/src/network/named_lock.hpp"

#include <pthread.h>

#include <cerrno>
#include <stdexcept>

#include "common/inter_process_lock.hpp"
#include "common/logger.hpp"
#include "common/process_end.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace platform {
namespace any {

NamedLockBase::NamedLockBase(std::string lockName) : name(std::move(lockName)) {
    if (name.empty()) throw std::invalid_argument("Missing lock name.");
}

NamedLockBase::~NamedLockBase() = default;

// The -1 keeps a failure that left errno at 0 from being read as success.
int NamedLockBase::getLastFail() { return errno != 0 ? errno : -1; }

void NamedLockBase::sleepMsec(unsigned ms) { crv::frameworkPauseUsec(static_cast<uint64_t>(ms) * 1000); }

uint64_t NamedLockBase::currentThreadId() { return static_cast<uint64_t>(pthread_self()); }

std::map<std::string, uint64_t>& LocalNamedLockBase::namedLocksMap() {
    // Kept at the end of the process, like the networks' locks that use it.
    static crv::processEnd::Kept<std::map<std::string, uint64_t>> map;
    return *map;
}

std::mutex& LocalNamedLockBase::namedLocksLock() {
    static std::mutex mutex;
    return mutex;
}

LocalNamedLockBase::~LocalNamedLockBase() {
    // The call names its class because virtual dispatch no longer reaches a derived class during
    // destruction.
    if (heldHandle != 0) (void)LocalNamedLockBase::releaseAndClose();
}

int LocalNamedLockBase::mapNamedLock(uint64_t& owner, const std::string& lockName) {
    owner = 0;
    if (lockName.empty()) return EINVAL;
    // A busy table is not waited for here: ETIME goes back to createAndHold, which counts it as
    // one failed attempt. unmapNamedLock does wait, so a release is not lost to a busy table.
    std::unique_lock<std::mutex> guard(namedLocksLock(), std::try_to_lock);
    if (!guard.owns_lock()) return ETIME;
    owner = currentThreadId();
    try {
        // emplace leaves an existing entry alone, so a taken name keeps its holder. On EEXIST the
        // owner output is still the caller's id, not the holder's.
        return namedLocksMap().emplace(lockName, owner).second ? 0 : EEXIST;
    } catch (...) {
        return getLastFail();
    }
}

int LocalNamedLockBase::unmapNamedLock(const std::string& lockName) {
    if (lockName.empty()) return EINVAL;
    std::lock_guard<std::mutex> guard(namedLocksLock());
    auto& map = namedLocksMap();
    auto found = map.find(lockName);
    if (found == map.end() || found->second != currentThreadId()) return EBADF;
    map.erase(found);
    return 0;
}

int LocalNamedLockBase::createAndHold(unsigned attempts) {
    if (heldHandle != 0) return EEXIST;
    for (;;) {
        uint64_t owner = 0;
        int const status = mapNamedLock(owner, name);
        if (status == 0) {
            heldHandle = static_cast<uintptr_t>(owner);
            return 0;
        }
        // Only a taken name or a busy table is worth another try; other errors go straight back.
        // With attempts = 2 there are three tries and two pauses before ETIME.
        if (status != EEXIST && status != ETIME) return status;
        if (attempts == 0) return ETIME;
        // The end of the process gives the attempts up, before the pause and after it.
        if (!crv::processEnd::begun()) sleepMsec(1);
        if (crv::processEnd::begun()) return ECANCELED;
        --attempts;
    }
}

int LocalNamedLockBase::releaseAndClose() {
    if (heldHandle == 0) return EBADF;
    int const status = unmapNamedLock(name);
    // A refused release leaves the object marked as held, so the owning thread can still give it
    // back.
    if (status == 0) heldHandle = 0;
    return status;
}

}  // namespace any

namespace posix {

FileBasedNamedLock::FileBasedNamedLock(std::string lockName) : any::NamedLockBase(std::move(lockName)) {}

FileBasedNamedLock::~FileBasedNamedLock() {
    if (heldHandle != 0) (void)FileBasedNamedLock::releaseAndClose();
}

int FileBasedNamedLock::createAndHold(unsigned attempts) {
    if (heldHandle != 0) return EEXIST;
    try {
        auto lock = std::make_unique<crv::InterProcessLock>(cvlog::Logger::getLogger("corvane_ethercat"),
                                                             crv::frameworkPauseUsec);
        int const status = lock->acquire(name.c_str(), attempts);
        // ETIMEDOUT becomes ETIME so that the file kind reports used-up attempts with the same
        // number as the in-process kind. The local lock object is destroyed on this path.
        if (status != 0) return status == ETIMEDOUT ? ETIME : status;
        fileLock = std::move(lock);
        heldHandle = reinterpret_cast<uintptr_t>(fileLock.get());
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

int FileBasedNamedLock::releaseAndClose() {
    if (heldHandle == 0) return EBADF;
    heldHandle = 0;
    fileLock.reset();  // unlocks and closes; the file stays for the next holder
    return 0;
}

AbsoluteFileBasedNamedLock::AbsoluteFileBasedNamedLock(std::string lockName)
    : FileBasedNamedLock(lockName), localLock(lockName) {}

AbsoluteFileBasedNamedLock::~AbsoluteFileBasedNamedLock() {
    if (heldHandle != 0) (void)AbsoluteFileBasedNamedLock::releaseAndClose();
}

int AbsoluteFileBasedNamedLock::createAndHold(unsigned attempts) {
    if (heldHandle != 0) return EEXIST;
    // Each part gets the full number of attempts, so the total wait can exceed that of one kind
    // alone. heldHandle is set by the file part, hence only once both are held.
    int const local = localLock.createAndHold(attempts);
    if (local != 0) return local;
    int const file = FileBasedNamedLock::createAndHold(attempts);
    if (file != 0) (void)localLock.releaseAndClose();
    return file;
}

int AbsoluteFileBasedNamedLock::releaseAndClose() {
    if (heldHandle == 0) return EBADF;
    // The in-process part goes first because it can refuse: a thread that is not the owner gets
    // EBADF here, before the file lock is touched, and both parts stay held.
    int const local = localLock.releaseAndClose();
    if (local != 0) return local;
    return FileBasedNamedLock::releaseAndClose();
}

}  // namespace posix
}  // namespace platform
