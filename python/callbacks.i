// The callback classes. Python classes derive from them and the native side calls them through
// directors, taking the interpreter lock for each call.

%{
#include "common/callbacks.hpp"
#include "common/sampler_notify.hpp"
%}

%feature("director") crv::CrvCallback;
%feature("director") crv::CrvDataTransferCallback;
%feature("director") crv::CrvScanBusCallback;
%feature("director") crv::CrvLoggingCallback;
%feature("director") crv::SamplerNotify;

// A callback parameter takes None: no callback.
%typemap(check) crv::CrvCallback *, crv::CrvDataTransferCallback *, crv::CrvScanBusCallback *,
                crv::CrvLoggingCallback *, crv::SamplerNotify * ""

// A Python method that returns None, or anything else that is not a ResultVoid, where a result is
// expected fails with the type-mismatch error; nothing is read through the missing object.
%typemap(directorout, noblock=1) crv::ResultVoid (void *swig_argp = 0, int swig_res = 0) {
  swig_res = SWIG_ConvertPtr($input, &swig_argp, $&descriptor, 0);
  if (!SWIG_IsOK(swig_res) || !swig_argp) {
    Swig::DirectorTypeMismatchException::raise(PyExc_TypeError, "in output value of type 'crv::ResultVoid'");
  }
  $result = *%reinterpret_cast(swig_argp, crv::ResultVoid *);
}

// The plug-in announces and ends each delivery to the native relay (NotifyRelay) alone: a Python
// notification object implements notify only.
%ignore crv::SamplerNotify::deliveryBegins;
%ignore crv::SamplerNotify::deliver;
// The logging relay alone takes the interpreter lock per batch of records and keeps count of its
// attachments; a Python logging object implements callback only.
%ignore crv::CrvLoggingCallback::batchBegins;
%ignore crv::CrvLoggingCallback::batchEnds;
%ignore crv::CrvLoggingCallback::attached;
%ignore crv::CrvLoggingCallback::detaching;
%ignore crv::CrvLoggingCallback::detached;
%include "common/sampler_notify.hpp"
%include "common/callbacks.hpp"

// Relays: the native objects that the core and the plug-ins receive in place of a director when they
// may call it from threads of their own or keep it after the call. A relay
// - keeps the Python callback object alive while the native side holds it (logging callback, sampler
//   notification) and forgets it when told (unset) or, a sampler run's, after the run's final report:
//   it is never called after that;
// - catches a Python exception raised on a thread that no Python caller waits on, reports it through
//   sys.unraisablehook and carries on (a failed scan or upload report stops that scan or upload);
// - calls nothing once the interpreter has started to shut down: a call that began before waits for the
//   interpreter lock while the shut-down hook waits (a bounded time) for it, so that no native thread waits
//   for the lock once Python ends the threads that take it back;
// - keeps a thread that Python ends all the same (a callback that outlived that wait and took the lock back
//   after the shut-down began) from unwinding into the native caller, whose frames may neither let that
//   unwind pass nor survive it (a lock held, a catch of everything): the thread stays where it is until the
//   process ends, as a callback that never returns would.
// A logging relay frees itself once no sink calls it any more (LoggingRelay); a sampler run's relay once the
// plug-in calls it no more (NotifyRelay). Their state is read and changed only under the interpreter lock,
// but for the counts of what holds a relay, atomics that the plug-ins and the sinks change without it, and
// the logging objects in a call (LoggingObjectCalls), under a lock of their own.
%header %{
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "common/process_end.hpp"

namespace corvane::binding {

// Set by the shut-down hook, under the interpreter lock.
SWIGINTERN std::atomic<bool>& callbacksClosed() {
    static std::atomic<bool> closed{false};
    return closed;
}

// The logging relay's own: set by the shut-down hook once the records still queued have been handed over.
SWIGINTERN std::atomic<bool>& loggingClosed() {
    static std::atomic<bool> closed{false};
    return closed;
}

// The relay calls admitted and not yet returned.
SWIGINTERN std::atomic<int>& relayCallsInFlight() {
    static std::atomic<int> calls{0};
    return calls;
}

// One relay call into Python, admitted unless the callbacks (its flag) are closed. Counted before the
// closed flag is read, and the hook sets the flag before it reads the count (both sequentially
// consistent): a call either sees the flag or is seen by the hook's wait.
class RelayCall {
public:
    explicit RelayCall(std::atomic<bool>& closed = callbacksClosed()) : admitted(true) {
        relayCallsInFlight().fetch_add(1);
        if (closed.load()) {
            relayCallsInFlight().fetch_sub(1);
            admitted = false;
        }
    }
    ~RelayCall() {
        if (admitted) {
            relayCallsInFlight().fetch_sub(1);
        }
    }
    RelayCall(RelayCall const&) = delete;
    RelayCall& operator=(RelayCall const&) = delete;
    explicit operator bool() const { return admitted; }
    // The call holds the interpreter lock: from here on it is the interpreter's thread like any other (the
    // interpreter ends it, the thread stays then, when it asks for the lock after the shut-down began), and
    // the hook does not wait for it, whatever its Python code does (computes, waits, never returns).
    void lockHeld() {
        if (admitted) {
            admitted = false;
            relayCallsInFlight().fetch_sub(1);
        }
    }

private:
    bool admitted;
};

// How long the shut-down hook waits for the relay calls in flight, as the core waits for its calls. Every
// call is in flight only until it holds the interpreter lock (RelayCall::lockHeld), the calls of an upload's
// or a scan's callback on the calling thread too: the hook never waits for what a callback's Python code
// does, only for the short way to the lock, so that its wait adds nothing to the core's wait for the
// upload or scan that the callback holds up.
constexpr std::chrono::milliseconds kRelayDrainWait{2000};

// Without the interpreter lock: waits until no relay call is in flight, for kRelayDrainWait at most.
SWIGINTERN void waitForRelayCalls() {
    auto const deadline = std::chrono::steady_clock::now() + kRelayDrainWait;
    while (relayCallsInFlight().load() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            crv::processEnd::traceWaitGaveUp("the callback calls waiting for the interpreter lock", kRelayDrainWait);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// In the catch (...) of a relay call that the interpreter ended (threadIsEnding): the thread stays here.
[[noreturn]] SWIGINTERN void keepEndedThread() {
    keepThread();
}

// Reports the Python exception pending on this thread (or `text` when none is) as unraisable and clears it;
// answers its text ("<type name>: <str of the exception>").
SWIGINTERN std::string reportCallbackFailure(PyObject* owner, const char* text) {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_RuntimeError, text);
    }
    std::string described = text;
    PyObject* raised = PyErr_GetRaisedException();
    if (raised != nullptr) {
        PyObject* shown = PyObject_Str(raised);
        char const* utf8 = shown != nullptr ? PyUnicode_AsUTF8(shown) : nullptr;
        if (utf8 != nullptr) {
            described = std::string(Py_TYPE(raised)->tp_name) + ": " + utf8;
        }
        Py_XDECREF(shown);
        PyErr_Clear();
        PyErr_SetRaisedException(raised);
    }
    PyErr_WriteUnraisable(owner != nullptr ? owner : Py_None);
    return described;
}

// Holds a Python callback object and its native interface for as long as the native side may call it.
template <typename Interface>
class RelayTarget {
public:
    RelayTarget() = default;
    // A target whose calls are refused once `closedFlag` is set (callbacksClosed by default).
    explicit RelayTarget(std::atomic<bool>& closedFlag) : closed(&closedFlag) {}

    // Under the interpreter lock.
    void hold(Interface* newTarget, PyObject* newOwner) {
        Py_XINCREF(newOwner);
        PyObject* old = owner;
        target = newTarget;
        owner = newOwner;
        Py_XDECREF(old);
    }
    void forget() { hold(nullptr, nullptr); }
    bool held() const { return target != nullptr; }

    // Calls `call(target)` under the interpreter lock unless the target is gone or the interpreter shuts
    // down; a Python failure is reported, cleared and its text left in `failure` (when given). Then, still
    // under the lock and whatever the call's outcome, runs `after()` when the target was called. Returns
    // false when nothing was called or it failed.
    template <typename Call>
    bool invoke(Call&& call) {
        return invoke(std::forward<Call>(call), [] {});
    }
    template <typename Call, typename After>
    bool invoke(Call&& call, After&& after, std::string* failure = nullptr) {
        RelayCall entry(*closed);
        if (!entry) {
            return false;
        }
        if (interpreterEndsThisThread()) {
            return false;
        }
        PyGILState_STATE state;
        try {
            state = ensureLock();
        } catch (...) {
            if (threadIsEnding()) {
                keepEndedThread();
            }
            throw;
        }
        entry.lockHeld();
        bool done = false;
        if (!closed->load() && target != nullptr) {
            // The object stays alive for the call even when another thread forgets it meanwhile.
            Interface* current = target;
            PyObject* keep = owner;
            Py_XINCREF(keep);
            std::string failed;
            try {
                call(current);
                done = !PyErr_Occurred();
                if (!done) {
                    failed = reportCallbackFailure(keep, "callback failed");
                }
            } catch (Swig::DirectorException& e) {
                failed = reportCallbackFailure(keep, e.what());
            } catch (std::exception& e) {
                failed = reportCallbackFailure(keep, e.what());
            } catch (...) {
                // The thread was ended inside the callback: it owns neither the lock nor the object.
                if (threadIsEnding()) {
                    keepEndedThread();
                }
                failed = reportCallbackFailure(keep, "callback failed");
            }
            if (failure != nullptr) {
                *failure = std::move(failed);
            }
            Py_XDECREF(keep);
            after();
        }
        PyGILState_Release(state);
        return done;
    }

private:
    std::atomic<bool>* closed = &callbacksClosed();
    Interface* target = nullptr;
    PyObject* owner = nullptr;
};

// The Python logging objects in a call, each with the thread that calls it and how deep: one object is never
// entered by two threads at once, also when it is set again (for the same module or another one) while a
// call of it still runs, from inside that call or from another thread.
struct LoggingObjectCalls {
    std::mutex lock;
    std::condition_variable changed;
    // By address (the run time orders PyObject pointers through Python's own comparison).
    std::map<void const*, std::pair<std::thread::id, int>> inCall;
};

SWIGINTERN LoggingObjectCalls& loggingObjectCalls() {
    static auto* const calls = new LoggingObjectCalls();
    return *calls;
}

// For one call, with the interpreter lock held: waits (the lock let go meanwhile) until no other thread is
// in a call of the object, or until the attachment of the waiting call is removed (`closing`): a removal
// may be waiting for the call, and the other call may be the removing one (a callback that set itself
// again and then unsets it). A call that was not let in is skipped: its record was queued for an
// attachment that is being removed, which drops what it has queued anyway.
class LoggingObjectEntry {
public:
    LoggingObjectEntry(PyObject* object, std::atomic<bool> const& closing) : key(object) {
        LoggingObjectCalls& calls = loggingObjectCalls();
        std::thread::id const me = std::this_thread::get_id();
        auto const elsewhere = [&] {
            auto const found = calls.inCall.find(key);
            return found != calls.inCall.end() && found->second.first != me;
        };
        std::unique_lock<std::mutex> guard(calls.lock);
        while (elsewhere()) {
            if (closing.load()) {
                return;
            }
            guard.unlock();
            PyThreadState* const saved = PyEval_SaveThread();
            guard.lock();
            calls.changed.wait(guard, [&] { return !elsewhere() || closing.load(); });
            guard.unlock();
            askForLock(
                [saved] {
                    PyEval_RestoreThread(saved);
                    return true;
                },
                false);
            guard.lock();
        }
        auto& slot = calls.inCall[key];
        slot.first = me;
        ++slot.second;
        admitted = true;
    }
    ~LoggingObjectEntry() {
        if (!admitted) {
            return;
        }
        LoggingObjectCalls& calls = loggingObjectCalls();
        std::lock_guard<std::mutex> guard(calls.lock);
        auto const found = calls.inCall.find(key);
        if (found != calls.inCall.end() && --found->second.second == 0) {
            calls.inCall.erase(found);
            calls.changed.notify_all();
        }
    }
    LoggingObjectEntry(LoggingObjectEntry const&) = delete;
    LoggingObjectEntry& operator=(LoggingObjectEntry const&) = delete;
    explicit operator bool() const { return admitted; }

private:
    void const* const key;
    bool admitted = false;
};

// A logging callback as the core and the plug-ins see it: one relay for each setLoggingCallback, holding the
// Python object of that call. It is called on the sinks' delivery threads only, by the attachment it was
// set for, so a record reaches only the object set for its module at the time it was logged. The
// interpreter lock is taken once per batch of records (batchBegins to batchEnds), not per record: while a
// batch runs Python code, the interpreter's switch interval shares the lock with the program's threads,
// and between batches the lock is let go. Its calls stop at the shut-down hook once the records still
// queued have been handed over (loggingClosed).
//
// The relay frees itself (and lets its object go) once nothing holds it: the setLoggingCallback that made
// it (until it returns), each attachment of it (from attached until detached, which the sink calls once no
// call of that attachment follows) and each call in progress. An attachment that the end of the process
// let go keeps it.
class LoggingRelay final : public crv::CrvLoggingCallback {
public:
    // Under the interpreter lock.
    LoggingRelay(crv::CrvLoggingCallback* target, PyObject* owner) : held(loggingClosed()), object(owner) {
        held.hold(target, owner);
    }
    // The call holds the relay too: a callback that removes itself has its attachment's detached inside
    // the call, and the relay goes once the call has returned (the sink touches it no more then).
    void callback(const std::string& message, const std::string& formattedLine, const std::string& loggerName,
                  unsigned int level, uint64_t timeMs, size_t threadId) override {
        holds.fetch_add(1);
        held.invoke([&](crv::CrvLoggingCallback* target) {
            LoggingObjectEntry const entry(object, closing);
            if (entry) {
                target->callback(message, formattedLine, loggerName, level, timeMs, threadId);
            }
        });
        letGo();
    }
    // A batch holds the lock, unless the relay is closed or the interpreter ends; each record's call then
    // takes the lock again at no cost. It is a relay call in flight only until it holds the lock.
    void batchBegins() override {
        Batch& batch = threadsBatch();
        if (batch.held) {
            return;
        }
        RelayCall entry(loggingClosed());
        if (!entry || interpreterEndsThisThread()) {
            return;
        }
        try {
            batch.state = ensureLock();
        } catch (...) {
            if (threadIsEnding()) {
                keepEndedThread();
            }
            throw;
        }
        entry.lockHeld();
        batch.held = true;
    }
    void batchEnds() override {
        Batch& batch = threadsBatch();
        if (!batch.held) {
            return;
        }
        batch.held = false;
        PyGILState_Release(batch.state);
    }
    void attached() override { holds.fetch_add(1); }
    // Under the sink's lock: a call that waits for the object to be free waits no more.
    void detaching() override {
        LoggingObjectCalls& calls = loggingObjectCalls();
        std::lock_guard<std::mutex> guard(calls.lock);
        closing.store(true);
        calls.changed.notify_all();
    }
    void detached() override { letGo(); }
    // Without the interpreter lock: the setLoggingCallback that made the relay has returned.
    void callReturned() { letGo(); }

private:
    // The last hold frees the relay; its object goes with the interpreter lock, unless the interpreter
    // ends this thread (the object is kept then).
    void letGo() {
        if (holds.fetch_sub(1) != 1) {
            return;
        }
        if (interpreterEndsThisThread()) {
            return;
        }
        PyGILState_STATE state = ensureLock();
        held.forget();
        PyGILState_Release(state);
        delete this;
    }

    // Per delivery thread: several sinks may deliver at once. A batch in which the Python callback removed
    // or replaced itself gets no batchEnds; its delivery thread ends right after, and lets go then.
    struct Batch {
        ~Batch() {
            if (held && !interpreterEndsThisThread()) {
                PyGILState_Release(state);
            }
        }
        bool held = false;
        PyGILState_STATE state{};
    };
    static Batch& threadsBatch() {
        thread_local Batch batch;
        return batch;
    }

    RelayTarget<crv::CrvLoggingCallback> held;
    PyObject* const object;            // the key of its calls (held holds the reference)
    std::atomic<bool> closing{false};  // its attachment is being removed
    std::atomic<int> holds{1};         // the setLoggingCallback's, one per attachment and one per call in progress
};

class NotifyRelay;

// The notification relays of the runs whose final report has not been delivered yet; under the
// interpreter lock.
SWIGINTERN std::set<NotifyRelay*>& notifyRelays() {
    static auto* const relays = new std::set<NotifyRelay*>();
    return *relays;
}

// One sampler run's notification object (one start's). Every report of the run comes through it, also
// when the run is stopped, or a new run of the same sampler started, from inside a notification; it
// forgets the object once it has delivered the run's final report (Completed, Failed or Cancelled),
// the last one of a run.
//
// The relay is freed once nothing holds it any more: the start that made it (until it returns), the run
// (until its final report has been delivered, or the start has failed: a failed start has delivered its
// reports when it returns) and each delivery that the plug-in has announced (SamplerNotify::deliveryBegins)
// and not yet ended (at the end of deliver). The plug-in announces a delivery when it takes the report off
// its queue, before the call begins, so a report that the herald thread has taken but not yet called when
// a stop that stopped waiting for it delivers the final report on its own thread still holds the relay; so
// does the call of the final report itself, until it has returned. Whoever lets go of the last hold frees
// the relay, as its last step. A final report that the relay refuses (the interpreter shuts down) keeps the
// run's hold: the relay is then kept rather than freed under a call.
class NotifyRelay final : public crv::SamplerNotify {
public:
    // Under the plug-in's queue lock: only counts.
    void deliveryBegins() override { holds.fetch_add(1); }
    // Ends the delivery after its call, as the last step. Without the interpreter lock: by the time the
    // last hold goes, the run's hold has gone under the lock and took the Python object and the registry
    // entry with it, so freeing the relay runs no Python.
    // A notification that raised is reported as unraisable and then thrown on to the plug-in's herald as a
    // standard exception with the Python exception's text, which the herald logs ("Calling notify {} raises
    // exception ...") before it goes on with the next report.
    void deliver(crv::ResultVoid const& lastError, crv::SamplerState state, std::vector<crv::SampleData> const& data,
                 int64_t applicationData) override {
        std::string const failure = relay(lastError, state, data, applicationData);
        letGo(1);
        if (!failure.empty()) {
            throw std::runtime_error(failure);
        }
    }

    void notify(crv::ResultVoid const& lastError, crv::SamplerState state, std::vector<crv::SampleData> const& data,
                int64_t applicationData) override {
        std::string const failure = relay(lastError, state, data, applicationData);
        if (!failure.empty()) {
            throw std::runtime_error(failure);
        }
    }

    // Under the interpreter lock, once the start has returned: lets go of the start's hold and, when the
    // start failed (nothing is delivered later), of the run's. The relay may be gone when this returns.
    void startReturned(bool failed) {
        letGo(failed && endRun() ? 2 : 1);
    }

    RelayTarget<crv::SamplerNotify> held;

private:
    // Calls the object; answers the text of the Python exception that it raised (empty when none).
    std::string relay(crv::ResultVoid const& lastError, crv::SamplerState state,
                      std::vector<crv::SampleData> const& data, int64_t applicationData) {
        bool const last = state == crv::SamplerState::Completed || state == crv::SamplerState::Failed ||
                          state == crv::SamplerState::Cancelled;
        bool runEnded = false;
        std::string failure;
        held.invoke([&](crv::SamplerNotify* target) { target->notify(lastError, state, data, applicationData); },
                    [&] {
                        if (last) {
                            runEnded = endRun();
                        }
                    },
                    &failure);
        // Nothing of the relay is touched after it has let go.
        if (runEnded) {
            letGo(1);
        }
        return failure;
    }

    // Under the interpreter lock: forgets the object and leaves the registry, once; true the first time,
    // when the caller is to let go of the run's hold.
    bool endRun() {
        if (!running) {
            return false;
        }
        running = false;
        held.forget();
        notifyRelays().erase(this);
        return true;
    }

    void letGo(int count) {
        if (holds.fetch_sub(count) == count) {
            delete this;
        }
    }

    std::atomic<int> holds{2};  // the start's, the run's and one per announced delivery
    bool running = true;        // under the interpreter lock: the run holds the relay
};

// A scan or upload callback for the time of one call. On the calling thread the director is called
// directly, with the interpreter lock taken first; a report from any other thread goes through the relay,
// and a failure there stops the scan or upload. A Python exception raised on the calling thread is that
// report's refusal: the relay takes it off the thread and keeps it, and answers that report as refused; every
// later report of the call answers success without calling Python again, as after a refusal of that report
// alone, so that the native call does what that refusal gets (a Reboot report after a report whose answer
// the bus does not look at still reboots the drive), with no exception pending on the thread (a log line or
// another callback on it meets none). The wrapper raises the kept exception once the native call has come
// back (raiseKept), whatever it answered.
template <typename Interface>
class CallRelayBase : public Interface {
public:
    CallRelayBase() = default;
    CallRelayBase(CallRelayBase const&) = delete;
    CallRelayBase& operator=(CallRelayBase const&) = delete;
    // With the interpreter lock, unless the thread is ending (it owns nothing then, and the exception is left).
    ~CallRelayBase() {
        if (kept() && !endingThread && !interpreterEndsThisThread()) {
            Py_XDECREF(keptType);
            Py_XDECREF(keptValue);
            Py_XDECREF(keptTraceback);
        }
    }

    void attach(Interface* newTarget, PyObject* newOwner) {
        target = newTarget;
        owner = newOwner;
        caller = std::this_thread::get_id();
    }
    Interface* pointer() { return target != nullptr ? static_cast<Interface*>(this) : nullptr; }

    // In the wrapper, with the interpreter lock, after the native call: sets the kept exception as the
    // pending one and answers true, or answers false when the callback raised none.
    bool raiseKept() {
        if (!kept()) return false;
        PyErr_Restore(keptType, keptValue, keptTraceback);
        keptType = keptValue = keptTraceback = nullptr;
        return true;
    }

protected:
    template <typename Call>
    crv::ResultVoid relay(Call&& call) {
        crv::ResultVoid result(crv::CrvErrorCode::OperationAborted, 0, "The callback failed");
        // Once the interpreter shuts down, a scan or upload still running (in a daemon thread) is stopped
        // at its next report instead of waiting for an interpreter that is gone. A report admitted before
        // is in flight for the shut-down hook until it holds the interpreter lock; from then on its thread
        // is the interpreter's like any other, whatever the Python code does (RelayCall::lockHeld), and the
        // upload or scan that it holds up is waited for only by the core's end.
        RelayCall entry;
        if (!entry) {
            return result;
        }
        try {
            if (std::this_thread::get_id() == caller) {
                if (kept()) {
                    return crv::ResultVoid();
                }
                std::string failure;
                {
                    LockBlock const block;
                    entry.lockHeld();
                    try {
                        return call(target);
                    } catch (Swig::DirectorException& e) {
                        failure = e.what();
                    }
                }
                keep(failure);
                return keptRefusal;
            }
            if (interpreterEndsThisThread()) {
                return result;
            }
            PyGILState_STATE state = ensureLock();
            entry.lockHeld();
            try {
                result = call(target);
            } catch (Swig::DirectorException& e) {
                reportCallbackFailure(owner, e.what());
                result = crv::ResultVoid(crv::CrvErrorCode::OperationAborted, 0,
                                         std::string("The callback failed: ") + e.what());
            }
            PyGILState_Release(state);
        } catch (...) {
            if (threadIsEnding()) {
                keepEndedThread();
            }
            throw;
        }
        return result;
    }

    Interface* target = nullptr;
    PyObject* owner = nullptr;
    std::thread::id caller;

private:
    bool kept() const { return keptType != nullptr || keptValue != nullptr || keptTraceback != nullptr; }

    // On the calling thread, without the interpreter lock: takes the exception that the director left
    // pending (the director's own when Python set none) off the thread.
    void keep(std::string const& failure) {
        PyGILState_STATE state = ensureLock();
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, failure.c_str());
        }
        PyErr_Fetch(&keptType, &keptValue, &keptTraceback);
        PyGILState_Release(state);
        keptRefusal = crv::ResultVoid(crv::CrvErrorCode::OperationAborted, 0, "The callback raised: " + failure);
    }

    PyObject* keptType = nullptr;
    PyObject* keptValue = nullptr;
    PyObject* keptTraceback = nullptr;
    crv::ResultVoid keptRefusal;
};

class ScanRelay final : public CallRelayBase<crv::CrvScanBusCallback> {
public:
    crv::ResultVoid callback(crv::BusScanInfo info, const std::vector<crv::DeviceId>& found, int32_t data) override {
        return relay([&](crv::CrvScanBusCallback* t) { return t->callback(info, found, data); });
    }
};

class TransferRelay final : public CallRelayBase<crv::CrvDataTransferCallback> {
public:
    crv::ResultVoid callback(crv::DataTransferInfo info, int32_t data) override {
        return relay([&](crv::CrvDataTransferCallback* t) { return t->callback(info, data); });
    }
};

}  // namespace corvane::binding
%}
