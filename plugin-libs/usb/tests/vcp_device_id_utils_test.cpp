/*
 * Runs findExactDeviceId over a table in which each row holds the candidates, the id looked for
 * and the index that must come back. Several rows let different candidates match by different
 * rules, which fixes their rank: extra id first, then device id, then port name.
 */
#include <gtest/gtest.h>

#include "plugin-libs/usb/modbus_vcp_device_id_utils.hpp"

namespace crv {
namespace {

// The extra text goes into the id byte by byte, so paths are compared as bytes.
DeviceId usbId(std::string const& extra, unsigned int id, std::string const& port, std::string const& text = "") {
    return DeviceId(BusHardwareId(), id, text, std::vector<uint8_t>(extra.begin(), extra.end()), port);
}

TEST(VcpDeviceIdUtilsTest, RulesInTheirOrder) {
    const auto wanted = usbId("/sys/a/1-2", (2 << 16) | 1, "/dev/ttyACM0");
    struct Case {
        const char* name;
        std::vector<DeviceId> candidates;
        DeviceId wanted;
        int expected;  // index, or -1 for not found
    };
    // In the leading-part row the first candidate's /sys/a/1-1 is a prefix of the wanted
    // /sys/a/1-10 and wins over the exact match behind it. The next row swaps the two and expects
    // no match, so the rule works in one direction only.
    const std::vector<Case> cases = {
        {"extra id before device id",
         {usbId("/sys/a/1-3", (2 << 16) | 1, "/dev/ttyACM0"), usbId("/sys/a/1-2", (2 << 16) | 1004, "/dev/ttyACM1")},
         wanted, 1},
        {"device id",
         {usbId("/sys/a/1-3", (2 << 16) | 1, "/dev/ttyACM5"), usbId("/sys/a/1-4", (1 << 16) | 1, "/dev/ttyACM0")},
         wanted, 0},
        {"port name", {usbId("/sys/a/1-3", 7, "/dev/ttyACM9"), usbId("/sys/a/1-4", 8, "/dev/ttyACM0")}, wanted, 1},
        {"empty extra id comes first", {usbId("", 9, "x"), usbId("/sys/a/1-2", 9, "y")}, wanted, 0},
        {"leading part", {usbId("/sys/a/1-1", 9, "x"), usbId("/sys/a/1-10", 9, "y")}, usbId("/sys/a/1-10", 1, ""), 0},
        {"longer is no match", {usbId("/sys/a/1-10", 9, "x")}, usbId("/sys/a/1-1", 1, ""), -1},
        {"empty port name never matches", {usbId("/sys/a/1-3", 9, "")}, usbId("", 1, ""), -1},
        {"earlier of equal device ids", {usbId("", 5, "a", "first"), usbId("", 5, "b", "second")}, usbId("", 5, ""), 0},
        {"no candidates", {}, wanted, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = VcpDeviceIdUtils::findExactDeviceId(c.candidates, c.wanted);
        if (c.expected < 0) {
            EXPECT_EQ(result.getErrorCode(), CrvErrorCode::GeneralError);
            EXPECT_EQ(result.getExErrorCode(), 0u);
            EXPECT_EQ(result.getError(), "Device not found");
            EXPECT_TRUE(result.getResult().equals(DeviceId()));
        } else {
            // An unexpected error ends the whole test here, so the rows after it do not run.
            ASSERT_FALSE(result.hasError());
            const auto& expected = c.candidates[static_cast<size_t>(c.expected)];
            EXPECT_TRUE(result.getResult().equals(expected));
            EXPECT_EQ(result.getResult().getDescription(), expected.getDescription());
        }
    }
}

}  // namespace
}  // namespace crv
