/*
 * Keeps one record per added node, pairing its SDO and NMT handlers with its device id, and
 * answers lookups by id number. Lookups hand out shared pointers, so a handler in use outlives the
 * removal of its record.
 */
#include "canopen/src/can_service_container.hpp"

#include <utility>

namespace crv {

// Does not lock: the caller must hold the mutex for as long as it uses the iterator.
std::vector<CanServiceContainer::CanDevice>::iterator CanServiceContainer::find(DeviceId const& deviceId) {
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        if (it->deviceId.getDeviceId() == deviceId.getDeviceId()) {
            return it;
        }
    }
    return devices.end();
}

void CanServiceContainer::addDevice(DeviceId const& deviceId, std::shared_ptr<NmtHandler> nmtHandler,
                                    std::shared_ptr<SdoHandler> sdoHandler) {
    std::lock_guard<std::mutex> lock(mutex);
    // Duplicates are not checked. With two records of one number, lookups and removal reach the
    // older one first.
    devices.push_back(CanDevice{std::move(sdoHandler), std::move(nmtHandler), deviceId});
}

void CanServiceContainer::removeDevice(DeviceId const& deviceId, std::shared_ptr<ICanMessageDistributor> distributor) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = find(deviceId);
    if (it == devices.end()) {
        return;
    }
    // Runs with the container's mutex held and takes the distributor's inside it, so code holding
    // the distributor's mutex must not call into the container.
    distributor->removeObserver(it->nmtHandler);
    distributor->removeObserver(it->sdoHandler);
    devices.erase(it);
}

std::optional<std::shared_ptr<NmtHandler>> CanServiceContainer::getNmthandlerbyDeviceId(DeviceId const& deviceId) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = find(deviceId);
    if (it == devices.end()) {
        return std::nullopt;
    }
    return it->nmtHandler;
}

std::optional<std::shared_ptr<SdoHandler>> CanServiceContainer::getSdoHandlerbyDeviceId(DeviceId const& deviceId) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = find(deviceId);
    if (it == devices.end()) {
        return std::nullopt;
    }
    return it->sdoHandler;
}

std::vector<DeviceId> CanServiceContainer::getListOfAllDeviceIds() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<DeviceId> ids;
    for (const auto& device : devices) {
        ids.push_back(device.deviceId);
    }
    return ids;
}

}  // namespace crv
