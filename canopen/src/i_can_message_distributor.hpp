#pragma once

#include <cstdint>
#include <memory>

#include "canopen/src/can_message.hpp"
#include "canopen/src/i_can_message_observer.hpp"
#include "common/result.hpp"

namespace crv {

// The per-bus distributor as the protocol handlers see it: they register for the COB-ID they listen on
// and send their frames through it to the adapter.
class ICanMessageDistributor {
public:
    virtual ~ICanMessageDistributor() = default;

    // Appends (COB-ID, observer); duplicates are kept.
    virtual void addObserver(std::shared_ptr<ICanMessageObserver> observer, uint32_t cobId) = 0;
    // Removes every entry of that observer; throws InvalidArgumentException (602) when it has none.
    virtual void removeObserver(std::shared_ptr<ICanMessageObserver> observer) = 0;
    // Hands the frame to the adapter and answers the adapter's result.
    virtual ResultVoid sendMessage(CanMessage const& message) = 0;
    // Number of entries (not distinct observers).
    virtual uint64_t getNumberOfListeners() = 0;
};

}  // namespace crv
