// The KW factory over a fixture tree of device nodes and sysfs: which serial ports are KW USB-CAN
// adapters, which of them can be opened now, and the ids it lists.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <termios.h>

#include "canopen/src/adapters/kw_can_hw_adapter.hpp"
#include "canopen/src/adapters/kw_hardware_factory.hpp"
#include "canopen/tests/adapters/kw_far_end.hpp"
#include "canopen/tests/adapters/kw_port_fixture.hpp"
#include "canopen/tests/adapters/frame_collector.hpp"
#include "common/logger.hpp"
#include "plugin-libs/serial/tests/pty_pair.hpp"
#include "plugin-framework/i_bus_hardware.hpp"
#include "tests/support/log_capture.hpp"

using crv::KwHardwareFactory;

using can_test::acmPort;
using can_test::kUsb;

TEST(KwHardwareFactory, ListsTheOpenableKwAdaptersInPortOrder) {
    serial_test::PortFixture fixture;
    fixture.hub(kUsb, "1", "1");
    serial_test::PtyPair first, second, other, upper;
    acmPort(fixture, 0, "5e3b", "0006", first.path);
    acmPort(fixture, 1, "5e3b", "0005", other.path);   // the maker's drive, not a CAN adapter
    acmPort(fixture, 2, "5E3B", "0006", upper.path);   // ids in upper-case digits do not match
    acmPort(fixture, 3, "5e3b", "0006", "");           // a node that is no terminal cannot be opened
    acmPort(fixture, 4, "5e3b", "0006", second.path);
    fixture.device("ttyS0");                           // no USB information: "n/a"

    test_support::LogCapture log(cvlog::CORVANE_CANOPEN);
    KwHardwareFactory factory(cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN));
    EXPECT_EQ(factory.getBusHardware(), "VA-DIZ-IZU-1");
    const auto ids = factory.getHardwareIds();
    ASSERT_EQ(ids.size(), 2u);
    const std::string port0 = fixture.root + "/dev/ttyACM0";
    const std::string port4 = fixture.root + "/dev/ttyACM4";
    EXPECT_EQ(ids[0].getBusHardware(), "VA-DIZ-IZU-1");
    EXPECT_EQ(ids[0].getProtocol(), "CANopen");
    EXPECT_EQ(ids[0].getHardwareSpecifier(), port0);
    EXPECT_EQ(ids[0].getExtraHardwareSpecifier(), "");
    EXPECT_EQ(ids[0].getName(), "VA-DIZ-IZU-1 (" + port0 + ")");
    EXPECT_EQ(ids[1].getHardwareSpecifier(), port4);

    EXPECT_EQ(log.count("Unable to access VA-DIZ-IZU-1 Port " + fixture.root + "/dev/ttyACM3. Error is: "), 1u);
    EXPECT_EQ(log.count("VA-DIZ-IZU-1 found - Port: "), 3u);
    EXPECT_TRUE(log.contains("VA-DIZ-IZU-1 found - Port: " + port0 + ", HW-Id: USB VID:PID=5e3b:0006 SNR=KW00000, "
                             "Description: Maker USB-CAN KW00000"));
    EXPECT_FALSE(log.contains("Hardware Info: n/a"));
    // The probe leaves no port open.
    EXPECT_EQ(serial_test::descriptorsOn(first.path), 1);
}

TEST(KwHardwareFactory, MatchingIsACaseSensitiveSearchInTheHardwareId) {
    KwHardwareFactory factory(cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN));
    serial::PortInfo port;
    for (auto const& [id, kw] : std::vector<std::pair<std::string, bool>>{
             {"USB VID:PID=5e3b:0006 SNR=1", true},
             {"USB VID:PID=5e3b:0006 ", true},
             {"USB VID:PID=5E3B:0006 SNR=1", false},
             {"USB VID:PID=5e3b:0005 SNR=1", false},
             {"n/a", false}}) {
        port.hardwareId = id;
        EXPECT_EQ(factory.isKwUsbCan(port), kw) << id;
    }
}

TEST(KwHardwareFactory, CreatesAnUnopenedBusForAnyPort) {
    KwHardwareFactory factory(cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN));
    const crv::BusHardwareId id("VA-DIZ-IZU-1", "CANopen", "/dev/corvane-no-such-port", "", "VA-DIZ-IZU-1 (x)");
    const auto bus = factory.createBusHardware(id);
    ASSERT_NE(bus, nullptr);
    EXPECT_TRUE(bus->getBusHardwareId().equals(id));
    const auto opened = bus->openBus(crv::BusHardwareOptions());
    EXPECT_EQ(opened.getErrorCode(), crv::CrvErrorCode::BusUnavailable);
}

// Listing while a bus is open on one KW port: that port is listed without being touched (its line keeps
// the adapter's 115200 baud and the bus keeps working), and the probe of another port leaves the line
// settings it found.
TEST(KwHardwareFactory, ListingLeavesOpenPortsAndLineSettingsAlone) {
    serial_test::PortFixture fixture;
    fixture.hub(kUsb, "1", "1");
    can_test::KwFarEnd busy;
    serial_test::PtyPair idle;
    acmPort(fixture, 0, "5e3b", "0006", busy.pty.path);
    acmPort(fixture, 1, "5e3b", "0006", idle.path);
    termios settings = idle.settings();
    ::cfsetispeed(&settings, B57600);
    ::cfsetospeed(&settings, B57600);
    ASSERT_EQ(::tcsetattr(idle.slave, TCSANOW, &settings), 0);
    const std::string port0 = fixture.root + "/dev/ttyACM0";

    auto collector = std::make_shared<can_test::FrameCollector>();
    crv::KwCanHwAdapter adapter(crv::BusHardwareId("VA-DIZ-IZU-1", "CANopen", port0, "", "KW"),
                                cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN));
    adapter.setObserver(collector);
    crv::BusHardwareOptions options;
    options.addOption("can adapter baud rate", "250k");
    ASSERT_FALSE(adapter.open(options).hasError());
    EXPECT_TRUE(crv::KwCanHwAdapter::isPortOpenInProcess(port0));
    EXPECT_TRUE(crv::KwCanHwAdapter::isPortOpenInProcess(busy.pty.path));  // the same device by another name
    const int descriptorsOfBus = serial_test::descriptorsOn(busy.pty.path);

    KwHardwareFactory factory(cvlog::Logger::getLogger(cvlog::CORVANE_CANOPEN));
    for (int round = 0; round < 3; ++round) {
        const auto ids = factory.getHardwareIds();
        ASSERT_EQ(ids.size(), 2u);
        EXPECT_EQ(ids[0].getHardwareSpecifier(), port0);
    }
    const termios busyNow = busy.pty.settings();
    const termios idleNow = idle.settings();
    EXPECT_EQ(::cfgetospeed(&busyNow), static_cast<speed_t>(B115200));
    EXPECT_EQ(::cfgetospeed(&idleNow), static_cast<speed_t>(B57600));
    EXPECT_EQ(serial_test::descriptorsOn(busy.pty.path), descriptorsOfBus);
    EXPECT_EQ(serial_test::descriptorsOn(idle.path), 1);

    // The bus still carries frames both ways.
    ASSERT_FALSE(adapter.sendMessage(crv::CanMessage{}).hasError());
    busy.send(":>585 2 1 2 3E8\n");
    const auto frames = collector->waitFor(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].cobId, 0x585u);
    EXPECT_FALSE(adapter.close().hasError());
    EXPECT_FALSE(crv::KwCanHwAdapter::isPortOpenInProcess(port0));
}
