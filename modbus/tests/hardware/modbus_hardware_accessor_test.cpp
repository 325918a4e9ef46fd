// The Modbus plug-in's accessor and its factories over a fixture tree of device nodes and sysfs: which
// ports each factory lists, ports that cannot be opened, the order of all the plug-in's ids, and opening a
// port that went away after it was listed.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/logger.hpp"
#include "core/platform/host_services.hpp"
#include "modbus/src/plugin/modbus_hardware_accessor.hpp"
#include "plugin-libs/serial/tests/port_fixture.hpp"
#include "plugin-libs/serial/tests/pty_pair.hpp"
#include "tests/support/log_capture.hpp"

namespace crv {
namespace {

const std::string kUsb = "sys/devices/pci0000:00/0000:00:14.0/usb1";

// The machine of these tests, in listing order:
//   ttyACM0  the maker's drive (5e3b:0005)                      -> VCP
//   ttyACM1  the maker's drive, its node no terminal            -> left out of VCP with a warning
//   ttyACM2  the maker's KW USB-CAN adapter (5e3b:0006)         -> neither
//   ttyACM3  the maker's drive                                  -> VCP
//   ttyS0    an on-board port without any sysfs id ("n/a")      -> neither
//   ttyS1    an on-board port with a PNP id                     -> RTU
//   ttyUSB0  a USB serial converter, its node no terminal       -> left out of RTU with a warning
//   ttyUSB1  a USB serial converter                             -> RTU
class ModbusListing : public ::testing::Test {
protected:
    void SetUp() override {
        fixture.hub(kUsb, "1", "1");
        acm(0, "5e3b", "0005", drive0.path);
        acm(1, "5e3b", "0005", "");
        acm(2, "5e3b", "0006", kw.path);
        acm(3, "5e3b", "0005", drive3.path);
        fixture.device("ttyS0", onboard0.path);
        fixture.file("sys/devices/pnp0/00:01/id", "PNP0501");
        fixture.ttyDevice("ttyS1", "sys/devices/pnp0/00:01");
        fixture.device("ttyS1", onboard1.path);
        converter(0, "");
        converter(1, converter1.path);
    }

    std::string port(std::string const& name) const { return fixture.root + "/dev/" + name; }

    // A modem-class port ttyACM<n> of a USB device on port n + 1 of the root hub.
    void acm(int n, std::string const& vendor, std::string const& product, std::string const& terminal) {
        const std::string dir = kUsb + "/1-" + std::to_string(n + 1);
        fixture.usbDevice(dir, vendor, product, "Maker", "Drive", "S" + std::to_string(n), std::to_string(n + 1), "1",
                          std::to_string(n + 2));
        fixture.directory(dir + "/1-" + std::to_string(n + 1) + ":1.0/tty/ttyACM" + std::to_string(n));
        fixture.ttyDevice("ttyACM" + std::to_string(n), dir + "/1-" + std::to_string(n + 1) + ":1.0");
        fixture.device("ttyACM" + std::to_string(n), terminal);
    }

    // A USB serial converter ttyUSB<n> (FTDI) on port n + 5 of the root hub.
    void converter(int n, std::string const& terminal) {
        const std::string dir = kUsb + "/1-" + std::to_string(n + 5);
        const std::string tty = dir + "/1-" + std::to_string(n + 5) + ":1.0/ttyUSB" + std::to_string(n);
        fixture.usbDevice(dir, "0403", "6001", "FTDI", "FT232R", "F" + std::to_string(n), std::to_string(n + 5), "1",
                          std::to_string(n + 10));
        fixture.directory(tty + "/tty/ttyUSB" + std::to_string(n));
        fixture.ttyDevice("ttyUSB" + std::to_string(n), tty);
        fixture.device("ttyUSB" + std::to_string(n), terminal);
    }

    serial_test::PortFixture fixture;
    serial_test::PtyPair drive0, kw, drive3, onboard0, onboard1, converter1;
};

std::vector<std::string> specifiersOf(std::vector<BusHardwareId> const& ids) {
    std::vector<std::string> out;
    for (BusHardwareId const& id : ids) out.push_back(id.getHardwareSpecifier());
    return out;
}

TEST_F(ModbusListing, EachFactoryListsItsOwnOpenablePorts) {
    test_support::LogCapture log(cvlog::CORVANE_MODBUS);

    const std::vector<BusHardwareId> rtu = ModbusRtuHardwareFactory().getHardwareIds();
    EXPECT_EQ(specifiersOf(rtu), (std::vector<std::string>{port("ttyS1"), port("ttyUSB1")}));
    for (BusHardwareId const& id : rtu) {
        EXPECT_EQ(id.getBusHardware(), "Serial Port");
        EXPECT_EQ(id.getProtocol(), "MODBUS RTU");
        EXPECT_EQ(id.getExtraHardwareSpecifier(), "");
        EXPECT_EQ(id.getName(), "Serial Port (" + id.getHardwareSpecifier() + ")");
    }
    // The port that cannot be opened is named once, and the port after it is still listed.
    EXPECT_EQ(log.count("Unable to access Serial Port " + port("ttyUSB0") + ". Error is: "), 1u) << log.str();
    EXPECT_EQ(log.count("Unable to access Serial Port"), 1u) << log.str();

    const std::vector<BusHardwareId> vcp = ModbusVcpHardwareFactory().getHardwareIds();
    EXPECT_EQ(specifiersOf(vcp), (std::vector<std::string>{port("ttyACM0"), port("ttyACM3")}));
    for (BusHardwareId const& id : vcp) {
        EXPECT_EQ(id.getBusHardware(), "Ostrel VCP");
        EXPECT_EQ(id.getProtocol(), "MODBUS VCP");
        EXPECT_EQ(id.getName(), "Ostrel VCP (" + id.getHardwareSpecifier() + ")");
    }
    ASSERT_EQ(vcp.size(), 2u);
    EXPECT_EQ(vcp[0].getExtraHardwareSpecifier(), "Port_#0001.Hub_#1001");
    EXPECT_EQ(vcp[1].getExtraHardwareSpecifier(), "Port_#0004.Hub_#1001");
    EXPECT_EQ(log.count("Unable to access Ostrel VCP " + port("ttyACM1") + ". Error is: "), 1u) << log.str();
    EXPECT_EQ(log.count("Unable to access Ostrel VCP"), 1u) << log.str();

    // The USB bus is offered without looking at the hardware.
    const std::vector<BusHardwareId> usb = ModbusUsbHardwareFactory().getHardwareIds();
    ASSERT_EQ(usb.size(), 1u);
    EXPECT_TRUE(usb[0].equals(BusHardwareId("USB BUS", "MODBUS VCP", "UsbRoot0", "UsbBusVcp", "USB Bus")));
}

TEST_F(ModbusListing, AccessorListsSerialThenVcpThenUsbThenNetwork) {
    platform::registerHostServices();  // the network adapters come from the host's service
    ModbusHardwareAccessor accessor;
    const ResultBusHwIds listed = accessor.getBusHardwareIds();
    ASSERT_FALSE(listed.hasError()) << listed.getError();
    const std::vector<BusHardwareId> ids = listed.getResult();
    std::vector<std::string> kinds;
    for (BusHardwareId const& id : ids) {
        if (kinds.empty() || kinds.back() != id.getBusHardware()) kinds.push_back(id.getBusHardware());
    }
    // Each kind in one run, in the order of the factories; the network adapters are the host's own.
    std::vector<std::string> expected = {"Serial Port", "Ostrel VCP", "USB BUS"};
    if (kinds.size() == 4) expected.push_back("Network Adapter");
    EXPECT_EQ(kinds, expected);
    ASSERT_GE(ids.size(), 5u);
    EXPECT_EQ(specifiersOf(std::vector<BusHardwareId>(ids.begin(), ids.begin() + 5)),
              (std::vector<std::string>{port("ttyS1"), port("ttyUSB1"), port("ttyACM0"), port("ttyACM3"), "UsbRoot0"}));
}

TEST_F(ModbusListing, APortUnpluggedAfterListingCannotBeOpened) {
    for (auto make : {+[] { return ModbusRtuHardwareFactory().getHardwareIds(); },
                      +[] { return ModbusVcpHardwareFactory().getHardwareIds(); }}) {
        const std::vector<BusHardwareId> ids = make();
        ASSERT_FALSE(ids.empty());
        const BusHardwareId id = ids.back();
        std::filesystem::remove(id.getHardwareSpecifier());

        test_support::LogCapture log(cvlog::CORVANE_MODBUS);
        ModbusHardwareAccessor accessor;
        BusHardwareOptions options;
        options.addOption("serial baud rate", "19200");
        options.addOption("serial parity", "even");
        const ResultVoid opened = accessor.openBusHardware(id, options);
        EXPECT_EQ(opened.getErrorCode(), CrvErrorCode::GeneralError);
        EXPECT_EQ(opened.getError(), "Error opening bus: bus hardware " + id.toString() + " not found");
        EXPECT_EQ(log.count("Unable to create hardware by ID: " + id.toString()), 1u) << log.str();
    }
}

}  // namespace
}  // namespace crv
