#pragma once

// The simulated mass-storage drives (python3.12 -m sim.msc_drive), started by the test itself in a
// fixture tree of its own. The plug-in reads the tree through CORVANE_TEST_SYS, CORVANE_TEST_DEV,
// CORVANE_TEST_PROC and CORVANE_TEST_LOCK_FOLDER, which exportEnvironment sets; call it before the plug-in
// is loaded. The simulator needs fanotify permission events (root); without them `available` is false.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace crv::test {

struct SimulatedVolume {
    std::string mount;
    std::string key;
    std::string location;
};

class MscSim {
public:
    MscSim(const std::string& python, const std::string& testsDir, const std::vector<std::string>& options) {
        root = std::filesystem::temp_directory_path() / ("corvane-msc-e2e-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        control = (root / "control.sock").string();
        int out[2];
        if (::pipe(out) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::setenv("PYTHONPATH", testsDir.c_str(), 1);
            std::vector<std::string> args = {python, "-m", "sim.msc_drive", "--root", (root / "tree").string(),
                                             "--control", control, "--duration", "900"};
            args.insert(args.end(), options.begin(), options.end());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        stdoutFd = out[0];
        std::string pending;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{stdoutFd, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buffer[1024];
            const ssize_t n = ::read(stdoutFd, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                std::istringstream words(line);
                std::string what;
                words >> what;
                if (what == "ready") {
                    available = true;
                    return;
                }
                if (what == "unavailable") return;
                if (what == "root") words >> tree;
                if (what == "drive") {
                    int number = 0;
                    SimulatedVolume volume;
                    words >> number >> volume.mount >> volume.key >> volume.location;
                    volumes.push_back(volume);
                }
            }
        }
    }
    ~MscSim() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(20000);
            if (::waitpid(pid, &status, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
        }
        if (stdoutFd >= 0) ::close(stdoutFd);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    MscSim(const MscSim&) = delete;
    MscSim& operator=(const MscSim&) = delete;

    void exportEnvironment() const {
        ::setenv("CORVANE_TEST_SYS", (tree + "/sys").c_str(), 1);
        ::setenv("CORVANE_TEST_DEV", (tree + "/dev").c_str(), 1);
        ::setenv("CORVANE_TEST_PROC", (tree + "/proc").c_str(), 1);
        ::setenv("CORVANE_TEST_LOCK_FOLDER", (tree + "/lock").c_str(), 1);
    }

    bool available = false;
    std::string control;
    std::string tree;
    std::vector<SimulatedVolume> volumes;
    std::filesystem::path root;

private:
    pid_t pid = -1;
    int stdoutFd = -1;
};

}  // namespace crv::test
