#pragma once

// The in-process frame hook: a stand-in of the host's raw Ethernet service that carries every frame
// written on a hooked adapter to the simulated EtherCAT segment of tests/sim/ethercat.py and hands its
// answers back to the reads of that adapter. The code under test keeps its own OS port: it binds the
// service through the client functions of common/ethernet_api_cli.hpp as always.
//
//     crv::test::ecatsim::installFrameHook();                 // before the first referenceEthernetAPI
//     crv::test::ecatsim::SimulatedSegment segment("drive,drive,io");
//     ... open the network adapter named segment.interfaceName() ...
//     segment.control(R"({"op": "fault", "name": "drop_frame", "count": 1})");
//
// Each SimulatedSegment is a simulator child process reached over a socket pair (one frame per message
// in, a count and the answer frames back), so a frame's answers are waiting for the next read as soon as
// the write returns: runs are deterministic. A read waits at most its connection's read time-out when
// nothing is waiting (the time value of the 56-byte connection record, or the milliseconds of the
// 48-byte one). Every connection of an adapter sees the answers, as every packet socket on an interface
// would. A simulator started elsewhere is reached through CORVANE_ECATSIM_HOOK="name=/path/to/hook.sock"
// (several separated by commas; the simulator's --hook option; "name@1=PATH" names the secondary port of
// the same simulator).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/cvcom.hpp"

namespace crv::test::ecatsim {

using Frame = std::vector<uint8_t>;

class SimulatedSegment {
public:
    // Starts `python3.12 -m sim.ethercat --slaves <slaves> <extraArgs>` (for example "--pcap", path) and
    // waits until it is ready. Throws std::runtime_error when it does not start.
    explicit SimulatedSegment(const std::string& slaves = "drive", const std::vector<std::string>& extraArgs = {});
    ~SimulatedSegment();
    SimulatedSegment(const SimulatedSegment&) = delete;
    SimulatedSegment& operator=(const SimulatedSegment&) = delete;

    // The adapter name through which the hook reaches this segment ("ecatsim0", "ecatsim1", ...).
    const std::string& interfaceName() const;
    // The adapter of the master's secondary port ("ecatsim0b"): the far end of the line when the
    // simulator runs as a ring (extra argument "--ring"); without a ring nothing comes back there.
    const std::string& secondaryInterfaceName() const;
    // The simulator's control channel (JSON lines, tests/sim/README.md): one request, its answer line.
    std::string control(const std::string& requestJson);
    const std::string& controlPath() const;
    // One frame straight to the segment, bypassing the service: the frames that come back.
    std::vector<Frame> exchange(const uint8_t* frame, size_t length);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Registers the hook as the host's raw Ethernet service (IID_IEthernetSocket) in the core's class-factory
// registry and publishes the factory (registerHostServices), so that the other host services (timers,
// sockets) stay the real ones. S_OK, or E_UNEXPECTED when the real service was registered first.
int32_t installFrameHook();

// A new raw Ethernet service object of the hook, for a test program with a class factory of its own.
int32_t createFrameHookSocket(IUnknown*& object);

// The frames written on an adapter through the hook so far (for tests of the hook).
uint64_t framesWritten(const std::string& interfaceName);

}  // namespace crv::test::ecatsim
