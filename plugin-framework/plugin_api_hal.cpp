/*
 * Wraps a plug-in's hardware accessor in two thin host-facing classes, one for buses, devices,
 * scanning and bootloader commands, the other for object dictionary access and image uploads. Both
 * take the module logger from the accessor at construction. A call usually writes a log line
 * first, at trace level in the first class and at debug level in the second. It then hands a
 * lambda to guarded(), which runs it at once and returns either the accessor's own result or an
 * error result of the same type. The order of calls is not checked here.
 */
#include "plugin-framework/i_hardware_accessor.hpp"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "common/exceptions.hpp"
#include "common/plugin_api_meta.hpp"

// The bodies of the exported pluginApi and pluginOd objects (declared with the entry layer in
// common/plugin_api_meta.hpp): each call is forwarded to the plug-in's hardware accessor, and whatever it
// throws becomes a result, so that no exception leaves the plug-in.

namespace crv {

namespace {

// Runs one operation of the hardware accessor and answers whatever it throws as a result of the
// operation's type, so that no exception leaves the plug-in.
template <class R, class F>
R guarded(const std::shared_ptr<spdlog::logger>& logger, const char* operation, F&& call) noexcept {
    // Two nested try blocks are needed because the handlers of the inner one log and build texts,
    // which can throw as well. A handler's exception is not caught by its sibling handlers, only
    // by the outer block, and without that block it would hit noexcept and end the process.
    try {
        try {
            // A result that already carries an error comes back unchanged and is not logged here;
            // only exceptions are translated.
            return call();
        } catch (const OstrelException& e) {
            // The logger is null when the class was built without one; the error result is then
            // returned without a log line.
            if (logger) {
                logger->error("{}() failed with exception: {}", operation, e.what());
            }
            // This handler stands before the one for std::exception because only this type carries
            // an error code and an extended code, and both must reach the host unchanged.
            return R(e.getErrorCode(), e.getExErrorCode(), e.what());
        } catch (const std::exception& e) {
            if (logger) {
                logger->error("{}() failed with exception: {}", operation, e.what());
            }
            // A plain exception has no code of its own, so it becomes GeneralError with extended
            // code 0. For example, a std::runtime_error("x") out of readNumber is logged as
            // "readNumber() failed with exception: x" and answered as a ResultInt with the text
            // "x".
            return R(CrvErrorCode::GeneralError, 0, e.what());
        } catch (...) {
            if (logger) {
                logger->error("{}() failed with an unknown exception", operation);
            }
            // Nothing can be asked of an object of unknown type, so the operation's name is the
            // only hint the host gets about where it came from.
            return R(CrvErrorCode::GeneralError, 0, std::string("Unknown exception in ") + operation + "()");
        }
    } catch (...) {
        // Logging itself failed (out of memory); answer without a text.
        return R(CrvErrorCode::GeneralError, 0, std::string());
    }
}

// Tests the pointer before the level, so the log macros below can be used with a null logger.
inline bool logs(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level) {
    return logger && logger->should_log(level);
}

// A macro rather than a function, so that the arguments, often toString() calls, are evaluated
// only when trace output is enabled. It uses whatever is named logger at the place of use, and the
// do/while makes it a single statement that needs its semicolon.
#define CRV_TRACE(...)                                         \
    do {                                                       \
        if (logs(logger, spdlog::level::trace)) {              \
            logger->trace(__VA_ARGS__);                        \
        }                                                      \
    } while (false)

// Works as CRV_TRACE does, one level higher; the object dictionary and upload calls use it.
#define CRV_DEBUG(...)                                         \
    do {                                                       \
        if (logs(logger, spdlog::level::debug)) {              \
            logger->debug(__VA_ARGS__);                        \
        }                                                      \
    } while (false)

// Trace line with the device handle, then the forwarded call.
#define CRV_FORWARD_HANDLE(R, name, text, ...)                                         \
    try {                                                                              \
        CRV_TRACE(text, handle.toString());                                            \
    } catch (...) {                                                                    \
    }                                                                                  \
    return guarded<R>(logger, #name, [&] { return accessor->name(__VA_ARGS__); })

}  // namespace

// --- IPluginApiHal ---

IPluginApiHal::IPluginApiHal(std::shared_ptr<IHardwareAccessor> hwAccessor)
    : accessor(std::move(hwAccessor)), logger(accessor ? accessor->getModuleLogger() : nullptr) {}

// The text has nothing to render, so the log line stands without the try block that surrounds the
// ones calling toString().
ResultBusHwIds IPluginApiHal::getBusHardwareIds() const {
    CRV_TRACE("calling getBusHardwareIds()");
    return guarded<ResultBusHwIds>(logger, "getBusHardwareIds", [&] { return accessor->getBusHardwareIds(); });
}

// The log line has its own try block, apart from guarded(): if rendering the id or the options
// throws, the line is lost but the bus is still opened. Under guarded() the same exception would
// turn into a failed operation.
ResultVoid IPluginApiHal::openBusHardware(const BusHardwareId& busHwId, const BusHardwareOptions& options) {
    try {
        CRV_TRACE("calling openBusHardware() on bus hw id: {} with the options {}", busHwId.toString(),
                  options.toString());
    } catch (...) {
    }
    // Capturing by reference is sound because guarded() calls the lambda before it returns, while
    // the parameters are still alive. The same holds for the other lambdas here.
    return guarded<ResultVoid>(logger, "openBusHardware", [&] { return accessor->openBusHardware(busHwId, options); });
}

ResultVoid IPluginApiHal::closeBusHardware(const BusHardwareId& busHwId) {
    try {
        CRV_TRACE("calling closeBusHardware() on bus hw id: {}", busHwId.toString());
    } catch (...) {
    }
    return guarded<ResultVoid>(logger, "closeBusHardware", [&] { return accessor->closeBusHardware(busHwId); });
}

// Only the bus hardware id is logged; the requested state is passed on without appearing in the
// trace.
ResultVoid IPluginApiHal::setBusState(const BusHardwareId& busHwId, const std::string& state) {
    try {
        CRV_TRACE("calling setBusState() on bus hw id: {}", busHwId.toString());
    } catch (...) {
    }
    return guarded<ResultVoid>(logger, "setBusState", [&] { return accessor->setBusState(busHwId, state); });
}

// Takes a device id and answers with a handle; the calls below that address a device take such a
// handle instead of the id.
ResultDeviceHandle IPluginApiHal::addDevice(const DeviceId& deviceId) {
    try {
        CRV_TRACE("calling addDevice() on device id: {}", deviceId.toString());
    } catch (...) {
    }
    return guarded<ResultDeviceHandle>(logger, "addDevice", [&] { return accessor->addDevice(deviceId); });
}

ResultVoid IPluginApiHal::removeDevice(DeviceHandle handle) {
    // The macro expands to the try block and the return statement, so it has to be the last thing
    // in the body, and the parameter has to be called handle because the log line uses that name.
    // The second argument serves both as the accessor's method and, as text, as the operation name
    // in error messages.
    CRV_FORWARD_HANDLE(ResultVoid, removeDevice, "calling removeDevice() on device handle: {}", handle);
}

ResultDeviceId IPluginApiHal::getDeviceId(DeviceHandle handle) {
    CRV_FORWARD_HANDLE(ResultDeviceId, getDeviceId, "calling getDeviceId() on device handle: {}", handle);
}

ResultVoid IPluginApiHal::connectToDevice(DeviceHandle handle) {
    CRV_FORWARD_HANDLE(ResultVoid, connectToDevice, "calling connectToDevice() with device handle: {}", handle);
}

ResultVoid IPluginApiHal::disconnectDevice(DeviceHandle handle) {
    CRV_FORWARD_HANDLE(ResultVoid, disconnectDevice, "calling disconnectDevice() with device handle: {}", handle);
}

ResultVoid IPluginApiHal::rebootDevice(DeviceHandle handle) {
    CRV_FORWARD_HANDLE(ResultVoid, rebootDevice, "calling rebootDevice() with device handle: {}", handle);
}

ResultConnectionState IPluginApiHal::getConnectionState(DeviceHandle handle) {
    CRV_FORWARD_HANDLE(ResultConnectionState, getConnectionState,
                       "calling getConnectionState() with device handle: {}", handle);
}

// Forwards to a different accessor method than getConnectionState() does, so the two must not be
// merged although their signatures match.
ResultConnectionState IPluginApiHal::checkConnectionState(DeviceHandle handle) {
    CRV_FORWARD_HANDLE(ResultConnectionState, checkConnectionState,
                       "calling checkConnectionState() with device handle: {}", handle);
}

ResultInt IPluginApiHal::getDeviceVendorId(DeviceHandle handle) {
    CRV_FORWARD_HANDLE(ResultInt, getDeviceVendorId, "calling getDeviceVendorId() with device handle: {}", handle);
}

ResultInt IPluginApiHal::getDeviceProductCode(DeviceHandle handle) {
    CRV_FORWARD_HANDLE(ResultInt, getDeviceProductCode, "calling getDeviceProductCode() with device handle: {}",
                       handle);
}

ResultString IPluginApiHal::getDeviceName(DeviceHandle handle) {
    CRV_FORWARD_HANDLE(ResultString, getDeviceName, "calling getDeviceName() with device handle: {}", handle);
}

ResultString IPluginApiHal::getDeviceHardwareVersion(DeviceHandle handle) {
    CRV_FORWARD_HANDLE(ResultString, getDeviceHardwareVersion,
                       "calling getDeviceHardwareVersion() with device handle: {}", handle);
}

ResultString IPluginApiHal::getDeviceFirmwareBuildId(DeviceHandle handle) {
    CRV_FORWARD_HANDLE(ResultString, getDeviceFirmwareBuildId,
                       "calling getDeviceFirmwareBuildId() with device handle: {}", handle);
}

ResultString IPluginApiHal::getDeviceBootloaderBuildId(DeviceHandle handle) {
    CRV_FORWARD_HANDLE(ResultString, getDeviceBootloaderBuildId,
                       "calling getDeviceBootloaderBuildId() with device handle: {}", handle);
}

ResultString IPluginApiHal::getDeviceSerialNumber(DeviceHandle handle) {
    CRV_FORWARD_HANDLE(ResultString, getDeviceSerialNumber, "calling getDeviceSerialNumber() with device handle: {}",
                       handle);
}

ResultArrayByte IPluginApiHal::getDeviceUid(DeviceHandle handle) {
    CRV_FORWARD_HANDLE(ResultArrayByte, getDeviceUid, "calling getDeviceUid() with device handle: {}", handle);
}

ResultInt IPluginApiHal::getDeviceBootloaderVersion(DeviceHandle handle) {
    CRV_FORWARD_HANDLE(ResultInt, getDeviceBootloaderVersion,
                       "calling getDeviceBootloaderVersion() with device handle: {}", handle);
}

ResultInt IPluginApiHal::getDeviceHardwareGroup(DeviceHandle handle) {
    CRV_FORWARD_HANDLE(ResultInt, getDeviceHardwareGroup, "calling getDeviceHardwareGroup() with device handle: {}",
                       handle);
}

ResultString IPluginApiHal::getDeviceState(DeviceHandle handle) {
    CRV_FORWARD_HANDLE(ResultString, getDeviceState, "calling getDeviceState() with device handle: {}", handle);
}

// Written out instead of using CRV_FORWARD_HANDLE because the log line shows the state too, while
// the macro passes only the handle to the format text.
ResultVoid IPluginApiHal::setDeviceState(DeviceHandle handle, const std::string& state) {
    try {
        CRV_TRACE("calling setDeviceState() with device handle: {} and state: {}", handle.toString(), state);
    } catch (...) {
    }
    return guarded<ResultVoid>(logger, "setDeviceState", [&] { return accessor->setDeviceState(handle, state); });
}

// The callback pointer goes to the accessor as it is, without a null check here.
ResultDeviceIds IPluginApiHal::scanDevices(const BusHardwareId& busHwId, CrvScanBusCallback* callback) {
    try {
        CRV_TRACE("calling scanDevices() on bus hardware id {}", busHwId.toString());
    } catch (...) {
    }
    return guarded<ResultDeviceIds>(logger, "scanDevices", [&] { return accessor->scanDevices(busHwId, callback); });
}

// Both parameters are references handed straight through, so the accessor works on the caller's
// own pointer and lock object. This call writes no trace line; a failure by exception is still
// logged by guarded().
ResultVoid IPluginApiHal::getSamplerInterface(SamplerInterface*& samplerInterface,
                                              RootAccessorLock& rootAccessorLock) {
    return guarded<ResultVoid>(logger, "getSamplerInterface",
                               [&] { return accessor->getSamplerInterface(samplerInterface, rootAccessorLock); });
}

ResultVoid IPluginApiHal::activateBootloader(DeviceHandle handle) {
    CRV_FORWARD_HANDLE(ResultVoid, activateBootloader, "calling activateBootloader() with device handle: {}", handle);
}

// The arguments after the text go to the accessor in exactly this order. The trace shows the
// handle only, not the command bytes or the timeout.
ResultVoid IPluginApiHal::sendBootloaderCmdWithoutResponse(DeviceHandle handle, const std::vector<uint8_t>& command,
                                                           uint32_t timeoutMs, bool waitForExecution) {
    CRV_FORWARD_HANDLE(ResultVoid, sendBootloaderCmdWithoutResponse,
                       "calling sendBootloaderCmdWithoutResponse() with device handle: {}", handle, command,
                       timeoutMs, waitForExecution);
}

ResultArrayByte IPluginApiHal::sendBootloaderCmd(DeviceHandle handle, const std::vector<uint8_t>& command,
                                                 uint32_t timeoutMs) {
    CRV_FORWARD_HANDLE(ResultArrayByte, sendBootloaderCmd, "calling sendBootloaderCmd() with device handle: {}",
                       handle, command, timeoutMs);
}

// --- IPluginOdHal ---

IPluginOdHal::IPluginOdHal(std::shared_ptr<IHardwareAccessor> hwAccessor)
    : accessor(std::move(hwAccessor)), logger(accessor ? accessor->getModuleLogger() : nullptr) {}

// The object dictionary counterpart of CRV_FORWARD_HANDLE: it logs at debug level and needs
// parameters named both handle and odIndex. The result type is an argument because reads and
// writes answer with different types.
#define CRV_FORWARD_OD(R, name, text, ...)                                             \
    try {                                                                              \
        CRV_DEBUG(text, handle.toString(), odIndex.toString());                        \
    } catch (...) {                                                                    \
    }                                                                                  \
    return guarded<R>(logger, #name, [&] { return accessor->name(__VA_ARGS__); })

ResultInt IPluginOdHal::readNumber(DeviceHandle handle, OdIndex odIndex) {
    CRV_FORWARD_OD(ResultInt, readNumber, "calling readNumber() on device handle: {} at index {}", handle, odIndex);
}

ResultString IPluginOdHal::readString(DeviceHandle handle, OdIndex odIndex) {
    CRV_FORWARD_OD(ResultString, readString, "calling readString() on device handle: {} at index {}", handle,
                   odIndex);
}

ResultArrayByte IPluginOdHal::readBytes(DeviceHandle handle, OdIndex odIndex) {
    CRV_FORWARD_OD(ResultArrayByte, readBytes, "calling readBytes() on device handle: {} at index {}", handle,
                   odIndex);
}

// Written out because the value belongs in the log line, which CRV_FORWARD_OD cannot add. The bit
// length is forwarded but not logged.
ResultVoid IPluginOdHal::writeNumber(DeviceHandle handle, int64_t value, OdIndex odIndex, uint32_t bitLength) {
    try {
        CRV_DEBUG("calling writeNumber() on device handle: {} at index {} with value {}", handle.toString(),
                  odIndex.toString(), value);
    } catch (...) {
    }
    return guarded<ResultVoid>(logger, "writeNumber",
                               [&] { return accessor->writeNumber(handle, value, odIndex, bitLength); });
}

// The accessor takes the data before the index, whereas the log text names handle and index only.
ResultVoid IPluginOdHal::writeBytes(DeviceHandle handle, const std::vector<uint8_t>& data, OdIndex odIndex) {
    CRV_FORWARD_OD(ResultVoid, writeBytes, "calling writeBytes() on device handle: {} at index {}", handle, data,
                   odIndex);
}

// Takes a bare 16-bit index without a sub-index, so CRV_FORWARD_OD, which calls
// odIndex.toString(), does not fit. The index is logged in decimal: 0x2800 appears as 10240.
ResultArrayInt IPluginOdHal::readNumberArray(DeviceHandle handle, uint16_t index) {
    try {
        CRV_DEBUG("calling readNumberArray() on device handle: {} at index {}", handle.toString(), index);
    } catch (...) {
    }
    return guarded<ResultArrayInt>(logger, "readNumberArray", [&] { return accessor->readNumberArray(handle, index); });
}

// For transfers that address a device but no object index, so only handle is needed by name. The
// result type is fixed to ResultVoid.
#define CRV_FORWARD_UPLOAD(name, text, ...)                                            \
    try {                                                                              \
        CRV_DEBUG(text, handle.toString());                                            \
    } catch (...) {                                                                    \
    }                                                                                  \
    return guarded<ResultVoid>(logger, #name, [&] { return accessor->name(__VA_ARGS__); })

// The log line is written before the transfer starts and leaves out the image size; the callback
// pointer is passed on unchecked.
ResultVoid IPluginOdHal::firmwareUpload(DeviceHandle handle, const std::vector<uint8_t>& firmware,
                                        CrvDataTransferCallback* callback) {
    CRV_FORWARD_UPLOAD(firmwareUpload, "calling firmwareUpload() on device handle: {}", handle, firmware, callback);
}

ResultVoid IPluginOdHal::bootloaderUpload(DeviceHandle handle, const std::vector<uint8_t>& bootloader,
                                          CrvDataTransferCallback* callback) {
    CRV_FORWARD_UPLOAD(bootloaderUpload, "calling bootloaderUpload() on device handle: {}", handle, bootloader,
                       callback);
}

// Takes two byte vectors of the same type, so swapping them would still compile: the bootloader
// comes first, then the firmware, here and in the accessor's method.
ResultVoid IPluginOdHal::bootloaderFirmwareUpload(DeviceHandle handle, const std::vector<uint8_t>& bootloader,
                                                  const std::vector<uint8_t>& firmware,
                                                  CrvDataTransferCallback* callback) {
    CRV_FORWARD_UPLOAD(bootloaderFirmwareUpload, "calling bootloaderFirmwareUpload() on device handle: {}", handle,
                       bootloader, firmware, callback);
}

ResultVoid IPluginOdHal::strixUpload(DeviceHandle handle, const std::vector<uint8_t>& program,
                                     CrvDataTransferCallback* callback) {
    CRV_FORWARD_UPLOAD(strixUpload, "calling strixUpload() on device handle: {}", handle, program, callback);
}

}  // namespace crv
