#pragma once

// A scripted HTTP peer for the client's tests: listens on port 80 of an address (inside a private network
// namespace), reads each request (head and Content-Length body) and answers with what the test's handler
// returns, then closes the connection, keeps it open, or closes at once. Runs on its own thread; every
// wait is bounded.
//
// What the script does after its answer waits for the client, never for a span of time: the peer tells the
// test (PeerAnswer::then) once the client holds every byte it was sent, which the kernel reports for the
// client's end of the connection (it lives in this process's namespace), so that a test can let the
// client's time-out pass exactly then.

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace crv::test {

struct PeerAnswer {
    // Close: send the bytes and close. KeepOpen: send them and keep the connection. Trickle: the head at
    // once, then the body one byte at a time, each once the client holds the bytes before it; then close.
    // CloseWhenHeld: send them, and close once the client holds them all.
    enum class After { Close, KeepOpen, Trickle, CloseWhenHeld };
    std::string bytes;  // what is sent
    After after = After::Close;
    bool silent = false;       // read the request, send nothing, keep the connection
    bool closeAtOnce = false;  // once the request has arrived, close without reading it or sending anything
    // Called on the peer's thread when the client has what the script gives it: with silent once the
    // request is read, with KeepOpen once the client holds the whole answer, with Trickle before each byte
    // of the body (once the client holds the bytes before it), with CloseWhenHeld once the client holds the
    // whole answer, before the close that ends it.
    std::function<void()> then{};
};

class HttpPeer {
public:
    using Handler = std::function<PeerAnswer(std::string const& request)>;

    HttpPeer(std::string const& address, Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(80);
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 16) == 0;
        if (ok_) thread_ = std::thread([this] { serve(); });
    }
    ~HttpPeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : held_) ::close(fd);
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    int connections() const { return connections_; }

private:
    // How long the peer waits for the client at most (a request, the client taking an answer): a bound
    // against a hang, which no client that works comes near.
    static constexpr std::chrono::seconds kPatience{60};

    static std::string readRequest(int fd) {
        std::string data;
        char chunk[4096];
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            const size_t head = data.find("\r\n\r\n");
            if (head != std::string::npos) {
                size_t length = 0;
                const size_t at = data.find("Content-Length: ");
                if (at != std::string::npos && at < head) length = std::stoul(data.substr(at + 16));
                if (data.size() >= head + 4 + length) return data;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            data.append(chunk, static_cast<size_t>(n));
        }
        return data;
    }

    // The bytes that the client's end of the connection has received and not yet read, from the kernel's
    // table of this namespace's TCP sockets; -1 when that end is no longer open.
    static long clientUnread(int fd) {
        sockaddr_in client{};
        socklen_t size = sizeof client;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&client), &size) != 0) return -1;
        char local[32];
        std::snprintf(local, sizeof local, "%08X:%04X", client.sin_addr.s_addr, ntohs(client.sin_port));
        std::ifstream table("/proc/thread-self/net/tcp");
        std::string line;
        std::getline(table, line);  // the column names
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, address, remote, state, queues;
            if (!(fields >> slot >> address >> remote >> state >> queues)) continue;
            if (address != local || remote.size() < 5 || remote.compare(remote.size() - 5, 5, ":0050") != 0) continue;
            if (state != "01") return -1;  // no longer established: the client has closed its end
            const size_t colon = queues.find(':');
            return colon == std::string::npos ? -1 : std::stol(queues.substr(colon + 1), nullptr, 16);
        }
        return -1;
    }

    // Waits until the client holds every byte sent on the connection: each one acknowledged by its end and
    // read from there. False when the client closed its end first (or the peer is stopping).
    bool clientHoldsAll(int fd) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            int unacknowledged = 0;
            if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) return false;
            if (unacknowledged == 0) {
                const long unread = clientUnread(fd);
                if (unread < 0) return false;
                if (unread == 0) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Waits until a request has arrived on the connection (without reading it).
    bool requestArrived(int fd) const {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }

    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++connections_;
            PeerAnswer answer;
            std::string request;
            answer = handler_(std::string());  // peek at the scripted behaviour before reading
            if (answer.closeAtOnce) {
                // After the request is there, so that the client's write has certainly gone through: the
                // unread request makes the close a reset, which the client meets when it reads.
                requestArrived(client);
                ::close(client);
                continue;
            }
            request = readRequest(client);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            answer = handler_(request);
            if (answer.silent) {
                held_.push_back(client);
                if (answer.then) answer.then();
                continue;
            }
            if (answer.after == PeerAnswer::After::Trickle) {
                // The head at once, the body byte by byte, each once the client has taken what came before.
                const size_t head = answer.bytes.find("\r\n\r\n");
                const size_t split = head == std::string::npos ? 0 : head + 4;
                ::send(client, answer.bytes.data(), split, MSG_NOSIGNAL);
                for (char c : answer.bytes.substr(split)) {
                    if (!clientHoldsAll(client)) break;
                    if (answer.then) answer.then();
                    if (::send(client, &c, 1, MSG_NOSIGNAL) != 1) break;
                }
                ::close(client);
                continue;
            }
            size_t sent = 0;
            while (sent < answer.bytes.size()) {
                const ssize_t n = ::send(client, answer.bytes.data() + sent, answer.bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            if (answer.after == PeerAnswer::After::KeepOpen) {
                held_.push_back(client);
                if (answer.then && clientHoldsAll(client)) answer.then();
            } else if (answer.after == PeerAnswer::After::CloseWhenHeld) {
                if (clientHoldsAll(client) && answer.then) answer.then();
                ::shutdown(client, SHUT_WR);
                ::close(client);
            } else {
                ::shutdown(client, SHUT_WR);
                ::close(client);
            }
        }
    }

    Handler handler_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> held_;
};

inline PeerAnswer httpAnswer(std::string const& statusLine, std::string const& body) {
    PeerAnswer answer;
    answer.bytes = statusLine + "\r\nContent-Type: text/plain\r\n\r\n" + body;
    return answer;
}

}  // namespace crv::test
