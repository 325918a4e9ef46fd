// The program's own write and fsync (drive_file_hooks.hpp). Every other write of the program (the fake
// drive's answers, a pipe to another process) passes through unchanged.

#include "usbmsc/tests/drive_file_hooks.hpp"

#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "common/process_end.hpp"

namespace crv::test::driveFiles {

std::atomic<int> fsyncError{0};

namespace {

std::atomic<bool> watching{false};
std::mutex watchMutex;
std::string watchedName;
uint64_t endAt = 0;
bool endAtFlush = false;
uint64_t taken = 0;
Watched seen;

// Whether fd is open on a file of the watched name; the caller holds watchMutex.
bool isWatched(int fd) {
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const int saved = errno;
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    errno = saved;
    if (length <= 0) return false;
    const std::string path(target, static_cast<size_t>(length));
    const size_t slash = path.rfind('/');
    return (slash == std::string::npos ? path : path.substr(slash + 1)) == watchedName;
}

}  // namespace

void watchFile(std::string const& name, uint64_t endAtBytes, bool endAfterFlush) {
    std::lock_guard lock(watchMutex);
    watchedName = name;
    endAt = endAtBytes;
    endAtFlush = endAfterFlush;
    taken = 0;
    seen = Watched{};
    watching = true;
}

Watched watched() {
    std::lock_guard lock(watchMutex);
    return seen;
}

void stopWatching() {
    std::lock_guard lock(watchMutex);
    watching = false;
}

}  // namespace crv::test::driveFiles

using namespace crv::test::driveFiles;

extern "C" ssize_t write(int fd, const void* data, size_t count) {
    if (!watching.load()) return static_cast<ssize_t>(::syscall(SYS_write, fd, data, count));
    std::lock_guard lock(watchMutex);
    const bool mine = watching.load() && isWatched(fd);
    if (mine && crv::processEnd::begun()) ++seen.writesAfterEnd;
    const auto wrote = static_cast<ssize_t>(::syscall(SYS_write, fd, data, count));
    if (mine && wrote > 0 && !crv::processEnd::begun()) {
        const int saved = errno;
        taken += static_cast<uint64_t>(wrote);
        seen.bytesBeforeEnd = taken;
        if (endAt != 0 && taken >= endAt) crv::processEnd::begin();
        errno = saved;
    }
    return wrote;
}

extern "C" int fsync(int fd) {
    if (const int error = fsyncError.load(); error != 0) {
        errno = error;
        return -1;
    }
    if (!watching.load()) return static_cast<int>(::syscall(SYS_fsync, fd));
    std::lock_guard lock(watchMutex);
    const bool mine = watching.load() && isWatched(fd);
    if (mine && crv::processEnd::begun()) ++seen.flushesAfterEnd;
    const int flushed = static_cast<int>(::syscall(SYS_fsync, fd));
    if (mine && flushed == 0 && endAtFlush) crv::processEnd::begin();
    return flushed;
}
