// The accessor's object-dictionary operations: the library, and the dictionary that each device owns.
#include <exception>
#include <memory>

#include <spdlog/spdlog.h>

#include "core/corvane_accessor_core.hpp"

namespace crv {

OdLibrary& CorvaneAccessorCore::getObjectDictionaryLibrary() { return odLibrary; }

// The link comes from the dictionary the record holds now, so that one must exist and be bound to
// a device. A source of another class (std::bad_cast) or an unset link (std::bad_optional_access)
// throws before the record changes and comes back as GeneralError.
ResultObjectDictionary CorvaneAccessorCore::attachObjectDictionary(DeviceEntry& entry, const ObjectDictionary& source) {
    try {
        const auto& sourceCore = dynamic_cast<const ObjectDictionaryCore&>(source);
        const DeviceLink link = entry.objectDictionary->getDeviceLink().value();
        auto copy = std::make_shared<ObjectDictionaryCore>(link, sourceCore);
        // The previous dictionary goes with the record's hold on it; whoever still holds it keeps it.
        entry.objectDictionary = copy;
        // By now the copy is in place; a missing file name only drops the log line.
        const ResultString fileName = copy->getXmlFileName();
        if (!fileName.hasError()) {
            logger->debug("Object Dictionary from the file \"{}\" was attached to device {}.", fileName.getResult(),
                          entry.deviceId.toString());
        }
        // Record and caller share this one copy, so a change made through either is seen by both.
        // The source itself is not kept.
        return ResultObjectDictionary(std::shared_ptr<ObjectDictionary>(std::move(copy)));
    } catch (const std::exception& e) {
        return ResultObjectDictionary(CrvErrorCode::GeneralError, 0, e.what());
    }
}

ResultObjectDictionary CorvaneAccessorCore::assignObjectDictionary(DeviceHandle handle,
                                                                   const ObjectDictionary& dictionary) {
    // The lock must outlive the whole call, since the descriptor leads to a record that
    // attachObjectDictionary modifies.
    const CallLock lock(*this);
    if (!lock) {
        return ResultObjectDictionary(refusedAtEnd());
    }
    logger->trace("Calling assignObjectDictionary");
    ResultDescriptor descriptor = getConnectedDeviceDescriptor(handle);
    if (descriptor.hasError()) {
        return ResultObjectDictionary(static_cast<const Result&>(descriptor));
    }
    return attachObjectDictionary(*descriptor.getResult()->entry, dictionary);
}

ResultObjectDictionary CorvaneAccessorCore::autoAssignObjectDictionary(DeviceHandle handle, const std::string& folder) {
    const CallLock lock(*this);
    if (!lock) {
        return ResultObjectDictionary(refusedAtEnd());
    }
    ResultDescriptor descriptor = getConnectedDeviceDescriptor(handle);
    if (descriptor.hasError()) {
        return ResultObjectDictionary(static_cast<const Result&>(descriptor));
    }
    // API pointer and plug-in handle are copied out first, so the plug-in calls below no longer
    // depend on the record.
    std::shared_ptr<IPluginApi> api = descriptor.getResult()->entry->busHardware->getPluginApi();
    const DeviceHandle pluginHandle = descriptor.getResult()->entry->pluginHandle;

    const ResultString name = api->getDeviceName(pluginHandle);
    // An empty name counts as unavailable too, because the library search needs both name and
    // firmware build ID.
    if (name.hasError() || name.getResult().empty()) {
        return ResultObjectDictionary(CrvErrorCode::ResourceUnavailable, name.getExErrorCode(),
                                      "Device name not available.");
    }
    const ResultString firmware = api->getDeviceFirmwareBuildId(pluginHandle);
    if (firmware.hasError() || firmware.getResult().empty()) {
        return ResultObjectDictionary(CrvErrorCode::ResourceUnavailable, firmware.getExErrorCode(),
                                      "Device firmware build ID not available.");
    }
    // Without a folder from the caller, the search uses the module's directory.
    ResultObjectDictionary found = odLibrary.findCompatibleObjectDictionary(
        name.getResult(), firmware.getResult(), folder.empty() ? getModuleDirectory() : folder);
    if (found.hasError()) {
        return found;
    }
    // Looked up again after the plug-in's calls: the device may have gone meanwhile.
    ResultDescriptor still = getConnectedDeviceDescriptor(handle);
    if (still.hasError()) {
        return ResultObjectDictionary(static_cast<const Result&>(still));
    }
    // Attaching makes a copy bound to this device, so the dictionary found by the library stays
    // unbound and can serve further devices.
    return attachObjectDictionary(*still.getResult()->entry, found.getResult());
}

ResultObjectDictionary CorvaneAccessorCore::getAssignedObjectDictionary(DeviceHandle handle) {
    const CallLock lock(*this);
    if (!lock) {
        return ResultObjectDictionary(refusedAtEnd());
    }
    ResultDescriptor descriptor = getConnectedDeviceDescriptor(handle);
    if (descriptor.hasError()) {
        return ResultObjectDictionary(static_cast<const Result&>(descriptor));
    }
    // Hands out the record's own dictionary, not a copy. After a later assignment the caller still
    // holds this one, while the record has moved on to the new one.
    return ResultObjectDictionary(std::shared_ptr<ObjectDictionary>(descriptor.getResult()->entry->objectDictionary));
}

}  // namespace crv
