#pragma once

// An observer that keeps the frames an adapter delivers, and waits for them with a bounded wait.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "canopen/src/can_message.hpp"
#include "canopen/src/i_can_message_observer.hpp"

namespace can_test {

class FrameCollector : public crv::ICanMessageObserver {
public:
    void update(crv::CanMessage const& message) override {
        {
            std::lock_guard lock(mutex);
            frames.push_back(message);
        }
        changed.notify_all();
        if (throwOnUpdate) throw std::runtime_error("observer refuses the frame");
    }

    // The first n frames once that many came, or what came within the time (by default a bound of 30 s
    // against a hang: frames that are to come come long before).
    std::vector<crv::CanMessage> waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, limit, [&] { return frames.size() >= n; });
        return frames;
    }

    std::vector<crv::CanMessage> all() {
        std::lock_guard lock(mutex);
        return frames;
    }

    bool throwOnUpdate = false;

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<crv::CanMessage> frames;
};

}  // namespace can_test
