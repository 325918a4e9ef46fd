#pragma once

// The far end of a KW USB-CAN adapter's serial line in the test's own process: it reads what the library
// writes on a pseudo-terminal, keeps every line and answers command lines as the test's policy says
// (by default "[<n>] OK"). The Python simulator (tests/sim/kw_adapter.py) plays the full adapter in the
// end-to-end tests; this one lets a test script each answer.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugin-libs/serial/tests/pty_pair.hpp"

namespace can_test {

class KwFarEnd {
public:
    // The reply to command n (nothing: no reply).
    using Policy = std::function<std::optional<std::string>(int number, std::string const& command)>;

    static std::optional<std::string> ok(int number, std::string const&) {
        return "[" + std::to_string(number) + "] OK\n";
    }

    explicit KwFarEnd(Policy policy = ok) : policy(std::move(policy)) {
        // A raw line from the start, as the adapter's port is: no echo of what the far end sends early.
        termios raw = pty.settings();
        ::cfmakeraw(&raw);
        ::tcsetattr(pty.slave, TCSANOW, &raw);
        worker = std::thread([this] { run(); });
    }
    ~KwFarEnd() { stop(); }
    KwFarEnd(const KwFarEnd&) = delete;
    KwFarEnd& operator=(const KwFarEnd&) = delete;

    void setPolicy(Policy p) {
        std::lock_guard lock(mutex);
        policy = std::move(p);
    }

    // Bytes from the adapter to the library.
    void send(std::string const& bytes) { pty.send(bytes); }

    // While set, the far end reads nothing: the line's buffer fills, as with an adapter that hangs.
    std::atomic<bool> paused{false};

    // The adapter is pulled: the line hangs up.
    void unplug() {
        stop();
        pty.closeMaster();
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        return received;
    }

    // Waits until a line equal to text came (bounded: 30 s, only against a hang); true when it did.
    bool waitForLine(std::string const& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            for (auto const& l : received) {
                if (l == text) return true;
            }
            return false;
        });
    }

    std::vector<std::string> commands() {
        std::vector<std::string> result;
        for (auto const& l : lines()) {
            if (!l.empty() && l[0] == '[') result.push_back(l);
        }
        return result;
    }

    serial_test::PtyPair pty;

private:
    void stop() {
        running = false;
        if (worker.joinable()) worker.join();
    }

    void run() {
        std::string buffer;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (running && std::chrono::steady_clock::now() < end) {
            if (paused) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pollfd p{pty.master, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0 || (p.revents & POLLIN) == 0) continue;
            char chunk[512];
            const ssize_t n = ::read(pty.master, chunk, sizeof chunk);
            if (n <= 0) continue;
            buffer.append(chunk, static_cast<size_t>(n));
            size_t pos;
            while ((pos = buffer.find('\n')) != std::string::npos) {
                const std::string line = buffer.substr(0, pos);
                buffer.erase(0, pos + 1);
                std::optional<std::string> reply;
                {
                    std::lock_guard lock(mutex);
                    received.push_back(line);
                    if (line.size() > 3 && line[0] == '[') {
                        const size_t close = line.find("] ");
                        if (close != std::string::npos) {
                            reply = policy(std::atoi(line.c_str() + 1), line.substr(close + 2));
                        }
                    }
                }
                changed.notify_all();
                if (reply) pty.send(*reply);
            }
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> received;
    Policy policy;
    std::atomic<bool> running{true};
    std::thread worker;
};

}  // namespace can_test
