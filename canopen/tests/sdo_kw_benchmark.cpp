// SDO reads per second through the KW USB-CAN adapter's line protocol to a simulated node, side by side
// with what the CAN wire itself would allow at the configured bit rate: one read is a request and an
// answer frame of eight data bytes, 111 bits each without stuff bits. The ratio (reads over that limit)
// is printed per bit rate. The simulated adapter does not hold frames for their time on the wire, so at
// low bit rates the ratio can exceed 1; at 1000k it shows what the line protocol and the client cost.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "canopen/src/adapters/kw_can_hw_adapter.hpp"
#include "canopen/src/can_message_distributor.hpp"
#include "canopen/src/can_service_container.hpp"
#include "canopen/src/sdo_handler.hpp"
#include "canopen/tests/support/kw_sim.hpp"
#include "common/logger.hpp"

namespace {

// Start of frame, 11-bit identifier, RTR, IDE, r0, 4-bit length, 64 data bits, 15-bit CRC and its
// delimiter, acknowledge slot and delimiter, end of frame (7) and interframe space (3).
constexpr double BITS_PER_FRAME = 1 + 11 + 1 + 1 + 1 + 4 + 64 + 15 + 1 + 1 + 1 + 7 + 3;
constexpr double FRAMES_PER_READ = 2;

void SdoReadsOverKw(benchmark::State& state, std::string const& rate, double bitsPerSecond) {
    static crv::test::KwSimulator sim("1", CORVANE_TESTS_DIR, CORVANE_PYTHON_EXE);
    if (!sim.ready) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    auto adapter = std::make_shared<crv::KwCanHwAdapter>(
        crv::BusHardwareId("VA-DIZ-IZU-1", "CANopen", sim.kwPort(), "", "KW"),
        cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN));
    auto distributor = std::make_shared<crv::CanMessageDistributor>(adapter);
    adapter->setObserver(distributor);
    crv::BusHardwareOptions options;
    options.addOption("can adapter baud rate", rate);
    if (adapter->open(options).hasError()) {
        state.SkipWithError("the KW adapter did not open");
        return;
    }
    auto handler = std::static_pointer_cast<crv::SdoHandler>(crv::CanOpenHandlerFactory::createAndSetDistributor(
        crv::HandlerType::SdoHandlerType, crv::NodeId(1), distributor));
    handler->setTimeout(std::chrono::milliseconds(1000));
    const crv::OdIndex vendor(0x1018, 1);
    int64_t failures = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (handler->readFromOd(vendor).hasError()) ++failures;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    adapter->close();
    const double wireLimit = bitsPerSecond / (BITS_PER_FRAME * FRAMES_PER_READ);
    const double readsPerSecond = elapsed.count() > 0 ? static_cast<double>(state.iterations()) / elapsed.count() : 0;
    state.counters["reads_per_s"] = readsPerSecond;
    state.counters["wire_limit_per_s"] = wireLimit;
    state.counters["ratio_to_wire"] = readsPerSecond / wireLimit;
    state.counters["failures"] = static_cast<double>(failures);
}

BENCHMARK_CAPTURE(SdoReadsOverKw, 1000k, std::string("1000k"), 1000000.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(SdoReadsOverKw, 250k, std::string("250k"), 250000.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(SdoReadsOverKw, 125k, std::string("125k"), 125000.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
