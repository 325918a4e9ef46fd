// The mass-storage bus hardware: its instances, the bus, the scan and the connection hooks.

#include "usbmsc/src/hardware/msc_hardware.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "common/logger.hpp"
#include "common/process_end.hpp"
#include "usbmsc/src/info_bin_parser.hpp"
#include "usbmsc/src/msc_device_id_utils.hpp"
#include "usbmsc/src/ostrel_usb_msc.hpp"
#include "usbmsc/src/ostrel_usb_msc_locker.hpp"

namespace crv {

namespace {
// The ids of the live MscHardware instances, one entry per instance. It stands above the reference
// below because objects of one source file are initialised in order, and the reference is bound by
// dereferencing this one.
processEnd::Kept<std::vector<BusHardwareId>> keptHwIds;
}  // namespace
std::vector<BusHardwareId>& MscHardware::constructedhwIds = *keptHwIds;

// The mount path is the device id's extra string id, the same field that doCheckConnectionState
// reads. A disconnected descriptor answers InvalidOperation, since its path may be out of date:
// onBeforeDeviceConnection replaces the id at each connection.
ResultString connectedMountPath(DeviceDescriptor const& device) {
    if (device.stateInfo.connectionState == DeviceConnectionStateInfo::Disconnected) {
        return ResultString(CrvErrorCode::InvalidOperation, "The device is not connected.");
    }
    return ResultString(device.id.getExtraStringId(), false);
}

// --- instances -----------------------------------------------------------------------------------------

MscHardware::MscHardware(BusHardwareId const& busHwId) {
    busHardwareId = busHwId;
    logger = cvlog::Logger::getLogger(cvlog::CORVANE_USB);
    onHwIdConstruct(busHwId);
}

// Takes back the entry that the constructor made, so busHardwareId must still equal the id given
// there.
MscHardware::~MscHardware() { onHwIdDeconstruct(busHardwareId); }

bool MscHardware::isHardwareWithIdConstructed(BusHardwareId const& busHwId) {
    return std::any_of(constructedhwIds.begin(), constructedhwIds.end(),
                       [&busHwId](BusHardwareId const& id) { return id.equals(busHwId); });
}

// Equal ids are not merged: two instances with the same id make two entries.
void MscHardware::onHwIdConstruct(BusHardwareId const& busHwId) { constructedhwIds.push_back(busHwId); }

// Erases one matching entry only. With two instances of one id, the first destruction leaves one
// entry and isHardwareWithIdConstructed still answers true; the second makes it false. An id that
// is not listed changes nothing.
void MscHardware::onHwIdDeconstruct(BusHardwareId const& busHwId) {
    const auto it = std::find_if(constructedhwIds.begin(), constructedhwIds.end(),
                                 [&busHwId](BusHardwareId const& id) { return id.equals(busHwId); });
    if (it != constructedhwIds.end()) constructedhwIds.erase(it);
}

// --- the bus -----------------------------------------------------------------------------------------------

BusHardwareId MscHardware::getBusHardwareId() const { return busHardwareId; }

ResultVoid MscHardware::openBus(BusHardwareOptions const& options) {
    log().debug("calling openBus() on bus hw id: {} with the options {}", busHardwareId.toString(), options.toString());
    // Opening again succeeds but keeps the options of the first opening; new ones take effect only
    // after closeBus.
    if (busOpen) {
        log().trace("Bus already open");
        return ResultVoid();
    }
    busOptions = options.getOptions();
    busOpen = true;
    return ResultVoid();
}

ResultVoid MscHardware::closeBus() {
    log().debug("calling closeBus() on bus hw id: {}", busHardwareId.toString());
    if (busOpen) {
        busOpen = false;
    } else {
        log().trace("Bus already closed");
    }
    return ResultVoid();
}

void MscHardware::setAdditionalTimeout(DeviceDescriptor const&, uint32_t) {}

void MscHardware::prepareForScanBus() {}
void MscHardware::finishScanBus() {}

// Finds nothing and reports nothing: scanDevices below does the whole scan itself.
ResultVoid MscHardware::scanDevicesInternal(std::vector<DeviceId> const&, std::vector<DeviceId>&, CrvScanBusCallback*) {
    return ResultVoid();
}

ResultDeviceIds MscHardware::scanDevices(std::vector<DeviceId> const& known, CrvScanBusCallback* callback) {
    log().debug("Starting bus scan");
    std::vector<DeviceId> found;
    // A callback that refuses the start gets an empty list as a success, before any drive is
    // looked at. Refusing a later report returns the callback's error instead.
    if (callback != nullptr && callback->callback(BusScanInfo::Start, found, 0).hasError()) {
        return ResultDeviceIds(std::vector<DeviceId>());
    }
    const auto drives = OstrelUsbMscScanner::scanAvailableOstrelMscDevices(false);
    // The known devices count as steps too. With 1 known device and 3 drives the total is 4, so
    // the drives report 25, 50 and 75 percent and the closing report gives 100. The division runs
    // only inside the loop, where there is at least one drive, so the total is never 0 there.
    const uint64_t total = known.size() + drives.size();
    uint64_t counter = 100;
    for (const auto& drive : drives) {
        const uint64_t percent = counter / total;
        // Advanced before the checks, so that a drive skipped by one of them still uses up its
        // share of the progress.
        counter += 100;
        const ResultConnectionState state = OstrelUsbMsc::checkMscDeviceConnectionState(drive.mscMountPoint);
        // A drive that fails here or in the next two steps is logged and left out; the scan goes
        // on with the others.
        if (state.hasError()) {
            log().error("Unable to get connection state of: {}", drive.locationInfo);
            continue;
        }
        InfoBinData info;
        if (InfoBinParser::parseInfoFile(drive.mscMountPoint, info).hasError()) {
            log().error("Unable to parse info bin of: {}", drive.locationInfo);
            continue;
        }
        const ResultDeviceId id = MscDeviceIdUtils::compileMscDeviceId(busHardwareId, drive, info, state.getResult());
        if (id.hasError()) {
            log().error("Unable to build device id of: {}", drive.locationInfo);
            continue;
        }
        found.push_back(id.getResult());
        log().debug("Found device: {}", id.getResult().toString());
        if (callback == nullptr) continue;
        const ResultVoid report = callback->callback(BusScanInfo::FoundDevice, found, 0);
        if (report.hasError()) {
            log().info("Abort scanning");
            return ResultDeviceIds(report);
        }
        const ResultVoid progress = callback->callback(BusScanInfo::Progress, found, static_cast<int32_t>(percent));
        if (progress.hasError()) return ResultDeviceIds(progress);
    }
    // Added only after the loop, so the reports for single drives show just the newly found ones,
    // while the last two reports and the result also hold the known devices.
    found.insert(found.end(), known.begin(), known.end());
    if (callback != nullptr) {
        const ResultVoid progress = callback->callback(BusScanInfo::Progress, found, 100);
        if (progress.hasError()) return ResultDeviceIds(progress);
        (void)callback->callback(BusScanInfo::Finished, found, 0);
    }
    return ResultDeviceIds(found);
}

// --- connection --------------------------------------------------------------------------------------------

ResultVoid MscHardware::openDeviceConnection(DeviceDescriptor&) { return ResultVoid(); }
void MscHardware::closeDeviceConnection(DeviceDescriptor&) {}

ResultVoid MscHardware::onBeforeDeviceConnection(DeviceDescriptor& device) {
    const ResultVoid base = IBusHardware::onBeforeDeviceConnection(device);
    if (base.hasError()) return base;
    // Without a callback scanDevices has no path that returns an error, so the result is read
    // below without a check. A drive that was skipped in the scan simply gives no match.
    const ResultDeviceIds scanned = scanDevices({}, nullptr);
    const ResultDeviceId match = MscDeviceIdUtils::findExactDeviceId(scanned.getResult(), device.id);
    if (match.hasError()) {
        log().error("Unable to connected, device {} not found", device.id.toString());
        return ResultVoid(match);
    }
    // The drive may have come back under another mount path: from here on the descriptor names the
    // drive as the scan found it.
    device.id = match.getResult();
    // Locked after the id is replaced, so that the key comes from the id that the descriptor
    // keeps. onAfterDeviceDisconnection builds its key from the same field, so the id must not
    // change while the device is connected.
    const ResultVoid locked = OstrelUsbMscLocker::lockOstrelUsbMscDevice(deviceKeyOf(device.id));
    if (locked.hasError()) {
        log().error("Unable to obtain lock on device {}. Connection aborted", device.id.toString());
        return locked;
    }
    return ResultVoid();
}

void MscHardware::onAfterDeviceDisconnection(DeviceDescriptor& device) {
    (void)OstrelUsbMscLocker::unlockOstrelUsbMscDevice(deviceKeyOf(device.id));
    // Runs whatever the unlocking answered, and after it: the reverse of the connection, where the
    // base hook comes first and the lock last.
    IBusHardware::onAfterDeviceDisconnection(device);
}

// Checks the mount path stored in the descriptor without a new scan; the timeout is not used.
ResultConnectionState MscHardware::doCheckConnectionState(DeviceDescriptor const& device, uint32_t) {
    log().debug("USB MSC: check connection state");
    return OstrelUsbMsc::checkMscDeviceConnectionState(device.id.getExtraStringId());
}

}  // namespace crv
