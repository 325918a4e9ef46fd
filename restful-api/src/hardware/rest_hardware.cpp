/*
 * Treats one host network interface as a bus: it opens the interface named in the bus id, scans
 * its IPv4 network for drives and keeps each drive's device id in step with its address and MAC.
 * openBus has to succeed first, because scanning and connecting are refused while
 * selectedNetworkInterface is empty. A scan builds ids from the addresses that respond and tests
 * them one by one; onDeviceConnect then exchanges such an id for one that also holds the MAC. The
 * instances share a list of the bus ids in use, guarded by instancesLock, through which
 * CreateInstance refuses a second instance with an equal id.
 */
#include "restful-api/src/hardware/rest_hardware.hpp"

#include <algorithm>
#include <iterator>

#include <boost/asio/ip/network_v4.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/bus_hardware_options.hpp"
#include "common/ethernet_api_cli.hpp"
#include "common/logger.hpp"
#include "common/process_end.hpp"
#include "plugin-libs/network/ip_scanner.hpp"
#include "plugin-libs/network/mac_parser.hpp"
#include "restful-api/src/network/network_device_id.hpp"

namespace crv {

namespace {
processEnd::Kept<std::vector<BusHardwareId>> keptHwIds;
}  // namespace
// Bound to the kept vector, so keptHwIds has to stay defined above: static objects of one source
// file are initialised in the order of their definitions.
std::vector<BusHardwareId>& RESTHardware::busHardwareIdInstances = *keptHwIds;
std::recursive_mutex RESTHardware::instancesLock;

namespace {
constexpr char kNoNetwork[] = "No network interface selected.";
const OdIndex kMacTextOd(0x200F, 0);
const OdIndex kMacTextFallbackOd(0x6503, 0);
}  // namespace

// --- instances ---------------------------------------------------------------------------------------------

std::vector<BusHardwareId>::iterator RESTHardware::findInstanceLocked(BusHardwareId const& id) {
    // The caller holds instancesLock and keeps it for as long as it uses the iterator, since
    // another thread's push_back or erase may invalidate it.
    return std::find_if(busHardwareIdInstances.begin(), busHardwareIdInstances.end(),
                        [&id](BusHardwareId const& other) { return other.equals(id); });
}

void RESTHardware::onCreateInstance(BusHardwareId const& id) {
    try {
        std::lock_guard<std::recursive_mutex> lock(instancesLock);
        busHardwareIdInstances.push_back(id);
    } catch (...) {
    }
}

void RESTHardware::onDestroyInstance(BusHardwareId const& id) {
    // The destructor calls this, and an exception that leaves a destructor ends the process, so
    // all are caught here.
    try {
        std::lock_guard<std::recursive_mutex> lock(instancesLock);
        auto it = findInstanceLocked(id);
        if (it != busHardwareIdInstances.end()) busHardwareIdInstances.erase(it);
    } catch (...) {
    }
}

std::shared_ptr<RESTHardware> RESTHardware::CreateInstance(BusHardwareId const& id) {
    // One lock spans the look-up and the construction, so two threads cannot both find the id
    // free. The constructor locks again on the same thread through onCreateInstance, which is why
    // the mutex is recursive.
    std::lock_guard<std::recursive_mutex> lock(instancesLock);
    if (findInstanceLocked(id) != busHardwareIdInstances.end()) return nullptr;
    return std::make_shared<RESTHardware>(id);
}

std::vector<BusHardwareId> RESTHardware::getHardwareIds(std::shared_ptr<spdlog::logger> const& logger) {
    std::vector<NetworkInterface> interfaces;
    ResultVoid listed = NetworkInterface::enumerateNetworkInterfaces(interfaces);
    // The logger may be null. An error does not end the listing: the interfaces that were filled
    // in still get their ids.
    if (listed.hasError() && logger) logger->warn(listed.getError());
    std::vector<BusHardwareId> ids;
    for (NetworkInterface const& adapter : interfaces)
        ids.emplace_back(BUS_HARDWARE_ID_NETWORK, BUS_HARDWARE_ID_PROTOCOL_RESTFULL_API, adapter.name, "",
                         adapter.description);
    return ids;
}

RESTHardware::RESTHardware(BusHardwareId const& id) {
    busHardwareId = id;
    logger = cvlog::Logger::getLogger(cvlog::CORVANE_REST);
    // Recording happens here and not in CreateInstance, so an instance constructed directly also
    // blocks its id for CreateInstance.
    onCreateInstance(busHardwareId);
}

RESTHardware::~RESTHardware() {
    // The status starts at 1; only an instance whose status became 0 gives back a reference to the
    // Ethernet API.
    if (ethernetApiStatus == 0) dereferenceEthernetAPI();
    onDestroyInstance(busHardwareId);
}

// --- the bus -----------------------------------------------------------------------------------------------

BusHardwareId RESTHardware::getBusHardwareId() const { return busHardwareId; }

ResultVoid RESTHardware::openBus(BusHardwareOptions const& options) {
    std::string text = "BusHardwareOptions [options: ";
    for (auto const& [name, value] : options.getOptions()) text += name + ":" + value + " ";
    text += "]";
    log().debug("RESTHardware({})::openBus({})", busHardwareId.toString(), text);
    // A second open changes nothing: the interface and the options of the first one stay in force.
    if (selectedNetworkInterface) {
        log().warn("The bus is already open.");
        return ResultVoid(CrvErrorCode::InvalidOperation, "The bus is already open.");
    }
    // The interfaces are listed afresh, because the adapter may have gone since the bus id was
    // made. A listing error is only logged; what decides is whether the adapter's name is among
    // the results.
    std::vector<NetworkInterface> interfaces;
    ResultVoid listed = NetworkInterface::enumerateNetworkInterfaces(interfaces);
    if (listed.hasError()) log().warn(listed.getError());
    auto it = std::find_if(interfaces.begin(), interfaces.end(), [this](NetworkInterface const& adapter) {
        return adapter.name == busHardwareId.getHardwareSpecifier();
    });
    if (it == interfaces.end()) {
        log().error("The specified network is no longer available.");
        return ResultVoid(CrvErrorCode::BusUnavailable, "The specified network is no longer available.");
    }
    // This is a copy, so a later change of the adapter's network is seen only after closeBus and
    // another openBus.
    selectedNetworkInterface = *it;
    busOptions = options.getOptions();
    return ResultVoid();
}

ResultVoid RESTHardware::closeBus() {
    log().debug("RESTHardware({})::closeBus()", busHardwareId.toString());
    if (selectedNetworkInterface) {
        selectedNetworkInterface.reset();
        busOptions.clear();
    } else {
        // Closing a closed bus still succeeds, so callers may close without asking for the state
        // first.
        log().warn("The bus is already closed.");
    }
    return ResultVoid();
}

bool RESTHardware::checkSelectedNetwork(const char* operation) const {
    if (selectedNetworkInterface) return true;
    std::string text = fmt::format("RESTHardware({})", busHardwareId.toString());
    // A null or empty operation is allowed and drops the "::" part. With "scanDevices" the text
    // ends in "::scanDevices No network interface selected."
    if (operation != nullptr && *operation != '\0') text += fmt::format("::{}", operation);
    text += fmt::format(" {}", kNoNetwork);
    log().error(text);
    return false;
}

ResultString RESTHardware::getDeviceState(DeviceDescriptor&) {
    return ResultString(CrvErrorCode::GeneralError, 0, "Not yet implemented.");
}

ResultVoid RESTHardware::setDeviceState(DeviceDescriptor&, std::string const&) {
    return ResultVoid(CrvErrorCode::GeneralError, 0, "Not yet implemented.");
}

void RESTHardware::setAdditionalTimeout(DeviceDescriptor const&, uint32_t) {}

// --- scanning ----------------------------------------------------------------------------------------------

ResultDeviceIds RESTHardware::scanDevices(std::vector<DeviceId> const& known, CrvScanBusCallback* callback) {
    if (!checkSelectedNetwork("scanDevices")) return ResultDeviceIds(CrvErrorCode::InvalidOperation, kNoNetwork);
    const boost::asio::ip::network_v4 network = selectedNetworkInterface->network;
    const auto own = network.address();
    log().debug("The hardware ({}) starts scanning the network ({}).", busHardwareId.toString(), network.to_string());

    std::vector<DeviceId> found;
    // Holds the callback's latest answer to a progress report, so that the code after the scan can
    // tell a failure from a wanted stop.
    ResultVoid stored;
    if (callback != nullptr) {
        // A callback that refuses the start ends the call before prepareForScanBus, so neither
        // Finished nor finishScanBus follows.
        ResultVoid started = callback->callback(BusScanInfo::Start, found, 0);
        if (started.hasError())
            return ResultDeviceIds(started.getErrorCode(), started.getExErrorCode(), started.getError());
    }
    prepareForScanBus();

    // Counts the responders already dealt with. The handler expects a list that grows at its end:
    // with 3 processed and 5 in the list, it starts at the fourth and handles two.
    size_t processed = 0;
    auto handler = [&](std::list<boost::asio::ip::address_v4> const& responders, unsigned long handled,
                       unsigned long total) -> bool {
        if (callback != nullptr) {
            // A total of 0 counts as complete, which also avoids dividing by zero. Otherwise the
            // division rounds down: 64 of 254 gives 25.
            const int32_t percent = total == 0 ? 100 : static_cast<int32_t>(handled * 100 / total);
            ResultVoid reported = callback->callback(BusScanInfo::Progress, found, percent);
            stored = reported;
            if (reported.hasError()) return true;
        }
        if (processed >= responders.size()) return false;
        for (auto it = std::next(responders.begin(), static_cast<std::ptrdiff_t>(processed)); it != responders.end(); ++it) {
            ++processed;
            // The host's own address is counted as processed but not tested as a drive.
            if (*it == own) continue;
            // The id starts with the address alone, as a number; the description and the MAC bytes
            // are still empty.
            DeviceId candidate(busHardwareId, it->to_uint(), "", {}, "");
            log().trace("Testing IP: {}", it->to_string());
            if (std::any_of(known.begin(), known.end(), [&](DeviceId const& id) { return id.equals(candidate); }))
                continue;
            DeviceDescriptor descriptor(candidate);
            ResultVoid tested = testDeviceConnection(known, found, callback, descriptor);
            // Only an abort stops the scan here. After any other error of the test the next
            // responder gets its turn.
            if (tested.getErrorCode() == CrvErrorCode::OperationAborted) return true;
        }
        return false;
    };
    IpScanner scanner(logger);
    scanner.ipScan(network, handler);

    const CrvErrorCode code = stored.getErrorCode();
    // An abort by the callback is no failure: the drives found up to then are returned as a normal
    // result.
    const bool failed = code != CrvErrorCode::Success && code != CrvErrorCode::OperationAborted;
    if (failed) log().error("Error {} while scanning the bus.", static_cast<int32_t>(code));
    // Finished is reported and finishScanBus runs before the error return below, so a scan that
    // has begun is also closed when it failed.
    if (callback != nullptr) callback->callback(BusScanInfo::Finished, found, 0);
    finishScanBus();
    if (failed) return ResultDeviceIds(code, stored.getExErrorCode(), stored.getError());
    // Stopped by the end of the process, the scan answers so whatever it found.
    if (processEnd::begun()) return ResultDeviceIds(processEnd::stopped());
    return ResultDeviceIds(found);
}

ResultVoid RESTHardware::scanDevicesInternal(std::vector<DeviceId> const&, std::vector<DeviceId>&, CrvScanBusCallback*) {
    return ResultVoid();
}

void RESTHardware::prepareForScanBus() { log().debug("Preparing bus for scanning."); }

void RESTHardware::finishScanBus() { log().debug("Bus scan completed."); }

// --- connecting --------------------------------------------------------------------------------------------

ResultVoid RESTHardware::openDeviceConnection(DeviceDescriptor&) { return ResultVoid(); }

// Opening and closing a device connection need no work here; the network side is set up earlier,
// in onBeforeDeviceConnection.
void RESTHardware::closeDeviceConnection(DeviceDescriptor&) {}

// The base class may refuse first. The check of the interface must come before the dereference
// below, as reading an empty optional is undefined.
ResultVoid RESTHardware::onBeforeDeviceConnection(DeviceDescriptor& device) {
    ResultVoid base = IBusHardware::onBeforeDeviceConnection(device);
    if (base.hasError()) return base;
    if (!checkSelectedNetwork("onBeforeDeviceConnection")) return ResultVoid(CrvErrorCode::InvalidOperation, kNoNetwork);
    // An exception from the id or from the start of the communication becomes InvalidArguments, so
    // callers see an error result instead.
    try {
        return NetworkDeviceId(device.id).beginNetworkCommunication(*selectedNetworkInterface);
    } catch (std::exception const& e) {
        return ResultVoid(CrvErrorCode::InvalidArguments, e.what());
    }
}

// Reads the drive's MAC as text and stores it in the device id. The MAC is optional: if both
// objects fail or the text cannot be parsed, the connect still succeeds and the id stays
// unchanged. Only the end of the process is passed on as an error.
ResultVoid RESTHardware::onDeviceConnect(DeviceDescriptor& device) {
    if (device.stateInfo.connectionState != DeviceConnectionStateInfo::Connected) return ResultVoid();
    ResultString text = readString(device, kMacTextOd);
    // Checked before the fallback, so that a stop is not taken for a missing object and answered
    // with another read.
    if (processEnd::isStop(text)) return ResultVoid(text);
    if (text.hasError()) text = readString(device, kMacTextFallbackOd);
    if (processEnd::isStop(text)) return ResultVoid(text);
    if (text.hasError()) return ResultVoid();
    ResultArrayByte mac = MacParser::parseMacAddress(text.getResult());
    if (mac.hasError()) return ResultVoid();
    log().debug("Device MAC address is: {}", text.getResult());
    DeviceId const& id = device.id;
    // The MAC takes the place of the id's extra bytes, and the other parts are carried over. id
    // refers to device.id itself, which works because the new id is complete before the assignment
    // overwrites the old one.
    device.id = DeviceId(id.getBusHardwareId(), id.getDeviceId(), id.getDescription(), mac.getResult(),
                         id.getExtraStringId());
    return ResultVoid();
}

void RESTHardware::updateDeviceDescriptorId(DeviceDescriptor& device) {
    // The MAC goes in first, so that the base class works with the completed id. The result is
    // dropped, since the id keeps its old content when no MAC was read.
    onDeviceConnect(device);
    IBusHardware::updateDeviceDescriptorId(device);
}

void RESTHardware::onDeviceReboots(DeviceDescriptor& device) {
    NetworkDeviceId(device.id).handleDeviceReboot();
    IBusHardware::onDeviceReboots(device);
}

// The reboot's check of a device recorded in its bootloader found the drive's firmware, through a copy of the
// device: for a drive named by its MAC alone that copy's link found the address, which the device's own id
// does not carry. The firmware is reached at the address that the host holds for the MAC (the check's read
// talked to the drive there), which the id takes as at the connect; without one, the record stays in the
// bootloader and the reboot goes out from there, as where the check found nothing.
void RESTHardware::followCheckedState(DeviceDescriptor& device, DeviceConnectionStateInfo found) {
    // Only a step from the bootloader to the firmware outside bootloader work needs an address;
    // other changes go straight to the base class.
    if (device.stateInfo.connectionState == DeviceConnectionStateInfo::ConnectedBootloader &&
        found == DeviceConnectionStateInfo::Connected && !inBootloaderWork(device)) {
        NetworkDeviceId id(device.id);
        if (id.getIp().getType() == Ipv4::TYPE_NONE) {
            if (!selectedNetworkInterface) return;
            // Both the result and an exception are ignored, because the address type tested next
            // decides alone whether the record may follow.
            try {
                (void)id.beginNetworkCommunication(*selectedNetworkInterface);
            } catch (std::exception const&) {
            }
            if (id.getIp().getType() == Ipv4::TYPE_NONE) return;
        }
    }
    IBusHardware::followCheckedState(device, found);
}

// Turns the number that scanDevices took from to_uint back into text.
std::string RESTHardware::addressText(DeviceDescriptor const& device) {
    // A drive without an address has no HTTP peer: an empty address is refused before any connection.
    const Ipv4 address(device.id.getDeviceId(), true);
    return address.getType() == Ipv4::TYPE_NONE ? std::string() : address.asString();
}

}  // namespace crv
