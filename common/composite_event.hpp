#pragma once

#include <cstdint>

namespace platform::any {

// A word of 32 event flags on which threads wait until any flag is set.
//
// Flags are set by setBits and cleared only by resetBits: a set flag stays set for every later waiter
// until someone clears it. Timed waits are measured on the host's microsecond clock, of which the event
// holds a reference for its lifetime (taken again on the first timed wait when the host was not yet
// reachable at construction); untimed waits need no host.
class CompositeEvent {
public:
    // Whom setBits wakes.
    enum class Wake : int32_t {
        None = 0,
        One = 1,
        All = 2,
    };

    // waitBits time-outs: poll without sleeping, or sleep until a flag is set.
    static constexpr uint32_t NO_WAIT = 0;
    static constexpr uint32_t INFINITE_WAIT = 0xFFFFFFFF;

    CompositeEvent();
    ~CompositeEvent();
    CompositeEvent(const CompositeEvent&) = delete;
    CompositeEvent& operator=(const CompositeEvent&) = delete;

    // ORs mask into the flags and wakes as asked. EINVAL (nothing changes) for an empty mask or an
    // unknown wake; the wake call's error number if it fails; else 0.
    int setBits(uint32_t mask, Wake wake);
    // Clears the mask's bits, waking nobody. EINVAL for an empty mask, else 0.
    int resetBits(uint32_t mask);
    // Waits until any flag is set and answers 0 with the flags seen (not cleared); flags is 0 otherwise.
    // NO_WAIT answers ETIME at once when no flag is set; a timed wait answers ETIME or ETIMEDOUT once the
    // time-out (milliseconds) has passed, EINTR when a signal interrupted it, or the host's status (low 16
    // bits) when its clock cannot be reached.
    int waitBits(uint32_t& flags, uint32_t timeoutMs) const;

    // Atomic operations with full barriers on a 32-bit word; each answers the word's value before.
    static uint32_t interlocked32BitsSet(uint32_t* word, uint32_t mask);
    static uint32_t interlocked32BitsReset(uint32_t* word, uint32_t mask);
    // Reads the word.
    static uint32_t interlocked32BitsQuery(const uint32_t* word);

private:
    // Takes the timers reference when the event does not hold it yet; answers 0 or the host's status.
    int32_t holdTimers() const;

    mutable int32_t timerStatus;
    uint32_t flags;
};

}  // namespace platform::any
