/*
 * Declares the calls through which an application opens buses, adds devices and works with them.
 * The order follows from what each call needs: openBusHardwareWithProtocol, addDevice for an id on
 * that bus, then connectDevice, after which object access, uploads and sampling are accepted. The
 * DeviceHandle from addDevice ties these steps together. The core implementation guards its device
 * table with one lock and answers device and bus calls with OperationAborted once the process is
 * ending.
 */
#pragma once

// The public interface of the library: one process-wide accessor, obtained with getCorvaneAccessor().
// Every operation answers with a result object; none throws.

#include <cstdint>
#include <string>
#include <vector>

#include "common/callbacks.hpp"
#include "common/log_level.hpp"
#include "common/sampler_interface.hpp"
#include "common/types.hpp"
#include "core/od/object_dictionary.hpp"
#include "core/od/od_library.hpp"
#include "core/profinet/profinet_dcp.hpp"

namespace crv {

class CorvaneAccessor {
public:
    virtual ~CorvaneAccessor() = default;

    virtual void setLoggingLevel(LogLevel level) = 0;
    // Replaces the callback attached before; null only detaches it. The callback must outlive its
    // registration, which ends at the next set or unset; both wait for its calls in progress.
    virtual void setLoggingCallback(CrvLoggingCallback* callback, const LogModule& module) = 0;
    virtual void unsetLoggingCallback() = 0;

    // Loads the plug-ins first if none is loaded yet, so a listing that found none tries again
    // next time.
    virtual ResultBusHwIds listAvailableBusHardware() = 0;
    // Opens are counted: opening again with equal options adds one, with different options it
    // fails and leaves the count alone.
    virtual ResultVoid openBusHardwareWithProtocol(const BusHardwareId& busHwId,
                                                   const BusHardwareOptions& options) = 0;
    // Removes the bus's devices at every close, not just the last. After two opens, the first
    // close takes the count from 2 to 1: the bus stays open, but its devices must be added again.
    virtual ResultVoid closeBusHardware(const BusHardwareId& busHwId) = 0;
    virtual ResultVoid setBusState(const BusHardwareId& busHwId, const std::string& state) = 0;

    // The handle holds a slot in its low 16 bits and a generation above. The first device gets
    // 0x10000; after its removal slot 0 gives out 0x20000, so the stale handle is refused instead
    // of reaching the new device.
    virtual ResultDeviceHandle addDevice(const DeviceId& deviceId) = 0;
    virtual ResultVoid removeDevice(DeviceHandle handle) = 0;
    virtual ResultDeviceId getDeviceId(DeviceHandle handle) = 0;
    virtual ResultDeviceIds getDeviceIds() = 0;
    virtual ResultVoid connectDevice(DeviceHandle handle) = 0;
    // The core marks the device disconnected even when the plug-in reports an error.
    virtual ResultVoid disconnectDevice(DeviceHandle handle) = 0;
    // Needs a connected device. Afterwards the core asks the plug-in for the connection state; if
    // it is Disconnected, connectDevice is needed again.
    virtual ResultVoid rebootDevice(DeviceHandle handle) = 0;
    virtual ResultInt getDeviceVendorId(DeviceHandle handle) = 0;
    virtual ResultInt getDeviceProductCode(DeviceHandle handle) = 0;
    virtual ResultString getDeviceName(DeviceHandle handle) = 0;
    virtual ResultString getDeviceHardwareVersion(DeviceHandle handle) = 0;
    virtual ResultString getDeviceFirmwareBuildId(DeviceHandle handle) = 0;
    virtual ResultString getDeviceBootloaderBuildId(DeviceHandle handle) = 0;
    virtual ResultString getDeviceSerialNumber(DeviceHandle handle) = 0;
    virtual ResultArrayByte getDeviceUid(DeviceHandle handle) = 0;
    virtual ResultInt getDeviceBootloaderVersion(DeviceHandle handle) = 0;
    virtual ResultInt getDeviceHardwareGroup(DeviceHandle handle) = 0;
    virtual ResultConnectionState getConnectionState(DeviceHandle handle) = 0;
    virtual ResultConnectionState checkConnectionState(DeviceHandle handle) = 0;
    virtual ResultString getDeviceState(DeviceHandle handle) = 0;
    virtual ResultVoid setDeviceState(DeviceHandle handle, const std::string& state) = 0;
    // The bus must be open. The ids found are only returned; addDevice is still needed for each.
    virtual ResultDeviceIds scanDevices(const BusHardwareId& busHwId, CrvScanBusCallback* callback) = 0;
    virtual ResultVoid getProtocolSpecificAccessor(const BusHardwareId& busHwId) = 0;
    virtual bool isBusHardwareOpen(const BusHardwareId& busHwId) const = 0;

    virtual ResultInt readNumber(DeviceHandle handle, OdIndex odIndex) = 0;
    virtual ResultString readString(DeviceHandle handle, OdIndex odIndex) = 0;
    virtual ResultArrayByte readBytes(DeviceHandle handle, OdIndex odIndex) = 0;
    // The core takes a bitLength of 8, 16 or 32 and a value that fits it signed or unsigned: 8
    // bits allow -128 to 255, so 256 gives InvalidArguments.
    virtual ResultVoid writeNumber(DeviceHandle handle, int64_t value, OdIndex odIndex, unsigned int bitLength) = 0;
    virtual ResultVoid writeBytes(DeviceHandle handle, const std::vector<uint8_t>& data, OdIndex odIndex) = 0;
    virtual ResultArrayInt readNumberArray(DeviceHandle handle, uint16_t index) = 0;

    // The callback, if given, first gets FileOpen and can cancel by answering with an error. The
    // handle is checked only after the file is read.
    virtual ResultVoid uploadFirmwareFromFile(DeviceHandle handle, const std::string& path,
                                              CrvDataTransferCallback* callback) = 0;
    virtual ResultVoid uploadFirmware(DeviceHandle handle, const std::vector<uint8_t>& firmware,
                                      CrvDataTransferCallback* callback) = 0;
    virtual ResultVoid uploadBootloaderFromFile(DeviceHandle handle, const std::string& path,
                                                CrvDataTransferCallback* callback) = 0;
    virtual ResultVoid uploadBootloader(DeviceHandle handle, const std::vector<uint8_t>& bootloader,
                                        CrvDataTransferCallback* callback) = 0;
    // Both files are read before the transfer starts, firmware first, so an unreadable one leaves
    // the device untouched.
    virtual ResultVoid uploadBootloaderFirmwareFromFile(DeviceHandle handle, const std::string& bootloaderPath,
                                                        const std::string& firmwarePath,
                                                        CrvDataTransferCallback* callback) = 0;
    virtual ResultVoid uploadBootloaderFirmware(DeviceHandle handle, const std::vector<uint8_t>& bootloader,
                                                const std::vector<uint8_t>& firmware,
                                                CrvDataTransferCallback* callback) = 0;
    // Checks the connection before reading the file, and again in uploadStrix, because the lock is
    // free during the read.
    virtual ResultVoid uploadStrixFromFile(DeviceHandle handle, const std::string& path,
                                           CrvDataTransferCallback* callback) = 0;
    virtual ResultVoid uploadStrix(DeviceHandle handle, const std::vector<uint8_t>& program,
                                   CrvDataTransferCallback* callback) = 0;

    // The library of dictionaries read from XML files; no lock, never fails.
    virtual OdLibrary& getObjectDictionaryLibrary() = 0;
    // Gives the device its own copy of the dictionary, linked to the device.
    virtual ResultObjectDictionary assignObjectDictionary(DeviceHandle handle, const ObjectDictionary& dictionary) = 0;
    // Gives the device a copy of the dictionary that fits its name and firmware: one of the library, else
    // one found under folder (the module's own folder when empty).
    virtual ResultObjectDictionary autoAssignObjectDictionary(DeviceHandle handle, const std::string& folder) = 0;
    virtual ResultObjectDictionary getAssignedObjectDictionary(DeviceHandle handle) = 0;

    // The Profinet DCP service; usable without any plug-in, and without the core lock.
    virtual ProfinetDCP& getProfinetDCP() = 0;
    // Takes the same handles as the accessor; each sampler call needs a connected device.
    virtual SamplerInterface& getSamplerInterface() = 0;
};

// Bootloader operations, not offered to Python.
class CorvaneAccessorEx : public CorvaneAccessor {
public:
    virtual ResultVoid activateBootloader(DeviceHandle handle) = 0;
    virtual ResultVoid sendBootloaderCmdWithoutResponse(DeviceHandle handle, const std::vector<uint8_t>& command,
                                                        unsigned int timeoutMs, bool waitForExecution) = 0;
    virtual ResultArrayByte sendBootloaderCmd(DeviceHandle handle, const std::vector<uint8_t>& command,
                                              unsigned int timeoutMs) = 0;
};

}  // namespace crv

// The process-wide accessor; the caller does not own it.
#if !defined(SWIG)
extern "C" __attribute__((visibility("default"))) crv::CorvaneAccessor* getCorvaneAccessor();
#else
extern "C" crv::CorvaneAccessor* getCorvaneAccessor();
#endif
