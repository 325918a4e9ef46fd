#pragma once

// A fixture tree of device nodes and sysfs that the port listing reads in place of /dev and /sys, with
// the USB devices of the maker and of others as the kernel lays them out.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/platform_paths.hpp"

namespace serial_test {

class PortFixture {
public:
    PortFixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-serial-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = pattern;
        std::filesystem::create_directories(root + "/dev");
        std::filesystem::create_directories(root + "/sys/class/tty");
        crv::paths::redirect(crv::paths::Location::Dev, root + "/dev");
        crv::paths::redirect(crv::paths::Location::Sys, root + "/sys");
    }
    ~PortFixture() {
        crv::paths::redirect(crv::paths::Location::Dev, "");
        crv::paths::redirect(crv::paths::Location::Sys, "");
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    PortFixture(const PortFixture&) = delete;
    PortFixture& operator=(const PortFixture&) = delete;

    // A file below the root with the given content (a line end is added, as sysfs does).
    void file(const std::string& relative, const std::string& content) const {
        const std::filesystem::path p = root + "/" + relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << content << "\n";
    }

    void directory(const std::string& relative) const { std::filesystem::create_directories(root + "/" + relative); }

    // A symbolic link below the root pointing at target (relative to the link, or absolute).
    void link(const std::string& relative, const std::string& target) const {
        const std::filesystem::path p = root + "/" + relative;
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::create_symlink(target, p);
    }

    // A device node: a plain file, or a link to a real terminal (a pseudo-terminal's slave).
    void device(const std::string& name, const std::string& terminal = "") const {
        if (terminal.empty()) {
            file("dev/" + name, "");
        } else {
            link("dev/" + name, terminal);
        }
    }

    // A USB device folder under sysfs with its descriptor files; an empty text leaves the file out.
    void usbDevice(const std::string& dir, const std::string& vendor, const std::string& product,
                   const std::string& manufacturer, const std::string& productName, const std::string& serialNumber,
                   const std::string& devpath, const std::string& busnum, const std::string& devnum) const {
        directory(dir);
        const auto put = [&](const char* name, const std::string& value) {
            if (!value.empty()) file(dir + "/" + name, value);
        };
        put("idVendor", vendor);
        put("idProduct", product);
        put("manufacturer", manufacturer);
        put("product", productName);
        put("serial", serialNumber);
        put("devpath", devpath);
        put("busnum", busnum);
        put("devnum", devnum);
    }

    // A hub (or root hub) folder with its bus and device numbers.
    void hub(const std::string& dir, const std::string& busnum, const std::string& devnum) const {
        directory(dir);
        file(dir + "/busnum", busnum);
        file(dir + "/devnum", devnum);
    }

    // /sys/class/tty/<name>/device pointing at a folder of the fixture's sysfs.
    void ttyDevice(const std::string& name, const std::string& sysDir) const {
        directory("sys/class/tty/" + name);
        link("sys/class/tty/" + name + "/device", "../../../" + sysDir.substr(std::string("sys/").size()));
    }

    std::string canonical(const std::string& relative) const {
        return std::filesystem::canonical(root + "/" + relative).string();
    }

    std::string root;
};

}  // namespace serial_test
