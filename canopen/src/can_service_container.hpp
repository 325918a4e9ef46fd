#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "canopen/src/i_can_message_distributor.hpp"
#include "canopen/src/nmt_handler.hpp"
#include "canopen/src/sdo_handler.hpp"
#include "common/device_id.hpp"

namespace crv {

// The handlers of a bus's connected nodes, found by device id number. Every operation takes the mutex;
// the bus hardware's object accesses hold the same mutex around each whole SDO transfer (getMutex), so
// no container operation may be called while such a transfer runs.
class CanServiceContainer {
public:
    struct CanDevice {
        std::shared_ptr<SdoHandler> sdoHandler;
        std::shared_ptr<NmtHandler> nmtHandler;
        DeviceId deviceId;
    };

    void addDevice(DeviceId const& deviceId, std::shared_ptr<NmtHandler> nmtHandler,
                   std::shared_ptr<SdoHandler> sdoHandler);
    // Takes the first record of that number out, after its handlers have left the distributor.
    void removeDevice(DeviceId const& deviceId, std::shared_ptr<ICanMessageDistributor> distributor);
    std::optional<std::shared_ptr<NmtHandler>> getNmthandlerbyDeviceId(DeviceId const& deviceId);
    std::optional<std::shared_ptr<SdoHandler>> getSdoHandlerbyDeviceId(DeviceId const& deviceId);
    std::vector<DeviceId> getListOfAllDeviceIds();

    std::mutex& getMutex() { return mutex; }

private:
    std::vector<CanDevice>::iterator find(DeviceId const& deviceId);

    std::mutex mutex;
    std::vector<CanDevice> devices;
};

enum class HandlerType : int32_t {
    NmtHandlerType = 0,  // at 0x700 + node
    SdoHandlerType = 1,  // at 0x580 + node
    PdoHandlerType = 2,  // refused
};

class CanOpenHandlerFactory {
public:
    // Makes the handler of that kind for the node and registers it at the distributor under its COB-ID.
    // PdoHandlerType throws OstrelException (601); an unknown kind answers an empty reference.
    static std::shared_ptr<ICanMessageObserver> createAndSetDistributor(HandlerType const& type, NodeId const& nodeId,
                                                                        std::shared_ptr<ICanMessageDistributor> distributor);
};

}  // namespace crv
