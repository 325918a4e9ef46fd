/*
 * Opens and closes one EtherCAT network and guards its master context. A non-null context means
 * connected. Connecting takes the interface's process-wide and inter-process lock first, then
 * allocates the context, then detects slaves; closing undoes this in reverse. Operations enter
 * through lockContext or its validating variants, which return with contextLock held on success
 * and released on failure, so a successful call must be paired with unlockContext using the same
 * flag. Option setters take the same lock exclusively with a time limit.
 */
#include "ethercat/src/network/ethercat_network.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <new>

#include <spdlog/spdlog.h>

#include "common/lock_keeper.hpp"
#include "common/logger.hpp"
#include "common/os_error.hpp"
#include "common/process_end.hpp"
#include "ethercat/src/network/network_detail.hpp"

namespace rt {

// ---------------------------------------------------------------------------------------------------
// Priority of the caller for one public operation

bool EtherCATNetwork::HighPriorityThreadScope::isCurrentThreadPriorityNormal() {
    int policy = 0;
    sched_param param{};
    // A failed query counts as not normal, so the scope then leaves the thread's scheduling alone.
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return false;
    return policy == SCHED_OTHER && param.sched_priority == 0;
}

bool EtherCATNetwork::HighPriorityThreadScope::setCurrentThreadPriority(bool high) {
    sched_param param{};
    // SCHED_OTHER accepts only priority 0, so the policy and the number have to change together.
    param.sched_priority = high ? 5 : 0;
    return pthread_setschedparam(pthread_self(), high ? SCHED_FIFO : SCHED_OTHER, &param) == 0;
}

EtherCATNetwork::HighPriorityThreadScope::HighPriorityThreadScope() {
    // In a nested scope the thread already runs at SCHED_FIFO, so raised stays false there and
    // only the outermost scope lowers the priority again. A refused raise also leaves raised
    // false, and the operation goes on at normal priority.
    if (isCurrentThreadPriorityNormal()) raised = setCurrentThreadPriority(true);
}

EtherCATNetwork::HighPriorityThreadScope::~HighPriorityThreadScope() {
    // Resetting to SCHED_OTHER and 0 restores the earlier state exactly, because raised is set
    // only for threads that started with those values.
    if (raised) (void)setCurrentThreadPriority(false);
}

// ---------------------------------------------------------------------------------------------------
// Object and options

EtherCATNetwork::EtherCATNetwork(std::string name)
    : networkName(std::move(name)), logger(cvlog::Logger::getLogger("corvane_ethercat")),
      masterApi(&defaultMasterApi()) {}

// Waits without a time limit for current holders of the context lock. Exceptions are caught here
// because one leaving a destructor would terminate the process. The lock is released by hand,
// since a locked mutex must not be destroyed.
EtherCATNetwork::~EtherCATNetwork() {
    contextLock.lock();
    try {
        if (context != nullptr) disconnectELkd(true);
    } catch (const std::exception& e) {
        logger->error("EtherCAT network {}: ~EtherCATNetwork exception: {}", networkName, e.what());
    } catch (...) {
        logger->error("EtherCAT network {}: ~EtherCATNetwork unknown exception.", networkName);
    }
    contextLock.unlock();
}

void EtherCATNetwork::setMasterApi(const MasterApi* api) {
    std::unique_lock<std::shared_timed_mutex> guard(contextLock);
    // While connected the call changes nothing and reports nothing: the context must be freed
    // through the same function table that allocated it.
    if (context == nullptr) masterApi = api != nullptr ? api : &defaultMasterApi();
}

Status EtherCATNetwork::handleLockTimeout(bool exclusive) const {
    return Status(StatusCode::TimeoutError,
                  fmt::format("The waiting time to acquire {} lock has expired.", exclusive ? "exclusive" : "shared"),
                  ETIME);
}

Status EtherCATNetwork::handleNoDataSubmitted() { return Status(StatusCode::InvalidArguments, "No data submitted."); }

Status EtherCATNetwork::handleOutOfMemoryError(const std::string& text) {
    return Status(StatusCode::OutOfMemory,
                  text.empty() ? "Not enough memory resources are available to process this command." : text, ENOMEM);
}

// Time-outs may change while connected, unlike the attempt counts, because the fields are atomic.
// When the exclusive lock time-out itself is set, this call still waits by the old value.
Status EtherCATNetwork::setTimeoutUsec(std::atomic<uint32_t>& field, uint32_t ms) {
    // The limit keeps the product below within 32 bits: 4294967 * 1000 = 4294967000 fits under
    // 4294967296, while 4294968 * 1000 would wrap round to 704.
    if (ms > MAX_TIMEOUT_MSEC) {
        return Status(StatusCode::InvalidArguments, fmt::format("{} is not valid timeout in milliseconds.", ms));
    }
    if (!try_lock_for_us(contextLock, exclusiveLockTimeoutUsec)) return handleLockTimeout(true);
    // The timed attempt already took the lock; adopt_lock only hands the release to the guard.
    // Locking again here would deadlock.
    std::unique_lock<std::shared_timed_mutex> guard(contextLock, std::adopt_lock);
    field = ms * 1000;
    return Status();
}

// The attempt counts are plain integers, so they are written only under the exclusive lock and
// only while no context exists. Zero is refused before any waiting.
Status EtherCATNetwork::setAttemptsOption(uint32_t& field, uint32_t count) {
    if (count == 0) return Status(StatusCode::InvalidArguments, fmt::format("{} is not valid number of attempts.", count));
    if (!try_lock_for_us(contextLock, exclusiveLockTimeoutUsec)) return handleLockTimeout(true);
    std::unique_lock<std::shared_timed_mutex> guard(contextLock, std::adopt_lock);
    if (context != nullptr) {
        return Status(StatusCode::InvalidOperation, "It is not allowed to change the settings while the network is connected.");
    }
    field = count;
    return Status();
}

Status EtherCATNetwork::setReadTimeout(uint32_t ms) { return setTimeoutUsec(readTimeoutUsec, ms); }
Status EtherCATNetwork::setWriteTimeout(uint32_t ms) { return setTimeoutUsec(writeTimeoutUsec, ms); }
Status EtherCATNetwork::setSharedLockTimeout(uint32_t ms) { return setTimeoutUsec(sharedLockTimeoutUsec, ms); }
Status EtherCATNetwork::setExclusiveLockTimeout(uint32_t ms) { return setTimeoutUsec(exclusiveLockTimeoutUsec, ms); }
Status EtherCATNetwork::setReadWriteAttempts(uint32_t count) { return setAttemptsOption(readWriteAttempts, count); }
Status EtherCATNetwork::setChangeNetworkStateAttempts(uint32_t count) {
    return setAttemptsOption(changeNetworkStateAttempts, count);
}

Status EtherCATNetwork::setProcessDataEnabled(bool enabled) {
    if (!try_lock_for_us(contextLock, exclusiveLockTimeoutUsec)) return handleLockTimeout(true);
    std::unique_lock<std::shared_timed_mutex> guard(contextLock, std::adopt_lock);
    if (context != nullptr) {
        return Status(StatusCode::InvalidOperation, "It is not allowed to change the settings while the network is connected.");
    }
    processDataEnabled = enabled;
    return Status();
}

// ---------------------------------------------------------------------------------------------------
// Getters

bool EtherCATNetwork::connected() {
    // Waits without a time limit and ignores maintenancePending, unlike lockContext, so a getter
    // can block for as long as an exclusive holder works.
    std::shared_lock<std::shared_timed_mutex> guard(contextLock);
    return context != nullptr;
}

unsigned EtherCATNetwork::getNumberOfSlaves() {
    std::shared_lock<std::shared_timed_mutex> guard(contextLock);
    return getNumberOfSlavesSLkd();
}

unsigned EtherCATNetwork::getNumberOfSlavesSLkd() const {
    // The count lives in the master's context. No context, no counter and a negative counter all
    // read as 0, which callers treat as no slaves detected.
    if (context == nullptr || context->slaveCount == nullptr || *context->slaveCount < 0) return 0;
    return static_cast<unsigned>(*context->slaveCount);
}

ec_state EtherCATNetwork::getLastKnownDeviceState(uint16_t slave) {
    std::shared_lock<std::shared_timed_mutex> guard(contextLock);
    return getLastKnownDeviceStateSLkd(slave);
}

ec_state EtherCATNetwork::getLastKnownDeviceStateSLkd(uint16_t slave) const {
    unsigned const count = getNumberOfSlavesSLkd();
    // Slaves are numbered from 1, so slave == count is still valid: with 3 slaves, 3 passes and 4
    // gives NONE. The zero check also protects the context access below.
    if (count == 0 || slave > count) return EC_STATE_NONE;
    if (slave == 0) {
        // For the whole network, the state kept by the operational thread wins over entry 0 of the
        // slave table. Any other value, such as NONE when the thread is not running, falls through
        // to the table.
        ec_state const running = operationalState.load();
        if (running == EC_STATE_SAFE_OP || running == EC_STATE_OPERATIONAL) return running;
    }
    return static_cast<ec_state>(context->slaves[slave].state);
}

// ---------------------------------------------------------------------------------------------------
// Context lock

Status EtherCATNetwork::lockContext(bool exclusive) {
    if (exclusive) {
        if (!try_lock_for_us(contextLock, exclusiveLockTimeoutUsec)) return handleLockTimeout(true);
    } else {
        uint64_t remaining = sharedLockTimeoutUsec;
        // Shared callers hold back while state maintenance is pending, so a steady stream of
        // readers cannot keep the maintenance from getting the exclusive lock. The flag is polled
        // about every millisecond.
        if (maintenancePending.load() != 0) {
            detail::UsecTimer const wait(remaining);
            for (;;) {
                detail::sleepUsec(1000);
                if (maintenancePending.load() == 0) break;
                if (wait.expired()) {
                    // Has the same status code as a lock time-out, but EAGAIN instead of ETIME
                    // tells the two apart.
                    return Status(StatusCode::TimeoutError, "The network is busy with state maintenance.", EAGAIN);
                }
            }
            // Both waits share one budget: with the default 2500000 us, 1 s spent on maintenance
            // leaves about 1.5 s for the lock.
            remaining = wait.remaining();
        }
        if (!contextLock.try_lock_shared_for(std::chrono::microseconds(remaining))) return handleLockTimeout(false);
    }
    // The context can be tested only under the lock. The lock is given back on this path, so a
    // caller must not unlock after a failed status.
    if (context == nullptr) {
        unlockContext(exclusive);
        return Status(StatusCode::InvalidOperation, fmt::format("The Ethercat {} network is not connected.", networkName));
    }
    return Status();
}

// The flag must match the one given to lockContext: releasing a shared hold as exclusive, or the
// reverse, is undefined behaviour.
void EtherCATNetwork::unlockContext(bool exclusive) {
    if (exclusive) {
        contextLock.unlock();
    } else {
        contextLock.unlock_shared();
    }
}

Status EtherCATNetwork::lockContextAndValidateTargetArgument(uint16_t target, bool allowNetwork, bool exclusive) {
    Status status;
    // A plain argument error is answered before the lock is touched, so it costs no waiting.
    if (target == 0 && !allowNetwork) {
        status = Status(StatusCode::InvalidArguments, "Invalid slave number.");
    } else {
        status = lockContext(exclusive);
        if (status.ok()) {
            // Target 0, the whole network, passes only when the caller allows it and holds the
            // lock exclusively; under a shared lock it is answered with InvalidArguments.
            status = validateTargetArgumentSLkd(target, allowNetwork && exclusive);
            // Detection rewrites the slave table, so it is repeated only under the exclusive lock.
            // A target beyond a non-zero count gives InvalidArguments and does not trigger it.
            if (!status.ok() && status.code == StatusCode::InvalidOperation && exclusive && getNumberOfSlavesSLkd() == 0) {
                // Nothing was found at connect: look again, the slaves may have been switched on since.
                Status const init = initNetworkELkd();
                if (init.ok() && getNumberOfSlavesSLkd() > 0) {
                    // Passing true is enough here: target 0 without allowNetwork was already
                    // turned away at the top. The target still has to lie within the new count.
                    status = validateTargetArgumentSLkd(target, true);
                }
            }
            if (!status.ok()) unlockContext(exclusive);
        }
    }
    // Time-outs are returned without a log entry; the other failures are logged here, so callers
    // need not log them again.
    if (!status.ok() && status.code != StatusCode::TimeoutError) {
        logger->error("EtherCAT network {}: {}", networkName, status.message);
    }
    return status;
}

Status EtherCATNetwork::lockContextAndValidateDeviceArgument(uint16_t target, bool exclusive) {
    return lockContextAndValidateTargetArgument(target, true, exclusive);
}

Status EtherCATNetwork::lockContextAndValidateSlaveArgument(uint16_t target, bool exclusive) {
    return lockContextAndValidateTargetArgument(target, false, exclusive);
}

// Order matters: an empty network gives InvalidOperation even for a target that is too high, and
// the caller relies on that code to start a new detection.
Status EtherCATNetwork::validateTargetArgumentSLkd(uint16_t target, bool allowNetwork) const {
    if (target == 0 && !allowNetwork) return Status(StatusCode::InvalidArguments, "Invalid slave number.");
    unsigned const count = getNumberOfSlavesSLkd();
    if (count == 0) {
        return Status(StatusCode::InvalidOperation, "No slave devices have been detected on the EtherCAT network.");
    }
    if (target > count) {
        return Status(StatusCode::InvalidArguments,
                      fmt::format("There is no slave device {} in the EtherCat network.", target));
    }
    return Status();
}

// ---------------------------------------------------------------------------------------------------
// Global network locks
//
// Kept at the end of the process: a call that the end did not stop in time may still connect or close a
// network while the exit destroys static objects.

EtherCATNetwork::GlobalLocks& EtherCATNetwork::globalEtherCATNetworksLocks() {
    static crv::processEnd::Kept<GlobalLocks> locks;
    return *locks;
}

std::mutex& EtherCATNetwork::globalEtherCATNetworksLocksLock() {
    static std::mutex mutex;
    return mutex;
}

std::vector<std::string>& EtherCATNetwork::interfacesInUseLkd() {
    static crv::processEnd::Kept<std::vector<std::string>> names;
    return *names;
}

std::string EtherCATNetwork::composeEtherCATNetworkGlobalLockName(const std::string& interfaceName) {
    // The name becomes a file name in the lock folder: an interface name never leads it elsewhere.
    return "EtherCATNetwork_" + crv::LockKeeper::sanitisedLockName(interfaceName);
}

// The caller must hold the list lock for as long as it uses the iterator, since adding or erasing
// a lock invalidates it.
EtherCATNetwork::GlobalLocks::iterator EtherCATNetwork::findEtherCATNetworkGlobalLockLkd(const std::string& name) {
    auto& locks = globalEtherCATNetworksLocks();
    return std::find_if(locks.begin(), locks.end(), [&](const auto& lock) { return lock->getName() == name; });
}

Status EtherCATNetwork::lockEtherCATNetwork(const std::string& interfaceName, unsigned attempts) {
    std::string const failed = fmt::format("Failed to acquire global lock on EtherCAT network {}.", interfaceName);
    try {
        std::string const name = composeEtherCATNetworkGlobalLockName(interfaceName);
        {
            // This process's own holders are asked first: a second network object on the interface must
            // never touch the lock file that the first one holds.
            std::lock_guard<std::mutex> guard(globalEtherCATNetworksLocksLock());
            auto& inUse = interfacesInUseLkd();
            // Both lists are needed: one has the locks already held, the other the names still
            // being acquired. Checking and adding the name under one guard lets just one of two
            // simultaneous callers go on.
            if (findEtherCATNetworkGlobalLockLkd(name) != globalEtherCATNetworksLocks().end() ||
                std::find(inUse.begin(), inUse.end(), name) != inUse.end()) {
                return Status(StatusCode::InvalidOperation, failed + " There is another instance to the same network.");
            }
            inUse.push_back(name);
        }
        auto lock = std::make_unique<platform::any::GlobalNamedLock>(name);
        // Runs without the list lock, because at 1 ms per attempt 5000 attempts take about 5 s,
        // and networks on other interfaces must not wait for that.
        int const status = lock->createAndHold(attempts);
        std::lock_guard<std::mutex> guard(globalEtherCATNetworksLocksLock());
        auto& inUse = interfacesInUseLkd();
        // The name leaves the pending list and, on success, the lock joins the held list under the
        // same guard, so no other thread sees the interface as free in between.
        inUse.erase(std::find(inUse.begin(), inUse.end(), name));
        if (status == ECANCELED) return Status(StatusCode::OperationAborted, crv::processEnd::STOPPED_TEXT);
        if (status != 0) {
            return Status(status == ETIME ? StatusCode::TimeoutError : StatusCode::GeneralError,
                          failed + " " + crv::OsError::getOsErrorText(status), status);
        }
        // The list owns the lock from here on; it stays held until unlockEtherCATNetwork erases
        // it.
        globalEtherCATNetworksLocks().push_back(std::move(lock));
        return Status();
    } catch (const std::bad_alloc& e) {
        return handleOutOfMemoryError(e.what());
    } catch (const std::exception& e) {
        return Status(StatusCode::GeneralError, e.what());
    }
}

Status EtherCATNetwork::unlockEtherCATNetwork(const std::string& interfaceName) {
    try {
        std::lock_guard<std::mutex> guard(globalEtherCATNetworksLocksLock());
        auto found = findEtherCATNetworkGlobalLockLkd(composeEtherCATNetworkGlobalLockName(interfaceName));
        if (found == globalEtherCATNetworksLocks().end()) {
            return Status(StatusCode::InvalidArguments, fmt::format("The {} network is not locked.", interfaceName));
        }
        (void)(*found)->releaseAndClose();
        globalEtherCATNetworksLocks().erase(found);
        return Status();
    } catch (const std::bad_alloc& e) {
        return handleOutOfMemoryError(e.what());
    } catch (const std::exception& e) {
        return Status(StatusCode::GeneralError, e.what());
    }
}

// ---------------------------------------------------------------------------------------------------
// Connection

Status EtherCATNetwork::connect() {
    HighPriorityThreadScope priority;
    // Declared after the priority scope, so it is destroyed first: the lock is released while the
    // thread still has its raised priority.
    std::unique_lock<std::shared_timed_mutex> guard(contextLock);
    if (context != nullptr) {
        std::string const text = fmt::format("The {} EtherCAT network is already connected.", networkName);
        logger->warn(text);
        return Status(StatusCode::InvalidOperation, text);
    }
    logger->trace("Connecting to the EtherCAT network {}.", networkName);
    Status status = connectELkd();
    if (!status.ok()) return status;
    logger->debug("A connection has been made to the EtherCAT network {}.", networkName);
    status = initNetworkELkd();
    // A failed initialisation closes the connection again, so a failed connect leaves neither a
    // context nor the interface lock behind.
    if (!status.ok() && context != nullptr) disconnectELkd(false);
    return status;
}

Status EtherCATNetwork::connectELkd() {
    if (networkName.empty()) return Status(StatusCode::InvalidArguments, "Network name is missing.");
    // The interface lock comes before the context, so a second network object is refused before it
    // opens the interface.
    Status status = lockEtherCATNetwork(networkName, GLOBAL_LOCK_ATTEMPTS);
    if (!status.ok()) return status;
    char errorText[256] = {};
    int const result = master().allocContext(&context, networkName.c_str(), nullptr, errorText, sizeof errorText);
    // A zero result with a null context is a failure too; it is reported with the extra code -1,
    // because 0 would mean no error code.
    if (result != 0 || context == nullptr) {
        context = nullptr;
        (void)unlockEtherCATNetwork(networkName);
        logger->error("EtherCAT network {}: {}", networkName, errorText);
        std::string const text = fmt::format("Connecting to the EtherCAT network {} failed.", networkName);
        logger->error(text);
        // EACCES and EPERM become AccessDenied so that missing rights can be told from an
        // interface that cannot be opened.
        return Status(result == EACCES || result == EPERM ? StatusCode::AccessDenied : StatusCode::BusUnavailable, text,
                      result != 0 ? result : -1);
    }
    return Status();
}

Status EtherCATNetwork::disconnect() {
    HighPriorityThreadScope priority;
    std::unique_lock<std::shared_timed_mutex> guard(contextLock);
    if (context == nullptr) {
        std::string const text = fmt::format("The {} EtherCAT network is not connected.", networkName);
        logger->warn(text);
        return Status(StatusCode::InvalidOperation, text);
    }
    disconnectELkd(false);
    return Status();
}

// Expects the exclusive lock. The steps run from the most dependent to the least: thread, slaves,
// context, interface lock. Failures of single steps are ignored so that the later ones still run.
void EtherCATNetwork::disconnectELkd(bool quiet) {
    if (!quiet) logger->trace("Disconnecting from the EtherCAT network {}.", networkName);
    // The operational thread uses the context, so it has to end before the context is freed.
    if (operationalThreadHandle != nullptr) stopOperationalThreadELkd(quiet);
    if (context != nullptr && getNumberOfSlavesSLkd() > 0) {
        (void)switchEepromCtrlForAllSlavesELkd(false, quiet);
        ec_state const last = static_cast<ec_state>(context->slaves[0].state);
        ec_state const plain = castStateToNoErrorState(last);
        // Only PRE-OP, SAFE-OP and OP are sent to INIT. BOOT needs its own test because its value
        // 3 lies above INIT's 1.
        if (plain > EC_STATE_INIT && plain != EC_STATE_BOOT) (void)writeDeviceStateELkd(0, EC_STATE_INIT, quiet, last);
    }
    if (context != nullptr) (void)master().freeContext(&context);
    // Set regardless of what freeContext did, since a null context is what marks the network as
    // disconnected.
    context = nullptr;
    (void)unlockEtherCATNetwork(networkName);
    // The quiet form serves the destructor, where the mappings are destroyed with the object
    // anyway. After a normal disconnect the object can connect again, so stale mappings have to be
    // cleared.
    if (quiet) return;
    clearIOMapAndMappingsELkd();
    logger->debug("The connection to the EtherCAT network {} has been closed.", networkName);
}

}  // namespace rt
