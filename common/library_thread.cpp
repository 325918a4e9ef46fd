/*
 * Starts threads with a fixed set of signals blocked: a new thread inherits its creator's mask, so
 * the creator blocks them around the creation and then gets its old mask back.
 */
#include "common/library_thread.hpp"

namespace crv {

sigset_t librarySignalMask() {
    sigset_t mask;
    sigemptyset(&mask);
    for (int const number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGCHLD, SIGCONT,
                             SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGURG, SIGIO, SIGWINCH, SIGPWR, SIGXCPU}) {
        sigaddset(&mask, number);
    }
    // A loop, as the bounds of the real-time range may be known only at run time.
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) sigaddset(&mask, number);
    return mask;
}

LibrarySignalsBlocked::LibrarySignalsBlocked() {
    sigset_t const mask = librarySignalMask();
    // Fails only for an invalid argument; the mask then stays as it was.
    if (pthread_sigmask(SIG_BLOCK, &mask, &previous) != 0) pthread_sigmask(SIG_BLOCK, nullptr, &previous);
}

// Restores the whole saved mask instead of unblocking, so signals the caller had already blocked
// stay blocked.
LibrarySignalsBlocked::~LibrarySignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

int startLibraryPthread(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*), void* argument) {
    LibrarySignalsBlocked const blocked;
    return pthread_create(thread, attributes, body, argument);
}

}  // namespace crv
