#include "modbus/src/ostrel_usb_vcp_locker.hpp"

#include <spdlog/spdlog.h>

#include <cerrno>

#include "common/logger.hpp"
#include "common/process_end.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace crv {
namespace {
// One immediate attempt and up to this many more 1 ms apart: a busy port is given up after about 1 s, or at
// once when the end of the process begins.
constexpr std::size_t kLockRetries = 1000;
}  // namespace

const std::shared_ptr<spdlog::logger>& OstrelUsbVcpLocker::logger = cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS);
// After the logger (same file, so initialised in this order): the keeper logs failures on it. Its pauses
// between attempts on a busy port are the framework clock's.
namespace {
processEnd::Kept<LockKeeper> keptLockedDevices(OstrelUsbVcpLocker::logger, frameworkPauseUsec);
}  // namespace
LockKeeper& OstrelUsbVcpLocker::lockedDevices = *keptLockedDevices;

std::string OstrelUsbVcpLocker::generateNamedMutexName(std::string const& port) {
    return LockKeeper::sanitisedLockName(port);
}

bool OstrelUsbVcpLocker::ownLock(std::string const& port) { return lockedDevices.holds(port); }

ResultVoid OstrelUsbVcpLocker::lockOstrelUsbVcpDevice(std::string const& port) {
    std::lock_guard guard(lockedDevices.mutex());
    logger->debug("Trying to lock VCP device: {}", port);
    int const status = lockedDevices.hold(port, generateNamedMutexName(port), kLockRetries);
    if (status == 0) return ResultVoid();
    if (status == ECANCELED) return processEnd::stopped();
    if (status == EEXIST) {
        logger->debug("VCP device {} is already locked", port);
        return ResultVoid(CrvErrorCode::GeneralError, 0, "VCP device is already locked");
    }
    logger->debug("Unable to lock VCP device (maybe locked by another instance): {}", port);
    return ResultVoid(CrvErrorCode::GeneralError, 0, "Unable to lock VCP device (maybe locked by another instance)");
}

ResultVoid OstrelUsbVcpLocker::unlockOstrelUsbVcpDevice(std::string const& port) {
    std::lock_guard guard(lockedDevices.mutex());
    logger->debug("Trying to unlock device {}.", port);
    if (lockedDevices.release(port) == 0) {
        logger->debug("The VCP device {} is unlocked.", port);
        return ResultVoid();
    }
    const auto text = fmt::format("The VCP device {} is not in the locked devices list.", port);
    logger->error(text);
    return ResultVoid(CrvErrorCode::GeneralError, 0, text);
}

bool OstrelUsbVcpLocker::notLocked(std::string const& port) {
    // Held throughout, so that no other thread of this process takes the port between probe and release.
    std::lock_guard guard(lockedDevices.mutex());
    if (ownLock(port)) return false;
    if (lockOstrelUsbVcpDevice(port).hasError()) return false;
    (void)unlockOstrelUsbVcpDevice(port);
    return true;
}

}  // namespace crv
