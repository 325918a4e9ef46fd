// A drive's identity on the mass-storage bus: mostly from its info file, in firmware mode also the
// bootloader version and hardware group as objects.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/process_end.hpp"
#include "common/vendor_id.hpp"
#include "usbmsc/src/hardware/msc_hardware.hpp"
#include "usbmsc/src/info_bin_parser.hpp"

namespace crv {

namespace {

constexpr uint32_t kVersion50 = 0x50000;

// "W002b": the hardware number in at least three digits, then a letter for a revision other than 0.
std::string hardwareVersionText(std::optional<uint32_t> const& code) {
    // The number sits in the upper 16 bits and the revision in the lower ones: 0x00020001 gives 2,
    // padded to "W002", then 0x61 + 1, which is 'b'.
    if (!code) return "Unknown";
    std::string text = fmt::format("W{:03d}", *code >> 16);
    if ((*code & 0xFFFF) != 0) text.push_back(static_cast<char>(0x61 + (*code & 0xFF)));
    return text;
}

std::string hexBytes(std::vector<uint8_t> const& bytes) {
    std::string text;
    for (uint8_t b : bytes) text += fmt::format("{:02X}", b);
    return text;
}

}  // namespace

// Fills the descriptor's state from the info file, and what it copies depends on connectionState,
// so that must be current: btFwUpload() calls updateConnectionState() first. An info file that
// cannot be parsed ends the call before the state is touched.
ResultVoid MscHardware::getDeviceInfo(DeviceDescriptor& device) {
    log().debug("Reading device info...");
    InfoBinData info;
    const ResultVoid parsed = InfoBinParser::parseInfoFile(device.id.getExtraStringId(), info);
    if (parsed.hasError()) return parsed;
    DeviceStateInfo& state = device.stateInfo;
    state.vendorId = OSTREL_VENDOR_ID;

    if (state.connectionState == DeviceConnectionStateInfo::ConnectedBootloader) {
        state.bootloaderVersion = info.bootloaderVersion;
        const uint32_t version = info.bootloaderVersion.value_or(0);
        // A group that is missing or 0 leaves the one the descriptor already holds.
        if (info.hardwareGroup && *info.hardwareGroup != 0) state.hardwareGroup = info.hardwareGroup;
        // The same software text of the info file names the bootloader build here and the firmware
        // build in the other branch.
        state.bootloaderBuildId = info.softwareVersion;
        // An unknown version counts as 0 and takes this branch. Above 5.0, product code, hardware
        // version and serial number keep what the descriptor held, and the name below is built
        // from that product code.
        if (version <= kVersion50) {
            state.productCode = info.productCode;
            state.hardwareVersion = hardwareVersionText(info.hardwareVersionCode);
            log().debug("Hardware version: {}", *state.hardwareVersion);
            state.serialNumber = info.serialNumber;
        }
        state.name = state.productCode ? fmt::format("Bootloader({})", *state.productCode) : std::string("Unknown");
    } else {
        state.productCode = info.productCode;
        // The choice goes by presence: INFO.TXT and the short INFO.BIN layout set no device name,
        // so their short name is used.
        state.name = info.deviceName ? info.deviceName : info.shortName;
        if (state.name) log().debug("Device name: {}", *state.name);
        state.hardwareVersion = info.hardwareVersion;
        if (state.hardwareVersion) {
            log().debug("Hardware version: {}", *state.hardwareVersion);
        } else {
            log().warn("Unable to read hardware version.");
        }
        state.firmwareBuildId = info.softwareVersion;
        if (state.firmwareBuildId) {
            log().debug("Firmware build ID: {}", *state.firmwareBuildId);
        } else {
            log().warn("Unable to read software version.");
        }
        state.serialNumber = info.serialNumber;
        if (!state.serialNumber) log().warn("Unable to read serial number.");
        state.uid = info.uid;
        // In firmware mode the version and the group come from the drive's objects through
        // readNumber(). A stop at the end of the process is passed on at once, with the fields
        // above already set; another failure only warns and keeps the descriptor's old value.
        const ResultInt version = readNumber(device, bootloaderVersionOd);
        if (processEnd::isStop(version)) return ResultVoid(version);
        if (version.hasError()) {
            log().warn("Unable to read bootloader version.");
        } else {
            state.bootloaderVersion = static_cast<uint32_t>(version.getResult());
        }
        const ResultInt group = readNumber(device, bootloaderHwGroupOd);
        if (processEnd::isStop(group)) return ResultVoid(group);
        if (group.hasError()) {
            log().warn("Unable to read bootloader hw group.");
        } else {
            state.hardwareGroup = static_cast<uint32_t>(group.getResult());
        }
    }

    const uint32_t product = state.productCode.value_or(0);
    if (state.bootloaderVersion) {
        // Major version in the upper 16 bits, minor in the lower: 0x00050001 is logged as 5.1.
        const uint32_t v = *state.bootloaderVersion;
        log().debug("Detected product code and bootloader version: {}, {}.{}", product, v >> 16, v & 0xFFFF);
    } else {
        log().debug("Detected product code : {}, bootloader version is unknown", product);
    }
    if (state.serialNumber) log().debug("Device serial number: {}", *state.serialNumber);
    if (state.uid) log().debug("Device UID: {}", hexBytes(*state.uid));
    return ResultVoid();
}

}  // namespace crv
