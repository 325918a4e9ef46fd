#pragma once

// Every thread that the library starts is started here, with the process's asynchronous signals blocked:
// those that a terminal, a shell's job control, a timer of the process or another process sends (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGCHLD, the real-time signals, ...). The kernel hands such a signal
// to a thread that does not block it, so it reaches one of the application's threads, whose handler runs
// there (Python runs its handlers on its main thread, which the signal wakes from a sleep). A thread that
// a third-party library starts from one of these threads inherits the mask.
// Left open: the signals of a fault of the thread's own instruction (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGTRAP, SIGSYS), SIGABRT, SIGXFSZ (a write of the thread beyond the file size limit) and SIGPROF, by
// which profilers sample each thread.
// tests/build/test_library_threads.py fails on a thread started anywhere else.

#include <pthread.h>
#include <signal.h>

#include <future>
#include <thread>
#include <utility>

namespace crv {

// The signals that every thread of the library blocks.
sigset_t librarySignalMask();

// Blocks librarySignalMask() in the calling thread while it lives; the thread's mask is restored after.
class LibrarySignalsBlocked {
public:
    LibrarySignalsBlocked();
    ~LibrarySignalsBlocked();
    LibrarySignalsBlocked(const LibrarySignalsBlocked&) = delete;
    LibrarySignalsBlocked& operator=(const LibrarySignalsBlocked&) = delete;

private:
    sigset_t previous;
};

// A std::thread of the library: as std::thread(body, arguments...), the signals blocked from its start.
template <class Body, class... Arguments>
std::thread startLibraryThread(Body&& body, Arguments&&... arguments) {
    LibrarySignalsBlocked const blocked;
    return std::thread(std::forward<Body>(body), std::forward<Arguments>(arguments)...);
}

// A task of the library on a thread of its own: as std::async(std::launch::async, body, arguments...).
template <class Body, class... Arguments>
auto startLibraryTask(Body&& body, Arguments&&... arguments) {
    LibrarySignalsBlocked const blocked;
    return std::async(std::launch::async, std::forward<Body>(body), std::forward<Arguments>(arguments)...);
}

// A POSIX thread of the library: as pthread_create, the signals blocked from its start.
int startLibraryPthread(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*), void* argument);

}  // namespace crv
