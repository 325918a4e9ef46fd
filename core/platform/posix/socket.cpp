// The POSIX host's socket service: one object wraps at most one socket. Check status waits with poll,
// which, unlike select, has no limit on the descriptor's number.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>

#include "common/socket_interface.hpp"
#include "core/platform/class_factory.hpp"
#include "core/platform/posix/services.hpp"

namespace crv::platform::posix {
namespace {

// Wraps one descriptor behind ISocket and turns a failed system call into a status made from
// errno. createSocket hands out an object that holds no descriptor yet; Create opens one into fd_,
// and Destroy or the destructor closes it. In between, the calls work on fd_ and mostly answer
// E_HANDLE while it is -1. The four calls that move data check their arguments first, then give
// their system call as a lambda to transfer, which deals with signals and errors for all of them.
int32_t lastSystemError() { return cvStatusFromErrno(errno); }

// A size or length handed in as an unsigned 32-bit number is a signed count: above INT32_MAX it is
// negative, which is refused.
bool isNegativeCount(uint32_t value) { return value > static_cast<uint32_t>(INT32_MAX); }

// One send or receive call, made again while a signal interrupts it; the bytes it moved go to *done.
template <typename Call>
int32_t transfer(Call call, uint32_t* done) {
    // Signed, so that the -1 of a failed call can be told from a byte count.
    ssize_t count;
    do {
        count = call();
    } while (count < 0 && errno == EINTR);
    // On failure *done keeps the 0 that the callers stored before their checks.
    if (count < 0) return lastSystemError();
    // A count of 0 is a success too: on a stream socket it is how recv reports that the peer has
    // finished sending.
    if (done) *done = static_cast<uint32_t>(count);
    return S_OK;
}

class SocketImpl final : public InterfaceImplementationT<ISocket, IID_ISocket> {
public:
    ~SocketImpl() override {
        // After Destroy fd_ is -1, so the descriptor is not closed a second time.
        if (fd_ >= 0) ::close(fd_);
    }

    int32_t GetHandle(uint64_t* handle) override {
        // Having no descriptor is no error here: the caller gets UINT64_MAX, the 64-bit form of
        // -1, with S_OK.
        if (handle == nullptr) return E_POINTER;
        *handle = fd_ >= 0 ? static_cast<uint64_t>(fd_) : UINT64_MAX;
        return S_OK;
    }

    int32_t Create(int domain, int type, int protocol) override {
        // A second Create would overwrite fd_ and lose the open descriptor, so Destroy has to come
        // first.
        if (fd_ >= 0) return E_ILLEGAL_METHOD_CALL;
        // SOCK_CLOEXEC goes in with the creation itself, which leaves no moment in which another
        // thread's fork and exec could pass the descriptor on to a child.
        const int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
        if (fd < 0) return lastSystemError();
        fd_ = fd;
        return S_OK;
    }

    int32_t Destroy() override {
        if (fd_ < 0) return E_HANDLE;
        // The number may be free for reuse even after a failed close, so keeping it could make a
        // later call act on a descriptor opened elsewhere.
        const int fd = fd_;
        fd_ = -1;  // forgotten whether the close succeeds or not
        return ::close(fd) == 0 ? S_OK : lastSystemError();
    }

    int32_t ShutDown(int how) override {
        if (fd_ < 0) return E_HANDLE;
        // Ends traffic only: the descriptor stays open and fd_ set, so Destroy is still needed.
        return ::shutdown(fd_, how) == 0 ? S_OK : lastSystemError();
    }

    int32_t GetOption(int level, int name, void* value, uint32_t* length) override {
        if (length == nullptr) return E_POINTER;
        if (fd_ < 0) return E_HANDLE;
        // *length is the buffer's capacity on the way in and the option's size on the way out; a
        // failed call leaves it as it was.
        socklen_t size = *length;
        if (::getsockopt(fd_, level, name, value, &size) != 0) return lastSystemError();
        *length = size;
        return S_OK;
    }

    int32_t SetOption(int level, int name, const void* value, uint32_t length) override {
        if (fd_ < 0) return E_HANDLE;
        return ::setsockopt(fd_, level, name, value, length) == 0 ? S_OK : lastSystemError();
    }

    int32_t Control(uint32_t command, void* argument) override {
        if (fd_ < 0) return E_HANDLE;
        return ::ioctl(fd_, static_cast<unsigned long>(command), argument) == 0 ? S_OK : lastSystemError();
    }

    int32_t Bind(const void* address, uint32_t length) override {
        if (address == nullptr) return E_POINTER;
        if (fd_ < 0) return E_HANDLE;
        return ::bind(fd_, static_cast<const sockaddr*>(address), length) == 0 ? S_OK : lastSystemError();
    }

    int32_t CheckStatus(int16_t* readable, int16_t* writable, int16_t* error, uint64_t timeoutUsec) override {
        if (readable == nullptr && writable == nullptr && error == nullptr) return E_INVALIDARG;
        // Cleared ahead of the remaining checks, so a caller that ignores the status still finds 0
        // after a failure or time-out.
        if (readable) *readable = 0;
        if (writable) *writable = 0;
        if (error) *error = 0;
        // There is no value for an endless wait: UINT64_MAX gives 18,446,744,073,709 seconds,
        // which the next check refuses.
        const uint64_t seconds = timeoutUsec / 1000000u;
        if (seconds > static_cast<uint64_t>(INT32_MAX)) return E_INVALIDARG;
        if (fd_ < 0) return E_HANDLE;

        // Only the conditions asked for go into events; POLLERR, POLLHUP and POLLNVAL are reported
        // without being requested.
        pollfd entry{fd_, 0, 0};
        if (readable) entry.events |= POLLIN;
        if (writable) entry.events |= POLLOUT;
        if (error) entry.events |= POLLPRI;
        // 2,500,000 microseconds become 2 seconds and 500,000 * 1000 = 500,000,000 nanoseconds. A
        // timeout of 0 looks once and does not wait.
        timespec timeout{static_cast<time_t>(seconds), static_cast<long>(timeoutUsec % 1000000u) * 1000};
        int ready;
        do {
            ready = ::ppoll(&entry, 1, &timeout, nullptr);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) return lastSystemError();
        if (ready == 0) return CV_E_TIMEOUT;
        // The number in fd_ no longer names an open descriptor, for instance because it was closed
        // through the value GetHandle gave out.
        if (entry.revents & POLLNVAL) return E_HANDLE;
        // A closed or failed peer makes a read answer at once, as select reports it.
        if (readable && (entry.revents & (POLLIN | POLLHUP | POLLERR))) *readable = -1;
        if (writable && (entry.revents & (POLLOUT | POLLERR))) *writable = -1;
        if (error && (entry.revents & (POLLPRI | POLLERR))) *error = -1;
        // A wake-up need not match a flag: if only writable was passed, a lone POLLHUP sets
        // nothing and the answer is CV_E_TIMEOUT.
        const bool any = (readable && *readable) || (writable && *writable) || (error && *error);
        return any ? S_OK : CV_E_TIMEOUT;
    }

    int32_t GetReadableByteCount(int32_t* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 0;
        int waiting = 0;
        // Without a descriptor, or when the query fails, the answer is still S_OK with a count of
        // 0.
        if (fd_ >= 0 && ::ioctl(fd_, FIONREAD, &waiting) == 0) *count = waiting;
        return S_OK;
    }

    int32_t Read(void* buffer, uint32_t size, uint32_t* received, int flags) override {
        if (received) *received = 0;
        if (isNegativeCount(size)) return E_INVALIDARG;
        // A null buffer is accepted only together with size 0.
        if (received == nullptr || (buffer == nullptr && size != 0)) return E_POINTER;
        if (fd_ < 0) return E_HANDLE;
        return transfer([&] { return ::recv(fd_, buffer, size, flags); }, received);
    }

    int32_t Write(const void* data, uint32_t length, uint32_t* sent, int flags) override {
        if (sent) *sent = 0;
        if (isNegativeCount(length)) return E_INVALIDARG;
        if (data == nullptr && length != 0) return E_POINTER;
        if (fd_ < 0) return E_HANDLE;
        // Without MSG_NOSIGNAL, sending on a broken stream connection raises SIGPIPE, which ends
        // the process by default; with it the call fails with EPIPE. Fewer bytes than asked may be
        // taken, so *sent tells the caller where to go on.
        return transfer([&] { return ::send(fd_, data, length, flags | MSG_NOSIGNAL); }, sent);
    }

    int32_t ReadFrom(void* address, uint32_t* addressLength, void* buffer, uint32_t size, uint32_t* received,
                     int flags) override {
        if (received) *received = 0;
        if (isNegativeCount(size)) return E_INVALIDARG;
        if (received == nullptr || (buffer == nullptr && size != 0)) return E_POINTER;
        // The sender's address is optional, but a buffer for it needs its capacity stated.
        if (address != nullptr && addressLength == nullptr) return E_POINTER;
        if (fd_ < 0) return E_HANDLE;
        socklen_t length = address ? *addressLength : 0;
        const int32_t status = transfer(
            [&] { return ::recvfrom(fd_, buffer, size, flags, static_cast<sockaddr*>(address), address ? &length : nullptr); },
            received);
        // recvfrom puts the address's real size in length, which can exceed the capacity if the
        // address was cut short.
        if (status == S_OK && address) *addressLength = length;
        return status;
    }

    int32_t WriteTo(const void* address, uint32_t addressLength, const void* data, uint32_t length, uint32_t* sent,
                    int flags) override {
        if (sent) *sent = 0;
        if (isNegativeCount(length)) return E_INVALIDARG;
        if (data == nullptr && length != 0) return E_POINTER;
        if (fd_ < 0) return E_HANDLE;
        return transfer([&] {
            return ::sendto(fd_, data, length, flags | MSG_NOSIGNAL, static_cast<const sockaddr*>(address), addressLength);
        }, sent);
    }

private:
    // Owned by this object; -1 means that no socket is open.
    int fd_ = -1;
};

}  // namespace

int32_t createSocket(IUnknown*& object) {
    object = nullptr;
    // The nothrow form gives null rather than an exception, so running out of memory becomes a
    // status.
    auto* socket = new (std::nothrow) SocketImpl();
    if (socket == nullptr) return E_OUTOFMEMORY;
    object = static_cast<ISocket*>(socket);
    return S_OK;
}

}  // namespace crv::platform::posix
