// Device ids of drives: the USB location decoded into port and hub, the description by mode, and finding
// a drive again by its USB device path, then its hub and port, then its mount path.

#include <gtest/gtest.h>

#include "usbmsc/src/msc_device_id_utils.hpp"

namespace crv::test {
namespace {

// Exercises MscDeviceIdUtils on hand-made values, with no drive attached. The first test decodes
// location texts, the second builds ids from device records with compileMscDeviceId, whose number
// is that same decoded value, and the third looks ids up in a list with findExactDeviceId. The
// number is port * 65536 + hub throughout. kBus is constant and the tests share no other state, so
// they can run in any order.
const BusHardwareId kBus("USB BUS", "MSC", "UsbRoot0", "UsbBusMsc", "USB Bus");

TEST(MscDeviceId, DecodesTheUsbLocation) {
    struct Case {
        std::string text;
        int64_t value;
        std::string error;
    };
    // Digits are decimal and may have leading zeros: port 0003 and hub 1004 give 196608 + 1004 =
    // 197612. Port and hub may each reach 65535, which together fill 32 bits (4294967295). The
    // location may stand inside other text. The port is judged before the hub, and a port number
    // that ends the text counts as not found.
    for (const Case& c : {Case{"Port_#0003.Hub_#1004", 3 * 65536 + 1004, ""},
                          Case{"Port_#65535.Hub_#65535", 65535LL * 65536 + 65535, ""},
                          Case{"x Port_#2.Hub_#7 y", 2 * 65536 + 7, ""},
                          Case{"Port_#0003", 0, "Invalid location info. Port number not found"},
                          Case{"Hub_#1.Port_#", 0, "Invalid location info. Port number not found"},
                          Case{"Port_#x.Hub_#1", 0, "Invalid location info. Port number not found"},
                          Case{"", 0, "Invalid location info. Port number prefix not found"},
                          Case{"Port_#70000.Hub_#1", 0, "Invalid location info. Invalid port number"},
                          Case{"Port_#99999999999999999999.Hub_#1", 0, "Invalid location info. Invalid port number"},
                          Case{"Port_#1-Hub_#1", 0, "Invalid location info. Hub number prefix not found"},
                          Case{"Port_#1.Hub_#", 0, "Invalid location info. Hub number not found"},
                          Case{"Port_#1.Hub_#70000", 0, "Invalid location info. Invalid hub number"}}) {
        const ResultInt decoded = MscDeviceIdUtils::decodeHubPortInfo(c.text);
        EXPECT_EQ(decoded.getError(), c.error) << c.text;
        // A failed decode must also leave 0 as its result, so the value is compared for the
        // failing cases too.
        EXPECT_EQ(decoded.getResult(), c.value) << c.text;
    }
}

TEST(MscDeviceId, CompilesTheIdByMode) {
    const OstrelUsbDevice device("", "/media/drive one", "", "/sys/x/1-2:1.0", "/sys/x/1-2", "Port_#0002.Hub_#1005");
    InfoBinData info;
    info.shortName = "Short";
    info.deviceName = "Long";
    info.productCode = 1234;
    const ResultDeviceId firmware = MscDeviceIdUtils::compileMscDeviceId(kBus, device, info, DeviceConnectionStateInfo::Connected);
    ASSERT_FALSE(firmware.hasError()) << firmware.getError();
    const DeviceId id = firmware.getResult();
    EXPECT_TRUE(id.getBusHardwareId().equals(kBus));
    // Port 2 and hub 1005 give 131072 + 1005 = 132077.
    EXPECT_EQ(id.getDeviceId(), 2u * 65536 + 1005);
    EXPECT_EQ(id.getDescription(), "Long");
    EXPECT_EQ(deviceKeyOf(id), "/sys/x/1-2");
    EXPECT_EQ(id.getExtraStringId(), "/media/drive one");

    // Without a device name the description falls back to the short name.
    info.deviceName.reset();
    EXPECT_EQ(MscDeviceIdUtils::compileMscDeviceId(kBus, device, info, DeviceConnectionStateInfo::Connected)
                  .getResult().getDescription(), "Short");
    // In bootloader mode the names are ignored, although the short name is still set; the product
    // code is shown in decimal.
    EXPECT_EQ(MscDeviceIdUtils::compileMscDeviceId(kBus, device, info, DeviceConnectionStateInfo::ConnectedBootloader)
                  .getResult().getDescription(), "Bootloader (1234)");
    // A missing product code leaves the parentheses empty instead of failing the call.
    info.productCode.reset();
    EXPECT_EQ(MscDeviceIdUtils::compileMscDeviceId(kBus, device, info, DeviceConnectionStateInfo::ConnectedBootloader)
                  .getResult().getDescription(), "Bootloader ()");
    EXPECT_EQ(MscDeviceIdUtils::compileMscDeviceId(kBus, device, info, DeviceConnectionStateInfo::Disconnected).getError(),
              "Invalid connection state");
    // The location text is a valid one here, so the refusal comes from the device record and not
    // from the decoder.
    const OstrelUsbDevice portOnly("/dev/ttyACM0", "", "/sys/x/1-2:1.0", "", "/sys/x/1-2", "Port_#0002.Hub_#1005");
    EXPECT_EQ(MscDeviceIdUtils::compileMscDeviceId(kBus, portOnly, info, DeviceConnectionStateInfo::Connected).getError(),
              "Not a MSC device");
    const OstrelUsbDevice badLocation("", "/media/d", "", "/sys/y:1.0", "/sys/y", "nowhere");
    // The decoder's error must come through unchanged.
    EXPECT_EQ(MscDeviceIdUtils::compileMscDeviceId(kBus, badLocation, info, DeviceConnectionStateInfo::Connected).getError(),
              "Invalid location info. Port number prefix not found");
}

TEST(MscDeviceId, FindsTheSameDriveAgain) {
    // The USB device path goes in as raw bytes and the mount path as a string, the two places the
    // lookup compares.
    auto id = [](unsigned number, std::string const& key, std::string const& mount) {
        return DeviceId(kBus, number, "d", std::vector<uint8_t>(key.begin(), key.end()), mount);
    };
    const std::vector<DeviceId> found = {id(1, "/sys/a", "/m/a"), id(2, "", "/m/b"), id(2, "/sys/c", "/m/c"),
                                         id(3, "/sys/dd", "/m/d")};
    struct Case {
        DeviceId wanted;
        std::string mount;  // of the entry found; empty: none
    };
    // In the second case mount path /m/a belongs to the first entry, yet number 2 decides, because
    // the number is tried before the mount path. The paths /sys/d and /sys/ddd lie one character
    // either side of the listed /sys/dd, so a comparison of prefixes in either direction would
    // show up.
    for (const Case& c : {Case{id(9, "/sys/c", "/m/x"), "/m/c"},   // by the USB device path first
                          Case{id(2, "/sys/zz", "/m/a"), "/m/b"},  // then by number: the first of two
                          Case{id(9, "", "/m/d"), "/m/d"},         // then by mount path
                          Case{id(9, "/sys/d", "/m/q"), ""},       // a prefix of a path is no match
                          Case{id(9, "/sys/ddd", ""), ""},
                          Case{id(9, "", ""), ""}}) {
        const ResultDeviceId match = MscDeviceIdUtils::findExactDeviceId(found, c.wanted);
        if (c.mount.empty()) {
            EXPECT_EQ(match.getError(), "Device not found") << c.wanted.toString();
            // A failed lookup still has a result to read, an id with number 0.
            EXPECT_EQ(match.getResult().getDeviceId(), 0u);
        } else {
            EXPECT_EQ(match.getResult().getExtraStringId(), c.mount) << c.wanted.toString();
        }
    }
    // An empty list is an ordinary miss.
    EXPECT_TRUE(MscDeviceIdUtils::findExactDeviceId({}, id(1, "/sys/a", "/m/a")).hasError());
}

}  // namespace
}  // namespace crv::test
