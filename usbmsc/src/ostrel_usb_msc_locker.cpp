/*
 * Finds the mass-storage drives this process may use and holds them against other processes. The
 * scanner tests a drive by having the locker really lock and unlock it, so a scan briefly holds
 * each free drive itself. Locks are keyed by the drive's location path in one shared keeper, whose
 * mutex is held through lock, unlock and probe.
 */
#include "usbmsc/src/ostrel_usb_msc_locker.hpp"

#include <fmt/format.h>
#include <cerrno>
#include <spdlog/spdlog.h>

#include "common/logger.hpp"
#include "common/process_end.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace crv {

const std::shared_ptr<spdlog::logger>& OstrelUsbMscScanner::logger = cvlog::Logger::getLogger(cvlog::CORVANE_USB);
const std::shared_ptr<spdlog::logger>& OstrelUsbMscLocker::logger = cvlog::Logger::getLogger(cvlog::CORVANE_USB);
// After the logger (same file, so initialised in this order): the keeper logs failures on it. Its pauses
// between attempts on a busy drive are the framework clock's (frameworkPauseUsec, which sleeps where the
// clock's plain sleep spins through waits of a millisecond).
namespace {
processEnd::Kept<LockKeeper> keptLockedDevices(OstrelUsbMscLocker::logger, frameworkPauseUsec);
}  // namespace
LockKeeper& OstrelUsbMscLocker::lockedDevices = *keptLockedDevices;

// --- scanner ---------------------------------------------------------------------------------------------

std::vector<OstrelUsbDevice> OstrelUsbMscScanner::scanAvailableOstrelMscDevices(bool includeOwnLocks) {
    logger->trace("scanAvailableOstrelMscDevices");
    std::vector<OstrelUsbDevice> result;
    for (const auto& device : OstrelUsbEnumerator::getOstrelUsbDevices()) {
        if (!device.hasMsc) continue;
        // Asked first because notLocked answers false for a drive this process holds; without this
        // branch such a drive would be missing even when wanted.
        if (includeOwnLocks && OstrelUsbMscLocker::ownLock(device.baseLocationPath)) {
            result.push_back(device);
        } else if (OstrelUsbMscLocker::notLocked(device.baseLocationPath)) {
            result.push_back(device);
        }
    }
    return result;
}

// Pauses before the first scan and checks the time only after a scan, so even a time-out of 0
// gives one scan. With 1200 ms and quick scans it looks at about 500, 1000 and 1500 ms, then gives
// up.
std::optional<OstrelUsbDevice> OstrelUsbMscScanner::waitForDevice(std::string const& deviceKey, uint64_t timeoutMs) {
    logger->debug("Waiting for MSC device {}", deviceKey);
    const uint64_t start = frameworkTimeMs();
    do {
        frameworkWaitMs(waitPauseMs);
        for (const auto& device : scanAvailableOstrelMscDevices(true)) {
            if (device.baseLocationPath == deviceKey) return device;
        }
    } while (frameworkTimeMs() - start < timeoutMs);
    return std::nullopt;
}

// --- locker ----------------------------------------------------------------------------------------------

std::string OstrelUsbMscLocker::generateNamedMutexName(std::string const& deviceKey) {
    // Processes exclude each other only when they derive the same name from the same key, so a
    // change here must reach all of them.
    return LockKeeper::sanitisedLockName(deviceKey);
}

bool OstrelUsbMscLocker::ownLock(std::string const& deviceKey) { return lockedDevices.holds(deviceKey); }

ResultVoid OstrelUsbMscLocker::lockOstrelUsbMscDevice(std::string const& deviceKey) {
    std::lock_guard guard(lockedDevices.mutex());
    logger->debug("Trying to lock MSC device: {}", deviceKey);
    const int status = lockedDevices.hold(deviceKey, generateNamedMutexName(deviceKey), lockRetries);
    if (status == 0) return ResultVoid();
    if (status == ECANCELED) return processEnd::stopped();
    if (status == EEXIST) {
        logger->debug("MSC device {} is already locked", deviceKey);
        return ResultVoid(CrvErrorCode::GeneralError, "MSC device is already locked");
    }
    logger->debug("Unable to lock MSC device: {}", deviceKey);
    return ResultVoid(CrvErrorCode::GeneralError, "Unable to lock MSC device");
}

ResultVoid OstrelUsbMscLocker::unlockOstrelUsbMscDevice(std::string const& deviceKey) {
    std::lock_guard guard(lockedDevices.mutex());
    logger->debug("Trying to unlock device {}.", deviceKey);
    if (lockedDevices.release(deviceKey) == 0) {
        logger->debug("The MSC device {} is unlocked.", deviceKey);
        return ResultVoid();
    }
    const auto text = fmt::format("The MSC device {} is not in the locked devices list.", deviceKey);
    logger->error(text);
    return ResultVoid(CrvErrorCode::GeneralError, text);
}

// Probes by taking the lock and giving it back, so false also covers a drive this process holds, a
// failed lock and the end of the process. A drive held elsewhere can cost about a second: 1000
// retries, 1 ms apart.
bool OstrelUsbMscLocker::notLocked(std::string const& deviceKey) {
    // Held throughout, so that no other thread of this process takes the drive between probe and release.
    std::lock_guard guard(lockedDevices.mutex());
    if (ownLock(deviceKey)) return false;
    // Locking and unlocking take the keeper's mutex again on this thread, so it has to be
    // recursive.
    if (lockOstrelUsbMscDevice(deviceKey).hasError()) return false;
    (void)unlockOstrelUsbMscDevice(deviceKey);
    return true;
}

}  // namespace crv
