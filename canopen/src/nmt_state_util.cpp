/*
 * Keeps the table of NMT states with their texts and answers both lookups from it. The table must
 * stay defined above the reference bound to it, since objects of one source file are initialised
 * in order.
 */
#include "canopen/src/nmt_handler.hpp"

#include "common/process_end.hpp"

namespace crv {

namespace {
const processEnd::Kept<std::map<NmtState, std::string>> keptStates{std::map<NmtState, std::string>{
    {NmtState::Unknown, "Unknown"},     {NmtState::Bootup, "Bootup"},
    {NmtState::Stopped, "Stopped"},     {NmtState::Operational, "Operational"},
    {NmtState::PreOperational, "Pre-Operational"},
}};
}  // namespace

const std::map<NmtState, std::string>& NmtStateUtil::listOfNmtStates = *keptStates;

std::string NmtStateUtil::getStringOfState(NmtState const& state) { return listOfNmtStates.at(state); }

bool NmtStateUtil::isValidState(int32_t value) {
    // Unknown has a text in the table, so it must be ruled out before the lookup.
    if (value == static_cast<int32_t>(NmtState::Unknown)) {
        return false;
    }
    return listOfNmtStates.count(static_cast<NmtState>(value)) > 0;
}

}  // namespace crv
