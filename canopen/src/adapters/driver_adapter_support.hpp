#pragma once

// What the adapters and driver managers share: the weakly held frame observer, the failures of a frame
// that did not leave, and the turning of a failure into the adapter's result.

#include <cstdint>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "canopen/src/i_can_message_observer.hpp"
#include "common/exceptions.hpp"
#include "common/process_end.hpp"
#include "common/result.hpp"

namespace crv {

// The receiver of an adapter's frames, held weakly so that the adapter never keeps it alive. The lock
// guards the reference only and is never held while a frame is delivered.
class WeakObserver {
public:
    void set(std::shared_ptr<ICanMessageObserver> const& observer) {
        std::lock_guard lock(mutex);
        reference = observer;
    }
    // A strong reference for one delivery; empty once the observer is gone.
    std::shared_ptr<ICanMessageObserver> lock() {
        std::lock_guard guard(mutex);
        return reference.lock();
    }

private:
    std::weak_ptr<ICanMessageObserver> reference;
    std::mutex mutex;
};

// A frame that did not leave, in the same words whatever the driver: the driver refused it with a status
// of its own, or its transmit queue stayed full through every attempt. Both are BusUnavailable (100).
[[noreturn]] inline void throwSendRefused(uint32_t status) {
    throw OstrelException(fmt::format("Unable to send a message, error is: 0x{0:08X} !", status),
                          CrvErrorCode::BusUnavailable, 0);
}
[[noreturn]] inline void throwTransmitQueueStayedFull(uint32_t attempts) {
    throw OstrelException(
        fmt::format("Unable to send a message, the transmit queue stayed full after {} attempts", attempts),
        CrvErrorCode::BusUnavailable, 0);
}

// A frame held back because the end of the process has begun (i_can_hw_adapter.hpp): OperationAborted with
// the end's text.
[[noreturn]] inline void throwStoppedByTheEnd() {
    throw OstrelException(processEnd::STOPPED_TEXT, CrvErrorCode::OperationAborted, 0);
}

// A frame refused because the receive thread is not running (it was stopped, failed, or the process
// ends): BusUnavailable (100).
inline constexpr char RECEIVING_THREAD_EXITED[] = "Receiving thread exited";
[[noreturn]] inline void throwReceivingThreadExited() {
    throw OstrelException(RECEIVING_THREAD_EXITED, CrvErrorCode::BusUnavailable, 0);
}

// Runs body and answers its result; an OstrelException becomes a result with its text and codes, any
// other std::exception one with its text and BusUnavailable (100).
template <class Body>
ResultVoid adapterResult(Body&& body) {
    try {
        return body();
    } catch (OstrelException const& e) {
        return resultFromException(e);
    } catch (std::exception const& e) {
        return ResultVoid(CrvErrorCode::BusUnavailable, e.what());
    }
}

// sendMessage of an adapter over a driver manager: under the adapter lock, refused with 100 "Receiving
// thread exited" while the manager's receive thread is not running, else written with the given attempts.
template <class Manager>
ResultVoid sendThroughManager(std::mutex& adapterLock, Manager& manager, CanMessage const& message,
                              uint32_t attempts) {
    return adapterResult([&] {
        std::lock_guard lock(adapterLock);
        if (manager.stopFlag) {
            return ResultVoid(CrvErrorCode::BusUnavailable, RECEIVING_THREAD_EXITED);
        }
        manager.transmitSingleMessage(message, attempts);
        return ResultVoid();
    });
}

}  // namespace crv
