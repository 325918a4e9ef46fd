#include "modbus/src/ostrel_usb_vcp_locker.hpp"

#include <spdlog/spdlog.h>

#include "common/inter_process_lock.hpp"
#include "common/logger.hpp"

namespace crv {
namespace {
// One immediate attempt and up to this many more 1 ms apart: a busy port is given up after about 1 s.
constexpr std::size_t kLockRetries = 1000;
}  // namespace

std::list<std::unique_ptr<OstrelUsbVcpLocker::LockedOstrelUsbDevice>> OstrelUsbVcpLocker::lockedDevices;
std::recursive_mutex OstrelUsbVcpLocker::accessorMutex;
std::shared_ptr<spdlog::logger> OstrelUsbVcpLocker::logger = cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS);

OstrelUsbVcpLocker::LockedOstrelUsbDevice::LockedOstrelUsbDevice(std::string const& port) : port(port) {}

OstrelUsbVcpLocker::LockedOstrelUsbDevice::~LockedOstrelUsbDevice() {
    {
        std::lock_guard guard(mutex);
        stopRequested = true;
    }
    stopCondition.notify_one();
    if (keeperThread.joinable()) keeperThread.join();
}

std::string OstrelUsbVcpLocker::generateNamedMutexName(std::string const& port) {
    std::string name = port;
    for (auto& c : name) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!keep) c = '_';
    }
    return name;
}

bool OstrelUsbVcpLocker::ownLock(std::string const& port) {
    std::lock_guard guard(accessorMutex);
    for (const auto& device : lockedDevices) {
        if (device->port == port) return true;
    }
    return false;
}

void OstrelUsbVcpLocker::notifyStarted(LockedOstrelUsbDevice* device) {
    {
        std::lock_guard guard(device->mutex);
        device->started = true;
    }
    device->startedCondition.notify_one();
}

void OstrelUsbVcpLocker::lockKeeperThread(LockedOstrelUsbDevice* device) {
    InterProcessLock lock(logger);
    device->lockAcquired.store(lock.acquireLogged(generateNamedMutexName(device->port), kLockRetries));
    notifyStarted(device);
    std::unique_lock guard(device->mutex);
    device->stopCondition.wait(guard, [device] { return device->stopRequested; });
}

ResultVoid OstrelUsbVcpLocker::lockOstrelUsbVcpDevice(std::string const& port) {
    std::lock_guard guard(accessorMutex);
    logger->debug("Trying to lock VCP device: {}", port);
    if (ownLock(port)) {
        logger->debug("VCP device {} is already locked", port);
        return ResultVoid(CrvErrorCode::GeneralError, 0, "VCP device is already locked");
    }
    auto device = std::make_unique<LockedOstrelUsbDevice>(port);
    device->keeperThread = std::thread(&OstrelUsbVcpLocker::lockKeeperThread, device.get());
    bool acquired = false;
    {
        std::unique_lock wait(device->mutex);
        device->startedCondition.wait(wait, [&device] { return device->started; });
        acquired = device->lockAcquired.load();
    }
    if (acquired) {
        lockedDevices.push_back(std::move(device));
        return ResultVoid();
    }
    logger->debug("Unable to lock VCP device (maybe locked by another instance): {}", port);
    device.reset();
    return ResultVoid(CrvErrorCode::GeneralError, 0, "Unable to lock VCP device (maybe locked by another instance)");
}

ResultVoid OstrelUsbVcpLocker::unlockOstrelUsbVcpDevice(std::string const& port) {
    std::lock_guard guard(accessorMutex);
    logger->debug("Trying to unlock device {}.", port);
    for (auto it = lockedDevices.begin(); it != lockedDevices.end(); ++it) {
        if ((*it)->port != port) continue;
        auto device = std::move(*it);
        lockedDevices.erase(it);
        device.reset();
        logger->debug("The VCP device {} is unlocked.", port);
        return ResultVoid();
    }
    const auto text = fmt::format("The VCP device {} is not in the locked devices list.", port);
    logger->error(text);
    return ResultVoid(CrvErrorCode::GeneralError, 0, text);
}

bool OstrelUsbVcpLocker::notLocked(std::string const& port) {
    std::lock_guard guard(accessorMutex);
    if (ownLock(port)) return false;
    if (lockOstrelUsbVcpDevice(port).hasError()) return false;
    unlockOstrelUsbVcpDevice(port);
    return true;
}

}  // namespace crv
