#pragma once

// The maker's USB drives as a test sees them: the simulated drive behind N virtual COM ports
// (python3.12 -m sim.drive --pty-ol N, started by the test), a fixture sysfs / dev / proc tree in which
// drive i is a USB device on port i + 1 of hub 1-1 (bus 1, device 4) with its tty ttyACM<i> leading to
// the drive's pseudo-terminal, and a second process that holds a port's lock file.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "modbus/src/ostrel_usb_vcp_locker.hpp"
#include "modbus/tests/e2e/lab.hpp"
#include "plugin-libs/usb/tests/usb_fixture.hpp"
#include "tests/support/child_process.hpp"

namespace crv::test {

// The simulated drive behind `drives` virtual COM ports. Its lines "pty-ol PATH", "pty-ol1 PATH", ...
// name the ports; after a reboot with newPathOnReboot a port announces its new path the same way.
class OlSim {
public:
    OlSim(int drives, bool newPathOnReboot, std::string const& testsDir) {
        control = (std::filesystem::temp_directory_path() /
                   ("corvane-usb-sim-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + ".sock"))
                      .string();
        std::vector<std::string> argv = {python312(), "-m", "sim.drive", "--pty-ol", std::to_string(drives),
                                         "--sampler", "none", "--control", control, "--duration", "900"};
        if (newPathOnReboot) argv.push_back("--ol-new-path-on-reboot");
        process = std::make_unique<ChildProcess>(argv, testsDir);
        paths.resize(static_cast<size_t>(drives));
        ready = process->awaitStart([this](std::string const& line) {
            if (line == "ready") return StartLine::Ready;
            take(line);
            return StartLine::More;
        });
    }
    ~OlSim() {
        process.reset();
        std::error_code ignored;
        std::filesystem::remove(control, ignored);
    }

    // The next announcement of a port within the time: the drive's number and its path.
    std::optional<std::pair<size_t, std::string>> nextAnnouncement(int timeoutMs) {
        const std::string line = process->nextLine(timeoutMs);
        const size_t i = line.empty() ? SIZE_MAX : take(line);
        if (i == SIZE_MAX) return std::nullopt;
        return std::make_pair(i, paths[i]);
    }

    // Waits for drive i to announce its port again (after a reboot or a replug; the terminal may get
    // its old number back); answers the path, empty when none came in time.
    std::string awaitPath(size_t i, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string line = process->nextLine(200);
            if (!line.empty() && take(line) == i) return paths[i];
        }
        return {};
    }

    // The request counts of the drives, in drive order (from the control channel's state).
    std::vector<long long> requestCounts() const {
        const std::string state = SimControl(control).request("{\"op\": \"state\"}");
        std::vector<long long> counts;
        static const std::regex pattern("\"requests\": ([0-9]+)");
        for (auto it = std::sregex_iterator(state.begin(), state.end(), pattern); it != std::sregex_iterator(); ++it)
            counts.push_back(std::stoll((*it)[1]));
        return counts;
    }

    bool ready = false;
    std::string control;
    std::vector<std::string> paths;

private:
    // Keeps a port's path; answers the drive's number, or SIZE_MAX for another line.
    size_t take(std::string const& line) {
        if (line.rfind("pty-ol", 0) != 0) return SIZE_MAX;
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) return SIZE_MAX;
        const std::string key = line.substr(0, blank);
        const size_t i = key == "pty-ol" ? 0 : std::stoul(key.substr(6));
        if (i >= paths.size()) return SIZE_MAX;
        paths[i] = line.substr(blank + 1);
        return i;
    }
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::unique_ptr<ChildProcess> process;
};

// The fixture tree for the first `drives` ports of a simulator; optionally a port of another USB
// product of the maker (a KW USB-CAN adapter, 5e3b:0006) in front of and behind them.
class UsbDriveTree {
public:
    UsbDriveTree(OlSim const& sim, size_t drives, bool otherPorts = false) {
        hub = fixture.addHub(1, 4, "1-1");
        size_t tty = 0;
        auto other = [&](unsigned hubPort) {
            const auto device = fixture.addDevice(hub, hubPort, "5e3b", "0006", "KW" + std::to_string(hubPort));
            fixture.addVcp(device, "ttyACM" + std::to_string(tty++));
        };
        if (otherPorts) other(8);
        for (size_t i = 0; i < drives; ++i) {
            const auto device = fixture.addDevice(hub, static_cast<unsigned>(i + 1), "5e3b", "0005",
                                                  "SN" + std::to_string(i));
            const std::string name = "ttyACM" + std::to_string(tty++);
            interfaces.push_back(fixture.addVcp(device, name));
            ttys.push_back(name);
            fixture.linkTty(name, sim.paths[i]);
        }
        if (otherPorts) other(9);
    }

    // The base location path of drive i: its interface directory, all links resolved.
    std::string basePath(size_t i) const { return std::filesystem::canonical(interfaces[i]).string(); }
    // The device id of drive i: port i + 1 on hub 1004.
    static unsigned deviceNumber(size_t i) { return static_cast<unsigned>(((i + 1) << 16) | 1004); }
    std::string lockFile(size_t i) const {
        return fixture.path("lock/" + OstrelUsbVcpLocker::generateNamedMutexName(basePath(i)));
    }

    UsbFixture fixture;
    std::string hub;
    std::vector<std::string> interfaces;
    std::vector<std::string> ttys;
};

// What the system's device manager does for the tree while it lives: the tty of a drive whose terminal
// has gone (a reboot, an unplug) is removed, so that nothing opens a terminal number that another
// process may get next; a drive that attaches again gets its tty back, or the name given to renameNext.
class DeviceManager {
public:
    DeviceManager(OlSim& sim, UsbDriveTree& tree) : sim(sim), tree(tree), thread([this] { run(); }) {}
    ~DeviceManager() {
        stopping = true;
        thread.join();
    }
    DeviceManager(DeviceManager const&) = delete;
    DeviceManager& operator=(DeviceManager const&) = delete;

    void renameNext(size_t drive, std::string const& tty) {
        std::lock_guard lock(mutex);
        renames[drive] = tty;
    }

private:
    void run() {
        // Bounded: the simulator ends after its own duration, and the owner stops the thread.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(15);
        while (!stopping && std::chrono::steady_clock::now() < deadline) {
            const auto announced = sim.nextAnnouncement(20);
            std::lock_guard lock(mutex);
            for (std::string const& tty : tree.ttys) {
                const auto link = tree.fixture.root / "dev" / tty;
                std::error_code error;
                if (std::filesystem::is_symlink(link, error) && !std::filesystem::exists(link, error))
                    std::filesystem::remove(link, error);
            }
            if (!announced || announced->first >= tree.ttys.size()) continue;
            std::string& tty = tree.ttys[announced->first];
            const auto rename = renames.find(announced->first);
            if (rename == renames.end()) {
                tree.fixture.linkTty(tty, announced->second);
            } else {
                tree.fixture.renameTty(tty, rename->second, announced->second);
                tty = rename->second;
                renames.erase(rename);
            }
        }
    }

    OlSim& sim;
    UsbDriveTree& tree;
    std::mutex mutex;
    std::map<size_t, std::string> renames;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// Another process that holds a lock file (a whole-file write lock) until it is told to let go.
class LockHolder {
public:
    explicit LockHolder(std::string const& lockFile)
        : process({python312(), "-c",
                   "import fcntl, os, sys\n"
                   "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o666)\n"
                   "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
                   "print('held', flush=True)\n"
                   "sys.stdin.readline()\n",
                   lockFile}) {
        held = process.nextLine(30000) == "held";
    }
    void release() { process.stop(); }

    ChildProcess process;
    bool held = false;
};

}  // namespace crv::test
