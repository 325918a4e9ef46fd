#pragma once

// The simulated CAN bus with its KW USB-CAN adapter on a pseudo-terminal (python3.12 -m sim.drive
// --can-nodes ... --can-kw), started by the test program itself and ended with it. The simulator's output
// lines "<what> <value>" give the adapter's terminal ("pty-kw"); "ready" ends them.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace crv::test {

class KwSimulator {
public:
    // nodes like "1,2"; testsDir is the folder that holds the simulator's package "sim".
    KwSimulator(std::string const& nodes, std::string const& testsDir, std::string const& python) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::setenv("PYTHONPATH", testsDir.c_str(), 1);
            ::execlp(python.c_str(), python.c_str(), "-m", "sim.drive", "--can-nodes", nodes.c_str(), "--can-kw",
                     "--sampler", "none", "--duration", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        output = out[0];
        std::string pending;
        // At most 30 s for the simulator to come up, in bounded polls.
        for (int round = 0; round < 150 && !ready; ++round) {
            pollfd p{output, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buffer[512];
            const ssize_t n = ::read(output, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line == "ready") {
                    ready = true;
                    break;
                }
                const size_t blank = line.find(' ');
                if (blank != std::string::npos) served[line.substr(0, blank)] = line.substr(blank + 1);
            }
        }
    }
    ~KwSimulator() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (::waitpid(pid, &status, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
        }
        if (output >= 0) ::close(output);
    }
    KwSimulator(KwSimulator const&) = delete;
    KwSimulator& operator=(KwSimulator const&) = delete;

    std::string kwPort() const {
        const auto found = served.find("pty-kw");
        return found == served.end() ? std::string() : found->second;
    }

    bool ready = false;

private:
    pid_t pid = -1;
    int output = -1;
    std::map<std::string, std::string> served;
};

}  // namespace crv::test
