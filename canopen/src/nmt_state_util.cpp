#include "canopen/src/nmt_handler.hpp"

namespace crv {

const std::map<NmtState, std::string> NmtStateUtil::listOfNmtStates = {
    {NmtState::Unknown, "Unknown"},     {NmtState::Bootup, "Bootup"},
    {NmtState::Stopped, "Stopped"},     {NmtState::Operational, "Operational"},
    {NmtState::PreOperational, "Pre-Operational"},
};

std::string NmtStateUtil::getStringOfState(NmtState const& state) { return listOfNmtStates.at(state); }

bool NmtStateUtil::isValidState(int32_t value) {
    if (value == static_cast<int32_t>(NmtState::Unknown)) {
        return false;
    }
    return listOfNmtStates.count(static_cast<NmtState>(value)) > 0;
}

}  // namespace crv
