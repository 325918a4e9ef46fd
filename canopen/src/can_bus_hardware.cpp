/*
 * Runs a CANopen bus through a hardware adapter: opens it, scans it for nodes, gives a connected
 * device its NMT and SDO handlers, and switches and reads node states. openBus() comes first,
 * because it derives the SDO time-out and the NMT settle time from the adapter's per-frame time,
 * and the later calls use these fields. The adapter gets the distributor as its observer, and the
 * handlers are created with that same distributor. Handlers are kept per device id in the service
 * container, so openDeviceConnection() has to run before a single node can be switched or its
 * state read.
 */
#include "canopen/src/can_bus_hardware.hpp"

#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "canopen/src/can_message_distributor.hpp"
#include "canopen/src/can_service_container.hpp"
#include "common/bus_states.hpp"
#include "common/exceptions.hpp"
#include "common/logger.hpp"
#include "common/process_end.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace crv {
namespace {

// Margins on the adapter's per-frame time: SDO answers and NMT state changes, and SDO answers during a
// scan, where every silent node id costs one time-out.
constexpr int64_t SDO_MARGIN_MS = 300;
constexpr int64_t SDO_SCAN_MARGIN_MS = 100;
constexpr int64_t NMT_SETTLE_MARGIN_MS = 300;
// Also the base of the scan's progress figure, which divides by this value minus 1.
constexpr int32_t LAST_NODE_ID = 127;

// The numbers go out unchanged as the first data byte of the broadcast frame in setDeviceState().
// An unlisted text gives no command, which the callers turn into InvalidArguments before anything
// is sent.
std::optional<NmtCommand> commandOfState(std::string const& state) {
    const CanOpenNmtService& names = canOpenNmtService;
    if (state == names.PRE_OPERATIONAL) return NmtCommand(128);
    if (state == names.RESET) return NmtCommand(129);
    if (state == names.RESET_COMMUNICATION) return NmtCommand(130);
    if (state == names.START) return NmtCommand(1);
    if (state == names.STOP) return NmtCommand(2);
    return std::nullopt;
}

}  // namespace

CanBusHardware::CanBusHardware(BusHardwareId const& id, std::shared_ptr<ICanHwAdapter> adapter)
    : canServiceContainer(std::make_shared<CanServiceContainer>()), canHwAdapter(std::move(adapter)) {
    busHardwareId = id;
    // Uses the member: the parameter was moved from in the initialiser list and is null by now.
    canMessageDistributor = std::make_shared<CanMessageDistributor>(canHwAdapter);
    logger = cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN);
}

CanBusHardware::~CanBusHardware() {
    canMessageDistributor.reset();
    canHwAdapter.reset();
    canServiceContainer.reset();
}

BusHardwareId CanBusHardware::getBusHardwareId() const { return busHardwareId; }

// The driver check comes first, so a missing driver leaves the time-outs and the observer as they
// were.
ResultVoid CanBusHardware::openBus(BusHardwareOptions const& options) {
    log().debug("calling openBus() on bus hw id: {} with the options {}", busHardwareId.toString(), options.toString());
    if (!canHwAdapter->isLoadable()) {
        return ResultVoid(CrvErrorCode::BusUnavailable, "The hardware adapter is not loadable (usually driver is missing)");
    }
    // A per-frame time of 10 ms, for example, gives an SDO time-out of 310 ms and an NMT settle
    // time of 310 ms.
    baudRateTimeout = canHwAdapter->getTimeoutInMsFromBaudRate(options).count();
    sdoAdditionalTimeout = baudRateTimeout + SDO_MARGIN_MS;
    nmtSettleTime = baudRateTimeout + NMT_SETTLE_MARGIN_MS;
    // Set before open(), so that the first frames received already have a receiver.
    canHwAdapter->setObserver(canMessageDistributor);
    return canHwAdapter->open(options);
}

ResultVoid CanBusHardware::closeBus() {
    log().debug("calling closeBus() on bus hw id: {}", busHardwareId.toString());
    return canHwAdapter->close();
}

// Takes effect for time-outs handed to SDO handlers from now on; a handler that already has one
// keeps it. At 10 ms per frame this is 110 ms instead of 310 ms, which saves 200 ms on a silent
// node.
void CanBusHardware::prepareForScanBus() { sdoAdditionalTimeout = baudRateTimeout + SDO_SCAN_MARGIN_MS; }

void CanBusHardware::finishScanBus() { sdoAdditionalTimeout = baudRateTimeout + SDO_MARGIN_MS; }

bool CanBusHardware::bootloaderWithObject() const { return true; }

ResultVoid CanBusHardware::scanDevicesInternal(std::vector<DeviceId> const& known, std::vector<DeviceId>& found,
                                               CrvScanBusCallback* callback) {
    // Progress goes out before the node is tested: node 1 reports 0, node 64 reports 63 * 100 /
    // 126 = 50, and node 127 reports 100 while its own test is still to come.
    for (int32_t node = 1; node <= LAST_NODE_ID; ++node) {
        // A refused report stops the scan as the application's abort, which keeps the nodes found so far
        // (as a refused found-device report does).
        const ResultVoid reported = reportScanProgress(callback, found, (node - 1) * 100 / (LAST_NODE_ID - 1));
        if (reported.hasError()) {
            return reported;
        }
        DeviceDescriptor candidate(DeviceId(busHardwareId, static_cast<unsigned>(node), "", {}, ""));
        const ResultVoid tested = testDeviceConnection(known, found, callback, candidate);
        // Just these two errors end the scan. Another error concerns this one node id, as when
        // nobody answers there, and the loop goes on to the next.
        if (tested.getErrorCode() == CrvErrorCode::BusUnavailable ||
            tested.getErrorCode() == CrvErrorCode::OperationAborted) {
            return tested;
        }
    }
    return ResultVoid();
}

ResultVoid CanBusHardware::onBeforeDeviceConnection(DeviceDescriptor& device) {
    const ResultVoid before = IBusHardware::onBeforeDeviceConnection(device);
    if (before.hasError()) {
        return before;
    }
    // Back to the normal margin before openDeviceConnection() copies the value into the new
    // handler; otherwise a shorter scan margin could still be in force.
    sdoAdditionalTimeout = baudRateTimeout + SDO_MARGIN_MS;
    return ResultVoid();
}

// The casts are unchecked, so the handler type asked of the factory must match the type cast to.
void CanBusHardware::createSdoAndNmtHandlerAndAddToCanServiceContainer(DeviceId const& id) {
    const NodeId nodeId(static_cast<int32_t>(id.getDeviceId()));
    auto nmt = std::static_pointer_cast<NmtHandler>(
        CanOpenHandlerFactory::createAndSetDistributor(HandlerType::NmtHandlerType, nodeId, canMessageDistributor));
    auto sdo = std::static_pointer_cast<SdoHandler>(
        CanOpenHandlerFactory::createAndSetDistributor(HandlerType::SdoHandlerType, nodeId, canMessageDistributor));
    canServiceContainer->addDevice(id, nmt, sdo);
}

ResultVoid CanBusHardware::openDeviceConnection(DeviceDescriptor& device) {
    log().debug("calling prepareDeviceConnection() on bus hw id: {}  with device id: {}", busHardwareId.toString(),
                device.id.toString());
    createSdoAndNmtHandlerAndAddToCanServiceContainer(device.id);
    if (auto sdo = canServiceContainer->getSdoHandlerbyDeviceId(device.id)) {
        (*sdo)->setTimeout(std::chrono::milliseconds(sdoAdditionalTimeout));
    }
    return ResultVoid();
}

void CanBusHardware::closeDeviceConnection(DeviceDescriptor& device) {
    canServiceContainer->removeDevice(device.id, canMessageDistributor);
}

// The value is added to the bus's own time-out and does not accumulate: with 310 ms in force, 500
// gives 810 ms however often it is called. Without an SDO handler for the device the call does
// nothing.
void CanBusHardware::setAdditionalTimeout(DeviceDescriptor const& device, uint32_t milliseconds) {
    if (auto sdo = canServiceContainer->getSdoHandlerbyDeviceId(device.id)) {
        (*sdo)->setTimeout(std::chrono::milliseconds(static_cast<int64_t>(milliseconds) + sdoAdditionalTimeout));
    }
}

// Device id 0 selects the broadcast branch of setDeviceState().
ResultVoid CanBusHardware::setBusState(std::string const& state) {
    DeviceDescriptor all(DeviceId(busHardwareId, 0, "", {}, ""));
    return setDeviceState(all, state);
}

// For device id 0 the result tells only whether the frame was sent: no node's reaction is awaited.
// Another id goes through its NMT handler and switchToMode(), which waits and checks the outcome.
ResultVoid CanBusHardware::setDeviceState(DeviceDescriptor& device, std::string const& state) {
    if (device.id.getDeviceId() == 0) {
        const auto command = commandOfState(state);
        if (!command) {
            return ResultVoid(CrvErrorCode::InvalidArguments, fmt::format("Invalid state request: {}", state));
        }
        CanMessage broadcast;
        broadcast.cobId = 0;
        // Command byte, then node id 0, which addresses all nodes; a START is sent as 01 00.
        broadcast.data = {static_cast<uint8_t>(command->command), 0};
        return canHwAdapter->sendMessage(broadcast);
    }
    const auto handler = canServiceContainer->getNmthandlerbyDeviceId(device.id);
    if (!handler) {
        return ResultVoid(CrvErrorCode::GeneralError,
                          fmt::format("Could not get Nmt Handler from device id: {}", device.id.toString()));
    }
    const auto command = commandOfState(state);
    if (!command) {
        return ResultVoid(CrvErrorCode::InvalidArguments, fmt::format("Invalid state request: {}", state));
    }
    return switchToMode(*handler, *command);
}

ResultVoid CanBusHardware::switchToMode(std::shared_ptr<NmtHandler> handler, NmtCommand command) {
    // Read before the command is sent: a quick node's boot-up would otherwise already be in the
    // count, and the reset would look unanswered.
    const uint64_t bootupsBefore = handler->getBootupCount();
    const ResultVoid sent = handler->changeState(command);
    if (sent.hasError()) {
        return sent;
    }
    // The settle ends early at the end of the process, whose error is the answer: the node's state was not
    // seen.
    if (nmtSettleTime > 0 && !frameworkSleepMsUnlessEnding(static_cast<uint64_t>(nmtSettleTime))) {
        return processEnd::stopped();
    }
    // A node obeys a reset by booting again, and a stop by reporting STOPPED: those are the outcomes that
    // can be seen, so they decide the answer rather than an unknown target state.
    if (command.command == 129 || command.command == 130) {
        if (handler->getBootupCount() != bootupsBefore) {
            return ResultVoid();
        }
        return ResultVoid(CrvErrorCode::CommunicationError,
                          fmt::format("No boot-up frame of the node seen within {} ms after the {}", nmtSettleTime,
                                      command.command == 129 ? "reset" : "communication reset"));
    }
    NmtState expected = getExpectedState(command);
    // getExpectedState() has no case for a stop; without this line it would end in the
    // ProtocolError below.
    if (command.command == 2) {
        expected = NmtState::Stopped;
    }
    if (expected == NmtState::Unknown) {
        return ResultVoid(CrvErrorCode::ProtocolError, "NMT state to switch to is unknown");
    }
    // Read after the settle time, so that the node has had time to report its new state.
    const NmtState reported = handler->getLastReportedState();
    if (expected == reported) {
        return ResultVoid();
    }
    return ResultVoid(CrvErrorCode::CommunicationError,
                      fmt::format("State is not correct, should be {} but is {}", static_cast<int32_t>(expected),
                                  static_cast<int32_t>(reported)));
}

// Covers the two commands with a plain target state. switchToMode() deals with resets before it
// calls this and with a stop right after.
NmtState CanBusHardware::getExpectedState(NmtCommand command) const {
    switch (command.command) {
        case 128:
            return NmtState::PreOperational;
        case 1:
            return NmtState::Operational;
        default:
            return NmtState::Unknown;
    }
}

// Throws where setDeviceState() and getDeviceState() return an error, so bootDevice() can throw as
// well as return false.
std::shared_ptr<NmtHandler> CanBusHardware::getNmtHandlerbyDeviceId(DeviceId const& id) {
    auto handler = canServiceContainer->getNmthandlerbyDeviceId(id);
    if (!handler) {
        throw ProtocolException(fmt::format("Could not get Nmt Handler from device id {}", id.toString()));
    }
    return *handler;
}

bool CanBusHardware::bootDevice(DeviceId const& id) {
    auto handler = getNmtHandlerbyDeviceId(id);
    // Pre-operational first, then start; the start is skipped if the first switch fails. Each
    // switch waits its own settle time, so at 310 ms a successful boot takes at least 620 ms.
    if (!switchToMode(handler, NmtCommand(128)).hasError() && !switchToMode(handler, NmtCommand(1)).hasError()) {
        return true;
    }
    // A failed boot also drops the device's handlers; openDeviceConnection() has to create them
    // again before another attempt.
    canServiceContainer->removeDevice(id, canMessageDistributor);
    return false;
}

// Answers from the state the handler last saw reported, without a wait of its own. A state outside
// the four cases is returned as UNKNOWN, not as an error.
ResultString CanBusHardware::getDeviceState(DeviceDescriptor& device) {
    const auto handler = canServiceContainer->getNmthandlerbyDeviceId(device.id);
    if (!handler) {
        return ResultString(CrvErrorCode::GeneralError,
                            fmt::format("Could not get Nmt Handler from device id: {}", device.id.toString()));
    }
    const CanOpenNmtState& names = canOpenNmtState;
    switch ((*handler)->getLastReportedState()) {
        case NmtState::Stopped:
            return ResultString(names.STOPPED, false);
        case NmtState::PreOperational:
            return ResultString(names.PRE_OPERATIONAL, false);
        case NmtState::Operational:
            return ResultString(names.OPERATIONAL, false);
        case NmtState::Bootup:
            return ResultString(names.INITIALIZATION, false);
        default:
            return ResultString(names.UNKNOWN, false);
    }
}

}  // namespace crv
