#pragma once

// The simulated drive on pseudo-terminals (python3.12 -m sim.drive --pty-rtu --pty-ol), started by the
// test itself, and a fixture tree of /dev and sysfs in which its RTU line is a USB-serial adapter
// (ttyUSB0, FTDI) and its OL line one of the maker's virtual COM ports (ttyACM0, 5e3b:0005). The
// plug-in's port listing reads the tree through CORVANE_TEST_DEV and CORVANE_TEST_SYS, which must be set
// before the plug-in is loaded.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace crv::test {

class SerialSim {
public:
    // rtuAddresses like "1,2"; the simulator's output lines "<what> <value>" are kept by <what>.
    explicit SerialSim(const std::string& rtuAddresses, const std::string& testsDir) {
        control = (std::filesystem::temp_directory_path() / ("corvane-rtu-sim-" + std::to_string(::getpid()) + "-" +
                                                             std::to_string(counter()++) + ".sock"))
                      .string();
        process = std::make_unique<ChildProcess>(
            std::vector<std::string>{python312(), "-m", "sim.drive", "--pty-rtu", "--rtu-addresses", rtuAddresses,
                                     "--pty-ol", "--control", control, "--duration", "600"},
            testsDir);
        ready = process->awaitStart([this](const std::string& line) { return served.take(line); });
    }
    ~SerialSim() {
        process->stop(0);
        std::error_code ignored;
        std::filesystem::remove(control, ignored);
    }
    SerialSim(const SerialSim&) = delete;
    SerialSim& operator=(const SerialSim&) = delete;

    std::string rtuPath() const { return value("pty-rtu"); }
    std::string olPath() const { return value("pty-ol"); }
    std::string value(const std::string& key) const { return served.value(key); }

    bool ready = false;
    std::string control;

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::unique_ptr<ChildProcess> process;
    Announcements served;
};

// /dev/ttyUSB0 -> the RTU line behind an FTDI adapter, /dev/ttyACM0 -> the OL line behind the maker's VCP.
class SerialPortTree {
public:
    SerialPortTree(const std::string& rtuTerminal, const std::string& olTerminal) {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-rtu-tree-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        root = pattern;
        const std::string usb = "sys/devices/pci0000:00/0000:00:14.0/usb1";
        hub(usb, "1", "1");
        usbDevice(usb + "/1-2", "0403", "6001", "FTDI", "FT232R USB UART", "A1", "2", "1", "4");
        tty("ttyUSB0", usb + "/1-2/1-2:1.0/ttyUSB0", rtuTerminal);
        usbDevice(usb + "/1-3", "5e3b", "0005", "Ostrel", "Ostrel Drive", "SIM1", "3", "1", "5");
        tty("ttyACM0", usb + "/1-3/1-3:1.0", olTerminal);
    }
    ~SerialPortTree() {
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }
    SerialPortTree(const SerialPortTree&) = delete;
    SerialPortTree& operator=(const SerialPortTree&) = delete;

    // Points the process's path redirection at the tree (read once, when the first deliverable asks).
    void exportEnvironment() const {
        ::setenv("CORVANE_TEST_DEV", (root + "/dev").c_str(), 1);
        ::setenv("CORVANE_TEST_SYS", (root + "/sys").c_str(), 1);
    }
    std::string device(const std::string& name) const { return root + "/dev/" + name; }

    std::string root;

private:
    void file(const std::string& relative, const std::string& content) const {
        const std::filesystem::path p = root + "/" + relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << content << "\n";
    }
    void link(const std::string& relative, const std::string& target) const {
        const std::filesystem::path p = root + "/" + relative;
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::create_symlink(target, p);
    }
    void hub(const std::string& dir, const std::string& bus, const std::string& dev) const {
        file(dir + "/busnum", bus);
        file(dir + "/devnum", dev);
    }
    void usbDevice(const std::string& dir, const std::string& vendor, const std::string& product,
                   const std::string& manufacturer, const std::string& name, const std::string& serial,
                   const std::string& devpath, const std::string& bus, const std::string& dev) const {
        file(dir + "/idVendor", vendor);
        file(dir + "/idProduct", product);
        file(dir + "/manufacturer", manufacturer);
        file(dir + "/product", name);
        file(dir + "/serial", serial);
        file(dir + "/devpath", devpath);
        file(dir + "/busnum", bus);
        file(dir + "/devnum", dev);
    }
    void tty(const std::string& name, const std::string& sysDir, const std::string& terminal) const {
        std::filesystem::create_directories(root + "/" + sysDir);
        std::filesystem::create_directories(root + "/sys/class/tty/" + name);
        link("sys/class/tty/" + name + "/device", "../../../" + sysDir.substr(std::string("sys/").size()));
        link("dev/" + name, terminal);
    }
};

}  // namespace crv::test
