/*
 * Carries Ethernet frames between code under test and a simulator process, through a table of C
 * functions and a reference-counted socket object. A write sends the frame over the link to the
 * simulator and queues the answers with the connections of the adapter at whose port they come
 * back; a read takes them from its connection's queue. An adapter name must belong to a running
 * SimulatedSegment or be listed in the environment before a connect can succeed. Adapters, handles
 * and links sit in process-wide tables under one lock. Where that lock and a connection's mutex
 * are both needed, the table lock is taken first.
 */
#include "tests/ethercat/ethercat_frame_hook.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "common/ethernet_socket.hpp"

extern char** environ;

namespace crv::test::ecatsim {
namespace {

// How long one exchange with the simulator may take before the hook gives up on it.
constexpr int kExchangeTimeoutMs = 10000;
// Bounds the whole wait for the simulator's "ready" line, not a single poll.
constexpr int kStartTimeoutMs = 60000;
// Room for one complete answer. A longer record would be cut off by recv, and the length checks in
// exchange would then give up the link.
constexpr size_t kMaxMessage = 65536;

// A variable that is set but empty counts as unset and gives the fallback.
std::string envOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

using PortFrame = std::pair<int, Frame>;

// The lock of one link. It is handed straight to the thread waiting longest when it is let go (a mutex
// with priority inheritance does that): a thread that sends again at once, at real-time priority, cannot
// keep the others' frames off the line for good, as frames from several threads take turns on a cable.
class TurnLock {
public:
    TurnLock() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~TurnLock() { pthread_mutex_destroy(&mutex_); }
    TurnLock(const TurnLock&) = delete;
    TurnLock& operator=(const TurnLock&) = delete;
    // The lower-case names lock and unlock are what std::lock_guard calls.
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

// The link to one simulator: a seqpacket socket, one exchange at a time. A request is the master's port
// (0 primary, 1 secondary) and the frame; the answer a count and per frame its port, length and bytes.
class Link {
public:
    // Takes ownership of the descriptor: it is closed by the destructor, or earlier by fail().
    explicit Link(int fd) : fd_(fd) {}
    // The adapter names of the master's two ports on this segment (empty: not reachable that way).
    std::string names[2];
    ~Link() {
        if (fd_ >= 0) ::close(fd_);
    }

    // False when the simulator is gone or does not answer in time.
    bool exchange(int port, const uint8_t* frame, size_t length, std::vector<PortFrame>& answers) {
        answers.clear();
        // Held from the send until the answer is parsed. Answers carry no request number, so a
        // second thread sending in between could receive the wrong one.
        std::lock_guard<TurnLock> lock(mutex_);
        if (fd_ < 0) return false;
        request_.assign(1, static_cast<uint8_t>(port));
        request_.insert(request_.end(), frame, frame + length);
        ssize_t sent;
        do {
            // MSG_NOSIGNAL turns a vanished simulator into an error return; without it SIGPIPE
            // would end the test process.
            sent = ::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent != static_cast<ssize_t>(request_.size())) return fail();
        pollfd entry{fd_, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&entry, 1, kExchangeTimeoutMs);
        } while (ready < 0 && errno == EINTR);
        // A time-out closes the link for good. If it stayed open, a late answer would be taken as
        // the reply to the next request.
        if (ready <= 0) return fail();
        std::vector<uint8_t> message(kMaxMessage);
        // A seqpacket socket keeps record boundaries, so one recv yields one whole answer and no
        // loop is needed.
        const ssize_t got = ::recv(fd_, message.data(), message.size(), 0);
        if (got < 2) return fail();
        const size_t count = message[0] | (message[1] << 8);
        size_t pos = 2;
        for (size_t i = 0; i < count; ++i) {
            if (pos + 3 > static_cast<size_t>(got)) return fail();
            // The mask keeps the port at 0 or 1, because hookWrite uses it as an index into names.
            const int answerPort = message[pos] & 1;
            const size_t n = message[pos + 1] | (message[pos + 2] << 8);
            pos += 3;
            if (pos + n > static_cast<size_t>(got)) return fail();
            answers.emplace_back(answerPort, Frame(message.begin() + static_cast<ptrdiff_t>(pos),
                                                   message.begin() + static_cast<ptrdiff_t>(pos + n)));
            pos += n;
        }
        return true;
    }

private:
    // Must be called with mutex_ held. Setting fd_ to -1 makes later exchanges fail at once and
    // keeps the destructor from closing the descriptor a second time.
    bool fail() {
        ::close(fd_);
        fd_ = -1;
        return false;
    }

    TurnLock mutex_;
    int fd_;
    std::vector<uint8_t> request_;
};

struct Connection;

// What the hook knows of one adapter name.
struct Adapter {
    // Null once the segment behind the name has been destroyed; the entry itself stays in the
    // table.
    std::shared_ptr<Link> link;
    int port = 0;
    // Plain pointers, kept valid by liveConnections(). hookDisconnect removes them here before it
    // drops the owning entry.
    std::unordered_set<Connection*> connections;
    // Counts frames accepted by hookWrite, including those whose exchange then fails.
    uint64_t written = 0;
};

// One connection made through the service: its filter, time-out and the frames waiting for its reads.
struct Connection {
    std::string adapter;
    ETHERNET_READ_FILTER filter = nullptr;
    void* filterContext = nullptr;
    // With 0 a read returns at once when no frame is queued.
    int64_t readTimeoutUsec = 0;
    // Guards frames and lastError. The fields above it are set before the handle is published and
    // not changed afterwards, so they are read without it.
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Frame> frames;
    std::string lastError;
};

std::mutex& tableLock() {
    // Allocated and never deleted, like the tables below, so that objects destroyed during program
    // exit can still use it.
    static auto* lock = new std::mutex();
    return *lock;
}
// Callers hold tableLock(). Inserting into a std::map leaves references to other entries valid.
std::map<std::string, Adapter>& adapters() {
    static auto* table = new std::map<std::string, Adapter>();
    return *table;
}
// Handed-out handles; a handle that is not here (never made or already closed) answers E_HANDLE, and a
// call in progress keeps its connection alive through a disconnect on another thread.
std::map<Connection*, std::shared_ptr<Connection>>& liveConnections() {
    static auto* table = new std::map<Connection*, std::shared_ptr<Connection>>();
    return *table;
}
// Holds errors that have no connection to belong to: a failed adapter lookup, or a disconnect with
// an unknown handle. It is read back by passing a null handle on the same thread.
thread_local std::string threadError;

// Links to simulators named by path in CORVANE_ECATSIM_HOOK, shared by the adapters of both ports.
std::map<std::string, std::weak_ptr<Link>>& linksByPath() {
    // Weak pointers, so this table does not keep a link open; the adapters that use it do.
    static auto* table = new std::map<std::string, std::weak_ptr<Link>>();
    return *table;
}

// An adapter named in CORVANE_ECATSIM_HOOK ("name=PATH" for a primary port, "name@1=PATH" for the
// secondary port of the same segment), connected on first use. Called with the table lock held.
bool adapterFromEnvironment(const std::string& name) {
    const std::string list = envOr("CORVANE_ECATSIM_HOOK", "");
    size_t start = 0;
    while (start < list.size()) {
        // With the list "eth0=/a,eth1@1=/a" the first item ends at 7 and the next starts at 8. The
        // second one has the key "eth1@1", which becomes the name eth1 at port 1.
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(start, end - start);
        start = end + 1;
        const size_t eq = item.find('=');
        // Items without "=" are skipped, which also covers empty ones from doubled commas.
        if (eq == std::string::npos) continue;
        std::string key = item.substr(0, eq);
        int port = 0;
        // The size test leaves a bare "@1" as an ordinary name instead of cutting it to nothing.
        if (key.size() > 2 && key.compare(key.size() - 2, 2, "@1") == 0) {
            port = 1;
            key.resize(key.size() - 2);
        }
        if (key != name) continue;
        const std::string path = item.substr(eq + 1);
        // Two names with the same path must share one Link, so that the simulator sees both ports
        // over a single connection and its answers can be routed to either name.
        std::shared_ptr<Link> link = linksByPath()[path].lock();
        if (!link) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The path needs room for its terminating zero as well, so a length equal to the field
            // is already too long.
            if (path.size() >= sizeof address.sun_path) return false;
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (fd < 0) return false;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                return false;
            }
            link = std::make_shared<Link>(fd);
            linksByPath()[path] = link;
        }
        // Makes answers at this port deliverable. Until a name has been connected this way,
        // hookWrite drops the frames that come back at its port.
        link->names[port] = name;
        // An existing entry is reused, which keeps its connections and its count of written
        // frames.
        Adapter& adapter = adapters()[name];
        adapter.link = link;
        adapter.port = port;
        return true;
    }
    return false;
}

std::shared_ptr<Connection> findConnection(void* handle) {
    std::lock_guard<std::mutex> lock(tableLock());
    // The handle is only compared as a key here and not dereferenced, so a stale or foreign
    // pointer does no harm. The returned shared pointer keeps the connection alive after the lock
    // is let go.
    auto found = liveConnections().find(static_cast<Connection*>(handle));
    return found == liveConnections().end() ? nullptr : found->second;
}

// A missing, negative or overlong time gives 0, which means no waiting. 2 seconds and 500000
// microseconds give 2500000.
int64_t toMicroseconds(const ETHERNET_TIME_VALUE* value) {
    if (value == nullptr || value->seconds < 0 || value->microseconds < 0 || value->seconds > 1000000) return 0;
    return value->seconds * 1000000 + value->microseconds;
}

int32_t hookConnect(void** handle, const ETHERNET_CONNECT_INFO* info) {
    if (handle == nullptr) return E_POINTER;
    *handle = nullptr;
    if (info == nullptr) return E_INVALIDARG;
    // The structure starts with its own size. It is read first because it decides which layout
    // applies and how many bytes may be touched.
    uint32_t size = 0;
    std::memcpy(&size, info, sizeof size);
    const auto* shortForm = reinterpret_cast<const ETHERNET_CONNECT_INFO_48*>(info);
    if (size < sizeof(ETHERNET_CONNECT_INFO_48) || shortForm->adapterName == nullptr || !*shortForm->adapterName)
        return E_INVALIDARG;
    auto connection = std::make_shared<Connection>();
    connection->adapter = shortForm->adapterName;
    connection->filter = shortForm->filter;
    connection->filterContext = shortForm->filterContext;
    // The two layouts give the time-out differently: the long one as seconds and microseconds, the
    // short one as milliseconds, where 250 becomes 250000. A short form without a positive value
    // leaves 0.
    if (size >= sizeof(ETHERNET_CONNECT_INFO)) {
        connection->readTimeoutUsec = toMicroseconds(info->readTimeout);
    } else if (shortForm->readTimeoutMs != nullptr && *shortForm->readTimeoutMs > 0) {
        connection->readTimeoutUsec = static_cast<int64_t>(*shortForm->readTimeoutMs) * 1000;
    }
    std::lock_guard<std::mutex> lock(tableLock());
    auto found = adapters().find(connection->adapter);
    // An entry whose link is gone is treated like an unknown name, so the environment may supply a
    // new link for it.
    if (found == adapters().end() || !found->second.link) {
        if (!adapterFromEnvironment(connection->adapter)) {
            threadError = "Connecting to the network adapter failed. The network interface not found.";
            return E_FAIL;
        }
        // The lookup is repeated because the entry may just have been inserted, in which case
        // found was still end().
        found = adapters().find(connection->adapter);
    }
    // Both tables change under the same lock, so a write on another thread cannot meet a receiver
    // that has no owner.
    found->second.connections.insert(connection.get());
    liveConnections()[connection.get()] = connection;
    *handle = connection.get();
    return S_OK;
}

int32_t hookDisconnect(void* handle) {
    std::lock_guard<std::mutex> lock(tableLock());
    auto* raw = static_cast<Connection*>(handle);
    auto live = liveConnections().find(raw);
    if (handle == nullptr || live == liveConnections().end()) {
        threadError = "The handle is not a connection.";
        return E_HANDLE;
    }
    // raw may be dereferenced from here on, since the lookup above proved that it is a live
    // connection.
    auto found = adapters().find(raw->adapter);
    // Must come before the erase from liveConnections(), which may destroy the connection and
    // would leave a dangling receiver for hookWrite. A read already waiting is not woken; it runs
    // to its time-out.
    if (found != adapters().end()) found->second.connections.erase(raw);
    liveConnections().erase(live);
    return S_OK;
}

int32_t hookWrite(void* handle, const void* frame, size_t length, int32_t* sent) {
    // Cleared first, so that every failing return reports nothing sent.
    if (sent) *sent = 0;
    const auto connection = findConnection(handle);
    if (connection == nullptr) return E_HANDLE;
    if (frame == nullptr || length == 0 || length > 1518) return E_INVALIDARG;
    std::shared_ptr<Link> link;
    int port = 0;
    {
        // Link and port are copied out so that the exchange runs without the table lock. Otherwise
        // a slow simulator would hold up connects, disconnects and reads on other adapters. The
        // copied pointer also keeps the link open if its segment is destroyed meanwhile.
        std::lock_guard<std::mutex> lock(tableLock());
        auto& adapter = adapters()[connection->adapter];
        link = adapter.link;
        port = adapter.port;
        ++adapter.written;
    }
    std::vector<PortFrame> answers;
    if (!link || !link->exchange(port, static_cast<const uint8_t*>(frame), length, answers)) {
        std::lock_guard<std::mutex> guard(connection->mutex);
        connection->lastError = "The simulated segment does not answer.";
        return E_FAIL;
    }
    if (sent) *sent = static_cast<int32_t>(length);
    // Each answer reaches every connection of the adapter at the port it comes back on.
    std::lock_guard<std::mutex> lock(tableLock());
    // Delivery finishes before the write returns, so a read that follows on the same thread finds
    // the answers without waiting.
    for (const PortFrame& answer : answers) {
        // names is read under the table lock because adapterFromEnvironment may be filling it in
        // on another thread.
        const std::string& name = link->names[answer.first];
        if (name.empty()) continue;                             // nothing plugged in at that port
        // The sender's own connection is among the receivers when the answer comes back at its
        // port.
        for (Connection* receiver : adapters()[name].connections) {
            std::lock_guard<std::mutex> guard(receiver->mutex);
            receiver->frames.push_back(answer.second);
            receiver->arrived.notify_all();
        }
    }
    return S_OK;
}

int32_t hookRead(void* handle, void* buffer, size_t size, int32_t* received) {
    if (received) *received = 0;
    const auto connection = findConnection(handle);
    if (connection == nullptr) return E_HANDLE;
    if (buffer == nullptr || size == 0) return E_INVALIDARG;
    // Fixed once for the whole call, so frames rejected by the filter do not prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(connection->readTimeoutUsec);
    std::unique_lock<std::mutex> lock(connection->mutex);
    for (;;) {
        while (!connection->frames.empty()) {
            Frame frame = std::move(connection->frames.front());
            connection->frames.pop_front();
            // A frame longer than the buffer is cut, and its rest is lost because the frame has
            // already left the queue.
            const size_t n = std::min(frame.size(), size);
            std::memcpy(buffer, frame.data(), n);
            uint32_t length = static_cast<uint32_t>(n);
            if (connection->filter != nullptr) {
                // The filter works in place in the caller's buffer and rejects a frame by setting
                // the length to 0. It runs with the connection's mutex held, so it must not read
                // from or write to the same connection.
                connection->filter(connection->filterContext, static_cast<uint8_t*>(buffer), &length);
                // The filter may shorten the frame, but a larger length is cut back to the bytes
                // really copied.
                length = std::min(length, static_cast<uint32_t>(n));
            }
            if (length != 0) {
                if (received) *received = static_cast<int32_t>(length);
                return S_OK;
            }
        }
        // A frame can arrive just as the time runs out, so the queue is checked once more before
        // giving up. Any other wake-up, spurious ones included, goes round the loop again. Nothing
        // received is no error: the result is S_OK with a count of 0.
        if (connection->arrived.wait_until(lock, deadline) == std::cv_status::timeout && connection->frames.empty())
            return S_OK;
    }
}

int32_t hookLastErrorDesc(void* handle, char* buffer, size_t size, size_t* needed) {
    if (needed) *needed = 0;
    // Buffer and size must be given together or both left out. Leaving both out asks for the
    // needed size.
    if ((buffer == nullptr) != (size == 0)) return E_INVALIDARG;
    if (buffer) buffer[0] = '\0';
    std::string text;
    if (handle != nullptr) {
        const auto connection = findConnection(handle);
        if (connection == nullptr) return E_HANDLE;
        std::lock_guard<std::mutex> lock(connection->mutex);
        text = connection->lastError;
    } else {
        text = threadError;
    }
    if (text.empty()) return S_OK;
    // Includes the terminating zero: "The handle is not a connection." has 31 characters and needs
    // 32.
    if (needed) *needed = text.size() + 1;
    // Also ends the size query, where size is 0, so the copy below is not reached with a null
    // buffer.
    if (size < text.size() + 1) return CV_E_INSUFFICIENT_BUFFER;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return S_OK;
}

// The functions are stored under one generic pointer type. A caller must cast back to the real
// signature before calling.
struct Row {
    CV_PROC function;
    const char* name;
};
const Row kFunctions[] = {
    {reinterpret_cast<CV_PROC>(&hookLastErrorDesc), "ethernetGetLastErrorDesc"},
    {reinterpret_cast<CV_PROC>(&hookConnect), "ethernetConnect"},
    {reinterpret_cast<CV_PROC>(&hookDisconnect), "ethernetDisconnect"},
    {reinterpret_cast<CV_PROC>(&hookRead), "ethernetRead"},
    {reinterpret_cast<CV_PROC>(&hookWrite), "ethernetWrite"},
};

// The service object: the C functions above by name, and one connection of its own.
class FrameHookSocket final : public IEthernetSocket {
public:
    int32_t QueryInterface(const IID& iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!IsSameGUID(&iid, &IID_IUnknown) && !IsSameGUID(&iid, &IID_IFunctionBinder) &&
            !IsSameGUID(&iid, &IID_IEthernetSocket))
            return E_NOINTERFACE;
        // The reference belongs to the caller, who must balance it with Release.
        AddRef();
        *object = static_cast<IEthernetSocket*>(this);
        return S_OK;
    }
    uint32_t AddRef() override { return ++references_; }
    // The object deletes itself with the last reference and must not be touched after that. The
    // private destructor keeps other code from deleting it directly.
    uint32_t Release() override {
        const uint32_t left = --references_;
        if (left == 0) delete this;
        return left;
    }
    int32_t GetFunction(CV_PROC* function, const char* name) override {
        if (function == nullptr || name == nullptr) return E_POINTER;
        *function = nullptr;
        if (*name == '\0') return E_INVALIDARG;
        // Names must match exactly, including case. An unknown name gives E_NOTIMPL, while an
        // empty one was already refused as an invalid argument.
        for (const Row& row : kFunctions) {
            if (std::strcmp(row.name, name) == 0) {
                *function = row.function;
                return S_OK;
            }
        }
        return E_NOTIMPL;
    }
    // Answers whether a Connect has ever succeeded on this object: the flag stays set after
    // Disconnect. True is -1, as usual for COM booleans.
    int32_t IsConnected(int16_t* connected) override {
        if (connected == nullptr) return E_POINTER;
        *connected = everConnected_ ? -1 : 0;
        return S_OK;
    }
    int32_t GetLastErrorDesc(char* buffer, size_t size, size_t* needed) override {
        // Without a connection the handle is null, which selects the thread's error text. That is
        // where a failed adapter lookup in Connect leaves its message.
        return hookLastErrorDesc(connection_, buffer, size, needed);
    }
    int32_t Connect(const void* info) override {
        // One connection at a time; overwriting the handle would lose the first one. hookConnect
        // leaves it null on failure, so Connect may be tried again.
        if (connection_ != nullptr) return E_ILLEGAL_METHOD_CALL;
        const int32_t status = hookConnect(&connection_, static_cast<const ETHERNET_CONNECT_INFO*>(info));
        everConnected_ = everConnected_ || status >= 0;
        return status;
    }
    int32_t Disconnect() override {
        const int32_t status = hookDisconnect(connection_);
        // Cleared whatever the status, so a second Disconnect gets E_HANDLE and a new Connect is
        // allowed.
        connection_ = nullptr;
        return status;
    }
    int32_t Read(void* buffer, uint32_t size, uint32_t* received) override {
        int32_t count = 0;
        const int32_t status = hookRead(connection_, buffer, size, &count);
        if (received) *received = static_cast<uint32_t>(count);
        return status;
    }
    int32_t Write(const void* frame, uint32_t length, uint32_t* sent) override {
        int32_t count = 0;
        const int32_t status = hookWrite(connection_, frame, length, &count);
        if (sent) *sent = static_cast<uint32_t>(count);
        return status;
    }

private:
    ~FrameHookSocket() {
        if (connection_ != nullptr) hookDisconnect(connection_);
    }
    // Starts at one: the creator holds the first reference.
    std::atomic<uint32_t> references_{1};
    void* connection_ = nullptr;
    bool everConnected_ = false;
};

std::atomic<int> segmentCounter{0};

}  // namespace

// --- the simulator process ---------------------------------------------------------------------------------

struct SimulatedSegment::State {
    std::string name;
    std::string secondaryName;
    std::string directory;
    std::string controlPath;
    std::shared_ptr<Link> link;
    // Positive while there is a child process to wait for.
    pid_t pid = -1;
    // Opened by the first call of control() and then kept.
    int controlFd = -1;
    // Bytes received after the last complete reply line, kept for the next call.
    std::string controlBuffer;
};

SimulatedSegment::SimulatedSegment(const std::string& slaves, const std::vector<std::string>& extraArgs)
    : state_(std::make_shared<State>()) {
    State& s = *state_;
    // The counter keeps names distinct within the process, so segments can exist side by side:
    // ecatsim0 with ecatsim0b, then ecatsim1 with ecatsim1b.
    s.name = "ecatsim" + std::to_string(segmentCounter++);
    s.secondaryName = s.name + "b";
    char pattern[] = "/tmp/corvane-ecatsim-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder for the simulated segment");
    s.directory = pattern;
    s.controlPath = s.directory + "/control.sock";

    int pair[2];
    // Close-on-exec keeps our end out of child processes. A child holding a copy of it would keep
    // the link open after we close ours, and the simulator would not notice the end.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error("no socket pair for the simulated segment");
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        throw std::runtime_error("no pipe for the simulated segment");
    }
    // The child's end of the pair as descriptor 3, its standard output into the pipe.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string python = envOr("CORVANE_ECATSIM_PYTHON", CORVANE_ECATSIM_PYTHON);
    const std::string testsDir = envOr("CORVANE_ECATSIM_TESTS_DIR", CORVANE_ECATSIM_TESTS_DIR);
    std::vector<std::string> args = {python, "-m", "sim.ethercat", "--slaves", slaves, "--hook-fd", "3",
                                     "--control", s.controlPath};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not change until the spawn is done.
    // The same goes for env and envp below.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        // The inherited PYTHONPATH is left out so that the one added below is the only entry.
        if (std::strncmp(*e, "PYTHONPATH=", 11) != 0) env.emplace_back(*e);
    }
    env.push_back("PYTHONPATH=" + testsDir);
    env.push_back("PYTHONDONTWRITEBYTECODE=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn does not search PATH, so python must be a path to the program. Errors come back
    // as the return value and not in errno.
    const int spawned = ::posix_spawn(&s.pid, python.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(pair[0]);
        ::close(out[0]);
        s.pid = -1;
        throw std::runtime_error("the simulated segment could not be started: " + python);
    }
    // From here on the Link owns our end of the pair.
    s.link = std::make_shared<Link>(pair[0]);

    // Wait for its "ready" line.
    std::string output;
    bool ready = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{out[0], POLLIN, 0};
        // Waits in slices of 100 ms so that the deadline is looked at again even when the
        // simulator prints nothing.
        if (::poll(&entry, 1, 100) <= 0) continue;
        char chunk[256];
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        // End of file means that the simulator has closed its output, normally by exiting. It can
        // be seen because our copy of the pipe's writing end was closed after the spawn.
        if (n <= 0) break;
        output.append(chunk, static_cast<size_t>(n));
        // Output is collected because the line may arrive in pieces. "ready" must stand alone on a
        // line, either after other lines or at the very start.
        ready = output.find("\nready\n") != std::string::npos || output.rfind("ready\n", 0) == 0;
    }
    ::close(out[0]);
    // The child is killed and waited for so that no process is left behind, and what it printed
    // goes into the error text.
    if (!ready) {
        ::kill(s.pid, SIGKILL);
        ::waitpid(s.pid, nullptr, 0);
        s.pid = -1;
        throw std::runtime_error("the simulated segment did not start: " + output);
    }
    // The names are entered last, so a connect cannot find them before the simulator is ready.
    std::lock_guard<std::mutex> lock(tableLock());
    s.link->names[0] = s.name;
    s.link->names[1] = s.secondaryName;
    adapters()[s.name] = Adapter{s.link, 0, {}, 0};
    adapters()[s.secondaryName] = Adapter{s.link, 1, {}, 0};
}

SimulatedSegment::~SimulatedSegment() {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(tableLock());
        // The adapters' references must go first, or dropping our own below would not close the
        // socket. The entries stay, so framesWritten still answers for a segment that has ended.
        for (const std::string& name : {s.name, s.secondaryName}) {
            auto found = adapters().find(name);
            if (found != adapters().end()) found->second.link.reset();
        }
    }
    if (s.controlFd >= 0) ::close(s.controlFd);
    s.link.reset();  // the simulator ends when its only link closes
    if (s.pid > 0) {
        // Allows 100 times 20 ms, about two seconds, for a normal exit before the process is
        // killed.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(s.pid, nullptr, WNOHANG) == s.pid) {
                s.pid = -1;
                break;
            }
            ::usleep(20000);
        }
        if (s.pid > 0) {
            ::kill(s.pid, SIGKILL);
            ::waitpid(s.pid, nullptr, 0);
        }
    }
    ::unlink(s.controlPath.c_str());
    ::rmdir(s.directory.c_str());
}

const std::string& SimulatedSegment::interfaceName() const { return state_->name; }

const std::string& SimulatedSegment::secondaryInterfaceName() const { return state_->secondaryName; }

const std::string& SimulatedSegment::controlPath() const { return state_->controlPath; }

// Sends one line and returns the next reply line without its line break. Descriptor and buffer
// have no lock, so calls must come from one thread at a time.
std::string SimulatedSegment::control(const std::string& requestJson) {
    State& s = *state_;
    if (s.controlFd < 0) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds, so the zeroed last byte always ends
        // the path.
        std::memcpy(address.sun_path, s.controlPath.c_str(),
                    std::min(s.controlPath.size() + 1, sizeof address.sun_path - 1));
        s.controlFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s.controlFd < 0 || ::connect(s.controlFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("no control channel to the simulated segment");
    }
    const std::string line = requestJson + "\n";
    if (::send(s.controlFd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("the control channel of the simulated segment is closed");
    for (;;) {
        // The buffer is searched before waiting, because one recv may bring part of a reply or
        // more than one.
        const size_t end = s.controlBuffer.find('\n');
        if (end != std::string::npos) {
            std::string reply = s.controlBuffer.substr(0, end);
            s.controlBuffer.erase(0, end + 1);
            return reply;
        }
        pollfd entry{s.controlFd, POLLIN, 0};
        char chunk[4096];
        // The time-out applies to each piece received and not to the whole reply.
        if (::poll(&entry, 1, kExchangeTimeoutMs) <= 0) throw std::runtime_error("the control channel does not answer");
        const ssize_t n = ::recv(s.controlFd, chunk, sizeof chunk, 0);
        if (n <= 0) throw std::runtime_error("the control channel of the simulated segment is closed");
        s.controlBuffer.append(chunk, static_cast<size_t>(n));
    }
}

// Goes straight to the link from the primary port, past the adapter table: the answers are not
// queued for connections and the frame is not counted by framesWritten. Answers from both ports
// are returned in order, without saying which port they came from.
std::vector<Frame> SimulatedSegment::exchange(const uint8_t* frame, size_t length) {
    std::vector<PortFrame> answers;
    if (!state_->link->exchange(0, frame, length, answers))
        throw std::runtime_error("the simulated segment does not answer");
    std::vector<Frame> frames;
    for (auto& answer : answers) frames.push_back(std::move(answer.second));
    return frames;
}

int32_t createFrameHookSocket(IUnknown*& object) {
    // The new object already carries one reference, which passes to the caller.
    object = new (std::nothrow) FrameHookSocket();
    return object ? S_OK : E_OUTOFMEMORY;
}

// An unknown name gives 0, the same as an adapter that has not been written to.
uint64_t framesWritten(const std::string& interfaceName) {
    std::lock_guard<std::mutex> lock(tableLock());
    auto found = adapters().find(interfaceName);
    return found == adapters().end() ? 0 : found->second.written;
}

}  // namespace crv::test::ecatsim
