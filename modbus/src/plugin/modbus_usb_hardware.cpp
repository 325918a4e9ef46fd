/*
 * Presents the serial ports that pass the Ostrel check as devices of one bus, and passes object
 * and bootloader calls on to an inner bus hardware created for each connection. A scan turns port
 * locations into device ids. Connecting scans again, matches the wanted id, takes the port's lock,
 * opens the inner bus and stores it in a table slot. The slot's handle goes into the descriptor,
 * and later calls are checked against it, so copies of the handle from a closed connection are
 * refused. onBeforeDeviceConnection has to run before openDeviceConnection, and
 * onAfterDeviceDisconnection after closeDeviceConnection, because they take and release the lock.
 */
#include "modbus/src/plugin/modbus_usb_hardware.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/inter_process_lock.hpp"
#include "common/logger.hpp"
#include "common/process_end.hpp"
#include "plugin-libs/usb/modbus_vcp_device_id_utils.hpp"
#include "modbus/src/ostrel_usb_vcp_locker.hpp"
#include "modbus/src/plugin/modbus_hardware_accessor.hpp"
#include "plugin-libs/serial/list_ports.hpp"
#include "plugin-libs/serial/serial_hardware_util.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace crv {

namespace {

constexpr char NOT_IMPLEMENTED[] = "Not implemented yet";
constexpr char INVALID_HANDLE[] = "Invalid device handle";
constexpr char UNABLE_TO_CONNECT[] = "Unable to connect to device";
// Cuts the table index out of a handle: 0x00030002 is index 2 in generation 3.
constexpr uint32_t INDEX_MASK = 0xFFFF;
// Generation 1 with an empty index, added to the index of a new entry. Without it the first entry
// would get handle 0, the value that closeDeviceConnection leaves in a disconnected descriptor.
constexpr uint32_t FIRST_GENERATION = 0x10000;

std::string asText(std::vector<uint8_t> const& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::vector<uint8_t> asBytes(std::string const& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The next generation of a handle: 0xFFFF wraps to 1, so that no handle is ever 0.
uint32_t nextGeneration(uint32_t handle) {
    // Only the upper half changes and the index stays: 0x00010002 becomes 0x00020002.
    uint32_t generation = (handle >> 16) + 1;
    // 0xFFFF0002 would reach generation 0x10000, whose bit the shift below pushes out of the 32
    // bits, leaving generation 0. It becomes 0x00010002 instead.
    if (generation > 0xFFFF) generation = 1;
    return (generation << 16) | (handle & INDEX_MASK);
}

// The run of decimal digits at the start of text.
std::string_view leadingDigits(std::string_view text) {
    size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    // The result is a view into the caller's text, so it must not outlive that text. It is empty
    // when the text does not begin with a digit.
    return text.substr(0, n);
}

// A decimal number of 16 bits at most.
std::optional<uint32_t> toUint16(std::string_view digits) {
    // Wider than the answer, so that 65536 is still parsed and then refused by the range check
    // instead of being cut to 0.
    uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars reports an error for empty input and for numbers beyond 64 bits, and the end
    // check refuses trailing characters. Leading zeros are accepted: "0002" gives 2.
    if (error != std::errc() || end != digits.data() + digits.size() || value > 0xFFFF) return std::nullopt;
    return static_cast<uint32_t>(value);
}

// One call on the inner bus hardware of a valid handle, with the inner descriptor; a lost port answers as
// a time-out, and every failure comes without payload.
template <typename R, typename Call>
R forward(ModbusUsbHardware& bus, DeviceDescriptor const& device, Call const& call) {
    // The handle is looked up anew on each call, so a descriptor whose connection was closed gets
    // InvalidArguments and the inner hardware is not reached.
    ModbusUsbHardware::ResultDeviceRecord const valid = bus.validateDeviceHandle(device.busRecordHandle);
    if (valid.hasError()) return R(valid.getErrorCode(), valid.getError());
    R answer = call(*valid.getResult());
    ResultVoid const checked = ModbusUsbHardware::checkVcpResultForIoError(answer);
    // A new R is built from the codes and the text alone, which is how a failed answer loses its
    // payload. A good answer is returned whole below.
    if (checked.hasError()) return R(checked.getErrorCode(), checked.getExErrorCode(), checked.getError());
    return answer;
}

}  // namespace

namespace {
processEnd::Kept<std::vector<BusHardwareId>> keptHwIds;
}  // namespace
// The reference is bound to the vector defined just above. Keep that order: objects in one source
// file are initialised in the order of their definitions.
std::vector<BusHardwareId>& ModbusUsbHardware::constructedhwIds = *keptHwIds;

ModbusUsbHardware::ResultDeviceRecord::~ResultDeviceRecord() = default;

// Lists the id without looking for an equal one, so whoever wants a single bus per id has to ask
// isHardwareWithIdConstructed first.
ModbusUsbHardware::ModbusUsbHardware(BusHardwareId const& id) {
    busHardwareId = id;
    onHwIdConstruct(id);
    logger = cvlog::Logger::getLogger(cvlog::CORVANE_USB);
}

ModbusUsbHardware::~ModbusUsbHardware() { onHwIdDeconstruct(busHardwareId); }

// --- one bus per id ---------------------------------------------------------------------------------------

bool ModbusUsbHardware::isHardwareWithIdConstructed(BusHardwareId const& id) {
    for (BusHardwareId const& constructed : constructedhwIds)
        if (constructed.equals(id)) return true;
    return false;
}

void ModbusUsbHardware::onHwIdConstruct(BusHardwareId const& id) { constructedhwIds.push_back(id); }

// Takes out one equal entry, so an id listed twice needs two calls, and an id that is not listed
// changes nothing. The return directly after erase matters, since the iterator is no longer valid
// for the loop.
void ModbusUsbHardware::onHwIdDeconstruct(BusHardwareId const& id) {
    for (auto it = constructedhwIds.begin(); it != constructedhwIds.end(); ++it) {
        if (it->equals(id)) {
            constructedhwIds.erase(it);
            return;
        }
    }
}

// --- the bus ----------------------------------------------------------------------------------------------

BusHardwareId ModbusUsbHardware::getBusHardwareId() const { return busHardwareId; }

// Opening sets a flag and touches no port; ports are opened per device in openDeviceConnection.
// The options are only logged, and opening an open bus succeeds as well.
ResultVoid ModbusUsbHardware::openBus(BusHardwareOptions const& options) {
    log().debug("calling openBus() on bus hw id: {} with the options {}", busHardwareId.toString(), options.toString());
    if (busOpen) {
        log().trace("Bus already open");
    } else {
        busOpen = true;
    }
    return ResultVoid();
}

// The device table is left alone: connections that are still open keep their inner bus and their
// handle until closeDeviceConnection.
ResultVoid ModbusUsbHardware::closeBus() {
    log().debug("calling closeBus() on bus hw id: {}", busHardwareId.toString());
    if (busOpen) {
        busOpen = false;
    } else {
        log().trace("Bus already closed");
    }
    return ResultVoid();
}

void ModbusUsbHardware::prepareForScanBus() {}
void ModbusUsbHardware::finishScanBus() {}

ResultString ModbusUsbHardware::getDeviceState(DeviceDescriptor&) {
    return ResultString(CrvErrorCode::GeneralError, NOT_IMPLEMENTED);
}

ResultVoid ModbusUsbHardware::setDeviceState(DeviceDescriptor&, std::string const&) {
    return ResultVoid(CrvErrorCode::GeneralError, NOT_IMPLEMENTED);
}

// --- ids and scan -----------------------------------------------------------------------------------------

std::string ModbusUsbHardware::getBaseLocationPath(std::string const& devicePath) const {
    // The last marker counts, so an earlier one stays part of the path. Lock names are made from
    // this result, so a change here changes which lock a port gets.
    size_t const cut = devicePath.rfind("#USBMI(");
    return cut == std::string::npos ? devicePath : devicePath.substr(0, cut);
}

// Reads both numbers from the location and packs them into one id. "Port_#0002.Hub_#1004" gives
// port 2 and hub 1004, so 2 * 65536 + 1004 = 132076. openDeviceConnection rebuilds the text from
// that number, so the two must change together.
ResultInt ModbusUsbHardware::decodeHubPortInfo(std::string const& location) const {
    auto const fail = [this](char const* text) {
        log().error(text);
        return ResultInt(CrvErrorCode::GeneralError, 0, text);
    };
    static constexpr std::string_view PORT_PREFIX = "Port_#";
    static constexpr std::string_view HUB_PREFIX = ".Hub_#";
    std::string_view const text(location);

    size_t const portAt = text.find(PORT_PREFIX);
    if (portAt == std::string_view::npos) return fail("Invalid location info. Port number prefix not found");
    std::string_view const behindPort = text.substr(portAt + PORT_PREFIX.size());
    std::string_view const portDigits = leadingDigits(behindPort);
    // The port's digits must be followed by something: the hub part or other text.
    if (portDigits.empty() || portDigits.size() == behindPort.size())
        return fail("Invalid location info. Port number not found");
    std::optional<uint32_t> const port = toUint16(portDigits);
    if (!port) return fail("Invalid location info. Invalid port number");

    // Searched in the whole text, not directly behind the port digits, so other text may stand
    // between the two parts.
    size_t const hubAt = text.find(HUB_PREFIX);
    if (hubAt == std::string_view::npos) return fail("Invalid location info. Hub number prefix not found");
    // Unlike the port digits, the hub digits may end the text.
    std::string_view const hubDigits = leadingDigits(text.substr(hubAt + HUB_PREFIX.size()));
    if (hubDigits.empty()) return fail("Invalid location info. Hub number not found");
    std::optional<uint32_t> const hub = toUint16(hubDigits);
    if (!hub) return fail("Invalid location info. Invalid hub number");

    // Both parts are at most 0xFFFF, so they cannot overlap, and the unsigned shift stays within
    // 32 bits before it is widened.
    return ResultInt(static_cast<int64_t>((*port << 16) | *hub));
}

// Walks all serial ports and probes those that pass the check and have a readable location. A port
// that fails either test is skipped without failing the scan.
ResultVoid ModbusUsbHardware::scanDevicesInternal(std::vector<DeviceId> const& known, std::vector<DeviceId>& found,
                                                  CrvScanBusCallback* callback) {
    // Emptied even when no ports are listed, so that a connection attempt does not pick up busy
    // ports from an earlier scan.
    busyDeviceIds.clear();
    std::vector<serial::PortInfo> const ports = serial::list_ports();
    if (ports.empty()) return ResultVoid();
    int64_t const count = static_cast<int64_t>(ports.size());
    // Grows by 100 per port and is divided by the port count, which avoids adding up rounding
    // errors: three ports report 33, 66 and 100.
    int64_t progress = 100;
    for (serial::PortInfo const& port : ports) {
        log().debug("Scanning usb port: {}:{}", port.port, port.location);
        if (!SerialHardwareUtil::isOstrelVirtualComPort(port)) {
            log().debug("Skipping non Ostrel VCP device");
        } else if (ResultInt const hubPort = decodeHubPortInfo(port.location); !hubPort.hasError()) {
            std::string const basePath = getBaseLocationPath(port.devicePath);
            DeviceDescriptor candidate(DeviceId(busHardwareId, static_cast<unsigned>(hubPort.getResult()), "",
                                                asBytes(basePath), port.port));
            ResultVoid const probed = probeUnlessBusy(known, found, callback, candidate);
            // Only an abort ends the scan here. Other probe failures concern one port, and the
            // loop goes on with the next.
            if (probed.getErrorCode() == CrvErrorCode::OperationAborted) {
                return ResultVoid(probed.getErrorCode(), probed.getExErrorCode(), probed.getError());
            }
        }
        // Skipped ports count too, so the last port reports 100 whatever was found. An error from
        // the report ends the scan.
        ResultVoid const reported = reportScanProgress(callback, found, static_cast<int32_t>(progress / count));
        if (reported.hasError()) return reported;
        progress += 100;
    }
    return ResultVoid();
}

ResultVoid ModbusUsbHardware::probeUnlessBusy(std::vector<DeviceId> const& known, std::vector<DeviceId>& found,
                                              CrvScanBusCallback* callback, DeviceDescriptor& candidate) {
    // onBeforeDeviceConnection takes its lock with these same bytes, so scan and connection agree
    // on the name of the lock.
    std::string const basePath = asText(candidate.id.getExtraId());
    if (OstrelUsbVcpLocker::ownLock(basePath)) {
        // Connected through this bus: it answers, and a probe would open the port a second time.
        std::vector<DeviceId> knownHere(known);
        // Added to a copy, so the caller's list stays as it was for the ports that follow.
        knownHere.push_back(candidate.id);
        return testDeviceConnection(knownHere, found, callback, candidate);
    }
    // The port's lock, taken without waiting and held through the probe, so that no other process starts
    // using the port while it is probed; a port another process holds is left alone.
    InterProcessLock probeLock(nullptr);
    int const locked = probeLock.acquire(OstrelUsbVcpLocker::generateNamedMutexName(basePath).c_str(), 0);
    // Time-out with a wait of 0 means that the lock is held elsewhere. The answer is a success, so
    // the scan continues, and the id is kept for onBeforeDeviceConnection.
    if (locked == ETIMEDOUT) {
        log().debug("Skipping VCP {}: it is in use by another process", candidate.id.getExtraStringId());
        busyDeviceIds.push_back(candidate.id);
        return ResultVoid();
    }
    // Another error does not show that the port is in use, so the drive is still probed and can be
    // found.
    if (locked != 0) log().debug("The lock of VCP {} cannot be tested ({}); probing it", candidate.id.getExtraStringId(), locked);
    return testDeviceConnection(known, found, callback, candidate);
}

// --- connections ------------------------------------------------------------------------------------------

ResultVoid ModbusUsbHardware::onBeforeDeviceConnection(DeviceDescriptor& device) {
    // The base class checks first; if it refuses, there is neither a scan nor a lock.
    ResultVoid const base = IBusHardware::onBeforeDeviceConnection(device);
    if (base.hasError()) return base;

    std::vector<DeviceId> candidates = scanDevices({}, nullptr).getResult();
    // Ports in use by another process are candidates as well: their drive is found, and the lock below
    // then says why it cannot be connected.
    candidates.insert(candidates.end(), busyDeviceIds.begin(), busyDeviceIds.end());
    ResultDeviceId const match = VcpDeviceIdUtils::findExactDeviceId(candidates, device.id);
    if (match.hasError()) {
        log().error("Unable to connected, device {} not found", device.id.toString());
        return ResultVoid(match.getErrorCode(), match.getExErrorCode(), match.getError());
    }
    // The scanned id replaces the caller's, because later steps rely on its parts: the lock and
    // unlock calls use the base path in the extra id, and openDeviceConnection uses the port and
    // hub number.
    device.id = match.getResult();

    // Taken before the connection is opened, so a port held by another process ends the attempt
    // here with the lock's own error.
    ResultVoid const locked = OstrelUsbVcpLocker::lockOstrelUsbVcpDevice(asText(device.id.getExtraId()));
    if (locked.hasError()) {
        log().error("Unable to obtain lock on device {}. Connection aborted", device.id.toString());
        return locked;
    }
    return ResultVoid();
}

// Releases the lock named by the descriptor's extra id, so that id must not change between
// connecting and disconnecting. The result is dropped because this method has no way to return it.
void ModbusUsbHardware::onAfterDeviceDisconnection(DeviceDescriptor& device) {
    (void)OstrelUsbVcpLocker::unlockOstrelUsbVcpDevice(asText(device.id.getExtraId()));
    IBusHardware::onAfterDeviceDisconnection(device);
}

// Looks up the drive's virtual COM port by location, then creates, opens and connects an inner bus
// on it. The table and the descriptor are written only after all of this has worked, so an early
// return leaves both unchanged.
ResultVoid ModbusUsbHardware::openDeviceConnection(DeviceDescriptor& device) {
    // The first entry without a record is reused. Its handle was already moved to the next
    // generation when the earlier connection closed.
    std::optional<size_t> freeEntry;
    for (size_t i = 0; i < deviceEntries.size() && !freeEntry; ++i)
        if (!deviceEntries[i].record) freeEntry = i;

    ModbusVcpHardwareFactory const factory;
    log().trace("Collecting available Ostrel VCP ports");
    std::vector<BusHardwareId> const vcpIds = factory.getHardwareIds();

    uint32_t const number = device.id.getDeviceId();
    // Turns the id back into location text: 132076 gives "Port_#0002.Hub_#1004". The comparison
    // below is exact, so the padding to four digits must match the hardware specifier.
    std::string const location = fmt::format("Port_#{:04d}.Hub_#{:04d}", number >> 16, number & 0xFFFF);
    // Points into vcpIds, which therefore has to stay alive and unchanged until the inner bus is
    // created.
    BusHardwareId const* vcpId = nullptr;
    for (BusHardwareId const& id : vcpIds) {
        if (id.getExtraHardwareSpecifier() == location) {
            vcpId = &id;
            break;
        }
    }
    if (vcpId == nullptr) {
        log().error("Unable to find a device at the specified USB port: {}", location);
        return ResultVoid(CrvErrorCode::GeneralError, UNABLE_TO_CONNECT);
    }

    std::shared_ptr<IBusHardware> inner;
    // Exceptions from the factory become results here. A runtime_error keeps its text and is
    // reported as ResourceUnavailable, while anything else gets a fixed text.
    try {
        inner = factory.createBusHardware(*vcpId);
    } catch (std::runtime_error const& e) {
        log().error(e.what());
        return ResultVoid(CrvErrorCode::ResourceUnavailable, 0, e.what());
    } catch (...) {
        log().error("Unexpected internal error");
        return ResultVoid(CrvErrorCode::GeneralError, "Unexpected internal error");
    }
    if (!inner) return ResultVoid(CrvErrorCode::GeneralError, UNABLE_TO_CONNECT);
    if (inner->openBus(BusHardwareOptions()).hasError()) return ResultVoid(CrvErrorCode::GeneralError, UNABLE_TO_CONNECT);

    // This descriptor belongs to the inner bus and is separate from the caller's. The record keeps
    // it after connectDevice, since later inner calls are made with it.
    DeviceDescriptor innerDevice(DeviceId(inner->getBusHardwareId(), INNER_DEVICE_ID, "", {}, ""));
    // The inner bus is already open at this point, so it is closed again before giving up.
    if (inner->connectDevice(innerDevice).hasError()) {
        (void)inner->closeBus();
        return ResultVoid(CrvErrorCode::GeneralError, UNABLE_TO_CONNECT);
    }

    if (!freeEntry) {
        freeEntry = deviceEntries.size();
        // Reached only when every entry is in use. With two entries taken, the new one has index 2
        // and handle 0x10002.
        deviceEntries.push_back(DeviceEntry{std::nullopt, static_cast<uint32_t>(*freeEntry) + FIRST_GENERATION});
    }
    // Taken after the push_back, which may move the entries and would leave an earlier reference
    // dangling.
    DeviceEntry& entry = deviceEntries[*freeEntry];
    // The shared pointer in the record keeps the inner bus alive after this method returns.
    entry.record = DeviceRecord{innerDevice, inner};
    device.busRecordHandle = entry.handle;
    return ResultVoid();
}

// An unknown or outdated handle returns at once, so closing the same descriptor twice does nothing
// the second time. Results of the inner calls are dropped, and the entry is freed even if they
// fail.
void ModbusUsbHardware::closeDeviceConnection(DeviceDescriptor& device) {
    ResultDeviceRecord const valid = validateDeviceHandle(device.busRecordHandle);
    if (valid.hasError()) return;
    DeviceRecord& record = *valid.getResult();
    (void)record.busHardware->disconnectDevice(record.descriptor);
    (void)record.busHardware->closeBus();
    DeviceEntry& entry = deviceEntries[device.busRecordHandle & INDEX_MASK];
    // Ends the record that the reference above points to, so it has to follow the inner disconnect
    // and close.
    entry.record.reset();
    // A copy of the old handle, say 0x10000, no longer matches once the entry holds 0x20000, even
    // after the entry is reused.
    entry.handle = nextGeneration(entry.handle);
    device.busRecordHandle = 0;
}

// Needs an index inside the table, an equal handle and an engaged record. The last test matters
// because a closed entry already carries its next handle. The returned pointer holds only until
// the entry is closed or the table grows, so do not keep it across openDeviceConnection.
ModbusUsbHardware::ResultDeviceRecord ModbusUsbHardware::validateDeviceHandle(uint32_t handle) {
    size_t const index = handle & INDEX_MASK;
    if (index < deviceEntries.size() && deviceEntries[index].handle == handle && deviceEntries[index].record) {
        return ResultDeviceRecord(&*deviceEntries[index].record);
    }
    return ResultDeviceRecord(CrvErrorCode::InvalidArguments, INVALID_HANDLE);
}

ResultVoid ModbusUsbHardware::checkVcpResultForIoError(Result const& result) {
    if (result.getErrorCode() == CrvErrorCode::BusUnavailable) {
        // Only the code changes; the extended code and the text still tell what happened to the
        // port.
        return ResultVoid(CrvErrorCode::TimeoutError, result.getExErrorCode(), result.getError());
    }
    return ResultVoid(result.getErrorCode(), result.getExErrorCode(), result.getError());
}

// --- object access ----------------------------------------------------------------------------------------

ResultInt ModbusUsbHardware::readNumber(DeviceDescriptor const& device, OdIndex odIndex) {
    // The level is tested first so that the id and index texts are not built on each access while
    // debug logging is off. The other object accesses do the same.
    if (log().should_log(spdlog::level::debug)) {
        log().debug("calling readNumber() on device id: {} at index {}", device.id.toString(), odIndex.toString());
    }
    // The lambda captures by reference, which works because forward runs it before returning.
    return forward<ResultInt>(*this, device, [&](DeviceRecord& r) { return r.busHardware->readNumber(r.descriptor, odIndex); });
}

ResultString ModbusUsbHardware::readString(DeviceDescriptor const& device, OdIndex odIndex) {
    if (log().should_log(spdlog::level::debug)) {
        log().debug("calling readString() on device id: {} at index {}", device.id.toString(), odIndex.toString());
    }
    return forward<ResultString>(*this, device,
                                 [&](DeviceRecord& r) { return r.busHardware->readString(r.descriptor, odIndex); });
}

ResultArrayByte ModbusUsbHardware::readBytes(DeviceDescriptor const& device, OdIndex odIndex) {
    if (log().should_log(spdlog::level::debug)) {
        log().debug("calling readBytes() on device id: {} at index {}", device.id.toString(), odIndex.toString());
    }
    return forward<ResultArrayByte>(*this, device,
                                    [&](DeviceRecord& r) { return r.busHardware->readBytes(r.descriptor, odIndex); });
}

ResultVoid ModbusUsbHardware::writeNumber(DeviceDescriptor const& device, int64_t value, OdIndex odIndex,
                                          uint32_t bitLength) {
    if (log().should_log(spdlog::level::debug)) {
        log().debug("calling writeNumber() on device id: {} at index {} with value {}", device.id.toString(),
                    odIndex.toString(), value);
    }
    return forward<ResultVoid>(*this, device, [&](DeviceRecord& r) {
        // bitLength is passed on unchecked, and it does not appear in the log line above.
        return r.busHardware->writeNumber(r.descriptor, value, odIndex, bitLength);
    });
}

ResultVoid ModbusUsbHardware::writeBytes(DeviceDescriptor const& device, std::vector<uint8_t> const& data,
                                         OdIndex odIndex) {
    if (log().should_log(spdlog::level::debug)) {
        log().debug("calling writeBytes() on device id: {} at index {}", device.id.toString(), odIndex.toString());
    }
    return forward<ResultVoid>(*this, device,
                               [&](DeviceRecord& r) { return r.busHardware->writeBytes(r.descriptor, data, odIndex); });
}

// --- bootloader, time-outs and reboot ---------------------------------------------------------------------

ResultVoid ModbusUsbHardware::sendBootloaderCmdWithoutResponse(DeviceDescriptor const& device,
                                                               BootloaderCommandBlock const& command,
                                                               uint32_t timeoutMs, bool waitForExecution) {
    // As with object access, a port lost during the command is reported as TimeoutError, so that
    // code does not always mean a slow drive.
    return forward<ResultVoid>(*this, device, [&](DeviceRecord& r) {
        return r.busHardware->sendBootloaderCmdWithoutResponse(r.descriptor, command, timeoutMs, waitForExecution);
    });
}

ResultBootloaderCommandBlock ModbusUsbHardware::sendBootloaderCmd(DeviceDescriptor const& device,
                                                                  BootloaderCommandBlock const& command,
                                                                  uint32_t timeoutMs) {
    return forward<ResultBootloaderCommandBlock>(
        *this, device, [&](DeviceRecord& r) { return r.busHardware->sendBootloaderCmd(r.descriptor, command, timeoutMs); });
}

// There is no result to return, so an invalid handle is ignored silently. That is also why this
// call does not go through forward.
void ModbusUsbHardware::setAdditionalTimeout(DeviceDescriptor const& device, uint32_t milliseconds) {
    ResultDeviceRecord const valid = validateDeviceHandle(device.busRecordHandle);
    if (valid.hasError()) return;
    DeviceRecord& record = *valid.getResult();
    record.busHardware->setAdditionalTimeout(record.descriptor, milliseconds);
}

ResultVoid ModbusUsbHardware::onReboot(uint32_t rebootTimeMs) {
    // Added in 64 bits, so a large reboot time cannot wrap: 1000 ms gives a wait of 9500 ms. The
    // lower limit of 0 below keeps a negative sum from turning into a huge unsigned wait.
    int64_t const wait = static_cast<int64_t>(rebootTimeMs) + REBOOT_EXTRA_WAIT_MS;
    frameworkWaitMs(static_cast<uint64_t>(std::max<int64_t>(wait, 0)));  // the end of the process stops it
    return ResultVoid();
}

bool ModbusUsbHardware::bootloaderWithObject() const { return false; }
uint32_t ModbusUsbHardware::bootloaderWaitInSeconds() const { return 0; }

}  // namespace crv
