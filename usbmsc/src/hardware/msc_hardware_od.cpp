// Object access of the mass-storage bus hardware: each request becomes commands in the drive's command
// file; byte writes and device states are refused on this bus.

#include <spdlog/spdlog.h>

#include "usbmsc/src/hardware/msc_hardware.hpp"
#include "usbmsc/src/ostrel_usb_msc.hpp"

namespace crv {

// Each access below follows this pattern: find the mount path of the connected device, then hand
// it with the index to OstrelUsbMsc. getDeviceInfo() reads the bootloader version and hardware
// group this way.
ResultInt MscHardware::readNumber(DeviceDescriptor const& device, OdIndex odIndex) {
    // The level is tested first so that the id and index texts are not built when debug logging is
    // off.
    if (log().should_log(spdlog::level::debug)) {
        log().debug("calling readNumber() on device id: {} at index {}", device.id.toString(), odIndex.toString());
    }
    const ResultString mount = connectedMountPath(device);
    // Without a mount path nothing is sent to the drive; the error is carried over into this
    // method's result type.
    if (mount.hasError()) return ResultInt(mount);
    return OstrelUsbMsc::readRawNumber(mount.getResult(), odIndex.getIndex(), odIndex.getSubIndex());
}

ResultString MscHardware::readString(DeviceDescriptor const& device, OdIndex odIndex) {
    if (log().should_log(spdlog::level::debug)) {
        log().debug("calling readString() on device id: {} at index {}", device.id.toString(), odIndex.toString());
    }
    const ResultString mount = connectedMountPath(device);
    if (mount.hasError()) return mount;
    // Only the index is passed on; the subindex appears in the log line alone.
    return OstrelUsbMsc::readString(mount.getResult(), odIndex.getIndex());
}

ResultArrayByte MscHardware::readBytes(DeviceDescriptor const& device, OdIndex odIndex) {
    if (log().should_log(spdlog::level::debug)) {
        log().debug("calling readBytes() on device id: {} at index {}", device.id.toString(), odIndex.toString());
    }
    // The octet read below takes an index without a subindex, so a request for another subindex is
    // refused before the mount path is looked up.
    if (odIndex.getSubIndex() != 0) {
        return ResultArrayByte(CrvErrorCode::GeneralError, "Not supported on Domain objects via mass storage interface");
    }
    const ResultString mount = connectedMountPath(device);
    if (mount.hasError()) return ResultArrayByte(mount);
    return OstrelUsbMsc::readOctedString(mount.getResult(), odIndex.getIndex());
}

// The bit length is ignored: callers in the bootloader code pass 8 or 32, but the command gets
// just the value, index and subindex.
ResultVoid MscHardware::writeNumber(DeviceDescriptor const& device, int64_t value, OdIndex odIndex, uint32_t) {
    if (log().should_log(spdlog::level::debug)) {
        log().debug("calling writeNumber() on device id: {} at index {} with value {}", device.id.toString(),
                    odIndex.toString(), value);
    }
    const ResultString mount = connectedMountPath(device);
    if (mount.hasError()) return ResultVoid(mount);
    return OstrelUsbMsc::writeRawNumber(mount.getResult(), odIndex.getIndex(), odIndex.getSubIndex(), value);
}

ResultVoid MscHardware::writeBytes(DeviceDescriptor const& device, std::vector<uint8_t> const&, OdIndex odIndex) {
    if (log().should_log(spdlog::level::debug)) {
        log().debug("calling writeBytes() on device id: {} at index {}", device.id.toString(), odIndex.toString());
    }
    // The refusal comes before any mount lookup, so the drive's files stay untouched.
    return ResultVoid(CrvErrorCode::GeneralError, "Not supported");
}

// Both state calls answer an error without using the descriptor, whether or not the drive is
// connected.
ResultString MscHardware::getDeviceState(DeviceDescriptor&) {
    return ResultString(CrvErrorCode::GeneralError, "Not implemented yet");
}

ResultVoid MscHardware::setDeviceState(DeviceDescriptor&, std::string const&) {
    return ResultVoid(CrvErrorCode::GeneralError, "Not implemented yet");
}

}  // namespace crv
