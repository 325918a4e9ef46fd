// The network runtime against the simulated segment (in process, frame hook), timed side by side:
// - SDO read latency of a drive with the operational thread exchanging process data, over the same
//   reads without it (ratio: what the cyclic exchange costs a mailbox transfer);
// - the process-data cycle: exchanges per second (frames counted by the segment) while SDO reads run from
//   another thread, over the rate without them;
// - the same cycle's period and jitter (each period's distance from the median period) from the operational
//   thread's own record: the moment each cycle hands its frame to the master, taken by a master function
//   table that stamps the time and calls the master's own send; with SDO reads from another thread over
//   without them;
// - the operational thread's share of a processor (its own CPU time over the time it ran) beside that period
//   and jitter, alone and with the SDO reads;
// - INIT to OP over INIT to PRE-OP (the cost of mapping, PDO tables and clocks on the way up).
// The simulated segment (a child process) runs on other processors than the master's threads when the
// program may use two or more, so that the real-time threads of the master do not slow the segment down
// and the figures are the master's own. Prints medians, p99 and maxima in microseconds and the ratios;
// asserts nothing about speed.
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

// The operational thread's cycles: the time at which each one sends its process data. One writer (the
// operational thread) appends; the reader takes the stamps below a count it loaded.
struct CycleRecord {
    static constexpr std::size_t capacity = std::size_t(1) << 20;
    std::vector<int64_t> stamps = std::vector<int64_t>(capacity);
    std::vector<int64_t> cpuTimes = std::vector<int64_t>(capacity);  // the thread's CPU time, nanoseconds
    std::atomic<std::size_t> count{0};
    std::atomic<bool> on{false};
};

CycleRecord& cycleRecord() {
    static CycleRecord record;
    return record;
}

int stampAndSendProcessData(ecx_context* context) {
    CycleRecord& record = cycleRecord();
    if (record.on.load(std::memory_order_relaxed)) {
        std::size_t const at = record.count.load(std::memory_order_relaxed);
        if (at < CycleRecord::capacity) {
            auto const since = Clock::now().time_since_epoch();
            record.stamps[at] = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
            timespec used{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
            record.cpuTimes[at] = static_cast<int64_t>(used.tv_sec) * 1000000000 + used.tv_nsec;
            record.count.store(at + 1, std::memory_order_release);
        }
    }
    return rt::defaultMasterApi().sendProcessData(context);
}

// The periods in microseconds between the cycles recorded from `from` up to `to`.
std::vector<double> periodsOf(std::size_t from, std::size_t to) {
    const CycleRecord& record = cycleRecord();
    std::vector<double> periods;
    for (std::size_t i = from + 1; i < to; ++i) periods.push_back((record.stamps[i] - record.stamps[i - 1]) / 1000.0);
    return periods;
}

// The operational thread's CPU time over the time that passed, between the cycles `from` and `to` - 1.
double processorShareOf(std::size_t from, std::size_t to) {
    const CycleRecord& record = cycleRecord();
    if (to < from + 2) return 0.0;
    double const passed = static_cast<double>(record.stamps[to - 1] - record.stamps[from]);
    return passed > 0 ? static_cast<double>(record.cpuTimes[to - 1] - record.cpuTimes[from]) / passed : 0.0;
}

// The processors this program may use, split in two halves: the master's (first) and the segment's.
struct ProcessorSplit {
    cpu_set_t master, segment;
    int masterCount = 0, segmentCount = 0;
};

ProcessorSplit splitProcessors() {
    cpu_set_t allowed;
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    ProcessorSplit split;
    CPU_ZERO(&split.master);
    CPU_ZERO(&split.segment);
    int const total = CPU_COUNT(&allowed);
    for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, (total < 2 || seen < total / 2) ? &split.master : &split.segment);
        if (total < 2) CPU_SET(cpu, &split.segment);
        ++seen;
    }
    split.masterCount = CPU_COUNT(&split.master);
    split.segmentCount = CPU_COUNT(&split.segment);
    return split;
}

// Each period's distance from the median period.
std::vector<double> jitterOf(const std::vector<double>& periods, double median) {
    std::vector<double> jitter;
    for (double period : periods) jitter.push_back(period > median ? period - median : median - period);
    return jitter;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

long framesOf(SimulatedSegment& segment) {
    std::string const state = segment.control(R"({"op": "state"})");
    std::size_t at = state.find("\"frames\"");
    if (at == std::string::npos) return 0;
    return std::atol(state.c_str() + state.find(':', at) + 1);
}

}  // namespace

int main() {
    if (crv::test::ecatsim::installFrameHook() != S_OK) return 1;
    // The segment's process inherits the processors of the thread that starts it; the master's threads
    // (this one, the operational thread, the reader) those of this thread afterwards.
    ProcessorSplit const split = splitProcessors();
    ::sched_setaffinity(0, sizeof split.segment, &split.segment);
    SimulatedSegment segment("drive,io");
    ::sched_setaffinity(0, sizeof split.master, &split.master);
    std::printf("processors: master %d, simulated segment %d%s (machine shared with other work)\n", split.masterCount,
                split.segmentCount, split.masterCount + split.segmentCount < 2 ? "" : ", apart");
    rt::EtherCATNetwork network(segment.interfaceName());
    static rt::MasterApi stamping = rt::defaultMasterApi();
    stamping.sendProcessData = stampAndSendProcessData;
    network.setMasterApi(&stamping);
    if (!network.connect().ok()) return 1;

    Clock::time_point start = Clock::now();
    if (!network.setNetworkToState(EC_STATE_PRE_OP).ok()) return 1;
    double const toPreOp = usSince(start);
    Stats const quiet = statsOf(sdoReads(network, 200));
    if (!network.setNetworkToState(EC_STATE_INIT).ok()) return 1;
    start = Clock::now();
    if (!network.setNetworkToState(EC_STATE_OPERATIONAL).ok()) return 1;
    double const toOp = usSince(start);

    // Exchanges per second without and with SDO reads from another thread; the operational thread's
    // cycles recorded over the same two windows.
    CycleRecord& record = cycleRecord();
    record.on = true;
    long before = framesOf(segment);
    std::size_t const aloneFrom = record.count.load(std::memory_order_acquire);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::size_t const aloneTo = record.count.load(std::memory_order_acquire);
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
    std::size_t const busyFrom = record.count.load(std::memory_order_acquire);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::size_t const busyTo = record.count.load(std::memory_order_acquire);
    long const framesWithSdo = framesOf(segment) - before - 1;
    stop = true;
    reader.join();
    record.on = false;
    Stats const withPdo = statsOf(busy);
    std::vector<double> const alonePeriods = periodsOf(aloneFrom, aloneTo);
    std::vector<double> const busyPeriods = periodsOf(busyFrom, busyTo);
    Stats const periodAlone = statsOf(alonePeriods);
    Stats const periodBusy = statsOf(busyPeriods);
    Stats const jitterAlone = statsOf(jitterOf(alonePeriods, periodAlone.median));
    Stats const jitterBusy = statsOf(jitterOf(busyPeriods, periodBusy.median));

    std::printf("SDO read latency us (median/p99/max): without process data %.0f/%.0f/%.0f, with %.0f/%.0f/%.0f; "
                "ratio of medians %.2f\n",
                quiet.median, quiet.p99, quiet.max, withPdo.median, withPdo.p99, withPdo.max,
                quiet.median > 0 ? withPdo.median / quiet.median : 0.0);
    std::printf("process-data frames per second: alone %.0f (period %.0f us); all frames with SDO reads running %.0f; "
                "ratio %.2f\n",
                cyclesAlone, cyclesAlone > 0 ? 1e6 / cyclesAlone : 0.0, framesWithSdo / 0.5,
                cyclesAlone > 0 ? (framesWithSdo / 0.5) / cyclesAlone : 0.0);
    std::printf("process-data cycle period us (median/p99/max, %zu and %zu cycles): alone %.0f/%.0f/%.0f, with SDO "
                "reads from another thread %.0f/%.0f/%.0f; ratios %.2f/%.2f/%.2f\n",
                alonePeriods.size(), busyPeriods.size(), periodAlone.median, periodAlone.p99, periodAlone.max,
                periodBusy.median, periodBusy.p99, periodBusy.max, ratio(periodBusy.median, periodAlone.median),
                ratio(periodBusy.p99, periodAlone.p99), ratio(periodBusy.max, periodAlone.max));
    std::printf("process-data cycle jitter us (distance from the median period, median/p99/max): alone "
                "%.0f/%.0f/%.0f, with SDO reads from another thread %.0f/%.0f/%.0f; ratios %.2f/%.2f/%.2f\n",
                jitterAlone.median, jitterAlone.p99, jitterAlone.max, jitterBusy.median, jitterBusy.p99,
                jitterBusy.max, ratio(jitterBusy.median, jitterAlone.median), ratio(jitterBusy.p99, jitterAlone.p99),
                ratio(jitterBusy.max, jitterAlone.max));
    double const shareAlone = processorShareOf(aloneFrom, aloneTo);
    double const shareBusy = processorShareOf(busyFrom, busyTo);
    std::printf("operational thread's share of a processor in OP: alone %.3f (period median %.0f us, jitter median/p99 "
                "%.0f/%.0f us), with SDO reads from another thread %.3f (period %.0f us, jitter %.0f/%.0f us); "
                "ratio %.2f\n",
                shareAlone, periodAlone.median, jitterAlone.median, jitterAlone.p99, shareBusy, periodBusy.median,
                jitterBusy.median, jitterBusy.p99, ratio(shareBusy, shareAlone));
    std::printf("INIT to OP %.0f us, INIT to PRE-OP %.0f us; ratio %.2f\n", toOp, toPreOp, toPreOp > 0 ? toOp / toPreOp : 0.0);
    return network.disconnect().ok() ? 0 : 1;
}
