// Object reads through the library against a plain client sending the same request bytes, both against
// a C++ responder that answers from a table and is never the bottleneck (object_responder.hpp):
//  - Modbus TCP: reads through the core's accessor and the real plug-in, in a private network namespace
//    of this program (a veth pair with the bus's address and the responder's), against a raw socket; a
//    third client makes the library's own system calls from plain code (the check for left-over bytes,
//    the send, one receive), so the gap splits into what those calls cost and what the library's code does;
//  - Modbus RTU over a pseudo-terminal: reads through the serial adapter against a raw client on the same
//    terminal that keeps the same inter-frame gap.
// Library and plain client take turns in short blocks of reads; the program prints the library's pace as a ratio of
// the plain client's with its spread over blocks of reads. No timed assertions. Needs root (the network
// namespace).
// The library is called as a C++ program calls the core, and over Modbus TCP also as a Python program
// calls it: a child process in the same private network reads through the extension module in blocks
// (read_pace_python.py), in turns with the same program's reads on its own socket (Python's socket
// module, the same request bytes) and with the plain client in a process of its own, so that the printed
// gap is the library's (extension module, core and plug-in) and not the interpreter's.
// Readers and responder are placed on processors by the program (block_readers.hpp): by default the
// responder threads on the first processor it may use and every reader on the second; with
// --placement=same all on the first, with --placement=none where the scheduler puts them.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/bus_hardware_options.hpp"
#include "common/logger.hpp"
#include "core/corvane_accessor_core.hpp"
#include "core/platform/host_services.hpp"
#include "core/platform/tests/private_network.hpp"
#include "lab.hpp"
#include "modbus/src/message_builder.hpp"
#include "modbus/src/modbus_frame_assembler.hpp"
#include "modbus/src/modbus_serial_adapter.hpp"
#include "block_readers.hpp"
#include "object_responder.hpp"

namespace crv::test {
namespace {

constexpr uint32_t HOST_IP = 0x0A580001;       // 10.88.0.1, the bus's network adapter
constexpr uint32_t RESPONDER_IP = 0x0A580002;  // 10.88.0.2
const OdIndex READ_INDEX(0x1018, 1);

struct TcpSetup {
    CorvaneAccessorCore* core = nullptr;
    DeviceHandle handle{};
    PlainClient raw;
    int checking = -1;  // the plain client that checks for left-over bytes as the library does
};
TcpSetup tcp;

struct RtuSetup {
    ModbusSerialAdapter* adapter = nullptr;
    DeviceId drive;
    Message request;
    int raw = -1;
    std::vector<uint8_t> frame;
    size_t answerBytes = 0;
    int64_t gapNs = 0;
};
RtuSetup rtu;

bool tcpLibraryRead() { return !tcp.core->readNumber(tcp.handle, READ_INDEX).hasError(); }

bool tcpRawRead() { return tcp.raw.read(); }

// The library's system calls without its code: the count of left-over bytes, the request, and one receive
// that takes the whole answer when it has arrived in one piece (the rest the header announces otherwise).
bool tcpCheckingRead() {
    static std::vector<uint8_t> answer(7 + 65536);
    int waiting = 0;
    if (::ioctl(tcp.checking, FIONREAD, &waiting) != 0 || waiting != 0) return false;
    const std::vector<uint8_t>& request = tcp.raw.request;
    if (::send(tcp.checking, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return false;
    }
    const ssize_t got = ::recv(tcp.checking, answer.data(), 260, 0);
    if (got < 7) return got > 0 && receiveAll(tcp.checking, answer.data() + got, 7 - static_cast<size_t>(got)) &&
                        receiveAll(tcp.checking, answer.data() + 7, ((answer[4] << 8) | answer[5]) - 1u);
    const size_t total = 6u + ((answer[4] << 8) | answer[5]);
    return static_cast<size_t>(got) >= total || receiveAll(tcp.checking, answer.data() + got, total - static_cast<size_t>(got));
}

bool rtuLibraryRead() { return !rtu.adapter->sendMessage(rtu.drive, rtu.request).hasError(); }

timespec lastRawAnswer{};

// The same silence before each request as the adapter keeps, counted from the end of the last answer.
bool rtuRawRead() {
    static std::vector<uint8_t> answer(rtu.answerBytes);
    timespec until = lastRawAnswer;
    until.tv_nsec += static_cast<long>(rtu.gapNs);
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
    // Bytes left on the line (an answer that came after its read gave up) are dropped, as the adapter does.
    int waiting = 0;
    if (::ioctl(rtu.raw, FIONREAD, &waiting) == 0 && waiting > 0) {
        std::vector<uint8_t> stale(static_cast<size_t>(waiting));
        (void)::read(rtu.raw, stale.data(), stale.size());
    }
    const bool ok = writeAll(rtu.raw, rtu.frame.data(), rtu.frame.size()) &&
                    readExactly(rtu.raw, answer.data(), answer.size(), 1000);
    clock_gettime(CLOCK_MONOTONIC, &lastRawAnswer);
    return ok;
}

// A quiet line before a block: whoever sends next finds the gap since the last answer already kept.
void settle(int64_t ns) {
    if (ns == 0) return;
    timespec pause{0, static_cast<long>(ns)};
    while (nanosleep(&pause, &pause) != 0) {
    }
    clock_gettime(CLOCK_MONOTONIC, &lastRawAnswer);
    lastRawAnswer.tv_sec -= 1;
}

// Library and plain client take turns in short blocks of reads, so that both meet the same load of the
// machine; every pair of blocks gives one ratio of their paces.
std::map<std::string, Pace> paces;
constexpr int BLOCK = 20;

// A figure that could not be measured fails the program (and so its CTest run), not only its line.
std::vector<std::string> failures;
void fail(benchmark::State& state, const std::string& why) {
    failures.push_back(why);
    state.SkipWithError(why.c_str());
}

void interleaved(benchmark::State& state, bool (*library)(), bool (*plain)(), int64_t settleNs, const char* name) {
    Pace& pace = paces[name];
    for (auto _ : state) {
        settle(settleNs);
        const Block first = timedBlock(library, BLOCK);
        settle(settleNs);
        const Block second = first.ok ? timedBlock(plain, BLOCK) : Block{};
        if (!pace.record(first, second, BLOCK)) {
            fail(state, "reads keep failing");
            break;
        }
    }
}

void tcpLibraryAndPlainClient(benchmark::State& state) { interleaved(state, tcpLibraryRead, tcpRawRead, 0, "tcp"); }
BENCHMARK(tcpLibraryAndPlainClient)->Unit(benchmark::kMicrosecond);

// Readers in child processes (block_readers.hpp), all reaching the responder of this program from outside
// it: the Python reader (read_pace_python.py), the library in a process of its own (this program started
// again with --library-client) and, to be compared with them on equal terms, the plain client in a process
// of its own (started again with --plain-client).
Reader pythonReader;
Reader libraryReader;
Reader plainReader;
std::string hostInterface;
std::string selfPath;
std::string responderAddress = "10.88.0.2";

// The C++ library in a child process: a core of its own with the plug-in, the responder connected on the
// bus of the host's end of the network.
int libraryClientProcess(const std::string& host) {
    cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS)->set_level(spdlog::level::warn);
    cvlog::Logger::getLogger(cvlog::CORVANE_CORE)->set_level(spdlog::level::warn);
    platform::registerHostServices();
    const PluginFolder folder("corvane-read-pace-child", CORVANE_PLUGIN_DIR);
    CorvaneAccessorCore core(folder.path.string());
    BusHardwareId bus;
    for (const BusHardwareId& id : core.listAvailableBusHardware().getResult()) {
        if (id.getBusHardware() == BUS_HARDWARE_ID_NETWORK && id.getHardwareSpecifier() == host) bus = id;
    }
    if (bus.getHardwareSpecifier() != host || core.openBusHardwareWithProtocol(bus, BusHardwareOptions()).hasError()) {
        return 1;
    }
    ResultDeviceHandle handle = core.addDevice(DeviceId(bus, RESPONDER_IP, "responder"));
    if (handle.hasError() || core.connectDevice(handle.getResult()).hasError()) return 1;
    tcp.core = &core;
    tcp.handle = handle.getResult();
    const int result = readBlocksOnCommand(tcpLibraryRead, BLOCK);
    core.disconnectDevice(tcp.handle);
    return result;
}

bool startReaders(benchmark::State& state, Reader& reader, const char* what,
                  const std::vector<std::string>& command) {
    if (!reader.running() && !reader.start(what, command)) {
        fail(state, reader.failure());
        return false;
    }
    if (!plainReader.running() &&
        !plainReader.start("the plain client", {selfPath, "--plain-client", responderAddress, hexText(tcp.raw.request),
                            std::to_string(BLOCK)})) {
        fail(state, plainReader.failure());
        return false;
    }
    return true;
}

void tcpLibraryProcessAndPlainClient(benchmark::State& state) {
    if (!startReaders(state, libraryReader, "the library process", {selfPath, "--library-client", hostInterface})) {
        return;
    }
    Pace& pace = paces["library process"];
    for (auto _ : state) {
        Block library;
        Block plain;
        if (!libraryReader.block("read", library) || !plainReader.block("read", plain)) {
            fail(state, "a reader stopped answering");
            break;
        }
        if (!pace.record(library, plain, BLOCK)) {
            fail(state, "reads keep failing");
            break;
        }
    }
}
BENCHMARK(tcpLibraryProcessAndPlainClient)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A round is three blocks: through the library from Python, on Python's own socket, the plain C client.
// The readers' benchmarks run for the real time asked, this thread only waiting for them.
PythonPaces python;

void tcpPythonAndPlainClient(benchmark::State& state) {
    if (!startReaders(state, pythonReader, "the Python reader",
                      pythonReaderArguments(CORVANE_PYTHON_EXE, CORVANE_PYTHON_READER, CORVANE_PLUGIN_DIR,
                                            hostInterface, responderAddress, BLOCK, hexText(tcp.raw.request)))) {
        return;
    }
    for (auto _ : state) {
        std::string why;
        if (!python.round(pythonReader, plainReader, BLOCK, why)) {
            fail(state, why);
            break;
        }
    }
}
BENCHMARK(tcpPythonAndPlainClient)->Unit(benchmark::kMicrosecond)->UseRealTime();

void tcpLibraryCallsAndPlainClient(benchmark::State& state) {
    interleaved(state, tcpCheckingRead, tcpRawRead, 0, "tcp calls");
}
BENCHMARK(tcpLibraryCallsAndPlainClient)->Unit(benchmark::kMicrosecond);

// Mostly the inter-frame gaps, slept: run for the real time asked, not for the processor time of a few
// minutes of sleeping.
void rtuLibraryAndPlainClient(benchmark::State& state) { interleaved(state, rtuLibraryRead, rtuRawRead, rtu.gapNs, "rtu"); }
BENCHMARK(rtuLibraryAndPlainClient)->Unit(benchmark::kMicrosecond)->UseRealTime();

void printRatio(const char* what, const char* name) {
    const auto found = paces.find(name);
    printPace(what, found == paces.end() ? nullptr : &found->second, "library", "plain client");
}

}  // namespace
}  // namespace crv::test

int main(int argc, char** argv) {
    using namespace crv;
    using namespace crv::test;
    const std::vector<std::string> given(argv + 1, argv + argc);
    if (given.size() == 4 && given[0] == "--plain-client") {
        return plainClientProcess(given[1], given[2], std::atoi(given[3].c_str()));
    }
    if (given.size() == 2 && given[0] == "--library-client") return libraryClientProcess(given[1]);
    selfPath = "/proc/self/exe";
    // A reader that has ended is told so by a failed write, not by a signal that ends this program.
    ::signal(SIGPIPE, SIG_IGN);
    // A few seconds a figure unless the command line says otherwise (its arguments come last and win).
    std::vector<std::string> texts = {argv[0], "--benchmark_min_time=3"};
    texts.insert(texts.end(), given.begin(), given.end());
    Placement placement;
    const std::string mode = takePlacementOption(texts);
    if (!placement.choose(mode)) {
        std::fprintf(stderr, "--placement=%s: expected split, same or none (or no processor to run on)\n",
                     mode.c_str());
        return 2;
    }
    std::vector<char*> args;
    for (std::string& text : texts) args.push_back(text.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

    // This thread makes the in-process reads and starts every other reader (the core's threads and the
    // child processes inherit its processor); the responders' threads are moved to theirs.
    if (!placement.pinCallingThreadAsReader()) {
        std::fprintf(stderr, "the readers cannot be placed on CPU %d\n", placement.readerCpu);
        return 1;
    }

    cvlog::Logger::getLogger(cvlog::CORVANE_MODBUS)->set_level(spdlog::level::warn);
    cvlog::Logger::getLogger(cvlog::CORVANE_CORE)->set_level(spdlog::level::warn);
    platform::registerHostServices();

    PrivateNetwork network;
    const std::string host = PrivateNetwork::uniqueName("cvb");
    const std::string peer = host + "p";
    if (!network.entered() || !network.ip("link set dev lo up") || !network.addVethPair(host, peer) ||
        !network.ip("addr add 10.88.0.1/24 dev " + host) || !network.ip("addr add 10.88.0.2/24 dev " + peer)) {
        std::fprintf(stderr, "no private network (root needed): %s\n", network.reason().c_str());
        return 1;
    }
    ObjectTable table;
    table.addDriveIdentity();
    TcpResponder tcpResponder(table, RESPONDER_IP, 502);
    RtuResponder rtuResponder(table, 1);
    if (!tcpResponder.ready || !rtuResponder.ready) {
        std::fprintf(stderr, "the responder did not start\n");
        return 1;
    }
    if (!placement.pinResponder(tcpResponder.nativeThread()) ||
        !placement.pinResponder(rtuResponder.nativeThread())) {
        std::fprintf(stderr, "the responder cannot be placed on CPU %d\n", placement.responderCpu);
        return 1;
    }

    const PluginFolder folder("corvane-read-pace", CORVANE_PLUGIN_DIR);
    auto core = std::make_unique<CorvaneAccessorCore>(folder.path.string());
    BusHardwareId bus;
    for (const BusHardwareId& id : core->listAvailableBusHardware().getResult()) {
        if (id.getBusHardware() == BUS_HARDWARE_ID_NETWORK && id.getHardwareSpecifier() == host) bus = id;
    }
    const bool opened = bus.getHardwareSpecifier() == host &&
                        !core->openBusHardwareWithProtocol(bus, BusHardwareOptions()).hasError();
    ResultDeviceHandle handle = core->addDevice(DeviceId(bus, RESPONDER_IP, "responder"));
    if (!opened || handle.hasError() || core->connectDevice(handle.getResult()).hasError()) {
        std::fprintf(stderr, "the responder cannot be connected over Modbus TCP\n");
        return 1;
    }
    tcp.core = core.get();
    tcp.handle = handle.getResult();
    tcp.raw.request = ModbusFrameAssembler::assembleFrameBytesFromMessage(
        MessageBuilder::createReadMessage(READ_INDEX), DeviceId(), TransportType::TCP);
    tcp.raw.fd = connectRaw(RESPONDER_IP);
    tcp.checking = connectRaw(RESPONDER_IP);

    const BusHardwareId serialBus(BUS_HARDWARE_ID_SERIAL_PORT, BUS_HARDWARE_ID_PROTOCOL_MODBUS_RTU,
                                  rtuResponder.slavePath(), "bench");
    ModbusSerialAdapter adapter(serialBus, TransportType::RTU);
    BusHardwareOptions serialOptions;
    serialOptions.addOption("serial baud rate", "115200");
    serialOptions.addOption("serial parity", "even");
    rtu.drive = DeviceId(serialBus, 1, "");
    rtu.request = MessageBuilder::createReadMessage(READ_INDEX);
    ResultVoid serialOpened = adapter.openBus(serialOptions);
    ResultMessage first = serialOpened.hasError() ? ResultMessage(serialOpened) : adapter.sendMessage(rtu.drive, rtu.request);
    if (tcp.raw.fd < 0 || tcp.checking < 0 || first.hasError()) {
        std::fprintf(stderr, "no plain TCP client or no RTU answer: %s\n", first.getError().c_str());
        return 1;
    }
    rtu.adapter = &adapter;
    rtu.frame = ModbusFrameAssembler::assembleFrameBytesFromMessage(rtu.request, rtu.drive, TransportType::RTU);
    rtu.answerBytes = first.getResult().size() + 3;
    rtu.gapNs = adapter.interFrameGapNs();
    rtu.raw = ::open(rtuResponder.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);

    hostInterface = host;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    pythonReader.stop();
    libraryReader.stop();
    plainReader.stop();
    std::printf("Placement: %s\n", placement.describe("responder threads").c_str());
    printRatio("Modbus TCP object reads (accessor and plug-in)", "tcp");
    printRatio("Modbus TCP, the library's system calls from plain code", "tcp calls");
    printRatio("Modbus TCP object reads, accessor and plug-in in a process of their own (plain client too)",
               "library process");
    python.print("Modbus TCP object reads");
    printRatio("Modbus RTU object reads over a pseudo-terminal (serial adapter)", "rtu");
    std::printf("RTU inter-frame gap kept by both: %.3f ms\n", static_cast<double>(rtu.gapNs) / 1e6);

    for (const std::string& why : failures) std::printf("Failed: %s\n", why.c_str());

    ::close(rtu.raw);
    ::close(tcp.raw.fd);
    ::close(tcp.checking);
    core->disconnectDevice(tcp.handle);
    core.reset();
    return failures.empty() ? 0 : 1;
}
