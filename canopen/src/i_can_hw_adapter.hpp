#pragma once

#include <chrono>
#include <memory>

#include "canopen/src/can_message.hpp"
#include "canopen/src/i_can_message_observer.hpp"
#include "common/bus_hardware_options.hpp"
#include "common/result.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// One CAN channel of an adapter (KW USB-CAN, PEAK, Ixxat). The bus hardware opens it in this order:
// isLoadable, getTimeoutInMsFromBaudRate, setObserver (the bus's distributor), open; then sendMessage
// any number of times, close when the bus closes.
//
// Receive contract of every adapter: while open it runs one receive thread that turns each received
// frame into a CanMessage and hands it, one at a time and in order, to the observer's update. Before each
// delivery the weak observer reference is locked; a frame without a live observer is dropped. An
// exception out of update is caught by the receive loop, which goes on with the next frame. No lock that
// sendMessage needs is held while delivering: a handler may send from inside its update, and another
// thread may send while holding a handler's lock that the delivery waits for.
//
// The strong reference a delivery holds may be the last one to the distributor, which holds the adapter:
// the adapter can then be destroyed on its own receive thread. Its destructor must not join that thread
// from itself (detach it), and the receive loop must touch nothing of the adapter after the delivery
// (keep its state in a block the thread shares).
//
// sendMessage may be called from several threads at once; each adapter serialises its transmissions.
//
// The end of the process (common/process_end.hpp): every adapter looks at it as the last thing before a
// frame leaves, after any wait of its own (its lock, a full transmit queue's pause), and from then on sends
// only the frames marked leavesAtTheEnd; any other frame answers OperationAborted with the end's text
// without reaching the bus. The KW adapter's own command lines are held back the same way.
class ICanHwAdapter {
public:
    virtual ~ICanHwAdapter() = default;

    // Whether the adapter's driver can be used on this machine at all.
    virtual bool isLoadable() = 0;
    // Opens the channel with the options' baud rate and the adapter's own options and starts the
    // receive thread.
    virtual ResultVoid open(BusHardwareOptions const& options) = 0;
    // Stops the receive thread and releases the channel.
    virtual ResultVoid close() = 0;
    // Keeps the observer weakly; it replaces an earlier one.
    virtual void setObserver(std::shared_ptr<ICanMessageObserver> observer) = 0;
    // The per-frame time allowance of the options' baud rate (canTimeoutFromBaudRate); needs no open
    // channel. Adapters keep this answer unless their hardware needs another.
    virtual std::chrono::milliseconds getTimeoutInMsFromBaudRate(BusHardwareOptions const& options);
    // Transmits one frame; once the end of the process has begun, only a frame marked leavesAtTheEnd.
    virtual ResultVoid sendMessage(CanMessage const& message) = 0;
};

// The per-frame time allowance of "can adapter baud rate": 2 ms from 1000k down to 250k, 3 ms at 125k,
// 5 at 100k, 10 at 50k, 23 at 20k, 46 at 10k. Without the option 1000k is assumed; any other value
// ("5k" included, matched case-sensitively) gets 50 ms and the warning "Unknown baudrate, use 50ms for
// default" on the given logger.
std::chrono::milliseconds canTimeoutFromBaudRate(BusHardwareOptions const& options, spdlog::logger& logger);

}  // namespace crv
