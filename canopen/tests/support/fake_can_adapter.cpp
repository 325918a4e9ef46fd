#include "canopen/tests/support/fake_can_adapter.hpp"

#include <chrono>
#include <exception>
#include <utility>

namespace crv::test {

FakeCanAdapter::FakeCanAdapter() : receiver([this] { receiveLoop(); }) {}

FakeCanAdapter::~FakeCanAdapter() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    receiver.join();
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
    std::lock_guard<std::mutex> lock(mutex);
    observer = newObserver;
}

ResultVoid FakeCanAdapter::sendMessage(CanMessage const& message) {
    Responder answer;
    {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(message);
        if (sendResult.hasError()) {
            return sendResult;
        }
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
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(message);
    }
    wake.notify_all();
}

bool FakeCanAdapter::drain() {
    std::unique_lock<std::mutex> lock(mutex);
    return idle.wait_for(lock, std::chrono::seconds(5), [this] { return queue.empty() && !delivering; });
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
    std::lock_guard<std::mutex> lock(mutex);
    return !observer.expired();
}

int FakeCanAdapter::deliveryFailures() const {
    std::lock_guard<std::mutex> lock(mutex);
    return failures;
}

void FakeCanAdapter::receiveLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        if (stopping) {
            return;
        }
        CanMessage next = queue.front();
        queue.pop_front();
        auto target = observer.lock();
        delivering = true;
        lock.unlock();
        bool failed = false;
        if (target) {
            try {
                target->update(next);
            } catch (const std::exception&) {
                failed = true;
            }
        }
        target.reset();
        lock.lock();
        delivering = false;
        if (failed) {
            ++failures;
        }
        if (queue.empty()) {
            idle.notify_all();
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
