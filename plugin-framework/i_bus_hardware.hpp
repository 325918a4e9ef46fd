#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/bus_hardware_id.hpp"
#include "common/bus_hardware_options.hpp"
#include "common/callbacks.hpp"
#include "common/device_descriptor.hpp"
#include "common/device_id.hpp"
#include "common/od_index.hpp"
#include "common/result.hpp"
#include "common/root_accessor_lock.hpp"
#include "common/sampler_types.hpp"
#include "plugin-framework/bootloader_command_block.hpp"
#include "plugin-framework/firmware_parser.hpp"

namespace spdlog {
class logger;
}

namespace crv {

class OdSamplerInterface;

// Object access and uploads addressed by a device's descriptor: what every bus offers to the accessor.
class IOdHwAccessor {
public:
    virtual ResultInt readNumber(DeviceDescriptor const& device, OdIndex odIndex) = 0;
    virtual ResultString readString(DeviceDescriptor const& device, OdIndex odIndex) = 0;
    virtual ResultArrayByte readBytes(DeviceDescriptor const& device, OdIndex odIndex) = 0;
    virtual ResultVoid writeNumber(DeviceDescriptor const& device, int64_t value, OdIndex odIndex,
                                   uint32_t bitLength) = 0;
    virtual ResultVoid writeBytes(DeviceDescriptor const& device, std::vector<uint8_t> const& data,
                                  OdIndex odIndex) = 0;
    virtual ResultArrayInt readNumberArray(DeviceDescriptor const& device, uint16_t index) = 0;
    virtual ResultVoid firmwareUpload(DeviceDescriptor& device, std::vector<uint8_t> const& firmware,
                                      CrvDataTransferCallback* callback) = 0;
    virtual ResultVoid bootloaderUpload(DeviceDescriptor& device, std::vector<uint8_t> const& bootloader,
                                        CrvDataTransferCallback* callback) = 0;
    virtual ResultVoid bootloaderFirmwareUpload(DeviceDescriptor& device, std::vector<uint8_t> const& bootloader,
                                                std::vector<uint8_t> const& firmware,
                                                CrvDataTransferCallback* callback) = 0;
    virtual ResultVoid strixUpload(DeviceDescriptor& device, std::vector<uint8_t> const& program,
                                   CrvDataTransferCallback* callback) = 0;

protected:
    ~IOdHwAccessor() = default;
};

// The base of every bus a plug-in drives. One object stands for one opened bus hardware and serves every
// device on it; a device is its DeviceDescriptor, which lives in the accessor's device table and is
// passed in by reference. The base holds what all buses share: connecting and the firmware/bootloader
// detection, the scan frame, identity, reboot, bootloader commands and the uploads. A derived bus
// supplies the transport (the pure operations) and adapts the common logic through the hooks.
//
// The base takes no lock: the host serialises every call under its core lock, and the sampler threads
// take the same lock before they touch the bus. Long waits go through the framework clock.
//
// Calls that run the application's code, and what each decides again after it. The application's code runs
// inside a call through three doors: a notification that a sampler's stop delivers (the stop lends the
// host's core lock to it), an upload's data-transfer callback, and a scan's callback (both on the caller's
// thread with the host's core lock held). That code may call back into the accessor and disconnect, remove or
// reboot the device, close its bus, remove the device and add it again, or configure and start the device's
// sampler again. So:
//   - A device on its way out (a Departure under way: its disconnection, removal, reboot, bootloader
//     activation, an upload's change of mode) or on a bus that is closing takes no new sampler run:
//     configure and start answer cszDeviceNotConnected, as for a disconnected device, and getSampler makes
//     no new sampler for it.
//   - disconnectDevice (waits in the sampler's stop): after the stop, a device that a notification
//     disconnected meanwhile is left as it is (success, the outcome asked for holds); else it stops whatever
//     sampler still runs on the device until none does (stopSamplersUntilNone) before it closes the connection.
//   - IHardwareAccessor::removeDevice: a Departure for its length; after its disconnection it stops any
//     sampler again and looks the device's slot up again (a notification may have removed the device).
//   - IHardwareAccessor::closeBusHardware: the bus is marked closing (beginClose) before it closes.
//   - doReboot, activateBootloader, updateConnectionState (connections and uploads; they wait in the
//     sampler's stop): after the stop, a device that the application disconnected or removed meanwhile
//     (Departure::stillHeld) gets nothing more: no reconnect, nothing opened for it; the call answers
//     cszDeviceReleased and the device stays disconnected. doReboot takes its reference before its Reboot
//     report, so that a release inside that report counts too.
//   - A bus whose reboot works on a copy of the descriptor (the EtherCAT firmware image) stops the device's
//     sampler itself before that reboot (until none runs), and reboots nothing for a device released during
//     that stop.
//   - The uploads (firmwareUpload, bootloaderUpload, bootloaderFirmwareUpload, strixUpload, whatever the bus
//     does for them): IHardwareAccessor hands the bus a TransferCallback in place of the application's
//     callback. It takes its reference when the upload begins (the device's releases, the bus's closing
//     mark) and decides again after each report (Init, Progress, Reboot, Finished) returns: once the
//     application disconnected or removed the device or closed its bus, that report and every later one
//     answer cszDeviceReleased (InvalidOperation) without calling the application again. The upload stops
//     there and touches the device no more: no request, no reboot, no reconnect, no clean-up (a step that
//     would go on after Finished or clean up after a failure asks TransferCallback::stillHeld first), and
//     the accessor answers cszDeviceReleased. The device stays as the application left it. A reboot of the
//     device in a report releases nothing: the upload goes on with the device as the reboot left it. An
//     upload that failed otherwise, once it had reached the drive, ends with settleAfterFailedUpload, so that
//     its state, reads and connect agree; one refused before it sent anything (its own checks of what it was
//     given, TransferCallback::refusedBeforeSending, or the application's refusal of its first report, Init)
//     sends nothing more. The TransferCallback marks the device's upload under way for its life (but for the
//     delivery of the upload's last Finished report): another upload of the device, which only code the
//     upload runs can start meanwhile, is refused before anything is sent or reported (cszUploadUnderWay, or
//     cszDeviceInBootloader while the upload holds the bootloader, see below), and the upload goes on.
//   - IHardwareAccessor::scanDevices: the bus is handed a ScanCallback in place of the application's: once
//     the application closed the bus, every report answers cszBusClosed without calling the application
//     again; the scan stops there (OperationAborted, keeping what it found) and sends nothing more.
//   - A report whose application code throws is that report's refusal, at either door: the callback keeps
//     the exception and answers that report as refused; every later report of the call goes on without
//     calling the application again, as it would after a refusal of that one report (a bus that does not
//     look at a report's answer still reboots the drive out of its bootloader in the Reboot report after
//     it). So the upload or scan does what that refusal gets (the reboot out of the bootloader, the settle,
//     the scan's restoring of its bus), and the accessor throws the exception on once the call has come
//     back (passOnRaised), over whatever it answered.
//   - A device in bootloader communication belongs to the work that marked it (the mark is set by a
//     BootloaderCommunicationScope of an upload, a connection check, an activation). The application's
//     object access through IHardwareAccessor (readNumber, readString, readBytes, writeNumber, writeBytes,
//     readNumberArray), which with the core lock held only a report of that work can make, answers
//     cszDeviceInBootloader (InvalidOperation) without touching the bus, and so does an upload of the device
//     of any kind (firmware, bootloader, both, Strix program), with no report; checkConnectionState answers the
//     state of the device's record without an exchange: so a call from a report leaves the work's link and
//     the drive as they were, on every bus. The work's own exchanges call the bus directly. Other devices of
//     the bus are not marked and answer as ever; a bus keeps a device's bootloader link to that device.
//   - A device connected to its bootloader (ConnectedBootloader, whatever work is under way) has a link that
//     carries bootloader command blocks only. The application's calls that need the drive's firmware (its
//     object access through IHardwareAccessor, and a Strix program upload) answer refuseWithoutFirmware at
//     once, before the bus is called, so that nothing of them reaches the bootloader; a device in bootloader
//     communication answers cszDeviceInBootloader as above. What the bootloader serves goes on as ever: the
//     firmware and bootloader uploads, reboot, connection check, disconnection, the bootloader commands and
//     the identity read at the connect. Nothing of the library's own reaches such a link either: the
//     connection check asks the bootloader in every attempt there (carriesObjectAccess). A drive that runs
//     its firmware again is found on its firmware's link: the check answers Connected and leaves the record
//     as it is; the upload or the connect that checks (updateConnectionState) and a reboot
//     (followCheckedState) move the record there.
//   - OdSamplerImplementation::start and configure: a run that a notification started while they joined an
//     ended run (delivering its reports) makes them answer that the sampler is active; a thread is never
//     started over a running one.
//   - A sampler holds its device's descriptor (shared with the accessor's record), so that a case missed
//     still reads nothing freed.
//
// The sampler's own stop and getState deliver, on the calling thread, the last reports of the run they end
// (or find ended), and a report may configure and start the sampler again there. The later request stands:
// stop answers success for the run it stopped and getState that run's final state, the new run goes on
// with its own notification (the next getState sees it, a later stop ends it), and no thread or reference
// is left over. The application's logging callback is no door: every record reaches it on its own delivery
// thread, never inside a call, and no call waits for it (a stop that joins a harvester with the core lock
// held among them), so nothing decides again after a log statement.
class IBusHardware : public IOdHwAccessor {
public:
    class BootloaderCommunicationScope;
    class Departure;
    class TransferCallback;
    class ScanCallback;
    class OdSamplerImplementation;  // a device's sampler, defined with the samplers

    IBusHardware();
    virtual ~IBusHardware();
    IBusHardware(IBusHardware const&) = delete;
    IBusHardware& operator=(IBusHardware const&) = delete;

    // --- object access and uploads (IOdHwAccessor) ---
    ResultArrayInt readNumberArray(DeviceDescriptor const& device, uint16_t index) override;
    ResultVoid firmwareUpload(DeviceDescriptor& device, std::vector<uint8_t> const& firmware,
                              CrvDataTransferCallback* callback) override;
    ResultVoid bootloaderUpload(DeviceDescriptor& device, std::vector<uint8_t> const& bootloader,
                                CrvDataTransferCallback* callback) override;
    ResultVoid bootloaderFirmwareUpload(DeviceDescriptor& device, std::vector<uint8_t> const& bootloader,
                                        std::vector<uint8_t> const& firmware, CrvDataTransferCallback* callback) override;
    ResultVoid strixUpload(DeviceDescriptor& device, std::vector<uint8_t> const& program,
                           CrvDataTransferCallback* callback) override;

    // --- the device's sampler (the samplers' own source files) ---
    // The device's sampler, made on first use (not for a device on its way out), shared with the caller: a
    // caller that holds it over a call keeps it alive when the call's notifications take it away
    // (stopDeviceSampler). The sampler shares the device's descriptor: it lives as long as the sampler does.
    virtual ResultVoid getSampler(std::shared_ptr<OdSamplerInterface>& samplerInterface,
                                  std::shared_ptr<DeviceDescriptor const> const& device,
                                  RootAccessorLock* rootAccessorLock);
    // The same, without a share: valid while the bus keeps the sampler.
    ResultVoid getSamplerInterface(OdSamplerInterface*& samplerInterface,
                                   std::shared_ptr<DeviceDescriptor const> const& device,
                                   RootAccessorLock* rootAccessorLock);
    // Whether the bus keeps a sampler for the device.
    bool hasSampler(DeviceDescriptor const& device) const;
    // Stops whatever sampler runs on the device until none does (each stop may lend the host's lock to a
    // notification; bounded).
    void stopSamplersUntilNone(DeviceDescriptor const& device);
    // Whether the device takes no new sampler run: it is on its way out, or its bus is closing.
    bool isDeparting(DeviceDescriptor const& device) const;
    // The accessor marks the bus before it closes it: from then on its devices take no new sampler run.
    void beginClose() { closing = true; }
    bool isClosing() const { return closing; }

    // A Progress report of a bus search, here or in a bus's adapter (none without a callback). A refusal,
    // whatever its code, answers OperationAborted (500) with the application's text and extended code:
    // the scan takes it as the application's stop and keeps the devices found so far.
    static ResultVoid reportScanProgress(CrvScanBusCallback* callback, std::vector<DeviceId> const& found,
                                         int32_t percent);

    // The application's calls that need the drive's firmware.
    enum class FirmwareCall { ObjectAccess, StrixUpload };
    // What such a call answers for a device connected to its bootloader (ConnectedBootloader), without
    // calling the bus: by default InvalidOperation cszDeviceConnectedToBootloader. Success for a device in
    // any other state. A bus whose own answer to that case is known replaces it.
    virtual ResultVoid refuseWithoutFirmware(DeviceDescriptor const& device, FirmwareCall call) const;

    // --- the bus ---
    virtual BusHardwareId getBusHardwareId() const = 0;
    virtual ResultVoid openBus(BusHardwareOptions const& options) = 0;
    virtual ResultVoid closeBus() = 0;
    virtual ResultVoid setBusState(std::string const& state);

    // --- devices ---
    virtual ResultVoid connectDevice(DeviceDescriptor& device);
    virtual ResultVoid disconnectDevice(DeviceDescriptor& device);
    virtual ResultVoid rebootDevice(DeviceDescriptor& device);
    virtual ResultString getDeviceState(DeviceDescriptor& device) = 0;
    virtual ResultVoid setDeviceState(DeviceDescriptor& device, std::string const& state) = 0;
    // The state the device answers in now; the descriptor is not changed.
    virtual ResultConnectionState checkConnectionState(DeviceDescriptor const& device);
    // Scans the bus; known are the devices already added on it.
    virtual ResultDeviceIds scanDevices(std::vector<DeviceId> const& known, CrvScanBusCallback* callback);
    // Extends the device's response time-out by that many milliseconds (0: back to normal).
    virtual void setAdditionalTimeout(DeviceDescriptor const& device, uint32_t milliseconds) = 0;

    // --- the bootloader ---
    virtual ResultVoid activateBootloader(DeviceDescriptor& device);
    virtual ResultVoid sendBootloaderCmdWithoutResponse(DeviceDescriptor const& device,
                                                        BootloaderCommandBlock const& command, uint32_t timeoutMs,
                                                        bool waitForExecution);
    virtual ResultBootloaderCommandBlock sendBootloaderCmd(DeviceDescriptor const& device,
                                                           BootloaderCommandBlock const& command, uint32_t timeoutMs);

    // --- what a derived bus supplies, and the hooks it may replace ---
    virtual ResultVoid openDeviceConnection(DeviceDescriptor& device) = 0;
    virtual void closeDeviceConnection(DeviceDescriptor& device) = 0;
    virtual ResultVoid onBeforeDeviceConnection(DeviceDescriptor& device);
    virtual void onAfterDeviceDisconnection(DeviceDescriptor& device);
    virtual ResultVoid onDeviceConnect(DeviceDescriptor& device);
    virtual ResultVoid onDeviceDisconnect(DeviceDescriptor& device);
    virtual void onDeviceReboots(DeviceDescriptor& device);
    virtual ResultVoid connectDeviceInternal(DeviceDescriptor& device);
    virtual void disconnectDeviceInternal(DeviceDescriptor& device);
    // The bus-specific search: builds a candidate per address and calls testDeviceConnection for it.
    virtual ResultVoid scanDevicesInternal(std::vector<DeviceId> const& known, std::vector<DeviceId>& found,
                                           CrvScanBusCallback* callback) = 0;
    virtual ResultVoid testDeviceConnection(std::vector<DeviceId> const& known, std::vector<DeviceId>& found,
                                            CrvScanBusCallback* callback, DeviceDescriptor& candidate);
    virtual void updateDeviceDescriptorId(DeviceDescriptor& device);
    virtual void prepareForScanBus() = 0;
    virtual void finishScanBus() = 0;
    virtual ResultVoid updateConnectionState(DeviceDescriptor& device);
    virtual ResultConnectionState doCheckConnectionState(DeviceDescriptor const& device, uint32_t waitSeconds);
    virtual ResultVoid doBootloaderMagic(DeviceDescriptor const& device);
    virtual bool bootloaderWithObject() const;
    // Whether the device's link carries bootloader commands (a network drive's Modbus TCP link does not):
    // the connection check asks the bootloader only on one that does.
    virtual bool carriesBootloaderCommands(DeviceDescriptor const& device) const;
    // Whether the device's link carries object access (a network drive's UDP bootloader link carries
    // bootloader commands only): the connection check reads the device type only on one that does, and asks
    // the bootloader instead in every attempt on one that does not.
    virtual bool carriesObjectAccess(DeviceDescriptor const& device) const;
    // After a reboot's check found the device in the state `found`: a device recorded in its bootloader
    // whose firmware answered (the drive left its bootloader on its own, was power cycled or rebooted by
    // another program) is recorded as Connected, on the link its firmware answers on, so that the reboot
    // goes out from the firmware. Any other finding leaves the record as it is. The application's check
    // never moves the record.
    virtual void followCheckedState(DeviceDescriptor& device, DeviceConnectionStateInfo found);
    virtual uint32_t bootloaderWaitInSeconds() const;
    virtual ResultVoid validatebtFwData(DeviceDescriptor& device, FirmwareParser& bootloader, FirmwareParser& firmware,
                                        bool checkBootloader, bool checkFirmware);
    virtual ResultVoid btFwUpload(DeviceDescriptor& device, std::vector<uint8_t> const& bootloader,
                                  std::vector<uint8_t> const& firmware, CrvDataTransferCallback* callback,
                                  bool uploadBootloader, bool uploadFirmware);
    virtual ResultVoid getDeviceInfo(DeviceDescriptor& device);
    virtual ResultVoid getDeviceInfoInBootloaderMode(DeviceDescriptor& device);
    virtual ResultVoid getDeviceInfoInFirmwareMode(DeviceDescriptor& device);
    virtual ResultVoid uploadFwData(DeviceDescriptor const& device, std::string const& fileName,
                                    std::vector<uint8_t> const& data, CrvDataTransferCallback* callback);
    virtual ResultVoid uploadFwDataV4(DeviceDescriptor& device, FirmwareParser& image, CrvDataTransferCallback* callback,
                                      bool isBootloader);
    virtual ResultVoid uploadSoftwareInBootloaderMode(DeviceDescriptor& device, FirmwareParser& image,
                                                      CrvDataTransferCallback* callback, bool isBootloader);
    virtual ResultVoid doReboot(DeviceDescriptor& device, CrvDataTransferCallback* callback);
    // The steps of doReboot that a bus may replace.
    // requestReboot: the writes that make a drive in firmware mode reboot; a failure that ends the reboot is
    // returned. `taken` comes back false when the drive did not take the reboot word in a way that leaves
    // open that it runs its bootloader (a write refused or not sent; not the reboot word's time-out, which a
    // drive that restarts may leave unanswered): the reboot then looks where the drive is.
    virtual ResultVoid requestReboot(DeviceDescriptor& device, bool& taken);
    // Where a drive is that did not take the reboot word (`request`: what requestReboot answered). A drive
    // that restarted into its bootloader behind a record that says Connected answers ConnectedBootloader,
    // with the device's link ready for the bootloader's commands; any other answer leaves the reboot as
    // requestReboot left it. Default: the connection check without waiting.
    virtual ResultConnectionState findRebootingDrive(DeviceDescriptor& device, ResultVoid const& request);
    // The wait for the drive and its connection after the disconnect (default: onReboot, then attempts to
    // connect and a check of the boot command). With leftBootloader (the reboot rebooted the drive from its
    // bootloader, where the record had it or where the reboot found it) a drive that comes back in its
    // bootloader did not restart.
    virtual ResultVoid reconnectAfterReboot(DeviceDescriptor& device, bool leftBootloader);
    virtual ResultVoid onReboot(uint32_t rebootTimeMs);
    virtual BootloaderCommandBlock::ProtocolVersion getBootloaderProtocolVersion(DeviceDescriptor const& device);
    virtual void stopDeviceSampler(DeviceDescriptor const& device);
    virtual ResultVoid readSampledValues(std::vector<SampledValue>& values, uint16_t count, uint16_t& read,
                                         DeviceDescriptor const& device, SamplerConfiguration const& configuration);
    virtual bool beginBootloaderCommunication(DeviceDescriptor& device);
    virtual bool endBootloaderCommunication(DeviceDescriptor& device);

    // --- common steps ---
    ResultVoid doRebootFinish(DeviceDescriptor& device, CrvDataTransferCallback* callback);
    // The answer of a reboot whose drive came back in the bootloader that the reboot rebooted it out of.
    ResultVoid stayedInBootloader();
    ResultVoid sendRebootBootloaderCommand(DeviceDescriptor const& device);
    // After a block update: disconnect, wait for the restart and connect again (up to 30 attempts).
    ResultVoid reconnectAfterUpload(DeviceDescriptor& device);
    // Where every upload ends (the accessor's upload entries), after one that failed: a device that its
    // descriptor calls connected (firmware or bootloader) must answer in that mode, or it is disconnected,
    // closing what the bus holds for it. So the state that the descriptor says is the one the bus acts
    // on: Disconnected holds no connection and connect connects; connected reads reach the drive. Nothing
    // is sent once the end of the process began.
    void settleAfterFailedUpload(DeviceDescriptor& device);
    ResultVoid upload1F50Data(DeviceDescriptor const& device, uint8_t subIndex, std::vector<uint8_t> const& data,
                              CrvDataTransferCallback* callback);
    ResultVoid write0x1F51(DeviceDescriptor const& device, OdIndex command, uint8_t value, uint32_t pauseMs);
    ResultVoid poll0x1F57(DeviceDescriptor const& device, OdIndex status);
    ResultVoid firmwareClose(DeviceDescriptor const& device);

    // Objects of the drive.
    static const OdIndex deviceTypeOdIndex;     // 0x1000:00
    static const OdIndex bootData;              // 0x1F50:01
    static const OdIndex bootCmd;               // 0x1F51:01
    static const OdIndex bootState;             // 0x1F57:01
    static const OdIndex stopMotorCmd;          // 0x6040:00
    static const OdIndex vmmCmd;                // 0x1F51:02
    static const OdIndex vmmState;              // 0x1F57:02
    static const OdIndex strixControlOd;        // 0x2300:00
    static const OdIndex strixStatusOd;         // 0x2301:00
    static const OdIndex strixVersionOd;        // 0x2303:01
    static const OdIndex rebootCmdOd;           // 0x2800:01
    static const OdIndex rebootTimeOd;          // 0x2800:02
    static const OdIndex nameOd;                // 0x1008:00
    static const OdIndex hwVerOd;               // 0x1009:00
    static const OdIndex swVerOd;               // 0x100A:00
    static const OdIndex serialNumOd;           // 0x4040:00
    static const OdIndex uidOd;                 // 0x4041:00
    static const OdIndex vendorIdOd;            // 0x1018:01
    static const OdIndex productCodeOd;         // 0x1018:02
    static const OdIndex bootloaderVersionOd;   // 0x4042:01
    static const OdIndex bootloaderFieldbusOd;  // 0x4042:02
    static const OdIndex bootloaderHwGroupOd;   // 0x4042:03

    static constexpr uint32_t rebootTimeout = 500;  // ms
    static constexpr char cszOperationNotSupported[] = "The requested operation is not supported on this hardware bus.";
    static constexpr char cszOperationAborted[] = "The operation has been aborted by a request from the application.";
    // The answer of a sampler call for a device that is not connected, or on its way out.
    static constexpr char cszDeviceNotConnected[] = "The device is not connected.";
    // The answer of a call whose device the application disconnected or removed while the call waited.
    static constexpr char cszDeviceReleased[] = "The device was disconnected or removed while the call waited.";
    // The answer of a scan whose bus the application closed during the scan.
    static constexpr char cszBusClosed[] = "The bus was closed while the scan ran.";
    // The answer of the application's object access to a device in bootloader communication: the work
    // under way (an upload) holds its link.
    static constexpr char cszDeviceInBootloader[] = "The device is in its bootloader for an upload.";
    // The answer of an upload of a device that another upload holds outside its bootloader communication (an
    // upload started from the callback of the device's own upload).
    static constexpr char cszUploadUnderWay[] = "An upload of the device is under way.";
    // The answer of the application's call that needs the firmware, for a device connected to its bootloader.
    static constexpr char cszDeviceConnectedToBootloader[] =
        "The device is connected to its bootloader, which takes bootloader commands only.";
    // Whether the device is in bootloader communication (a BootloaderCommunicationScope of the work under
    // way has marked its descriptor).
    static bool inBootloaderWork(DeviceDescriptor const& device) {
        return (device.stateInfo.stateFlags & DeviceStateInfo::STATE_FLAG_BOOTLOADER_ACTIVE) != 0;
    }
    static constexpr char firmwareStr[] = "updates/firmware.fw";
    static constexpr char bootloaderStr[] = "updates/blupdate.fw";

    // Attempts and pauses of the reconnects after a reboot, an activation and a block update.
    static constexpr int REBOOT_RECONNECT_ATTEMPTS = 10;
    static constexpr uint32_t REBOOT_RECONNECT_PAUSE_MS = 1100;
    static constexpr int ACTIVATION_RECONNECT_ATTEMPTS = 6;
    static constexpr int UPLOAD_RECONNECT_ATTEMPTS = 30;
    static constexpr uint32_t UPLOAD_RECONNECT_PAUSE_MS = 1000;
    static constexpr uint32_t PORTION_SIZE = 1024;

protected:
    // The logger set by the derived constructor, or the "corvane_unknown" module logger while none is set.
    spdlog::logger& log() const;

    std::shared_ptr<spdlog::logger> logger;
    BusHardwareId busHardwareId;
    std::map<int64_t, std::shared_ptr<OdSamplerImplementation>> samplers;
    bool closing = false;
};

// One call that takes the device away for its length (a disconnection, removal, reboot, bootloader
// activation, an upload's change of mode): the device takes no new sampler run meanwhile. It remembers
// how many times the application had disconnected or removed the device when the call began, so that the
// call can tell after a wait whether the device is still its to use.
class IBusHardware::Departure {
public:
    explicit Departure(DeviceDescriptor& device);
    ~Departure();
    Departure(Departure const&) = delete;
    Departure& operator=(Departure const&) = delete;

    // Success while the device is still the call's; cszDeviceReleased (InvalidOperation) once the
    // application disconnected or removed it since the call began.
    ResultVoid stillHeld() const;

private:
    DeviceDescriptor& device;
    uint32_t const releasesBefore;
};

// The callback an upload hands on in place of the application's (null or not): it passes each report to the
// application's callback and decides again after it returns. Its reference is taken when it is made, at the
// upload's begin: the device's releases and the bus's closing mark. It runs on the upload's thread.
// For its life it marks the device's upload under way (DeviceDescriptor::uploadUnderWay), but for the
// delivery of the upload's last Finished report, from which the application may begin the device's next
// upload.
class IBusHardware::TransferCallback final : public CrvDataTransferCallback {
public:
    TransferCallback(IBusHardware& busHardware, DeviceDescriptor& device, CrvDataTransferCallback* application);
    ~TransferCallback() override;
    TransferCallback(TransferCallback const&) = delete;
    TransferCallback& operator=(TransferCallback const&) = delete;

    // The application's answer while the device is still the upload's (the Finished answer too, which the
    // uploads ignore); cszDeviceReleased once it is not, without calling the application. A report in which
    // the application's callback threw answers as refused; every later one answers success without calling
    // it again, so that the upload goes on as after a refusal of that report alone.
    ResultVoid callback(DataTransferInfo info, int32_t data) override;
    // Success while the device is still the upload's: not disconnected or removed by the application since
    // the upload began, its bus not closing; cszDeviceReleased (InvalidOperation) otherwise.
    ResultVoid stillHeld() const;
    // The same for the callback an upload step was given: success for any callback that is not one of these.
    static ResultVoid stillHeld(CrvDataTransferCallback const* callback);
    // Whether a report's answer is this callback's answer for a released device.
    static bool isRelease(Result const& answer);
    // What an upload answers when its own checks refuse what it was given before it sent anything: the
    // refusal, marked on the upload's callback (when it is one of these) so that nothing is sent after it.
    static ResultVoid refusedBeforeSending(CrvDataTransferCallback* callback, ResultVoid const& refusal);
    // Said by an upload before a part whose Finished report is not its last (a bootloader before its
    // firmware, a firmware written before the drive's reboot): that report keeps the mark, so the device's
    // next upload cannot begin from it in the middle of this one. Nothing for a callback that is not one of
    // these.
    static void goesOnAfterFinished(CrvDataTransferCallback* callback);
    // Whether the upload may have reached the drive: false once it was refused before it sent anything, by
    // its own checks or by the application at its first report, Init (which every upload makes before it
    // writes or reboots anything: after reads at most, which leave the device as they found it).
    bool reachedTheDrive() const { return !refusedUnsent; }
    // Throws the exception that the application's callback threw, if it threw.
    void passOnRaised() const;

private:
    IBusHardware& busHardware;
    DeviceDescriptor& device;
    CrvDataTransferCallback* const application;
    uint32_t const releasesBefore;
    int reports = 0;
    bool refusedUnsent = false;
    bool finishedOfAPart = false;
    std::exception_ptr raised;
};

// The callback a scan hands on in place of the application's: it passes each report on while the bus is
// open, and answers cszBusClosed (InvalidOperation) without calling the application once the bus is closing.
// A report in which the application's callback threw answers as refused; every later one answers success
// without calling it again, as after a refusal of that report alone. A bus may report from threads of its own.
class IBusHardware::ScanCallback final : public CrvScanBusCallback {
public:
    ScanCallback(IBusHardware& busHardware, CrvScanBusCallback* application);
    ResultVoid callback(BusScanInfo info, std::vector<DeviceId> const& devicesFound, int32_t data) override;
    // Throws the exception that the application's callback threw, if it threw.
    void passOnRaised() const;

private:
    IBusHardware& busHardware;
    CrvScanBusCallback* const application;
    mutable std::mutex lock;
    std::exception_ptr raised;   // under the lock
};

// Marks a device as being in bootloader communication for the length of one operation; ends what it
// began when it goes. A scope that finds the mark already set leaves the ending to whoever set it.
class IBusHardware::BootloaderCommunicationScope {
public:
    BootloaderCommunicationScope(IBusHardware& busHardware, DeviceDescriptor& device, bool beginNow);
    ~BootloaderCommunicationScope();
    BootloaderCommunicationScope(BootloaderCommunicationScope const&) = delete;
    BootloaderCommunicationScope& operator=(BootloaderCommunicationScope const&) = delete;

    bool Begin();
    bool End(bool disconnect);
    bool End() { return End(false); }
    bool EndDisconnect() { return End(true); }

private:
    IBusHardware& busHardware;
    DeviceDescriptor& device;
    bool began = false;
};

}  // namespace crv
