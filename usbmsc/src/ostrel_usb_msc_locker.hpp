#pragma once

// Which of the maker's mass-storage drives this process may use: the scanner lists the mounted drives
// that no process holds and waits for a drive to come back after a reboot; the locker holds one drive
// for this process against every other, through an inter-process lock that a lock-keeper thread owns
// from the lock to the unlock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/lock_keeper.hpp"
#include "common/result.hpp"
#include "plugin-libs/usb/ostrel_usb_enumerator.hpp"

namespace spdlog {
class logger;
}

namespace crv {

class OstrelUsbMscScanner {
public:
    OstrelUsbMscScanner() = delete;

    static constexpr uint64_t waitPauseMs = 500;

    // The drives with a mounted volume that no process holds; with includeOwnLocks also those that this
    // process holds.
    static std::vector<OstrelUsbDevice> scanAvailableOstrelMscDevices(bool includeOwnLocks);
    // The drive of that key once it is usable again, or nothing after the time-out; the end of the process
    // stops the wait (frameworkWaitMs throws).
    static std::optional<OstrelUsbDevice> waitForDevice(std::string const& deviceKey, uint64_t timeoutMs);

    static const std::shared_ptr<spdlog::logger>& logger;
};

class OstrelUsbMscLocker {
public:
    OstrelUsbMscLocker() = delete;

    // Attempts after the first, 1 ms apart on the framework clock, on a drive that another process holds;
    // the end of the process stops them, and the lock then answers the end's stop.
    static constexpr size_t lockRetries = 1000;

    static ResultVoid lockOstrelUsbMscDevice(std::string const& deviceKey);
    static ResultVoid unlockOstrelUsbMscDevice(std::string const& deviceKey);
    static bool ownLock(std::string const& deviceKey);
    static bool notLocked(std::string const& deviceKey);
    static std::string generateNamedMutexName(std::string const& deviceKey);

    static const std::shared_ptr<spdlog::logger>& logger;
    // The drives this process holds, in the order they were locked; its mutex serialises every operation.
    // Kept at the end of the process (common/process_end.hpp): a connect or close that the end did not stop
    // in time may still take or give back a drive while the exit destroys static objects, and the drives
    // held then are let go with the process.
    static LockKeeper& lockedDevices;
};

}  // namespace crv
