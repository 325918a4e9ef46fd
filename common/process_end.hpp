#pragma once

// The end of the process as a plug-in sees it.
//
// The host's exit handler calls the plug-in's exported "pluginEnd" before the exit destroys the plug-in's
// static objects; the host then waits, bounded, for the call in flight to return. From the call on, the
// plug-in's long work (a scan, a transfer, a wait for a drive's answer) stops with OperationAborted and
// STOPPED_TEXT at its next step or wait that looks at the end (begun, or the waits built on it), which
// lets the host's wait end early. Nothing here stops a thread: one that the host's wait gave up on (work
// that looks at the end too late, or not at all) may still run while the exit destroys static objects.
// What such a thread can reach is therefore kept: the static objects that it may read are Kept below,
// constants without a destructor, references to objects that are never destroyed (the module loggers) or
// never destroyed at all, and so are the exported entry objects; tests/build/test_exit_destructors.py reads
// every destructor that a plug-in image registers for the exit and fails on any other.
//
// A plug-in stays loaded until the process ends: plug-ins link with -z nodelete, so not even a plug-in that
// the host refused is unloaded when the host lets it go. The host begins the end of every plug-in it took;
// a refused one was never called, runs no thread and installs nothing that the process shares (its meta
// object adds its sink to the shared module logger only once the host steers it), so the exit destroys its
// objects, Kept ones too, without harm to anyone.
//
// Every image (the core, each plug-in) has a state of its own.

#include <chrono>
#include <new>
#include <utility>

#include "common/result.hpp"

namespace crv::processEnd {

inline constexpr char STOPPED_TEXT[] = "The process is ending: the operation was stopped.";

// Whether this image's end has begun.
bool begun() noexcept;
// Begins the end; it never ends again. The first call then runs the image's end steps (atBegin).
void begin() noexcept;
// A step that the image runs once when its end begins, on the thread that begins it, after the end is seen
// begun: it undoes what the image's work would leave in the host past the process (a bootloader link's ARP
// entry). A step must not throw, must not wait for the work in flight and is bounded. Steps run in the
// order they were added; one added twice runs once. False when the list (MAX_END_STEPS) is full.
bool atBegin(void (*step)()) noexcept;
inline constexpr int MAX_END_STEPS = 8;
// What work stopped by the end answers: OperationAborted with STOPPED_TEXT.
ResultVoid stopped();
// What is left of `bound` counted from the moment this image's end began (none before it began), on the
// steady clock, rounded up to whole milliseconds (none once the clock reads the moment plus the bound): the
// waits of the end for work that the application's code holds up (a sampler notification) share that one
// bound, so that no such wait adds its own time to another's.
std::chrono::milliseconds leftOfTheEnd(std::chrono::milliseconds bound) noexcept;
// Whether an answer is the end's stop (OperationAborted with STOPPED_TEXT), of whatever result type. A step
// that answered it ends its work with that answer: no fallback, retry or next step follows it.
bool isStop(Result const& answer);
// For the waits that long work goes through: throws OstrelException with OperationAborted and
// STOPPED_TEXT once the end has begun, so that the work ends at its next wait and the plug-in's boundary
// answers that error.
void throwIfBegun();

// A static object that a plug-in's thread may still use while the exit handlers run. Built in place as
// the object itself would be (the object's address is this one's), it is destroyed with the image's other
// static objects only while this image's end has not begun: at the exit of a process whose end never
// began for the image (a program without the host's end, a plug-in that the host refused) it goes as
// usual; once the end has begun it is left as it is, still reachable from the image's static storage,
// which stays mapped until the process is gone.
template <typename T>
class Kept {
public:
    template <typename... Args>
    explicit Kept(Args&&... args) {
        ::new (static_cast<void*>(storage)) T(std::forward<Args>(args)...);
    }
    ~Kept() {
        if (!begun()) get().~T();
    }
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;

    T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
    const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(storage)); }
    T& operator*() noexcept { return get(); }
    const T& operator*() const noexcept { return get(); }
    T* operator->() noexcept { return &get(); }
    const T* operator->() const noexcept { return &get(); }

private:
    alignas(T) unsigned char storage[sizeof(T)];
};

// Says that a bounded wait of the end (named `what`; once this image's end has begun) ran out after
// `bound`. Only test builds say it, and only with CORVANE_TEST_EXIT_WAITS set: one line on the standard
// error, "exit wait gave up: <what> (<bound> ms)", written at once, so that a test can tell which waits of
// an exit ran their whole time without timing the exit. Elsewhere it does nothing.
void traceWaitGaveUp(char const* what, std::chrono::milliseconds bound) noexcept;

// Takes the end back, and the steady clock too (setNowForTest): for a test program that ends more than
// once, never for a process that ends.
void resetForTest() noexcept;
// Makes the clock that the end reads (the moment begin notes, leftOfTheEnd) stand at `now` until the next
// call; a time point of 0 gives the steady clock back. Only test builds have this clock, so that a test
// decides when its end began and how much time its waits took; elsewhere it does nothing.
void setNowForTest(std::chrono::steady_clock::time_point now) noexcept;

}  // namespace crv::processEnd
