#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "canopen/src/can_message.hpp"
#include "canopen/src/i_can_message_distributor.hpp"
#include "canopen/src/i_can_message_observer.hpp"
#include "canopen/src/node_id.hpp"
#include "common/result.hpp"

namespace spdlog {
class logger;
}

namespace crv {

// An NMT node-control command specifier: 1 start, 2 stop, 128 enter pre-operational, 129 reset node,
// 130 reset communication. Other numbers are sent unchanged.
class NmtCommand {
public:
    NmtCommand(int32_t command) : command(command) {}
    virtual ~NmtCommand() = default;

    int32_t command;
};

// The NMT state a node reports in its boot-up and heartbeat frames; Unknown before the first report.
enum class NmtState : int32_t {
    Unknown = -1,
    Bootup = 0,
    Stopped = 4,
    Operational = 5,
    PreOperational = 127,
};

class NmtStateUtil {
public:
    // The texts of the states: "Unknown", "Bootup", "Stopped", "Operational", "Pre-Operational".
    // Kept at the end of the process (common/process_end.hpp).
    static const std::map<NmtState, std::string>& listOfNmtStates;

    // Throws std::out_of_range for a value that is no state.
    static std::string getStringOfState(NmtState const& state);
    // True for 0, 4, 5 and 127, the states a node may report.
    static bool isValidState(int32_t value);
};

// The NMT side of one node: sends it node-control commands (COB-ID 0) and remembers the state it last
// reported at 0x700 + node. It only listens; a node that falls silent keeps its last state.
class NmtHandler : public ICanMessageObserver {
public:
    NmtHandler(NodeId const& nodeId, std::shared_ptr<ICanMessageDistributor> distributor);
    ~NmtHandler() override;
    NmtHandler(NmtHandler const&) = delete;
    NmtHandler& operator=(NmtHandler const&) = delete;

    // Sends the command for this node; does not wait for the node.
    ResultVoid changeState(NmtCommand command);
    // Takes a state report. Throws LogicException (1) for a state byte that is no state; a frame at
    // 0x700..0x77F without data (a guarding request) is no report and changes nothing.
    void update(CanMessage const& message) override;
    // The last valid report; never waits for a send or a delivery.
    NmtState getLastReportedState() const { return lastReportedState.load(); }
    // True for COB-IDs 0x700..0x77F, whatever the node.
    bool isNodeGuardingMesssage(CanMessage const& message) const;
    // How many boot-up frames the node has sent so far: a reset has been obeyed once it grows, whatever
    // state the node reports afterwards.
    uint64_t getBootupCount() const { return bootupCount.load(); }

private:
    std::atomic<NmtState> lastReportedState{NmtState::Unknown};
    std::atomic<uint64_t> bootupCount{0};
    NodeId nodeId;
    std::mutex mutex;
    std::weak_ptr<ICanMessageDistributor> distributor;
    std::shared_ptr<spdlog::logger> logger;
    CanMessage nmtMessage;
    const uint8_t stateMask = 0x7F;
};

}  // namespace crv
