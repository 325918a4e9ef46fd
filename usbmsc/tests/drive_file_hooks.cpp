// The program's own write and fsync (drive_file_hooks.hpp). Every other write of the program (the fake
// drive's answers, a pipe to another process) passes through unchanged.

#include "usbmsc/tests/drive_file_hooks.hpp"

#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/process_end.hpp"

namespace crv::test::driveFiles {

std::atomic<int> fsyncError{0};

namespace {

std::atomic<bool> watching{false};
std::atomic<bool> journalling{false};
std::string journalFolder;  // under watchMutex
std::vector<std::string> journalEntries;
std::mutex watchMutex;
std::string watchedName;
uint64_t endAt = 0;
bool endAtFlush = false;
uint64_t taken = 0;
Watched seen;

// The path of the file that fd is open on (empty when unknown).
std::string pathOf(int fd) {
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const int saved = errno;
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    errno = saved;
    return length <= 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

std::string nameOf(std::string const& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether fd is open on a file of the watched name; the caller holds watchMutex.
bool isWatched(int fd) {
    const std::string path = pathOf(fd);
    return !path.empty() && nameOf(path) == watchedName;
}

// Keeps a write of count bytes to fd when fd is a file of the journal's folder; the caller holds watchMutex.
void journalWrite(int fd, const void* data, size_t count) {
    const std::string path = pathOf(fd);
    if (path.size() <= journalFolder.size() || path.compare(0, journalFolder.size(), journalFolder) != 0 ||
        path[journalFolder.size()] != '/') {
        return;
    }
    std::string entry = nameOf(path) + " +" + std::to_string(count) + " ";
    const auto* bytes = static_cast<const char*>(data);
    for (size_t i = 0; i < count && i < 40 && bytes[i] >= ' ' && bytes[i] < 127; ++i) entry += bytes[i];
    journalEntries.push_back(entry);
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

void journal(std::string const& folder) {
    std::lock_guard lock(watchMutex);
    journalFolder = folder;
    journalEntries.clear();
    journalling = !folder.empty();
}

std::vector<std::string> journalled() {
    std::lock_guard lock(watchMutex);
    return journalEntries;
}

void stopWatching() {
    std::lock_guard lock(watchMutex);
    watching = false;
}

}  // namespace crv::test::driveFiles

using namespace crv::test::driveFiles;

extern "C" ssize_t write(int fd, const void* data, size_t count) {
    if (!watching.load() && !journalling.load()) return static_cast<ssize_t>(::syscall(SYS_write, fd, data, count));
    std::lock_guard lock(watchMutex);
    if (journalling.load()) journalWrite(fd, data, count);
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
