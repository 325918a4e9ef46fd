/*
 * Plays a CAN adapter for tests: frames sent are recorded and may be answered, while frames
 * received reach an observer on a thread of the adapter's own. Injected frames and a responder's
 * replies join one queue, which receiveLoop empties one frame at a time. The queue, observer and
 * progress flags sit in a state that the thread co-owns, so the loop can outlive the adapter. The
 * record of sent frames and the responder stay in the adapter under a separate mutex.
 */
#include "canopen/tests/support/fake_can_adapter.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "common/process_end.hpp"

namespace crv::test {

FakeCanAdapter::FakeCanAdapter() : receiver(receiveLoop, state) {}

FakeCanAdapter::~FakeCanAdapter() {
    {
        // Set under the mutex, so the loop cannot miss the wake-up between testing its condition
        // and going to sleep.
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stopping = true;
    }
    state->wake.notify_all();
    if (receiver.get_id() == std::this_thread::get_id()) {
        receiver.detach();  // the last delivery let go of us; the loop ends on its own
    } else {
        receiver.join();
    }
}

ResultVoid FakeCanAdapter::open(BusHardwareOptions const& options) {
    openedWith.push_back(options);
    isOpen = !openResult.hasError();
    return openResult;
}

ResultVoid FakeCanAdapter::close() {
    isOpen = false;
    return closeResult;
}

void FakeCanAdapter::setObserver(std::shared_ptr<ICanMessageObserver> newObserver) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->observer = newObserver;
}

ResultVoid FakeCanAdapter::sendMessage(CanMessage const& message) {
    // Runs before the lock and the end-of-process check, so it also sees frames that are then held
    // back.
    if (onTheWay) {
        onTheWay(message);
    }
    Responder answer;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // As every adapter does: once the end of the process has begun, only a frame that leaves at the end
        // goes out; any other is held back, unrecorded.
        if (!message.leavesAtTheEnd && processEnd::begun()) {
            return processEnd::stopped();
        }
        // Recorded before sendResult is looked at, so a send set to fail still shows up in
        // sentFrames.
        sent.push_back(message);
        if (sendResult.hasError()) {
            return sendResult;
        }
        // Copied so that it runs without the mutex held; a responder may then call sentFrames or
        // setResponder without deadlock.
        answer = responder;
    }
    if (answer) {
        for (const auto& reply : answer(message)) {
            receive(reply);
        }
    }
    return ResultVoid();
}

void FakeCanAdapter::receive(CanMessage const& message) {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->queue.push_back(message);
    }
    state->wake.notify_all();
}

bool FakeCanAdapter::drain() {
    std::unique_lock<std::mutex> lock(state->mutex);
    // Called from within the observer's update, this would wait out the full time and return
    // false, as delivering stays true until update returns.
    return state->idle.wait_for(lock, std::chrono::seconds(30),  // only against a hang
                                [this] { return state->queue.empty() && !state->delivering; });
}

bool FakeCanAdapter::idle() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->queue.empty() && !state->delivering;
}

void FakeCanAdapter::setResponder(Responder newResponder) {
    std::lock_guard<std::mutex> lock(mutex);
    responder = std::move(newResponder);
}

std::vector<CanMessage> FakeCanAdapter::sentFrames() const {
    std::lock_guard<std::mutex> lock(mutex);
    return sent;
}

void FakeCanAdapter::clearSent() {
    std::lock_guard<std::mutex> lock(mutex);
    sent.clear();
}

bool FakeCanAdapter::hasObserver() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return !state->observer.expired();
}

int FakeCanAdapter::deliveryFailures() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->failures;
}

void FakeCanAdapter::receiveLoop(std::shared_ptr<ReceiveState> state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&state] { return state->stopping || !state->queue.empty(); });
        // Stopping wins over queued frames: whatever is still waiting is dropped undelivered.
        if (state->stopping) {
            return;
        }
        CanMessage next = state->queue.front();
        state->queue.pop_front();
        auto target = state->observer.lock();
        // With one frame queued, the queue is already empty here while update has yet to run; this
        // flag keeps drain and idle from reporting completion too early.
        state->delivering = true;
        lock.unlock();
        bool failed = false;
        if (target) {
            try {
                target->update(next);
            } catch (const std::exception&) {
                failed = true;
            }
        }
        target.reset();  // may destroy the distributor and the adapter; the state lives on
        lock.lock();
        state->delivering = false;
        if (failed) {
            ++state->failures;
        }
        if (state->queue.empty()) {
            state->idle.notify_all();
        }
    }
}

CanMessage frame(uint32_t cobId, std::vector<uint8_t> data) {
    CanMessage message;
    message.cobId = cobId;
    message.data = std::move(data);
    return message;
}

}  // namespace crv::test
