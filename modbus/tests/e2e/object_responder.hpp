#pragma once

// A peer for the read benchmarks that is never the bottleneck: it answers object reads and writes
// (function 0x2B, MEI type 0x0D) from a table, over Modbus TCP on a listening socket (one thread waits on
// every connection at once and answers each request as it comes) and over Modbus RTU on the master side of
// a pseudo-terminal (a thread of its own). The benchmark places each responder's thread on a processor
// through nativeThread(). It is written from the wire format alone, apart from the library's codecs, like
// the simulated drive of tests/sim/ whose answers it repeats.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace crv::test {

class ObjectTable {
public:
    using Bytes = std::vector<uint8_t>;

    void set(uint16_t index, uint8_t sub, Bytes value) { objects[{index, sub}] = std::move(value); }

    // The answer PDU to a request PDU: the object's bytes, a write's acknowledgement, or the exception
    // the simulated drive gives (unknown function, malformed request, object that does not exist).
    Bytes answer(const uint8_t* pdu, size_t n) {
        if (n < 2 || pdu[0] != FC) return {FC_EXCEPTION, 0x01};
        if (pdu[1] != MEI || n < 3) return {FC_EXCEPTION, 0x03};
        const size_t k = optionalBytes(pdu[2]);
        if (n < 12 + k) return {FC_EXCEPTION, 0x03};
        const uint16_t index = be16(pdu + 5 + k);
        const uint8_t sub = pdu[7 + k];
        const uint16_t start = be16(pdu + 8 + k);
        const uint16_t count = be16(pdu + 10 + k);
        if (n != 12 + k + count) return {FC_EXCEPTION, 0x03};
        Bytes out(pdu, pdu + 10 + k);  // the request's header up to the byte count is echoed
        std::lock_guard<std::mutex> lock(mutex);
        auto found = objects.find({index, sub});
        if ((pdu[2] & OPT_WRITE) != 0) {
            Bytes& value = objects[{index, sub}];
            if (value.size() < start + count) value.resize(start + count);
            std::memcpy(value.data() + start, pdu + 12 + k, count);
            out.insert(out.end(), {0x00, 0x00});
            return out;
        }
        if (found == objects.end()) return {FC_EXCEPTION, 0xFF, 0x00, 0x06, MEI, 0xCE, 0x00, 0x00, 0x02, 0x06};
        const Bytes& value = found->second;
        const size_t from = std::min<size_t>(start, value.size());
        const size_t size = value.size() - from;
        out.push_back(static_cast<uint8_t>(size >> 8));
        out.push_back(static_cast<uint8_t>(size & 0xFF));
        out.insert(out.end(), value.begin() + static_cast<std::ptrdiff_t>(from), value.end());
        return out;
    }

    // The length of the request PDU that starts the bytes, once it can be told.
    static std::optional<size_t> requestLength(const uint8_t* pdu, size_t n) {
        if (n < 3) return std::nullopt;
        if (pdu[0] != FC || pdu[1] != MEI) return n;  // answered with an exception as it stands
        const size_t k = optionalBytes(pdu[2]);
        if (n < 12 + k) return std::nullopt;
        return 12 + k + be16(pdu + 10 + k);
    }

    // Objects like the simulated drive's identity, enough for a connect through the core.
    void addDriveIdentity() {
        set(0x1000, 0, {0x92, 0x01, 0x02, 0x00});  // device type of a running firmware
        set(0x1018, 1, {0x9A, 0x02, 0x00, 0x00});
        set(0x1018, 2, {0xE1, 0xA5, 0xC0, 0x00});
        set(0x1018, 3, {0x01, 0x00, 0x00, 0x00});
        set(0x1018, 4, {0x2A, 0x00, 0x00, 0x00});
        const std::string name = "Corvane Responder";
        set(0x1008, 0, Bytes(name.begin(), name.end()));
    }

    static constexpr uint8_t FC = 0x2B;
    static constexpr uint8_t FC_EXCEPTION = 0xAB;
    static constexpr uint8_t MEI = 0x0D;
    static constexpr uint8_t OPT_WRITE = 0x01;

private:
    static uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
    static size_t optionalBytes(uint8_t options) {
        size_t k = 0;
        for (uint8_t bit : {0x02, 0x04, 0x20, 0x40}) k += (options & bit) != 0 ? 1 : 0;
        return k;
    }

    std::mutex mutex;
    std::map<std::pair<uint16_t, uint8_t>, Bytes> objects;
};

// Reads exactly n bytes, waiting at most timeoutMs for each piece; false at the end of the stream, an
// error or the time-out.
inline bool readExactly(int fd, uint8_t* into, size_t n, int timeoutMs) {
    size_t have = 0;
    while (have < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        const ssize_t got = ::read(fd, into + have, n - have);
        if (got <= 0) return false;
        have += static_cast<size_t>(got);
    }
    return true;
}

inline bool writeAll(int fd, const uint8_t* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t put = ::write(fd, data + done, n - done);
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

// Modbus TCP on addressHostOrder:port. One thread serves every connection, so that clients taking turns
// are answered by the same thread on the same processor: with a thread per connection, where the
// scheduler happened to put each one made one client's reads up to twice as slow as another's. Stops
// (and joins) when destroyed.
class TcpResponder {
public:
    TcpResponder(ObjectTable& table, uint32_t addressHostOrder, uint16_t port) : table(table) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(addressHostOrder);
        ready = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(listener, 16) == 0;
        if (ready) server = std::thread([this] { serve(); });
    }
    ~TcpResponder() {
        stopping = true;
        if (server.joinable()) server.join();
        for (Client& c : clients) ::close(c.fd);
        ::close(listener);
    }
    TcpResponder(const TcpResponder&) = delete;
    TcpResponder& operator=(const TcpResponder&) = delete;

    // The serving thread, once ready.
    pthread_t nativeThread() { return server.native_handle(); }
    bool ready = false;

private:
    struct Client {
        int fd;
        std::vector<uint8_t> in;
    };

    // Waits for a new connection or a request on any connection (waking every 100 ms to see whether to
    // stop), takes whatever a client has sent with one receive and answers every whole frame in it.
    void serve() {
        std::vector<uint8_t> chunk(65536 + 7);
        std::vector<uint8_t> out;
        std::vector<pollfd> waits;
        while (!stopping) {
            waits.assign(1, pollfd{listener, POLLIN, 0});
            for (const Client& c : clients) waits.push_back(pollfd{c.fd, POLLIN, 0});
            if (::poll(waits.data(), waits.size(), 100) <= 0) continue;
            for (size_t i = clients.size(); i > 0; --i) {
                if (waits[i].revents == 0) continue;
                if (!answer(clients[i - 1], chunk, out)) {
                    ::close(clients[i - 1].fd);
                    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i - 1));
                }
            }
            if ((waits[0].revents & POLLIN) != 0) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    int one = 1;
                    ::setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
                    clients.push_back(Client{fd, {}});
                }
            }
        }
    }

    // False when the connection has ended or sent a frame that cannot be answered.
    bool answer(Client& client, std::vector<uint8_t>& chunk, std::vector<uint8_t>& out) {
        const ssize_t n = ::recv(client.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (n == 0) return false;
        std::vector<uint8_t>& in = client.in;
        in.insert(in.end(), chunk.begin(), chunk.begin() + n);
        size_t used = 0;
        while (in.size() - used >= 7) {
            const uint8_t* frame = in.data() + used;
            const size_t length = static_cast<size_t>((frame[4] << 8) | frame[5]);
            if (length < 2) return false;
            if (in.size() - used < 6 + length) break;
            const ObjectTable::Bytes pdu = table.answer(frame + 7, length - 1);
            out.assign(frame, frame + 7);
            out[2] = 0;
            out[3] = 0;
            out[4] = static_cast<uint8_t>((pdu.size() + 1) >> 8);
            out[5] = static_cast<uint8_t>((pdu.size() + 1) & 0xFF);
            out.insert(out.end(), pdu.begin(), pdu.end());
            used += 6 + length;
            if (::send(client.fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return false;
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
        return true;
    }

    ObjectTable& table;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::thread server;
    std::vector<Client> clients;  // the server thread's own
};

// Modbus RTU CRC (polynomial 0xA001 reflected, initial 0xFFFF), sent low byte first.
inline uint16_t rtuCrc(const uint8_t* data, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

// Modbus RTU on a pseudo-terminal as slave `address`: the library opens slavePath() as its serial port.
class RtuResponder {
public:
    RtuResponder(ObjectTable& table, uint8_t address) : table(table), address(address) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        const char* name = ::ptsname(master);
        if (name == nullptr) return;
        path = name;
        termios raw{};
        if (::tcgetattr(master, &raw) == 0) {
            ::cfmakeraw(&raw);
            ::tcsetattr(master, TCSANOW, &raw);
        }
        ready = true;
        server = std::thread([this] { serve(); });
    }
    ~RtuResponder() {
        stopping = true;
        if (server.joinable()) server.join();
        if (master >= 0) ::close(master);
    }
    RtuResponder(const RtuResponder&) = delete;
    RtuResponder& operator=(const RtuResponder&) = delete;

    const std::string& slavePath() const { return path; }
    // The serving thread, once ready.
    pthread_t nativeThread() { return server.native_handle(); }
    bool ready = false;

private:
    void serve() {
        std::vector<uint8_t> in;
        std::vector<uint8_t> chunk(4096);
        while (!stopping) {
            pollfd p{master, POLLIN, 0};
            const int got = ::poll(&p, 1, 100);
            if (got <= 0) continue;
            if ((p.revents & POLLIN) == 0) {
                // No slave side open (POLLHUP): nothing to read until the library opens the port.
                ::poll(nullptr, 0, 5);
                continue;
            }
            const ssize_t n = ::read(master, chunk.data(), chunk.size());
            if (n <= 0) continue;
            in.insert(in.end(), chunk.begin(), chunk.begin() + n);
            while (in.size() >= 4) {
                const auto pdu = ObjectTable::requestLength(in.data() + 1, in.size() - 1);
                if (!pdu) break;
                const size_t frame = 1 + *pdu + 2;
                if (in.size() < frame) break;
                const uint16_t crc = rtuCrc(in.data(), frame - 2);
                const bool valid = in[frame - 2] == (crc & 0xFF) && in[frame - 1] == (crc >> 8);
                if (!valid) {
                    in.clear();  // out of step: start afresh with the next request
                    break;
                }
                if (in[0] == address) answer(in.data() + 1, *pdu);
                in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(frame));
            }
        }
    }
    void answer(const uint8_t* pdu, size_t n) {
        std::vector<uint8_t> out{address};
        const ObjectTable::Bytes reply = table.answer(pdu, n);
        out.insert(out.end(), reply.begin(), reply.end());
        const uint16_t crc = rtuCrc(out.data(), out.size());
        out.push_back(static_cast<uint8_t>(crc & 0xFF));
        out.push_back(static_cast<uint8_t>(crc >> 8));
        (void)writeAll(master, out.data(), out.size());
    }

    ObjectTable& table;
    uint8_t address;
    int master = -1;
    std::string path;
    std::atomic<bool> stopping{false};
    std::thread server;
};

}  // namespace crv::test
