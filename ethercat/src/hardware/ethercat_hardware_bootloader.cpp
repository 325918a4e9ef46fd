// Bootloader communication, firmware images and Strix programs over the drives' EtherCAT mailbox: commands
// and images travel as FoE files, the program's control and status as CoE objects.

#include <new>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/process_end.hpp"
#include "ethercat/src/hardware/ethercat_hardware.hpp"
#include "ethercat/src/hardware/network_access.hpp"
#include "ethercat/src/network/network_detail.hpp"
#include "plugin-framework/framework_clock.hpp"

namespace crv {

namespace {

// Bounds how long a failing network operation is repeated: 5,000,000 microseconds are 5 s, and
// with the 10 ms pause below that allows at most about 500 repeats, fewer when the tries
// themselves take time.
constexpr uint64_t RETRY_BUDGET_USEC = 5'000'000;
constexpr uint64_t RETRY_PAUSE_USEC = 10'000;
// Far slower than the retry pause, because a Strix program needs time to stop: 200 ms gives about
// 25 status reads within the 5 s budget.
constexpr uint64_t STRIX_STATUS_POLL_USEC = 200'000;
// A bootloader command is written to the first of these files; a command that has an answer gets
// it from the second, within the same transaction.
constexpr char COMMAND_FILE[] = "in.cmd";
constexpr char ANSWER_FILE[] = "out.cmd";
constexpr char FIRMWARE_FILE[] = "updates/firmware.fw";
// Which of the two Strix names is used depends on the bootloader's major version, see
// uploadStrixProgram.
constexpr char STRIX_FILE_OLD[] = "VMMCODE.usr";
constexpr char STRIX_FILE[] = "strix/strix.usr";

bool succeeded(rt::Status const& status) { return status.code == rt::StatusCode::Success; }

}  // namespace

// The operation runs at least once, and the deadline is looked at only after a failure, so a slow
// last try may end later than 5 s. Only the last failure is logged and returned; earlier ones
// leave no trace. The failure text is a format string taken at run time and has to hold exactly
// one placeholder, for the short description.
template <typename Operation>
ResultVoid EtherCATHardware::retryFor5s(std::string const& shortDesc, std::string const& failureText,
                                        Operation&& operation) {
    rt::detail::UsecTimer const deadline(RETRY_BUDGET_USEC);
    while (true) {
        rt::Status const status = operation();
        if (succeeded(status)) return ResultVoid();
        if (deadline.expired()) {
            log().error(status.message);
            log().error(fmt::format(fmt::runtime(failureText), shortDesc));
            return castStatusToResult(status);
        }
        rt::detail::sleepUsec(RETRY_PAUSE_USEC);
    }
}

// --- counting the requests for BOOT --------------------------------------------------------------------------

ResultVoid EtherCATHardware::incBootloaderCommunicationRequests() {
    // The count and its wrap test work on the value after the addition: at 4294967295 requests one
    // more gives 0, which is taken back and refused.
    uint32_t const now = bootloaderCommunicationRequests.fetch_add(1) + 1;
    if (now == 0) {
        bootloaderCommunicationRequests.fetch_sub(1);
        return ResultVoid(CrvErrorCode::InvalidOperation, "Too many bootloader communication requests.");
    }
    // Only the step from 0 to 1 moves the network; later requests find it already asked into BOOT
    // and just count.
    if (now == 1) {
        ResultVoid switched = putNetworkIntoBootloaderMode();
        if (switched.hasError()) {
            // A failed switch gives the request back, so the next caller is the first again and
            // tries the switch anew.
            bootloaderCommunicationRequests.fetch_sub(1);
            return switched;
        }
    }
    return ResultVoid();
}

// Counterpart of incBootloaderCommunicationRequests: each successful increment needs one call
// here, or the network is never moved out of BOOT by the count. An error means only that the count
// was already 0; the outcome of the state change is not part of the answer.
ResultVoid EtherCATHardware::decBootloaderCommunicationRequests() {
    uint32_t const before = bootloaderCommunicationRequests.fetch_sub(1);
    if (before == 0) {
        // Subtracting from 0 has wrapped the counter to its maximum; adding 1 brings it back to 0.
        bootloaderCommunicationRequests.fetch_add(1);
        return ResultVoid(CrvErrorCode::InvalidOperation, "There are no bootloader communication requests.");
    }
    // The last request is gone. With two requests open, the first call goes from 2 to 1 and leaves
    // the network in BOOT for the other user.
    if (before == 1) {
        // Bit 0 marks the open bus itself, so on an open bus a count of 1 means that no slave is
        // connected and INIT is enough. A count of 3 means two connected slaves, which need the
        // firmware-mode state. With no mark at all nothing is sent.
        std::size_t const marks = connectedSlaves.count();
        if (marks == 1)
            putNetworkIntoState(EC_STATE_INIT);
        else if (marks > 1)
            putNetworkIntoFirmwareMode();
    }
    return ResultVoid();
}

// BOOT is asked for the network as a whole, not for one slave, which is why the requests of all
// devices share one counter.
ResultVoid EtherCATHardware::putNetworkIntoBootloaderMode() {
    log().trace("EtherCATHardware({})::putNetworkIntoBootloaderMode", name());
    log().debug("Trying to put the network into bootloader mode.");
    return putNetworkIntoState(EC_STATE_BOOT);
}

// The target is whatever firmwareModeState holds at the time of the call; strixUpload relies on
// this by changing the field first and then calling here.
ResultVoid EtherCATHardware::putNetworkIntoFirmwareMode() {
    log().trace("EtherCATHardware({})::putNetworkIntoFirmwareMode", name());
    log().debug("Trying to put the network into firmware mode.");
    return putNetworkIntoState(firmwareModeState);
}

// --- a device's bootloader communication ---------------------------------------------------------------------

bool EtherCATHardware::beginBootloaderCommunication(DeviceDescriptor& device) {
    log().trace("EtherCATHardware({})::beginBootloaderCommunication({})", name(), device.id.getDeviceId());
    if (checkConnectedDeviceId(device.id).hasError()) return false;
    // Tested before the request is counted: a second begin would otherwise add a request that the
    // single matching end could not give back.
    if (device.stateInfo.stateFlags & DeviceStateInfo::STATE_FLAG_BOOTLOADER_ACTIVE) {
        log().warn("Bootloader communication already started for the device {}.", device.id.getDeviceId());
        return false;
    }
    // The network has to be asked into BOOT before the base class begins its part.
    if (incBootloaderCommunicationRequests().hasError()) {
        log().error("Failed to prepare bootloader communication for device {}.", device.id.getDeviceId());
        return false;
    }
    if (IBusHardware::beginBootloaderCommunication(device)) {
        device.stateInfo.connectionState = DeviceConnectionStateInfo::ConnectedBootloader;
        return true;
    }
    // The base class did not start, so the request counted above is given back; if it was the only
    // one, the network leaves BOOT again.
    decBootloaderCommunicationRequests();
    return false;
}

bool EtherCATHardware::endBootloaderCommunication(DeviceDescriptor& device) {
    log().trace("EtherCATHardware({})::endBootloaderCommunication({})", name(), device.id.getDeviceId());
    if (checkConnectedDeviceId(device.id).hasError()) return false;
    if (!(device.stateInfo.stateFlags & DeviceStateInfo::STATE_FLAG_BOOTLOADER_ACTIVE)) {
        log().warn("Bootloader communication has not started for the device {}.", device.id.getDeviceId());
        return false;
    }
    // The request is given back only once the base class has ended its part. If that fails, the
    // device's state and the count stay as they were, and the end can be tried again.
    if (!IBusHardware::endBootloaderCommunication(device)) return false;
    device.stateInfo.connectionState = DeviceConnectionStateInfo::Connected;
    decBootloaderCommunicationRequests();
    return true;
}

// Works on the request count alone and neither tests nor sets the device's bootloader flag, so
// repeated calls add up: three successful calls add 3 to both the shared count and the slave's
// entry. The entry grows only after the count has succeeded, so that the slave never gives back
// more than it took.
ResultVoid EtherCATHardware::activateBootloader(DeviceDescriptor& device) {
    log().trace("EtherCATHardware({})::activateBootloader({})", name(), device.id.getDeviceId());
    uint16_t slave = 0;
    ResultVoid connected = checkConnectedDeviceId(device.id, &slave);
    if (connected.hasError()) return connected;
    ResultVoid counted = incBootloaderCommunicationRequests();
    if (!counted.hasError()) ++activations[slave];
    return counted;
}

// Sends nothing: the bootloader is reached through the BOOT state, so all that is left to check is
// that the device is connected.
ResultVoid EtherCATHardware::doBootloaderMagic(DeviceDescriptor const& device) {
    log().trace("EtherCATHardware({})::doBootloaderMagic({})", name(), device.id.getDeviceId());
    return checkConnectedDeviceId(device.id);
}

// Only the sampler is stopped. The slave's connected mark and its bootloader requests outlive the
// reboot.
void EtherCATHardware::onDeviceReboots(DeviceDescriptor& device) {
    log().trace("EtherCATHardware({})::onDeviceReboots({})", name(), device.id.getDeviceId());
    stopDeviceSampler(device);
}

// A slave runs its bootloader only in the BOOT state into which the master puts the network (a restart of its
// own brings it up in INIT), so a reboot whose writes failed did not meet a bootloader unknown to the device's
// record: it answers the writes' failure, and nothing is looked for.
ResultConnectionState EtherCATHardware::findRebootingDrive(DeviceDescriptor&, ResultVoid const& request) {
    return ResultConnectionState(request);
}

// --- bootloader commands -------------------------------------------------------------------------------------

namespace {

// Sends a command file until it goes through, the deadline passes, the runtime refuses it outright or the
// slave is found outside BOOT; answers the last status.
template <typename Transfer>
rt::Status sendCommandUntilDeadline(EtherCATNetworkAccess& network, uint16_t slave, uint32_t timeoutMs,
                                    Transfer&& transfer) {
    // Widened to 64 bits before the multiplication: in 32 bits a timeout above 4294967 ms, about
    // 72 minutes, would wrap to a short one. A timeout of 0 still gives one try.
    rt::detail::UsecTimer const deadline(static_cast<uint64_t>(timeoutMs) * 1000);
    while (true) {
        rt::Status status = transfer();
        if (succeeded(status)) return status;
        // These two refusals concern the request itself, so repeating the same one until the
        // deadline would gain nothing.
        if (status.code == rt::StatusCode::InvalidOperation || status.code == rt::StatusCode::InvalidArguments)
            return status;
        if (deadline.expired()) return status;
        ec_state state = EC_STATE_NONE;
        rt::Status const read = network.readDeviceState(state, slave);
        // Only a state that was really read ends the loop; a failed read proves nothing and the
        // command is tried again. The caller gets the status of the transfer, not that of the
        // state read.
        if (succeeded(read) && state != EC_STATE_BOOT) return status;
        rt::detail::sleepUsec(RETRY_PAUSE_USEC);
    }
}

}  // namespace

ResultBootloaderCommandBlock EtherCATHardware::sendBootloaderCmd(DeviceDescriptor const& device,
                                                                 BootloaderCommandBlock const& command,
                                                                 uint32_t timeoutMs) {
    log().trace("EtherCATHardware({})::sendBootloaderCmd({}, {:04X})", name(), device.id.getDeviceId(),
                command.getCommand());
    uint16_t slave = 0;
    ResultVoid connected = checkConnectedDeviceId(device.id, &slave);
    if (connected.hasError()) return ResultBootloaderCommandBlock(connected);
    try {
        std::vector<uint8_t> buffer;
        rt::Status const status = sendCommandUntilDeadline(*network, slave, timeoutMs, [&] {
            // The buffer is both command and answer: the transaction replaces the one with the
            // other. It is filled afresh for each try so that a repeat never sends what a failed
            // try left in it.
            buffer = command.getContent();
            return network->transactFile(buffer, slave, COMMAND_FILE, ANSWER_FILE);
        });
        if (!succeeded(status)) return ResultBootloaderCommandBlock(castStatusToResult(status));
        return ResultBootloaderCommandBlock(BootloaderCommandBlock(buffer));
    } catch (std::bad_alloc const& error) {
        // Building the command or holding the answer may run out of memory; the caller gets a
        // result instead of an exception.
        return ResultBootloaderCommandBlock(CrvErrorCode::OutOfMemory, error.what());
    }
}

// The last parameter is not used: success means that the command file went through, and says
// nothing about whether the drive has finished executing it.
ResultVoid EtherCATHardware::sendBootloaderCmdWithoutResponse(DeviceDescriptor const& device,
                                                              BootloaderCommandBlock const& command, uint32_t timeoutMs,
                                                              bool) {
    log().trace("EtherCATHardware({})::sendBootloaderCmdWithoutResponse({}, {:04X})", name(), device.id.getDeviceId(),
                command.getCommand());
    uint16_t slave = 0;
    ResultVoid connected = checkConnectedDeviceId(device.id, &slave);
    if (connected.hasError()) return connected;
    try {
        // Built once for all tries, since a plain upload does not change it, unlike the shared
        // buffer in sendBootloaderCmd.
        std::vector<uint8_t> const content = command.getContent();
        return castStatusToResult(sendCommandUntilDeadline(
            *network, slave, timeoutMs, [&] { return network->uploadFile(slave, COMMAND_FILE, content); }));
    } catch (std::bad_alloc const& error) {
        return ResultVoid(CrvErrorCode::OutOfMemory, error.what());
    }
}

// --- firmware images -----------------------------------------------------------------------------------------

ResultVoid EtherCATHardware::uploadFWData(std::string const& shortDesc, uint16_t slave,
                                          std::vector<uint8_t> const& data, CrvDataTransferCallback* callback) {
    log().debug("Trying to upload firwmare data on device {}.", shortDesc);
    if (callback) {
        // The last point at which the callback can stop the upload; nothing of the image has been
        // sent yet.
        ResultVoid answer = callback->callback(DataTransferInfo::Progress, 0);
        if (answer.hasError()) return handleOperationAborted("uploadFWData(progress)", answer);
    }
    // Each repeat sends the whole image from its beginning. No progress is reported between the
    // tries.
    ResultVoid result = retryFor5s(shortDesc, "Failed to upload firmware data on device {}.",
                                   [&] { return network->uploadFile(slave, FIRMWARE_FILE, data); });
    if (result.hasError()) return result;
    log().info("Uploading firmware data on device {} completed successfully.", shortDesc);
    // The answer is ignored because the image is already on the drive. The callback may run
    // arbitrary application code, so the caller checks afterwards whether the device is still
    // held.
    if (callback) callback->callback(DataTransferInfo::Finished, 0);
    return ResultVoid();
}

// The entry point; uploadFWData, whose name differs only in case, does just the transfer with its
// retries. The order here is the Init report, the network in PRE_OP, the transfer, the sampler's
// stop and the reboot. An error on the way returns at once, so the drive is rebooted only after a
// complete transfer.
ResultVoid EtherCATHardware::uploadFwData(DeviceDescriptor const& device, std::string const&,
                                          std::vector<uint8_t> const& data, CrvDataTransferCallback* callback) {
    log().trace("EtherCATHardware({})::uploadFwData({}, {} byte(s))", name(), device.id.getDeviceId(), data.size());
    if (data.empty()) {
        constexpr char message[] = "No firmware data submitted.";
        log().error(message);
        return ResultVoid(CrvErrorCode::InvalidArguments, message);
    }
    uint16_t slave = 0;
    ResultVoid connected = checkConnectedDeviceId(device.id, &slave);
    if (connected.hasError()) return connected;
    std::string const shortDesc = castDeviceDescriptorToShortDeviceDesc(device);
    log().info("Starting firmware upload on device {}.", shortDesc);
    if (callback) {
        ResultVoid answer = callback->callback(DataTransferInfo::Init, 0);
        if (answer.hasError()) return handleOperationAborted("uploadFwData", answer);
    }
    // Moves the network only; firmwareModeState keeps its value, so a later
    // putNetworkIntoFirmwareMode still goes to the configured state.
    if (firmwareModeState != EC_STATE_PRE_OP) {
        ResultVoid switched = putNetworkIntoState(EC_STATE_PRE_OP);
        if (switched.hasError()) return switched;
    }
    // The drive's reboot follows the firmware's Finished report.
    TransferCallback::goesOnAfterFinished(callback);
    ResultVoid written = uploadFWData(shortDesc, slave, data, callback);
    if (written.hasError()) return written;
    // Its Finished report ran the application's code, which may have released the device: then nothing more
    // is done for it, not even a stop of the sampler that the application may have started meanwhile.
    if (ResultVoid held = TransferCallback::stillHeld(callback); held.hasError()) return held;
    // The reboot works on a copy of the descriptor, under which the device's sampler is not found: the
    // device's own run is stopped first, as every reboot of the device stops it, and so is a run that the
    // stop's notification starts again. The stop may lend the host's lock to a notification that disconnects
    // or removes the device: then the drive is not rebooted for it.
    uint32_t const releases = device.releases;
    stopSamplersUntilNone(device);
    if (device.releases != releases) return ResultVoid(CrvErrorCode::InvalidOperation, cszDeviceReleased);
    DeviceDescriptor copy(device);
    return doReboot(copy, callback);
}

// --- Strix programs ------------------------------------------------------------------------------------------

ResultVoid EtherCATHardware::stopRunningMotor(std::string const& shortDesc, uint16_t slave) {
    // Writes a 16-bit 0 to the stop command's object.
    log().debug("Trying to stop running motor on device {}.", shortDesc);
    return retryFor5s(shortDesc, "Failed to stop motor on device {}.", [&] {
        return network->writeNumber(slave, stopMotorCmd.getIndex(), stopMotorCmd.getSubIndex(), 0, 16);
    });
}

ResultVoid EtherCATHardware::deleteStrixProgram(std::string const& shortDesc, uint16_t slave) {
    // Writes the delete command as a single byte. strixUpload calls this only after the program
    // and the motor have been stopped.
    log().debug("Trying to delete current Strix program on device {}.", shortDesc);
    return retryFor5s(shortDesc, "Failed to delete current Strix program on device {}.", [&] {
        return network->writeNumber(slave, vmmCmd.getIndex(), vmmCmd.getSubIndex(), 16, 8);
    });
}

// Works in two phases, each with its own time budget: first the status is read until a read
// succeeds, then, if a program runs, it is told to stop and the status is polled until it reads 0.
// Having no running program is success, and nothing is written then.
ResultVoid EtherCATHardware::checkAndStopStrixProgram(std::string const& shortDesc, uint16_t slave) {
    log().debug("Check for active Strix program on device {}.", shortDesc);
    {
        rt::detail::UsecTimer const deadline(RETRY_BUDGET_USEC);
        while (true) {
            uint64_t value = 0;
            rt::Status const status =
                network->readNumber(value, slave, strixStatusOd.getIndex(), strixStatusOd.getSubIndex());
            if (succeeded(status)) {
                // Only the value 1 counts as running; with any other status there is nothing to
                // stop.
                if (value != 1) return ResultVoid();
                break;
            }
            if (deadline.expired()) {
                log().error(status.message);
                log().error("Failed to determine Strix program status on device {}.", shortDesc);
                return castStatusToResult(rt::Status(status.code, status.message));
            }
            ec_state state = EC_STATE_NONE;
            // Object access needs the slave's mailbox, which is not available in INIT, for
            // example. The network is therefore asked into PRE_OP before the next read. The
            // outcome of that request is ignored, since the next read shows whether it helped.
            if (succeeded(network->readDeviceState(state, slave)) && state != EC_STATE_PRE_OP)
                putNetworkIntoState(EC_STATE_PRE_OP);
            rt::detail::sleepUsec(RETRY_PAUSE_USEC);
        }
    }
    log().debug("Trying to stop active Strix program on device {}.", shortDesc);
    // Success here means only that the drive accepted the control value; the loop below waits for
    // the program to really stop.
    ResultVoid stopped = retryFor5s(shortDesc, "Failed to to stop active Strix program on device {}.", [&] {
        return network->writeNumber(slave, strixControlOd.getIndex(), strixControlOd.getSubIndex(), 0, 32);
    });
    if (stopped.hasError()) return stopped;
    rt::detail::UsecTimer const deadline(RETRY_BUDGET_USEC);
    while (true) {
        // Sleeps before the first read, so the drive has at least 200 ms to act on the stop.
        rt::detail::sleepUsec(STRIX_STATUS_POLL_USEC);
        uint64_t value = 1;
        rt::Status const status =
            network->readNumber(value, slave, strixStatusOd.getIndex(), strixStatusOd.getSubIndex());
        // Stricter than the first check: only a 0 ends the wait, so any other value, like a failed
        // read, leads to another poll.
        if (succeeded(status) && value == 0) {
            log().debug("The active Strix program on device {} has been stopped.", shortDesc);
            return ResultVoid();
        }
        if (deadline.expired()) {
            // While the process is ending, waits are refused, so an expired deadline does not show
            // that the program kept running; the answer is then the stop, not a timeout.
            if (rt::detail::endRefusesWaits()) return processEnd::stopped();
            log().error("The active Strix program on device {} did not stop within the allotted time interval.",
                        shortDesc);
            return ResultVoid(CrvErrorCode::TimeoutError, "Failed to to stop active Strix program on device.");
        }
    }
}

ResultVoid EtherCATHardware::uploadStrixProgram(std::string const& shortDesc, uint32_t majorVersion, uint16_t slave,
                                                std::vector<uint8_t> const& program,
                                                CrvDataTransferCallback* callback) {
    log().debug("Trying to upload Strix program on device {}.", shortDesc);
    if (callback) {
        ResultVoid answer = callback->callback(DataTransferInfo::Progress, 0);
        if (answer.hasError()) return handleOperationAborted("strixUpload(progress)", answer);
    }
    // Major versions up to 4 use the old name. A bootloader version of 0x00040002 has major
    // version 4 and gets the old file, 0x00050000 gets the new one; an unknown version arrives as
    // 0 and so counts as old.
    char const* const file = majorVersion < 5 ? STRIX_FILE_OLD : STRIX_FILE;
    ResultVoid result = retryFor5s(shortDesc, "Failed to upload Strix program on device {}.",
                                   [&] { return network->uploadFile(slave, file, program); });
    if (result.hasError()) return result;
    log().info("Uploading Strix program on device {} completed successfully.", shortDesc);
    if (callback) callback->callback(DataTransferInfo::Finished, 0);
    return ResultVoid();
}

ResultVoid EtherCATHardware::refuseWithoutFirmware(DeviceDescriptor const& device, FirmwareCall call) const {
    // Object access is let through because the network itself refuses it for a slave in BOOT;
    // every other kind of call is left to the base class's rule.
    if (call == FirmwareCall::ObjectAccess) return ResultVoid();
    return IBusHardware::refuseWithoutFirmware(device, call);
}

// Replaces the drive's Strix program: stop the running one, stop the motor, delete the old
// program, reboot older drives, upload, and reboot again if the new program's version calls for
// it. Each step needs the one before it, so the first error ends the upload. The network is held
// in PRE_OP meanwhile and moved back by the Restore object.
ResultVoid EtherCATHardware::strixUpload(DeviceDescriptor& device, std::vector<uint8_t> const& program,
                                         CrvDataTransferCallback* callback) {
    log().trace("EtherCATHardware({})::strixUpload({}, {} byte(s))", name(), device.id.getDeviceId(), program.size());
    std::string const shortDesc = castDeviceDescriptorToShortDeviceDesc(device);
    if (program.empty()) {
        log().error("No data for the Strix program to be uploaded to device {} has been provided.", shortDesc);
        // The callback is handed over along with the error, as no Init report has reached it at
        // this point.
        return TransferCallback::refusedBeforeSending(
            callback,
            ResultVoid(CrvErrorCode::InvalidArguments, "No data for the Strix program to be uploaded has been provided."));
    }
    uint16_t slave = 0;
    ResultVoid connected = checkConnectedDeviceId(device.id, &slave);
    if (connected.hasError()) return connected;
    log().info("Starting Strix program upload on device {}.", shortDesc);
    if (callback) {
        ResultVoid answer = callback->callback(DataTransferInfo::Init, 0);
        if (answer.hasError()) return handleOperationAborted("strixUpload", answer);
    }

    ec_state const saved = firmwareModeState;
    if (saved != EC_STATE_PRE_OP) {
        // Set before the switch because putNetworkIntoFirmwareMode reads its target from this
        // field. It also keeps any other return to firmware mode during the upload at PRE_OP.
        firmwareModeState = EC_STATE_PRE_OP;
        // Position 0 stands for the whole network. It is moved only if it was last known in the
        // configured state; a network in another state, such as BOOT, is left alone.
        if (network->getLastKnownDeviceState(0) == saved) putNetworkIntoFirmwareMode();
    }
    // The firmware-mode state and the network's state come back on every way out.
    struct Restore {
        EtherCATHardware& hardware;
        ec_state saved;
        // Also runs while the end of the process unwinds a stopped step: nothing may leave it. Once the end
        // has begun the network is asked nothing more, its state included.
        ~Restore() {
            // Comes first: the field is restored even when the network is no longer asked, and the
            // switch below takes its target from it.
            hardware.firmwareModeState = saved;
            if (rt::detail::endRefusesWaits()) return;
            try {
                // The network goes back only if it is still in PRE_OP, so a state set by someone
                // else in the meantime is not overridden. If PRE_OP was the configured state,
                // there is nothing to undo.
                if (saved != EC_STATE_PRE_OP && hardware.network->getLastKnownDeviceState(0) == EC_STATE_PRE_OP)
                    (void)hardware.putNetworkIntoFirmwareMode();
            } catch (...) {
            }
        }
    } restore{*this, saved};

    ResultVoid step = checkAndStopStrixProgram(shortDesc, slave);
    if (step.hasError()) return step;
    step = stopRunningMotor(shortDesc, slave);
    if (step.hasError()) return step;
    step = deleteStrixProgram(shortDesc, slave);
    if (step.hasError()) return step;

    // The upper 16 bits hold the major version; without a known bootloader version it is 0, which
    // selects both the reboot below and the old file name.
    uint32_t const majorVersion = device.stateInfo.bootloaderVersion ? (*device.stateInfo.bootloaderVersion >> 16) : 0;
    // The same boundary as in uploadStrixProgram: drives that take the old file are rebooted
    // between the deletion and the upload.
    if (majorVersion <= 4) {
        step = doReboot(device, callback);
        if (step.hasError()) return step;
    }
    // The program's version is read after its Finished report, and the drive may be rebooted for it.
    TransferCallback::goesOnAfterFinished(callback);
    step = uploadStrixProgram(shortDesc, majorVersion, slave, program, callback);
    if (step.hasError()) return step;
    // Its Finished report ran the application's code, which may have released the device.
    step = TransferCallback::stillHeld(callback);
    if (step.hasError()) return step;

    // A version that cannot be read is taken as 0; a read that the end of the process stopped is the upload's
    // answer.
    ResultInt version = readNumber(device, strixVersionOd);
    if (processEnd::isStop(version)) return ResultVoid(version);
    int64_t const programVersion = version.hasError() ? 0 : version.getResult();
    // A version of 0x2FF ends without a reboot, 0x300 brings one. An unreadable version counts as
    // 0, so the upload then succeeds without a reboot.
    if (programVersion >= 0x300) {
        step = doReboot(device, callback);
        if (step.hasError()) return step;
    } else {
        log().debug("No additional reboot required.");
    }
    return ResultVoid();
}

}  // namespace crv
