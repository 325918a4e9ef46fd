// The bus-hardware base's bootloader road: activation, command exchange through the bootloader objects,
// the firmware and bootloader uploads, and the program download objects with the Strix upload.
#include <algorithm>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/process_end.hpp"
#include "plugin-framework/framework_clock.hpp"
#include "plugin-framework/i_bus_hardware.hpp"
#include "plugin-framework/protocol_constants.hpp"

namespace crv {

namespace {

// Brings a drive into its bootloader, exchanges command blocks with it, and uploads firmware,
// bootloader and Strix programs. btFwUpload checks the images and the drive, then picks one of two
// ways: the block way activates the bootloader, sends the image block by block and reboots after
// each image, while the file way writes whole files through objects 0x1F50, 0x1F51 and 0x1F57 and
// reboots once at the end. Both ways follow the same pattern of writing data, writing a command
// and polling until the drive is done. BootloaderCommunicationScope brackets the block exchange,
// and the end of the process is checked between steps so that clean-up can still run.
constexpr uint32_t BOOTLOADER_COMMAND_TIMEOUT_MS = 1000;
// Limit for one image block. sendBootloaderCmdWithoutResponse applies it twice, first as the
// additional timeout of the execute write and then as the limit of the polling, so a single block
// may take longer than this in total.
constexpr uint32_t UPLOAD_BLOCK_TIMEOUT_MS = 10000;
constexpr uint32_t UPLOAD_ADDITIONAL_TIMEOUT_MS = 1000;
constexpr uint32_t EXECUTION_POLL_PAUSE_MS = 10;
constexpr uint32_t STRIX_COMMAND_PAUSE_MS = 100;

// Tells which blocks of an image only describe it. The upload loop does not send these to the
// drive, but it still counts them as handled, so progress reaches 100 at the last block.
bool isInformationBlock(uint16_t command) {
    return command == protocol::BL_CMD_IMAGE_INFO || command == protocol::BL_CMD_IMAGE_PRODUCT_CODE ||
           command == protocol::BL_CMD_IMAGE_HARDWARE_GROUP || command == protocol::BL_CMD_IMAGE_INFO_2 ||
           command == protocol::BL_CMD_IMAGE_NOT_SENT;
}

// Only meaningful together with the legacy bootloader version: uploadSoftwareInBootloaderMode
// ignores the answers to sector erases when both match.
bool isLegacyProductCode(uint32_t code) {
    auto const& codes = protocol::LEGACY_BOOTLOADER_PRODUCT_CODES;
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Time passed since start, in milliseconds, on the framework clock.
uint64_t elapsedMs(uint64_t startUsec) { return (frameworkClock().getRelativeTimeAsUsec() - startUsec) / 1000; }

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Bootloader communication

IBusHardware::BootloaderCommunicationScope::BootloaderCommunicationScope(IBusHardware& busHardware,
                                                                         DeviceDescriptor& device, bool beginNow)
    : busHardware(busHardware), device(device) {
    // The result of Begin is dropped here because a constructor cannot return it. Code that passes
    // true must therefore test inBootloaderWork(device) afterwards before it relies on the link.
    if (beginNow) Begin();
}

IBusHardware::BootloaderCommunicationScope::~BootloaderCommunicationScope() {
    // Also run while the end of the process unwinds a wait (frameworkWaitMs): nothing may leave a destructor.
    try {
        // Ends only what this scope itself began, and only while the device still counts as being
        // in bootloader work, so an end made elsewhere is not repeated.
        if (began && inBootloaderWork(device)) (void)busHardware.endBootloaderCommunication(device);
    } catch (...) {
    }
}

// Returns true when the device is ready for bootloader work, whether or not this scope made it so.
// Only a successful begin made here sets began, so an inner scope on the same device leaves the
// ending to the outer one.
bool IBusHardware::BootloaderCommunicationScope::Begin() {
    if (began) return true;
    if (inBootloaderWork(device)) return true;  // someone else began; they end it
    // Preparing the link may reach the network (a network drive's look-ups and ARP entry): not once the
    // end has begun, and the work that needs the link answers the end's stop.
    if (processEnd::begun()) return false;
    began = busHardware.beginBootloaderCommunication(device);
    return began;
}

// Ends early and reports the outcome, which the destructor cannot do. If ending fails, began stays
// true and the destructor tries once more; the disconnect is then skipped as well. A scope that
// began nothing returns true and does not disconnect, even when asked to.
bool IBusHardware::BootloaderCommunicationScope::End(bool disconnect) {
    if (!began) return true;
    if (inBootloaderWork(device) && !busHardware.endBootloaderCommunication(device)) return false;
    began = false;
    if (disconnect) (void)busHardware.disconnectDevice(device);
    return true;
}

// Needs no traffic: it only marks the descriptor, and endBootloaderCommunication clears the same
// bit and leaves the other state flags as they are.
bool IBusHardware::beginBootloaderCommunication(DeviceDescriptor& device) {
    device.stateInfo.stateFlags |= DeviceStateInfo::STATE_FLAG_BOOTLOADER_ACTIVE;
    return true;
}

bool IBusHardware::endBootloaderCommunication(DeviceDescriptor& device) {
    device.stateInfo.stateFlags &= ~DeviceStateInfo::STATE_FLAG_BOOTLOADER_ACTIVE;
    return true;
}

// The device is not consulted; this implementation answers the same version for every drive.
// doBootloaderMagic and sendRebootBootloaderCommand build their own blocks with it, while the
// blocks of an image come from the parser.
BootloaderCommandBlock::ProtocolVersion IBusHardware::getBootloaderProtocolVersion(DeviceDescriptor const& device) {
    return BootloaderCommandBlock::ProtocolVersion::V0200;
}

// ---------------------------------------------------------------------------------------------------
// Activation and command exchange

ResultVoid IBusHardware::activateBootloader(DeviceDescriptor& device) {
    // Works in three steps: tell the drive to start its bootloader, reboot it, then reconnect
    // until something answers. Success means that the new connection reports ConnectedBootloader,
    // not merely that the commands were accepted. A drive that is already there is left untouched.
    log().debug("Activating the bootloader...");
    if (device.stateInfo.connectionState == DeviceConnectionStateInfo::ConnectedBootloader) {
        log().debug("The bootloader is already active");
        return ResultVoid();
    }
    // This must be accepted before the reboot is sent. If it fails, the method returns while the
    // drive is still running as before, with no reboot and no disconnect.
    ResultVoid const start = writeNumber(device, protocol::PROGRAM_CMD_START_BOOTLOADER, bootCmd, 8);
    if (start.hasError()) {
        log().error("Unable to send start bootloader command");
        return start;
    }
    // Taken before the reboot so that stillHeld can tell, after the calls below, whether the
    // application has released the device in the meantime. In that case the method stops without
    // connecting it again.
    Departure const departure(device);
    ResultVoid const reboot = writeNumber(device, protocol::REBOOT_TO_BOOTLOADER_COMMAND_WORD, rebootCmdOd, 32);
    if (processEnd::isStop(reboot)) return reboot;
    // A failed reboot write is only logged. Whether the drive went into its bootloader is settled
    // by the reconnect loop, which looks at the state the drive really comes back in.
    if (reboot.hasError()) log().error("Error rebooting");
    onDeviceReboots(device);
    // As after a reboot: a device that the application released during the sampler's stop is left alone.
    if (ResultVoid const held = departure.stillHeld(); held.hasError()) return held;
    (void)disconnectDevice(device);
    if (ResultVoid const held = departure.stillHeld(); held.hasError()) return held;

    BootloaderCommunicationScope scope(*this, device, true);
    // The scope could not report its own failure, so a begin refused because the process is ending
    // is recognised here, before the first wait.
    if (!inBootloaderWork(device) && processEnd::begun()) return processEnd::stopped();
    ResultVoid connected;
    // Only failed connections are retried. The first one that succeeds decides the outcome: in the
    // bootloader it is a success, in any other state an error at once, since waiting longer is not
    // expected to change the mode. If no attempt connects, the error of the last one is returned.
    for (int attempt = 0; attempt < ACTIVATION_RECONNECT_ATTEMPTS; ++attempt) {
        frameworkWaitMs(REBOOT_RECONNECT_PAUSE_MS);
        connected = connectDevice(device);
        if (processEnd::isStop(connected)) return connected;
        if (connected.hasError()) continue;
        if (device.stateInfo.connectionState == DeviceConnectionStateInfo::ConnectedBootloader) {
            log().debug("The bootloader is activated");
            return ResultVoid();
        }
        log().debug("Bootloader did not start");
        return ResultVoid(CrvErrorCode::GeneralError, "Bootloader did not start");
    }
    log().debug("Unable to activate the bootloader");
    return connected;
}

// Writes the block's bytes to bootData, then the execute command to bootCmd, and polls bootCmd
// until it reads 0. The order matters because the execute command acts on the bytes written before
// it. The answer stays in the drive for the caller to read, as sendBootloaderCmd does.
ResultVoid IBusHardware::sendBootloaderCmdWithoutResponse(DeviceDescriptor const& device,
                                                          BootloaderCommandBlock const& command, uint32_t timeoutMs,
                                                          bool waitForExecution) {
    log().trace("Sending bootloader command: {:08X}", command.getCommand());
    if (command.getContent().empty()) {
        // A block of an unknown header version has no bytes; the drive would take it for garbage.
        return ResultVoid(CrvErrorCode::InvalidArguments, "Invalid bootloader command block.");
    }
    ResultVoid const written = writeBytes(device, command.getContent(), bootData);
    if (written.hasError()) {
        log().error("Error on sending bootloader command");
        setAdditionalTimeout(device, 0);
        return written;
    }
    // The longer allowance is meant for the execute write alone, so it is set just before and put
    // back to zero straight after, before the result is examined. That way no return path leaves
    // it in force for later traffic.
    setAdditionalTimeout(device, timeoutMs);
    ResultVoid const executed = writeNumber(device, protocol::PROGRAM_CMD_EXECUTE_BLOCK, bootCmd, 8);
    setAdditionalTimeout(device, 0);
    if (executed.hasError()) {
        log().error("Unable to execute bootloader command");
        return executed;
    }
    // Used for the reboot command: a drive that is restarting cannot be relied on to report the
    // command as executed.
    if (!waitForExecution) return ResultVoid();

    uint64_t const start = frameworkClock().getRelativeTimeAsUsec();
    while (true) {
        ResultInt const state = readNumber(device, bootCmd);
        // A failed read does not end the wait; the drive is simply asked again until the time is
        // up. Only a stop from the end of the process breaks off at once.
        if (!state.hasError() && state.getResult() == 0) return ResultVoid();
        if (processEnd::isStop(state)) return ResultVoid(state);
        // The time is tested after a read, so the drive is asked at least once. elapsedMs drops
        // fractions: with a limit of 1000, a wait of 1000.9 ms counts as 1000 and goes on, and
        // 1001 ms ends it.
        if (elapsedMs(start) > timeoutMs) {
            return ResultVoid(CrvErrorCode::TimeoutError, "Timeout while waiting command execution");
        }
        // Answered rather than thrown: an upload stopped here still reboots the drive out of its bootloader.
        if (!frameworkSleepMsUnlessEnding(EXECUTION_POLL_PAUSE_MS)) return processEnd::stopped();
    }
}

// Waits for the execution before reading, since bootData holds the command's bytes first and the
// answer only afterwards. The answer is returned unchecked: a result without error means only that
// something was read, and callers use validateOKAY to learn whether the drive agreed.
ResultBootloaderCommandBlock IBusHardware::sendBootloaderCmd(DeviceDescriptor const& device,
                                                             BootloaderCommandBlock const& command, uint32_t timeoutMs) {
    ResultVoid const sent = sendBootloaderCmdWithoutResponse(device, command, timeoutMs, true);
    if (sent.hasError()) return ResultBootloaderCommandBlock(sent);
    log().trace("Bootloader command executed...Receiving the response...");
    ResultArrayByte const answer = readBytes(device, bootData);
    if (answer.hasError()) {
        log().error("Unable to read bootloader command response");
        return ResultBootloaderCommandBlock(answer);
    }
    return ResultBootloaderCommandBlock(BootloaderCommandBlock(answer.getResult(), 0));
}

ResultVoid IBusHardware::doBootloaderMagic(DeviceDescriptor const& device) {
    log().trace("Doing bootloader magic");
    // Beginning bootloader communication changes the descriptor, and the one passed in is const,
    // so the work is done on a copy. The copy is declared before the scope because the scope keeps
    // a reference to it and uses it in its destructor.
    DeviceDescriptor copy(device);
    BootloaderCommunicationScope scope(*this, copy, true);
    if (!inBootloaderWork(copy) && processEnd::begun()) return processEnd::stopped();
    BootloaderCommandBlock const magic(protocol::BL_CMD_MAGIC, getBootloaderProtocolVersion(copy));
    ResultBootloaderCommandBlock const answer = sendBootloaderCmd(copy, magic, BOOTLOADER_COMMAND_TIMEOUT_MS);
    if (answer.hasError()) {
        log().error("Unable to send MAGIC command");
        return ResultVoid(answer);
    }
    log().trace("Validating MAGIC response...");
    ResultVoid const check = answer.getResult().validateOKAY(protocol::BL_CMD_MAGIC);
    if (check.hasError()) log().error("Invalid magic response: {}", check.getError());
    return check;
}

// Sends the reboot without waiting for its execution, then stops the sampler so that it does not
// keep asking a drive that is restarting. It does not reconnect; uploadFwDataV4 follows it with
// reconnectAfterUpload.
ResultVoid IBusHardware::sendRebootBootloaderCommand(DeviceDescriptor const& device) {
    BootloaderCommandBlock const reboot(protocol::BL_CMD_REBOOT, getBootloaderProtocolVersion(device));
    ResultVoid const sent = sendBootloaderCmdWithoutResponse(device, reboot, BOOTLOADER_COMMAND_TIMEOUT_MS, false);
    if (sent.hasError()) {
        log().error("Unable to send reboot command");
        return sent;
    }
    stopDeviceSampler(device);
    DeviceDescriptor copy(device);
    onDeviceReboots(copy);
    return ResultVoid();
}

// ---------------------------------------------------------------------------------------------------
// Firmware and bootloader upload

ResultVoid IBusHardware::firmwareUpload(DeviceDescriptor& device, std::vector<uint8_t> const& firmware,
                                        CrvDataTransferCallback* callback) {
    // The image that is not wanted is passed empty, and its flag keeps it from being validated or
    // sent.
    return btFwUpload(device, {}, firmware, callback, false, true);
}

ResultVoid IBusHardware::bootloaderUpload(DeviceDescriptor& device, std::vector<uint8_t> const& bootloader,
                                          CrvDataTransferCallback* callback) {
    return btFwUpload(device, bootloader, {}, callback, true, false);
}

// The order of the two images depends on the way btFwUpload chooses: bootloader first with the
// block way, firmware first with the file way. In both, a failure of the first image keeps the
// second from being sent.
ResultVoid IBusHardware::bootloaderFirmwareUpload(DeviceDescriptor& device, std::vector<uint8_t> const& bootloader,
                                                  std::vector<uint8_t> const& firmware,
                                                  CrvDataTransferCallback* callback) {
    return btFwUpload(device, bootloader, firmware, callback, true, true);
}

ResultVoid IBusHardware::btFwUpload(DeviceDescriptor& device, std::vector<uint8_t> const& bootloader,
                                    std::vector<uint8_t> const& firmware, CrvDataTransferCallback* callback,
                                    bool uploadBootloader, bool uploadFirmware) {
    FirmwareParser bootloaderImage(bootloader);
    FirmwareParser firmwareImage(firmware);

    // What the images alone tell is checked before the drive is asked anything; a refusal here sends nothing.
    auto const checkImages = [&]() -> ResultVoid {
        if (uploadBootloader) {
            ResultVoid const valid = bootloaderImage.validate();
            if (valid.hasError()) return valid;
            if (bootloaderImage.hardwareGroups.empty()) {
                return ResultVoid(CrvErrorCode::InvalidArguments,
                                  "Hardware group is not available in bootloader file or device descriptor");
            }
        }
        if (uploadFirmware) {
            ResultVoid const valid = firmwareImage.validate();
            if (valid.hasError()) return valid;
            if (firmwareImage.productCodes.empty()) {
                return ResultVoid(CrvErrorCode::InvalidArguments,
                                  "Product code is not available in firmware file or device descriptor");
            }
        }
        return ResultVoid();
    };
    if (ResultVoid const images = checkImages(); images.hasError()) {
        return TransferCallback::refusedBeforeSending(callback, images);
    }

    // These two calls refresh device.stateInfo, which the checks below depend on: the hardware
    // group, the product code, the bootloader version and the connection state are all taken from
    // it.
    ResultVoid const state = updateConnectionState(device);
    if (state.hasError()) return state;
    ResultVoid const identity = getDeviceInfo(device);
    if (identity.hasError()) return identity;
    ResultVoid const fits = validatebtFwData(device, bootloaderImage, firmwareImage, uploadBootloader, uploadFirmware);
    if (fits.hasError()) return fits;

    std::optional<uint32_t> const blVersion = device.stateInfo.bootloaderVersion;
    // The major version is in the upper 16 bits: 0x00020005 >> 16 gives 2. A missing version
    // counts as 0 here, but blockUpdate tests for that case separately.
    uint32_t const major = blVersion.value_or(0) >> 16;
    // The block way is taken for an unknown version, for a drive already in its bootloader
    // whatever its version, and for old major versions. An unknown version is not accepted for
    // good: uploadSoftwareInBootloaderMode refuses to send blocks if it is still missing after the
    // activation.
    bool const blockUpdate = !blVersion ||
                             device.stateInfo.connectionState == DeviceConnectionStateInfo::ConnectedBootloader ||
                             major <= protocol::BLOCK_UPDATE_MAX_BOOTLOADER_MAJOR_VERSION;
    if (blockUpdate) {
        log().debug("Do classical update.");
        ResultVoid last;
        if (uploadBootloader) {
            if (callback != nullptr) {
                // The second argument tells the application which image is coming: 1 for the
                // bootloader, 0 for the firmware. An error from the callback cancels before any
                // part of that image is sent.
                ResultVoid const init = callback->callback(DataTransferInfo::Init, 1);
                if (init.hasError()) {
                    log().warn("Bootloader update aborted");
                    return init;
                }
            }
            // uploadFwDataV4 reports Finished for each image, so with both images the first
            // Finished is not the end. The callback is prepared for this before the bootloader
            // upload starts.
            if (uploadFirmware) TransferCallback::goesOnAfterFinished(callback);
            last = uploadFwDataV4(device, bootloaderImage, callback, true);
            if (last.hasError()) {
                log().error("Unable to update the bootloader");
                return last;
            }
            log().info("The bootloader was updated successfully");
        }
        if (uploadFirmware) {
            if (callback != nullptr) {
                ResultVoid const init = callback->callback(DataTransferInfo::Init, 0);
                if (init.hasError()) {
                    log().warn("Firmware update aborted");
                    return init;
                }
            }
            last = uploadFwDataV4(device, firmwareImage, callback, false);
            if (last.hasError()) {
                log().error("Unable to update the firmware");
            } else {
                log().info("The firmware was updated successfully");
            }
        }
        return last;
    }
    // Past the block way only this one major version is supported. Any other is refused here,
    // before an image has been sent.
    if (major != protocol::FILE_UPDATE_BOOTLOADER_MAJOR_VERSION) {
        return ResultVoid(CrvErrorCode::OperationNotSupported, "Unsupported bootloader version.");
    }
    if (uploadFirmware) {
        if (callback != nullptr) {
            ResultVoid const init = callback->callback(DataTransferInfo::Init, 0);
            if (init.hasError()) return init;
        }
        // The file way sends the raw bytes as they were passed in, not the parsed blocks; the
        // parsed image served only for the checks above.
        ResultVoid const written = uploadFwData(device, firmwareStr, firmware, callback);
        if (written.hasError()) {
            log().error("Unable to update the firmware");
            return written;
        }
        log().info("The firmware was updated successfully");
    }
    if (uploadBootloader) {
        if (callback != nullptr) {
            ResultVoid const init = callback->callback(DataTransferInfo::Init, 1);
            if (init.hasError()) return init;
        }
        ResultVoid const written = uploadFwData(device, bootloaderStr, bootloader, callback);
        if (written.hasError()) {
            log().error("Unable to update the bootloader");
            return written;
        }
        log().info("The bootloader was updated successfully");
    }
    // Files already written are followed by one common reboot, unlike the block way, where each
    // image brings its own.
    return doRebootFinish(device, callback);
}

ResultVoid IBusHardware::validatebtFwData(DeviceDescriptor& device, FirmwareParser& bootloader,
                                          FirmwareParser& firmware, bool checkBootloader, bool checkFirmware) {
    if (checkBootloader) {
        ResultVoid const valid = bootloader.validate();
        if (valid.hasError()) return valid;
        // The drive's value must be one of those listed in the image. With an image listing 3 and
        // 5, a drive of group 5 passes and one of group 7 is refused. An unknown group is refused
        // too, never taken as a match. The product code of the firmware follows the same rule
        // below.
        std::optional<uint32_t> const group = device.stateInfo.hardwareGroup;
        if (!group || bootloader.hardwareGroups.empty()) {
            return ResultVoid(CrvErrorCode::InvalidArguments,
                              "Hardware group is not available in bootloader file or device descriptor");
        }
        auto const& groups = bootloader.hardwareGroups;
        if (std::find(groups.begin(), groups.end(), *group) == groups.end()) {
            return ResultVoid(CrvErrorCode::InvalidArguments, "Hardware Group doesn't match");
        }
    }
    if (checkFirmware) {
        ResultVoid const valid = firmware.validate();
        if (valid.hasError()) return valid;
        std::optional<uint32_t> const code = device.stateInfo.productCode;
        if (!code || firmware.productCodes.empty()) {
            return ResultVoid(CrvErrorCode::InvalidArguments,
                              "Product code is not available in firmware file or device descriptor");
        }
        auto const& codes = firmware.productCodes;
        if (std::find(codes.begin(), codes.end(), *code) == codes.end()) {
            return ResultVoid(CrvErrorCode::InvalidArguments, "Product Code doesn't match");
        }
    }
    return ResultVoid();
}

ResultVoid IBusHardware::uploadFwDataV4(DeviceDescriptor& device, FirmwareParser& image,
                                        CrvDataTransferCallback* callback, bool isBootloader) {
    if (device.stateInfo.connectionState != DeviceConnectionStateInfo::ConnectedBootloader) {
        if (callback != nullptr) {
            // Reported only when a change of mode is needed. An error from the callback returns
            // here, while the drive is still in its firmware and has received nothing of the
            // upload.
            ResultVoid const report = callback->callback(DataTransferInfo::Reboot, 0);
            if (report.hasError()) return report;
        }
        ResultVoid const activated = activateBootloader(device);
        if (activated.hasError()) return activated;
    }
    setAdditionalTimeout(device, UPLOAD_ADDITIONAL_TIMEOUT_MS);
    ResultVoid const uploaded = uploadSoftwareInBootloaderMode(device, image, callback, isBootloader);
    setAdditionalTimeout(device, 0);
    if (uploaded.hasError()) {
        // A device that the application released in a report is left as it left it.
        if (ResultVoid const held = TransferCallback::stillHeld(callback); held.hasError()) return held;
        // Never leave the drive in its bootloader, nor the descriptor claiming it is there: reboot it and
        // connect again to whatever answers, then report the upload's failure (also when the end of the
        // process stops the wait for the drive).
        cleanUpUnlessEnding([&] {
            // Reconnecting makes sense only after the reboot command went out. Results are dropped
            // here because the caller is to get the upload's own error, not one from the clean-up.
            if (!sendRebootBootloaderCommand(device).hasError()) (void)reconnectAfterUpload(device);
        });
        return uploaded;
    }
    ResultVoid const reboot = sendRebootBootloaderCommand(device);
    if (reboot.hasError()) return reboot;
    ResultVoid const connected = reconnectAfterUpload(device);
    // A stop returns without a Finished report. Any other reconnect error still lets Finished go
    // out, since the blocks were sent, and is then returned to the caller.
    if (processEnd::isStop(connected)) return connected;
    if (callback != nullptr) (void)callback->callback(DataTransferInfo::Finished, 0);
    return connected;
}

ResultVoid IBusHardware::reconnectAfterUpload(DeviceDescriptor& device) {
    // The upload's change of mode: the drive is waited for in its firmware.
    Departure const departure(device);
    (void)disconnectDevice(device);
    (void)onReboot(rebootTimeout);
    // Keeps the outcome of the latest attempt, so the caller gets either success or the last
    // connection error. Each attempt is preceded by a pause, which gives the drive time to start.
    ResultVoid connected;
    for (int attempt = 0; attempt < UPLOAD_RECONNECT_ATTEMPTS; ++attempt) {
        frameworkWaitMs(UPLOAD_RECONNECT_PAUSE_MS);
        connected = connectDevice(device);
        if (!connected.hasError()) {
            log().info("Controller rebooted.");
            break;
        }
        if (processEnd::isStop(connected)) break;
    }
    return connected;
}

ResultVoid IBusHardware::uploadSoftwareInBootloaderMode(DeviceDescriptor& device, FirmwareParser& image,
                                                        CrvDataTransferCallback* callback, bool isBootloader) {
    std::string const what = isBootloader ? "bootloader" : "firmware";
    // An image without blocks counts as success, so uploadFwDataV4 goes on to reboot the drive.
    // Returning here also keeps the progress calculation below from dividing by zero.
    if (image.blockCount == 0) {
        log().warn("Nothing to upload.");
        return ResultVoid();
    }
    // The image hands out its blocks one after another from an internal position, so it must be
    // set back to the start for every upload.
    image.resetFwPointer();
    BootloaderCommunicationScope scope(*this, device, true);
    if (!inBootloaderWork(device)) {
        if (processEnd::begun()) return processEnd::stopped();
        std::string const text = fmt::format(
            "Failed to upload {}. Preparations for communication with the bootloader were not successful.", what);
        log().error("{}", text);
        return ResultVoid(CrvErrorCode::GeneralError, text);
    }
    // The erase rule below needs the bootloader's version, and for the first bootloader the product code.
    std::optional<uint32_t> const blVersion = device.stateInfo.bootloaderVersion;
    if (!blVersion) {
        return ResultVoid(CrvErrorCode::InvalidArguments,
                          fmt::format("Failed to upload {}. The bootloader version of the device is not known.", what));
    }
    if (*blVersion == protocol::LEGACY_BOOTLOADER_VERSION && !device.stateInfo.productCode) {
        return ResultVoid(CrvErrorCode::InvalidArguments,
                          fmt::format("Failed to upload {}. The product code of the device is not known.", what));
    }
    log().info("Starting {} upload.", what);
    // Both conditions must hold. Reading the product code is allowed because the check above has
    // already returned if it is missing for this version; for other versions the first condition
    // is false and the code is not read.
    bool const ignoreErase = *blVersion == protocol::LEGACY_BOOTLOADER_VERSION &&
                             isLegacyProductCode(*device.stateInfo.productCode);
    if (ignoreErase) log().warn("Erase sector command responses will be ignored.");

    int64_t handled = 0;
    while (true) {
        // The end of the process stops an upload between two blocks; the caller then reboots the drive.
        if (processEnd::begun()) return processEnd::stopped();
        // The loop takes a block first and asks noMoreBlocks at its end. This works because an
        // image with no blocks has already been turned away above.
        ResultBootloaderCommandBlock const next = image.getNextBootloaderCommand();
        if (next.hasError()) {
            log().error("Invalid command block.");
            return ResultVoid(next);
        }
        BootloaderCommandBlock const& block = next.getResult();
        uint16_t const command = block.getCommand();
        if (!isInformationBlock(command)) {
            log().trace("Sending a command 0x{:04X}.", command);
            ResultBootloaderCommandBlock const answer = sendBootloaderCmd(device, block, UPLOAD_BLOCK_TIMEOUT_MS);
            if (answer.hasError()) {
                log().error("Failed to send bootloader command.");
                return ResultVoid(answer);
            }
            // Only the content of the answer is ignored. An erase that cannot be sent, times out
            // or gives no readable answer has already failed the upload above.
            if (command == protocol::BL_CMD_ERASE_SECTOR && ignoreErase) {
                log().trace("Response ignored.");
            } else {
                ResultVoid const check = answer.getResult().validateOKAY(command);
                if (check.hasError()) {
                    log().error("Unable to validate bootloader command response: {}", check.getError());
                    std::string bytes;
                    for (uint8_t b : answer.getResult().getContent()) bytes += fmt::format(" {:02X}", b);
                    log().error("Block data:{}", bytes);
                    return check;
                }
                log().trace("Received OKAY.");
            }
        }
        if (callback != nullptr) {
            ++handled;
            // Whole percent, rounded down: after 3 of 8 blocks, 300 / 8 gives 37. The 64-bit
            // counter keeps the multiplication by 100 from overflowing.
            ResultVoid const report =
                callback->callback(DataTransferInfo::Progress, static_cast<int32_t>(handled * 100 / image.blockCount));
            if (report.hasError()) {
                log().error("Uploading {} has been aborted by following reason: {}", what, report.getError());
                // Whatever error the callback gave, the caller sees OperationAborted; the original
                // reason appears only in the log.
                return ResultVoid(CrvErrorCode::OperationAborted, cszOperationAborted);
            }
        }
        if (image.noMoreBlocks()) {
            log().info("Uploading {} data completed successfully.", what);
            return ResultVoid();
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Program download objects

ResultVoid IBusHardware::write0x1F51(DeviceDescriptor const& device, OdIndex command, uint8_t value, uint32_t pauseMs) {
    // Writes the command and then reads the same object until it returns 0, which means the drive
    // has taken the command. With pauseMs 0 the reads follow each other directly; otherwise the
    // pause comes before each read, including the first.
    ResultVoid const written = writeNumber(device, value, command, 8);
    if (written.hasError()) {
        log().error("Error sending command {} to {}", value, command.toString());
        return written;
    }
    uint64_t const start = frameworkClock().getRelativeTimeAsUsec();
    // Number of read errors in a row that are tolerated. Starting from 10, the eleventh
    // consecutive error is returned. Any good read sets the budget to 5, so from then on the sixth
    // consecutive error is returned.
    int budget = 10;
    while (true) {
        // Answered rather than thrown: a transfer stopped here still closes the drive's file.
        if (pauseMs != 0 ? !frameworkSleepMsUnlessEnding(pauseMs) : processEnd::begun()) return processEnd::stopped();
        ResultInt const state = readNumber(device, command);
        if (processEnd::isStop(state)) return ResultVoid(state);
        if (state.hasError()) {
            log().error("Error reading program command.");
            if (budget == 0) return ResultVoid(state);
            --budget;
        } else {
            budget = 5;
            if (state.getResult() == 0) return ResultVoid();
        }
        // Covers both a drive that keeps answering with a value other than 0 and one that mixes
        // answers with read errors, which the budget alone would let run on without end.
        if (elapsedMs(start) > protocol::PROGRAM_COMMAND_DEADLINE_MS) {
            std::string const text = fmt::format("The drive did not execute the command {} on {} in time.", value,
                                                 command.toString());
            log().error("{}", text);
            return ResultVoid(CrvErrorCode::TimeoutError, text);
        }
    }
}

ResultVoid IBusHardware::poll0x1F57(DeviceDescriptor const& device, OdIndex status) {
    uint64_t const start = frameworkClock().getRelativeTimeAsUsec();
    // Unlike in write0x1F51, a good read does not refill this budget: it counts errors over the
    // whole poll, and the sixth is returned even if good reads lie between.
    int budget = 5;
    while (true) {
        ResultInt const state = readNumber(device, status);
        if (processEnd::isStop(state)) return ResultVoid(state);
        if (state.hasError()) {
            if (budget == 0) {
                log().error("Error reading program status command.");
                return ResultVoid(state);
            }
            --budget;
        } else if (state.getResult() == 1 || state.getResult() == 2) {
            // 1 and 2 end the poll as failures and 0 as success. Any other value means the drive
            // is still at work, and it is asked again until the deadline.
            std::string const text = fmt::format("Program status error {}", state.getResult());
            log().error("{}", text);
            return ResultVoid(CrvErrorCode::GeneralError, text);
        } else if (state.getResult() == 0) {
            return ResultVoid();
        }
        if (elapsedMs(start) > protocol::PROGRAM_STATUS_DEADLINE_MS) {
            std::string const text = fmt::format("The drive did not finish on {} in time.", status.toString());
            log().error("{}", text);
            return ResultVoid(CrvErrorCode::TimeoutError, text);
        }
    }
}

// Sends data in portions through three objects that share one subindex: 0x1F50 takes the bytes,
// 0x1F51 the commands, 0x1F57 gives the status. Each portion is written, taken over by command and
// confirmed by status before the next one, so a portion is not overwritten before the drive has
// used it. Closing is left to the caller.
ResultVoid IBusHardware::upload1F50Data(DeviceDescriptor const& device, uint8_t subIndex,
                                        std::vector<uint8_t> const& data, CrvDataTransferCallback* callback) {
    OdIndex const domain(0x1F50, subIndex);
    OdIndex const command(0x1F51, subIndex);
    OdIndex const status(0x1F57, subIndex);
    ResultVoid result = write0x1F51(device, command, protocol::PROGRAM_CMD_BEGIN_TRANSFER, 0);
    if (result.hasError()) return result;
    result = poll0x1F57(device, status);
    if (result.hasError()) return result;
    // Empty data sends only the begin command and succeeds without a progress report; the division
    // by data.size() is then not reached.
    for (size_t sent = 0; sent < data.size();) {
        // The last portion may be shorter. Data of two and a half portions goes out in three, with
        // progress 40, 80 and 100.
        size_t const length = std::min<size_t>(PORTION_SIZE, data.size() - sent);
        std::vector<uint8_t> const portion(data.begin() + static_cast<std::ptrdiff_t>(sent),
                                           data.begin() + static_cast<std::ptrdiff_t>(sent + length));
        sent += length;
        result = writeBytes(device, portion, domain);
        if (result.hasError()) {
            log().error("Unable to write domain data to {}: {}.", domain.toString(), result.getError());
            return result;
        }
        result = write0x1F51(device, command, protocol::PROGRAM_CMD_TAKE_PORTION, 0);
        if (result.hasError()) return result;
        result = poll0x1F57(device, status);
        if (result.hasError()) return result;
        if (callback != nullptr) {
            ResultVoid const report =
                callback->callback(DataTransferInfo::Progress, static_cast<int32_t>(sent * 100 / data.size()));
            if (report.hasError()) return report;
        }
    }
    return ResultVoid();
}

ResultVoid IBusHardware::firmwareClose(DeviceDescriptor const& device) {
    ResultVoid const closed = write0x1F51(device, bootCmd, protocol::PROGRAM_CMD_CLOSE_FILE, 0);
    if (closed.hasError()) return closed;
    // The command being accepted does not yet mean that the file is closed properly, so the status
    // decides the result.
    return poll0x1F57(device, bootState);
}

ResultVoid IBusHardware::uploadFwData(DeviceDescriptor const& device, std::string const& fileName,
                                      std::vector<uint8_t> const& data, CrvDataTransferCallback* callback) {
    // The name goes out first, as plain characters without a terminating zero, so that the drive
    // knows which file the following data belongs to. If this fails, no transfer was begun and
    // there is nothing to close.
    ResultVoid const named = writeBytes(device, std::vector<uint8_t>(fileName.begin(), fileName.end()), bootData);
    if (named.hasError()) {
        log().error("Unable to write file name: {}.", named.getError());
        return named;
    }
    ResultVoid const transferred = upload1F50Data(device, 1, data, callback);
    // A device that the application released in a report is left as it left it: its file stays open.
    if (ResultVoid const held = TransferCallback::stillHeld(callback); held.hasError()) return held;
    // The file is closed after a failed transfer as well, so that it does not stay open in the
    // drive. The transfer's error is returned ahead of a closing error because it came first.
    ResultVoid const closed = firmwareClose(device);
    if (transferred.hasError()) return transferred;
    if (closed.hasError()) {
        log().error("Error closing file.");
        return closed;
    }
    return ResultVoid();
}

ResultVoid IBusHardware::strixUpload(DeviceDescriptor& device, std::vector<uint8_t> const& program,
                                     CrvDataTransferCallback* callback) {
    if (callback != nullptr) {
        ResultVoid const init = callback->callback(DataTransferInfo::Init, 0);
        if (init.hasError()) return init;
    }
    log().debug("IBusHardware({})::strixUpload({}, {} byte(s))", busHardwareId.getName(), device.id.getDeviceId(),
                program.size());
    // Both objects are set to zero before anything else. If the drive refuses either write, it
    // gets neither the upload command nor the reboot.
    ResultVoid result = writeNumber(device, 0, strixControlOd, 32);
    if (result.hasError()) return result;
    result = writeNumber(device, 0, stopMotorCmd, 16);
    if (result.hasError()) return result;
    // The pause applies before each state read, so the drive is first asked 100 ms after the
    // command.
    result = write0x1F51(device, vmmCmd, protocol::PROGRAM_CMD_PROGRAM_UPLOAD, STRIX_COMMAND_PAUSE_MS);
    if (result.hasError()) return result;
    // The data may follow only after this reboot has succeeded. The program then goes through
    // subindex 2, while uploadFwData uses subindex 1 for its files.
    result = doReboot(device, callback);
    if (result.hasError()) return result;
    result = upload1F50Data(device, 2, program, callback);
    if (result.hasError()) return result;
    log().debug("finished");
    // Reached only after every portion was confirmed; on the earlier error returns this method
    // sends no Finished. The callback's answer is ignored because there is nothing left to cancel.
    if (callback != nullptr) (void)callback->callback(DataTransferInfo::Finished, 0);
    return ResultVoid();
}

}  // namespace crv
