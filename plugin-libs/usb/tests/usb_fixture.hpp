#pragma once

// A fixture sysfs / dev / proc tree describing the maker's USB drives, with the platform paths of this
// process pointed at it while the fixture lives.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/platform_paths.hpp"

namespace crv::test {

class UsbFixture {
public:
    UsbFixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-enum-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        for (auto sub : {"sys/class/tty", "sys/class/block", "sys/devices/pci0000:00", "dev", "proc", "lock"}) {
            std::filesystem::create_directories(root / sub);
        }
        write("proc/mounts", "");
        paths::redirect(paths::Location::Sys, (root / "sys").string());
        paths::redirect(paths::Location::Dev, (root / "dev").string());
        paths::redirect(paths::Location::Proc, (root / "proc").string());
        paths::redirect(paths::Location::LockFolder, (root / "lock").string());
    }
    ~UsbFixture() {
        for (auto location : {paths::Location::Sys, paths::Location::Dev, paths::Location::Proc,
                              paths::Location::LockFolder}) {
            paths::redirect(location, "");
        }
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    UsbFixture(UsbFixture const&) = delete;
    UsbFixture& operator=(UsbFixture const&) = delete;

    // A hub that is device devnum on bus busnum; answers its directory below sys/devices.
    std::string addHub(unsigned bus, unsigned devnum, std::string const& name) {
        const auto dir = "sys/devices/pci0000:00/usb" + std::to_string(bus) + "/" + name;
        std::filesystem::create_directories(root / dir);
        write(dir + "/busnum", std::to_string(bus) + "\n");
        write(dir + "/devnum", std::to_string(devnum) + "\n");
        return dir;
    }

    // A USB device on port hubPort of the hub directory; answers its directory.
    std::string addDevice(std::string const& hub, unsigned hubPort, std::string const& vendor,
                          std::string const& product, std::string const& serial) {
        const auto name = hub.substr(hub.rfind('/') + 1) + "." + std::to_string(hubPort);
        const auto dir = hub + "/" + name;
        std::filesystem::create_directories(root / dir);
        write(dir + "/devpath", name.substr(name.find('-') + 1) + "\n");
        write(dir + "/idVendor", vendor + "\n");
        write(dir + "/idProduct", product + "\n");
        write(dir + "/manufacturer", "Ostrel\n");
        write(dir + "/product", "Drive\n");
        if (!serial.empty()) write(dir + "/serial", serial + "\n");
        return dir;
    }

    // A CDC-ACM interface of the device with its tty; answers the interface's absolute path.
    std::string addVcp(std::string const& device, std::string const& tty, int interface = 0) {
        const auto dir = device + "/" + device.substr(device.rfind('/') + 1) + ":1." + std::to_string(interface);
        std::filesystem::create_directories(root / dir / "tty" / tty);
        std::filesystem::create_directories(root / "sys/class/tty" / tty);
        std::filesystem::create_directory_symlink(root / dir, root / "sys/class/tty" / tty / "device");
        write("dev/" + tty, "");
        return (root / dir).string();
    }

    // Points the device file of a tty at a terminal (for example a simulated drive's pseudo-terminal).
    void linkTty(std::string const& tty, std::string const& terminal) {
        std::error_code ignored;
        std::filesystem::remove(root / "dev" / tty, ignored);
        std::filesystem::create_symlink(terminal, root / "dev" / tty);
    }

    // The interface of a tty attaches again under another name, as after a re-enumeration: the old tty
    // vanishes, the new one hangs below the same interface and its device file leads to the terminal.
    void renameTty(std::string const& from, std::string const& to, std::string const& terminal) {
        const auto interface = std::filesystem::read_symlink(root / "sys/class/tty" / from / "device");
        std::error_code ignored;
        std::filesystem::remove_all(root / "sys/class/tty" / from, ignored);
        std::filesystem::remove(root / "dev" / from, ignored);
        std::filesystem::create_directories(root / "sys/class/tty" / to);
        std::filesystem::create_directory_symlink(interface, root / "sys/class/tty" / to / "device");
        linkTty(to, terminal);
    }

    // Points another process's platform paths at the tree (read by every deliverable on first use).
    void exportEnvironment() const {
        ::setenv("CORVANE_TEST_SYS", (root / "sys").c_str(), 1);
        ::setenv("CORVANE_TEST_DEV", (root / "dev").c_str(), 1);
        ::setenv("CORVANE_TEST_PROC", (root / "proc").c_str(), 1);
        ::setenv("CORVANE_TEST_LOCK_FOLDER", (root / "lock").c_str(), 1);
    }

    // A tty whose device link leads nowhere.
    void addBrokenVcp(std::string const& tty) {
        std::filesystem::create_directories(root / "sys/class/tty" / tty);
        std::filesystem::create_directory_symlink(root / "nowhere", root / "sys/class/tty" / tty / "device");
        write("dev/" + tty, "");
    }

    // A mass-storage interface with a disk (and optionally one partition); answers the interface's
    // absolute path.
    std::string addMsc(std::string const& device, std::string const& disk, bool withPartition = false,
                       int interface = 2) {
        const auto dir = device + "/" + device.substr(device.rfind('/') + 1) + ":1." + std::to_string(interface);
        const auto block = dir + "/host7/target7:0:0/7:0:0:0/block/" + disk;
        std::filesystem::create_directories(root / block);
        std::filesystem::create_directory_symlink(root / block, root / "sys/class/block" / disk);
        if (withPartition) {
            std::filesystem::create_directories(root / block / (disk + "1"));
            std::filesystem::create_directory_symlink(root / block / (disk + "1"), root / "sys/class/block" / (disk + "1"));
        }
        return (root / dir).string();
    }

    // A block device that is not on USB.
    void addPlainDisk(std::string const& disk) {
        const auto block = "sys/devices/pci0000:00/ata1/host0/target0:0:0/0:0:0:0/block/" + disk;
        std::filesystem::create_directories(root / block);
        std::filesystem::create_directory_symlink(root / block, root / "sys/class/block" / disk);
    }

    void mount(std::string const& block, std::string const& escapedMountPoint) {
        std::ofstream(root / "proc/mounts", std::ios::app)
            << devPath(block) << " " << escapedMountPoint << " vfat rw,relatime 0 0\n";
    }

    std::string devPath(std::string const& name) const { return (root / "dev" / name).string(); }
    std::string path(std::string const& relative) const { return (root / relative).string(); }
    void write(std::string const& relative, std::string const& text) const { std::ofstream(root / relative) << text; }

    std::filesystem::path root;
};

}  // namespace crv::test
