#pragma once

// A scripted HTTP peer for the client's tests: listens on port 80 of an address (inside a private network
// namespace), reads each request (head and Content-Length body) and answers with what the test's handler
// returns, then closes the connection, keeps it open, or closes at once. Runs on its own thread; every
// wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace crv::test {

struct PeerAnswer {
    enum class After { Close, KeepOpen, Trickle };
    std::string bytes;         // what is sent
    After after = After::Close;
    bool silent = false;       // read the request, send nothing, keep the connection
    bool closeAtOnce = false;  // close without reading or sending
    int trickleMs = 0;         // with Trickle: the head, then one byte of the body each trickleMs, then close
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
    static std::string readRequest(int fd) {
        std::string data;
        char chunk[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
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
                continue;
            }
            if (answer.after == PeerAnswer::After::Trickle) {
                // The head at once, the body byte by byte.
                const size_t head = answer.bytes.find("\r\n\r\n");
                const size_t split = head == std::string::npos ? 0 : head + 4;
                ::send(client, answer.bytes.data(), split, MSG_NOSIGNAL);
                for (char c : answer.bytes.substr(split)) {
                    if (stop_) break;
                    if (::send(client, &c, 1, MSG_NOSIGNAL) != 1) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(answer.trickleMs));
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
