#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "canopen/src/can_message.hpp"
#include "canopen/src/i_can_hw_adapter.hpp"
#include "canopen/src/i_can_message_distributor.hpp"
#include "canopen/src/i_can_message_observer.hpp"
#include "common/result.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// One per CAN bus: the adapter's only observer, and the way out to the adapter for the protocol handlers.
// A received frame goes to every handler registered for its COB-ID, in registration order, on the
// adapter's receive thread and under the distributor's mutex; a frame nobody asked for is dropped.
// Handlers must not add or remove observers from inside their update (the mutex is not recursive).
class CanMessageDistributor : public ICanMessageDistributor, public ICanMessageObserver {
public:
    struct ObserverCobId {
        uint32_t cobId;
        std::shared_ptr<ICanMessageObserver> observer;
    };

    explicit CanMessageDistributor(std::shared_ptr<ICanHwAdapter> adapter);
    ~CanMessageDistributor() override;
    CanMessageDistributor(CanMessageDistributor const&) = delete;
    CanMessageDistributor& operator=(CanMessageDistributor const&) = delete;

    void addObserver(std::shared_ptr<ICanMessageObserver> observer, uint32_t cobId) override;
    void removeObserver(std::shared_ptr<ICanMessageObserver> observer) override;
    ResultVoid sendMessage(CanMessage const& message) override;
    uint64_t getNumberOfListeners() override;
    void update(CanMessage const& message) override;

private:
    std::shared_ptr<ICanHwAdapter> adapter;
    std::mutex mutex;
    std::vector<ObserverCobId> observers;
    std::shared_ptr<spdlog::logger> logger;
};

}  // namespace crv
