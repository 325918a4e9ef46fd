/*
 * Lets threads of one process sleep on a 32-bit word of flags through Linux futex calls. Setters
 * change the word atomically and then wake sleepers; waiters sleep only while the word is 0 and
 * read it again after each return, so the flags, not the wake, decide the outcome. Timed waits
 * also need a reference on the microsecond timers, which timerStatus tracks: 0 means held.
 */
#include "common/composite_event.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/usec_timers_api_cli.hpp"

namespace platform::any {
namespace {

// Sleeps while *word is 0, for at most timeout (null: no limit). Answers 0 or an error number: EAGAIN
// when the word was not 0 any more, ETIMEDOUT, EINTR.
int futexWaitWhileZero(const uint32_t* word, const timespec* timeout) {
    // The kernel compares the word with 0 as part of going to sleep, so a flag set just before
    // gives EAGAIN instead of a missed wake.
    const long rc = ::syscall(SYS_futex, const_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, 0, timeout, nullptr, 0);
    return rc == 0 ? 0 : errno;
}

int futexWake(uint32_t* word, int count) {
    const long rc = ::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
    return rc >= 0 ? 0 : errno;
}

}  // namespace

CompositeEvent::CompositeEvent() : timerStatus(referenceUsecTimers()), flags(0) {}

CompositeEvent::~CompositeEvent() {
    if (__atomic_load_n(&timerStatus, __ATOMIC_SEQ_CST) == 0) dereferenceUsecTimers();
}

uint32_t CompositeEvent::interlocked32BitsSet(uint32_t* word, uint32_t mask) {
    return __atomic_fetch_or(word, mask, __ATOMIC_SEQ_CST);
}

uint32_t CompositeEvent::interlocked32BitsReset(uint32_t* word, uint32_t mask) {
    return __atomic_fetch_and(word, ~mask, __ATOMIC_SEQ_CST);
}

uint32_t CompositeEvent::interlocked32BitsQuery(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }

int CompositeEvent::setBits(uint32_t mask, Wake wake) {
    if (mask == 0) return EINVAL;
    if (wake != Wake::None && wake != Wake::One && wake != Wake::All) return EINVAL;
    // The flags must be set before the wake; a thread woken earlier would still read 0 and go back
    // to sleep. With Wake::None, threads already asleep stay asleep.
    interlocked32BitsSet(&flags, mask);
    switch (wake) {
        case Wake::One: return futexWake(&flags, 1);
        case Wake::All: return futexWake(&flags, INT32_MAX);
        default: return 0;
    }
}

int CompositeEvent::resetBits(uint32_t mask) {
    if (mask == 0) return EINVAL;
    interlocked32BitsReset(&flags, mask);
    return 0;
}

int32_t CompositeEvent::holdTimers() const {
    int32_t status = __atomic_load_n(&timerStatus, __ATOMIC_SEQ_CST);
    if (status == 0) return 0;
    const int32_t fresh = referenceUsecTimers();
    if (fresh != 0) {
        __atomic_store_n(&timerStatus, fresh, __ATOMIC_SEQ_CST);
        return fresh;
    }
    // Several threads may get here at once; the event keeps one reference.
    while (!__atomic_compare_exchange_n(&timerStatus, &status, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        // Another thread has stored its reference first, so this surplus one is given back. A
        // different non-zero status only repeats the exchange.
        if (status == 0) {
            dereferenceUsecTimers();
            break;
        }
    }
    return 0;
}

int CompositeEvent::waitBits(uint32_t& seen, uint32_t timeoutMs) const {
    seen = 0;
    if (timeoutMs == NO_WAIT) {
        seen = interlocked32BitsQuery(&flags);
        return seen != 0 ? 0 : ETIME;
    }

    if (timeoutMs == INFINITE_WAIT) {
        for (;;) {
            const int error = futexWaitWhileZero(&flags, nullptr);
            seen = interlocked32BitsQuery(&flags);
            if (seen != 0) return 0;
            // EAGAIN with no flag seen means the flags were cleared again before the read, so the
            // wait starts over.
            if (error != 0 && error != EAGAIN) return error;
        }
    }

    if (const int32_t status = holdTimers(); status != 0) return static_cast<int>(static_cast<uint32_t>(status) & 0xFFFF);
    uint64_t remaining = static_cast<uint64_t>(timeoutMs) * 1000;
    uint64_t previous = getRelativeTimeAsUsec();
    const uint64_t deadline = previous + remaining;
    for (;;) {
        // The futex time-out is relative, so each round passes only the time left: 1500 ms is
        // 1500000 us, giving 1 s and 500000000 ns.
        const timespec timeout{static_cast<time_t>(remaining / 1000000), static_cast<long>(remaining % 1000000) * 1000};
        const int error = futexWaitWhileZero(&flags, &timeout);
        seen = interlocked32BitsQuery(&flags);
        if (seen != 0) return 0;
        if (error != 0 && error != EAGAIN) return error;
        const uint64_t now = getRelativeTimeAsUsec();
        if (now >= deadline) return ETIME;
        remaining -= now - previous;
        previous = now;
    }
}

}  // namespace platform::any
