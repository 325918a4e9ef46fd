// The port listing over a fixture tree of device nodes and sysfs.

#include <gtest/gtest.h>

#include "plugin-libs/serial/list_ports.hpp"
#include "plugin-libs/serial/serial.hpp"
#include "plugin-libs/serial/tests/port_fixture.hpp"
#include "plugin-libs/serial/tests/pty_pair.hpp"

using serial::PortInfo;
using serial_test::PortFixture;

namespace {

// Relative to the fixture root and without a leading slash. It has to begin with "sys/", which
// ttyDevice cuts off to build its link.
const std::string kPci = "sys/devices/pci0000:00/0000:00:14.0";

// Strips the folders, because the fixture root has a different random name in each run.
std::vector<std::string> portNames(const std::vector<PortInfo>& ports) {
    std::vector<std::string> names;
    for (const auto& p : ports) names.push_back(p.port.substr(p.port.rfind('/') + 1));
    return names;
}

}  // namespace

TEST(ListPorts, NoSerialPortGivesAnEmptyList) {
    // Must exist before list_ports is called: its constructor redirects /dev and /sys to the tree,
    // and its destructor ends that.
    PortFixture fixture;
    fixture.device("tty0");
    fixture.device("ttyprintk");
    fixture.device("null");
    EXPECT_TRUE(serial::list_ports().empty());
}

TEST(ListPorts, PatternOrderEachPatternSorted) {
    PortFixture fixture;
    // Created out of order, so the expected order cannot come from creation. ttyAMA0 must not be
    // listed, while ttyUSB is, even without a number.
    for (const char* name : {"ttyUSB0", "ttyS2", "ttyS10", "cu.usbmodem1", "ttyACM1", "tty.usbserial", "ttyS0",
                             "ttyACM0", "ttyS1", "ttyAMA0", "ttyUSB"}) {
        fixture.device(name);
    }
    // Within a group the names sort as text, so ttyS10 precedes ttyS2. The groups themselves do
    // not: sorted as a whole, cu.usbmodem1 would come first instead of last.
    EXPECT_EQ(portNames(serial::list_ports()),
              (std::vector<std::string>{"ttyACM0", "ttyACM1", "ttyS0", "ttyS1", "ttyS10", "ttyS2", "ttyUSB",
                                        "ttyUSB0", "tty.usbserial", "cu.usbmodem1"}));
}

TEST(ListPorts, OnBoardPorts) {
    PortFixture fixture;
    fixture.device("ttyS0");
    fixture.device("ttyS1");
    fixture.device("ttyS4");
    // ttyS4 has a platform device with an id file, ttyS1 a device without one, ttyS0 no sysfs at all.
    fixture.file("sys/devices/pnp0/00:05/id", "PNP0501");
    // The link sits in sys/class/tty/ttyS4, so its three "../" lead to sys, and from there to
    // devices/pnp0/00:05.
    fixture.ttyDevice("ttyS4", "sys/devices/pnp0/00:05");
    fixture.directory("sys/devices/platform/serial8250/tty/ttyS1");
    fixture.ttyDevice("ttyS1", "sys/devices/platform/serial8250");

    const auto ports = serial::list_ports();
    ASSERT_EQ(ports.size(), 3u);
    // A device folder without an id file must give the same entry as no sysfs at all: the name as
    // description and "n/a" as hardware id.
    for (size_t i = 0; i < 2; ++i) {
        const std::string name = i == 0 ? "ttyS0" : "ttyS1";
        EXPECT_EQ(ports[i].port, fixture.root + "/dev/" + name);
        EXPECT_EQ(ports[i].description, name);
        EXPECT_EQ(ports[i].hardwareId, "n/a");
        EXPECT_EQ(ports[i].location, "");
        EXPECT_EQ(ports[i].devicePath, "");
    }
    EXPECT_EQ(ports[2].description, "ttyS4");
    EXPECT_EQ(ports[2].hardwareId, "PNP0501");
    // The path of the id file runs through the class link and is not resolved, unlike the
    // canonical device paths of USB ports.
    EXPECT_EQ(ports[2].devicePath, fixture.root + "/sys/class/tty/ttyS4/device/id");
    EXPECT_EQ(ports[2].location, "");
}

TEST(ListPorts, UsbPortsCarryTheirDescriptorsAndLocation) {
    PortFixture fixture;
    // Bus 3: root hub (device 1), an external hub on its port 1 (device 5), the maker's drive on port 4 of
    // that hub, the maker's USB-CAN adapter on root port 2.
    const std::string usb3 = kPci + "/usb3";
    // The hub's own numbers matter because the location of a port names the hub it is plugged
    // into, here bus 3, device 1.
    fixture.hub(usb3, "3", "1");
    fixture.usbDevice(usb3 + "/3-1", "05e3", "0610", "", "USB2.0 Hub", "", "1", "3", "5");
    fixture.usbDevice(usb3 + "/3-1/3-1.4", "5e3b", "0005", "Ostrel", "Ostrel Drive", "0123ABC", "1.4", "3", "9");
    fixture.directory(usb3 + "/3-1/3-1.4/3-1.4:1.0/tty/ttyACM0");
    // For a ttyACM port the link ends at the interface folder, and the descriptor files lie one
    // level up.
    fixture.ttyDevice("ttyACM0", usb3 + "/3-1/3-1.4/3-1.4:1.0");
    fixture.device("ttyACM0");
    fixture.usbDevice(usb3 + "/3-2", "5e3b", "0006", "Ostrel", "KW USB-CAN", "KW77", "2", "3", "7");
    // The link may be made before its target exists; both only have to be there when the ports are
    // listed.
    fixture.ttyDevice("ttyACM1", usb3 + "/3-2/3-2:1.0");
    fixture.directory(usb3 + "/3-2/3-2:1.0/tty/ttyACM1");
    fixture.device("ttyACM1");

    // Bus 1: a converter of another maker without a serial number on root port 2; the tty hangs below
    // the interface.
    const std::string usb1 = kPci + "/usb1";
    fixture.hub(usb1, "1", "1");
    fixture.usbDevice(usb1 + "/1-2", "0403", "6001", "FTDI", "FT232R USB UART", "", "2", "1", "4");
    fixture.directory(usb1 + "/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0");
    // For a ttyUSB port the link ends one folder below the interface, so the descriptors are two
    // levels up instead of one.
    fixture.ttyDevice("ttyUSB0", usb1 + "/1-2/1-2:1.0/ttyUSB0");
    fixture.device("ttyUSB0");

    // Bus 10: a device with empty descriptor texts behind hub 5.
    const std::string usb10 = kPci + "/usb10";
    fixture.hub(usb10, "10", "1");
    fixture.hub(usb10 + "/10-3", "10", "5");
    fixture.usbDevice(usb10 + "/10-3/10-3.2", "1a86", "7523", "", "", "", "3.2", "10", "6");
    fixture.directory(usb10 + "/10-3/10-3.2/10-3.2:1.0/ttyUSB1/tty/ttyUSB1");
    fixture.ttyDevice("ttyUSB1", usb10 + "/10-3/10-3.2/10-3.2:1.0/ttyUSB1");
    fixture.device("ttyUSB1");

    // A device whose numbers cannot be read.
    fixture.directory("sys/devices/virtual/odd/dev");
    // Neither "x.y" nor "bus" is a number, and there are no vendor or product files. The port must
    // still be listed, with zeros and empty ids.
    fixture.file("sys/devices/virtual/odd/dev/devpath", "x.y");
    fixture.file("sys/devices/virtual/odd/busnum", "bus");
    fixture.ttyDevice("ttyACM2", "sys/devices/virtual/odd/dev/if");
    fixture.directory("sys/devices/virtual/odd/dev/if");
    fixture.device("ttyACM2");

    // A USB port whose sysfs link is missing: nothing but its name is known.
    fixture.device("ttyUSB2");

    const auto ports = serial::list_ports();
    ASSERT_EQ(portNames(ports),
              (std::vector<std::string>{"ttyACM0", "ttyACM1", "ttyACM2", "ttyUSB0", "ttyUSB1", "ttyUSB2"}));

    const PortInfo& drive = ports[0];
    EXPECT_EQ(drive.port, fixture.root + "/dev/ttyACM0");
    // Manufacturer, product and serial number joined by blanks; the maker's name appears twice
    // because the product text contains it too.
    EXPECT_EQ(drive.description, "Ostrel Ostrel Drive 0123ABC");
    EXPECT_EQ(drive.hardwareId, "USB VID:PID=5e3b:0005 SNR=0123ABC");
    // The port is the last part of devpath "1.4", so 4. The hub is the parent folder 3-1: bus 3
    // and device 5, padded to three digits, give 3005. The drive's own device number 9 is not
    // used.
    EXPECT_EQ(drive.location, "Port_#0004.Hub_#3005");
    EXPECT_EQ(drive.devicePath, fixture.canonical(usb3 + "/3-1/3-1.4/3-1.4:1.0"));

    const PortInfo& can = ports[1];
    EXPECT_EQ(can.hardwareId, "USB VID:PID=5e3b:0006 SNR=KW77");
    // Plugged straight into the root hub: port 2, and bus 3 with device 1 give 3001.
    EXPECT_EQ(can.location, "Port_#0002.Hub_#3001");

    const PortInfo& odd = ports[2];
    EXPECT_EQ(odd.description, "ttyACM2");
    EXPECT_EQ(odd.hardwareId, "USB VID:PID=: ");
    EXPECT_EQ(odd.location, "Port_#0000.Hub_#0000");

    const PortInfo& converter = ports[3];
    // The blank before the missing serial number stays.
    EXPECT_EQ(converter.description, "FTDI FT232R USB UART ");
    EXPECT_EQ(converter.hardwareId, "USB VID:PID=0403:6001 ");  // no serial number: ends in a blank
    EXPECT_EQ(converter.location, "Port_#0002.Hub_#1001");
    EXPECT_EQ(converter.devicePath, fixture.canonical(usb1 + "/1-2/1-2:1.0/ttyUSB0"));

    const PortInfo& nameless = ports[4];
    // With all three descriptor texts missing, the description falls back to the port name, though
    // the ids are still reported.
    EXPECT_EQ(nameless.description, "ttyUSB1");
    EXPECT_EQ(nameless.hardwareId, "USB VID:PID=1a86:7523 ");
    // The bus number is neither padded nor cut, so bus 10 with device 5 gives five digits.
    EXPECT_EQ(nameless.location, "Port_#0002.Hub_#10005");

    const PortInfo& unplugged = ports[5];
    EXPECT_EQ(unplugged.description, "ttyUSB2");
    EXPECT_EQ(unplugged.hardwareId, "n/a");
    EXPECT_EQ(unplugged.location, "");
    EXPECT_EQ(unplugged.devicePath, "");
}

TEST(ListPorts, LocationNumbers) {
    PortFixture fixture;
    fixture.hub("sys/bus9", "9", "12");
    fixture.usbDevice("sys/bus9/9-1.3.2", "", "", "", "", "", "1.3.2", "9", "40");
    // The fixture adds its own line end, so this devpath file ends in two; the number must still
    // read as 7.
    fixture.usbDevice("sys/bus9/9-7", "", "", "", "", "", "7\n", "9", "41");
    EXPECT_EQ(serial::usb_sysfs_get_usb_hub_port_number(fixture.root + "/sys/bus9/9-1.3.2"), 2u);
    EXPECT_EQ(serial::usb_sysfs_get_usb_hub_port_number(fixture.root + "/sys/bus9/9-7"), 7u);
    EXPECT_EQ(serial::usb_sysfs_get_bus_number(fixture.root + "/sys/bus9"), 9u);
    EXPECT_EQ(serial::usb_sysfs_get_dev_number(fixture.root + "/sys/bus9"), 12u);
    // A folder that does not exist yields 0 and no exception.
    EXPECT_EQ(serial::usb_sysfs_get_dev_number(fixture.root + "/sys/none"), 0u);
    // Port 2 from the end of "1.3.2"; bus 9 and the parent's device number 12 give 9012, not the
    // device's own 40.
    EXPECT_EQ(serial::usb_sysfs_get_location_info(fixture.root + "/sys/bus9/9-1.3.2"), "Port_#0002.Hub_#9012");
}

TEST(ListPorts, AListedUsbPortIsAWorkingTerminal) {
    PortFixture fixture;
    serial_test::PtyPair pty;
    const std::string usb2 = kPci + "/usb2";
    fixture.hub(usb2, "2", "1");
    fixture.usbDevice(usb2 + "/2-1", "5e3b", "0005", "Ostrel", "Ostrel Drive", "SN1", "1", "2", "3");
    fixture.directory(usb2 + "/2-1/2-1:1.0/tty/ttyACM0");
    fixture.ttyDevice("ttyACM0", usb2 + "/2-1/2-1:1.0");
    // The listed node is a link to the pseudo-terminal's slave, so opening the listed path reaches
    // a terminal the test controls from the master side.
    fixture.device("ttyACM0", pty.path);

    const auto ports = serial::list_ports();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].location, "Port_#0001.Hub_#2001");
    // Declared last and therefore destroyed first: the port closes before the pseudo-terminal and
    // the fixture tree go away.
    serial::Serial port(ports[0].port, 115200, serial::Timeout{serial::Timeout::NO_LIMIT, 1000, 0, 1000, 0});
    EXPECT_EQ(port.write(std::string("ping")), 4u);
    EXPECT_EQ(pty.receive(4), "ping");
    pty.send("pong");
    EXPECT_EQ(port.read(4), "pong");
}
