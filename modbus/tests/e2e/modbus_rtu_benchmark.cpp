// Modbus RTU transactions per second against the simulated drive on a pseudo-terminal (it paces its
// answers at the line's baud rate), at 115200 and 19200 baud, printed beside the limit the wire allows:
// request and answer bytes at 11 bits a character plus the inter-frame gap. No timed assertions; the
// figures are printed as a ratio. Argument: seconds per figure.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/bus_hardware_options.hpp"
#include "core/platform/host_services.hpp"
#include "modbus/src/message_builder.hpp"
#include "modbus/src/modbus_frame_assembler.hpp"
#include "modbus/src/modbus_serial_adapter.hpp"
#include "serial_lab.hpp"

using namespace crv;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    platform::registerHostServices();
    test::SerialSim sim("1", CORVANE_TESTS_DIR);
    if (!sim.ready) {
        std::fprintf(stderr, "the simulated drive did not start\n");
        return 1;
    }
    const BusHardwareId bus(BUS_HARDWARE_ID_SERIAL_PORT, BUS_HARDWARE_ID_PROTOCOL_MODBUS_RTU, sim.rtuPath(), "bench");
    const DeviceId drive(bus, 1, "");
    const Message request = MessageBuilder::createReadMessage(OdIndex(0x1018, 1));
    const size_t requestBytes = ModbusFrameAssembler::assembleFrameBytesFromMessage(request, drive, TransportType::RTU).size();

    std::printf("%-8s %10s %10s %8s %10s\n", "baud", "tx/s", "limit/s", "ratio", "frame B");
    for (const char* baud : {"115200", "19200"}) {
        ModbusSerialAdapter adapter(bus, TransportType::RTU);
        BusHardwareOptions options;
        options.addOption("serial baud rate", baud);
        options.addOption("serial parity", "even");
        ResultVoid opened = adapter.openBus(options);
        if (opened.hasError()) {
            std::fprintf(stderr, "%s: %s\n", baud, opened.getError().c_str());
            return 1;
        }
        ResultMessage first = adapter.sendMessage(drive, request);
        if (first.hasError()) {
            std::fprintf(stderr, "%s: %s\n", baud, first.getError().c_str());
            return 1;
        }
        const size_t answerBytes = first.getResult().size() + 3;
        long done = 0;
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration<double>(seconds);
        while (Clock::now() < end && done < 1000000) {
            if (adapter.sendMessage(drive, request).hasError()) {
                std::fprintf(stderr, "%s: a transaction failed\n", baud);
                return 1;
            }
            ++done;
        }
        const double rate = done / std::chrono::duration<double>(Clock::now() - start).count();
        const double wire = static_cast<double>(requestBytes + answerBytes) * 11.0 / std::atof(baud) +
                            static_cast<double>(adapter.interFrameGapNs()) * 1e-9;
        std::printf("%-8s %10.1f %10.1f %8.3f %6zu+%zu\n", baud, rate, 1.0 / wire, rate * wire, requestBytes,
                    answerBytes);
    }
    return 0;
}
