#pragma once

// The writes and flushes of a test program of the mass-storage plug-in pass through the program's own
// write and fsync (drive_file_hooks.cpp), which stand in for the C library's: a test makes a flush fail as
// a drive pulled at the wrong moment makes it fail, or begins the end of the process while a file goes to
// the drive, once the file has taken so many bytes, and sees what was written to it after that.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace crv::test::driveFiles {

// The error that the next flushes fail with; 0: flushes reach the kernel.
extern std::atomic<int> fsyncError;

// What the watched file (watchFile) took.
struct Watched {
    uint64_t bytesBeforeEnd = 0;  // written before the end of the process began
    int writesAfterEnd = 0;       // writes tried once it had begun
    int flushesAfterEnd = 0;      // flushes tried once it had begun
};

// Watches the files of that name (in any folder) and begins the end of the process as soon as a write has
// brought what they took to endAtBytes or more (0: never), or when asked, once a flush of one has returned.
// Replaces the watch before.
void watchFile(std::string const& name, uint64_t endAtBytes, bool endAfterFlush = false);
Watched watched();
// Ends the watch; the end of the process stays as it is.
void stopWatching();

// Keeps, in order, every write to a file in that folder (empty: keeps none from now on): its file's name, its
// length and the text it begins with ("DEBUG123.TXT +512 2800:01=..."); journalled() answers them.
void journal(std::string const& folder);
std::vector<std::string> journalled();

// Watches a file for a test's duration.
struct FileWatch {
    FileWatch(std::string const& name, uint64_t endAtBytes, bool endAfterFlush = false) {
        watchFile(name, endAtBytes, endAfterFlush);
    }
    ~FileWatch() { stopWatching(); }
    FileWatch(FileWatch const&) = delete;
    FileWatch& operator=(FileWatch const&) = delete;
};

}  // namespace crv::test::driveFiles
