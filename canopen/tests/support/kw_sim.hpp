#pragma once

// The simulated CAN bus with its KW USB-CAN adapter on a pseudo-terminal (python3.12 -m sim.drive
// --can-nodes ... --can-kw), started by the test program itself and ended with it. The simulator's output
// lines "<what> <value>" give the adapter's terminal ("pty-kw"); "ready" ends them.

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace crv::test {

class KwSimulator {
public:
    // nodes like "1,2"; testsDir is the folder that holds the simulator's package "sim".
    KwSimulator(std::string const& nodes, std::string const& testsDir, std::string const& python)
        : process(std::vector<std::string>{python, "-m", "sim.drive", "--can-nodes", nodes, "--can-kw", "--sampler",
                                           "none", "--duration", "600"},
                  testsDir) {
        ready = process.awaitStart([this](std::string const& line) { return served.take(line); });
    }
    ~KwSimulator() { process.stop(0); }
    KwSimulator(KwSimulator const&) = delete;
    KwSimulator& operator=(KwSimulator const&) = delete;

    std::string kwPort() const { return served.value("pty-kw"); }

    bool ready = false;

private:
    ChildProcess process;
    Announcements served;
};

}  // namespace crv::test
