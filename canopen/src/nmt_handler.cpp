/*
 * Sends NMT commands for one node and takes in the state that the node reports. Sending and
 * receiving share one mutex, which also guards the single command frame that is refilled for each
 * command. The last state and the boot-up count are atomics, so the getters need no lock.
 */
#include "canopen/src/nmt_handler.hpp"

#include <utility>

#include <spdlog/logger.h>

#include "common/exceptions.hpp"
#include "common/logger.hpp"

namespace crv {
namespace {

const char* commandText(int32_t command) {
    switch (command) {
        case 1:
            return "start";
        case 2:
            return "stop";
        case 128:
            return "enter pre-operational";
        case 129:
            return "reset node";
        case 130:
            return "reset communication";
        default:
            return "unkown command";
    }
}

}  // namespace

NmtHandler::NmtHandler(NodeId const& nodeId, std::shared_ptr<ICanMessageDistributor> distributor)
    : nodeId(nodeId), distributor(distributor), logger(cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN)) {
    nmtMessage.cobId = 0;
    nmtMessage.data = {0, 0};
    nmtMessage.isSelfSend = true;
}

NmtHandler::~NmtHandler() = default;

// Refills the shared frame and sends it: "reset node" for node 5 leaves as the bytes 0x81 0x05 at
// COB-ID 0. The mutex stays held across the send, so a report arriving meanwhile waits in update.
ResultVoid NmtHandler::changeState(NmtCommand command) {
    std::lock_guard<std::mutex> lock(mutex);
    nmtMessage.data[0] = static_cast<uint8_t>(command.command & 0xFF);
    nmtMessage.data[1] = static_cast<uint8_t>(nodeId.getNodeId() & 0xFF);
    logger->debug("requesting node to go to state: {}  (node ID: {})", commandText(command.command),
                  nodeId.toString());
    auto target = distributor.lock();
    if (!target) {
        return ResultVoid(CrvErrorCode::BusUnavailable, "Unable to lock CAN message distributor");
    }
    return target->sendMessage(nmtMessage);
}

void NmtHandler::update(CanMessage const& message) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!isNodeGuardingMesssage(message)) {
        return;
    }
    if (message.data.empty()) {
        // A guarding request (remote frame) of another master, not a state report.
        logger->debug("ignoring a frame without state at cob id {}", message.cobId);
        return;
    }
    if (logger->should_log(spdlog::level::debug)) {
        logger->debug("updating state based on {}", message.toString());
    }
    // The top bit is cleared because node guarding answers toggle it: 0x85 and 0x05 both read as
    // 5, Operational.
    const int32_t reported = message.data[0] & stateMask;
    const NmtState old = lastReportedState.load();
    // Checked before anything is stored, so an invalid byte leaves the last state and the boot-up
    // count as they were.
    if (!NmtStateUtil::isValidState(reported)) {
        throw LogicException(fmt::format(
            "Slave returned unkown or invalid state, the answer was: {}. Last correct known state of the slave is: {}",
            reported, NmtStateUtil::getStringOfState(old)));
    }
    const auto state = static_cast<NmtState>(reported);
    lastReportedState.store(state);
    if (state == NmtState::Bootup) {
        ++bootupCount;
    }
    if (logger->should_log(spdlog::level::debug)) {
        logger->debug("New state: {}, previous state: {}", NmtStateUtil::getStringOfState(state),
                      NmtStateUtil::getStringOfState(old));
    }
}

// The range covers all nodes; that a report belongs to this node rests on the COB-ID the handler
// was registered for.
bool NmtHandler::isNodeGuardingMesssage(CanMessage const& message) const {
    return message.cobId >= 0x700 && message.cobId <= 0x77F;
}

}  // namespace crv
