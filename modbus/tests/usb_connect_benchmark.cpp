// Connect time on the USB bus with one, two and four drives attached (simulated drives behind the
// maker's virtual COM ports, through the fixture sysfs / dev tree). A connect rescans the bus to find its
// drive again, so it grows with the number of drives; the program prints each figure as a ratio to the
// one-drive connect. Also the scan of four drives with one port held by another process, against the
// scan with none.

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

// A scan of four drives of which `busy` are held by another process: a held port is left alone at the
// cost of one lock attempt that does not wait.
void scanFourDrivesWithBusyPorts(benchmark::State& state) {
    const size_t busy = static_cast<size_t>(state.range(0));
    UsbDriveTree tree(*sim, 4);
    std::vector<std::unique_ptr<LockHolder>> holders;
    for (size_t i = 0; i < busy; ++i) holders.push_back(std::make_unique<LockHolder>(tree.lockFile(i)));
    ModbusUsbHardware bus(USB_BUS);
    for (auto _ : state) {
        ResultDeviceIds found = bus.scanDevices({}, nullptr);
        if (found.getResult().size() != 4 - busy) {
            state.SkipWithError("the scan found another number of drives");
            break;
        }
    }
}
BENCHMARK(scanFourDrivesWithBusyPorts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration (milliseconds), by its name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override {
        for (Run const& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            milliseconds[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> milliseconds;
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
    auto const& ms = reporter.milliseconds;
    auto const ratio = [&](std::string const& name, std::string const& base, char const* text) {
        if (ms.count(name) == 0 || ms.count(base) == 0 || ms.at(base) <= 0) return;
        std::printf("%s: %.3f ms, %.2f x %s\n", name.c_str(), ms.at(name), ms.at(name) / ms.at(base), text);
    };
    for (char const* drives : {"1", "2", "4"})
        ratio(std::string("connectWithDrives/") + drives, "connectWithDrives/1", "the one-drive connect");
    ratio("scanFourDrivesWithBusyPorts/1", "scanFourDrivesWithBusyPorts/0", "the scan without a busy port");
    return 0;
}
