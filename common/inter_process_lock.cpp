#include "common/inter_process_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include <spdlog/logger.h>

#include "common/os_error.hpp"
#include "common/platform_paths.hpp"
#include "common/process_end.hpp"

namespace crv {
namespace {

constexpr mode_t kLockFileMode = 0666;
constexpr auto kRetryInterval = std::chrono::microseconds(1000);

// Another attempt while retries are left.
InterProcessLock::GoOn countDown(std::size_t retries) {
    return [retries]() mutable {
        if (retries == 0) return false;
        --retries;
        return true;
    };
}

// An exclusive lock on the whole file, owned by the open file description.
int lockFile(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return ::fcntl(fd, F_OFD_SETLK, &lock);
}

}  // namespace

InterProcessLock::InterProcessLock(const std::shared_ptr<spdlog::logger>& logger, RetrySleep retrySleep)
    : logger(logger), retrySleep(std::move(retrySleep)) {}

InterProcessLock::~InterProcessLock() {
    if (descriptor == -1) return;
    const int unlocked = lockFile(descriptor, F_UNLCK);
    const int closed = ::close(descriptor);
    descriptor = -1;
    if (logger) logger->trace("InterProcessLock released({},{}): {}", unlocked, closed, lockName);
}

std::optional<std::string> InterProcessLock::checkLockName(const std::string& name) {
    const std::string plain = (!name.empty() && name.front() == '/') ? name.substr(1) : name;
    if (plain.empty()) return "Invalid lock name \"" + name + "\": the name is empty.";
    if (plain.find('/') != std::string::npos || plain.find("..") != std::string::npos) {
        return "Invalid lock name \"" + name + "\": a lock name must not contain \"/\" or \"..\".";
    }
    return std::nullopt;
}

int InterProcessLock::acquire(const char* name, std::size_t retries, AtTheEnd atTheEnd) {
    return acquireWhile(name, countDown(retries), atTheEnd);
}

int InterProcessLock::acquireWhile(const char* name, GoOn const& goOn, AtTheEnd atTheEnd) {
    notRegular = false;
    lastError = acquireFile(name, goOn, atTheEnd);
    return lastError;
}

int InterProcessLock::acquireFile(const char* name, GoOn const& goOn, AtTheEnd atTheEnd) {
    if (descriptor != -1) return EBUSY;  // a lock object is acquired once and keeps what it holds
    lockName = name != nullptr ? name : "";
    if (checkLockName(lockName)) return EINVAL;

    const std::string path = paths::path(paths::Location::LockFolder,
                                         lockName.front() == '/' ? lockName.substr(1) : lockName);
    // Created with its mode set explicitly, so that other users' processes can lock it too, whatever the
    // file-creation mask; an existing file is reused. Never through a symbolic link.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kLockFileMode);
    int error = errno;
    if (fd >= 0) {
        ::fchmod(fd, kLockFileMode);
    } else if (error == EEXIST) {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        error = errno;
    }
    if (fd < 0) return error;
    // Only a regular file is a lock file: whatever else another user placed at the path (a FIFO, say) is
    // left alone.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        notRegular = true;
        return EINVAL;
    }
    descriptor = fd;

    for (;;) {
        if (lockFile(descriptor, F_WRLCK) == 0) return 0;
        error = errno;
        if ((error == EAGAIN || error == EACCES) && goOn()) {
            // The end of the process gives the retries up, before the pause and after it: no caller is
            // left to use the lock, and a thread that waits on it would outlive the end. An end step's
            // attempts go on, bounded by its retries or its goOn.
            const bool persist = atTheEnd == AtTheEnd::Persist;
            if (persist || !processEnd::begun()) {
                if (retrySleep) {
                    retrySleep(static_cast<uint64_t>(kRetryInterval.count()));
                } else {
                    std::this_thread::sleep_for(kRetryInterval);
                }
            }
            if (!persist && processEnd::begun()) {
                ::close(descriptor);
                descriptor = -1;
                return ECANCELED;
            }
            continue;
        }
        ::close(descriptor);
        descriptor = -1;
        return (error == EAGAIN || error == EACCES) ? ETIMEDOUT : error;
    }
}

bool InterProcessLock::acquireLogged(const std::string& name, std::size_t retries) {
    const int error = acquire(name.c_str(), retries);
    if (error == 0) return true;
    if (logger) {
        if (error == ECANCELED) {
            logger->debug("InterProcessLock: the end of the process gave up the attempts on \"{}\".", name);
        } else if (auto why = checkLockName(name); why && error == EINVAL) {
            logger->error("InterProcessLock error: {}", *why);
        } else if (notRegular) {
            logger->error("InterProcessLock error: the lock file of \"{}\" is not a regular file.", name);
        } else {
            logger->error("InterProcessLock error: {}", OsError::getOsErrorText(error));
        }
    }
    return false;
}

ResultVoid InterProcessLock::tryAcquire(const std::string& name, std::size_t retries, AtTheEnd atTheEnd) {
    return tryAcquireWhile(name, countDown(retries), atTheEnd);
}

ResultVoid InterProcessLock::tryAcquireWhile(const std::string& name, GoOn const& goOn, AtTheEnd atTheEnd) {
    if (descriptor == -1) {
        if (auto why = checkLockName(name)) return ResultVoid(CrvErrorCode::InvalidArguments, EINVAL, *why);
    }
    const int error = acquireWhile(name.c_str(), goOn, atTheEnd);
    if (error == ECANCELED) return processEnd::stopped();
    return OsError::castOsErrorToResult(error);
}

const std::string& InterProcessLock::getLockName() const { return lockName; }

int InterProcessLock::getLastError() const { return lastError; }

}  // namespace crv
