// Any bytes as what the USB enumeration reads from the machine: a mounts table (the format of
// /proc/mounts, with its octal escapes), the sysfs number files of a USB device and its hub (devpath,
// busnum, devnum), and a USB location text as the USB bus decodes it. Each must give a result or a clean
// failure; the enumeration and the serial-port library read sysfs numbers alike; a location text
// made from sysfs numbers decodes to the port and hub it was made from.
//
// Input: one selector byte, then the payload. Selector 0: the payload is the mounts table. Selector 1: the
// payload is devpath, busnum and devnum, separated by zero bytes. Otherwise: the location text.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <spdlog/spdlog.h>

#include "common/bus_hardware_id.hpp"
#include "common/logger.hpp"
#include "plugin-libs/usb/ostrel_usb_enumerator.hpp"
#include "modbus/src/plugin/modbus_usb_hardware.hpp"
#include "plugin-libs/serial/list_ports.hpp"

namespace {

// A hub folder with a device folder inside, made once and removed at the end.
struct SysfsTree {
    SysfsTree() {
        // In memory where the machine offers it: a disk file system may flush a file rewritten in place.
        std::error_code noShm;
        std::filesystem::path const base =
            std::filesystem::is_directory("/dev/shm", noShm) ? "/dev/shm" : std::filesystem::temp_directory_path();
        std::string pattern = (base / "corvane-usbfuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root = pattern;
        std::filesystem::create_directories(device());
    }
    ~SysfsTree() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::string hub() const { return root + "/usb1"; }
    std::string device() const { return hub() + "/1-2"; }
    static void write(std::string const& path, std::string const& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    std::string root;
};

std::string part(std::string const& payload, size_t index) {
    size_t begin = 0;
    for (size_t i = 0; i < index; ++i) {
        begin = payload.find('\0', begin);
        if (begin == std::string::npos) return {};
        ++begin;
    }
    return payload.substr(begin, payload.find('\0', begin) - begin);
}

// The decoder logs every refusal; thousands of refusals are the point here, not their log lines.
crv::ModbusUsbHardware const& usbBus() {
    static bool const quiet = [] {
        cvlog::Logger::getLogger(cvlog::CORVANE_USB)->set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    static crv::ModbusUsbHardware const bus(crv::BusHardwareId("USB BUS", "VCP", "UsbFuzz", "UsbFuzz", "fuzz"));
    return bus;
}

void mountsTable(std::string const& table) {
    int const fd = ::memfd_create("mounts", MFD_CLOEXEC);
    if (fd < 0) return;
    if (::write(fd, table.data(), table.size()) == static_cast<ssize_t>(table.size())) {
        std::string const path = "/proc/self/fd/" + std::to_string(fd);
        std::string const firstDevice = table.substr(0, table.find_first_of(" \n"));
        for (std::string const& device : {std::string("/dev/sdb"), firstDevice}) {
            // A decoded field is never longer than the table it came from.
            if (crv::mountPointIn(path, device).size() > table.size()) std::abort();
        }
    }
    ::close(fd);
}

void sysfsNumbers(std::string const& payload) {
    static SysfsTree const tree;
    SysfsTree::write(tree.device() + "/devpath", part(payload, 0));
    SysfsTree::write(tree.hub() + "/busnum", part(payload, 1));
    SysfsTree::write(tree.hub() + "/devnum", part(payload, 2));

    unsigned const port = crv::usbSysFsGetUsbHubPortNumber(tree.device());
    unsigned const bus = crv::usbSysFsGetBusNumber(tree.hub());
    unsigned const dev = crv::usbSysFsGetDevNumber(tree.hub());
    // The serial-port listing and the enumeration read the same files by one rule, whatever they hold.
    if (port != serial::usb_sysfs_get_usb_hub_port_number(tree.device())) std::abort();
    if (bus != serial::usb_sysfs_get_bus_number(tree.hub())) std::abort();
    if (dev != serial::usb_sysfs_get_dev_number(tree.hub())) std::abort();
    std::string const location = crv::usbSysFsGetLocationInfo(tree.device());
    if (location != serial::usb_sysfs_get_location_info(tree.device())) std::abort();

    // The USB bus takes port and hub back out of the text: numbers that fit its 16 bits come back
    // unchanged (the hub is the bus number followed by the device number in three digits).
    crv::ResultInt const decoded = usbBus().decodeHubPortInfo(location);
    uint64_t const hub = uint64_t{bus} * 1000 + dev;
    if (port <= 0xFFFF && dev <= 999 && hub <= 0xFFFF) {
        if (decoded.hasError() || decoded.getResult() != static_cast<int64_t>((uint64_t{port} << 16) | hub)) std::abort();
    } else if (!decoded.hasError() && static_cast<unsigned>(decoded.getResult() >> 16) != port) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string const payload(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: mountsTable(payload); break;
    case 1: sysfsNumbers(payload); break;
    default: (void)usbBus().decodeHubPortInfo(payload); break;
    }
    return 0;
}
