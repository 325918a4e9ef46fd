// The network runtime against the simulated segment (in process, frame hook), timed side by side:
// - SDO read latency of a drive with the operational thread exchanging process data, over the same
//   reads without it (ratio: what the cyclic exchange costs a mailbox transfer);
// - the process-data cycle: exchanges per second (frames counted by the segment) while SDO reads run from
//   another thread, over the rate without them;
// - INIT to OP over INIT to PRE-OP (the cost of mapping, PDO tables and clocks on the way up).
// Prints medians, p99 and maxima in microseconds and the ratios; asserts nothing about speed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ethercat/src/network/ethercat_network.hpp"
#include "tests/ethercat/ethercat_frame_hook.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using crv::test::ecatsim::SimulatedSegment;

struct Stats {
    double median, p99, max;
};

Stats statsOf(std::vector<double> values) {
    if (values.empty()) return {0, 0, 0};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[std::min(values.size() - 1, values.size() * 99 / 100)], values.back()};
}

double usSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::vector<double> sdoReads(rt::EtherCATNetwork& network, int count) {
    std::vector<double> times;
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        Clock::time_point const start = Clock::now();
        if (!network.readNumber(value, 1, 0x1018, 1).ok()) continue;
        times.push_back(usSince(start));
    }
    return times;
}

long framesOf(SimulatedSegment& segment) {
    std::string const state = segment.control(R"({"op": "state"})");
    std::size_t at = state.find("\"frames\"");
    if (at == std::string::npos) return 0;
    return std::atol(state.c_str() + state.find(':', at) + 1);
}

}  // namespace

int main() {
    if (crv::test::ecatsim::installFrameHook() != S_OK) return 1;
    SimulatedSegment segment("drive,io");
    rt::EtherCATNetwork network(segment.interfaceName());
    if (!network.connect().ok()) return 1;

    Clock::time_point start = Clock::now();
    if (!network.setNetworkToState(EC_STATE_PRE_OP).ok()) return 1;
    double const toPreOp = usSince(start);
    Stats const quiet = statsOf(sdoReads(network, 200));
    if (!network.setNetworkToState(EC_STATE_INIT).ok()) return 1;
    start = Clock::now();
    if (!network.setNetworkToState(EC_STATE_OPERATIONAL).ok()) return 1;
    double const toOp = usSince(start);

    // Exchanges per second without and with SDO reads from another thread.
    long before = framesOf(segment);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double const cyclesAlone = (framesOf(segment) - before - 1) / 0.5;
    std::atomic<bool> stop{false};
    std::vector<double> busy;
    std::thread reader([&] {
        while (!stop) {
            auto part = sdoReads(network, 10);
            busy.insert(busy.end(), part.begin(), part.end());
        }
    });
    before = framesOf(segment);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long const framesWithSdo = framesOf(segment) - before - 1;
    stop = true;
    reader.join();
    Stats const withPdo = statsOf(busy);

    std::printf("SDO read latency us (median/p99/max): without process data %.0f/%.0f/%.0f, with %.0f/%.0f/%.0f; "
                "ratio of medians %.2f\n",
                quiet.median, quiet.p99, quiet.max, withPdo.median, withPdo.p99, withPdo.max,
                quiet.median > 0 ? withPdo.median / quiet.median : 0.0);
    std::printf("process-data frames per second: alone %.0f (period %.0f us); all frames with SDO reads running %.0f; "
                "ratio %.2f\n",
                cyclesAlone, cyclesAlone > 0 ? 1e6 / cyclesAlone : 0.0, framesWithSdo / 0.5,
                cyclesAlone > 0 ? (framesWithSdo / 0.5) / cyclesAlone : 0.0);
    std::printf("INIT to OP %.0f us, INIT to PRE-OP %.0f us; ratio %.2f\n", toOp, toPreOp, toPreOp > 0 ? toOp / toPreOp : 0.0);
    return network.disconnect().ok() ? 0 : 1;
}
