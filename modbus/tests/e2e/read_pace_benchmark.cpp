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
// (read_pace_python.py), in turns with the plain client of this program.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
#include "object_responder.hpp"

namespace crv::test {
namespace {

constexpr uint32_t HOST_IP = 0x0A580001;       // 10.88.0.1, the bus's network adapter
constexpr uint32_t RESPONDER_IP = 0x0A580002;  // 10.88.0.2
const OdIndex READ_INDEX(0x1018, 1);

struct TcpSetup {
    CorvaneAccessorCore* core = nullptr;
    DeviceHandle handle{};
    int raw = -1;
    int checking = -1;  // the plain client that checks for left-over bytes as the library does
    std::vector<uint8_t> request;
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

// What a minimal client does: send the request, receive the header, then the rest the header announces,
// with blocking calls (a receive time-out keeps a lost answer from stalling the program).
bool receiveAll(int fd, uint8_t* into, size_t n) {
    for (size_t have = 0; have < n;) {
        const ssize_t got = ::recv(fd, into + have, n - have, 0);
        if (got <= 0) return false;
        have += static_cast<size_t>(got);
    }
    return true;
}

bool tcpLibraryRead() { return !tcp.core->readNumber(tcp.handle, READ_INDEX).hasError(); }

bool tcpRawRead() {
    static std::vector<uint8_t> answer(7 + 65536);
    return ::send(tcp.raw, tcp.request.data(), tcp.request.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(tcp.request.size()) &&
           receiveAll(tcp.raw, answer.data(), 7) &&
           receiveAll(tcp.raw, answer.data() + 7, ((answer[4] << 8) | answer[5]) - 1u);
}

// The library's system calls without its code: the count of left-over bytes, the request, and one receive
// that takes the whole answer when it has arrived in one piece (the rest the header announces otherwise).
bool tcpCheckingRead() {
    static std::vector<uint8_t> answer(7 + 65536);
    int waiting = 0;
    if (::ioctl(tcp.checking, FIONREAD, &waiting) != 0 || waiting != 0) return false;
    if (::send(tcp.checking, tcp.request.data(), tcp.request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(tcp.request.size())) {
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

double microseconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}
double nowUs() { return microseconds(CLOCK_MONOTONIC); }
// The reading thread's own processor time: what the library costs per read, apart from the waits that a
// loaded machine stretches.
double cpuUs() { return microseconds(CLOCK_THREAD_CPUTIME_ID); }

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
struct Pace {
    std::vector<double> ratios;
    double libraryUs = 0;
    double plainUs = 0;
    double libraryCpuUs = 0;
    double plainCpuUs = 0;
    long reads = 0;
    int failures = 0;
};
std::map<std::string, Pace> paces;

void interleaved(benchmark::State& state, bool (*library)(), bool (*plain)(), int64_t settleNs, const char* name) {
    constexpr int BLOCK = 20;
    Pace& pace = paces[name];
    for (auto _ : state) {
        settle(settleNs);
        const double c0 = cpuUs();
        const double t0 = nowUs();
        bool ok = true;
        for (int i = 0; i < BLOCK && ok; ++i) ok = library();
        const double t1 = nowUs();
        const double c1 = cpuUs();
        settle(settleNs);
        const double c2 = cpuUs();
        const double t2 = nowUs();
        for (int i = 0; i < BLOCK && ok; ++i) ok = plain();
        const double t3 = nowUs();
        const double c3 = cpuUs();
        if (!ok) {
            // A read that a loaded machine delayed past its time-out spoils this pair only.
            if (++pace.failures > 10) {
                state.SkipWithError("reads keep failing");
                break;
            }
            continue;
        }
        pace.ratios.push_back((t3 - t2) / (t1 - t0));
        pace.libraryUs += t1 - t0;
        pace.plainUs += t3 - t2;
        pace.libraryCpuUs += c1 - c0;
        pace.plainCpuUs += c3 - c2;
        pace.reads += BLOCK;
    }
}

void tcpLibraryAndPlainClient(benchmark::State& state) { interleaved(state, tcpLibraryRead, tcpRawRead, 0, "tcp"); }
BENCHMARK(tcpLibraryAndPlainClient)->Unit(benchmark::kMicrosecond);

// Readers in child processes, each told "read" for a block of reads and answering "<real us> <processor
// us> <1 when every read succeeded>": the Python reader (read_pace_python.py through the extension
// module) and, to be compared with it on equal terms, the plain client in a process of its own (this
// program started again with --plain-client). Both reach the responder of this program from outside it.
int connectRaw(uint32_t address);

struct Reader {
    pid_t pid = -1;
    int commands = -1;
    FILE* replies = nullptr;
};
Reader pythonReader;
Reader plainReader;
std::string hostInterface;
std::string selfPath;
std::string readerFailure;
constexpr int CHILD_BLOCK = 20;

bool startReader(Reader& reader, std::vector<std::string> arguments) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return false;
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Fixed descriptor numbers for the reader; dup2 leaves them open across the exec.
        ::dup2(toChild[0], 3);
        ::dup2(fromChild[1], 4);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    reader.pid = pid;
    reader.commands = toChild[1];
    reader.replies = ::fdopen(fromChild[0], "r");
    char line[128] = {};
    if (pid < 0 || reader.replies == nullptr || std::fgets(line, sizeof line, reader.replies) == nullptr ||
        std::string(line) != "ready\n") {
        readerFailure = std::string("a reader did not start (") + arguments[0] + "): " + line;
        return false;
    }
    return true;
}

void stopReader(Reader& reader) {
    if (reader.pid <= 0) return;
    ::close(reader.commands);  // a reader ends at the end of its commands
    int status = 0;
    ::waitpid(reader.pid, &status, 0);
    if (reader.replies != nullptr) std::fclose(reader.replies);
    reader = Reader{};
}

struct Block {
    double us = 0;
    double cpuUs = 0;
    bool ok = false;
};

bool readBlock(Reader& reader, Block& block) {
    char line[128] = {};
    int ok = 0;
    if (::write(reader.commands, "read\n", 5) != 5 || std::fgets(line, sizeof line, reader.replies) == nullptr ||
        std::sscanf(line, "%lf %lf %d", &block.us, &block.cpuUs, &ok) != 3) {
        return false;
    }
    block.ok = ok != 0;
    return true;
}

// A child process's reads: a block on each "read" command, its times in answer.
int readBlocksOnCommand(bool (*read)()) {
    FILE* commands = ::fdopen(3, "r");
    FILE* replies = ::fdopen(4, "w");
    if (commands == nullptr || replies == nullptr) return 1;
    std::fputs("ready\n", replies);
    std::fflush(replies);
    char line[32];
    while (std::fgets(line, sizeof line, commands) != nullptr && std::string(line) == "read\n") {
        const double c0 = cpuUs();
        const double t0 = nowUs();
        bool ok = true;
        for (int i = 0; i < CHILD_BLOCK && ok; ++i) ok = read();
        const double t1 = nowUs();
        const double c1 = cpuUs();
        std::fprintf(replies, "%.3f %.3f %d\n", t1 - t0, c1 - c0, ok ? 1 : 0);
        std::fflush(replies);
    }
    return 0;
}

// The plain client in a child process: its own connection.
int plainClientProcess() {
    tcp.raw = connectRaw(RESPONDER_IP);
    tcp.request = ModbusFrameAssembler::assembleFrameBytesFromMessage(MessageBuilder::createReadMessage(READ_INDEX),
                                                                       DeviceId(), TransportType::TCP);
    if (tcp.raw < 0) return 1;
    const int result = readBlocksOnCommand(tcpRawRead);
    ::close(tcp.raw);
    return result;
}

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
    const int result = readBlocksOnCommand(tcpLibraryRead);
    core.disconnectDevice(tcp.handle);
    return result;
}

Reader libraryReader;

// One reader in a child process against the plain client in another, in turns.
void childAndPlainClient(benchmark::State& state, Reader& reader, std::vector<std::string> const& command,
                         const char* name) {
    if (reader.pid <= 0 && !startReader(reader, command)) {
        state.SkipWithError(readerFailure.c_str());
        return;
    }
    if (plainReader.pid <= 0 && !startReader(plainReader, {selfPath, "--plain-client"})) {
        state.SkipWithError(readerFailure.c_str());
        return;
    }
    Pace& pace = paces[name];
    for (auto _ : state) {
        Block library;
        Block plain;
        if (!readBlock(reader, library) || !readBlock(plainReader, plain)) {
            state.SkipWithError("a reader stopped answering");
            break;
        }
        if (!library.ok || !plain.ok) {
            if (++pace.failures > 10) {
                state.SkipWithError("reads keep failing");
                break;
            }
            continue;
        }
        pace.ratios.push_back(plain.us / library.us);
        pace.libraryUs += library.us;
        pace.plainUs += plain.us;
        pace.libraryCpuUs += library.cpuUs;
        pace.plainCpuUs += plain.cpuUs;
        pace.reads += CHILD_BLOCK;
    }
}

void tcpLibraryProcessAndPlainClient(benchmark::State& state) {
    childAndPlainClient(state, libraryReader, {selfPath, "--library-client", hostInterface}, "library process");
}
BENCHMARK(tcpLibraryProcessAndPlainClient)->Unit(benchmark::kMicrosecond);

void tcpPythonAndPlainClient(benchmark::State& state) {
    childAndPlainClient(state, pythonReader,
                        {CORVANE_PYTHON_EXE, CORVANE_PYTHON_READER, CORVANE_PLUGIN_DIR, hostInterface, "10.88.0.2", "3",
                         "4", std::to_string(CHILD_BLOCK)},
                        "python");
}
BENCHMARK(tcpPythonAndPlainClient)->Unit(benchmark::kMicrosecond);


void tcpLibraryCallsAndPlainClient(benchmark::State& state) {
    interleaved(state, tcpCheckingRead, tcpRawRead, 0, "tcp calls");
}
BENCHMARK(tcpLibraryCallsAndPlainClient)->Unit(benchmark::kMicrosecond);

void rtuLibraryAndPlainClient(benchmark::State& state) { interleaved(state, rtuLibraryRead, rtuRawRead, rtu.gapNs, "rtu"); }
BENCHMARK(rtuLibraryAndPlainClient)->Unit(benchmark::kMicrosecond);

// The library's reads per second over the plain client's: the median of the blocks, the middle 80 % of
// them as the spread, and the mean times of a read.
void printRatio(const char* what, const char* name) {
    if (paces.count(name) == 0 || paces.at(name).ratios.empty()) {
        std::printf("%s: not measured (too short a run for one block)\n", what);
        return;
    }
    const Pace& pace = paces.at(name);
    std::vector<double> r = pace.ratios;
    std::sort(r.begin(), r.end());
    auto at = [&](double q) { return r[static_cast<size_t>(q * static_cast<double>(r.size() - 1) + 0.5)]; };
    std::printf("%s: library / plain client reads per second %.3f (spread %.3f-%.3f, 10th to 90th "
                "percentile of %zu blocks; least %.3f, most %.3f); %.1f us vs %.1f us a read\n",
                what, at(0.5), at(0.1), at(0.9), r.size(), r.front(), r.back(), pace.libraryUs / pace.reads,
                pace.plainUs / pace.reads);
    std::printf("%s: processor time of the reading thread %.1f us vs %.1f us a read\n", what,
                pace.libraryCpuUs / pace.reads, pace.plainCpuUs / pace.reads);
    if (pace.failures > 0) std::printf("%s: %d block(s) left out after a failed read\n", what, pace.failures);
}

int connectRaw(uint32_t address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(502);
    to.sin_addr.s_addr = htonl(address);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace
}  // namespace crv::test

int main(int argc, char** argv) {
    using namespace crv;
    using namespace crv::test;
    if (argc == 2 && std::string(argv[1]) == "--plain-client") return plainClientProcess();
    if (argc == 3 && std::string(argv[1]) == "--library-client") return libraryClientProcess(argv[2]);
    selfPath = "/proc/self/exe";
    // A few seconds a figure unless the command line says otherwise (its arguments come last and win).
    std::vector<std::string> texts = {argv[0], "--benchmark_min_time=3"};
    for (int i = 1; i < argc; ++i) texts.emplace_back(argv[i]);
    std::vector<char*> args;
    for (std::string& text : texts) args.push_back(text.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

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
    tcp.request = ModbusFrameAssembler::assembleFrameBytesFromMessage(MessageBuilder::createReadMessage(READ_INDEX),
                                                                       DeviceId(), TransportType::TCP);
    tcp.raw = connectRaw(RESPONDER_IP);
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
    if (tcp.raw < 0 || tcp.checking < 0 || first.hasError()) {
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
    stopReader(pythonReader);
    stopReader(libraryReader);
    stopReader(plainReader);
    printRatio("Modbus TCP object reads (accessor and plug-in)", "tcp");
    printRatio("Modbus TCP, the library's system calls from plain code", "tcp calls");
    printRatio("Modbus TCP object reads, accessor and plug-in in a process of their own (plain client too)",
               "library process");
    printRatio("Modbus TCP object reads from Python (extension module, accessor and plug-in; plain client in a "
               "process of its own)",
               "python");
    printRatio("Modbus RTU object reads over a pseudo-terminal (serial adapter)", "rtu");
    std::printf("RTU inter-frame gap kept by both: %.3f ms\n", static_cast<double>(rtu.gapNs) / 1e6);

    ::close(rtu.raw);
    ::close(tcp.raw);
    ::close(tcp.checking);
    core->disconnectDevice(tcp.handle);
    core.reset();
    return 0;
}
