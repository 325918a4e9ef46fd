// What the core adds to an object read: readNumber through the accessor (core lock, handle check, the
// plug-in's entry object) against the same read made on the fake plug-in's hardware accessor directly.
// Prints the ratio of the two and the time added per call.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "core/tests/core_test_support.hpp"
#include "plugin-framework/i_hardware_accessor.hpp"

namespace crv::test {
namespace {

// Times one readNumber call on two routes, through a core and on an accessor taken straight from
// the plug-in library. Both benchmarks share one fixture that installs the fake plug-in in a
// temporary folder, opens its bus and connects a device. The reporter keeps the time of each run
// by benchmark name, and main compares the two once the runs are finished.
struct Setup {
    Setup() {
        testLogFolder();
        pluginFile = installPlugin(folder, "fakeplugin", "bench");
        core = std::make_unique<CorvaneAccessorCore>(folder.path);
        core->listAvailableBusHardware();
        script = std::make_unique<ScriptHandle>(pluginFile);
        {
            // The inner braces release the script's mutex before the core calls into the plug-in
            // again.
            std::lock_guard<std::mutex> lock((*script)->mutex);
            (*script)->recording = false;
        }
        bus = fakeBus("bench");
        core->openBusHardwareWithProtocol(bus, BusHardwareOptions());
        handle = core->addDevice(DeviceId(bus, 1, "drive")).getResult();
        core->connectDevice(handle);
        library = std::make_unique<boost::dll::shared_library>(pluginFile);
        accessor = library->get<std::shared_ptr<IHardwareAccessor>>("hardwareAccessor");
        pluginHandle = DeviceHandle(1000);
    }

    TempFolder folder;
    std::string pluginFile;
    std::unique_ptr<CorvaneAccessorCore> core;
    std::unique_ptr<ScriptHandle> script;
    std::unique_ptr<boost::dll::shared_library> library;
    // Declared after the library and so destroyed before it, while the plug-in code that the
    // object's destructor needs is still mapped.
    std::shared_ptr<IHardwareAccessor> accessor;
    BusHardwareId bus;
    DeviceHandle handle;
    DeviceHandle pluginHandle;
};

Setup& setup() {
    static Setup instance;
    return instance;
}

void BM_DirectReadNumber(benchmark::State& state) {
    // Fetched outside the loop, so the lookup of the static fixture is not part of the measured
    // time.
    IHardwareAccessor& accessor = *setup().accessor;
    DeviceHandle handle = setup().pluginHandle;
    for (auto _ : state) {
        ResultInt value = accessor.readNumber(handle, OdIndex(0x6064, 0));
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_DirectReadNumber);

void BM_ForwardedReadNumber(benchmark::State& state) {
    CorvaneAccessorCore& core = *setup().core;
    DeviceHandle handle = setup().handle;
    for (auto _ : state) {
        ResultInt value = core.readNumber(handle, OdIndex(0x6064, 0));
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ForwardedReadNumber);

// Keeps the time per iteration of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.iterations > 0) {
                // A later run of the same name overwrites the earlier value.
                nanoseconds[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> nanoseconds;
};

}  // namespace
}  // namespace crv::test

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Builds the fixture before the first benchmark, so loading and connecting are not timed.
    crv::test::setup();
    crv::test::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double direct = reporter.nanoseconds["BM_DirectReadNumber"];
    double forwarded = reporter.nanoseconds["BM_ForwardedReadNumber"];
    // A benchmark that was filtered out leaves 0 in the map and no ratio is printed. With 50 ns
    // direct and 250 ns forwarded the line shows ratio 5.00 and 200 ns added.
    if (direct > 0 && forwarded > 0) {
        std::printf("forwarded/direct readNumber: ratio %.2f, added %.0f ns per call (target: under 1000 ns)\n",
                    forwarded / direct, forwarded - direct);
    }
    benchmark::Shutdown();
    return 0;
}
