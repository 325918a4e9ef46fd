#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "canopen/src/can_message.hpp"
#include "canopen/src/i_can_hw_adapter.hpp"
#include "canopen/src/i_can_message_observer.hpp"
#include "common/result.hpp"

namespace crv::test {

// An in-process CAN adapter for the protocol tests. Sent frames are recorded and shown to the responder,
// whose answers (and frames injected with receive) reach the observer on the adapter's own receive
// thread, one at a time and in order, as a real adapter delivers them. Its receive thread runs from
// construction to destruction, whether or not the channel is "open". No gtest in here: the fuzz targets
// link it too.
class FakeCanAdapter : public ICanHwAdapter {
public:
    using Responder = std::function<std::vector<CanMessage>(CanMessage const&)>;

    FakeCanAdapter();
    ~FakeCanAdapter() override;

    bool isLoadable() override { return loadable; }
    ResultVoid open(BusHardwareOptions const& options) override;
    ResultVoid close() override;
    void setObserver(std::shared_ptr<ICanMessageObserver> observer) override;
    ResultVoid sendMessage(CanMessage const& message) override;

    // Queues a frame for the receive thread.
    void receive(CanMessage const& message);
    // Waits (at most 30 s, only against a hang) until every queued frame has been delivered; false when it
    // had to give up.
    bool drain();
    // Whether every queued frame has been delivered (answers at once).
    bool idle() const;
    void setResponder(Responder responder);
    std::vector<CanMessage> sentFrames() const;
    void clearSent();
    bool hasObserver() const;
    // Exceptions that the observer raised while a frame was delivered (the loop went on).
    int deliveryFailures() const;

    bool loadable = true;
    bool isOpen = false;
    ResultVoid openResult;
    ResultVoid closeResult;
    ResultVoid sendResult;
    // Called with each frame as sendMessage begins, before the adapter's look at the end of the process: a
    // test's event on the frame's way to the bus. Set before frames flow.
    std::function<void(CanMessage const&)> onTheWay;
    std::vector<BusHardwareOptions> openedWith;

private:
    // What the receive thread works on. The thread owns a share of it, because the thread itself may drop
    // the last reference to the distributor and with it this adapter: the adapter then goes while the
    // thread still runs, and the thread ends on its own.
    struct ReceiveState {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable idle;
        std::deque<CanMessage> queue;
        bool delivering = false;
        bool stopping = false;
        int failures = 0;
        std::weak_ptr<ICanMessageObserver> observer;
    };
    static void receiveLoop(std::shared_ptr<ReceiveState> state);

    mutable std::mutex mutex;
    std::vector<CanMessage> sent;
    Responder responder;
    std::shared_ptr<ReceiveState> state = std::make_shared<ReceiveState>();
    std::thread receiver;
};

// A frame of the given COB-ID and data bytes.
CanMessage frame(uint32_t cobId, std::vector<uint8_t> data);

}  // namespace crv::test
