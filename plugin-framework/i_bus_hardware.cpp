#include "plugin-framework/i_bus_hardware.hpp"

#include <algorithm>
#include <cctype>
#include <exception>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/logger.hpp"
#include "common/process_end.hpp"
#include "common/vendor_id.hpp"
#include "plugin-framework/framework_clock.hpp"
#include "plugin-framework/protocol_constants.hpp"

namespace crv {

const OdIndex IBusHardware::deviceTypeOdIndex(0x1000, 0x00);
const OdIndex IBusHardware::bootData(0x1F50, 0x01);
const OdIndex IBusHardware::bootCmd(0x1F51, 0x01);
const OdIndex IBusHardware::bootState(0x1F57, 0x01);
const OdIndex IBusHardware::stopMotorCmd(0x6040, 0x00);
const OdIndex IBusHardware::vmmCmd(0x1F51, 0x02);
const OdIndex IBusHardware::vmmState(0x1F57, 0x02);
const OdIndex IBusHardware::strixControlOd(0x2300, 0x00);
const OdIndex IBusHardware::strixStatusOd(0x2301, 0x00);
const OdIndex IBusHardware::strixVersionOd(0x2303, 0x01);
const OdIndex IBusHardware::rebootCmdOd(0x2800, 0x01);
const OdIndex IBusHardware::rebootTimeOd(0x2800, 0x02);
const OdIndex IBusHardware::nameOd(0x1008, 0x00);
const OdIndex IBusHardware::hwVerOd(0x1009, 0x00);
const OdIndex IBusHardware::swVerOd(0x100A, 0x00);
const OdIndex IBusHardware::serialNumOd(0x4040, 0x00);
const OdIndex IBusHardware::uidOd(0x4041, 0x00);
const OdIndex IBusHardware::vendorIdOd(0x1018, 0x01);
const OdIndex IBusHardware::productCodeOd(0x1018, 0x02);
const OdIndex IBusHardware::bootloaderVersionOd(0x4042, 0x01);
const OdIndex IBusHardware::bootloaderFieldbusOd(0x4042, 0x02);
const OdIndex IBusHardware::bootloaderHwGroupOd(0x4042, 0x03);

namespace {

constexpr uint32_t QUERY_TIMEOUT_WAITING_MS = 1000;
constexpr uint32_t QUERY_TIMEOUT_QUICK_MS = 100;
constexpr uint32_t IDENTITY_QUERY_TIMEOUT_MS = 1000;
constexpr int64_t MAX_ARRAY_SUBINDICES = 254;

uint32_t byteSwap(uint32_t value) {
    return ((value & 0xFF) << 24) | ((value & 0xFF00) << 8) | ((value >> 8) & 0xFF00) | (value >> 24);
}

std::string hexBytes(std::vector<uint8_t> const& bytes) {
    std::string text;
    for (uint8_t b : bytes) text += fmt::format("{:02X}", b);
    return text;
}

// A result of any class that carries an error together with the payload it was built with.
template <typename R, typename Payload>
R failedWithPayload(Payload const& payload, CrvErrorCode code, std::string const& text) {
    struct Carrier : R {
        Carrier(Payload const& p, CrvErrorCode c, std::string const& t) : R(p) {
            this->Result::operator=(ResultVoid(c, t));
        }
    };
    return Carrier(payload, code, text);
}

// How a report answers once the application's callback threw `raised` in it: as a refusal, in the
// exception's words.
ResultVoid refusalOfRaised(std::exception_ptr const& raised) {
    try {
        std::rethrow_exception(raised);
    } catch (std::exception const& e) {
        return ResultVoid(CrvErrorCode::OperationAborted, fmt::format("The callback threw: {}", e.what()));
    } catch (...) {
        return ResultVoid(CrvErrorCode::OperationAborted, "The callback threw an unknown exception");
    }
}

// A report that the application refused: whatever its code, the search sees the application's stop
// (which keeps what it found), in the application's words.
ResultVoid stoppedByApplication(ResultVoid const& refused) {
    return ResultVoid(CrvErrorCode::OperationAborted, refused.getExErrorCode(), refused.getError());
}

}  // namespace

IBusHardware::IBusHardware() = default;
IBusHardware::~IBusHardware() {
    samplers.clear();
}

spdlog::logger& IBusHardware::log() const {
    if (logger) return *logger;
    // A reference to the module logger, which is never destroyed: a copy would be, at the exit.
    static auto const& unknown = cvlog::Logger::getLogger(cvlog::CORVANE_UNKNOWN);
    return *unknown;
}

// ---------------------------------------------------------------------------------------------------
// Connection and connection state

ResultVoid IBusHardware::setBusState(std::string const& state) {
    log().error("setBusState on bus hw id: {} is not supported", busHardwareId.toString());
    return ResultVoid(CrvErrorCode::OperationNotSupported, cszOperationNotSupported);
}

ResultVoid IBusHardware::connectDevice(DeviceDescriptor& device) {
    log().trace("calling connectDevice() on bus hw id: {} with device id: {}", busHardwareId.toString(),
                device.id.toString());
    if (device.stateInfo.connectionState != DeviceConnectionStateInfo::Disconnected) {
        return ResultVoid(CrvErrorCode::InvalidOperation, "The device is already connected.");
    }
    ResultVoid const before = onBeforeDeviceConnection(device);
    if (before.hasError()) {
        device.stateInfo.connectionState = DeviceConnectionStateInfo::Disconnected;
        return before;
    }
    ResultVoid const internal = connectDeviceInternal(device);
    if (internal.hasError()) {
        device.stateInfo.connectionState = DeviceConnectionStateInfo::Disconnected;
        onAfterDeviceDisconnection(device);
        return internal;
    }
    ResultVoid const connected = onDeviceConnect(device);
    if (connected.hasError()) {
        disconnectDeviceInternal(device);
        device.stateInfo.connectionState = DeviceConnectionStateInfo::Disconnected;
        onAfterDeviceDisconnection(device);
        return connected;
    }
    return ResultVoid();
}

ResultVoid IBusHardware::connectDeviceInternal(DeviceDescriptor& device) {
    log().trace("calling connectDeviceInternal() with device id: {}", device.id.toString());
    device.stateInfo.connectionState = DeviceConnectionStateInfo::Disconnected;
    ResultVoid const opened = openDeviceConnection(device);
    if (opened.hasError()) return opened;
    ResultVoid const state = updateConnectionState(device);
    if (state.hasError()) {
        closeDeviceConnection(device);
        return state;
    }
    // A device whose identity cannot be read is still connected; one whose read the end stopped is not.
    ResultVoid const identity = getDeviceInfo(device);
    if (processEnd::isStop(identity)) {
        closeDeviceConnection(device);
        return identity;
    }
    if (!device.stateInfo.vendorId || *device.stateInfo.vendorId != OSTREL_VENDOR_ID) {
        log().debug("Device with id {} is not Ostrel device", device.id.toString());
    }
    return ResultVoid();
}

ResultVoid IBusHardware::disconnectDevice(DeviceDescriptor& device) {
    log().trace("calling disconnectDevice() on bus hw id: {} with device id: {}", busHardwareId.toString(),
                device.id.toString());
    if (device.stateInfo.connectionState == DeviceConnectionStateInfo::Disconnected) {
        return ResultVoid(CrvErrorCode::InvalidOperation, "The device is already disconnected.");
    }
    Departure const departure(device);
    ResultVoid const hook = onDeviceDisconnect(device);
    if (hook.hasError()) return hook;
    // The hook stops the device's sampler and may lend the host's lock to a notification in delivery; one
    // that disconnected the device (or removed it, or closed the bus) has closed its connection already.
    if (device.stateInfo.connectionState == DeviceConnectionStateInfo::Disconnected) return ResultVoid();
    stopSamplersUntilNone(device);
    if (device.stateInfo.connectionState == DeviceConnectionStateInfo::Disconnected) return ResultVoid();
    disconnectDeviceInternal(device);
    device.stateInfo.connectionState = DeviceConnectionStateInfo::Disconnected;
    if (inBootloaderWork(device)) endBootloaderCommunication(device);
    onAfterDeviceDisconnection(device);
    return ResultVoid();
}

void IBusHardware::disconnectDeviceInternal(DeviceDescriptor& device) {
    log().trace("calling disconnectDeviceInternal() with device id: {}", device.id.toString());
    closeDeviceConnection(device);
}

ResultVoid IBusHardware::onBeforeDeviceConnection(DeviceDescriptor& device) { return ResultVoid(); }
void IBusHardware::onAfterDeviceDisconnection(DeviceDescriptor& device) {}
ResultVoid IBusHardware::onDeviceConnect(DeviceDescriptor& device) { return ResultVoid(); }

ResultVoid IBusHardware::onDeviceDisconnect(DeviceDescriptor& device) {
    stopDeviceSampler(device);
    return ResultVoid();
}

ResultVoid IBusHardware::refuseWithoutFirmware(DeviceDescriptor const& device, FirmwareCall) const {
    if (device.stateInfo.connectionState != DeviceConnectionStateInfo::ConnectedBootloader) return ResultVoid();
    return ResultVoid(CrvErrorCode::InvalidOperation, cszDeviceConnectedToBootloader);
}

ResultConnectionState IBusHardware::checkConnectionState(DeviceDescriptor const& device) {
    if (device.stateInfo.connectionState == DeviceConnectionStateInfo::Disconnected) {
        return ResultConnectionState(DeviceConnectionStateInfo::Disconnected);
    }
    return doCheckConnectionState(device, 0);
}

ResultVoid IBusHardware::updateConnectionState(DeviceDescriptor& device) {
    log().trace("Check connection state");
    ResultConnectionState const detected = doCheckConnectionState(device, bootloaderWaitInSeconds());
    if (detected.hasError()) return ResultVoid(detected);
    DeviceConnectionStateInfo const previous = device.stateInfo.connectionState;
    device.stateInfo.connectionState = detected.getResult();
    if (detected.getResult() != DeviceConnectionStateInfo::Connected &&
        previous == DeviceConnectionStateInfo::Connected) {
        // The device left its firmware: its sampler goes, and the caller (an upload) goes on only with a
        // device that the application did not release meanwhile.
        Departure const departure(device);
        stopDeviceSampler(device);
        return departure.stillHeld();
    }
    return ResultVoid();
}

void IBusHardware::settleAfterFailedUpload(DeviceDescriptor& device) {
    DeviceConnectionStateInfo const claimed = device.stateInfo.connectionState;
    if (claimed == DeviceConnectionStateInfo::Disconnected || processEnd::begun()) return;
    // A link that the failure closed, or a drive in another mode than the descriptor says, would leave a
    // connected device whose every read fails and whose connect answers that it is connected.
    ResultConnectionState const answered = doCheckConnectionState(device, 0);
    if (!answered.hasError() && answered.getResult() == claimed) return;
    log().warn("Device {} does not answer as connected after the failed upload ({}): it is disconnected",
               device.id.toString(), answered.hasError() ? answered.getError() : "another mode");
    (void)disconnectDevice(device);
}

ResultConnectionState IBusHardware::doCheckConnectionState(DeviceDescriptor const& device, uint32_t waitSeconds) {
    DeviceDescriptor copy(device);
    BootloaderCommunicationScope scope(*this, copy, false);
    DeviceConnectionStateInfo const previous = copy.stateInfo.connectionState;
    uint32_t const queryTimeout = waitSeconds != 0 ? QUERY_TIMEOUT_WAITING_MS : QUERY_TIMEOUT_QUICK_MS;
    uint32_t retries = waitSeconds;

    // Each attempt reads or queries once; the retries bound their number. A link that carries bootloader
    // commands only is never read: every attempt asks the bootloader.
    bool const readable = bootloaderWithObject() ||
                          (previous != DeviceConnectionStateInfo::ConnectedBootloader && carriesObjectAccess(copy));
    while (true) {
        ResultInt read(CrvErrorCode::CommunicationError, "not read");
        if (readable) read = readNumber(copy, deviceTypeOdIndex);
        if (!read.hasError()) {
            if (static_cast<uint32_t>(read.getResult()) != protocol::BOOTLOADER_DEVICE_TYPE) {
                log().debug("The firmware is active");
                return ResultConnectionState(DeviceConnectionStateInfo::Connected);
            }
            if (previous != DeviceConnectionStateInfo::Disconnected) {
                log().debug("The bootloader is still active");
                return ResultConnectionState(DeviceConnectionStateInfo::ConnectedBootloader);
            }
            if (retries == 0) {
                log().debug("The bootloader is active");
                return ResultConnectionState(DeviceConnectionStateInfo::ConnectedBootloader);
            }
            --retries;
            // Answered rather than thrown, here and below: a scan stopped here still restores its bus and
            // answers the drives it found.
            if (!frameworkSleepMsUnlessEnding(1000)) return ResultConnectionState(processEnd::stopped());
            continue;
        }
        // A read that the end stopped is the check's answer: no query of the bootloader follows it; nor on a
        // link that carries no bootloader command.
        if (bootloaderWithObject() || processEnd::isStop(read) || !carriesBootloaderCommands(copy)) {
            return ResultConnectionState(read);
        }

        log().debug("Query the bootloader...");
        if (!scope.Begin() && processEnd::begun()) return ResultConnectionState(processEnd::stopped());
        BootloaderCommandBlock const query(protocol::BL_CMD_GET_VERSION, getBootloaderProtocolVersion(copy));
        ResultBootloaderCommandBlock const answer = sendBootloaderCmd(copy, query, queryTimeout);
        if (answer.hasError()) {
            log().trace("No response from the bootloader");
            if (!readable && previous == DeviceConnectionStateInfo::ConnectedBootloader &&
                !processEnd::isStop(answer) && carriesObjectAccess(copy)) {
                // A drive recorded in its bootloader may run its firmware again: its firmware is read.
                scope.End();
                ResultInt const type = readNumber(copy, deviceTypeOdIndex);
                if (!type.hasError() && static_cast<uint32_t>(type.getResult()) != protocol::BOOTLOADER_DEVICE_TYPE) {
                    log().debug("The firmware is active");
                    return ResultConnectionState(DeviceConnectionStateInfo::Connected);
                }
            }
            return ResultConnectionState(answer);
        }
        log().trace("Got response from the bootloader");
        if (!answer.getResult().validateNotFailed(protocol::BL_CMD_GET_VERSION).hasError()) {
            log().debug("The bootloader is active (VER)");
            return ResultConnectionState(DeviceConnectionStateInfo::ConnectedBootloader);
        }
        if (!answer.getResult().validateFailed(protocol::BL_CMD_GET_VERSION).hasError()) {
            if (retries == 0) {
                log().debug("The bootloader is active (CMD)");
                return ResultConnectionState(DeviceConnectionStateInfo::ConnectedBootloader);
            }
            --retries;
            if (!frameworkSleepMsUnlessEnding(1000)) return ResultConnectionState(processEnd::stopped());
            continue;
        }
        log().trace("Invalid response");
        return ResultConnectionState(CrvErrorCode::CommunicationError, "Invalid response");
    }
}

bool IBusHardware::bootloaderWithObject() const { return false; }
bool IBusHardware::carriesBootloaderCommands(DeviceDescriptor const&) const { return true; }
bool IBusHardware::carriesObjectAccess(DeviceDescriptor const&) const { return true; }

void IBusHardware::followCheckedState(DeviceDescriptor& device, DeviceConnectionStateInfo found) {
    if (device.stateInfo.connectionState != DeviceConnectionStateInfo::ConnectedBootloader ||
        found != DeviceConnectionStateInfo::Connected || inBootloaderWork(device)) {
        return;
    }
    log().debug("Device {} runs its firmware again", device.id.toString());
    device.stateInfo.connectionState = DeviceConnectionStateInfo::Connected;
}
uint32_t IBusHardware::bootloaderWaitInSeconds() const { return 3; }

// ---------------------------------------------------------------------------------------------------
// Bus scan

ResultDeviceIds IBusHardware::scanDevices(std::vector<DeviceId> const& known, CrvScanBusCallback* callback) {
    log().trace("Starting bus scan");
    std::vector<DeviceId> found;
    if (callback != nullptr) {
        ResultVoid const start = callback->callback(BusScanInfo::Start, found, 0);
        if (start.hasError()) {
            log().info("Abort scanning: {}", start.getError());
            return failedWithPayload<ResultDeviceIds>(found, CrvErrorCode::OperationAborted, cszOperationAborted);
        }
    }
    log().trace("Preparing bus for scanning");
    prepareForScanBus();
    ResultVoid const searched = scanDevicesInternal(known, found, callback);
    bool const aborted = searched.getErrorCode() == CrvErrorCode::OperationAborted;
    if (searched.hasError() && !aborted) {
        log().error("Bus scan error");
        finishScanBus();
        return ResultDeviceIds(searched);
    }
    log().trace("Bus scan completed");
    finishScanBus();
    if (callback != nullptr) (void)callback->callback(BusScanInfo::Finished, found, 0);
    if (aborted) {
        // The application stopped the scan (the answer says so, in the same words at every report), or the
        // end of the process did; the answer still carries what was found.
        return failedWithPayload<ResultDeviceIds>(found, CrvErrorCode::OperationAborted,
                                                  processEnd::begun() ? processEnd::STOPPED_TEXT : cszOperationAborted);
    }
    return ResultDeviceIds(found);
}

ResultVoid IBusHardware::testDeviceConnection(std::vector<DeviceId> const& known, std::vector<DeviceId>& found,
                                              CrvScanBusCallback* callback, DeviceDescriptor& candidate) {
    // A scan that the end of the process caught stops before its next drive.
    if (processEnd::begun()) return processEnd::stopped();
    auto const knownId =
        std::find_if(known.begin(), known.end(), [&candidate](DeviceId const& id) { return id.equals(candidate.id); });
    if (knownId != known.end()) {
        candidate.id = *knownId;
        log().debug("Device {} already connected.", candidate.id.toString());
    } else {
        ResultVoid const connected = connectDeviceInternal(candidate);
        if (connected.hasError()) return connected;
        updateDeviceDescriptorId(candidate);
        log().debug("Found device: {}", candidate.id.toString());
        disconnectDeviceInternal(candidate);
        candidate.stateInfo.connectionState = DeviceConnectionStateInfo::Disconnected;
    }
    found.push_back(candidate.id);
    if (callback != nullptr) {
        ResultVoid const reported = callback->callback(BusScanInfo::FoundDevice, found, 0);
        if (reported.hasError()) {
            log().info("Abort scanning");
            return stoppedByApplication(reported);
        }
    }
    return ResultVoid();
}

ResultVoid IBusHardware::reportScanProgress(CrvScanBusCallback* callback, std::vector<DeviceId> const& found,
                                            int32_t percent) {
    if (processEnd::begun()) return processEnd::stopped();
    if (callback == nullptr) return ResultVoid();
    ResultVoid const reported = callback->callback(BusScanInfo::Progress, found, percent);
    if (!reported.hasError()) return ResultVoid();
    return stoppedByApplication(reported);
}

// ---------------------------------------------------------------------------------------------------
// The application's callbacks of uploads and scans

IBusHardware::TransferCallback::TransferCallback(IBusHardware& busHardware, DeviceDescriptor& device,
                                                 CrvDataTransferCallback* application)
    : busHardware(busHardware), device(device), application(application), releasesBefore(device.releases) {
    device.uploadUnderWay = true;
}

IBusHardware::TransferCallback::~TransferCallback() { device.uploadUnderWay = false; }

ResultVoid IBusHardware::TransferCallback::callback(DataTransferInfo info, int32_t data) {
    bool const first = reports++ == 0;
    // goesOnAfterFinished names the next Finished report, delivered to the application or not, a part's.
    bool const partFinished = info == DataTransferInfo::Finished && finishedOfAPart;
    if (info == DataTransferInfo::Finished) finishedOfAPart = false;
    if (ResultVoid const held = stillHeld(); held.hasError()) return held;
    // After a report that threw, the application is not called again; the later reports go on as they would
    // after a refusal of that one report alone, so that the upload does what that refusal gets.
    if (raised || application == nullptr) return ResultVoid();
    ResultVoid answer;
    // The application may begin the device's next upload from the upload's last Finished report: the mark
    // is lifted while it hears that report, and put back afterwards for the rest of the call. The Finished
    // report of a part after which the upload goes on (the bootloader's, then the firmware's part) keeps it:
    // an upload begun there would write the drive in the middle of this one.
    struct FinishedDelivery {
        DeviceDescriptor& device;
        bool const lifted;
        ~FinishedDelivery() {
            if (lifted) device.uploadUnderWay = true;
        }
    } const delivery{device, info == DataTransferInfo::Finished && !partFinished};
    if (delivery.lifted) device.uploadUnderWay = false;
    try {
        answer = application->callback(info, data);
    } catch (...) {
        if (!std::current_exception()) throw;  // the thread's end unwinding, no exception of the application
        raised = std::current_exception();
        answer = refusalOfRaised(raised);
        busHardware.log().debug("The upload's callback for device {} threw: {}", device.id.toString(),
                                answer.getError());
    }
    // The application's code may have disconnected or removed the device, or closed its bus.
    if (ResultVoid const held = stillHeld(); held.hasError()) {
        busHardware.log().debug("The application released device {} during an upload's report; the upload stops",
                                device.id.toString());
        return held;
    }
    if (first && info == DataTransferInfo::Init && answer.hasError()) refusedUnsent = true;
    return answer;
}

ResultVoid IBusHardware::TransferCallback::refusedBeforeSending(CrvDataTransferCallback* callback,
                                                                ResultVoid const& refusal) {
    if (auto* const guarded = dynamic_cast<TransferCallback*>(callback)) guarded->refusedUnsent = true;
    return refusal;
}

void IBusHardware::TransferCallback::goesOnAfterFinished(CrvDataTransferCallback* callback) {
    if (auto* const guarded = dynamic_cast<TransferCallback*>(callback)) guarded->finishedOfAPart = true;
}

void IBusHardware::TransferCallback::passOnRaised() const {
    if (raised) std::rethrow_exception(raised);
}

ResultVoid IBusHardware::TransferCallback::stillHeld() const {
    if (device.releases == releasesBefore && !busHardware.isClosing()) return ResultVoid();
    return ResultVoid(CrvErrorCode::InvalidOperation, cszDeviceReleased);
}

ResultVoid IBusHardware::TransferCallback::stillHeld(CrvDataTransferCallback const* callback) {
    auto const* const guarded = dynamic_cast<TransferCallback const*>(callback);
    return guarded != nullptr ? guarded->stillHeld() : ResultVoid();
}

bool IBusHardware::TransferCallback::isRelease(Result const& answer) {
    return answer.getErrorCode() == CrvErrorCode::InvalidOperation && answer.getError() == cszDeviceReleased;
}

IBusHardware::ScanCallback::ScanCallback(IBusHardware& busHardware, CrvScanBusCallback* application)
    : busHardware(busHardware), application(application) {}

ResultVoid IBusHardware::ScanCallback::callback(BusScanInfo info, std::vector<DeviceId> const& devicesFound,
                                                int32_t data) {
    ResultVoid const closed(CrvErrorCode::InvalidOperation, cszBusClosed);
    if (busHardware.isClosing()) return closed;
    if (application == nullptr) return ResultVoid();
    {
        // As for an upload: after a report that threw, the later ones go on as after a refusal of that one.
        std::lock_guard<std::mutex> const guard(lock);
        if (raised) return ResultVoid();
    }
    ResultVoid answer;
    try {
        answer = application->callback(info, devicesFound, data);
    } catch (...) {
        if (!std::current_exception()) throw;  // the thread's end unwinding, no exception of the application
        answer = refusalOfRaised(std::current_exception());
        std::lock_guard<std::mutex> const guard(lock);
        if (!raised) {
            raised = std::current_exception();
            busHardware.log().debug("The scan's callback threw: {}", answer.getError());
        }
    }
    if (busHardware.isClosing()) return closed;  // the application's code closed the bus
    return answer;
}

void IBusHardware::ScanCallback::passOnRaised() const {
    std::exception_ptr thrown;
    {
        std::lock_guard<std::mutex> const guard(lock);
        thrown = raised;
    }
    if (thrown) std::rethrow_exception(thrown);
}

// ---------------------------------------------------------------------------------------------------
// Identity

ResultVoid IBusHardware::getDeviceInfo(DeviceDescriptor& device) {
    log().trace("Reading device info...");
    ResultVoid const read = device.stateInfo.connectionState == DeviceConnectionStateInfo::ConnectedBootloader
                                ? getDeviceInfoInBootloaderMode(device)
                                : getDeviceInfoInFirmwareMode(device);
    if (read.hasError()) return read;
    DeviceStateInfo const& info = device.stateInfo;
    uint32_t const productCode = info.productCode.value_or(0);
    if (info.bootloaderVersion) {
        log().debug("Detected product code and bootloader version: {}, {}.{}", productCode,
                    *info.bootloaderVersion >> 16, *info.bootloaderVersion & 0xFFFF);
    } else {
        log().debug("Detected product code : {}, bootloader version is unknown", productCode);
    }
    if (info.hardwareGroup) {
        log().debug("Detected Hardware Group: 0x{:02X}", *info.hardwareGroup);
    } else {
        log().debug("Hardware Group is unknown");
    }
    if (info.serialNumber) log().debug("Device serial number: {}", *info.serialNumber);
    if (info.uid) log().debug("Device UID: {}", hexBytes(*info.uid));
    return ResultVoid();
}

ResultVoid IBusHardware::getDeviceInfoInFirmwareMode(DeviceDescriptor& device) {
    DeviceStateInfo& info = device.stateInfo;
    ResultInt const vendor = readNumber(device, vendorIdOd);
    if (vendor.hasError()) {
        log().error("Unable to read vendor id.");
        return ResultVoid(vendor);
    }
    info.vendorId = static_cast<uint32_t>(vendor.getResult());
    ResultInt const product = readNumber(device, productCodeOd);
    if (product.hasError()) {
        log().error("Unable to read product code.");
        return ResultVoid(product);
    }
    info.productCode = static_cast<uint32_t>(product.getResult());

    ResultString const name = readString(device, nameOd);
    if (processEnd::isStop(name)) return ResultVoid(name);
    if (name.hasError()) {
        log().warn("Unable to read device name.");
        info.name = "Unknown";
    } else {
        info.name = name.getResult();
        log().debug("Device name: {}", *info.name);
    }
    ResultString const hardware = readString(device, hwVerOd);
    if (processEnd::isStop(hardware)) return ResultVoid(hardware);
    if (hardware.hasError()) {
        log().warn("Unable to read hardware version.");
    } else {
        info.hardwareVersion = hardware.getResult();
        log().debug("Hardware version: {}", *info.hardwareVersion);
    }
    ResultString const software = readString(device, swVerOd);
    if (processEnd::isStop(software)) return ResultVoid(software);
    if (software.hasError()) {
        log().warn("Unable to read software version.");
    } else {
        info.firmwareBuildId = software.getResult();
        log().debug("Firmware build ID: {}", *info.firmwareBuildId);
    }
    ResultInt const blVersion = readNumber(device, bootloaderVersionOd);
    if (processEnd::isStop(blVersion)) return ResultVoid(blVersion);
    if (blVersion.hasError()) {
        log().warn("Unable to read bootloader version.");
    } else {
        info.bootloaderVersion = static_cast<uint32_t>(blVersion.getResult());
    }
    ResultInt const fieldbus = readNumber(device, bootloaderFieldbusOd);
    if (processEnd::isStop(fieldbus)) return ResultVoid(fieldbus);
    if (fieldbus.hasError()) {
        log().warn("Unable to read bootloader supported filedbus.");
    } else {
        info.bootloaderFieldbus = static_cast<uint32_t>(fieldbus.getResult());
    }
    ResultInt const group = readNumber(device, bootloaderHwGroupOd);
    if (processEnd::isStop(group)) return ResultVoid(group);
    if (group.hasError()) {
        log().warn("Unable to read bootloader hardware group.");
    } else {
        info.hardwareGroup = static_cast<uint32_t>(group.getResult());
    }
    ResultString const serial = readString(device, serialNumOd);
    if (processEnd::isStop(serial)) return ResultVoid(serial);
    if (serial.hasError()) {
        log().warn("Unable to read serial number.");
    } else {
        info.serialNumber = serial.getResult();
    }
    ResultArrayByte const uid = readBytes(device, uidOd);
    if (processEnd::isStop(uid)) return ResultVoid(uid);
    if (uid.hasError()) {
        log().warn("Unable to read UID.");
    } else {
        info.uid = uid.getResult();
    }
    return ResultVoid();
}

ResultVoid IBusHardware::getDeviceInfoInBootloaderMode(DeviceDescriptor& device) {
    BootloaderCommunicationScope scope(*this, device, true);
    if (!inBootloaderWork(device) && processEnd::begun()) return processEnd::stopped();
    DeviceStateInfo& info = device.stateInfo;
    BootloaderCommandBlock::ProtocolVersion const version = getBootloaderProtocolVersion(device);

    ResultVoid const magic = doBootloaderMagic(device);
    if (magic.hasError()) return magic;

    // Sends one query; answers its data offset, or the failure.
    auto const query = [&](uint16_t command, char const* sendError, char const* checkError,
                           ResultBootloaderCommandBlock& answer) -> ResultVoid {
        answer = sendBootloaderCmd(device, BootloaderCommandBlock(command, version), IDENTITY_QUERY_TIMEOUT_MS);
        if (answer.hasError()) {
            log().error("{}", sendError);
            return ResultVoid(answer);
        }
        ResultVoid const check = answer.getResult().validateNotFailed(command);
        if (check.hasError()) {
            log().error("{}: {}", checkError, check.getError());
            return check;
        }
        return ResultVoid();
    };

    ResultBootloaderCommandBlock answer{BootloaderCommandBlock()};
    ResultVoid sent = query(protocol::BL_CMD_GET_VERSION, "Unable to read device info",
                            "Unexpected error in Get Version response", answer);
    if (sent.hasError()) return sent;
    BootloaderCommandBlock block = answer.getResult();
    size_t data = block.getHeaderSize();
    if (block.getDataSize() < 12) {
        return ResultVoid(CrvErrorCode::GeneralError, "Invalid data size in Get Version response");
    }
    uint32_t productCode = block.getUint32(data);
    uint32_t const hardwareWord = block.getUint32(data + 4);
    uint32_t const blVersion = block.getUint32(data + 8);
    std::vector<uint8_t> const& content = block.getContent();
    info.bootloaderVersion = blVersion;
    info.bootloaderBuildId = std::string(content.begin() + static_cast<std::ptrdiff_t>(data + 12), content.end());
    log().debug("Bootloader build ID: {}", *info.bootloaderBuildId);

    std::string hardwareVersion = fmt::format("W{:03}", hardwareWord >> 16);
    if ((hardwareWord & 0xFFFF) != 0) hardwareVersion += static_cast<char>(0x60 + (hardwareWord & 0xFF));
    info.hardwareVersion = hardwareVersion;
    log().debug("Hardware version: {}", hardwareVersion);

    if (busHardwareId.getProtocol() == BUS_HARDWARE_ID_PROTOCOL_MODBUS_RTU &&
        blVersion == protocol::LEGACY_BOOTLOADER_VERSION) {
        for (uint32_t const known : protocol::LEGACY_BOOTLOADER_PRODUCT_CODES) {
            if (productCode == byteSwap(known)) productCode = known;
        }
    }
    info.productCode = productCode;
    info.name = "Bootloader(" + std::to_string(productCode) + ")";
    info.vendorId = OSTREL_VENDOR_ID;
    log().trace("Get Version response is as expected");

    sent = query(protocol::BL_CMD_GET_VERSION_2, "Unable to read device version 2 info",
                 "Unexpected error in Get Version 2 response", answer);
    if (sent.hasError()) return sent;
    block = answer.getResult();
    data = block.getHeaderSize();
    if (block.getDataSize() < 8) {
        return ResultVoid(CrvErrorCode::GeneralError, "Invalid data size in Get Version 2 response");
    }
    info.hardwareGroup = block.getUint32(data);
    info.bootloaderFieldbus = block.getUint32(data + 4);

    sent = query(protocol::BL_CMD_SERIAL_NUMBER, "Unable to read device serial number",
                 "Unexpected error in serial number response", answer);
    if (sent.hasError()) return sent;
    block = answer.getResult();
    data = block.getHeaderSize();
    if (block.getDataSize() >= 192) {
        std::vector<uint8_t> const& bytes = block.getContent();
        for (size_t const field : {size_t{104}, size_t{44}, size_t{16}}) {
            if (bytes[data + field] == 0xFF) continue;
            std::string text(bytes.begin() + static_cast<std::ptrdiff_t>(data + field),
                             bytes.begin() + static_cast<std::ptrdiff_t>(data + field + 28));
            // The field is taken as the drive wrote it: only leading white space goes, and its other bytes,
            // the padding after the text among them, stay.
            size_t const first = text.find_first_not_of(" \n\r\t\f\v");
            if (first != std::string::npos) info.serialNumber = text.substr(first);
            break;
        }
    }

    sent = query(protocol::BL_CMD_UID, "Unable to read device UID", "Unexpected error in UID response", answer);
    if (sent.hasError()) return sent;
    block = answer.getResult();
    data = block.getHeaderSize();
    if (block.getDataSize() >= 12) {
        std::vector<uint8_t> const& bytes = block.getContent();
        info.uid = std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(data),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(data + 12));
    }
    return ResultVoid();
}

ResultArrayInt IBusHardware::readNumberArray(DeviceDescriptor const& device, uint16_t index) {
    ResultInt const count = readNumber(device, OdIndex(index, 0));
    if (count.hasError()) return ResultArrayInt(count);
    int64_t const n = count.getResult();
    if (n < 0) {
        return ResultArrayInt(CrvErrorCode::InvalidArguments,
                              "Number of sub-indices " + std::to_string(n) + " is negative.");
    }
    if (n > MAX_ARRAY_SUBINDICES) {
        return ResultArrayInt(CrvErrorCode::GeneralError,
                              "Number of sub-indices " + std::to_string(n) + " outruns the maximum of 254.");
    }
    std::vector<int64_t> values{n};
    for (int64_t i = 1; i <= n; ++i) {
        ResultInt const value = readNumber(device, OdIndex(index, static_cast<uint8_t>(i)));
        if (value.hasError()) return ResultArrayInt(value);
        values.push_back(value.getResult());
    }
    return ResultArrayInt(values);
}

void IBusHardware::updateDeviceDescriptorId(DeviceDescriptor& device) {
    DeviceId const& old = device.id;
    // Without a name read from the device the description stays as it was.
    std::string const description = device.stateInfo.name.value_or(old.getDescription());
    device.id = DeviceId(busHardwareId, old.getDeviceId(), description, old.getExtraId(), old.getExtraStringId());
}

// ---------------------------------------------------------------------------------------------------
// Reboot

ResultVoid IBusHardware::rebootDevice(DeviceDescriptor& device) {
    log().trace("calling rebootDevice() on bus hw id: {} with device id: {}", busHardwareId.toString(),
                device.id.toString());
    return doReboot(device, nullptr);
}

ResultVoid IBusHardware::doReboot(DeviceDescriptor& device, CrvDataTransferCallback* callback) {
    // Taken before the report: the application's code in it may disconnect or remove the device.
    Departure const departure(device);
    if (callback != nullptr) {
        ResultVoid const report = callback->callback(DataTransferInfo::Reboot, 0);
        if (report.hasError()) return report;
        if (ResultVoid const held = departure.stillHeld(); held.hasError()) return held;
    }
    bool leftBootloader = false;
    if (device.stateInfo.connectionState == DeviceConnectionStateInfo::ConnectedBootloader) {
        // A drive recorded in its bootloader may run its firmware again: then it is rebooted from there.
        if (ResultConnectionState const found = doCheckConnectionState(device, 0); !found.hasError()) {
            followCheckedState(device, found.getResult());
        }
    }
    if (device.stateInfo.connectionState == DeviceConnectionStateInfo::ConnectedBootloader) {
        ResultVoid const sent = sendRebootBootloaderCommand(device);
        if (sent.hasError()) return sent;
        // Rebooted from its bootloader: a drive that is back there did not restart, whatever a read of the
        // boot command would find in the bootloader (or not reach there at all).
        leftBootloader = true;
    } else {
        bool taken = true;
        ResultVoid const requested = requestReboot(device, taken);
        if (processEnd::isStop(requested)) return requested;
        if (!taken) {
            // The drive may have restarted into its bootloader while its record said Connected: there it
            // takes only its bootloader's reboot command.
            ResultConnectionState const found = findRebootingDrive(device, requested);
            if (processEnd::isStop(found)) return ResultVoid(found);
            leftBootloader = !found.hasError() && found.getResult() == DeviceConnectionStateInfo::ConnectedBootloader;
        }
        if (leftBootloader) {
            log().debug("The drive runs its bootloader: rebooting it from there");
            device.stateInfo.connectionState = DeviceConnectionStateInfo::ConnectedBootloader;
            ResultVoid const sent = sendRebootBootloaderCommand(device);
            if (sent.hasError()) {
                // The record says where the drive is; a device that left its firmware keeps no sampler.
                stopDeviceSampler(device);
                if (ResultVoid const held = departure.stillHeld(); held.hasError()) return held;
                return sent;
            }
        } else if (requested.hasError()) {
            return requested;
        }
    }
    onDeviceReboots(device);
    // The sampler's stop may have lent the host's lock to a notification that disconnected or removed the
    // device: it stays as the application left it, with nothing opened again for it.
    if (ResultVoid const held = departure.stillHeld(); held.hasError()) return held;
    (void)disconnectDevice(device);
    if (ResultVoid const held = departure.stillHeld(); held.hasError()) return held;
    log().debug("rebooting");
    return reconnectAfterReboot(device, leftBootloader);
}

ResultVoid IBusHardware::requestReboot(DeviceDescriptor& device, bool& taken) {
    taken = true;
    ResultVoid const prepared = writeNumber(device, protocol::PROGRAM_CMD_PREPARE_REBOOT, bootCmd, 8);
    if (prepared.hasError()) {
        log().error("Unable to prepare for rebooting");
        taken = false;
        return prepared;
    }
    ResultVoid const reboot = writeNumber(device, protocol::REBOOT_COMMAND_WORD, rebootCmdOd, 32);
    // A drive that restarts may not answer the reboot word; the end's stop is no such answer.
    if (processEnd::isStop(reboot)) return reboot;
    if (reboot.hasError()) {
        log().error("Error rebooting");
        // A drive whose bootloader answers no object access took the preparing write in its firmware; one
        // whose bootloader does may be refused the word there, or be restarting when the word times out.
        taken = !bootloaderWithObject() || reboot.getErrorCode() == CrvErrorCode::TimeoutError;
    }
    return ResultVoid();
}

ResultConnectionState IBusHardware::findRebootingDrive(DeviceDescriptor& device, ResultVoid const&) {
    return doCheckConnectionState(device, 0);
}

ResultVoid IBusHardware::reconnectAfterReboot(DeviceDescriptor& device, bool leftBootloader) {
    (void)onReboot(rebootTimeout);
    ResultVoid lastConnect;
    for (int attempt = 0; attempt < REBOOT_RECONNECT_ATTEMPTS; ++attempt) {
        frameworkWaitMs(REBOOT_RECONNECT_PAUSE_MS);
        lastConnect = connectDevice(device);
        if (processEnd::isStop(lastConnect)) return lastConnect;
        if (lastConnect.hasError()) continue;
        if (leftBootloader && device.stateInfo.connectionState == DeviceConnectionStateInfo::ConnectedBootloader) {
            return stayedInBootloader();
        }
        ResultInt const check = readNumber(device, bootCmd);
        if (check.hasError()) {
            log().error("Error checking reboot result");
            return ResultVoid(check);
        }
        if (check.getResult() == 0) {
            log().info("Controller rebooted");
            return ResultVoid();
        }
        log().error("The controller does not restart.");
        return ResultVoid(CrvErrorCode::GeneralError, "The controller does not restart.");
    }
    // A drive that never answered again is not rebooted as far as anyone can tell.
    log().error("The controller did not answer after the reboot: {}", lastConnect.getError());
    CrvErrorCode const code = lastConnect.getErrorCode() == CrvErrorCode::TimeoutError ? CrvErrorCode::TimeoutError
                                                                                     : CrvErrorCode::CommunicationError;
    return ResultVoid(code, "The controller did not answer after the reboot: " + lastConnect.getError());
}

// The bootloader did not take its reboot command, or the drive restarted into it again: either way the
// firmware does not run, and nothing tells that the drive restarted.
ResultVoid IBusHardware::stayedInBootloader() {
    log().debug("The drive is in its bootloader again after its bootloader's reboot command");
    log().error("The controller does not restart.");
    return ResultVoid(CrvErrorCode::GeneralError, "The controller does not restart.");
}

ResultVoid IBusHardware::doRebootFinish(DeviceDescriptor& device, CrvDataTransferCallback* callback) {
    ResultVoid const rebooted = doReboot(device, callback);
    if (!rebooted.hasError()) {
        log().debug("finished");
        if (callback != nullptr) (void)callback->callback(DataTransferInfo::Finished, 0);
    }
    return rebooted;
}

void IBusHardware::onDeviceReboots(DeviceDescriptor& device) {
    stopDeviceSampler(device);
    if (inBootloaderWork(device)) endBootloaderCommunication(device);
}

ResultVoid IBusHardware::onReboot(uint32_t rebootTimeMs) {
    uint64_t const wait = static_cast<uint64_t>(rebootTimeMs) + 1500;
    frameworkWaitMs(wait);
    return ResultVoid();
}

}  // namespace crv
