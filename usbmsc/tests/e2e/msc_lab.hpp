#pragma once

// The simulated mass-storage drives (python3.12 -m sim.msc_drive), started by the test itself in a
// fixture tree of its own. The plug-in reads the tree through CORVANE_TEST_SYS, CORVANE_TEST_DEV,
// CORVANE_TEST_PROC and CORVANE_TEST_LOCK_FOLDER, which exportEnvironment sets; call it before the plug-in
// is loaded. The simulator needs fanotify permission events (root); without them `available` is false.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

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
        std::vector<std::string> args = {python, "-m", "sim.msc_drive", "--root", (root / "tree").string(),
                                         "--control", control, "--duration", "900"};
        args.insert(args.end(), options.begin(), options.end());
        process = std::make_unique<ChildProcess>(args, testsDir);
        available = process->awaitStart([this](const std::string& line) { return take(line); });
    }
    ~MscSim() {
        process->stop(0);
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
    // "root <folder>" and "drive <n> <mount> <key> <location>" come before "ready"; "unavailable" instead
    // of it when the machine lacks what the simulator needs.
    StartLine take(const std::string& line) {
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "ready") return StartLine::Ready;
        if (what == "unavailable") return StartLine::Failed;
        if (what == "root") words >> tree;
        if (what == "drive") {
            int number = 0;
            SimulatedVolume volume;
            words >> number >> volume.mount >> volume.key >> volume.location;
            volumes.push_back(volume);
        }
        return StartLine::More;
    }

    std::unique_ptr<ChildProcess> process;
};

}  // namespace crv::test
