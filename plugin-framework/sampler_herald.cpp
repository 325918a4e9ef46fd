#include "plugin-framework/sampler_herald.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <iterator>
#include <new>
#include <optional>

#include "common/library_thread.hpp"
#include "common/process_end.hpp"
#include "common/unique_lock_guard.hpp"
#include "common/usec_timers.hpp"
#include "plugin-framework/sampler_misc.hpp"

namespace crv {

SamplerHerald::Herald* SamplerHerald::herald = nullptr;
std::timed_mutex SamplerHerald::lock;
uint64_t SamplerHerald::references = 0;
// Defined after lock, so destroyed before it.
SamplerHerald::ModuleEnd SamplerHerald::moduleEnd;

namespace {

constexpr uint32_t HERALD_LOCK_ATTEMPT_MS = 10;

std::atomic<uint64_t> nextThreadNumber{1};

// The herald threads still running. Never destroyed: a thread left to end on its own may end after the
// module's other static objects are gone.
struct HeraldThreads {
    std::mutex lock;
    std::condition_variable changed;
    uint32_t running = 0;
    bool closing = false;  // the module ends: a thread that ends now leaves its herald alone
};

// Made on first use, which the start of a herald thread is; null until then.
std::atomic<HeraldThreads*> heraldThreadsMade{nullptr};

HeraldThreads& heraldThreads() {
    static auto* const threads = [] {
        auto* const made = new HeraldThreads();
        heraldThreadsMade.store(made);
        return made;
    }();
    return *threads;
}

}  // namespace

uint64_t SamplerHerald::currentThreadId() {
    thread_local uint64_t const number = nextThreadNumber.fetch_add(1, std::memory_order_relaxed);
    return number;
}

uint64_t SamplerHerald::referenceCount() {
    std::lock_guard<std::timed_mutex> guard(lock);
    return references;
}

size_t SamplerHerald::queuedRecords() {
    std::lock_guard<std::timed_mutex> guard(lock);
    return herald != nullptr ? herald->records.size() : 0;
}

uint32_t SamplerHerald::runningThreads() {
    HeraldThreads& threads = heraldThreads();
    std::lock_guard<std::mutex> guard(threads.lock);
    return threads.running;
}

void SamplerHerald::HeraldRecord::announce() const {
    if (samplerNotify != nullptr) samplerNotify->deliveryBegins();
}

void SamplerHerald::HeraldRecord::notify(std::shared_ptr<spdlog::logger> const& logger) const {
    if (samplerNotify == nullptr) return;
    try {
        // The last touch of the object: it may free itself inside.
        samplerNotify->deliver(lastError, state, data, applicationData);
    } catch (std::exception const& e) {
        logger->error("Calling notify {} raises exception \"{}\".", static_cast<void*>(samplerNotify), e.what());
    } catch (...) {
        logger->error("Calling notify {} raises an unknown exception.", static_cast<void*>(samplerNotify));
    }
}

ResultVoid SamplerHerald::addReference(std::shared_ptr<spdlog::logger> const& logger) {
    // Nothing is logged while the herald's lock is held: a logging callback on this thread may call into
    // a sampler of the plug-in, which takes that lock.
    uint64_t before = 0;
    bool started = false;
    ResultVoid result;
    {
        std::lock_guard<std::timed_mutex> guard(lock);
        before = references;
        result = addReferenceLocked(started, logger);
    }
    logger->trace("Incremented {} reference(s) to the samplers herald thread{}.", before,
                  started ? "; the samplers herald thread was started" : "");
    if (result.hasError()) logger->error("{}", result.getError());
    return result;
}

ResultVoid SamplerHerald::addReferenceLocked(bool& started, std::shared_ptr<spdlog::logger> const& logger) {
    if (references == UINT64_MAX) {
        return ResultVoid(CrvErrorCode::InvalidOperation,
                          "The maximum possible number of references to the herald has been reached.");
    }
    if (references != 0) {
        ++references;
        return ResultVoid();
    }
    ResultVoid const timers = initializeUsecTimers();
    if (timers.hasError()) return timers;

    HeraldThreads& threads = heraldThreads();
    Herald* created = nullptr;
    bool counted = false;
    auto const undo = [&] {
        delete created;
        if (counted) {
            std::lock_guard<std::mutex> threadsGuard(threads.lock);
            --threads.running;
        }
        finalizeUsecTimers();
    };
    try {
        created = new Herald();
        {
            std::lock_guard<std::mutex> threadsGuard(threads.lock);
            ++threads.running;
            counted = true;
        }
        created->thread = startLibraryThread(&SamplerHerald::heraldThreadBridge, created, logger);
    } catch (std::bad_alloc const& e) {
        undo();
        return ResultVoid(CrvErrorCode::OutOfMemory, e.what());
    } catch (std::exception const& e) {
        undo();
        return ResultVoid(CrvErrorCode::ResourceUnavailable, e.what());
    } catch (...) {
        undo();
        throw;
    }
    herald = created;
    references = 1;
    started = true;
    return ResultVoid();
}

ResultVoid SamplerHerald::checkReferencesLocked(std::shared_ptr<spdlog::logger> const& logger) {
    if (references == 0) {
        return SamplerMisc::logAndReturnError(CrvErrorCode::InvalidOperation, "No references to the herald.", logger);
    }
    return ResultVoid();
}

SamplerHerald::Stop SamplerHerald::stopHerald(Herald* ending, RootAccessorLock* hostLock) {
    ending->event.setBits(STOP_SIGNAL, ::platform::any::CompositeEvent::Wake::One);
    bool const fromOwnThread = ending->thread.get_id() == std::this_thread::get_id();
    bool delivering = false;
    bool stuck = false;
    {
        // A notification that a flush has already given up waiting for is not waited for again.
        std::lock_guard<std::mutex> delivery(ending->deliveryLock);
        delivering = ending->deliveringFor != 0;
        stuck = delivering && ending->deliveryGivenUp;
    }
    bool ended = false;
    {
        // Its notification in progress may call back into the accessor: the host lock, if this thread holds
        // or borrows it, is passed on to the thread while it is waited for, and taken back without endLock.
        std::optional<RootAccessorLock::Loan> loan;
        if (!fromOwnThread && !stuck) loan.emplace(hostLock, ending->thread.get_id());
        std::unique_lock<std::mutex> endGuard(ending->endLock);
        // Dropped from one of its own notifications, the thread cannot be waited for: it ends once that
        // call returns.
        if (loan) {
            std::chrono::milliseconds const bound = stopWait(delivering);
            Wait const waited = awaitThread(ending->thread.get_id(), hostLock, endGuard, ending->endSignal, bound,
                                            [ending] { return ending->ended; });
            ended = waited == Wait::Ended;
            if (waited == Wait::GaveUp) processEnd::traceWaitGaveUp("the samplers herald thread", bound);
        }
        if (!ended) {
            // From here on the thread owns the herald; it is detached before it can see that, and it
            // starts no further notification (but the rest of a run that a flush left to it), since it sees
            // the stop signal before it takes a record.
            ending->orphaned = true;
            ending->thread.detach();
        }
    }
    if (ended) {
        ending->thread.join();
        delete ending;  // records still queued are discarded
        return Stop::Ended;
    }
    return fromOwnThread ? Stop::EndsAfterItsNotification : Stop::LeftRunning;
}

ResultVoid SamplerHerald::release(std::shared_ptr<spdlog::logger> const& logger, RootAccessorLock* hostLock) {
    // Logged once the herald's lock is let go, as in addReference. The last reference takes the herald
    // away under the lock and stops it without the lock: its notification in progress may take the lock
    // (a start, a drop) while it is waited for. A reference taken meanwhile starts a herald of its own.
    uint64_t before = 0;
    Herald* ending = nullptr;
    {
        std::lock_guard<std::timed_mutex> guard(lock);
        before = references;
        if (references == 1) {
            ending = herald;
            herald = nullptr;
        }
        if (references != 0) --references;
    }
    if (before == 0) {
        return SamplerMisc::logAndReturnError(CrvErrorCode::InvalidOperation, "No references to the herald.", logger);
    }
    Stop stop = Stop::None;
    if (before == 1) {
        if (ending != nullptr) stop = stopHerald(ending, hostLock);  // none when the module's end stopped it
        finalizeUsecTimers();
    }
    logger->trace("Decremented {} reference(s) to the samplers herald thread.", before);
    if (stop == Stop::Ended) logger->trace("The samplers herald thread was stopped.");
    if (stop == Stop::LeftRunning) {
        logger->error("The samplers herald thread did not stop (a notification still runs); it ends on its "
                      "own when the notification returns.");
    }
    return ResultVoid();
}

SamplerHerald::ModuleEnd::~ModuleEnd() {
    Herald* left = nullptr;
    {
        std::lock_guard<std::timed_mutex> guard(lock);
        left = herald;
        herald = nullptr;
    }
    // Samplers that still hold references at the module's end find no herald and queue nothing.
    if (left != nullptr) stopHerald(left, nullptr);
    // A module that never started a herald thread has none to wait for, and makes nothing at its end
    // (an image unloaded at the exit would leave it behind).
    HeraldThreads* const made = heraldThreadsMade.load();
    if (made == nullptr) return;
    HeraldThreads& threads = *made;
    std::unique_lock<std::mutex> threadsGuard(threads.lock);
    std::chrono::milliseconds const bound = stopWait();
    if (!threads.changed.wait_for(threadsGuard, bound, [&threads] { return threads.running == 0; })) {
        processEnd::traceWaitGaveUp("the samplers herald threads at the module's end", bound);
    }
    threads.closing = true;
}

std::chrono::milliseconds SamplerHerald::stopWait(bool forNotification) {
    if (!forNotification || !processEnd::begun()) return std::chrono::milliseconds(HERALD_STOP_WAIT_MS);
    return processEnd::leftOfTheEnd(std::chrono::milliseconds(HERALD_END_WAIT_MS));
}

ResultVoid SamplerHerald::lockTheHerald(Herald& self, std::shared_ptr<spdlog::logger> const& logger) {
    for (;;) {
        uint32_t bits = 0;
        self.event.waitBits(bits, ::platform::any::CompositeEvent::NO_WAIT);
        if ((bits & STOP_SIGNAL) != 0) {
            static constexpr char stopText[] = "A signal was received to stop the herald.";
            logger->warn(stopText);
            return ResultVoid(CrvErrorCode::OperationAborted, stopText);
        }
        if (rt::try_lock_for_us(lock, HERALD_LOCK_ATTEMPT_MS * 1000)) return ResultVoid();
    }
}

ResultVoid SamplerHerald::lockTheHerald(std::shared_ptr<spdlog::logger> const& logger) {
    // Callers hold a reference, so the herald exists and is not replaced while they run.
    Herald* const current = herald;
    if (current == nullptr) return ResultVoid(CrvErrorCode::InvalidOperation, "No references to the herald.");
    return lockTheHerald(*current, logger);
}

ResultVoid SamplerHerald::queueNotify(SamplerNotify& samplerNotify, ResultVoid const& lastError, SamplerState state,
                                      std::vector<SampleData> const& data, int64_t applicationData,
                                      std::shared_ptr<spdlog::logger> const& logger) {
    logger->trace(
        "Queuing notify to the samplers herald thread.\n\tnotify: {}\n\terror: {}\n\tstate: {}\n\tdata: {} "
        "element(s)\n\tapplication data: {}",
        static_cast<void*>(&samplerNotify), lastError.getError(), SamplerMisc::castStateToString(state), data.size(),
        applicationData);
    ResultVoid const locked = lockTheHerald(logger);
    if (locked.hasError()) return locked;
    {
        // Nothing is logged while the herald's lock is held (see addReference).
        std::unique_lock<std::timed_mutex> guard(lock, std::adopt_lock);
        try {
            herald->records.push_back(
                HeraldRecord{currentThreadId(), &samplerNotify, lastError, state, data, applicationData});
        } catch (std::bad_alloc const& e) {
            guard.unlock();
            return SamplerMisc::logAndReturnError(CrvErrorCode::OutOfMemory, e.what(), logger);
        }
        herald->event.setBits(DATA_SIGNAL, ::platform::any::CompositeEvent::Wake::One);
    }
    logger->trace("Signaled the samplers herald thread for availability of the event data.");
    return ResultVoid();
}

ResultVoid SamplerHerald::flushPendingNotificationsForCurrentThread(std::shared_ptr<spdlog::logger> const& logger) {
    return flushPendingNotificationsForThread(currentThreadId(), logger);
}

ResultVoid SamplerHerald::flushPendingNotificationsForThread(uint64_t threadId,
                                                             std::shared_ptr<spdlog::logger> const& logger,
                                                             RootAccessorLock* hostLock) {
    // Callers hold a reference, so the herald exists and is not replaced while they run.
    Herald* const current = herald;
    if (current == nullptr) return ResultVoid(CrvErrorCode::InvalidOperation, "No references to the herald.");
    // Called from inside a notification on the herald thread, the record in delivery is the caller's own.
    bool const onHeraldThread = current->thread.get_id() == std::this_thread::get_id();
    ResultVoid const locked = lockTheHerald(*current, logger);
    if (locked.hasError()) return locked;
    // That thread's records are taken off the queue first, so that from here on no other thread delivers
    // any of them: the herald thread may only still be delivering the one it took before. Other records
    // keep their place and order.
    ResultVoid result;
    std::deque<HeraldRecord> own;
    bool inDelivery = false;
    {
        std::unique_lock<std::timed_mutex> guard(lock, std::adopt_lock);
        std::deque<HeraldRecord> others;
        std::deque<HeraldRecord>& queue = current->records;
        while (!queue.empty()) {
            try {
                if (queue.front().threadId == threadId) {
                    own.push_back(std::move(queue.front()));
                } else {
                    others.push_back(std::move(queue.front()));
                }
            } catch (std::bad_alloc const& e) {
                result = ResultVoid(CrvErrorCode::OutOfMemory, e.what());
            }
            queue.pop_front();
        }
        queue.swap(others);
        // Their deliveries are announced here, under the lock, as the herald thread announces the one it
        // takes; each ends with its call below.
        for (HeraldRecord const& record : own) record.announce();
        std::lock_guard<std::mutex> delivery(current->deliveryLock);
        inDelivery = !onHeraldThread && current->deliveringFor == threadId;
    }
    if (inDelivery) {
        // An earlier record of that thread is being delivered: waited for (at most stopWait())
        // before the rest, so that they arrive in their order, one call at a time. The notification may
        // call back into the accessor, whose lock the caller may hold or borrow: passed on to the herald
        // thread meanwhile (the wait is a Loan of it), and taken back (once the call it makes under it has
        // returned) with neither the herald's lock nor deliveryLock held, since that call may need them. A
        // wait that ends without the delivery (its bound, or the herald thread waiting for this thread)
        // leaves the rest to the herald thread, which delivers them right after that call.
        std::chrono::milliseconds const bound = stopWait();
        Wait const waited = awaitDelivery(*current, threadId, hostLock, bound, own);
        if (waited == Wait::GaveUp) {
            processEnd::traceWaitGaveUp("a sampler notification in delivery", bound);
            logger->error("A notification still runs on the samplers herald thread after {} ms; the remaining "
                          "notifications of its sampler are delivered without waiting for it.",
                          bound.count());
        } else if (waited == Wait::Circle) {
            logger->error("A notification on the samplers herald thread waits for this call; the remaining "
                          "notifications of its sampler are delivered after it without waiting for it.");
        }
    }
    // Delivered without the herald's lock, so that a notification may start or drop samplers. For a run
    // that has ended, the last of them is its final report: the plug-in calls that SamplerNotify no more
    // once it has returned (on this thread or, when the wait above ended without the delivery, on the
    // herald thread).
    for (HeraldRecord const& record : own) record.notify(logger);
    return result;
}

SamplerHerald::Wait SamplerHerald::awaitDelivery(Herald& current, uint64_t threadId, RootAccessorLock* hostLock,
                                                 std::chrono::milliseconds bound, std::deque<HeraldRecord>& rest) {
    std::thread::id const heraldThread = current.thread.get_id();
    RootAccessorLock::Loan const loan(hostLock, heraldThread);
    std::unique_lock<std::mutex> delivery(current.deliveryLock);
    Wait const waited = awaitThread(heraldThread, hostLock, delivery, current.deliveryEnded, bound,
                                    [&current, threadId] { return current.deliveringFor != threadId; });
    if (waited != Wait::Ended) {
        current.deliveryGivenUp = true;
        // Only this call took that thread's records off the queue, so none follow the delivery yet.
        if (current.followUps.empty()) {
            current.followUps.swap(rest);
        } else {
            std::move(rest.begin(), rest.end(), std::back_inserter(current.followUps));
            rest.clear();
        }
    }
    return waited;
}

template <class Done>
SamplerHerald::Wait SamplerHerald::awaitThread(std::thread::id waitedFor, RootAccessorLock* hostLock,
                                               std::unique_lock<std::mutex>& guard, std::condition_variable& changed,
                                               std::chrono::milliseconds bound, Done const& done) {
    // The thread waited for may come to wait for this one meanwhile (a notification that settles the
    // logging callback whose call made this stop): the lock knows its waits, looked at in short steps.
    std::thread::id const me = std::this_thread::get_id();
    auto const deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (hostLock != nullptr && hostLock->waitsFor(waitedFor, me)) return Wait::Circle;
        auto const now = std::chrono::steady_clock::now();
        if (now >= deadline) return Wait::GaveUp;
        changed.wait_until(guard, std::min(deadline, now + std::chrono::milliseconds(CIRCLE_LOOK_MS)));
    }
    return Wait::Ended;
}

void SamplerHerald::heraldThreadBridge(Herald* self, std::shared_ptr<spdlog::logger> logger) {
    bool stopped = false;
    while (!stopped) {
        uint32_t bits = 0;
        self->event.waitBits(bits, ::platform::any::CompositeEvent::INFINITE_WAIT);
        if ((bits & STOP_SIGNAL) != 0) break;
        if ((bits & DATA_SIGNAL) == 0) continue;
        logger->trace("The samplers herald thread received event data signal.");
        // One record at a time: each stays queued until its turn, so that a flush of its thread's records
        // (a stopped run) finds every record that has not begun and keeps their order.
        for (;;) {
            if (lockTheHerald(*self, logger).hasError()) {
                stopped = true;
                break;
            }
            HeraldRecord record;
            {
                std::unique_lock<std::timed_mutex> guard(lock, std::adopt_lock);
                if (self->records.empty()) {
                    // A producer sets the data signal while holding the lock, so a record queued after
                    // this always sets it again.
                    self->event.resetBits(DATA_SIGNAL);
                    break;
                }
                logger->trace("The samplers herald thread extracting event data from the queue.");
                // Announced while the record is still queued: a flush that stops waiting for this delivery
                // and delivers the run's final report finds it counted, however late its call begins.
                self->records.front().announce();
                record = std::move(self->records.front());
                self->records.pop_front();
                std::lock_guard<std::mutex> delivery(self->deliveryLock);
                self->deliveringFor = record.threadId;
            }
            logger->trace("The samplers herald thread processing {} notification(s).", 1);
            // A run's final report delivered here is the last call of its SamplerNotify (see the rules in
            // the header): nothing of the run is queued after it. The delivery ends with the call.
            record.notify(logger);
            // The rest of its run, if a flush left it to this thread, follows that call, whatever stop came
            // meanwhile (they were announced when the flush took them); none once the module's end began.
            for (;;) {
                HeraldRecord next;
                {
                    std::lock_guard<std::mutex> delivery(self->deliveryLock);
                    if (self->followUps.empty() || processEnd::begun()) {
                        self->followUps.clear();
                        self->deliveringFor = 0;
                        self->deliveryGivenUp = false;
                        break;
                    }
                    next = std::move(self->followUps.front());
                    self->followUps.pop_front();
                }
                next.notify(logger);
            }
            self->deliveryEnded.notify_all();
        }
    }
    bool orphaned = false;
    {
        std::lock_guard<std::mutex> endGuard(self->endLock);
        orphaned = self->orphaned;
        if (!orphaned) {
            self->ended = true;
            self->endSignal.notify_all();
        }
    }
    logger.reset();
    HeraldThreads& threads = heraldThreads();
    std::lock_guard<std::mutex> threadsGuard(threads.lock);
    // A herald left to end on its own is no longer reachable by anyone else; at the module's end it is
    // left alone, since destroying it references the host's timers.
    if (orphaned && !threads.closing) delete self;
    --threads.running;
    threads.changed.notify_all();
}

}  // namespace crv
