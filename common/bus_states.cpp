/*
 * Fills the fixed state and command texts of the CANopen and EtherCAT structures. The members are
 * const, so these initialisers alone decide the texts; since they are matched exactly, even a
 * change of case or of a hyphen matters.
 */
#include "common/bus_states.hpp"

namespace crv {

CanOpenNmtState::CanOpenNmtState()
    : STOPPED("STOPPED"),
      PRE_OPERATIONAL("PRE_OPERATIONAL"),
      OPERATIONAL("OPERATIONAL"),
      INITIALIZATION("INITIALIZATION"),
      UNKNOWN("UNKNOWN") {}
CanOpenNmtState::~CanOpenNmtState() = default;

CanOpenNmtService::CanOpenNmtService()
    : START("START"),
      STOP("STOP"),
      PRE_OPERATIONAL("PRE_OPERATIONAL"),
      RESET("RESET"),
      RESET_COMMUNICATION("RESET_COMMUNICATION") {}
CanOpenNmtService::~CanOpenNmtService() = default;

EtherCATState::EtherCATState()
    : NONE("NONE"),
      INIT("INIT"),
      PRE_OPERATIONAL("PRE-OPERATIONAL"),
      BOOT("BOOT"),
      SAFE_OPERATIONAL("SAFE-OPERATIONAL"),
      OPERATIONAL("OPERATIONAL") {}
EtherCATState::~EtherCATState() = default;

}  // namespace crv
