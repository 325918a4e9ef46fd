#include "usbmsc/src/ostrel_usb_msc_locker.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/inter_process_lock.hpp"
#include "common/logger.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace crv {

std::shared_ptr<spdlog::logger> OstrelUsbMscScanner::logger = cvlog::Logger::getLogger(cvlog::CORVANE_USB);
std::shared_ptr<spdlog::logger> OstrelUsbMscLocker::logger = cvlog::Logger::getLogger(cvlog::CORVANE_USB);
std::recursive_mutex OstrelUsbMscLocker::accessorMutex;
std::list<std::unique_ptr<OstrelUsbMscLocker::LockedOstrelUsbDevice>> OstrelUsbMscLocker::lockedDevices;

// --- scanner ---------------------------------------------------------------------------------------------

std::vector<OstrelUsbDevice> OstrelUsbMscScanner::scanAvailableOstrelMscDevices(bool includeOwnLocks) {
    logger->trace("scanAvailableOstrelMscDevices");
    std::vector<OstrelUsbDevice> result;
    for (const auto& device : OstrelUsbEnumerator::getOstrelUsbDevices()) {
        if (!device.hasMsc) continue;
        if (includeOwnLocks && OstrelUsbMscLocker::ownLock(device.baseLocationPath)) {
            result.push_back(device);
        } else if (OstrelUsbMscLocker::notLocked(device.baseLocationPath)) {
            result.push_back(device);
        }
    }
    return result;
}

std::optional<OstrelUsbDevice> OstrelUsbMscScanner::waitForDevice(std::string const& deviceKey, uint64_t timeoutMs) {
    logger->debug("Waiting for MSC device {}", deviceKey);
    const uint64_t start = frameworkTimeMs();
    do {
        frameworkSleepMs(waitPauseMs);
        for (const auto& device : scanAvailableOstrelMscDevices(true)) {
            if (device.baseLocationPath == deviceKey) return device;
        }
    } while (frameworkTimeMs() - start < timeoutMs);
    return std::nullopt;
}

// --- locker ----------------------------------------------------------------------------------------------

OstrelUsbMscLocker::LockedOstrelUsbDevice::LockedOstrelUsbDevice(std::string const& deviceKey,
                                                                 std::shared_ptr<spdlog::logger> logger)
    : deviceKey(deviceKey), logger(std::move(logger)) {}

OstrelUsbMscLocker::LockedOstrelUsbDevice::~LockedOstrelUsbDevice() {
    {
        std::lock_guard guard(mutex);
        stopRequested = true;
    }
    stopCondition.notify_one();
    if (keeperThread.joinable()) keeperThread.join();
}

std::string OstrelUsbMscLocker::generateNamedMutexName(std::string const& deviceKey) {
    std::string name = deviceKey;
    for (auto& c : name) {
        const bool keep =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!keep) c = '_';
    }
    return name;
}

bool OstrelUsbMscLocker::ownLock(std::string const& deviceKey) {
    std::lock_guard guard(accessorMutex);
    for (const auto& device : lockedDevices) {
        if (device->deviceKey == deviceKey) return true;
    }
    return false;
}

void OstrelUsbMscLocker::notifyStarted(LockedOstrelUsbDevice* device) {
    {
        std::lock_guard guard(device->mutex);
        device->started = true;
    }
    device->startedCondition.notify_one();
}

void OstrelUsbMscLocker::lockKeeperThread(LockedOstrelUsbDevice* device) {
    InterProcessLock lock(device->logger);
    const bool held = lock.acquireLogged(generateNamedMutexName(device->deviceKey), lockRetries);
    {
        std::lock_guard guard(device->mutex);
        device->lockHeld = held;
    }
    notifyStarted(device);
    std::unique_lock guard(device->mutex);
    device->stopCondition.wait(guard, [device] { return device->stopRequested; });
}

ResultVoid OstrelUsbMscLocker::lockOstrelUsbMscDevice(std::string const& deviceKey) {
    std::lock_guard guard(accessorMutex);
    logger->debug("Trying to lock MSC device: {}", deviceKey);
    if (ownLock(deviceKey)) {
        logger->debug("MSC device {} is already locked", deviceKey);
        return ResultVoid(CrvErrorCode::GeneralError, "MSC device is already locked");
    }
    auto device = std::make_unique<LockedOstrelUsbDevice>(deviceKey, logger);
    try {
        device->keeperThread = std::thread(&OstrelUsbMscLocker::lockKeeperThread, device.get());
    } catch (std::system_error const& e) {
        logger->debug("Unable to lock MSC device: {}", deviceKey);
        return ResultVoid(CrvErrorCode::GeneralError, "Unable to lock MSC device");
    }
    bool held = false;
    {
        std::unique_lock wait(device->mutex);
        device->startedCondition.wait(wait, [&device] { return device->started; });
        held = device->lockHeld;
    }
    if (held) {
        lockedDevices.push_back(std::move(device));
        return ResultVoid();
    }
    logger->debug("Unable to lock MSC device: {}", deviceKey);
    device.reset();
    return ResultVoid(CrvErrorCode::GeneralError, "Unable to lock MSC device");
}

ResultVoid OstrelUsbMscLocker::unlockOstrelUsbMscDevice(std::string const& deviceKey) {
    std::lock_guard guard(accessorMutex);
    logger->debug("Trying to unlock device {}.", deviceKey);
    for (auto it = lockedDevices.begin(); it != lockedDevices.end(); ++it) {
        if ((*it)->deviceKey != deviceKey) continue;
        auto device = std::move(*it);
        lockedDevices.erase(it);
        device.reset();
        logger->debug("The MSC device {} is unlocked.", deviceKey);
        return ResultVoid();
    }
    const auto text = fmt::format("The MSC device {} is not in the locked devices list.", deviceKey);
    logger->error(text);
    return ResultVoid(CrvErrorCode::GeneralError, text);
}

bool OstrelUsbMscLocker::notLocked(std::string const& deviceKey) {
    std::lock_guard guard(accessorMutex);
    if (ownLock(deviceKey)) return false;
    if (lockOstrelUsbMscDevice(deviceKey).hasError()) return false;
    (void)unlockOstrelUsbMscDevice(deviceKey);
    return true;
}

}  // namespace crv
