/*
 * Reads sysfs and the mounts table through the roots that paths::path supplies and fills the port
 * and volume records. Each scan globs class entries, resolves their links to a USB interface
 * directory and takes that directory's parent as the USB device, from which name, ids and location
 * are read. Missing files give empty texts rather than errors, so a device that vanishes during
 * the scan leaves gaps in its record or is skipped.
 */
#include <fmt/format.h>
#include <glob.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "common/platform_paths.hpp"
#include "common/sysfs_number.hpp"
#include "plugin-libs/usb/ostrel_usb_enumerator.hpp"

namespace crv {
namespace {

bool exists(std::string const& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::string baseName(std::string const& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A field of /proc/mounts with its octal escapes ("\040" for a blank) turned back into their bytes.
std::string decodeMountField(std::string const& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // Three more characters must follow the backslash; a shorter tail is copied unchanged.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
            if (isOctal(field[i + 1]) && isOctal(field[i + 2]) && isOctal(field[i + 3])) {
                // For "\040" this gives 0 * 64 + 4 * 8 + 0 = 32, a blank. Values from "\400" (256)
                // upwards do not fit a byte, so their text is kept as it is.
                const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
                if (value <= 0xFF) {
                    out.push_back(static_cast<char>(value));
                    // Skips the three digits; the loop's own increment steps over the backslash.
                    i += 3;
                    continue;
                }
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

}  // namespace

std::string realPath(std::string const& path) {
    // With a null buffer realpath allocates the result itself, which is why it must be freed here.
    // An entry that cannot be resolved gives an empty path.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return {};
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::string dirName(std::string const& path) { return OstrelUsbEnumerator::getBaseLocationPath(path); }

// Drops the last path component: "/sys/a/b" gives "/sys/a" and "/sys" gives "/". A text without a
// slash, the empty one included, comes back unchanged.
std::string OstrelUsbEnumerator::getBaseLocationPath(std::string const& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string readLine(std::string const& path) {
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line)) return {};
    // getline removes only the newline, so a carriage return before it is cut here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::vector<std::string> glob(std::vector<std::string> const& patterns) {
    std::vector<std::string> result;
    for (const auto& pattern : patterns) {
        glob_t found{};
        // Matches come back sorted within each pattern, by text and not by number: ttyACM10
        // precedes ttyACM2. A pattern without matches returns nonzero and adds nothing.
        if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
            for (size_t i = 0; i < found.gl_pathc; ++i) result.emplace_back(found.gl_pathv[i]);
        }
        ::globfree(&found);
    }
    return result;
}

std::string usbSysFsFriendlyName(std::string const& path) {
    const auto manufacturer = readLine(path + "/manufacturer");
    const auto product = readLine(path + "/product");
    const auto serial = readLine(path + "/serial");
    if (manufacturer.empty() && product.empty() && serial.empty()) return {};
    return fmt::format("{} {} {}", manufacturer, product, serial);
}

// Without a serial the text still ends in the blank after the product id.
std::string usbSysFsHwString(std::string const& path) {
    const auto serial = readLine(path + "/serial");
    return fmt::format("USB VID:PID={}:{} {}", readLine(path + "/idVendor"), readLine(path + "/idProduct"),
                       serial.empty() ? std::string() : fmt::format("SNR={}", serial));
}

unsigned int usbSysFsGetUsbHubPortNumber(std::string const& path) {
    auto text = readLine(path + "/devpath");
    // Behind nested hubs devpath lists the port at each level, so "1.3.7" means port 7 of the last
    // hub. Without a dot the whole text is the port.
    if (const auto dot = text.rfind('.'); dot != std::string::npos) text = text.substr(dot + 1);
    return sysfsNumber(text);
}

unsigned int usbSysFsGetBusNumber(std::string const& path) { return sysfsNumber(readLine(path + "/busnum")); }

unsigned int usbSysFsGetDevNumber(std::string const& path) { return sysfsNumber(readLine(path + "/devnum")); }

std::string usbSysFsGetLocationInfo(std::string const& path) {
    // The port number belongs to the device, but bus and device number are read from its parent
    // directory, the hub. Port 2 on a hub with bus 1 and device number 5 gives
    // "Port_#0002.Hub_#1005".
    const auto hub = dirName(path);
    return fmt::format("Port_#{:04d}.Hub_#{:01d}{:03d}", usbSysFsGetUsbHubPortNumber(path), usbSysFsGetBusNumber(hub),
                       usbSysFsGetDevNumber(hub));
}

std::string mountPointIn(std::string const& mountsFile, std::string const& devicePath) {
    std::ifstream file(mountsFile);
    if (!file) return {};
    std::string line;
    while (std::getline(file, line)) {
        const auto blank = line.find(' ');
        // The device field is decoded before comparing, since it may hold escapes too. For a line
        // without a blank, find returns npos and substr takes the whole line.
        if (decodeMountField(line.substr(0, blank)) != devicePath) continue;
        // The first line naming the device decides, even when it has no mount point; later lines
        // are not consulted.
        if (blank == std::string::npos) return {};
        const auto next = line.find(' ', blank + 1);
        return decodeMountField(line.substr(blank + 1, next == std::string::npos ? std::string::npos : next - blank - 1));
    }
    return {};
}

std::vector<VcpInfo> OstrelUsbEnumerator::getVirtualComPorts() {
    std::vector<VcpInfo> result;
    for (const auto& path : glob({paths::path(paths::Location::Dev, "ttyACM*")})) {
        VcpInfo info;
        info.port = path;
        const auto name = baseName(path);
        // The device link leads to the USB interface directory; its parent is the device directory
        // that holds the id files.
        info.sysfsPath = realPath(paths::path(paths::Location::Sys, "class/tty/" + name + "/device"));
        const auto usbDevice = dirName(info.sysfsPath);
        // A port whose link does not resolve is still listed, with the fallback texts set below.
        if (!info.sysfsPath.empty() && exists(usbDevice)) {
            info.description = usbSysFsFriendlyName(usbDevice);
            info.hardwareId = usbSysFsHwString(usbDevice);
            info.locationInfo = usbSysFsGetLocationInfo(usbDevice);
        }
        if (info.description.empty()) info.description = name;
        if (info.hardwareId.empty()) info.hardwareId = "n/a";
        result.push_back(std::move(info));
    }
    return result;
}

std::vector<MscInfo> OstrelUsbEnumerator::getMassStorageDevices() {
    logger->trace("getMassStorageDevices()");
    std::vector<MscInfo> result;
    for (const auto& entry : glob({paths::path(paths::Location::Sys, "class/block/*")})) {
        logger->trace("Checking block device: {}", entry);
        const auto resolved = realPath(entry);
        if (resolved.find("usb") == std::string::npos) continue;
        logger->trace("Found usb drive: {}", resolved);
        // The SCSI host directory sits directly below the USB interface, so cutting at the last
        // "/host" leaves the interface path. A disk and its partitions thus share one sysfsPath.
        const auto host = resolved.rfind("/host");
        if (host == std::string::npos) continue;
        MscInfo info;
        info.sysfsPath = resolved.substr(0, host);
        const auto usbDevice = dirName(info.sysfsPath);
        logger->trace("checking path: {}", usbDevice);
        if (!exists(usbDevice)) {
            logger->trace("Invalid path");
            continue;
        }
        info.description = usbSysFsFriendlyName(usbDevice);
        info.hardwareId = usbSysFsHwString(usbDevice);
        info.locationInfo = usbSysFsGetLocationInfo(usbDevice);
        // The lookup uses the block entry's own name, so sdf and sdf1 can each yield a record with
        // a different mount point.
        const auto mountPoint =
            mountPointIn(paths::path(paths::Location::Proc, "mounts"), paths::path(paths::Location::Dev, baseName(entry)));
        logger->trace("Found mouting point: {}", mountPoint);
        // Unmounted volumes are dropped here, so the pairing with ports never sees them.
        if (mountPoint.empty()) continue;
        info.mountPoint = mountPoint;
        result.push_back(std::move(info));
    }
    return result;
}

}  // namespace crv
