/*
 * Replaces the host services the EtherCAT master runs on, microsecond timers and raw Ethernet,
 * with fakes on a virtual clock. CvGetClassObject hands out a Binder over one of two tables, and
 * callers fetch function pointers from it by name. A written frame is logged and passed to the
 * responder, which can queue an answer with deliver() for a later read. Time moves only with
 * sleeps, writes, reads that find nothing and advance(). The state lives in a single FakeHost
 * behind a recursive mutex; reset() publishes the factory's address and restores the defaults.
 */
#include "ethercat/tests/support/fake_host.hpp"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>

#include "common/cvcom.hpp"
#include "common/usec_timers.hpp"

// Declared ahead of its definition at the end because reset() takes its address.
extern "C" __attribute__((visibility("default"))) int32_t CvGetClassObject(IUnknown*& object, const IID& iid,
                                                                          const std::shared_ptr<spdlog::logger>&);

namespace ecat_test {

namespace {

FakeHost& host() { return FakeHost::instance(); }

// Widened before the multiplication: 5000 seconds are 5,000,000,000 us, more than 32 bits hold.
uint64_t pointUsec(const USEC_TIME_POINT* p) { return static_cast<uint64_t>(p->seconds) * 1000000u + p->microseconds; }
void setPoint(USEC_TIME_POINT* p, uint64_t usec) {
    p->seconds = static_cast<uint32_t>(usec / 1000000u);
    p->microseconds = static_cast<uint32_t>(usec % 1000000u);
}

uint64_t castTimePointToUsec(const USEC_TIME_POINT* p) { return pointUsec(p); }
// A timer is nothing but its deadline in virtual time, so there is nothing to stop or release.
int32_t startUsecTimer(USEC_TIME_POINT* p, uint32_t us) {
    setPoint(p, host().now() + us);
    return S_OK;
}
// Expired from the deadline itself onwards. S_FALSE is a success code too, so callers have to
// compare with S_OK.
int32_t isUsecTimerExpired(const USEC_TIME_POINT* p) { return host().now() >= pointUsec(p) ? S_OK : S_FALSE; }
int32_t getRelativeTimePoint(USEC_TIME_POINT* p) {
    setPoint(p, host().now());
    return S_OK;
}
uint64_t getRelativeTimeAsUsec() { return host().now(); }
// Gives 0 instead of wrapping round when the second point lies before the first; the third
// argument may be null.
uint64_t evalElapsedTimeUsec(const USEC_TIME_POINT* a, const USEC_TIME_POINT* b, USEC_TIME_POINT* d) {
    const uint64_t x = pointUsec(a), y = pointUsec(b);
    const uint64_t e = y > x ? y - x : 0;
    if (d != nullptr) setPoint(d, e);
    return e;
}
// No real time passes. The hook is copied under the lock and called without it, so it may use the
// host freely or replace itself, and it sees the clock as it was before the pause.
int32_t sleepUsec(uint32_t us) {
    std::function<void(uint32_t)> hook;
    {
        std::lock_guard<std::recursive_mutex> lock(host().mutex);
        if (host().recording) host().sleepLog.push_back(us);
        hook = host().sleepHook;
    }
    if (hook) hook(us);
    host().advance(us);
    return S_OK;
}
int32_t posixUSleep(uint32_t us) { return sleepUsec(us); }
// Rounds down to whole microseconds: 1500 ns sleep for 1 us, and anything below 1000 ns for 0,
// though the call is still logged.
int32_t posixNanoSleep(int64_t ns) { return sleepUsec(static_cast<uint32_t>(ns / 1000)); }

struct Row {
    const char* name;
    CV_PROC function;
};

// Name and pointer come from the same token and cannot drift apart. The cast drops the signature,
// so a caller has to cast back to the exact type before calling.
#define ROW(fn) {#fn, reinterpret_cast<CV_PROC>(&fn)}
// The name waitUsec is served by sleepUsec, so such waits are logged and reach the hook as well.
const Row timerRows[] = {ROW(castTimePointToUsec), ROW(startUsecTimer),      ROW(isUsecTimerExpired),
                         ROW(getRelativeTimePoint), ROW(getRelativeTimeAsUsec), ROW(evalElapsedTimeUsec),
                         ROW(sleepUsec),            ROW(posixUSleep),           ROW(posixNanoSleep),
                         {"waitUsec", reinterpret_cast<CV_PROC>(&sleepUsec)}};
#undef ROW
const Row ethernetRows[] = {
    {"ethernetGetLastErrorDesc", reinterpret_cast<CV_PROC>(&FakeHost::lastErrorDesc)},
    {"ethernetConnect", reinterpret_cast<CV_PROC>(&FakeHost::connect)},
    {"ethernetDisconnect", reinterpret_cast<CV_PROC>(&FakeHost::disconnect)},
    {"ethernetRead", reinterpret_cast<CV_PROC>(&FakeHost::read)},
    {"ethernetWrite", reinterpret_cast<CV_PROC>(&FakeHost::write)},
};

// A reference-counted table of functions that deletes itself with its last reference. Live binders
// are counted in the host, separately for timers and Ethernet, so tests can see whether the master
// gave them back.
class Binder : public IFunctionBinder {
public:
    Binder(const Row* rows, size_t count, const IID& iid, bool ethernet)
        : rows_(rows), count_(count), iid_(iid), ethernet_(ethernet) {
        std::lock_guard<std::recursive_mutex> lock(host().mutex);
        ++(ethernet_ ? host().references : host().timerReferences);
    }
    int32_t QueryInterface(const IID& iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // One object answers for all three identifiers; any other leaves the caller with a null
        // pointer.
        if (!IsSameGUID(&iid, &IID_IUnknown) && !IsSameGUID(&iid, &IID_IFunctionBinder) && !IsSameGUID(&iid, &iid_))
            return E_NOINTERFACE;
        AddRef();
        *object = static_cast<IFunctionBinder*>(this);
        return S_OK;
    }
    uint32_t AddRef() override { return __atomic_add_fetch(&count, 1, __ATOMIC_SEQ_CST); }
    // The host's count goes down under the lock, which is released before the object is deleted;
    // the result is kept in a local because the members are gone by then.
    uint32_t Release() override {
        const uint32_t left = __atomic_sub_fetch(&count, 1, __ATOMIC_SEQ_CST);
        if (left == 0) {
            {
                std::lock_guard<std::recursive_mutex> lock(host().mutex);
                --(ethernet_ ? host().references : host().timerReferences);
            }
            delete this;
        }
        return left;
    }
    // An unknown name gives E_NOTIMPL and a null function.
    int32_t GetFunction(CV_PROC* function, const char* name) override {
        if (function == nullptr || name == nullptr) return E_POINTER;
        *function = nullptr;
        for (size_t i = 0; i < count_; ++i) {
            if (std::strcmp(rows_[i].name, name) == 0) {
                *function = rows_[i].function;
                return S_OK;
            }
        }
        return E_NOTIMPL;
    }

private:
    // Private, so that only Release() can end the object's life.
    virtual ~Binder() = default;
    const Row* rows_;
    size_t count_;
    // A reference, not a copy: the identifier passed in must outlive the binder.
    const IID& iid_;
    bool ethernet_;
    // The first reference belongs to whoever receives the new object.
    uint32_t count = 1;
};

}  // namespace

// Never deleted, so it stays usable for threads and destructors that run while the process ends.
FakeHost& FakeHost::instance() {
    static FakeHost* only = new FakeHost();
    return *only;
}

// The clock, the open connections and the reference counts carry over, so tests should measure
// differences in time and not absolute values.
void FakeHost::reset() {
    char text[32];
    // The address is written as 16 hexadecimal digits into an environment variable named after the
    // factory, for the code that looks it up there.
    std::snprintf(text, sizeof text, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&CvGetClassObject)));
    ::setenv("CvGetClassObject", text, 1);
    std::lock_guard<std::recursive_mutex> lock(mutex);
    sleepLog.clear();
    sleepHook = nullptr;
    responder = nullptr;
    sentLog.clear();
    recording = true;
    // Connections stay open and lose only their waiting frames, so handles held by a caller remain
    // valid.
    for (Connection* c : connections) c->queue.clear();
    refused.clear();
    writeFailures = 0;
    idleReadAdvance = 5;
    writeAdvance = 10;
    filterSeen = nullptr;
    etherTypeSeen = 0;
}

uint64_t FakeHost::now() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return clock;
}
void FakeHost::advance(uint64_t usec) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    clock += usec;
}
std::vector<uint32_t> FakeHost::sleeps() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return sleepLog;
}
void FakeHost::setSleepHook(std::function<void(uint32_t)> hook) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    sleepHook = std::move(hook);
}
void FakeHost::setWriteAdvance(uint32_t usec) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    writeAdvance = usec;
}
void FakeHost::setIdleReadAdvance(uint32_t usec) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    idleReadAdvance = usec;
}
void FakeHost::setResponder(Responder r) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    responder = std::move(r);
}
// Each connection open on the interface gets its own copy; with none open the frame is lost.
void FakeHost::deliver(const std::string& interfaceName, const Frame& frame) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    for (Connection* c : connections)
        if (c->interfaceName == interfaceName) c->queue.push_back(frame);
}
std::vector<SentFrame> FakeHost::sent() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return sentLog;
}
void FakeHost::clearSent() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    sentLog.clear();
}
void FakeHost::setRecording(bool on) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    recording = on;
}
// Refusals add up until reset(), and the first entry for a name decides.
void FakeHost::refuseInterface(const std::string& interfaceName, int error) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    refused.emplace_back(interfaceName, error);
}
// The count replaces an earlier one and goes down with each refused write.
void FakeHost::failWrites(int count) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    writeFailures = count;
}
int FakeHost::openConnections() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return static_cast<int>(connections.size());
}
ETHERNET_READ_FILTER FakeHost::lastFilter() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return filterSeen;
}
uint16_t FakeHost::lastEtherType() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return etherTypeSeen;
}
int64_t FakeHost::lastReadTimeoutUsec() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return readTimeoutSeen;
}
int FakeHost::timerBindings() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return timerReferences;
}
int FakeHost::ethernetReferences() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return references;
}

int32_t FakeHost::connect(void** handle, const ETHERNET_CONNECT_INFO* info) {
    FakeHost& h = host();
    std::lock_guard<std::recursive_mutex> lock(h.mutex);
    // The size field must match the structure exactly, so a caller built with another layout is
    // turned away.
    if (handle == nullptr || info == nullptr || info->size != sizeof(ETHERNET_CONNECT_INFO)) return E_INVALIDARG;
    h.filterSeen = info->filter;
    h.etherTypeSeen = info->etherType;
    // A missing time-out is recorded as -1, to tell it from a time-out of 0.
    h.readTimeoutSeen = info->readTimeout == nullptr
                            ? -1
                            : info->readTimeout->seconds * 1000000 + info->readTimeout->microseconds;
    for (const auto& [name, error] : h.refused) {
        if (name == info->adapterName) {
            h.lastError = std::string("cannot open ") + name + ": " + std::strerror(error);
            errno = 0;   // the service answers a status; errno is not part of its contract
            // Both permission errors become E_ACCESSDENIED; the others go through the common
            // mapping.
            return error == EPERM || error == EACCES ? E_ACCESSDENIED : cvStatusFromErrno(error);
        }
    }
    // Owned by the list from here on; the caller's handle is the bare pointer, valid until
    // disconnect().
    auto* c = new Connection();
    c->interfaceName = info->adapterName;
    c->filter = info->filter;
    c->filterContext = info->filterContext;
    h.connections.push_back(c);
    *handle = c;
    return S_OK;
}

int32_t FakeHost::disconnect(void* handle) {
    FakeHost& h = host();
    std::lock_guard<std::recursive_mutex> lock(h.mutex);
    // The handle is looked up before it is used, so an unknown or already closed one gives an
    // error and is not dereferenced.
    auto it = std::find(h.connections.begin(), h.connections.end(), static_cast<Connection*>(handle));
    if (it == h.connections.end()) return E_INVALIDARG;
    delete *it;
    h.connections.erase(it);
    return S_OK;
}

int32_t FakeHost::read(void* handle, void* buffer, size_t size, int32_t* received) {
    FakeHost& h = host();
    std::lock_guard<std::recursive_mutex> lock(h.mutex);
    auto* c = static_cast<Connection*>(handle);
    if (std::find(h.connections.begin(), h.connections.end(), c) == h.connections.end()) return E_INVALIDARG;
    *received = 0;
    // The filter may shorten a frame or set its length to 0 to reject it; a rejected frame is
    // dropped and the next one tried within the same call.
    while (!c->queue.empty()) {
        Frame frame = std::move(c->queue.front());
        c->queue.pop_front();
        uint32_t length = static_cast<uint32_t>(frame.size());
        if (c->filter != nullptr) c->filter(c->filterContext, frame.data(), &length);
        if (length == 0) continue;
        // A frame longer than the caller's buffer is cut to fit.
        length = std::min<uint32_t>(length, static_cast<uint32_t>(size));
        std::memcpy(buffer, frame.data(), length);
        *received = static_cast<int32_t>(length);
        return S_OK;
    }
    // Never blocks: an empty queue is reported as success with 0 bytes received. The small step in
    // time lets a loop that only polls reach its time-out.
    h.clock += h.idleReadAdvance;
    return S_OK;
}

int32_t FakeHost::write(void* handle, const void* frame, size_t length, int32_t* sent) {
    FakeHost& h = host();
    Responder responder;
    std::string name;
    Frame copy(static_cast<const uint8_t*>(frame), static_cast<const uint8_t*>(frame) + length);
    {
        std::lock_guard<std::recursive_mutex> lock(h.mutex);
        auto* c = static_cast<Connection*>(handle);
        if (std::find(h.connections.begin(), h.connections.end(), c) == h.connections.end()) return E_INVALIDARG;
        // A refused write takes no virtual time, is not logged and does not reach the responder.
        if (h.writeFailures > 0) {
            --h.writeFailures;
            h.lastError = "write refused";
            return -EIO;
        }
        name = c->interfaceName;
        h.clock += h.writeAdvance;
        if (h.recording) h.sentLog.push_back({name, copy});
        responder = h.responder;
        if (sent != nullptr) *sent = static_cast<int32_t>(length);
    }
    // Called without the lock and on a copy, so the responder may deliver frames, move the clock
    // or install a successor. It runs before write() returns, so an answer it delivers is already
    // queued for the next read.
    if (responder) responder(name, copy);
    return S_OK;
}

int32_t FakeHost::lastErrorDesc(void*, char* buffer, size_t size, size_t* needed) {
    FakeHost& h = host();
    std::lock_guard<std::recursive_mutex> lock(h.mutex);
    // Reported even when the buffer is missing or too small, so a caller can ask for the size
    // first. "write refused" has 13 characters and needs 14 bytes; a size of 13 is refused.
    if (needed != nullptr) *needed = h.lastError.size() + 1;
    if (buffer == nullptr || size <= h.lastError.size()) return E_INVALIDARG;
    std::memcpy(buffer, h.lastError.c_str(), h.lastError.size() + 1);
    return S_OK;
}

}  // namespace ecat_test

extern "C" __attribute__((visibility("default"))) int32_t CvGetClassObject(IUnknown*& object, const IID& iid,
                                                                          const std::shared_ptr<spdlog::logger>&) {
    using namespace ecat_test;
    object = nullptr;
    if (IsSameGUID(&iid, &IID_IPosixMicrosecondTimers)) {
        // The binder starts with one reference, which passes to the caller; it must be given back
        // with Release().
        object = new Binder(timerRows, sizeof timerRows / sizeof timerRows[0], IID_IPosixMicrosecondTimers, false);
        return S_OK;
    }
    if (IsSameGUID(&iid, &IID_IEthernetSocket)) {
        object = new Binder(ethernetRows, sizeof ethernetRows / sizeof ethernetRows[0], IID_IEthernetSocket, true);
        return S_OK;
    }
    return E_NOINTERFACE;
}
