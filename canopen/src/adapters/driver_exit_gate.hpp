#pragma once

// The end of the process for the calls into a vendor's CAN driver library.
//
// An application may end with a bus open, a scan or a sampler running: nothing closes the bus, and the
// plug-in's threads (the receive thread, the thread of a scan or sampler in flight) go on calling the
// library while the process's exit handlers run. A library built on static objects destroys its state
// there, and a call after that reads freed memory. Every call into the library therefore passes a gate.
// Once the library has answered its first call (it has built its state by then, at loading or at that
// call), the gate registers an exit handler of its own; exit handlers run in reverse order of
// registration, so that handler runs before the library's state is destroyed. It closes the gate: no call
// enters from then on, and the handler waits, bounded, for the calls still inside the library to return.
// A refused call answers as a closed or failed channel does, so that a scan or sampler in flight ends with
// its error result and a receive thread ends.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace crv {

class DriverExitGate {
public:
    // How long the exit handler waits for the calls inside the library, on the framework clock.
    static constexpr uint64_t EXIT_WAIT_USEC = 2000000;

    DriverExitGate() = default;
    // A gate that is still armed leaves the exit handler's list.
    ~DriverExitGate();
    DriverExitGate(DriverExitGate const&) = delete;
    DriverExitGate& operator=(DriverExitGate const&) = delete;

    // One call (or a few calls in a row) into the library, counted while the object lives. False when
    // the gate is closed: the library must not be called.
    class Pass {
    public:
        explicit Pass(DriverExitGate& gate);
        ~Pass();
        Pass(Pass const&) = delete;
        Pass& operator=(Pass const&) = delete;
        explicit operator bool() const { return admitted; }

    private:
        DriverExitGate& gate;
        bool admitted;
    };

    // Refuses every call from now on and waits until the calls inside have returned, at most waitUsec on
    // the framework clock; true when none is left inside. What the exit handler does with each armed gate.
    bool close(uint64_t waitUsec);
    bool isClosed() const;

private:
    void leave();

    mutable std::mutex mutex;
    std::condition_variable left;
    uint32_t inside = 0;
    bool closed = false;
    bool armed = false;
};

// The gates of the PEAK and the Ixxat library. Never destroyed: a thread may still ask them after the
// exit handlers have run.
DriverExitGate& peakLibraryGate();
DriverExitGate& ixxatLibraryGate();

}  // namespace crv
