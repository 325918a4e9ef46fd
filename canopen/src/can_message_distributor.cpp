/*
 * Passes received frames from the adapter to the handlers registered for their COB-ID, and
 * outgoing frames from the handlers to the adapter. Registration, removal, counting and delivery
 * share one mutex, so the list cannot change while a frame is being delivered. Sending goes around
 * that mutex.
 */
#include "canopen/src/can_message_distributor.hpp"

#include <algorithm>
#include <utility>

#include <spdlog/logger.h>

#include "common/exceptions.hpp"
#include "common/logger.hpp"

namespace crv {

CanMessageDistributor::CanMessageDistributor(std::shared_ptr<ICanHwAdapter> adapter)
    : adapter(std::move(adapter)), logger(cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN)) {}

CanMessageDistributor::~CanMessageDistributor() {
    // The observers go first: a handler's destructor may still log through the module logger.
    observers.clear();
}

void CanMessageDistributor::addObserver(std::shared_ptr<ICanMessageObserver> observer, uint32_t cobId) {
    std::lock_guard<std::mutex> lock(mutex);
    observers.push_back(ObserverCobId{cobId, std::move(observer)});
    logger->trace("adding observer with cob id {}, now {} are observing", cobId, observers.size());
}

void CanMessageDistributor::removeObserver(std::shared_ptr<ICanMessageObserver> observer) {
    std::lock_guard<std::mutex> lock(mutex);
    // Compares by object identity and ignores the COB-ID, so an observer registered under several
    // COB-IDs loses all its entries in one call. An observer without an entry is an error, not a
    // no-op.
    const auto removed = std::remove_if(observers.begin(), observers.end(), [&observer](ObserverCobId const& entry) {
        return entry.observer.get() == observer.get();
    });
    if (removed == observers.end()) {
        throw InvalidArgumentException("observer for removing not found");
    }
    observers.erase(removed, observers.end());
    logger->trace("removed observer, now {} are observing", observers.size());
}

// Takes no lock, so a handler can send its next frame from inside update, where this thread
// already holds the mutex.
ResultVoid CanMessageDistributor::sendMessage(CanMessage const& message) { return adapter->sendMessage(message); }

uint64_t CanMessageDistributor::getNumberOfListeners() {
    std::lock_guard<std::mutex> lock(mutex);
    return observers.size();
}

void CanMessageDistributor::update(CanMessage const& message) {
    std::lock_guard<std::mutex> lock(mutex);
    bool found = false;
    for (const auto& entry : observers) {
        if (entry.cobId == message.cobId) {
            found = true;
            logger->trace("found observer with cob id {}", entry.cobId);
            // The loop goes on after a match, because several observers may share a COB-ID.
            entry.observer->update(message);
        }
    }
    if (!found) {
        logger->trace("observer wasn't found for a message with cob id {}", message.cobId);
    }
}

}  // namespace crv
