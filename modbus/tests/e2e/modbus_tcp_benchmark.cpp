// Figures of the Modbus TCP road, printed side by side (no timed assertions):
//  - number reads through the core's accessor and the real plug-in, in turns with a minimal client that
//    sends the same request bytes over a plain socket to the same simulated drive, as a ratio with its
//    spread;
//  - the same reads from Python as a user makes them (read_pace_python.py through the extension module),
//    in turns with that program's own socket and with the plain client in a process of its own, as ratios
//    with their spread (block_readers.hpp); a Python reader that cannot start fails the program;
//  - the time to sweep the lab's network with ICMP echo, against the pinger's reply wait.
// Runs inside the lab of tests/modbus/test_modbus_tcp_lab.py; arguments: seconds per read figure, and
// optionally --placement=split|same|none for the readers (block_readers.hpp; the simulated drive is
// where the scheduler puts it).

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/ip/network_v4.hpp>
#include <spdlog/spdlog.h>

#include "common/logger.hpp"
#include "core/corvane_accessor_core.hpp"
#include "core/platform/host_services.hpp"
#include "block_readers.hpp"
#include "lab.hpp"
#include "modbus/src/message_builder.hpp"
#include "modbus/src/modbus_frame_assembler.hpp"
#include "plugin-libs/network/ip_scanner.hpp"
#include "plugin-libs/network/pinger.hpp"

using namespace crv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int BLOCK = 20;
const OdIndex READ_INDEX(0x1018, 1);

std::vector<uint8_t> readRequest() {
    return ModbusFrameAssembler::assembleFrameBytesFromMessage(MessageBuilder::createReadMessage(READ_INDEX),
                                                               DeviceId(), TransportType::TCP);
}

// Reads through the core's accessor and the plain client of this thread take turns in blocks for about
// `seconds`, so that both meet the same load of the machine and of the simulated drive; 1 when the plain
// client cannot connect or no pair of blocks succeeded.
int accessorFigure(CorvaneAccessorCore& core, DeviceHandle handle, uint32_t drive, double seconds) {
    test::PlainClient plain;
    plain.request = readRequest();
    plain.fd = test::connectRaw(drive);
    if (plain.fd < 0) {
        std::printf("the plain client cannot connect to the drive\n");
        return 1;
    }
    test::Pace pace;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (long round = 0; round < 1000000 && (round == 0 || Clock::now() < end); ++round) {
        const test::Block library =
            test::timedBlock([&] { return !core.readNumber(handle, READ_INDEX).hasError(); }, BLOCK);
        const test::Block client = test::timedBlock([&] { return plain.read(); }, BLOCK);
        if (!pace.record(library, client, BLOCK)) break;
    }
    ::close(plain.fd);
    test::printPace("number reads against the simulated drive", &pace, "accessor", "plain client");
    return pace.ratios.empty() ? 1 : 0;
}

// The Python reader and the plain client take turns in blocks for about `seconds` each; 1 when either
// cannot start or stops answering, saying why.
int pythonFigures(const test::Lab& lab, double seconds) {
    using namespace test;
    const std::string request = hexText(readRequest());
    if (::access(CORVANE_PYTHON_EXE, X_OK) != 0 || ::access(CORVANE_PYTHON_READER, R_OK) != 0) {
        std::printf("no Python reader: %s or %s is missing\n", CORVANE_PYTHON_EXE, CORVANE_PYTHON_READER);
        return 1;
    }
    Reader python;
    Reader plain;
    const std::vector<std::string> pythonCommand = pythonReaderArguments(
        CORVANE_PYTHON_EXE, CORVANE_PYTHON_READER, CORVANE_PLUGIN_DIR, lab.interface, lab.driveIps[0], BLOCK, request);
    if (!python.start("the Python reader", pythonCommand)) {
        std::printf("%s\n", python.failure().c_str());
        return 1;
    }
    if (!plain.start("the plain client",
                     {"/proc/self/exe", "--plain-client", lab.driveIps[0], request, std::to_string(BLOCK)})) {
        std::printf("%s\n", plain.failure().c_str());
        return 1;
    }
    PythonPaces paces;
    std::string why;
    const auto end = Clock::now() + std::chrono::duration<double>(3 * seconds);
    for (long round = 0; round < 1000000 && (round == 0 || Clock::now() < end); ++round) {
        if (!paces.round(python, plain, BLOCK, why)) {
            std::printf("Python figures: %s\n", why.c_str());
            return 1;
        }
    }
    paces.print("number reads against the simulated drive");
    return paces.libraryVsPlain.ratios.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 4 && arguments[0] == "--plain-client") {
        return test::plainClientProcess(arguments[1], arguments[2], std::atoi(arguments[3].c_str()));
    }
    // A reader that has ended is told so by a failed write, not by a signal that ends this program.
    ::signal(SIGPIPE, SIG_IGN);
    test::Placement placement;
    const std::string mode = test::takePlacementOption(arguments);
    if (!placement.choose(mode) || !placement.pinCallingThreadAsReader()) {
        std::printf("--placement=%s: expected split, same or none, and a processor to run on\n", mode.c_str());
        return 2;
    }
    const double seconds = !arguments.empty() ? std::atof(arguments[0].c_str()) : 2.0;
    const auto lab = test::Lab::fromEnvironment();
    if (!lab || lab->driveIps.empty()) {
        std::printf("no lab: run under python3.12 -m sim.netns\n");
        return 0;
    }
    cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS)->set_level(spdlog::level::warn);
    cvlog::Logger::getLogger(cvlog::CORVANE_CORE)->set_level(spdlog::level::warn);
    platform::registerHostServices();
    const test::PluginFolder folder("corvane-modbus-bench", CORVANE_PLUGIN_DIR);
    int status = 0;
    {
        CorvaneAccessorCore core(folder.path.string());
        BusHardwareId bus;
        for (const BusHardwareId& id : core.listAvailableBusHardware().getResult()) {
            if (id.getBusHardware() == BUS_HARDWARE_ID_NETWORK && id.getHardwareSpecifier() == lab->interface) bus = id;
        }
        const uint32_t drive = test::ipNumber(lab->driveIps[0]);
        const bool opened = !core.openBusHardwareWithProtocol(bus, BusHardwareOptions()).hasError();
        ResultDeviceHandle handle = core.addDevice(DeviceId(bus, drive, "drive"));
        if (!opened || handle.hasError() || core.connectDevice(handle.getResult()).hasError()) {
            std::printf("the drive cannot be connected\n");
            status = 1;
        } else {
            status = accessorFigure(core, handle.getResult(), drive, seconds);
            core.disconnectDevice(handle.getResult());
        }
    }
    // This thread and the readers it starts share one processor; the simulated drive is left where it is.
    std::printf("placement: %s; the simulated drive where the scheduler puts it\n",
                placement.describeReaders().c_str());
    if (pythonFigures(*lab, seconds) != 0) status = 1;
    {
        IpScanner scanner(cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS));
        const boost::asio::ip::network_v4 network(boost::asio::ip::make_address_v4(lab->hostIp),
                                                  static_cast<unsigned short>(lab->prefix));
        const auto start = Clock::now();
        const auto found = scanner.ipScan(network, [](auto const&, unsigned long, unsigned long) { return false; });
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const double wait = static_cast<double>(Pinger::REPLY_WAIT.count());
        std::printf("sweep of %s: %.1f ms, %zu hosts answered, %.1f ping time-outs of %.0f ms (target 2)\n",
                    network.to_string().c_str(), ms, found.size(), ms / wait, wait);
    }
    return status;
}
