// The CANopen plug-in's accessor with an adapter of every kind attached: the test builds of the Ixxat
// and PCAN-Basic libraries (found through LD_LIBRARY_PATH, set by CTest) and a KW adapter in a fixture
// tree of serial ports.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "canopen/src/can_hardware_accessor.hpp"
#include "canopen/tests/adapters/kw_port_fixture.hpp"
#include "plugin-libs/serial/tests/pty_pair.hpp"

namespace {

const bool environment = [] {
    ::setenv("CORVANE_ECI_DEVICES", "HW000001,HW000002", 1);
    ::setenv("CORVANE_PCAN_CHANNELS", "81,1289:1:5:IPEH-004022", 1);
    ::unsetenv("CORVANE_CAN_SIM_SOCKET");
    return true;
}();

// Bus hardware is listed by adapter kind, Ixxat first, then KW, then PEAK, each kind in its own order;
// opening asks the kinds in the same order.
TEST(CanAdapterListing, IxxatThenKwThenPeak) {
    ASSERT_TRUE(environment);
    serial_test::PortFixture fixture;
    fixture.hub(can_test::kUsb, "1", "1");
    serial_test::PtyPair kw;
    can_test::acmPort(fixture, 0, "5e3b", "0006", kw.path);

    crv::CanHardwareAccessor accessor;
    const crv::ResultBusHwIds listed = accessor.getBusHardwareIds();
    ASSERT_FALSE(listed.hasError()) << listed.getError();
    std::vector<std::string> names;
    for (const auto& id : listed.getResult()) {
        EXPECT_EQ(id.getProtocol(), "CANopen");
        names.push_back(id.getName());
    }
    EXPECT_THAT(names, testing::ElementsAre("IXXAT (HW000001)", "IXXAT (HW000002)",
                                            "VA-DIZ-IZU-1 (" + fixture.root + "/dev/ttyACM0)",
                                            "PEAK (IPEH-002021 PCAN_USBBUS1)", "PEAK (IPEH-004022 PCAN_USBBUS9)"));
}

}  // namespace
