// Connect time on the USB bus with one, two and four drives attached (simulated drives behind the
// maker's virtual COM ports, through the fixture sysfs / dev tree). A connect rescans the bus to find its
// drive again, so it grows with the number of drives; the program prints each figure as a ratio to the
// one-drive connect.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "core/platform/host_services.hpp"
#include "modbus/src/plugin/modbus_usb_hardware.hpp"
#include "modbus/tests/usb_drive_lab.hpp"

namespace crv::test {
namespace {

const BusHardwareId USB_BUS("USB BUS", "MODBUS VCP", "UsbRoot0", "UsbBusVcp", "USB Bus");

OlSim* sim = nullptr;

// One connect and disconnect of the first drive while `drives` drives are attached.
void connectWithDrives(benchmark::State& state) {
    const size_t drives = static_cast<size_t>(state.range(0));
    UsbDriveTree tree(*sim, drives);
    ModbusUsbHardware bus(USB_BUS);
    const std::string base = tree.basePath(0);
    DeviceDescriptor device(DeviceId(USB_BUS, UsbDriveTree::deviceNumber(0), "",
                                     std::vector<uint8_t>(base.begin(), base.end()),
                                     tree.fixture.devPath(tree.ttys[0])));
    for (auto _ : state) {
        ResultVoid connected = bus.connectDevice(device);
        if (connected.hasError()) {
            state.SkipWithError(connected.getError().c_str());
            break;
        }
        state.PauseTiming();
        (void)bus.disconnectDevice(device);
        state.ResumeTiming();
    }
}
BENCHMARK(connectWithDrives)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

// Keeps each run's time per connect, by its number of drives.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override {
        for (Run const& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.benchmark_name();
            const int drives = std::stoi(name.substr(name.rfind('/') + 1));
            seconds[drives] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<int, double> seconds;
};

}  // namespace
}  // namespace crv::test

int main(int argc, char** argv) {
    crv::platform::registerHostServices();
    crv::test::OlSim sim(4, false, CORVANE_TESTS_DIR);
    if (!sim.ready) {
        std::fprintf(stderr, "the simulated drives did not start\n");
        return 1;
    }
    crv::test::sim = &sim;
    benchmark::Initialize(&argc, argv);
    crv::test::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto base = reporter.seconds.find(1);
    if (base != reporter.seconds.end() && base->second > 0) {
        for (auto const& [drives, time] : reporter.seconds)
            std::printf("connect with %d drive(s): %.3f ms, %.2f x the one-drive connect\n", drives, time,
                        time / base->second);
    }
    return 0;
}
