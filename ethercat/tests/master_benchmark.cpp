// What the master costs on top of the link it uses, printed as ratios against a baseline run beside it:
//  - a datagram round trip (FPRD of 2 bytes) over the in-process frame hook against the same frame handed
//    straight to the simulated segment;
//  - the same round trip over a veth pair through the host's raw Ethernet service, against a plain raw
//    socket sending the same frame on the same interface: first to the simulated segment, then to a
//    small echo peer on the far end of the pair (which leaves the segment's own speed out);
//  - process-data cycles at 1 ms and 250 us over veth: the achieved period (median, p99, max), with and
//    without CoE transfers from another thread on the same port.
// The program runs the hook part itself, then starts itself again inside a lab (python3.12 -m
// sim.ethercat_lab, root) for the veth part. "--quick" (as CTest runs it) takes few samples; run it by
// hand for real figures. Nothing here asserts a time.

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/host_services.hpp"
#include "ethercat/src/master/ethercat.hpp"
#include "tests/ethercat/ethercat_frame_hook.hpp"
#include "tests/ethercat/ethercat_test_frames.hpp"
#include "tests/ethercat/lab_control.hpp"

using crv::test::ecatsim::labControl;

namespace {

using Clock = std::chrono::steady_clock;
using namespace crv::test::ecatsim::frames;

bool quick = false;
constexpr const char* kSlaves = "drive,io+out=2+in=2";

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Median microseconds per call of `body` over `count` calls (after a few unmeasured ones): one frame lost
// now and then on a shared machine costs a whole time-out, which a mean would spread over every call.
template <typename Body>
double medianMicros(int count, Body body) {
    for (int i = 0; i < 10; ++i) body();
    std::vector<double> times(static_cast<size_t>(count));
    for (double& t : times) {
        const auto start = Clock::now();
        body();
        t = micros(Clock::now() - start);
    }
    std::nth_element(times.begin(), times.begin() + count / 2, times.end());
    return times[static_cast<size_t>(count / 2)];
}

void printRatio(const char* what, double master, double baseline, const char* baselineName) {
    std::printf("%-44s median: master %7.1f us  %-18s %8.1f us  ratio master/%s %.2f\n", what, master, baselineName, baseline,
                baselineName, baseline > 0 ? master / baseline : 0.0);
}

int roundTrips() { return quick ? 50 : 2000; }

// ---------------------------------------------------------------------------------------------------
// In-process hook

int runHook() {
    if (crv::test::ecatsim::installFrameHook() != S_OK) {
        std::fprintf(stderr, "the frame hook could not be installed\n");
        return 1;
    }
    crv::test::ecatsim::SimulatedSegment segment(kSlaves);
    ecx_context* context = nullptr;
    char error[256] = {};
    if (ect_alloc_context(&context, segment.interfaceName().c_str(), nullptr, error, sizeof error) != 0) {
        std::fprintf(stderr, "no context: %s\n", error);
        return 1;
    }
    if (ecx_config_init(context) != 2) {
        std::fprintf(stderr, "the segment was not configured\n");
        return 1;
    }
    const uint16_t station = context->slaves[2].stationAddress;
    int failures = 0;
    const double master = medianMicros(roundTrips(), [&] {
        uint16_t value = 0;
        if (ecx_FPRD(context->port, station, 0x0010, 2, &value, EC_TIMEOUTRET) != 1) ++failures;
    });
    const Frame frame = buildFrame({{0x04, 0, station, 0x0010, {0, 0}}});
    const double raw = medianMicros(roundTrips(), [&] {
        if (segment.exchange(frame.data(), frame.size()).size() != 1) ++failures;
    });
    printRatio("FPRD round trip, in-process hook", master, raw, "segment");
    ect_free_context(&context);
    if (failures != 0) std::printf("  (%d round trips unanswered)\n", failures);
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// veth

// A raw socket of the benchmark's own on an interface, for the baseline round trips.
class RawSocket {
public:
    explicit RawSocket(const char* interface) {
        fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(0x88A4));
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(0x88A4);
        address.sll_ifindex = static_cast<int>(if_nametoindex(interface));
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("raw socket");
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Sends the frame under an index of its own and waits (at most 200 ms) for the answer to exactly this
    // frame: another source, the same index, command and address words. The indexes it uses (16 to 255)
    // are ones the master never sends, and each trip takes the next, so neither an answer to one of the
    // master's frames nor a late one to an earlier trip is taken for this trip's answer.
    bool roundTrip(const Frame& request) {
        Frame frame = request;
        frame[17] = nextIndex_;
        nextIndex_ = nextIndex_ == 255 ? 16 : static_cast<uint8_t>(nextIndex_ + 1);
        uint8_t buffer[1518];
        for (int i = 0; i < 1024 && ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0; ++i) {
        }
        if (::send(fd_, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size())) return false;
        for (int i = 0; i < 64; ++i) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 200) <= 0) return false;
            sockaddr_ll from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 28 || from.sll_pkttype == PACKET_OUTGOING) continue;
            if (std::memcmp(buffer + 6, frame.data() + 6, 6) != 0 && std::memcmp(buffer + 16, frame.data() + 16, 6) == 0)
                return true;
        }
        return false;
    }

private:
    int fd_ = -1;
    uint8_t nextIndex_ = 16;
};

// The stand-in of the segment for the second comparison: every EtherCAT frame that arrives goes back at
// once with the first byte of its source address changed, as a slave controller returns it.
class EchoPeer {
public:
    explicit EchoPeer(const char* interface) : socket_(interface) {
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoPeer() {
        stop_ = true;
        thread_.join();
    }

private:
    void serve() {
        uint8_t buffer[1518];
        while (!stop_.load()) {
            pollfd entry{socket_.fd(), POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0) continue;
            sockaddr_ll from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n =
                ::recvfrom(socket_.fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 14 || from.sll_pkttype == PACKET_OUTGOING) continue;
            buffer[6] |= 0x02;
            (void)::send(socket_.fd(), buffer, static_cast<size_t>(n), 0);
        }
    }
    RawSocket socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct PeriodFigures {
    double median, p99, max;
    int badCycles;
    double longestSend, longestReceive;   // the slowest calls, to tell where a long period went
};

// Cycles of one process-data frame each at `periodUsec`, paced by absolute sleeps; the period achieved
// from one cycle's start to the next. An answer is awaited for half a period at most, so that a late one
// costs its cycle's counter, not the pace.
PeriodFigures runCycles(ecx_context* context, int periodUsec, int cycles, int expectedWkc) {
    std::vector<double> periods;
    periods.reserve(static_cast<size_t>(cycles));
    int bad = 0;
    double longestSend = 0, longestReceive = 0;
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    Clock::time_point last{};
    for (int i = 0; i <= cycles; ++i) {
        next.tv_nsec += periodUsec * 1000L;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        const Clock::time_point now = Clock::now();
        if (i > 0) periods.push_back(micros(now - last));
        last = now;
        ecx_send_processdata(context);
        const Clock::time_point sent = Clock::now();
        if (ecx_receive_processdata(context, periodUsec / 2) != expectedWkc && i > 0) ++bad;
        longestSend = std::max(longestSend, micros(sent - now));
        longestReceive = std::max(longestReceive, micros(Clock::now() - sent));
    }
    std::sort(periods.begin(), periods.end());
    const size_t n = periods.size();
    return {periods[n / 2], periods[std::min(n - 1, n * 99 / 100)], periods.back(), bad, longestSend, longestReceive};
}

int runVeth(const char* interface) {
    crv::platform::registerHostServices();
    ecx_context* context = nullptr;
    char error[256] = {};
    if (ect_alloc_context(&context, interface, nullptr, error, sizeof error) != 0) {
        std::fprintf(stderr, "no context: %s\n", error);
        return 1;
    }
    if (ecx_config_init(context) != 2) {
        std::fprintf(stderr, "the segment was not configured\n");
        return 1;
    }
    const uint16_t station = context->slaves[2].stationAddress;
    const Frame frame = buildFrame({{0x04, 0, station, 0x0010, {0, 0}}});
    int failures = 0;
    auto masterTrip = [&] {
        uint16_t value = 0;
        if (ecx_FPRD(context->port, station, 0x0010, 2, &value, EC_TIMEOUTRET) < 0) ++failures;
    };
    {
        // The raw socket is opened after the master's block, so it never holds the answers to the master's
        // frames (a packet socket keeps every frame of its interface from the moment it is opened).
        const double master = medianMicros(roundTrips(), masterTrip);
        RawSocket raw(interface);
        if (!raw.ok()) return 1;
        const double baseline = medianMicros(roundTrips(), [&] {
            if (!raw.roundTrip(frame)) ++failures;
        });
        printRatio("FPRD round trip, veth, simulated segment", master, baseline, "raw socket");
    }

    // Process data at two periods, alone and with CoE transfers from another thread on the same port.
    static uint8_t ioMap[4096];
    ecx_config_map_group(context, ioMap, 0);
    ecx_statecheck(context, 0, EC_STATE_SAFE_OP, EC_TIMEOUTSTATE);
    const ec_group_entry& g = context->groups[0];
    const int expected = 2 * g.expectedOutputWkc + g.expectedInputWkc;
    sched_param priority{};
    priority.sched_priority = 40;
    const bool realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
    std::printf("process-data cycles (%s scheduling)\n", realtime ? "SCHED_FIFO 40" : "normal");
    for (int period : {1000, 250}) {
        const int cycles = quick ? 100 : (period == 1000 ? 3000 : 8000);
        const PeriodFigures alone = runCycles(context, period, cycles, expected);
        std::atomic<bool> stop{false};
        std::atomic<int> transfers{0};
        std::thread sdo([&] {
            while (!stop.load()) {
                uint32_t value = 0;
                int size = sizeof value;
                if (ecx_SDOread(context, 1, 0x1018, 0x01, false, &size, &value, EC_TIMEOUTRXM) == 1) ++transfers;
            }
        });
        const PeriodFigures busy = runCycles(context, period, cycles, expected);
        stop = true;
        sdo.join();
        std::printf("  %4d us, alone:    period median %7.1f  p99 %7.1f  max %7.1f us, %d cycles off counter, "
                    "longest send %.1f us, receive %.1f us\n",
                    period, alone.median, alone.p99, alone.max, alone.badCycles, alone.longestSend,
                    alone.longestReceive);
        std::printf("  %4d us, with SDO: period median %7.1f  p99 %7.1f  max %7.1f us, %d cycles off counter, "
                    "longest send %.1f us, receive %.1f us, %d transfers\n",
                    period, busy.median, busy.p99, busy.max, busy.badCycles, busy.longestSend, busy.longestReceive,
                    transfers.load());
        std::printf("  %4d us, ratio with/without SDO: median %.2f  p99 %.2f  max %.2f\n", period,
                    busy.median / alone.median, busy.p99 / alone.p99, busy.max / alone.max);
    }
    priority.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &priority);

    // The same round trips against an echo peer in place of the segment: the link alone as the baseline.
    labControl(R"({"op": "stop"})");
    ::usleep(300000);  // the simulator lets go of its end of the pair
    {
        EchoPeer peer("ecs0");
        const double master = medianMicros(roundTrips(), masterTrip);
        RawSocket raw(interface);
        if (!raw.ok()) return 1;
        const double baseline = medianMicros(roundTrips(), [&] {
            if (!raw.roundTrip(frame)) ++failures;
        });
        printRatio("FPRD round trip, veth, echo peer", master, baseline, "raw socket");
    }
    ect_free_context(&context);
    if (failures != 0) std::printf("  (%d round trips unanswered)\n", failures);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) quick = quick || std::strcmp(argv[i], "--quick") == 0;
    if (const char* interface = std::getenv("CORVANE_ECAT_INTERFACE")) return runVeth(interface);

    int status = runHook();
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    const std::string command = std::string(CORVANE_ECATSIM_PYTHON) + " -m sim.ethercat_lab --slaves " + kSlaves +
                                " -- " + self + (quick ? " --quick" : "");
    ::setenv("PYTHONPATH", CORVANE_ECATSIM_TESTS_DIR, 1);
    std::fflush(stdout);
    const int lab = std::system(command.c_str());
    if (!WIFEXITED(lab) || WEXITSTATUS(lab) != 0) status = 1;
    return status;
}
