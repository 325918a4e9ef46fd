#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/result.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// Exclusive use of one of the maker's virtual COM ports, against the other threads of this process and
// against other processes. Each held port has a lock-keeper thread that owns the port's inter-process
// lock until the port is unlocked.
class OstrelUsbVcpLocker {
public:
    struct LockedOstrelUsbDevice {
        explicit LockedOstrelUsbDevice(std::string const& port);
        ~LockedOstrelUsbDevice();
        LockedOstrelUsbDevice(LockedOstrelUsbDevice const&) = delete;
        LockedOstrelUsbDevice& operator=(LockedOstrelUsbDevice const&) = delete;

        std::string port;
        std::thread keeperThread;
        std::mutex mutex;
        std::condition_variable startedCondition;
        std::condition_variable stopCondition;
        bool started = false;
        bool stopRequested = false;
        std::atomic<bool> lockAcquired{false};
    };

    OstrelUsbVcpLocker() = delete;

    static ResultVoid lockOstrelUsbVcpDevice(std::string const& port);
    static ResultVoid unlockOstrelUsbVcpDevice(std::string const& port);
    // The port can be locked right now: not held here and not by another process (probed by locking and
    // unlocking it; a port another process holds answers false after about one second).
    static bool notLocked(std::string const& port);
    static bool ownLock(std::string const& port);
    static std::string generateNamedMutexName(std::string const& port);
    static void lockKeeperThread(LockedOstrelUsbDevice* device);
    static void notifyStarted(LockedOstrelUsbDevice* device);

    static std::list<std::unique_ptr<LockedOstrelUsbDevice>> lockedDevices;
    static std::recursive_mutex accessorMutex;
    static std::shared_ptr<spdlog::logger> logger;
};

}  // namespace crv
