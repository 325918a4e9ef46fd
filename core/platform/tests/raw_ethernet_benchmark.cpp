// Round trip of one raw frame over a veth pair in a private network namespace: through the host's raw
// Ethernet service (the C functions a plug-in binds) against a plain AF_PACKET loop, side by side, with
// the same echo peer on the far end. Prints the ratio of the two.

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/comptr.hpp"
#include "common/ethernet_socket.hpp"
#include "core/platform/class_factory.hpp"
#include "core/platform/host_services.hpp"
#include "core/platform/tests/frame_peer.hpp"
#include "core/platform/tests/private_network.hpp"

namespace {

using crv::test::Frame;
using crv::test::FramePeer;
using crv::test::PrivateNetwork;

// Measures the same frame exchange in two ways and divides the times. main publishes the host
// services, enters a private network, makes a veth pair and starts an echo thread on the far end,
// in that order, before the benchmarks run. Both benchmarks send one frame per iteration from the
// adapter in localName and wait for its return, counting the iterations without an answer.
// RatioReporter leaves their times in two globals, from which main prints the ratio.
constexpr uint16_t kEtherType = 0x88B5;
std::string localName;
// Zero means that the benchmark has not reported, and main then prints no ratio.
double serviceNanoseconds = 0, plainNanoseconds = 0;

void BM_ServiceRoundTrip(benchmark::State& state) {
    crv::ComPtr<IEthernetSocket> component;
    if (CvGetClassObject(component.out(), IID_IEthernetSocket, nullptr) != S_OK) {
        state.SkipWithError("no raw Ethernet service");
        return;
    }
    // The service hands out its functions by name as one general pointer type. Each cast has to
    // repeat the exact signature of the named function, as the compiler cannot check it.
    CV_PROC function = nullptr;
    component->GetFunction(&function, "ethernetConnect");
    auto connect = reinterpret_cast<int32_t (*)(void**, const ETHERNET_CONNECT_INFO*)>(function);
    component->GetFunction(&function, "ethernetDisconnect");
    auto disconnect = reinterpret_cast<int32_t (*)(void*)>(function);
    component->GetFunction(&function, "ethernetRead");
    auto read = reinterpret_cast<int32_t (*)(void*, void*, size_t, int32_t*)>(function);
    component->GetFunction(&function, "ethernetWrite");
    auto write = reinterpret_cast<int32_t (*)(void*, const void*, size_t, int32_t*)>(function);

    const ETHERNET_TIME_VALUE wait{0, 100000};
    // Zeroed first, so the write time-out, which is not set here, stays null.
    ETHERNET_CONNECT_INFO info{};
    info.size = sizeof info;
    info.adapterName = localName.c_str();
    info.etherType = htons(kEtherType);
    info.readTimeout = &wait;
    void* handle = nullptr;
    if (connect(&handle, &info) != S_OK) {
        state.SkipWithError("connect failed");
        return;
    }
    const Frame frame = crv::test::makeFrame(kEtherType, 1);
    Frame reply(2048);
    int64_t lost = 0;
    for (auto _ : state) {
        int32_t count = 0;
        write(handle, frame.data(), frame.size(), &count);
        // The variable still holds the number of bytes written. Without the reset, a read that
        // leaves it alone would pass for an answer.
        count = 0;
        read(handle, reply.data(), reply.size(), &count);
        if (count == 0) ++lost;
    }
    disconnect(handle);
    // Lost iterations stay in the measured time, waiting included, so a time is only worth
    // comparing when this counter is 0.
    state.counters["lost"] = static_cast<double>(lost);
}

void BM_PlainRoundTrip(benchmark::State& state) {
    // Protocol 0 keeps the socket from receiving anything until the bind below sets both EtherType
    // and adapter, so no frames of other adapters queue up.
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(kEtherType);
    address.sll_ifindex = static_cast<int>(if_nametoindex(localName.c_str()));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        state.SkipWithError("no packet socket");
        if (fd >= 0) ::close(fd);
        return;
    }
    const Frame frame = crv::test::makeFrame(kEtherType, 1);
    Frame reply(2048);
    int64_t lost = 0;
    for (auto _ : state) {
        ::send(fd, frame.data(), frame.size(), 0);
        bool answered = false;
        // A frame that is not the answer uses up one of four tries. With 100 ms for each poll, an
        // iteration waits 400 ms at most, and a poll that times out ends it at once.
        for (int i = 0; i < 4 && !answered; ++i) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) break;
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t count = ::recvfrom(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            // A packet socket can also be handed frames that leave through its adapter; those do
            // not count as the echo.
            answered = count > 0 && from.sll_pkttype != PACKET_OUTGOING;
        }
        if (!answered) ++lost;
    }
    ::close(fd);
    state.counters["lost"] = static_cast<double>(lost);
}

// Records each benchmark's time per round trip, for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // The time is given in the unit the benchmark was registered with, whatever the
            // variables are called. The ratio holds because both use the same unit.
            const double perIteration = run.GetAdjustedRealTime();
            // Matches on part of the benchmark's name, so a renamed benchmark must keep "Service"
            // or "Plain" in it. Later runs overwrite earlier ones.
            if (run.benchmark_name().find("Service") != std::string::npos) serviceNanoseconds = perIteration;
            if (run.benchmark_name().find("Plain") != std::string::npos) plainNanoseconds = perIteration;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BM_ServiceRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainRoundTrip)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    crv::platform::registerHostServices();
    // Entered before the peer and the echo thread exist: a thread inherits the namespace of the
    // one that starts it, and both ends must be in the same one.
    PrivateNetwork net;
    if (!net.entered()) {
        std::printf("skipped: %s\n", net.reason().c_str());
        return 0;
    }
    localName = PrivateNetwork::uniqueName("cvb") + "a";
    const std::string remote = PrivateNetwork::uniqueName("cvb") + "b";
    if (!net.addVethPair(localName, remote)) {
        std::printf("skipped: the veth pair could not be made\n");
        return 0;
    }
    // The echo peer answers every frame of the EtherType at once, until the benchmarks end (at most
    // ten minutes).
    FramePeer peer(remote);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (!stop && std::chrono::steady_clock::now() < end) {
            // The short wait of 50 ms lets the loop look at the stop flag often, so the join at
            // the end does not take long.
            const Frame frame = peer.receive(kEtherType, 50);
            if (!frame.empty()) peer.send(frame);
        }
    });
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    stop = true;
    echo.join();
    // A command-line filter may have left out one benchmark. With both, 12 against 10 prints 1.20:
    // the service takes 20 percent longer.
    if (serviceNanoseconds > 0 && plainNanoseconds > 0)
        std::printf("raw frame round trip, host service / plain AF_PACKET: %.2f\n", serviceNanoseconds / plainNanoseconds);
    benchmark::Shutdown();
    return 0;
}
