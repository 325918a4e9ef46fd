#pragma once

#include "canopen/src/can_message.hpp"

namespace crv {

// Anything that receives CAN frames: the message distributor towards the adapter, the SDO client and the
// NMT handler towards the distributor. update runs on the adapter's receive thread; it copies what it
// keeps.
class ICanMessageObserver {
public:
    virtual ~ICanMessageObserver() = default;
    virtual void update(CanMessage const& message) = 0;
};

}  // namespace crv
