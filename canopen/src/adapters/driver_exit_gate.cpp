#include "canopen/src/adapters/driver_exit_gate.hpp"

#include "canopen/src/clock_wait.hpp"
#include "common/exit_list.hpp"

namespace crv {

namespace {

// The armed gates, which the exit handler closes.
using ArmedGates = ExitList<DriverExitGate>;

void closeArmedGates() {
    ArmedGates::forEach([](DriverExitGate& gate) { (void)gate.close(DriverExitGate::EXIT_WAIT_USEC); });
}

}  // namespace

DriverExitGate::~DriverExitGate() {
    ArmedGates::remove(this);
}

DriverExitGate::Pass::Pass(DriverExitGate& gate) : gate(gate) {
    std::lock_guard guard(gate.mutex);
    admitted = !gate.closed;
    if (admitted) {
        ++gate.inside;
    }
}

DriverExitGate::Pass::~Pass() {
    if (admitted) {
        gate.leave();
    }
}

void DriverExitGate::leave() {
    bool arm = false;
    {
        std::lock_guard guard(mutex);
        --inside;
        arm = !armed;
        armed = true;
    }
    left.notify_all();
    if (arm) {
        // Once per gate, after the library's first answer; each library's gate registers the handler
        // anew, so that it runs before the state of whichever library was loaded last is destroyed.
        ArmedGates::add(this, &closeArmedGates);
    }
}

bool DriverExitGate::close(uint64_t waitUsec) {
    std::unique_lock guard(mutex);
    closed = true;
    return waitOnFrameworkClock(guard, left, waitUsec, [this] { return inside == 0; }, AtProcessEnd::WaitOn);
}

bool DriverExitGate::isClosed() const {
    std::lock_guard guard(mutex);
    return closed;
}

DriverExitGate& peakLibraryGate() {
    static auto* const gate = new DriverExitGate();
    return *gate;
}

DriverExitGate& ixxatLibraryGate() {
    static auto* const gate = new DriverExitGate();
    return *gate;
}

}  // namespace crv
