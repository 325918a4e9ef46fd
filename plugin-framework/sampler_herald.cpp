#include "plugin-framework/sampler_herald.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <iterator>
#include <list>
#include <map>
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

using Channel = SamplerHerald::Channel;
using HeraldRecord = SamplerHerald::HeraldRecord;

// The thread that delivers a channel's reports now: the herald thread, with a record it took off the
// queue, or a thread that flushes a run's records. Nobody else delivers a report of the channel meanwhile,
// and the herald thread leaves the channel's queued records where they are.
struct Turn {
    std::thread::id owner;
    // A thread that waits to take the channel over from the herald thread once the report in delivery
    // has returned (awaitDelivery): it delivers what follows on its own thread, with its lock.
    std::thread::id heir;
    // Reports to deliver after the one in delivery, in this order: the rest of a run that a flush took off
    // the queue while another thread delivered the channel's reports, or a run flushed from inside a
    // report of an earlier run. Announced when they were taken off the queue.
    std::list<HeraldRecord> following;
};

// The channels that a thread delivers now. Never destroyed, like the herald threads' count: a thread left
// to end on its own may finish its turn after the module's other static objects are gone. Its lock is
// taken after the herald's `lock`, never before, and nothing is called under it.
struct Channels {
    std::mutex lock;
    std::condition_variable changed;  // a channel was let go of or handed over
    std::map<Channel, Turn> turns;
};

Channels& channels() {
    static auto* const made = new Channels();
    return *made;
}

// The deliveries in progress on a thread, innermost first: a flush made from inside a notification tells
// from them whether its records are of the run whose report is in delivery there.
struct DeliveryFrame {
    Channel channel;
    uint64_t run = 0;  // the queueing thread's number
    DeliveryFrame const* outer = nullptr;
};

thread_local DeliveryFrame const* innermostDelivery = nullptr;

// The run whose report the calling thread delivers innermost for that channel; 0 for none.
uint64_t runInDelivery(Channel const& channel) {
    for (DeliveryFrame const* frame = innermostDelivery; frame != nullptr; frame = frame->outer) {
        if (frame->channel == channel) return frame->run;
    }
    return 0;
}

void deliver(HeraldRecord const& record, std::shared_ptr<spdlog::logger> const& logger) {
    DeliveryFrame const frame{record.channel(), record.threadId, innermostDelivery};
    innermostDelivery = &frame;
    record.notify(logger);  // contains the application's exceptions
    innermostDelivery = frame.outer;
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
        std::lock_guard<std::mutex> turns(channels().lock);
        delivering = ending->delivering;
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
                                      std::shared_ptr<spdlog::logger> const& logger, void const* device) {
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
                HeraldRecord{currentThreadId(), &samplerNotify, lastError, state, data, applicationData, device});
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
                                                             RootAccessorLock* hostLock, void const* device) {
    // Callers hold a reference, so the herald exists and is not replaced while they run.
    Herald* const current = herald;
    if (current == nullptr) return ResultVoid(CrvErrorCode::InvalidOperation, "No references to the herald.");
    std::thread::id const me = std::this_thread::get_id();
    ResultVoid const locked = lockTheHerald(*current, logger);
    if (locked.hasError()) return locked;
    Channel const channel = channelOf(device, threadId);
    // That thread's records are taken off the queue first, so that from here on no other thread delivers
    // any of them: the herald thread may only still be delivering the one it took before. Other records
    // keep their place and order.
    ResultVoid result;
    std::list<HeraldRecord> own;
    // Now (the channel is free, or its report in delivery on this thread is of that run), after the
    // report in delivery (another run's on this thread, or whatever another thread delivers), or once the
    // herald thread has handed the channel over after its report in delivery.
    enum class When { Now, Following, HandedOver } when = When::Now;
    bool took = false;  // this thread delivers the channel's reports until finishTurn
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
        // takes; each ends with its call, here or after the report in delivery.
        for (HeraldRecord const& record : own) record.announce();
        Channels& all = channels();
        std::lock_guard<std::mutex> turns(all.lock);
        auto const turn = all.turns.find(channel);
        if (turn == all.turns.end()) {
            if (!own.empty()) {
                try {
                    all.turns.emplace(channel, Turn{me, std::thread::id(), {}});
                    took = true;
                } catch (std::bad_alloc const& e) {
                    result = ResultVoid(CrvErrorCode::OutOfMemory, e.what());
                }
            }
        } else if (turn->second.owner == me) {
            // From inside a notification of the channel: its own run's rest comes inside this call (a
            // notification that stops its own run receives it there); a later run's waits for the
            // report in delivery here, the last of the run before it.
            if (runInDelivery(channel) != threadId) when = When::Following;
        } else {
            when = When::Following;
            // The herald thread's report in delivery is waited for (once: a wait given up is not made
            // again); one that another thread delivers is not: that thread waits for this one (it lent
            // the lock), and delivers these after its report.
            if (turn->second.owner == current->thread.get_id() && turn->second.heir == std::thread::id() &&
                !current->deliveryGivenUp) {
                turn->second.heir = me;
                when = When::HandedOver;
            }
        }
        if (when != When::Now) turn->second.following.splice(turn->second.following.end(), own);
    }
    if (when == When::HandedOver) {
        // An earlier record of the channel is being delivered: waited for (at most stopWait()) before the
        // rest, so that they arrive in their order, one call at a time. The notification may call back
        // into the accessor, whose lock the caller may hold or borrow: passed on to the herald thread
        // meanwhile (the wait is a Loan of it), and taken back (once the call it makes under it has
        // returned) with neither the herald's lock nor the channels' held, since that call may need them.
        // A wait that ends without the delivery (its bound, or the herald thread waiting for this thread)
        // leaves the rest to the herald thread, which delivers them right after that call.
        std::chrono::milliseconds const bound = stopWait();
        Wait const waited = awaitDelivery(*current, channel, hostLock, bound);
        if (waited == Wait::Ended) {
            took = true;
        } else if (waited == Wait::GaveUp) {
            processEnd::traceWaitGaveUp("a sampler notification in delivery", bound);
            logger->error("A notification still runs on the samplers herald thread after {} ms; the remaining "
                          "notifications of its sampler are delivered without waiting for it.",
                          bound.count());
        } else {
            logger->error("A notification on the samplers herald thread waits for this call; the remaining "
                          "notifications of its sampler are delivered after it without waiting for it.");
        }
    }
    // Delivered without the herald's lock, so that a notification may start or drop samplers. For a run
    // that has ended, the last of them is its final report: the plug-in calls that SamplerNotify no more
    // once it has returned (on this thread or, when they follow a report in delivery, on the thread that
    // delivers that one).
    for (HeraldRecord const& record : own) deliver(record, logger);
    if (took) finishTurn(channel, nullptr, logger);
    return result;
}

SamplerHerald::Wait SamplerHerald::awaitDelivery(Herald& current, Channel const& channel, RootAccessorLock* hostLock,
                                                 std::chrono::milliseconds bound) {
    std::thread::id const heraldThread = current.thread.get_id();
    std::thread::id const me = std::this_thread::get_id();
    Channels& all = channels();
    RootAccessorLock::Loan const loan(hostLock, heraldThread);
    std::unique_lock<std::mutex> guard(all.lock);
    // The herald thread hands the channel over once its report has returned, with the reports that follow.
    auto const handedOver = [&all, &channel, me] {
        auto const turn = all.turns.find(channel);
        return turn == all.turns.end() || turn->second.owner == me;
    };
    Wait waited = awaitThread(heraldThread, hostLock, guard, all.changed, bound, handedOver);
    if (waited != Wait::Ended && handedOver()) waited = Wait::Ended;
    if (waited != Wait::Ended) {
        // Not handed over, so still the herald thread's: it delivers the rest itself.
        all.turns.find(channel)->second.heir = std::thread::id();
        current.deliveryGivenUp = true;
    }
    return waited;
}

void SamplerHerald::finishTurn(Channel const& channel, Herald* self, std::shared_ptr<spdlog::logger> const& logger) {
    Channels& all = channels();
    for (;;) {
        HeraldRecord next;
        {
            std::lock_guard<std::mutex> guard(all.lock);
            auto const turn = all.turns.find(channel);
            bool const handOver = turn != all.turns.end() && turn->second.heir != std::thread::id();
            // The herald thread drops what follows once the plug-in's end has begun.
            bool const done = turn == all.turns.end() || turn->second.following.empty() ||
                              (self != nullptr && processEnd::begun());
            if (handOver || done) {
                if (handOver) {
                    turn->second.owner = turn->second.heir;
                    turn->second.heir = std::thread::id();
                } else if (turn != all.turns.end()) {
                    all.turns.erase(turn);
                }
                if (self != nullptr) {
                    self->delivering = false;
                    self->deliveryGivenUp = false;
                }
                all.changed.notify_all();
                if (handOver) return;
                break;
            }
            next = std::move(turn->second.following.front());
            turn->second.following.pop_front();
        }
        deliver(next, logger);
    }
    // The channel's records that waited in the queue meanwhile are the herald thread's again; the herald
    // thread itself looks at the queue anew (and touches the module's lock no more once it was stopped).
    if (self == nullptr) wakeForQueued();
}

void SamplerHerald::wakeForQueued() {
    std::lock_guard<std::timed_mutex> guard(lock);
    if (herald != nullptr && !herald->records.empty()) {
        herald->event.setBits(DATA_SIGNAL, ::platform::any::CompositeEvent::Wake::One);
    }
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
        // (a stopped run) finds every record that has not begun and keeps their order. A record whose
        // channel another thread delivers waits there for it; the records after it go on.
        for (;;) {
            if (lockTheHerald(*self, logger).hasError()) {
                stopped = true;
                break;
            }
            HeraldRecord record;
            bool took = false;
            {
                std::unique_lock<std::timed_mutex> guard(lock, std::adopt_lock);
                Channels& all = channels();
                std::lock_guard<std::mutex> turns(all.lock);
                auto const free =
                    std::find_if(self->records.begin(), self->records.end(), [&all](HeraldRecord const& r) {
                        return all.turns.find(r.channel()) == all.turns.end();
                    });
                if (free == self->records.end()) {
                    // A producer sets the data signal while holding the lock, and so does a thread that lets
                    // go of a channel (wakeForQueued), so a record that may go after this always sets it
                    // again.
                    self->event.resetBits(DATA_SIGNAL);
                    break;
                }
                try {
                    all.turns.emplace(free->channel(), Turn{std::this_thread::get_id(), std::thread::id(), {}});
                    took = true;
                } catch (std::bad_alloc const&) {
                    // Delivered all the same, as the only one of its channel that this thread knows of.
                }
                // Announced while the record is still queued: a flush that stops waiting for this delivery
                // and leaves the run's final report to follow it finds it counted, however late its call
                // begins.
                free->announce();
                record = std::move(*free);
                self->records.erase(free);
                self->delivering = true;
            }
            logger->trace("The samplers herald thread extracting event data from the queue.");
            logger->trace("The samplers herald thread processing {} notification(s).", 1);
            // A run's final report delivered here is the last call of its SamplerNotify (see the rules in
            // the header): nothing of the run is queued after it. The delivery ends with the call.
            deliver(record, logger);
            // The rest of the channel's reports that were left to follow it (announced when they were
            // taken), whatever stop came meanwhile, or the channel handed over to a flush that waits for
            // it; none once the module's end began.
            if (took) {
                finishTurn(record.channel(), self, logger);
            } else {
                std::lock_guard<std::mutex> turns(channels().lock);
                self->delivering = false;
                self->deliveryGivenUp = false;
            }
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
