// The device sampler's run: start, stop, state, data, and the harvester thread that drives the states
// and hands the sampling to the firmware or the software sampler.
#include <fmt/format.h>
#include <pthread.h>
#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <new>

#include "common/library_thread.hpp"
#include "common/realtime_thread.hpp"
#include "common/unique_lock_guard.hpp"
#include "common/usec_timers.hpp"
#include "plugin-framework/framework_clock.hpp"
#include "plugin-framework/sampler_herald.hpp"
#include "plugin-framework/sampler_implementation.hpp"
#include "plugin-framework/sampler_misc.hpp"

namespace crv {

using Sampler = IBusHardware::OdSamplerImplementation;

namespace {

std::atomic<bool> fifoSchedulingWanted{true};

bool isActive(SamplerState state) { return state == SamplerState::Ready || state == SamplerState::Running; }

bool isFinished(SamplerState state) {
    return state == SamplerState::Completed || state == SamplerState::Failed || state == SamplerState::Cancelled;
}

ResultVoid aborted() { return ResultVoid(CrvErrorCode::OperationAborted, IBusHardware::cszOperationAborted); }

}  // namespace

void Sampler::setFifoScheduling(bool wanted) { fifoSchedulingWanted.store(wanted); }

bool Sampler::harvesterRunsWithFifo() const { return harvesterFifoGranted.load(); }

// ---------------------------------------------------------------------------------------------------
// Application side

ResultVoid Sampler::start(SamplerNotify* samplerNotify, int64_t data) {
    logger->trace("Starting the sampler of the {} device.", deviceText());
    ResultVoid const ready = checkReadyForWork();
    if (ready.hasError()) return ready;
    {
        std::lock_guard<std::recursive_mutex> guard(accessLock);
        if (state == SamplerState::Unconfigured) {
            return SamplerMisc::logAndReturnError(CrvErrorCode::InvalidOperation, "The sampler is not configured.",
                                                  logger);
        }
    }
    if (!usecTimersReferenced) {
        ResultVoid const timers = initializeUsecTimers();
        if (timers.hasError()) return timers;
        usecTimersReferenced = true;
    }
    auto dropHerald = [this] {
        if (heraldReferenced) {
            SamplerHerald::release(logger, &rootAccessorLock);
            heraldReferenced = false;
        }
    };
    if (samplerNotify != nullptr && !heraldReferenced) {
        ResultVoid const referenced = SamplerHerald::addReference(logger);
        if (referenced.hasError()) {
            return SamplerMisc::logAndReturnError(referenced.getErrorCode(),
                                                  "Failed to reference samplers herald thread.", logger);
        }
        heraldReferenced = true;
    }
    bool const firmware = !configuration.usingSoftwareImplementation;
    if (firmware) {
        ResultVoid const started = startFirmwareImplementation();
        if (started.hasError()) {
            dropHerald();
            return started;
        }
    }
    ResultVoid const harvesting = startHarvester(samplerNotify, data);
    if (harvesting.hasError()) {
        // A harvester that never came to life leaves nothing running and reported nothing; one that
        // already ended keeps the reference until the sampler goes, since its reports may still be queued.
        // A thread that is there all the same belongs to another run, which keeps what it uses.
        if (!harvesterStarted && !harvester.joinable()) {
            notify = nullptr;
            if (firmware) activateFirmwareImplementation(false);
            dropHerald();
        }
    }
    return harvesting;
}

ResultVoid Sampler::startHarvester(SamplerNotify* samplerNotify, int64_t data) {
    harvesterStarted = false;
    if (harvester.joinable()) {
        // A run's thread is never replaced: its run is going, or its reports are still to be delivered.
        return SamplerMisc::logAndReturnError(CrvErrorCode::InvalidOperation, "The sampler is active.", logger);
    }
    notify = samplerNotify;
    applicationData = data;
    sampleData.clear();
    {
        std::lock_guard<std::recursive_mutex> guard(accessLock);
        state = SamplerState::Configured;
        lastError = ResultVoid();
    }
    logger->trace("Starting the sampler harvester thread for the device {}.", deviceText());
    harvesterEvent.resetBits(STOP_REQUEST);
    harvesterFinished.store(false);
    try {
        harvester = startLibraryThread(&Sampler::harvesterThreadBridge, std::ref(*this));
        harvesterStarted = true;
    } catch (std::exception const& e) {
        logger->error("{}", e.what());
        return SamplerMisc::logAndReturnError(
            CrvErrorCode::ResourceUnavailable,
            fmt::format("Failed to start sampler harvester thread for the {} device.", deviceText()), logger);
    }
    logger->trace("Waiting the sampler harvester thread for the device {} to become active.", deviceText());
    for (;;) {
        SamplerState const now = synchronizeState();
        if (isActive(now)) return ResultVoid();
        if (isFinished(now)) return getLastError();
        frameworkClock().sleepUsec(1000);
    }
}

ResultVoid Sampler::stop() {
    logger->trace("Stopping the sampler of the {} device.", deviceText());
    SamplerState const current = synchronizeState();
    if (isActive(current)) {
        logger->trace("Signaling stop to the harvester thread.");
        harvesterEvent.setBits(STOP_REQUEST, ::platform::any::CompositeEvent::Wake::One);
        logger->trace("Waiting the harvester thread to stop.");
        SamplerState const final = joinHarvester();
        logger->trace("The harvester thread was stopped.");
        logger->trace("The {} device sampler has been stopped. The state of the sampler now is \"{}\".", deviceText(),
                      SamplerMisc::castStateToString(final));
        return ResultVoid();
    }
    if (isFinished(current)) return ResultVoid();
    return SamplerMisc::logAndReturnError(CrvErrorCode::InvalidOperation, "The sampler is inactive.", logger);
}

SamplerState Sampler::joinHarvester() {
    bool joined = false;
    if (harvester.joinable()) {
        harvester.join();
        joined = true;
    }
    SamplerState final = SamplerState::Failed;
    {
        std::lock_guard<std::recursive_mutex> guard(accessLock);
        if (state == SamplerState::Cancelled) {
            if (lastError.getErrorCode() != CrvErrorCode::OperationAborted) lastError = aborted();
        } else if (state != SamplerState::Completed && state != SamplerState::Failed) {
            state = SamplerState::Failed;
            lastError = ResultVoid(CrvErrorCode::GeneralError, "The harvester's thread ended unexpectedly.");
            logger->warn("The harvester sampler thread on the device {} ended unexpectedly.", deviceText());
        }
        if (!configuration.usingSoftwareImplementation) activateFirmwareImplementation(false);
        final = state;
    }
    // The reports of the run that the herald thread has not delivered yet (the last ones of a cancelled
    // run, or the final one of a run that has just ended) are delivered here, before the caller goes on,
    // so that a caller that sees the run finished has received all of them: on this thread, which holds
    // the host's (recursive) core lock, so a notification may call back into the accessor. The harvester
    // itself must not deliver them, since its joiner holds that lock. A report that the herald thread is
    // delivering at this moment is waited for first, with the core lock lent to the herald thread, since
    // that notification may call back into the accessor too; a wait that ends without it leaves the rest
    // to the herald thread, after that report (see sampler_herald.hpp). They come last, and without
    // accessLock, so that each notification finds the run's final state and last error, whatever it calls.
    // The run's final report was the last one queued for its SamplerNotify: the sampler lets go of it
    // before the flush, whose notifications may start the next run with an object of their own.
    bool const notified = joined && notify != nullptr;
    if (joined) notify = nullptr;
    if (notified && heraldReferenced) {
        SamplerHerald::flushPendingNotificationsForThread(harvesterThreadId.load(), logger, &rootAccessorLock);
    }
    return final;
}

void Sampler::drop() {
    dropped.store(true);
    endHarvester();
}

void Sampler::endHarvester() {
    // Called with the host lock held, or by the last holder: no other call of the sampler runs its
    // harvester meanwhile (a call that lends the lock has joined it already).
    if (!harvester.joinable()) return;
    harvesterEvent.setBits(STOP_REQUEST, ::platform::any::CompositeEvent::Wake::One);
    harvester.join();
    bool const notified = notify != nullptr;
    notify = nullptr;
    if (notified && heraldReferenced) {
        SamplerHerald::flushPendingNotificationsForThread(harvesterThreadId.load(), logger, &rootAccessorLock);
    }
}

ResultVoid Sampler::refuseIfDropped() const {
    if (!dropped.load()) return ResultVoid();
    return SamplerMisc::logAndReturnError(CrvErrorCode::InvalidOperation, cszDropped, logger);
}

SamplerState Sampler::synchronizeState() {
    {
        std::lock_guard<std::recursive_mutex> guard(accessLock);
        if (!harvester.joinable()) return state;
        if (!isFinished(state) && !harvesterFinished.load()) return state;
    }
    // The run is over (the harvester is past its last state change, or its body has returned): joined
    // without accessLock, since its last reports are delivered on the way.
    return joinHarvester();
}

ResultVoid Sampler::checkInactive() {
    SamplerState const now = synchronizeState();
    // The join of an ended run delivers its reports on this thread, and their notifications may have
    // started a new run meanwhile: a thread still there is that run's.
    if (isActive(now) || harvester.joinable()) {
        return SamplerMisc::logAndReturnError(CrvErrorCode::InvalidOperation, "The sampler is active.", logger);
    }
    return ResultVoid();
}

ResultVoid Sampler::checkReadyForWork() {
    ResultVoid const inactive = checkInactive();
    if (inactive.hasError()) return inactive;
    ResultVoid const present = refuseIfDropped();
    if (present.hasError()) return present;
    if (deviceDescriptor.stateInfo.connectionState != DeviceConnectionStateInfo::Connected ||
        busHardware.isDeparting(deviceDescriptor)) {
        return SamplerMisc::logAndReturnError(CrvErrorCode::InvalidOperation, IBusHardware::cszDeviceNotConnected,
                                              logger);
    }
    return ResultVoid();
}

ResultSamplerState Sampler::getState() {
    SamplerState const current = synchronizeState();
    logger->trace("The state of the sampler of the device {} is \"{}\".", deviceText(),
                  SamplerMisc::castStateToString(current));
    return ResultSamplerState(current);
}

ResultVoid Sampler::getLastError() {
    std::lock_guard<std::recursive_mutex> guard(accessLock);
    return lastError;
}

ResultSampleDataArray Sampler::getData() {
    logger->trace("Requesting data from the sampler of the device {}.", deviceText());
    try {
        ResultSampleDataArray result(sampleData);
        sampleData.clear();
        return result;
    } catch (std::bad_alloc const& e) {
        return ResultSampleDataArray(e.what(), CrvErrorCode::OutOfMemory);
    }
}

// ---------------------------------------------------------------------------------------------------
// The harvester thread

void Sampler::harvesterThreadBridge(OdSamplerImplementation& sampler) {
    bool granted = false;
    if (sampler.configuration.usingSoftwareImplementation && fifoSchedulingWanted.load()) {
        // Without the right to real-time scheduling the harvester runs at normal priority.
        granted = applyRealtimeScheduling(pthread_self(), "sampler harvester", sampler.logger);
    }
    sampler.harvesterFifoGranted.store(granted);
    sampler.harvesterThreadEntry();
    sampler.harvesterFinished.store(true);
}

void Sampler::harvesterThreadEntry() {
    harvesterThreadId.store(SamplerHerald::currentThreadId());
    harvesterEvent.resetBits(ABORT_ACKNOWLEDGED);
    iterationNumber = 0;
    try {
        harvesterExit(harvesterExecute());
    } catch (std::exception const& e) {
        harvesterExit(SamplerMisc::logAndReturnError(
            CrvErrorCode::GeneralError,
            fmt::format("An exception \"{}\" occured into the sampler harvester thread of the device {}.", e.what(),
                        deviceText()),
            logger));
    } catch (...) {
        harvesterExit(SamplerMisc::logAndReturnError(
            CrvErrorCode::GeneralError,
            fmt::format("Unhandled exception occured into the sampler harvester thread of the device {}.",
                        deviceText()),
            logger));
    }
}

ResultVoid Sampler::harvesterExecute() {
    bool const firmware = !configuration.usingSoftwareImplementation;
    for (;;) {
        ResultVoid const ready = harvesterProcessReadyState();
        if (ready.hasError()) return ready;
        ResultVoid const running = harvesterProcessRunningState();
        if (firmware) {
            ResultVoid const off = harvesterActivateFirmwareImplementation(false);
            if (off.hasError()) return running.hasError() ? running : off;
        }
        if (running.hasError()) return running;
        if (configuration.mode != SamplerMode::Repetitive) return running;
        if (firmware) {
            ResultVoid const on = harvesterActivateFirmwareImplementation(true);
            if (on.hasError()) return on;
        }
        ++iterationNumber;
    }
}

ResultVoid Sampler::harvesterProcessReadyState() {
    ResultVoid const announced = harvesterSetState(SamplerState::Ready);
    if (announced.hasError()) return announced;
    if (configuration.startTrigger.condition == SamplerTriggerCondition::TC_TRUE) return ResultVoid();
    return configuration.usingSoftwareImplementation ? harvesterProcessReadyStateSoftware()
                                                     : harvesterProcessReadyStateFirmware();
}

ResultVoid Sampler::harvesterProcessRunningState() {
    ResultVoid const announced = harvesterSetState(SamplerState::Running);
    if (announced.hasError()) return announced;
    return configuration.usingSoftwareImplementation ? harvesterProcessRunningStateSoftware()
                                                     : harvesterProcessRunningStateFirmware();
}

ResultVoid Sampler::harvesterSetState(SamplerState newState) {
    {
        std::lock_guard<std::recursive_mutex> guard(accessLock);
        state = newState;
    }
    if (notify == nullptr) return harvesterContinue(0);
    ResultVoid const locked = harvesterLockRootAccessorLock();
    if (locked.hasError()) return locked;
    ResultVoid queued;
    {
        std::unique_lock<RootAccessorLock> guard(rootAccessorLock, std::adopt_lock);
        queued = SamplerHerald::queueNotify(*notify, ResultVoid(), newState, {}, applicationData, logger);
    }
    if (queued.hasError()) return queued;
    return harvesterContinue(0);
}

void Sampler::harvesterExit(Result const& result) {
    ResultVoid const outcome(result);
    SamplerState final = SamplerState::Failed;
    {
        std::lock_guard<std::recursive_mutex> guard(accessLock);
        lastError = outcome;
        if (outcome.getErrorCode() == CrvErrorCode::Success) {
            state = SamplerState::Completed;
        } else if (outcome.getErrorCode() == CrvErrorCode::OperationAborted) {
            state = SamplerState::Cancelled;
        } else {
            state = SamplerState::Failed;
        }
        final = state;
    }
    if (notify != nullptr) SamplerHerald::queueNotify(*notify, outcome, final, {}, applicationData, logger);
}

ResultVoid Sampler::harvesterContinue(uint32_t timeoutMs) {
    uint32_t bits = 0;
    harvesterEvent.waitBits(bits, timeoutMs);
    if ((bits & ABORT_ACKNOWLEDGED) != 0) return aborted();
    if ((bits & STOP_REQUEST) != 0) {
        harvesterEvent.setBits(ABORT_ACKNOWLEDGED, ::platform::any::CompositeEvent::Wake::None);
        logger->warn("The sampler harvester thread of the device {} has been aborted by a request from the application.",
                     deviceText());
        return aborted();
    }
    return ResultVoid();
}

ResultVoid Sampler::harvesterLockRootAccessorLock() {
    for (;;) {
        ResultVoid const going = harvesterContinue(0);
        if (going.hasError()) return going;
        if (rt::try_lock_for_us(rootAccessorLock, 1000)) return ResultVoid();
    }
}

ResultInt Sampler::harvesterReadNumber(OdIndex const& address) {
    ResultVoid const locked = harvesterLockRootAccessorLock();
    if (locked.hasError()) return ResultInt(locked);
    ResultInt read(0);
    {
        std::unique_lock<RootAccessorLock> guard(rootAccessorLock, std::adopt_lock);
        read = busHardware.readNumber(deviceDescriptor, address);
    }
    if (read.hasError()) return ResultInt(SamplerMisc::logAndReturnError(ResultVoid(read), logger));
    return read;
}

ResultVoid Sampler::harvesterProcessData(std::vector<SampleData> const& data) {
    logger->trace("The sampler harvester thread of the device {} processing {} element(s) of data.", deviceText(),
                  data.size());
    ResultVoid const locked = harvesterLockRootAccessorLock();
    if (locked.hasError()) return locked;
    std::unique_lock<RootAccessorLock> guard(rootAccessorLock, std::adopt_lock);
    if (notify != nullptr) {
        // Only this thread changes the state and the last error while it runs.
        return SamplerHerald::queueNotify(*notify, lastError, state, data, applicationData, logger);
    }
    try {
        sampleData.reserve(sampleData.size() + data.size());
        sampleData.insert(sampleData.end(), data.begin(), data.end());
    } catch (std::bad_alloc const& e) {
        return SamplerMisc::logAndReturnError(CrvErrorCode::OutOfMemory, e.what(), logger);
    }
    return ResultVoid();
}

}  // namespace crv
