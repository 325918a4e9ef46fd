#pragma once

#include <memory>
#include <string>

#include "common/lock_keeper.hpp"
#include "common/result.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// Exclusive use of one of the maker's virtual COM ports, against the other threads of this process and
// against other processes. Each held port has a lock-keeper thread (the shared LockKeeper) that owns the
// port's inter-process lock until the port is unlocked. A lock that another process holds is retried 1 ms
// apart on the framework clock; the end of the process stops the retries, and the lock then answers the
// end's stop (OperationAborted, processEnd::STOPPED_TEXT).
class OstrelUsbVcpLocker {
public:
    OstrelUsbVcpLocker() = delete;

    static ResultVoid lockOstrelUsbVcpDevice(std::string const& port);
    static ResultVoid unlockOstrelUsbVcpDevice(std::string const& port);
    // The port can be locked right now: not held here and not by another process (probed by locking and
    // unlocking it; a port another process holds answers false after about one second).
    static bool notLocked(std::string const& port);
    static bool ownLock(std::string const& port);
    static std::string generateNamedMutexName(std::string const& port);

    static const std::shared_ptr<spdlog::logger>& logger;
    // The ports this process holds, in the order they were locked; its mutex serialises every operation.
    // Kept at the end of the process (common/process_end.hpp): a connect or close that the end did not stop
    // in time may still take or give back a port while the exit destroys static objects, and the ports
    // held then are let go with the process.
    static LockKeeper& lockedDevices;
};

}  // namespace crv
