/*
 * Builds the bus-level id of a mounted drive and finds that drive again in a later list of ids.
 * The id combines a number decoded from the location text, a description chosen by connection
 * state from the drive's info record, and the location path and mount point taken from the
 * enumerated device. The lookup compares the key, the number and the mount point, but not the
 * description. Failures come back as error results.
 */
#include "usbmsc/src/msc_device_id_utils.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/logger.hpp"

namespace crv {

const std::shared_ptr<spdlog::logger>& MscDeviceIdUtils::logger = cvlog::Logger::getLogger(cvlog::CORVANE_USB);

namespace {

ResultInt locationError(char const* text) {
    MscDeviceIdUtils::logger->error(text);
    return ResultInt(CrvErrorCode::GeneralError, text);
}

// Compares the range directly because std::isdigit depends on the locale and is undefined for
// negative char values.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal number of the digits in [first, last); nothing when it exceeds 16 bits.
std::optional<uint32_t> number16(std::string const& text, size_t first, size_t last) {
    // An empty range would give 0, so the caller refuses one before calling.
    uint32_t value = 0;
    for (size_t i = first; i < last; ++i) {
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
        // Checked after each digit, so value peaks at 65535 * 10 + 9 = 655359 and cannot wrap,
        // however long the digit run is. Leading zeros do no harm.
        if (value > 0xFFFF) return std::nullopt;
    }
    return value;
}

}  // namespace

std::string deviceKeyOf(DeviceId const& id) {
    const auto& bytes = id.getExtraId();
    return std::string(bytes.begin(), bytes.end());
}

std::vector<uint8_t> deviceKeyBytes(std::string const& key) { return std::vector<uint8_t>(key.begin(), key.end()); }

ResultInt MscDeviceIdUtils::decodeHubPortInfo(std::string const& locationInfo) {
    static constexpr char portPrefix[] = "Port_#";
    static constexpr char hubPrefix[] = ".Hub_#";
    const size_t port = locationInfo.find(portPrefix);
    if (port == std::string::npos) return locationError("Invalid location info. Port number prefix not found");
    // sizeof counts the terminating zero, hence the - 1: the prefix has 6 characters but a sizeof
    // of 7.
    const size_t portFirst = port + sizeof portPrefix - 1;
    size_t portLast = portFirst;
    while (portLast < locationInfo.size() && isDigit(locationInfo[portLast])) ++portLast;
    // Port digits that run to the end of the text are refused too, since the hub part has to
    // follow them.
    if (portLast == portFirst || portLast == locationInfo.size()) {
        return locationError("Invalid location info. Port number not found");
    }
    const auto portNumber = number16(locationInfo, portFirst, portLast);
    if (!portNumber) return locationError("Invalid location info. Invalid port number");

    const size_t hub = locationInfo.find(hubPrefix);
    if (hub == std::string::npos) return locationError("Invalid location info. Hub number prefix not found");
    const size_t hubFirst = hub + sizeof hubPrefix - 1;
    size_t hubLast = hubFirst;
    while (hubLast < locationInfo.size() && isDigit(locationInfo[hubLast])) ++hubLast;
    // Unlike the port digits, these may end the text; whatever follows them is ignored.
    if (hubLast == hubFirst) return locationError("Invalid location info. Hub number not found");
    const auto hubNumber = number16(locationInfo, hubFirst, hubLast);
    if (!hubNumber) return locationError("Invalid location info. Invalid hub number");
    // Widened before multiplying. Both parts are at most 65535, so the largest result is
    // 4294967295, which still fits the unsigned int that compileMscDeviceId casts it to.
    return ResultInt(static_cast<int64_t>(*portNumber) * 65536 + *hubNumber);
}

ResultDeviceId MscDeviceIdUtils::compileMscDeviceId(BusHardwareId const& busHardwareId, OstrelUsbDevice const& device,
                                                    InfoBinData const& info, DeviceConnectionStateInfo state) {
    if (!device.hasMsc) {
        logger->error("Device {} is not MSC", device.locationInfo);
        return ResultDeviceId(CrvErrorCode::GeneralError, "Not a MSC device");
    }
    const ResultInt number = decodeHubPortInfo(device.locationInfo);
    if (number.hasError()) return ResultDeviceId(number);
    std::string description;
    if (state == DeviceConnectionStateInfo::Connected) {
        // A drive without either name still gets an id, with an empty description.
        description = info.deviceName.value_or(info.shortName.value_or(std::string()));
    } else if (state == DeviceConnectionStateInfo::ConnectedBootloader) {
        description = info.productCode ? fmt::format("Bootloader ({:d})", *info.productCode) : "Bootloader ()";
    } else {
        logger->error("Invalid connection state of device: {}", device.locationInfo);
        return ResultDeviceId(CrvErrorCode::GeneralError, "Invalid connection state");
    }
    return ResultDeviceId(DeviceId(busHardwareId, static_cast<unsigned int>(number.getResult()), description,
                                   deviceKeyBytes(device.baseLocationPath), device.mscMountPoint));
}

ResultDeviceId MscDeviceIdUtils::findExactDeviceId(std::vector<DeviceId> const& candidates, DeviceId const& wanted) {
    const auto& wantedKey = wanted.getExtraId();
    // An empty key would equal the first candidate that also has none, so it is skipped. Each
    // criterion gets its own full pass: a key match late in the list beats a number match at its
    // start.
    if (!wantedKey.empty()) {
        for (const auto& candidate : candidates) {
            if (candidate.getExtraId() == wantedKey) return ResultDeviceId(candidate);
        }
    }
    for (const auto& candidate : candidates) {
        if (candidate.getDeviceId() == wanted.getDeviceId()) return ResultDeviceId(candidate);
    }
    // Reached only when neither key nor number matched; an empty mount path identifies nothing.
    const std::string wantedMount = wanted.getExtraStringId();
    if (!wantedMount.empty()) {
        for (const auto& candidate : candidates) {
            if (candidate.getExtraStringId() == wantedMount) return ResultDeviceId(candidate);
        }
    }
    return ResultDeviceId(CrvErrorCode::GeneralError, "Device not found");
}

}  // namespace crv
