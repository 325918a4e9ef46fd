/*
 * Finds the serial device nodes by name pattern and describes each one from sysfs. list_ports()
 * globs the device directory, works out from each tty name where the directory of its USB device
 * lies, and hands that directory to the usb_sysfs helpers, which read one-line attribute files and
 * format them into description, hardware id and location. An attribute that cannot be read arrives
 * as an empty string, so a port is still listed, with fallback texts where needed. No port is
 * opened, and nothing is kept between calls.
 */
#include <glob.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/platform_paths.hpp"
#include "common/sysfs_number.hpp"
#include "plugin-libs/serial/list_ports.hpp"

namespace serial {

namespace {

using crv::paths::Location;

// printf into a string; empty on a formatting error.
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
    // A result that does not fit makes vsnprintf report its length, so the next pass has the exact
    // room: 300 characters resize the buffer to 301, terminator included. The argument list is
    // started anew on each pass because vsnprintf uses it up.
    std::vector<char> buffer(256);
    for (int attempt = 0; attempt < 6; ++attempt) {
        va_list args;
        va_start(args, fmt);
        const int needed = std::vsnprintf(buffer.data(), buffer.size(), fmt, args);
        va_end(args);
        if (needed < 0) return {};
        if (static_cast<size_t>(needed) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(needed));
        buffer.resize(static_cast<size_t>(needed) + 1);
    }
    return {};
}

// The canonical absolute path with every link resolved; empty when that fails.
std::string realpath(const std::string& path) {
    // With a null buffer the C function allocates the result itself, hence the free after the
    // copy.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return {};
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::string basename(const std::string& path) {
    const size_t pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a path without a slash comes
// back unchanged. An empty path, as a failed realpath() leaves it, therefore stays empty through
// repeated calls, and list_ports() can test for it.
std::string dirname(const std::string& path) {
    const size_t pos = path.rfind('/');
    if (pos == std::string::npos) return path;
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

// stat follows links, so a link whose target is gone counts as absent.
bool pathExists(const std::string& path) {
    struct stat sb {};
    return ::stat(path.c_str(), &sb) == 0;
}

// The file's first line without its line end; empty when it cannot be read.
std::string read_line(const std::string& file) {
    std::ifstream in(file);
    if (!in) return {};
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string usb_sysfs_friendly_name(const std::string& usbDeviceDir) {
    const std::string manufacturer = read_line(usbDeviceDir + "/manufacturer");
    const std::string product = read_line(usbDeviceDir + "/product");
    const std::string serial = read_line(usbDeviceDir + "/serial");
    // An empty answer lets list_ports() fall back to the tty name. If only some of the parts are
    // missing, their separating blanks stay in the text.
    if (manufacturer.empty() && product.empty() && serial.empty()) return {};
    return format("%s %s %s", manufacturer.c_str(), product.c_str(), serial.c_str());
}

std::string usb_sysfs_hw_string(const std::string& usbDeviceDir) {
    const std::string serialNumber = read_line(usbDeviceDir + "/serial");
    const std::string snr = serialNumber.empty() ? std::string() : format("SNR=%s", serialNumber.c_str());
    return format("USB VID:PID=%s:%s %s", read_line(usbDeviceDir + "/idVendor").c_str(),
                  read_line(usbDeviceDir + "/idProduct").c_str(), snr.c_str());
}

}  // namespace

uint32_t usb_sysfs_get_usb_hub_port_number(const std::string& usbDeviceDir) {
    std::string devpath = read_line(usbDeviceDir + "/devpath");
    // Behind hubs the path lists one port per level: "1.4.2" leaves "2", the port on the nearest
    // hub. A path without a dot is the port number already.
    if (const size_t dot = devpath.rfind('.'); dot != std::string::npos) devpath = devpath.substr(dot + 1);
    return crv::sysfsNumber(devpath);
}

uint32_t usb_sysfs_get_bus_number(const std::string& usbDeviceDir) {
    return crv::sysfsNumber(read_line(usbDeviceDir + "/busnum"));
}

uint32_t usb_sysfs_get_dev_number(const std::string& usbDeviceDir) {
    return crv::sysfsNumber(read_line(usbDeviceDir + "/devnum"));
}

std::string usb_sysfs_get_location_info(const std::string& usbDeviceDir) {
    // In sysfs a USB device's directory lies inside that of the hub it is plugged into. Port 2 on
    // the hub with bus number 1 and device number 5 gives "Port_#0002.Hub_#1005".
    const std::string hub = dirname(usbDeviceDir);
    return format("Port_#%04u.Hub_#%u%03u", usb_sysfs_get_usb_hub_port_number(usbDeviceDir),
                  usb_sysfs_get_bus_number(hub), usb_sysfs_get_dev_number(hub));
}

std::vector<PortInfo> list_ports() {
    std::vector<PortInfo> ports;

    const char* const patterns[] = {"ttyACM*", "ttyS*", "ttyUSB*", "tty.*", "cu.*"};
    glob_t globbed{};
    int flags = 0;
    for (const char* pattern : patterns) {
        const std::string full = crv::paths::path(Location::Dev, pattern);
        ::glob(full.c_str(), flags, nullptr, &globbed);
        // The first call must run without this flag because it starts the list; the later ones
        // extend it. The ports thus come out grouped in the order of the patterns.
        flags = GLOB_APPEND;
    }

    for (size_t i = 0; i < globbed.gl_pathc; ++i) {
        const std::string devicePath = globbed.gl_pathv[i];
        const std::string name = basename(devicePath);
        const std::string link = crv::paths::path(Location::Sys, format("class/tty/%s/device", name.c_str()));

        PortInfo info;
        info.port = devicePath;
        std::string usbDeviceDir;
        const std::string prefix = name.substr(0, 6);
        const bool usb = prefix == "ttyUSB" || prefix == "ttyACM";
        if (prefix == "ttyUSB") {
            // A USB serial converter: the tty hangs below an interface of the USB device.
            info.devicePath = realpath(link);
            // Two levels up: ".../1-2/1-2:1.0/ttyUSB0" gives ".../1-2".
            usbDeviceDir = dirname(dirname(info.devicePath));
        } else if (prefix == "ttyACM") {
            // A modem-class device: the tty's device is the interface of the USB device.
            info.devicePath = realpath(link);
            // One level up is enough here: ".../1-2/1-2:1.0" gives ".../1-2".
            usbDeviceDir = dirname(info.devicePath);
        } else if (const std::string idFile = link + "/id"; pathExists(idFile)) {
            info.hardwareId = read_line(idFile);
            info.devicePath = idFile;
        }

        // An unresolved link leaves the directory empty; such a port skips the USB details and
        // gets the fallbacks below.
        if (usb && !usbDeviceDir.empty() && pathExists(usbDeviceDir)) {
            info.description = usb_sysfs_friendly_name(usbDeviceDir);
            info.hardwareId = usb_sysfs_hw_string(usbDeviceDir);
            info.location = usb_sysfs_get_location_info(usbDeviceDir);
        }

        if (info.description.empty()) info.description = name;
        if (info.hardwareId.empty()) info.hardwareId = "n/a";
        ports.push_back(std::move(info));
    }
    ::globfree(&globbed);
    return ports;
}

}  // namespace serial
