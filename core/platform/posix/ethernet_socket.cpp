// The POSIX host's raw Ethernet service: AF_PACKET sockets on a named interface.
//
// The connection record comes in two forms, told apart by its size field: the 56-byte POSIX form
// (EtherType, read and write time values) and the 48-byte form with a capture length and a read time-out
// in milliseconds (built by the Profinet transport), which receives every EtherType and lets the filter
// choose. The adapter is looked up by its exact interface name.
//
// A read waits at most its time-out in all: frames that the filter drops do not restart the wait, and
// once the time-out has passed a read drops at most kDroppedFramesAfterTimeout more waiting frames before
// it answers 0 bytes, so that a flood of unwanted traffic cannot hold it. Frames that this host sends
// itself are never read back.
//
// Connections made with ethernetConnect are kept in a table of live handles: a handle that is unknown
// (never made, or already disconnected) answers E_HANDLE instead of touching freed memory.
// ethernetDisconnect closes and frees the connection.

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "common/ethernet_socket.hpp"
#include "core/platform/class_factory.hpp"
#include "core/platform/posix/services.hpp"

namespace crv::platform::posix {
namespace {

constexpr int kDroppedFramesAfterTimeout = 64;
// Upper bound for one read when the connection record brings no capture length of its own; the
// 56-byte branch of open leaves every connection at this value.
constexpr int32_t kDefaultSnapshotLength = 65536;

// Reads the monotonic clock, so that setting the wall clock neither stretches nor cuts the
// deadline of a read. Only the difference between two values has a meaning.
int64_t realMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A time value as microseconds; -1 for an invalid one.
int64_t toMicroseconds(const ETHERNET_TIME_VALUE& value) {
    if (value.seconds < 0 || value.microseconds < 0) return -1;
    // The seconds are bounded before the multiplication and the sum is tested before the addition,
    // because signed overflow is undefined. One second and 500 microseconds give 1000500.
    if (value.seconds > INT64_MAX / 1000000 - 1) return -1;
    const int64_t total = value.seconds * 1000000;
    if (value.microseconds > INT64_MAX - total) return -1;
    return total + value.microseconds;
}

// One raw connection on one interface.
class EthernetConnection {
public:
    ~EthernetConnection() { close(); }

    bool isOpen() const { return fd_ >= 0; }

    // The last error: a system error number or a text (setting one clears the other); none when both are
    // empty.
    int lastErrorNumber() const { return errorNumber_; }
    // A stored text wins over the number; a number is turned into its system text only when asked
    // for.
    std::string lastErrorText() const {
        if (!errorText_.empty()) return errorText_;
        if (errorNumber_ == 0) return std::string();
        char text[256];
        return PlatformGetErrorText(errorNumber_, text, sizeof text) >= 0 ? std::string(text) : std::string();
    }
    // The status of the last error: the system error as a status, E_FAIL for a text.
    int32_t lastErrorStatus() const { return errorText_.empty() ? cvStatusFromErrno(errorNumber_) : E_FAIL; }

    bool connect(const void* info) {
        if (info == nullptr) return fail(EINVAL);
        uint32_t size = 0;
        std::memcpy(&size, info, sizeof size);
        // The size must cover the short form before any other field is touched. The fields below
        // are read through the short form whatever the size, so adapterName, filter and
        // filterContext must lie at the same offsets in both records.
        if (size < sizeof(ETHERNET_CONNECT_INFO_48)) return fail(EINVAL);
        const auto* shortForm = static_cast<const ETHERNET_CONNECT_INFO_48*>(info);
        if (shortForm->adapterName == nullptr || shortForm->adapterName[0] == '\0') return fail(EINVAL);
        // Opening again would overwrite fd_ and leak the first descriptor.
        if (isOpen()) return fail(EISCONN);
        if (!open(info, size)) return false;
        // Taken over only once the interface is open. Both are kept as bare pointers and used by
        // every later read, so the caller must keep them valid for as long as it reads.
        filterContext_ = shortForm->filterContext;
        filter_ = shortForm->filter;
        clearError();
        return true;
    }

    bool disconnect() {
        if (!isOpen()) return fail(ENOTCONN);
        close();
        clearError();
        return true;
    }

    bool read(void* buffer, int64_t size, int32_t* received) {
        if (received) *received = 0;
        if (buffer == nullptr || size <= 0) return fail(EINVAL);
        if (!isOpen()) return fail(ENOTCONN);
        // The smallest of three limits: a 2000-byte buffer with a capture length of 1514 gives
        // 1514. INT32_MAX keeps the count within what received can hold.
        const size_t capacity = static_cast<size_t>(std::min<int64_t>({size, snapshotLength_, INT32_MAX}));
        auto* frame = static_cast<uint8_t*>(buffer);
        // With a time-out of 0 the deadline has already come: the loop takes what is queued and
        // otherwise answers 0 bytes without waiting.
        const int64_t deadline = realMicroseconds() + readTimeoutUsec_;
        int droppedAfterTimeout = 0;
        bool receivedOnce = false;
        for (;;) {
            sockaddr_ll from{};
            socklen_t fromLength = sizeof from;
            // The descriptor itself is blocking, so MSG_DONTWAIT leaves all waiting to ppoll
            // below, which knows the time that remains. A frame longer than the capacity is cut
            // and its tail is lost, as usual for packet sockets.
            const ssize_t count = ::recvfrom(fd_, frame, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                             &fromLength);
            if (count < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errno);
                const int64_t remaining = deadline - realMicroseconds();
                if (remaining <= 0) return true;  // nothing within the time-out: 0 bytes
                pollfd entry{fd_, POLLIN, 0};
                // The remaining time is split for ppoll: 1500250 microseconds become 1 second and
                // 500250000 nanoseconds.
                timespec wait{static_cast<time_t>(remaining / 1000000), static_cast<long>(remaining % 1000000) * 1000};
                const int ready = ::ppoll(&entry, 1, &wait, nullptr);
                // A signal during the wait is no failure: the loop tries to receive again and
                // works out the remaining time from the same deadline, so signals cannot prolong
                // the read.
                if (ready < 0 && errno != EINTR) return fail(errno);
                if (ready == 0) return true;
                continue;
            }
            if (!receivedOnce) {
                clearError();
                receivedOnce = true;
            }
            uint32_t length = static_cast<uint32_t>(count);
            // A packet socket for every protocol also gets copies of frames that this host sends.
            // They count as dropped here, before the filter is called, so the filter never sees
            // them.
            if (from.sll_pkttype == PACKET_OUTGOING) {
                length = 0;
            } else if (filter_ != nullptr) {
                filter_(filterContext_, frame, &length);
                // The filter answers through length: 0 drops the frame, a smaller value shortens
                // it. A larger one is cut back to what arrived; for a 60-byte frame an answer of
                // 2000 becomes 60, so the caller is never told of bytes that were not received.
                length = std::min(length, static_cast<uint32_t>(count));
            }
            if (length != 0) {
                if (received) *received = static_cast<int32_t>(length);
                return true;
            }
            // The order of the two tests matters: the counter moves only when the deadline has
            // passed, so drops within the time-out are free. The 64th late drop ends the read with
            // 0 bytes.
            if (realMicroseconds() >= deadline && ++droppedAfterTimeout >= kDroppedFramesAfterTimeout) return true;
        }
    }

    bool write(const void* frame, int64_t length, int32_t* sent) {
        if (sent) *sent = 0;
        if (frame == nullptr || length <= 0 || length > INT32_MAX) return fail(EINVAL);
        if (!isOpen()) return fail(ENOTCONN);
        ssize_t count;
        do {
            // MSG_NOSIGNAL turns a possible SIGPIPE into an error number. An interrupted send is
            // repeated; one that outlasts the time set with SO_SNDTIMEO fails with EAGAIN and is
            // reported like other errors.
            count = ::send(fd_, frame, static_cast<size_t>(length), MSG_NOSIGNAL);
        } while (count < 0 && errno == EINTR);
        if (count < 0) return fail(errno);
        clearError();
        if (sent) *sent = static_cast<int32_t>(count);
        return true;
    }

private:
    // Returns false so that callers can record and leave in one statement. An error of 0 is stored
    // as EIO, because 0 means that there was no error.
    bool fail(int error) {
        errorNumber_ = error != 0 ? error : EIO;
        errorText_.clear();
        return false;
    }
    bool failText(std::string text) {
        errorNumber_ = 0;
        errorText_ = std::move(text);
        return false;
    }
    void clearError() {
        errorNumber_ = 0;
        errorText_.clear();
    }

    bool open(const void* info, uint32_t size) {
        uint16_t protocol = htons(ETH_P_ALL);
        int64_t readTimeout = 0;
        int64_t writeTimeout = -1;  // none
        int32_t snapshotLength = kDefaultSnapshotLength;
        const char* name = nullptr;
        if (size >= sizeof(ETHERNET_CONNECT_INFO)) {
            const auto* record = static_cast<const ETHERNET_CONNECT_INFO*>(info);
            name = record->adapterName;
            // Used as it stands for sll_protocol, which is in network byte order, so the caller
            // has to supply it in that order, as htons does for the default above.
            if (record->etherType != 0) protocol = record->etherType;
            if (record->readTimeout != nullptr) readTimeout = toMicroseconds(*record->readTimeout);
            if (record->writeTimeout != nullptr) writeTimeout = toMicroseconds(*record->writeTimeout);
            // A missing write time and an invalid one both give -1; the pointer test tells them
            // apart, so only the invalid one is refused.
            if (readTimeout < 0 || (record->writeTimeout != nullptr && writeTimeout < 0)) return fail(EINVAL);
        } else {
            const auto* record = static_cast<const ETHERNET_CONNECT_INFO_48*>(info);
            name = record->adapterName;
            if (record->snapshotLength != nullptr) snapshotLength = *record->snapshotLength;
            if (snapshotLength < 1) return fail(EINVAL);
            // A missing, zero or negative time-out stays 0, which makes reads return at once when
            // nothing is queued. A value of 20 ms becomes 20000 microseconds.
            if (record->readTimeoutMs != nullptr && *record->readTimeoutMs > 0)
                readTimeout = static_cast<int64_t>(*record->readTimeoutMs) * 1000;
        }

        // IFNAMSIZ counts the terminating zero, so names of up to 15 characters are looked up;
        // longer ones go straight to the not-found answer, as does index 0.
        const unsigned index = std::strlen(name) < IFNAMSIZ ? ::if_nametoindex(name) : 0;
        if (index == 0) return failText("Connecting to the network adapter failed. The network interface not found.");

        // Protocol 0 until bound, so that no frame of another interface is queued before the bind.
        const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(errno);
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = protocol;
        address.sll_ifindex = static_cast<int>(index);
        packet_mreq promiscuous{};
        promiscuous.mr_ifindex = static_cast<int>(index);
        promiscuous.mr_type = PACKET_MR_PROMISC;
        // The steps stop at the first failure, so errno still belongs to it below. Promiscuous
        // mode also lets in frames addressed to other stations; the kernel ends this membership
        // when the socket closes, which is why close has nothing to undo.
        bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                  ::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous) == 0;
        // Without a write time, or with one of 0, the socket keeps its default of no send limit.
        // 2250000 microseconds become 2 seconds and 250000 microseconds.
        if (ok && writeTimeout > 0) {
            timeval timeout{static_cast<time_t>(writeTimeout / 1000000), static_cast<suseconds_t>(writeTimeout % 1000000)};
            ok = ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
        }
        if (!ok) {
            // Saved first, since closing the descriptor may change errno.
            const int error = errno;
            ::close(fd);
            return fail(error);
        }
        // The members change only after every step has succeeded, so a failed open leaves the
        // connection closed and owning no descriptor.
        fd_ = fd;
        readTimeoutUsec_ = readTimeout;
        snapshotLength_ = snapshotLength;
        return true;
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // The owned descriptor; -1 means not connected. Resetting it in close keeps the destructor
    // from closing the same number again after disconnect, when it might already belong to
    // something else.
    int fd_ = -1;
    int64_t readTimeoutUsec_ = 0;
    int32_t snapshotLength_ = kDefaultSnapshotLength;
    void* filterContext_ = nullptr;
    ETHERNET_READ_FILTER filter_ = nullptr;
    int errorNumber_ = 0;
    std::string errorText_;
};

// The calling thread's last failure of the C functions: its status and, when a failed connect left one,
// the text of the connection that is gone.
struct ThreadError {
    int32_t status = S_OK;
    std::string text;
};
// One per thread, so a failure must be asked for on the thread where the call failed.
thread_local ThreadError threadError;

// Leaving out the text clears the one of an earlier failed connect; lastErrorDesc prefers a text
// to the status and would otherwise keep reporting the old failure.
void setThreadError(int32_t status, std::string text = std::string()) {
    threadError.status = status;
    threadError.text = std::move(text);
}

// The connections handed out by ethernetConnect.
std::mutex handlesLock;
// Allocated once and never freed, so the table can still be used while static objects are
// destroyed at exit. Callers hold handlesLock during any access to the set.
std::unordered_set<EthernetConnection*>& liveHandles() {
    static auto* handles = new std::unordered_set<EthernetConnection*>();
    return *handles;
}

EthernetConnection* findHandle(void* handle) {
    if (handle == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(handlesLock);
    auto& handles = liveHandles();
    // The caller's pointer is only compared with the stored ones; it is not dereferenced unless
    // the lookup finds it.
    const auto found = handles.find(static_cast<EthernetConnection*>(handle));
    return found == handles.end() ? nullptr : *found;
}

// Copies the connection's status to the calling thread, so that it remains readable through a null
// handle even after the connection is deleted.
int32_t connectionFailure(const EthernetConnection& connection) {
    const int32_t status = connection.lastErrorStatus();
    setThreadError(status);
    return status;
}

// Connects a new connection; on failure it is destroyed and its text kept as the thread's last error.
int32_t connectNew(EthernetConnection*& result, const void* info) {
    // Cleared before any check: the component passes its own member here, which therefore stays
    // null after a failure and lets Connect be tried again.
    result = nullptr;
    if (info == nullptr) return E_INVALIDARG;
    uint32_t size = 0;
    std::memcpy(&size, info, sizeof size);
    if (size < sizeof(ETHERNET_CONNECT_INFO_48)) return E_INVALIDARG;
    const char* name = static_cast<const ETHERNET_CONNECT_INFO_48*>(info)->adapterName;
    if (name == nullptr || name[0] == '\0') return E_INVALIDARG;
    auto* connection = new (std::nothrow) EthernetConnection();
    if (connection == nullptr) {
        setThreadError(E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    if (!connection->connect(info)) {
        const int32_t status = connection->lastErrorStatus();
        // The status and text have to be copied out before the delete, as they live in the
        // connection.
        setThreadError(status, connection->lastErrorText());
        delete connection;
        return status;
    }
    result = connection;
    return S_OK;
}

int32_t readFrom(EthernetConnection* connection, void* buffer, int64_t size, int32_t* received) {
    if (received) *received = 0;
    if (connection == nullptr) {
        setThreadError(E_HANDLE);
        return E_HANDLE;
    }
    return connection->read(buffer, size, received) ? S_OK : connectionFailure(*connection);
}

int32_t writeTo(EthernetConnection* connection, const void* frame, int64_t length, int32_t* sent) {
    if (sent) *sent = 0;
    if (connection == nullptr) {
        setThreadError(E_HANDLE);
        return E_HANDLE;
    }
    return connection->write(frame, length, sent) ? S_OK : connectionFailure(*connection);
}

// Works for a live connection or, with null, for the thread's last failure. A null buffer with
// size 0 asks for the length: a text of 40 characters sets needed to 41 and answers
// CV_E_INSUFFICIENT_BUFFER, as a 40-byte buffer would. With no error to report the answer is S_OK,
// an empty string and needed 0.
int32_t lastErrorDesc(const EthernetConnection* connection, char* buffer, size_t size, size_t* needed) {
    if (needed) *needed = 0;
    if ((buffer == nullptr) != (size == 0)) return E_INVALIDARG;
    if (buffer) buffer[0] = '\0';
    std::string text;
    if (connection != nullptr) {
        text = connection->lastErrorText();
    } else if (!threadError.text.empty()) {
        text = threadError.text;
    } else if (threadError.status != S_OK) {
        // The scratch string grows by 256 bytes until the text fits. Assigning from c_str then
        // stops at the terminator and leaves out the padding, which would otherwise count towards
        // needed.
        std::string scratch(256, '\0');
        int32_t status;
        while ((status = PlatformGetErrorText(threadError.status, scratch.data(), scratch.size())) ==
               CV_E_INSUFFICIENT_BUFFER)
            scratch.resize(scratch.size() + 256);
        if (status >= 0) text = scratch.c_str();
    }
    if (text.empty()) return S_OK;
    if (needed) *needed = text.size() + 1;
    if (size < text.size() + 1) return CV_E_INSUFFICIENT_BUFFER;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return S_OK;
}

// The C functions that the service binds by name.

int32_t ethernetGetLastErrorDesc(void* handle, char* buffer, size_t size, size_t* needed) {
    // A null handle selects the thread's last error. A handle that is not in the table is refused
    // instead of being taken for null.
    const EthernetConnection* connection = handle ? findHandle(handle) : nullptr;
    if (handle != nullptr && connection == nullptr) {
        if (needed) *needed = 0;
        return E_HANDLE;
    }
    return lastErrorDesc(connection, buffer, size, needed);
}

int32_t ethernetConnect(void** handle, const ETHERNET_CONNECT_INFO* info) {
    if (handle == nullptr) return E_POINTER;
    *handle = nullptr;
    EthernetConnection* connection = nullptr;
    const int32_t status = connectNew(connection, info);
    if (status < 0) return status;
    // The insertion may fail for lack of memory. The connection would then have no handle by which
    // it could be closed, so it is deleted and the caller's handle stays null.
    try {
        std::lock_guard<std::mutex> lock(handlesLock);
        liveHandles().insert(connection);
    } catch (...) {
        delete connection;
        setThreadError(E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    *handle = connection;
    return S_OK;
}

int32_t ethernetDisconnect(void* handle) {
    EthernetConnection* connection = nullptr;
    if (handle != nullptr) {
        std::lock_guard<std::mutex> lock(handlesLock);
        auto& handles = liveHandles();
        const auto found = handles.find(static_cast<EthernetConnection*>(handle));
        if (found != handles.end()) {
            connection = *found;
            // Removed under the lock before it is closed, so of two threads disconnecting the same
            // handle only one gets the pointer; the other ends with E_HANDLE.
            handles.erase(found);
        }
    }
    if (connection == nullptr) {
        setThreadError(E_HANDLE);
        return E_HANDLE;
    }
    // The status is taken before the delete, and the connection is freed whether or not the
    // disconnect succeeded.
    const int32_t status = connection->disconnect() ? S_OK : connectionFailure(*connection);
    delete connection;
    return status;
}

int32_t ethernetRead(void* handle, void* buffer, size_t size, int32_t* received) {
    // An oversized buffer is no error: only its first INT32_MAX bytes are offered to the read.
    const int64_t count = static_cast<int64_t>(std::min<size_t>(size, INT32_MAX));
    return readFrom(findHandle(handle), buffer, count, received);
}

int32_t ethernetWrite(void* handle, const void* frame, size_t length, int32_t* sent) {
    // An oversized frame is not cut as a read buffer is; -1 makes write refuse it with EINVAL, so
    // no partial frame goes out.
    const int64_t count = length > static_cast<size_t>(INT32_MAX) ? -1 : static_cast<int64_t>(length);
    return writeTo(findHandle(handle), frame, count, sent);
}

// The names are the keys that callers pass to GetFunction, so changing one breaks whoever binds
// it.
const BindTableRow kEthernetFunctions[] = {
    {reinterpret_cast<CV_PROC>(&ethernetGetLastErrorDesc), "ethernetGetLastErrorDesc"},
    {reinterpret_cast<CV_PROC>(&ethernetConnect), "ethernetConnect"},
    {reinterpret_cast<CV_PROC>(&ethernetDisconnect), "ethernetDisconnect"},
    {reinterpret_cast<CV_PROC>(&ethernetRead), "ethernetRead"},
    {reinterpret_cast<CV_PROC>(&ethernetWrite), "ethernetWrite"},
};

// Uses of raw Ethernet access.
std::mutex useLock;
// Guarded by useLock. Each component holds one use from its creation to its destructor, beside
// those taken directly.
uint64_t useCount = 0;

// The component: one connection of its own, made once.
class EthernetSocketImpl final : public InterfaceImplementationT<IEthernetSocket, IID_IEthernetSocket> {
public:
    ~EthernetSocketImpl() override {
        delete connection_;  // closes it when still open
        posix::dereferenceEthernetAPI();
    }

    int32_t GetFunction(CV_PROC* function, const char* name) override {
        return lookupFunction(kEthernetFunctions, sizeof kEthernetFunctions / sizeof kEthernetFunctions[0], function,
                              name);
    }

    int32_t IsConnected(int16_t* connected) override {
        if (connected == nullptr) return E_POINTER;
        *connected = connection_ != nullptr ? -1 : 0;
        return S_OK;
    }

    int32_t GetLastErrorDesc(char* buffer, size_t size, size_t* needed) override {
        return lastErrorDesc(connection_, buffer, size, needed);
    }

    int32_t Connect(const void* info) override {
        // The connection object stays after Disconnect, so a component that has once connected
        // refuses every later Connect; only a failed attempt can be repeated.
        if (connection_ != nullptr) return E_ILLEGAL_METHOD_CALL;
        return connectNew(connection_, info);
    }

    int32_t Disconnect() override {
        if (connection_ == nullptr) {
            setThreadError(E_HANDLE);
            return E_HANDLE;
        }
        // Closes the descriptor but keeps the object, so its last error can still be read. A
        // second call fails with ENOTCONN.
        return connection_->disconnect() ? S_OK : connectionFailure(*connection_);
    }

    int32_t Read(void* buffer, uint32_t size, uint32_t* received) override {
        int32_t count = 0;
        // A size above INT32_MAX turns negative in the cast and is refused by read with EINVAL;
        // Write below treats its length the same way.
        const int32_t status = readFrom(connection_, buffer, static_cast<int32_t>(size), &count);
        if (received) *received = static_cast<uint32_t>(count);
        return status;
    }

    int32_t Write(const void* frame, uint32_t length, uint32_t* sent) override {
        int32_t count = 0;
        const int32_t status = writeTo(connection_, frame, static_cast<int32_t>(length), &count);
        if (sent) *sent = static_cast<uint32_t>(count);
        return status;
    }

protected:
    bool answersAlso(const IID& iid) const override { return IsSameGUID(&iid, &IID_IFunctionBinder); }

private:
    EthernetConnection* connection_ = nullptr;
};

}  // namespace

int32_t referenceEthernetAPI() {
    std::lock_guard<std::mutex> lock(useLock);
    if (useCount == UINT64_MAX) return CV_E_TOO_MANY_REFS;
    // The probe socket is closed at once, as each connection opens its own. A failed probe leaves
    // the count at 0, so the next call probes again, as does the first one after all uses were
    // given back.
    if (useCount == 0) {
        // The first use checks that the process may open packet sockets at all.
        const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            // Kept before logging, which may change errno.
            const int error = errno;
            if (auto logger = crv::com::coreLogger()) logger->error("Failed to initialize packet capture library.");
            return error == EPERM || error == EACCES ? E_ACCESSDENIED : cvStatusFromErrno(error);
        }
        ::close(fd);
    }
    ++useCount;
    return S_OK;
}

int32_t dereferenceEthernetAPI() {
    std::lock_guard<std::mutex> lock(useLock);
    if (useCount == 0) return CV_E_NOT_DEFINED;
    --useCount;
    return S_OK;
}

int32_t createEthernetSocket(IUnknown*& object) {
    object = nullptr;
    // The use is taken before the object exists because the destructor gives one back. If the
    // allocation fails no destructor runs, so the use is returned here by hand.
    const int32_t status = posix::referenceEthernetAPI();
    if (status < 0) return status;
    auto* socket = new (std::nothrow) EthernetSocketImpl();
    if (socket == nullptr) {
        posix::dereferenceEthernetAPI();
        return E_OUTOFMEMORY;
    }
    object = static_cast<IEthernetSocket*>(socket);
    return S_OK;
}

}  // namespace crv::platform::posix
