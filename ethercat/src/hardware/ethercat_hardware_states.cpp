// Bus and device states of the EtherCAT bus hardware, in the EtherCAT state names.

#include <array>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/bus_states.hpp"
#include "ethercat/src/hardware/ethercat_hardware.hpp"
#include "ethercat/src/hardware/network_access.hpp"

namespace crv {

namespace {

// Translates state names to and from the EtherCAT state values and handles state requests for the
// bus and its devices. Text is matched against this table by convertStringToState, and setBusState
// passes the outcome to putNetworkIntoState, which needs an open bus. The counter
// bootloaderCommunicationRequests decides what setBusState may do: while it is not 0, the network
// is left in peace. A single device can be asked for its state but not switched.
std::array<std::pair<std::string, ec_state>, 6> stateNames() {
    return {{{EtherCATStates.NONE, EC_STATE_NONE},
             {EtherCATStates.INIT, EC_STATE_INIT},
             {EtherCATStates.PRE_OPERATIONAL, EC_STATE_PRE_OP},
             {EtherCATStates.BOOT, EC_STATE_BOOT},
             {EtherCATStates.SAFE_OPERATIONAL, EC_STATE_SAFE_OP},
             {EtherCATStates.OPERATIONAL, EC_STATE_OPERATIONAL}}};
}

}  // namespace

// Accepts a state name, optionally followed by "+ACK" or "+ERROR". The state may already hold the
// bare name's value when a wrong suffix is refused, so callers must use it only on success.
ResultVoid EtherCATHardware::convertStringToState(ec_state& state, std::string const& text) {
    std::size_t const plus = text.find('+');
    // Without a plus, find returns npos and substr takes the whole text. A trailing plus leaves an
    // empty suffix and counts as the plain name; a second plus stays in the suffix, which is then
    // refused.
    std::string const stateName = text.substr(0, plus);
    std::string const suffix = plus == std::string::npos ? std::string() : text.substr(plus + 1);
    auto invalid = [&text] {
        return ResultVoid(CrvErrorCode::InvalidArguments, fmt::format("{} is not valid EtherCAT state.", text));
    };
    bool matched = false;
    for (auto const& [candidate, value] : stateNames()) {
        if (candidate == stateName) {
            state = value;
            matched = true;
            break;
        }
    }
    if (!matched) return invalid();
    if (!suffix.empty()) {
        if (suffix != "ACK" && suffix != "ERROR") return invalid();
        // ACK and ERROR are the same bit in the EtherCAT state, 0x10, so both suffixes give one
        // value: SAFE_OP, 0x04, becomes 0x14.
        state = static_cast<ec_state>(state | EC_STATE_ACK);
    }
    return ResultVoid();
}

std::string EtherCATHardware::stateToText(uint32_t state, bool readForm) {
    return rt::EtherCATNetwork::castStateToStr(static_cast<uint16_t>(state), readForm);
}

ResultVoid EtherCATHardware::putNetworkIntoState(ec_state state) {
    std::string const stateText = stateToText(state, false);
    log().trace("EtherCATHardware({})::putNetworkIntoState({})", name(), stateText);
    ResultVoid open = checkOpen();
    if (open.hasError()) return open;
    rt::Status const status = network->setNetworkToState(state);
    if (status.code == rt::StatusCode::Success) return ResultVoid();
    log().error("Failed to put the {} hardware bus in the {} state.", name(), stateText);
    // The log line above names the bus and the target state, which the status itself need not
    // contain; the caller gets the mapped status.
    return castStatusToResult(status);
}

ResultVoid EtherCATHardware::setBusState(std::string const& text) {
    log().trace("EtherCATHardware({})::setBusState({})", name(), text);
    ec_state state = EC_STATE_NONE;
    ResultVoid converted = convertStringToState(state, text);
    if (converted.hasError()) {
        log().error(converted.getError());
        return converted;
    }
    // Read once, so that the decision and the number in the message below agree even if the
    // counter changes meanwhile.
    uint32_t const requests = bootloaderCommunicationRequests.load();
    if (state == EC_STATE_BOOT) {
        // With bootloader requests pending, a request for BOOT counts as fulfilled and the network
        // is not called, nor is the open check reached.
        if (requests != 0) return ResultVoid();
        return putNetworkIntoState(EC_STATE_BOOT);
    }
    // Any other state would pull the network away from the pending requests. The comparison above
    // is exact, so BOOT with the ACK bit also ends up here.
    if (requests != 0) {
        std::string const message = fmt::format(
            "It is not possible to switch the network to {} state due to the presence of {} requests(s) to {} state.",
            stateToText(state, false), requests, "BOOT");
        log().error(message);
        return ResultVoid(CrvErrorCode::InvalidOperation, message);
    }
    return putNetworkIntoState(state);
}

// Never succeeds: an unconnected device or an invalid state text is reported first, and a
// well-formed request ends in OperationNotSupported.
ResultVoid EtherCATHardware::setDeviceState(DeviceDescriptor& device, std::string const& text) {
    log().trace("EtherCATHardware({})::setDeviceState({})", name(), text);
    ResultVoid connected = checkConnectedDeviceId(device.id);
    if (connected.hasError()) return connected;
    ec_state state = EC_STATE_NONE;
    ResultVoid converted = convertStringToState(state, text);
    if (converted.hasError()) {
        log().error(converted.getError());
        return converted;
    }
    constexpr char message[] = "Switching individual device state is not supported on this bus.";
    log().error(message);
    return ResultVoid(CrvErrorCode::OperationNotSupported, message);
}

ResultString EtherCATHardware::getDeviceState(DeviceDescriptor& device) {
    log().trace("EtherCATHardware({})::getDeviceState({})", name(), device.id.getDeviceId());
    uint16_t slave = 0;
    ResultVoid connected = checkConnectedDeviceId(device.id, &slave);
    if (connected.hasError()) return ResultString(connected);
    // The network returns the state itself and no status, so after the device check there is no
    // failure left to map.
    return ResultString(stateToText(network->getLastKnownDeviceState(slave), false), false);
}

}  // namespace crv
