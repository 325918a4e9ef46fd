/*
 * Operates one EtherCAT network: it lists the network adapters, opens the bus with checked
 * options, scans for slaves and tracks the connected ones. Bus access goes through the owned
 * network object, whose status values are turned into results. The bit set connectedSlaves is the
 * central state: bit 0 says that the bus is open and bit n that slave n is connected, so a count
 * of 1 means an open bus without devices. The bus must be open before a scan or a connection. The
 * first device brings the network to the firmware-mode state, and the last one to leave lets it
 * return to INIT.
 */
#include "ethercat/src/hardware/ethercat_hardware.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <new>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/bus_hw_options_default.hpp"
#include "common/comptr.hpp"
#include "common/cvcom.hpp"
#include "common/cvcomiid.hpp"
#include "common/logger.hpp"
#include "common/network_adapters.hpp"
#include "ethercat/src/hardware/network_access.hpp"
#include "ethercat/src/network/network_detail.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace crv {

namespace {

// What a busy network answers: the context lock was not free in time (a time-out marked ETIME). Only this is
// worth repeating at once; a slave that did not answer in time (no mailbox, gone) is not asked again.
bool isBusy(rt::Status const& status) {
    return status.code == rt::StatusCode::TimeoutError && status.exErrorCode == ETIME;
}

// Repeats a read while the network is busy, within a deadline, with a short pause so that the holder of
// the lock gets on. A slave that never answers (no mailbox) therefore never holds the scan.
template <typename Read>
rt::Status retryWhileBusy(Read&& read) {
    // Five seconds with pauses of one millisecond allow about 5000 tries at most, and fewer when
    // the reads themselves take time.
    constexpr uint64_t budgetUsec = 5'000'000;
    constexpr uint64_t pauseUsec = 1'000;
    rt::detail::UsecTimer const budget(budgetUsec);
    while (true) {
        // The read comes before the look at the deadline, so it is made at least once. When the
        // time is up, the caller gets the last busy status.
        rt::Status status = read();
        if (!isBusy(status)) return status;
        if (budget.expired()) return status;
        rt::detail::sleepUsec(pauseUsec);
    }
}

}  // namespace

// Only prepares the object and its network owner; the connection is made in openBus.
EtherCATHardware::EtherCATHardware(BusHardwareId const& id) {
    busHardwareId = id;
    logger = cvlog::Logger::getLogger(cvlog::CORVANE_ETHERCAT);
    // The state that connected devices are worked with, unless an option given to openBus names
    // another one.
    firmwareModeState = EC_STATE_PRE_OP;
    connectedSlaves.reset();
    bootloaderCommunicationRequests = 0;
    network = std::make_unique<EtherCATNetworkOwner>(busHardwareId.getHardwareSpecifier());
}

// Takes over ownership of a network access made by the caller, so any implementation of that
// interface can be used.
EtherCATHardware::EtherCATHardware(BusHardwareId const& id, std::unique_ptr<EtherCATNetworkAccess> access) {
    busHardwareId = id;
    logger = cvlog::Logger::getLogger(cvlog::CORVANE_ETHERCAT);
    network = std::move(access);
}

// The network is destroyed by hand here, while the logger and the other members still exist.
EtherCATHardware::~EtherCATHardware() { network.reset(); }

std::string EtherCATHardware::name() const { return busHardwareId.getName(); }

BusHardwareId EtherCATHardware::getBusHardwareId() const { return busHardwareId; }

// Has no effect; the bus keeps the time-outs given to openBus.
void EtherCATHardware::setAdditionalTimeout(DeviceDescriptor const&, uint32_t) {}

ResultVoid EtherCATHardware::checkOpen() {
    // Slaves are numbered from 1, which leaves bit 0 free to mark the open bus.
    if (connectedSlaves.test(0)) return ResultVoid();
    std::string const message = fmt::format("The {} bus is not open.", name());
    log().error(message);
    return ResultVoid(CrvErrorCode::InvalidOperation, message);
}

// A missing key gives the default. Text that std::stoul cannot convert makes it throw, and openBus
// turns the exception into an InvalidArguments result.
uint32_t EtherCATHardware::getUnsignedOption(std::map<std::string, std::string> const& options, std::string const& key,
                                              uint32_t defaultValue) {
    auto const it = options.find(key);
    if (it == options.end()) return defaultValue;
    unsigned long const value = std::stoul(it->second);
    // An unsigned long can be wider than 32 bits: 4294967295 is still accepted, 4294967296 is
    // refused instead of being cut to 0.
    if (value > 0xFFFFFFFFul) throw std::invalid_argument(fmt::format("{} is not valud unsigned integer.", it->second));
    return static_cast<uint32_t>(value);
}

// Device 3 named "Axis" gives "(3) Axis". A name that is absent, empty or "Unknown" gives "(3)
// (unnamed)".
std::string EtherCATHardware::castDeviceDescriptorToShortDeviceDesc(DeviceDescriptor const& device) {
    std::optional<std::string> const& deviceName = device.stateInfo.name;
    bool const unnamed = !deviceName || deviceName->empty() || *deviceName == "Unknown";
    return fmt::format("({}) {}", device.id.getDeviceId(), unnamed ? std::string("(unnamed)") : *deviceName);
}

// --- network interfaces ------------------------------------------------------------------------------------

std::vector<BusHardwareId> EtherCATHardware::getHardwareIds(std::shared_ptr<spdlog::logger> const& logger) {
    std::vector<NetworkInterface> interfaces;
    ResultVoid const listed = enumerateNetworkInterfaces(interfaces, logger);
    // A failed enumeration is only logged, and the caller gets an empty list. The logger may be
    // null here and in the helpers below.
    if (listed.hasError() && logger) logger->warn(listed.getError());
    std::vector<BusHardwareId> ids;
    for (NetworkInterface const& adapter : interfaces)
        ids.emplace_back(BUS_HARDWARE_ID_NETWORK, "EtherCAT", adapter.name, "", adapter.description);
    return ids;
}

ResultVoid EtherCATHardware::handleFailedEnumNetworkInterfaces(int32_t status,
                                                               std::shared_ptr<spdlog::logger> const& logger) {
    // Status 1 is the one value with a meaning of its own, that no adapter was found. Other values
    // become a general error that carries the status as its extended code.
    if (status == 1) return ResultVoid(CrvErrorCode::ResourceNotFound, "No network interfaces available.");
    char text[256] = {};
    if (PlatformGetErrorText(status, text, sizeof(text)) == 0 && logger) logger->error(text);
    return ResultVoid(CrvErrorCode::GeneralError, static_cast<uint32_t>(status),
                      "Failed to enumerate network interface controlers.");
}

ResultVoid EtherCATHardware::enumerateNetworkInterfaces(std::vector<NetworkInterface>& out,
                                                        std::shared_ptr<spdlog::logger> const& logger) {
    // Cleared first, so a failure before the loop leaves no entries of an earlier call.
    out.clear();
    ComPtr<INetworkAdapters> service;
    int32_t status = CvCreateInstance(service.out(), IID_INetworkAdapters, logger);
    // A zero status with no object is also a failure. It is turned into -1, so that the error does
    // not carry a code of 0.
    if (status != 0 || !service) return handleFailedEnumNetworkInterfaces(status != 0 ? status : -1, logger);
    IEnumNetworkAdapters* raw = nullptr;
    status = service->Enumerate(&raw, NETWORK_ADAPTER_UP);
    // The raw pointer is wrapped before the status is looked at, so the early return below leaves
    // nothing to release by hand.
    ComPtr<IEnumNetworkAdapters> enumerator(raw);
    if (status != 0 || !enumerator) return handleFailedEnumNetworkInterfaces(status != 0 ? status : -1, logger);
    while (true) {
        NETWORK_ADAPTER_INFO record{};
        // Fetches one record per round. Any answer other than 0 ends the loop, and the adapters
        // read so far are kept.
        if (enumerator->Next(1, &record, nullptr) != 0) break;
        // The texts are copied into strings, and a null pointer becomes an empty one.
        out.push_back(NetworkInterface{record.name ? record.name : "", record.description ? record.description : ""});
    }
    // An enumeration that ran through without a single adapter is reported as an error with status
    // 1, not as an empty success.
    if (out.empty()) return handleFailedEnumNetworkInterfaces(1, logger);
    return ResultVoid();
}

// --- the bus -----------------------------------------------------------------------------------------------

ResultVoid EtherCATHardware::openBus(BusHardwareOptions const& options) {
    log().trace("EtherCATHardware({})::openBus({})", name(), options.toString());
    if (connectedSlaves.test(0)) {
        std::string const message = fmt::format("The {} bus is already open.", name());
        log().error(message);
        return ResultVoid(CrvErrorCode::InvalidOperation, message);
    }
    std::map<std::string, std::string> const values = options.getOptions();
    EtherCATBus const& names = busHwOptionsDefaults.ethercatBus;
    auto invalidValue = [this](std::string const& value, std::string const& option) {
        std::string const message = fmt::format("\"{}\" is not valid value for option \"{}\".", value, option);
        log().error(message);
        return ResultVoid(CrvErrorCode::InvalidArguments, message);
    };

    // Kept in a local until the network has accepted the settings, so a refused option does not
    // change the member.
    std::optional<ec_state> firmwareState;
    if (auto it = values.find(names.NETWORK_FIRMWARE_STATE_OPTION_NAME); it != values.end()) {
        ec_state state = EC_STATE_NONE;
        // Besides text that names no state, this refuses states such as INIT and BOOT. Only
        // PRE_OP, SAFE_OP and OPERATIONAL can be the working state.
        if (convertStringToState(state, it->second).hasError() ||
            (state != EC_STATE_PRE_OP && state != EC_STATE_SAFE_OP && state != EC_STATE_OPERATIONAL))
            return invalidValue(it->second, it->first);
        firmwareState = state;
    }

    uint32_t exclusiveLockTimeout = 0, sharedLockTimeout = 0, readTimeout = 0, writeTimeout = 0, attempts = 0,
             stateAttempts = 0;
    // All six numbers are read before the first one is applied, so a bad number changes nothing on
    // the network.
    try {
        exclusiveLockTimeout = getUnsignedOption(values, names.EXCLUSIVE_LOCK_TIMEOUT_OPTION_NAME,
                                                 names.DEFAULT_EXCLUSIVE_LOCK_TIMEOUT);
        sharedLockTimeout =
            getUnsignedOption(values, names.SHARED_LOCK_TIMEOUT_OPTION_NAME, names.DEFAULT_SHARED_LOCK_TIMEOUT);
        readTimeout = getUnsignedOption(values, names.READ_TIMEOUT_OPTION_NAME, names.DEFAULT_READ_TIMEOUT);
        writeTimeout = getUnsignedOption(values, names.WRITE_TIMEOUT_OPTION_NAME, names.DEFAULT_WRITE_TIMEOUT);
        attempts = getUnsignedOption(values, names.READ_WRITE_ATTEMPTS_OPTION_NAME, names.DEFAULT_READ_WRITE_ATTEMPTS);
        stateAttempts = getUnsignedOption(values, names.CHANGE_NETWORK_STATE_ATTEMPTS_OPTION_NAME,
                                          names.DEFAULT_CHANGE_NETWORK_STATE_ATTEMPTS);
    } catch (std::exception const& error) {
        return ResultVoid(CrvErrorCode::InvalidArguments, error.what());
    }

    // Process data is on unless the option says otherwise. Upper and lower case do not matter, so
    // "TRUE" and "False" are accepted, while "1" is refused.
    bool processData = true;
    if (auto it = values.find(names.PDO_IO_ENABLED_OPTION_NAME); it != values.end()) {
        std::string lower = it->second;
        // The lambda takes an unsigned char because std::tolower is undefined for negative values
        // other than EOF.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower == "true")
            processData = true;
        else if (lower == "false")
            processData = false;
        else
            return invalidValue(it->second, it->first);
    }

    // In this order; the first refusal ends the opening, the settings before it stay applied.
    std::function<rt::Status()> const setters[] = {
        [&] { return network->setExclusiveLockTimeout(exclusiveLockTimeout); },
        [&] { return network->setSharedLockTimeout(sharedLockTimeout); },
        [&] { return network->setReadTimeout(readTimeout); },
        [&] { return network->setWriteTimeout(writeTimeout); },
        [&] { return network->setReadWriteAttempts(attempts); },
        [&] { return network->setChangeNetworkStateAttempts(stateAttempts); },
        [&] { return network->setProcessDataEnabled(processData); },
    };
    for (auto const& setter : setters) {
        rt::Status const status = setter();
        if (status.code != rt::StatusCode::Success) return castStatusToResult(status);
    }
    if (firmwareState) firmwareModeState = *firmwareState;

    rt::Status const connected = network->connect();
    if (connected.code != rt::StatusCode::Success) return castStatusToResult(connected);
    connectedSlaves.set(0);
    // Remembered as the reference against which redetectIdleNetwork notices that slaves are
    // missing.
    slavesFound = network->getNumberOfSlaves();
    return ResultVoid();
}

ResultVoid EtherCATHardware::closeBus() {
    log().trace("EtherCATHardware({})::closeBus", name());
    ResultVoid open = checkOpen();
    if (open.hasError()) return open;
    rt::Status const status = network->disconnect();
    // A failed disconnect returns before the records are cleared, so the bus still counts as open
    // and closing can be repeated.
    if (status.code != rt::StatusCode::Success) return castStatusToResult(status);
    // Clears bit 0 and the bits of all devices together, so devices still connected need no
    // closing of their own. The bootloader requests and activations are dropped with them.
    connectedSlaves.reset();
    bootloaderCommunicationRequests.store(0);
    activations.fill(0);
    return ResultVoid();
}

// --- scan --------------------------------------------------------------------------------------------------

ResultDeviceIds EtherCATHardware::scanDevices(std::vector<DeviceId> const& known, CrvScanBusCallback* callback) {
    // Adds only the check for an open bus; the scan itself is left to the base class.
    ResultVoid open = checkOpen();
    if (open.hasError()) return ResultDeviceIds(open);
    return IBusHardware::scanDevices(known, callback);
}

void EtherCATHardware::prepareForScanBus() { log().trace("EtherCATHardware({})::prepareForScanBus", name()); }

void EtherCATHardware::finishScanBus() { log().trace("EtherCATHardware({})::finishScanBus", name()); }

// Appends the slaves that are not in the known list to found. Slaves found before a failure or an
// abort stay in the list.
ResultVoid EtherCATHardware::scanDevicesInternal(std::vector<DeviceId> const& known, std::vector<DeviceId>& found,
                                                 CrvScanBusCallback* callback) {
    ec_state state = EC_STATE_NONE;
    rt::Status status = network->readDeviceState(state, 0);
    bool backToInit = false;
    // The error bit is masked out, so INIT with a pending error counts as INIT too. Slaves have no
    // mailbox communication in INIT, so the network is raised to PRE_OP before names are read.
    if (status.code == rt::StatusCode::Success && (state & ~EC_STATE_ERROR) == EC_STATE_INIT) {
        network->setNetworkToState(EC_STATE_PRE_OP);
        backToInit = true;
    }
    // The network goes back to INIT on every way out when the scan brought it up.
    struct BackToInit {
        EtherCATNetworkAccess& network;
        bool active;
        ~BackToInit() {
            if (active) network.setNetworkToState(EC_STATE_INIT);
        }
    } backToInitGuard{*network, backToInit};

    // Read again because the state may just have been changed. This value, not the one from
    // before, decides whether names can be read.
    status = network->readDeviceState(state, 0);
    if (status.code != rt::StatusCode::Success) return castStatusToResult(status);
    uint32_t const count = network->getNumberOfSlaves();
    if (count == 0) return ResultVoid();

    // One entry more than there are slaves, so that positions 1 to count serve as the index and
    // entry 0 stays unused. Known ids outside this range are ignored.
    std::vector<bool> knownPositions(count + 1, false);
    for (DeviceId const& id : known)
        if (id.getDeviceId() >= 1 && id.getDeviceId() <= count) knownPositions[id.getDeviceId()] = true;
    // Compared without masking, so a state that carries the error bit does not count. The slaves
    // are then listed without a description.
    bool const readNames = state == EC_STATE_PRE_OP || state == EC_STATE_SAFE_OP || state == EC_STATE_OPERATIONAL;

    try {
        for (uint32_t position = 1; position <= count; ++position) {
            // Integer division gives 33, 66 and 100 for three slaves. Progress is reported before
            // known positions are skipped, so it reaches 100 even when every slave is known.
            int32_t const percent = static_cast<int32_t>(position * 100 / count);
            if (callback) {
                ResultVoid answer = callback->callback(BusScanInfo::Progress, found, percent);
                // An error from the callback is the caller's way to stop the scan.
                if (answer.hasError()) return handleOperationAborted("scanDevices", answer);
            }
            if (knownPositions[position]) continue;
            uint16_t const slave = static_cast<uint16_t>(position);
            std::string siiName;
            rt::Status named = retryWhileBusy([&] { return network->querySlaveName(siiName, slave); });
            // The name from querySlaveName is required, and a failure ends the scan. The
            // description read below is optional.
            if (named.code != rt::StatusCode::Success) return castStatusToResult(named);
            std::string description;
            if (readNames) {
                rt::Status described = retryWhileBusy(
                    [&] { return network->readString(description, slave, IBusHardware::nameOd.getIndex(), false); });
                if (described.code != rt::StatusCode::Success) {
                    // A name that the end of the process kept from being read ends the scan there.
                    if (rt::detail::endRefusesWaits()) return castStatusToResult(described);
                    // The slave is still listed, with an empty description.
                    description.clear();
                }
            }
            found.emplace_back(busHardwareId, position, description, std::vector<uint8_t>{}, siiName);
            if (callback) {
                ResultVoid answer = callback->callback(BusScanInfo::FoundDevice, found, percent);
                if (answer.hasError()) return handleOperationAborted("scanDevices", answer);
            }
        }
    } catch (std::bad_alloc const& error) {
        return ResultVoid(CrvErrorCode::OutOfMemory, error.what());
    }
    return ResultVoid();
}

// --- device connections ------------------------------------------------------------------------------------

ResultVoid EtherCATHardware::openDeviceConnection(DeviceDescriptor& device) {
    log().trace("EtherCATHardware({})::openDeviceConnection({})", name(), device.id.getDeviceId());
    ResultVoid open = checkOpen();
    if (open.hasError()) return open;
    uint16_t slave = 0;
    ResultVoid converted = convertDeviceIdToSlave(slave, device.id, false);
    if (converted.hasError()) return converted;
    if (connectedSlaves.test(slave)) {
        std::string const message = fmt::format("Device {} is already connected to the network.", slave);
        log().error(message);
        return ResultVoid(CrvErrorCode::InvalidOperation, message);
    }
    // A count of 1 is bit 0 alone, so no device is connected. Only then, and with no bootloader
    // request pending, may the network be closed and opened again.
    if (connectedSlaves.count() == 1 && bootloaderCommunicationRequests.load() == 0) {
        ResultVoid redetected = redetectIdleNetwork();
        if (redetected.hasError()) return redetected;
    }
    // Must follow the new detection, which can change the count. If 5 slaves were found and 4 are
    // left, device 5 would be refused here, although it may be back after the detection.
    if (slave > network->getNumberOfSlaves()) {
        std::string const message = fmt::format("Slave {} is not connected to the network.", slave);
        log().error(message);
        return ResultVoid(CrvErrorCode::ResourceNotFound, message);
    }
    // The connection stands from here on; whether the state change below succeeds is not reported
    // to the caller.
    connectedSlaves.set(slave);
    // With a bootloader request pending the state of the network is left alone, since changing it
    // would disturb the device in its bootloader.
    if (bootloaderCommunicationRequests.load() == 0) {
        ec_state const networkState =
            static_cast<ec_state>(network->getLastKnownDeviceState(0) & ~EC_STATE_ERROR);
        // If the network is in another state it is moved as a whole. If it is already there, only
        // this slave is checked, and devices in use keep running.
        if (networkState != firmwareModeState)
            putNetworkIntoFirmwareMode();
        else
            resynchroniseSlave(slave);
    }
    return ResultVoid();
}

// A drive that restarts while no device is connected leaves the line for a moment; the network, taken to INIT
// meanwhile, may have been detected again without it, and every slave behind it then has a position one too
// low. Before a device is connected to such a network the slaves are detected again; nothing else uses the
// network then, so closing and opening it disturbs nobody.
ResultVoid EtherCATHardware::redetectIdleNetwork() {
    unsigned const now = network->getNumberOfSlaves();
    // More slaves than before need no new detection. With 3 remembered and 4 present, 4 becomes
    // the new reference.
    if (now >= slavesFound) {
        slavesFound = now;
        return ResultVoid();
    }
    log().debug("EtherCATHardware({}): {} of {} slaves left, detecting them again.", name(), now, slavesFound);
    network->disconnect();
    rt::Status const connected = network->connect();
    if (connected.code != rt::StatusCode::Success) return castStatusToResult(connected);
    // The new count is taken even if it is still lower. When 4 of 5 slaves answer again, 4 is the
    // reference, so a slave removed for good does not cause a new detection at each connection.
    slavesFound = network->getNumberOfSlaves();
    return ResultVoid();
}

// A slave that restarted (a reboot of one drive while others keep the network up) comes back in INIT while
// the network's record still says the firmware-mode state; its identity could not be read then. Its state is
// read afresh and the slave alone brought back to the network's state; the others are left as they are.
void EtherCATHardware::resynchroniseSlave(uint16_t slave) {
    ec_state slaveState = EC_STATE_NONE;
    rt::Status const read = network->readDeviceState(slaveState, slave);
    if (read.code != rt::StatusCode::Success) return;
    // Nothing is done for a slave in the right state without an error. The right state with the
    // error bit set still goes on to the recovery.
    if ((slaveState & ~EC_STATE_ERROR) == firmwareModeState && !(slaveState & EC_STATE_ERROR)) return;
    log().debug("EtherCATHardware({}): slave {} is in {}, bringing it to {}.", name(), slave,
                stateToText(slaveState, true), stateToText(firmwareModeState, false));
    rt::Status const restored = network->restoreSlaveToNetworkState(slave);
    // A failed recovery is only logged, and the slave stays marked as connected.
    if (restored.code != rt::StatusCode::Success) {
        log().debug("EtherCATHardware({}): slave {} did not come back: {}", name(), slave, restored.message);
    }
}

void EtherCATHardware::closeDeviceConnection(DeviceDescriptor& device) {
    log().trace("EtherCATHardware({})::closeDeviceConnection({})", name(), device.id.getDeviceId());
    uint16_t slave = 0;
    // Returns silently if the id does not belong to a connected device, so the counters below
    // change only for a real connection.
    if (checkConnectedDeviceId(device.id, &slave).hasError()) return;
    connectedSlaves.reset(slave);
    // The activations of this device end with its connection: the drive is restarted or let go, and a
    // network kept in BOOT for it would hold every other drive in its bootloader. The last one given back
    // moves the network on.
    if (uint32_t const activated = std::exchange(activations[slave], 0); activated > 0) {
        for (uint32_t i = 0; i < activated; ++i) decBootloaderCommunicationRequests();
        return;
    }
    // Only bit 0 is left, so the last device is gone. A bootloader request still pending keeps the
    // network where it is.
    if (connectedSlaves.count() == 1 && bootloaderCommunicationRequests.load() == 0)
        putNetworkIntoState(EC_STATE_INIT);
}

ResultConnectionState EtherCATHardware::doCheckConnectionState(DeviceDescriptor const& device, uint32_t waitSeconds) {
    log().trace("EtherCATHardware({})::doCheckConnectionState({})", name(), device.id.getDeviceId());
    uint16_t slave = 0;
    ResultVoid connected = checkConnectedDeviceId(device.id, &slave);
    if (connected.hasError()) return ResultConnectionState(connected);
    ec_state const networkState = network->getLastKnownDeviceState(0);
    // In these two states the slave itself is not asked and the slave count decides: with 3 slaves
    // on the line, slave 4 is Disconnected. A state with the error bit matches neither value and
    // goes on to the read below.
    if (networkState == EC_STATE_SAFE_OP || networkState == EC_STATE_OPERATIONAL) {
        return ResultConnectionState(slave <= network->getNumberOfSlaves() ? DeviceConnectionStateInfo::Connected
                                                                             : DeviceConnectionStateInfo::Disconnected);
    }
    // Widened before the multiplication, because from 4295 seconds on the product no longer fits
    // into 32 bits.
    uint64_t const budgetUsec = static_cast<uint64_t>(waitSeconds) * 1'000'000;
    rt::detail::UsecTimer const budget(budgetUsec);
    ec_state state = EC_STATE_NONE;
    while (true) {
        // The read comes before the deadline, so the slave is asked once even when waitSeconds is
        // 0.
        rt::Status const status = network->readDeviceState(state, slave);
        if (status.code == rt::StatusCode::Success) break;
        // Only a busy network is worth waiting for; any other failure is returned at once.
        if (!isBusy(status)) return ResultConnectionState(castStatusToResult(status));
        if (budget.expired()) {
            // A wait that the end of the process cut short has seen nothing of the slave.
            if (rt::detail::endRefusesWaits()) return ResultConnectionState(castStatusToResult(status));
            break;
        }
        rt::detail::sleepUsec(1'000);
    }
    // A network that stayed busy, or a slave that answered NONE: the state last read for it stands in.
    if (state == EC_STATE_NONE) state = network->getLastKnownDeviceState(slave);
    // The error bit is masked out, so a slave in PRE_OP with an error still counts as connected. A
    // state that is still NONE ends in the default as Disconnected.
    switch (state & ~EC_STATE_ERROR) {
        case EC_STATE_BOOT:
            return ResultConnectionState(DeviceConnectionStateInfo::ConnectedBootloader);
        case EC_STATE_INIT:
        case EC_STATE_PRE_OP:
        case EC_STATE_SAFE_OP:
        case EC_STATE_OPERATIONAL:
            return ResultConnectionState(DeviceConnectionStateInfo::Connected);
        default:
            return ResultConnectionState(DeviceConnectionStateInfo::Disconnected);
    }
}

}  // namespace crv
