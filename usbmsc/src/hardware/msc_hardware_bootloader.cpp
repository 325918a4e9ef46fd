// Bootloader entry, reboot, Strix program and firmware upload on the mass-storage bus. Every change of
// mode makes the drive leave the USB bus and come back, possibly under another mount path: the device is
// disconnected (unlocked), waited for by its key and connected again (re-found and locked).

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/process_end.hpp"
#include "plugin-framework/framework_clock.hpp"
#include "plugin-framework/protocol_constants.hpp"
#include "usbmsc/src/hardware/msc_hardware.hpp"
#include "usbmsc/src/msc_device_id_utils.hpp"
#include "usbmsc/src/ostrel_usb_msc.hpp"
#include "usbmsc/src/ostrel_usb_msc_locker.hpp"

namespace crv {

namespace {
constexpr uint32_t kVersion50 = 0x50000;

// A report to the application; a refusal stops the upload (the answer to Finished is not looked at).
ResultVoid report(CrvDataTransferCallback* callback, DataTransferInfo info, int32_t value) {
    if (callback == nullptr) return ResultVoid();
    return callback->callback(info, value);
}
}  // namespace

bool MscHardware::bootloaderWithObject() const { return false; }

BootloaderCommandBlock::ProtocolVersion MscHardware::getBootloaderProtocolVersion(DeviceDescriptor const& device) {
    return OstrelUsbMsc::isBootloaderGt50(device.id.getExtraStringId()) ? BootloaderCommandBlock::ProtocolVersion::V0200
                                                                         : BootloaderCommandBlock::ProtocolVersion::V0201;
}

ResultVoid MscHardware::sendBootloaderCmdWithoutResponse(DeviceDescriptor const& device,
                                                         BootloaderCommandBlock const& command, uint32_t, bool) {
    const ResultString mount = connectedMountPath(device);
    if (mount.hasError()) return ResultVoid(mount);
    return OstrelUsbMsc::uploadFirmware(mount.getResult(), command.getContent());
}

ResultBootloaderCommandBlock MscHardware::sendBootloaderCmd(DeviceDescriptor const&, BootloaderCommandBlock const&,
                                                            uint32_t) {
    return ResultBootloaderCommandBlock(CrvErrorCode::GeneralError, "Not supported");
}

ResultVoid MscHardware::doBootloaderMagic(DeviceDescriptor const&) {
    log().error("Magic on MSC is not supported");
    return ResultVoid(CrvErrorCode::GeneralError, "Magic on MSC is not supported");
}

ResultVoid MscHardware::onReboot(uint32_t rebootTimeMs) { return IBusHardware::onReboot(rebootTimeMs); }

ResultVoid MscHardware::reconnectAfterModeChange(DeviceDescriptor& device, char const* failureLog) {
    frameworkWaitMs(rebootPauseMs);
    if (!OstrelUsbMscScanner::waitForDevice(deviceKeyOf(device.id), rebootWaitMs)) {
        return ResultVoid(CrvErrorCode::TimeoutError, "Connection lost");
    }
    const ResultVoid connected = connectDevice(device);
    if (connected.hasError()) log().debug(failureLog);
    return connected;
}

ResultVoid MscHardware::activateBootloader(DeviceDescriptor& device) {
    log().debug("Activating the bootloader...");
    if (device.stateInfo.connectionState == DeviceConnectionStateInfo::ConnectedBootloader) {
        log().debug("The bootloader is already active");
        return ResultVoid();
    }
    const ResultVoid start = writeNumber(device, protocol::PROGRAM_CMD_START_BOOTLOADER, bootCmd, 8);
    if (start.hasError()) {
        log().error("Unable to send start bootloader command");
        return start;
    }
    const Departure departure(device);
    const ResultVoid reboot = writeNumber(device, protocol::REBOOT_TO_BOOTLOADER_COMMAND_WORD, rebootCmdOd, 32);
    if (processEnd::isStop(reboot)) return reboot;
    if (reboot.hasError()) log().error("Error rebooting");
    (void)disconnectDevice(device);
    // The disconnection stops the sampler and may lend the host's lock to a notification that released the
    // device: it stays as the application left it, and no port is opened again for it.
    if (const ResultVoid held = departure.stillHeld(); held.hasError()) return held;
    const ResultVoid connected = reconnectAfterModeChange(device, "Unable to activate the bootloader");
    if (connected.hasError()) return connected;
    if (device.stateInfo.connectionState == DeviceConnectionStateInfo::ConnectedBootloader) {
        log().debug("The bootloader is activated");
        return ResultVoid();
    }
    log().debug("Bootloader did not start");
    return ResultVoid(CrvErrorCode::GeneralError, "Bootloader did not start");
}

void MscHardware::followMovedVolume(DeviceDescriptor& device) {
    const std::string key = deviceKeyOf(device.id);
    for (const auto& drive : OstrelUsbMscScanner::scanAvailableOstrelMscDevices(true)) {
        if (drive.baseLocationPath != key || drive.mscMountPoint == device.id.getExtraStringId()) continue;
        log().debug("Device {} is mounted at {} now", device.id.toString(), drive.mscMountPoint);
        const DeviceId& id = device.id;
        device.id = DeviceId(id.getBusHardwareId(), id.getDeviceId(), id.getDescription(), id.getExtraId(),
                             drive.mscMountPoint);
        return;
    }
}

ResultVoid MscHardware::requestReboot(DeviceDescriptor& device, bool& taken) {
    taken = true;
    followMovedVolume(device);
    // A drive in its bootloader reads no command file, and its firmware would find the commands there once it
    // runs again: a volume that shows the bootloader's mark is sent none, and the reboot looks for the drive.
    const ResultString mount = connectedMountPath(device);
    if (!mount.hasError() && OstrelUsbMsc::isFileExists(mount.getResult(), OstrelUsbMsc::bootModeFile)) {
        taken = false;
        return ResultVoid(CrvErrorCode::InvalidOperation, cszDeviceConnectedToBootloader);
    }
    const ResultVoid prepared = writeNumber(device, protocol::PROGRAM_CMD_PREPARE_REBOOT, bootCmd, 8);
    if (prepared.hasError()) {
        log().error("Unable to prepare for rebooting rebooting");
        return prepared;
    }
    const ResultVoid timeout = writeNumber(device, rebootTimeout, rebootTimeOd, 32);
    if (processEnd::isStop(timeout)) return timeout;
    if (timeout.hasError()) log().warn("Error setting reboot timeout");
    const ResultVoid reboot = writeNumber(device, protocol::REBOOT_COMMAND_WORD, rebootCmdOd, 32);
    if (processEnd::isStop(reboot)) return reboot;
    if (reboot.hasError()) log().error("Error rebooting");
    return ResultVoid();
}

// The drive leaves the USB bus and comes back as a volume, possibly under another mount path: it is waited
// for by its key and connected again, instead of the framework's attempts on an address. A drive rebooted
// out of a bootloader that the reboot found it in has restarted only if it comes back in its firmware.
ResultVoid MscHardware::reconnectAfterReboot(DeviceDescriptor& device, bool leftBootloader) {
    const ResultVoid connected = reconnectAfterModeChange(device, "Unable to reconnect the device");
    if (connected.hasError() || !leftBootloader ||
        device.stateInfo.connectionState != DeviceConnectionStateInfo::ConnectedBootloader) {
        return connected;
    }
    return stayedInBootloader();
}

ResultVoid MscHardware::refuseWithoutFirmware(DeviceDescriptor const& device, FirmwareCall call) const {
    if (call == FirmwareCall::StrixUpload &&
        device.stateInfo.connectionState == DeviceConnectionStateInfo::ConnectedBootloader) {
        log().error("Unable to upload the Strix program in bootloader mode");
        return ResultVoid(CrvErrorCode::InvalidOperation, "Unable to upload the Strix program in bootloader mode");
    }
    return IBusHardware::refuseWithoutFirmware(device, call);
}

ResultVoid MscHardware::strixUpload(DeviceDescriptor& device, std::vector<uint8_t> const& program,
                                    CrvDataTransferCallback* callback) {
    // The accessor's gate answers the same before the bus is called.
    if (const ResultVoid refused = refuseWithoutFirmware(device, FirmwareCall::StrixUpload); refused.hasError()) {
        return TransferCallback::refusedBeforeSending(callback, refused);
    }
    const ResultString mount = connectedMountPath(device);
    if (mount.hasError()) return ResultVoid(mount);
    if (const ResultVoid init = report(callback, DataTransferInfo::Init, 0); init.hasError()) return init;
    const ResultVoid removed = OstrelUsbMsc::removeVmmProgram(mount.getResult());
    if (removed.hasError()) {
        log().error("Unable remove the Strix program");
        return removed;
    }
    if (const ResultVoid half = report(callback, DataTransferInfo::Progress, 50); half.hasError()) return half;
    const ResultVoid uploaded = OstrelUsbMsc::uploadVmmProgram(mount.getResult(), program);
    if (uploaded.hasError()) {
        log().error("Unable to upload the Strix program");
        return uploaded;
    }
    if (const ResultVoid whole = report(callback, DataTransferInfo::Progress, 100); whole.hasError()) return whole;
    (void)report(callback, DataTransferInfo::Finished, 0);
    return ResultVoid();
}

ResultVoid MscHardware::uploadFirmwareData(DeviceDescriptor& device, FirmwareParser& image,
                                           CrvDataTransferCallback* callback) {
    if (device.stateInfo.connectionState != DeviceConnectionStateInfo::ConnectedBootloader) {
        if (callback != nullptr) {
            const ResultVoid reported = callback->callback(DataTransferInfo::Reboot, 0);
            if (reported.hasError()) return reported;
        }
        const ResultVoid activated = activateBootloader(device);
        if (activated.hasError()) return activated;
    }
    // The drive's bootloader is this upload's until the drive reboots out of it: the application's reads and
    // writes from its reports answer so, without reaching the drive.
    BootloaderCommunicationScope scope(*this, device, true);
    log().debug("Starting firmware upload...");
    log().flush();
    const ResultString mount = connectedMountPath(device);
    if (mount.hasError()) return ResultVoid(mount);
    const bool newLayout = OstrelUsbMsc::isBootloaderGt50(mount.getResult());
    if (newLayout == image.fakeFat) {
        cleanUpUnlessEnding([&] { (void)doReboot(device, callback); });
        const auto text = fmt::format(
            "The supplied data is not compatible with this bootloader. This format is not supported.  The bootloader "
            "version is {}, but the data is {}FAT format.",
            newLayout ? "5.0 or greater" : "less than 5.0", image.fakeFat ? "" : "not ");
        log().error(text);
        return ResultVoid(CrvErrorCode::GeneralError, text);
    }
    const ResultVoid written = OstrelUsbMsc::uploadFirmware(mount.getResult(), image.getImage());
    if (written.hasError()) {
        cleanUpUnlessEnding([&] { (void)doReboot(device, nullptr); });
        log().error("Unable to upload the firmware data. The error was: {}", written.getError());
        return written;
    }
    // The image is whole on the drive, but the reboot out of the bootloader writes the drive's file, which
    // nothing does once the end of the process has begun: the drive stays in its bootloader, the upload is
    // not finished.
    if (processEnd::begun()) return processEnd::stopped();
    // The drive is rebooted out of its bootloader whatever the application answers here; a device that it
    // released meanwhile is left alone (the reboot's Reboot report answers the release).
    (void)report(callback, DataTransferInfo::Progress, 100);
    const ResultVoid rebooted = doReboot(device, callback);
    if (!rebooted.hasError()) {
        log().debug("finished");
        (void)report(callback, DataTransferInfo::Finished, 0);
    }
    return rebooted;
}

ResultVoid MscHardware::btFwUpload(DeviceDescriptor& device, std::vector<uint8_t> const& bootloader,
                                   std::vector<uint8_t> const& firmware, CrvDataTransferCallback* callback,
                                   bool uploadBootloader, bool uploadFirmware) {
    log().debug("Calling btFwUpload on MSC device {}", device.id.toString());
    FirmwareParser bootloaderImage(bootloader);
    FirmwareParser firmwareImage(firmware);
    // A parse that the end stopped ends the upload before the drive is asked anything.
    for (const FirmwareParser* image : {&bootloaderImage, &firmwareImage}) {
        if (const ResultVoid parsed = image->validate(); processEnd::isStop(parsed)) return parsed;
    }
    const ResultVoid state = updateConnectionState(device);
    if (state.hasError()) return state;
    const ResultVoid info = getDeviceInfo(device);
    if (info.hasError()) return info;
    const ResultVoid valid = validatebtFwData(device, bootloaderImage, firmwareImage, uploadBootloader, uploadFirmware);
    if (valid.hasError()) return valid;

    if (device.stateInfo.bootloaderVersion) {
        const uint32_t v = *device.stateInfo.bootloaderVersion;
        log().debug("Validating data for bootloader version {:d}.{:d}", v >> 16, v & 0xFFFF);
        const bool newLayout = v >= kVersion50;
        auto refuse = [&](char const* what) {
            cleanUpUnlessEnding([&] { (void)doReboot(device, nullptr); });
            const auto text = fmt::format(
                "The supplied {} data is not compatible with this bootloader ({:d}.{:d}). This format is not supported.",
                what, v >> 16, v & 0xFFFF);
            log().error(text);
            return ResultVoid(CrvErrorCode::GeneralError, text);
        };
        if (uploadBootloader && newLayout == bootloaderImage.fakeFat) return refuse("bootloader");
        if (uploadFirmware && newLayout == firmwareImage.fakeFat) return refuse("firmware");
    } else {
        log().warn("No bootloader version info. The format will be validated after the reboot.");
    }

    // One image after the other: the application's Init report, the upload, its log line.
    auto update = [&](int32_t which, FirmwareParser& image, char const* aborted, char const* failed,
                      char const* done) -> ResultVoid {
        if (callback != nullptr) {
            const ResultVoid init = callback->callback(DataTransferInfo::Init, which);
            if (init.hasError()) {
                log().warn(aborted);
                return init;
            }
        }
        const ResultVoid uploaded = uploadFirmwareData(device, image, callback);
        if (uploaded.hasError()) {
            log().error(failed);
        } else {
            log().info(done);
        }
        return uploaded;
    };
    ResultVoid last;
    if (uploadBootloader) {
        if (uploadFirmware) TransferCallback::goesOnAfterFinished(callback);
        last = update(1, bootloaderImage, "Bootloader update aborted", "Unable to update the bootloader",
                      "The bootloader was updated successfully");
        if (last.hasError()) return last;
    }
    if (uploadFirmware) {
        last = update(0, firmwareImage, "Firmware update aborted", "Unable to update the firmware",
                      "The firmware was updated successfully");
    }
    return last;
}

}  // namespace crv
