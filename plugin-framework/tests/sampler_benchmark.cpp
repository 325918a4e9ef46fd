// Achieved period and jitter of the software sampler against the requested period, at 1, 5 and 10 ms,
// with and without FIFO scheduling of the harvester, on the in-process bus with two tracked objects.
// Printed as counters: the mean period as a ratio of the request, percentiles of the deviation of each
// interval from the request (microseconds), and the periods missed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

#include "sampler_fixture.hpp"

using namespace crv;
using namespace crv::test;

namespace {

void softwareSamplerPeriod(benchmark::State& st) {
    auto const period = static_cast<uint16_t>(st.range(0));
    bool const fifo = st.range(1) != 0;
    uint32_t const samples = 100;
    std::vector<double> intervals;
    double missed = 0;
    bool granted = false;
    for (auto _ : st) {
        SamplerBench bench;
        bench.bus.readCostUs = 20;  // a fast bus: 20 us per read
        std::vector<uint64_t> stamps;
        stamps.reserve(samples + 8);
        bench.bus.onRead = [&](OdIndex const& at) {
            if (at == POSITION) stamps.push_back(steadyUsec());
        };
        Sampler::setFifoScheduling(fifo);
        SamplerConfiguration c = SamplerBench::software({POSITION, VELOCITY}, period, period * (samples - 1));
        if (bench.configure(c).hasError() || bench.start().hasError()) {
            st.SkipWithError("the sampler did not start");
            return;
        }
        bench.waitForEnd(std::chrono::milliseconds(period * samples * 4 + 2000));
        granted = bench.sampler().harvesterRunsWithFifo();
        Sampler::setFifoScheduling(true);
        // The first stamp is the measurement of configure.
        for (size_t i = 2; i < stamps.size(); ++i) intervals.push_back(static_cast<double>(stamps[i] - stamps[i - 1]));
        missed += samples - static_cast<double>(stamps.size() - 1);
    }
    if (intervals.empty()) return;
    double const requested = period * 1000.0;
    double mean = 0;
    for (double i : intervals) mean += i;
    mean /= static_cast<double>(intervals.size());
    std::vector<double> deviation;
    for (double i : intervals) deviation.push_back(std::fabs(i - requested));
    std::sort(deviation.begin(), deviation.end());
    auto percentile = [&](double p) {
        return deviation[std::min(deviation.size() - 1, static_cast<size_t>(p * static_cast<double>(deviation.size())))];
    };
    st.counters["mean/requested"] = mean / requested;
    st.counters["dev_p50_us"] = percentile(0.50);
    st.counters["dev_p90_us"] = percentile(0.90);
    st.counters["dev_p99_us"] = percentile(0.99);
    st.counters["dev_max_us"] = deviation.back();
    st.counters["missed"] = missed;
    st.counters["fifo_granted"] = granted ? 1 : 0;
}

}  // namespace

BENCHMARK(softwareSamplerPeriod)
    ->ArgNames({"period_ms", "fifo"})
    ->ArgsProduct({{1, 5, 10}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
