#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/composite_event.hpp"
#include "common/result.hpp"
#include "common/root_accessor_lock.hpp"
#include "common/sampler_notify.hpp"
#include "common/sampler_types.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// The plug-in's sampler notification thread and its queue. Harvester threads never call the application;
// they queue their reports here, and the herald thread calls SamplerNotify::notify for each, in queue
// order, holding no lock. The herald exists while at least one sampler holds a reference: the first
// reference starts the thread, the last release stops it. Every loaded plug-in has its own herald.
//
// Rules for the application's SamplerNotify (a notification may call back into the accessor):
//   - Reports arrive on the herald thread, one at a time and in order; the reports of a run that are still
//     pending when a call joins the run's harvester (the application's stop() of a running sampler, or the
//     first sampler call after the run has ended: getState(), start(), configure(), stop(); a disconnection,
//     removal or reboot; the closing of the bus) have all been delivered when that call returns (but when
//     that call gave up its wait for a report of the run in delivery, below: then they follow that report on
//     the herald thread). The joining thread delivers them, but for those that the herald thread took off the
//     queue first, which it waits for: a stopped run's final report is often among them. Only the joining
//     call has them all when it returns: a later call into the run from a notification finds the harvester
//     joined and returns at once, before the run's final report, which the joining call delivers once the
//     notification that made the later call has returned; a later call from another thread of the application
//     waits for the core lock that the joining call holds, and returns after it. This is so for a
//     notification's getState() (the run's end: Cancelled after a stop, Completed for a run that ended by
//     itself) or stop() (success) of its own sampler while another call delivers its run's reports or waits
//     for it (when that call is a disconnection, removal or reboot, or the closing of the bus, both answer
//     InvalidOperation cszDeviceNotConnected instead), and for a notification of sampler A that stops, reads
//     the state of, disconnects or restarts sampler B while the call that joined B's harvester delivers B's
//     reports, one of which stopped A and waits for A's notification. The joining thread holds the host's
//     core lock, which is recursive, so a notification may call back into the accessor there too; and it
//     holds whatever its caller holds: a notification delivered there that takes a non-recursive lock of the
//     application's, held across that call, waits for good, and the call with it (the bound below covers only
//     a report in delivery on the herald thread; which of the two threads has a report is a race). Meanwhile
//     the herald thread goes on with the other records, those of the device's other runs included. A run
//     started from a report that the joining call delivers or waits for queues no report while that call
//     holds the core lock (its harvester takes that lock to queue one) but its final one, which needs no
//     lock: stopped from that notification, it has its Cancelled delivered before that stop returns; left
//     going, it reports once that call has returned.
//   - A notification on the herald thread that calls into the accessor waits for the core lock like any other
//     caller. When the thread that holds the lock, or borrows it, waits for that very notification (it joins
//     the run's harvester and delivers the run's remaining reports), the lock goes to the herald thread
//     meanwhile (RootAccessorLock::Loan), so the notification's calls go on at once, and on from there to
//     whomever that notification waits for in turn (the delivery thread of a logging callback that it
//     replaced); the stopping thread takes the lock back once the call made under it has returned, so such a
//     call must not wait for anything else that the stopping thread holds. A notification that comes to wait,
//     through the library, for the stopping thread itself (it settles the logging callback whose call made
//     the stop) is not waited for: the lock sees the circle, and the stopping thread, which that settle waits
//     for, takes the lock back at once, whatever loans were made above its own. One that waits for something
//     else (not the core lock) that the stopping thread holds, outside an accessor call, is waited for at
//     most HERALD_STOP_WAIT_MS (logged at error level). In both cases the stopping call then returns without
//     the run's remaining reports, and the herald thread delivers them right after that notification, before
//     anything else (none once the plug-in's end has begun), so the reports of one run enter its
//     SamplerNotify one thread at a time. Not so the reports of two runs: a run started with a SamplerNotify
//     whose previous run's reports a call still delivers (a notification of another sampler that restarts B
//     while the application's stop of B delivers B's reports) and stopped inside that notification has its
//     final report delivered there, on the herald thread, while the stopping thread is inside a report of the
//     previous run: the object is then entered by two threads at once, and gets the new run's Cancelled
//     before the previous run's last reports. A drop of the last sampler waits the same way for the herald
//     thread, with the lock passed on to it, while it delivers a report of another sampler: a drop that gives
//     up leaves it to end on its own. That one notification then completes after the drop, so keep the
//     SamplerNotify alive until it returns; a herald thread left to end on its own starts no further
//     notification but the rest of a run that a stop left to it. The bound does not cover a notification that
//     holds the lent core lock: the stopping thread takes the lock back only once the notification has let go
//     of it, however long that takes, so a notification that waits, inside an accessor call, for something
//     the stopping thread holds makes both wait for good.
//   - A notification may stop or drop samplers, its own included: the sampler object of a call that
//     delivers the notification lives until that call has returned (a start or configuration that found
//     its sampler taken away meanwhile is refused), and the run's remaining reports still arrive.
//   - A run's final report (Completed, Failed or Cancelled) is the last one queued for its SamplerNotify, and
//     the sampler lets go of the object when it joins the run's harvester, before that report is delivered; a
//     start that fails has delivered every report of its run when it returns, or queued none. So once the
//     final report's call has returned the plug-in calls the object no more: the application may free it
//     then, and not before. A stop() or getState() that answers the run ended may be such a later call, which
//     returns before the final report (above): a SamplerNotify must live until its run's final report has
//     been delivered, not merely until a stop() of its sampler has returned; one freed when a notification's
//     stop() of another sampler returned is called after it was freed.
//   - Every delivery is announced to the SamplerNotify (deliveryBegins) by whichever thread takes its record
//     off the queue, under the herald's lock, before the record leaves the queue, and then made through
//     SamplerNotify::deliver (notify, by default), which ends it. The reports that a flush leaves to the
//     herald thread are announced when the flush takes them, and delivered by that thread after the one it
//     has taken, however late that one's call begins. The plug-in touches the object no more once deliver
//     has returned. A record discarded with its herald is never announced.
class SamplerHerald {
public:
    // How long dropping the last reference waits for the herald thread before leaving it to end alone.
    static constexpr uint32_t HERALD_STOP_WAIT_MS = 2000;
    // Once the process's end has begun, the herald's waits that meet a notification in progress (a flush's,
    // a stop's of a herald thread inside one, the module's end) last together at most this long from that
    // moment: a notification that runs on at the end holds up the exit that long, not a wait's time for
    // each wait that meets it.
    static constexpr uint32_t HERALD_END_WAIT_MS = 100;
    // How often a wait for the herald thread looks whether that thread has come to wait for the waiter.
    static constexpr uint32_t CIRCLE_LOOK_MS = 10;
    static constexpr uint32_t STOP_SIGNAL = 1;
    static constexpr uint32_t DATA_SIGNAL = 2;

    // One queued notification; the data are a deep copy.
    struct HeraldRecord {
        uint64_t threadId = 0;
        SamplerNotify* samplerNotify = nullptr;
        ResultVoid lastError;
        SamplerState state = SamplerState::Unconfigured;
        std::vector<SampleData> data;
        int64_t applicationData = 0;

        // Announces its delivery to the application (SamplerNotify::deliveryBegins); under the herald's
        // lock, as the record is taken off the queue.
        void announce() const;
        // Calls the application (SamplerNotify::deliver), which ends the delivery that announce began; the
        // application's exceptions are logged and contained.
        void notify(std::shared_ptr<spdlog::logger> const& logger) const;
    };

    struct Herald {
        ::platform::any::CompositeEvent event;
        std::thread thread;
        std::deque<HeraldRecord> records;

        // The record the herald thread is delivering now (its queueing thread's number, 0 for none): it
        // takes one record at a time off the queue, so a flush of one thread's records finds all but this
        // one still queued and waits for it first (deliveryLock is taken after `lock`, never before).
        std::mutex deliveryLock;
        std::condition_variable deliveryEnded;
        uint64_t deliveringFor = 0;
        bool deliveryGivenUp = false;  // a flush stopped waiting for the record in delivery
        // The rest of that record's run, which such a flush left to the herald thread: delivered right
        // after that record, before the delivery counts as ended.
        std::deque<HeraldRecord> followUps;

        // The end of the thread, for the bounded wait of the last release.
        std::mutex endLock;
        std::condition_variable endSignal;
        bool ended = false;
        bool orphaned = false;  // the thread owns the herald and destroys it when it ends
    };

    static ResultVoid addReference(std::shared_ptr<spdlog::logger> const& logger);
    // The last release stops the herald thread and waits for it (at most HERALD_STOP_WAIT_MS); hostLock,
    // if the caller holds or borrows it, is passed on to that thread meanwhile, as a flush does.
    static ResultVoid release(std::shared_ptr<spdlog::logger> const& logger, RootAccessorLock* hostLock = nullptr);
    static ResultVoid queueNotify(SamplerNotify& samplerNotify, ResultVoid const& lastError, SamplerState state,
                                  std::vector<SampleData> const& data, int64_t applicationData,
                                  std::shared_ptr<spdlog::logger> const& logger);
    // Delivers, on the calling thread, every queued record that the calling thread queued.
    static ResultVoid flushPendingNotificationsForCurrentThread(std::shared_ptr<spdlog::logger> const& logger);
    // Delivers, on the calling thread, every queued record that the thread numbered threadId queued (a
    // harvester that has ended); other records keep their place and order. A record of that thread that
    // the herald thread is delivering at that moment is waited for first (at most HERALD_STOP_WAIT_MS;
    // not when called from inside that very notification), so the records arrive in their order, one
    // call at a time, and all of them have arrived when this returns. When the caller holds or borrows
    // hostLock, the herald thread may take it during that wait (the lock is passed on to it), so that the
    // notification may call back into the accessor; the caller takes it back once the herald thread has
    // let go of it, a wait with no bound. A wait that gives up, or finds the herald thread waiting for the
    // caller, leaves the rest to the herald thread, which delivers them right after that record.
    static ResultVoid flushPendingNotificationsForThread(uint64_t threadId,
                                                         std::shared_ptr<spdlog::logger> const& logger,
                                                         RootAccessorLock* hostLock = nullptr);
    static ResultVoid lockTheHerald(std::shared_ptr<spdlog::logger> const& logger);
    // For tests: the herald threads still running, those left to end on their own included.
    static uint32_t runningThreads();
    static ResultVoid checkReferencesLocked(std::shared_ptr<spdlog::logger> const& logger);
    static void heraldThreadBridge(Herald* self, std::shared_ptr<spdlog::logger> logger);
    // A number of the calling thread, unique for the life of the process (never reused).
    static uint64_t currentThreadId();

    // For tests: the references held now.
    static uint64_t referenceCount();
    // For tests: the records waiting in the queue (none without a herald).
    static size_t queuedRecords();

private:
    // The module's end (the exit; a plug-in stays loaded until then): stops a herald still referenced and
    // gives the herald threads still running a bounded time to end.
    struct ModuleEnd {
        ~ModuleEnd();
    };
    static ModuleEnd moduleEnd;
    // Stops the herald's thread, which nobody reaches any more: waits for it (bounded, hostLock passed on
    // to it) and destroys the herald, or leaves the thread to end on its own and destroy it. Logs nothing.
    enum class Stop { None, Ended, EndsAfterItsNotification, LeftRunning };
    static Stop stopHerald(Herald* ending, RootAccessorLock* hostLock);
    // How a wait for the herald thread ended: `done`, its bound, or that thread waiting for this one
    // (through hostLock's loans) so that the wait would never end.
    enum class Wait { Ended, GaveUp, Circle };
    template <class Done>
    static Wait awaitThread(std::thread::id waitedFor, RootAccessorLock* hostLock, std::unique_lock<std::mutex>& guard,
                            std::condition_variable& changed, std::chrono::milliseconds bound, Done const& done);
    // The flush's wait for the delivery of a record of thread threadId (at most `bound`), with hostLock
    // passed on; if it ends without that delivery, `rest` is handed to the herald thread, to follow it.
    static Wait awaitDelivery(Herald& current, uint64_t threadId, RootAccessorLock* hostLock,
                              std::chrono::milliseconds bound, std::deque<HeraldRecord>& rest);
    // addReference with the herald's lock held; logs nothing. `started`: the herald thread was started.
    static ResultVoid addReferenceLocked(bool& started, std::shared_ptr<spdlog::logger> const& logger);

    static ResultVoid lockTheHerald(Herald& self, std::shared_ptr<spdlog::logger> const& logger);
    // The bound of a wait for a herald thread or a notification: HERALD_STOP_WAIT_MS; once the process's
    // end has begun, what is left of HERALD_END_WAIT_MS for a wait that may meet a notification in
    // progress (`forNotification`; a herald thread that delivers none ends at once).
    static std::chrono::milliseconds stopWait(bool forNotification = true);

    // Owned here while references are held; one whose thread is left to end on its own is handed to it.
    static Herald* herald;
    static std::timed_mutex lock;
    static uint64_t references;
};

}  // namespace crv
