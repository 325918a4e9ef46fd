/*
 * Pins down the texts, equality rules and copy behaviour of the value types that identify buses,
 * devices and object entries. The types nest: a DeviceId holds a BusHardwareId, and a
 * DeviceDescriptor holds a DeviceId, so a change to the inner equality or text shows in the outer
 * tests as well. Tables of cases drive most checks, and the equality tables are run in both
 * directions to prove symmetry. The tests share no state and can run in any order.
 */
#include "common/bus_hardware_id.hpp"
#include "common/bus_hardware_options.hpp"
#include "common/device_descriptor.hpp"
#include "common/device_handle.hpp"
#include "common/device_id.hpp"
#include "common/od_index.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace crv {
namespace {

// Equality of bus ids is case-sensitive, so changing even one letter's case in these constants
// would stop ids built from them matching ids that carry the old text.
TEST(BusHardwareIdTexts, AreTheExactTexts) {
    const std::pair<const char*, const char*> table[] = {
        {BUS_HARDWARE_ID_PROTOCOL_CANOPEN, "CANopen"},
        {BUS_HARDWARE_ID_IXXAT, "IXXAT"},
        {BUS_HARDWARE_ID_KW_USB_CAN, "VA-DIZ-IZU-1"},
        {BUS_HARDWARE_ID_PEAK, "PEAK"},
        {BUS_HARDWARE_ID_PROTOCOL_MODBUS_RTU, "MODBUS RTU"},
        {BUS_HARDWARE_ID_SERIAL_PORT, "Serial Port"},
        {BUS_HARDWARE_ID_PROTOCOL_MODBUS_VCP, "MODBUS VCP"},
        {BUS_HARDWARE_ID_PROTOCOL_MSC, "MSC"},
        {BUS_HARDWARE_ID_OSTREL_VCP, "Ostrel VCP"},
        {BUS_HARDWARE_ID_USB_BUS, "USB BUS"},
        {BUS_HARDWARE_ID_PROTOCOL_MODBUS_TCP, "MODBUS TCP"},
        {BUS_HARDWARE_ID_NETWORK, "Network Adapter"},
        {BUS_HARDWARE_ID_PROTOCOL_RESTFULL_API, "RESTful API"},
        {BUS_HARDWARE_ID_PROTOCOL_ETHERCAT, "EtherCAT"},
    };
    // Compares characters, not pointers, so it doesn't matter whether the compiler merges equal
    // literals.
    for (const auto& [constant, text] : table) EXPECT_STREQ(constant, text);
}

TEST(BusHardwareId, ConstructorsFillTheFieldsInOrder) {
    BusHardwareId none;
    // Joining the five texts checks them all at once: the sum is empty only if each part is.
    EXPECT_EQ(none.getBusHardware() + none.getProtocol() + none.getHardwareSpecifier() +
                  none.getExtraHardwareSpecifier() + none.getName(),
              "");
    // With four arguments the last one is the name and the extra specifier stays empty. With five,
    // the extra specifier takes the fourth place and the name moves to the end, so adding an
    // argument changes what the fourth one means.
    BusHardwareId four("Network Adapter", "EtherCAT", "eth0", "Ethernet");
    EXPECT_EQ(four.getBusHardware(), "Network Adapter");
    EXPECT_EQ(four.getProtocol(), "EtherCAT");
    EXPECT_EQ(four.getHardwareSpecifier(), "eth0");
    EXPECT_EQ(four.getExtraHardwareSpecifier(), "");
    EXPECT_EQ(four.getName(), "Ethernet");
    BusHardwareId five("PEAK", "CANopen", "81", "extra", "PCAN-USB");
    EXPECT_EQ(five.getExtraHardwareSpecifier(), "extra");
    EXPECT_EQ(five.getName(), "PCAN-USB");
    BusHardwareId copy(five);
    // Compared by text because equals() skips the name and would not notice a copy that lost it.
    EXPECT_EQ(copy.toString(), five.toString());
    copy = four;
    EXPECT_EQ(copy.toString(), four.toString());
}

// The name is for display, so two ids that differ only there are the same hardware. The other four
// fields must match byte for byte, including case, trailing blanks and length: the last row's
// 12-byte text ends in a zero byte, which a C-string comparison would overlook.
TEST(BusHardwareId, EqualityIgnoresOnlyTheName) {
    const BusHardwareId base("Serial Port", "MODBUS RTU", "/dev/ttyS0", "x", "first");
    struct Case {
        BusHardwareId other;
        bool equal;
    };
    const Case cases[] = {
        {BusHardwareId("Serial Port", "MODBUS RTU", "/dev/ttyS0", "x", "second name"), true},
        {BusHardwareId("Serial Port", "modbus rtu", "/dev/ttyS0", "x", "first"), false},
        {BusHardwareId("Serial port", "MODBUS RTU", "/dev/ttyS0", "x", "first"), false},
        {BusHardwareId("Serial Port", "MODBUS RTU", "/dev/ttyS1", "x", "first"), false},
        {BusHardwareId("Serial Port", "MODBUS RTU", "/dev/ttyS0", "", "first"), false},
        {BusHardwareId("Serial Port", "MODBUS RTU", "/dev/ttyS0", "x ", "first"), false},
        {BusHardwareId(std::string("Serial Port\0", 12), "MODBUS RTU", "/dev/ttyS0", "x", "first"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base.equals(c.other), c.equal) << c.other.toString();
        EXPECT_EQ(c.other.equals(base), c.equal) << c.other.toString();
    }
}

// The name stands in the parentheses and the extra specifier comes last. Presence means non-empty
// text, so an extra specifier of "0" is printed.
TEST(BusHardwareId, TextShowsTheExtraSpecifierOnlyWhenPresent) {
    EXPECT_EQ(BusHardwareId("Serial Port", "MODBUS RTU", "/dev/ttyS0", "COM1").toString(),
              "BusHardwareId(COM1) [bus hardware: Serial Port, protocol: MODBUS RTU, hardware specifier: /dev/ttyS0]");
    EXPECT_EQ(BusHardwareId("IXXAT", "CANopen", "HW1", "0", "Ixxat").toString(),
              "BusHardwareId(Ixxat) [bus hardware: IXXAT, protocol: CANopen, hardware specifier: HW1, "
              "extra hardware specifier: 0]");
    // An empty id keeps its labels for the three fixed fields, so the text has the same shape with
    // or without values.
    EXPECT_EQ(BusHardwareId().toString(), "BusHardwareId() [bus hardware: , protocol: , hardware specifier: ]");
}

// Adding a name that is already there changes nothing: four calls leave three entries and the
// parity stays "none". A caller that wants to replace a value can't do it with addOption().
TEST(BusHardwareOptions, AddKeepsTheFirstValueAndPrintsInNameOrder) {
    BusHardwareOptions options;
    EXPECT_EQ(options.toString(), "BusHardwareOptions [options: ]");
    options.addOption("serial parity", "none");
    options.addOption("serial baud rate", "115200");
    options.addOption("serial parity", "even");
    options.addOption("Read Timeout", "700");
    EXPECT_EQ(options.getOptions().size(), 3u);
    EXPECT_EQ(options.getOptions().at("serial parity"), "none");
    // Byte-wise order: upper-case letters sort before lower-case ones.
    EXPECT_EQ(options.toString(),
              "BusHardwareOptions [options: Read Timeout:700 serial baud rate:115200 serial parity:none ]");
}

// The order in which pairs are written doesn't matter, since a map sorts them. Names and values
// are case-sensitive.
TEST(BusHardwareOptions, EqualWhenExactlyTheSamePairs) {
    const std::map<std::string, std::string> base{{"a", "1"}, {"b", "2"}};
    struct Case {
        std::map<std::string, std::string> other;
        bool equal;
    };
    const Case cases[] = {
        {{{"b", "2"}, {"a", "1"}}, true},
        {{{"a", "1"}}, false},
        {{{"a", "1"}, {"b", "2"}, {"c", "3"}}, false},
        {{{"a", "1"}, {"b", "3"}}, false},
        {{{"a", "1"}, {"B", "2"}}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BusHardwareOptions(base).equals(BusHardwareOptions(c.other)), c.equal);
        // The reverse direction catches a comparison that walks one side only: every pair of {a:1}
        // is found in the base, yet the two are not equal.
        EXPECT_EQ(BusHardwareOptions(c.other).equals(BusHardwareOptions(base)), c.equal);
    }
    EXPECT_TRUE(BusHardwareOptions().equals(BusHardwareOptions(std::map<std::string, std::string>{})));
}

TEST(DeviceId, ConstructorsAndAccessors) {
    DeviceId none;
    EXPECT_EQ(none.getDeviceId(), 0u);
    EXPECT_TRUE(none.getExtraId().empty());
    const BusHardwareId bus("PEAK", "CANopen", "81", "PCAN");
    DeviceId three(bus, 12, "node 12");
    EXPECT_TRUE(three.getBusHardwareId().equals(bus));
    EXPECT_EQ(three.getDescription(), "node 12");
    EXPECT_EQ(three.getExtraStringId(), "");
    // The extra id bytes and the extra text are optional trailing arguments; the three-argument
    // form leaves both empty.
    DeviceId five(bus, 12, "node 12", {1, 2}, "serial");
    EXPECT_EQ(five.getExtraId(), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(five.getExtraStringId(), "serial");
    DeviceId copy(five);
    copy = three;
    // Equality covers the extra id and extra text, so this also proves that the assignment cleared
    // the bytes and the "serial" text the copy had taken from five.
    EXPECT_TRUE(copy.equals(three));
    // five keeps its two bytes, so the copy owned its own vector.
    EXPECT_EQ(five.getExtraId().size(), 2u);
}

// The bus part is compared by its own equals(), which ignores the bus name. The first row
// therefore changes both the bus name and the description and still matches. The extra bytes count
// with their length: 0A FF and 0A FF 00 are different devices.
TEST(DeviceId, EqualityIgnoresOnlyTheDescription) {
    const BusHardwareId bus("Network Adapter", "EtherCAT", "eth0", "first");
    const DeviceId base(bus, 3, "drive", {0x0A, 0xFF}, "abc");
    struct Case {
        DeviceId other;
        bool equal;
    };
    const Case cases[] = {
        {DeviceId(BusHardwareId("Network Adapter", "EtherCAT", "eth0", "renamed"), 3, "other", {0x0A, 0xFF}, "abc"),
         true},
        {DeviceId(BusHardwareId("Network Adapter", "EtherCAT", "eth1", "first"), 3, "drive", {0x0A, 0xFF}, "abc"),
         false},
        {DeviceId(bus, 4, "drive", {0x0A, 0xFF}, "abc"), false},
        {DeviceId(bus, 3, "drive", {0x0A, 0xFE}, "abc"), false},
        {DeviceId(bus, 3, "drive", {0x0A}, "abc"), false},
        {DeviceId(bus, 3, "drive", {0x0A, 0xFF, 0x00}, "abc"), false},
        {DeviceId(bus, 3, "drive", {0x0A, 0xFF}, "ABC"), false},
        {DeviceId(bus, 3, "drive"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base.equals(c.other), c.equal) << c.other.toString();
        EXPECT_EQ(c.other.equals(base), c.equal) << c.other.toString();
    }
}

// The extra parts are left out when empty. Bytes are printed as two lower-case digits each without
// separators, so 0x0A, 0xFF reads "0aff", and a single zero byte still shows as "00" because its
// presence counts, not its value. The device id is unsigned: the largest one must not appear as
// -1.
TEST(DeviceId, TextForms) {
    const BusHardwareId bus("Serial Port", "MODBUS RTU", "/dev/ttyS0", "COM1");
    const std::string busText = bus.toString();
    struct Case {
        DeviceId id;
        std::string text;
    };
    const Case cases[] = {
        {DeviceId(bus, 5, "drive"), "DeviceId [" + busText + ", device id: 5, description: drive]"},
        {DeviceId(bus, 4294967295u, ""), "DeviceId [" + busText + ", device id: 4294967295, description: ]"},
        {DeviceId(bus, 1, "d", {0x0A, 0xFF}, ""), "DeviceId [" + busText + ", device id: 1, description: d, extra id: 0aff]"},
        {DeviceId(bus, 1, "d", {0x00}, "sn"),
         "DeviceId [" + busText + ", device id: 1, description: d, extra id: 00, extra string id: sn]"},
        {DeviceId(bus, 1, "d", {}, "sn"), "DeviceId [" + busText + ", device id: 1, description: d, extra string id: sn]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.id.toString(), c.text);
}

TEST(DeviceHandle, EqualityAndText) {
    // Four upper-case digits are the minimum, not a limit: 5 is padded to 0x0005, while 0x10003
    // keeps all five digits.
    const std::pair<uint32_t, const char*> table[] = {
        {0, "0x0000"}, {5, "0x0005"}, {0xABCD, "0xABCD"}, {0x10003, "0x10003"}, {0xFFFFFFFF, "0xFFFFFFFF"},
    };
    for (const auto& [value, text] : table) {
        DeviceHandle handle(value);
        EXPECT_EQ(handle.toString(), text);
    }
    EXPECT_EQ(DeviceHandle().value, 0u);
    EXPECT_TRUE(DeviceHandle(7).equals(DeviceHandle(7)));
    // Both values have 7 in their low 16 bits, so this fails if the comparison is ever narrowed to
    // the four digits usually shown.
    EXPECT_FALSE(DeviceHandle(7).equals(DeviceHandle(0x10007)));
}

// The index is padded to four digits and the sub-index to two. The sub-index is a uint8_t, so it
// has to be printed as a number: streamed directly, 0x0A would come out as a line break.
TEST(OdIndex, TextAndOrder) {
    const std::tuple<uint16_t, uint8_t, const char*> table[] = {
        {0x6040, 0x00, "0x6040:0x00"}, {0x1A00, 0x1F, "0x1A00:0x1F"}, {0, 0, "0x0000:0x00"},
        {0x0001, 0xFF, "0x0001:0xFF"}, {0xFFFF, 0x0A, "0xFFFF:0x0A"},
    };
    for (const auto& [index, subIndex, text] : table) {
        OdIndex od(index, subIndex);
        EXPECT_EQ(od.toString(), text);
        EXPECT_EQ(od.getIndex(), index);
        EXPECT_EQ(od.getSubIndex(), subIndex);
    }
    EXPECT_EQ(OdIndex().toString(), "0x0000:0x00");
    EXPECT_TRUE(OdIndex(0x1000, 1) < OdIndex(0x1000, 2));
    // The index decides first and the sub-index only breaks ties, so the highest sub-index of
    // 0x1000 still sorts before sub-index 0 of 0x1001.
    EXPECT_TRUE(OdIndex(0x1000, 0xFF) < OdIndex(0x1001, 0));
    EXPECT_EQ(OdIndex(0x2000, 3), OdIndex(0x2000, 3));
}

TEST(DeviceDescriptor, StartsDisconnectedWithoutIdentityAndCopiesDeeply) {
    const DeviceId id(BusHardwareId("USB BUS", "MSC", "sdb", "drive"), 1, "msc");
    DeviceDescriptor descriptor(id);
    EXPECT_TRUE(descriptor.id.equals(id));
    EXPECT_EQ(descriptor.stateInfo.connectionState, DeviceConnectionStateInfo::Disconnected);
    EXPECT_EQ(descriptor.stateInfo.stateFlags, 0u);
    EXPECT_EQ(descriptor.busRecordHandle, 0u);
    // Each operand is an optional tested for presence, not for its value, so a field initialised
    // to 0 instead of left empty would fail here.
    EXPECT_FALSE(descriptor.stateInfo.vendorId || descriptor.stateInfo.productCode ||
                 descriptor.stateInfo.bootloaderVersion || descriptor.stateInfo.hardwareGroup ||
                 descriptor.stateInfo.bootloaderFieldbus || descriptor.stateInfo.name ||
                 descriptor.stateInfo.firmwareBuildId || descriptor.stateInfo.bootloaderBuildId ||
                 descriptor.stateInfo.hardwareVersion || descriptor.stateInfo.serialNumber || descriptor.stateInfo.uid);

    descriptor.stateInfo.vendorId = 0;  // a present zero differs from an absent value
    descriptor.stateInfo.uid = std::vector<uint8_t>{1, 2, 3};
    DeviceDescriptor copy(descriptor);
    // Changes the original after the copy was made: it now has four bytes and the copy must still
    // have three.
    descriptor.stateInfo.uid->push_back(4);
    // Has to stop the test on failure, because dereferencing an empty optional in the next line is
    // undefined behaviour.
    ASSERT_TRUE(copy.stateInfo.vendorId.has_value());
    EXPECT_EQ(*copy.stateInfo.vendorId, 0u);
    EXPECT_EQ(copy.stateInfo.uid->size(), 3u);
}

}  // namespace
}  // namespace crv
