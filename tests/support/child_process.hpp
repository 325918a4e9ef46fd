#pragma once

// A test's own helper process (a simulated peer of tests/sim/, or a small Python script): started with its
// standard output and input on pipes, read line by line within bounded waits, and ended (TERM, then KILL)
// when the object goes. Shared by the C++ tests of every plug-in that start a simulator themselves.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace crv::test {

// The Python that runs the simulators: CORVANE_PYTHON when set, else the one the build found.
inline std::string python312() {
    const char* configured = std::getenv("CORVANE_PYTHON");
    if (configured != nullptr && *configured != '\0') return configured;
#if defined(CORVANE_PYTHON_EXE)
    return CORVANE_PYTHON_EXE;
#else
    return "python3.12";
#endif
}

// What a line printed while a simulator comes up means to the one waiting for it.
enum class StartLine {
    More,    // read on
    Ready,   // it is up
    Failed,  // it cannot run here; stop waiting
};

class ChildProcess {
public:
    // argv[0] is looked up in PATH; pythonPath, when given, becomes the child's PYTHONPATH.
    explicit ChildProcess(std::vector<std::string> const& argv, std::string const& pythonPath = "") {
        int out[2];
        int in[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        if (::pipe2(in, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(in[0], 0);
            if (!pythonPath.empty()) ::setenv("PYTHONPATH", pythonPath.c_str(), 1);
            std::vector<char*> args;
            for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        stdoutFd = out[0];
        stdinFd = in[1];
    }
    ~ChildProcess() { stop(); }
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;

    // The next line of output within the time; empty when none came (or the child ended).
    std::string nextLine(int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t end = pending.find('\n');
            if (end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || stdoutFd < 0) return {};
            pollfd p{stdoutFd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200))) <= 0) continue;
            char buffer[512];
            const ssize_t n = ::read(stdoutFd, buffer, sizeof buffer);
            if (n <= 0) return {};
            pending.append(buffer, static_cast<size_t>(n));
        }
    }

    // Hands the lines the child prints while it comes up to `take` until it answers Ready or Failed, the
    // output ends or the time is up; true for Ready.
    bool awaitStart(std::function<StartLine(std::string const&)> const& take, int timeoutMs = 30000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Bounded in lines too: a simulator says far fewer before it is up.
        for (int i = 0; i < 10000; ++i) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return false;
            const std::string line = nextLine(static_cast<int>(left));
            if (line.empty()) return false;
            switch (take(line)) {
                case StartLine::Ready:
                    return true;
                case StartLine::Failed:
                    return false;
                case StartLine::More:
                    break;
            }
        }
        return false;
    }

    void writeLine(std::string const& line) {
        const std::string text = line + "\n";
        if (stdinFd >= 0) (void)!::write(stdinFd, text.data(), text.size());
    }

    // Closes the child's input and gives it graceMs to end by itself before it is terminated.
    void stop(int graceMs = 500) {
        if (stdinFd >= 0) ::close(stdinFd);
        stdinFd = -1;
        if (pid > 0) {
            int status = 0;
            for (int i = 0; i < graceMs / 10 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(10000);
            if (::waitpid(pid, &status, WNOHANG) == 0) {
                ::kill(pid, SIGTERM);
                for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(20000);
                if (::waitpid(pid, &status, WNOHANG) == 0) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, &status, 0);
                }
            }
            pid = -1;
        }
        if (stdoutFd >= 0) ::close(stdoutFd);
        stdoutFd = -1;
    }

    pid_t pid = -1;

private:
    int stdoutFd = -1;
    int stdinFd = -1;
    std::string pending;
};

// The "<what> <value>" lines a simulator prints before its "ready", kept by <what> (the paths of its
// pseudo-terminals, for one).
class Announcements {
public:
    // For ChildProcess::awaitStart.
    StartLine take(std::string const& line) {
        if (line == "ready") return StartLine::Ready;
        const size_t blank = line.find(' ');
        if (blank != std::string::npos) values[line.substr(0, blank)] = line.substr(blank + 1);
        return StartLine::More;
    }
    // Empty when the simulator did not announce it.
    std::string value(std::string const& what) const {
        const auto found = values.find(what);
        return found == values.end() ? std::string() : found->second;
    }

private:
    std::map<std::string, std::string> values;
};

}  // namespace crv::test
