/*
 * Exercises the enumerator on device trees that UsbFixture builds, from the raw port and volume
 * scans up to the joined device list. Most tests add hubs, devices, ports and volumes, mount some
 * of the volumes and then check what is paired, left alone or dropped. The last two check the
 * path, mount and number helpers directly, including agreement with the serial-port listing.
 */
#include <gtest/gtest.h>

#include "plugin-libs/usb/ostrel_usb_enumerator.hpp"
#include "plugin-libs/serial/list_ports.hpp"
#include "plugin-libs/usb/tests/usb_fixture.hpp"

namespace crv {
namespace {

using test::UsbFixture;

TEST(UsbEnumeratorTest, OneDriveWithMountedVolumeIsPairedAndDescribed) {
    UsbFixture fx;
    // Bus 1 and device number 5 of this hub become "Hub_#1005" in the expected location; the
    // drive's port 2 becomes "Port_#0002".
    const auto hub = fx.addHub(1, 5, "1-2");
    const auto drive = fx.addDevice(hub, 2, "5e3b", "0005", "A123");
    const auto vcp = fx.addVcp(drive, "ttyACM0");
    const auto msc = fx.addMsc(drive, "sdb");
    // The doubled backslash puts the literal text \040 into the table, as the kernel writes a
    // blank.
    fx.mount("sdb", "/media/my\\040drive");

    const auto ports = OstrelUsbEnumerator::getVirtualComPorts();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].port, fx.devPath("ttyACM0"));
    EXPECT_EQ(ports[0].description, "Ostrel Drive A123");
    EXPECT_EQ(ports[0].hardwareId, "USB VID:PID=5e3b:0005 SNR=A123");
    EXPECT_EQ(ports[0].locationInfo, "Port_#0002.Hub_#1005");
    EXPECT_EQ(ports[0].sysfsPath, vcp);

    const auto devices = OstrelUsbEnumerator::getOstrelUsbDevices();
    ASSERT_EQ(devices.size(), 1u);
    const auto& d = devices[0];
    EXPECT_TRUE(d.hasVcp);
    EXPECT_TRUE(d.hasMsc);
    EXPECT_EQ(d.vcpPort, fx.devPath("ttyACM0"));
    EXPECT_EQ(d.mscMountPoint, "/media/my drive");  // the escaped blank of /proc/mounts decoded
    EXPECT_EQ(d.vcpSysfsPath, vcp);
    EXPECT_EQ(d.mscSysfsPath, msc);
    EXPECT_EQ(d.baseLocationPath, fx.path(drive));
    EXPECT_EQ(d.locationInfo, "Port_#0002.Hub_#1005");
}

TEST(UsbEnumeratorTest, TwoAndFourDrivesInPortOrderWithRootHubLocations) {
    for (int count : {2, 4}) {
        // A new fixture for each count, so the second pass starts without the two drives of the
        // first.
        UsbFixture fx;
        const auto root = fx.addHub(2, 1, "2-0");
        std::vector<std::string> vcps;
        for (int i = 0; i < count; ++i) {
            // Ports start at 4, so the last of four drives is expected at "Port_#0007.Hub_#2001".
            const auto drive = fx.addDevice(root, 4 + i, "5e3b", "0005", "S" + std::to_string(i));
            vcps.push_back(fx.addVcp(drive, "ttyACM" + std::to_string(i)));
        }
        const auto devices = OstrelUsbEnumerator::getOstrelUsbDevices();
        ASSERT_EQ(devices.size(), static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(devices[i].vcpPort, fx.devPath("ttyACM" + std::to_string(i)));
            EXPECT_EQ(devices[i].vcpSysfsPath, vcps[i]);
            EXPECT_EQ(devices[i].locationInfo, "Port_#000" + std::to_string(4 + i) + ".Hub_#2001");
            EXPECT_TRUE(devices[i].hasVcp);
            EXPECT_FALSE(devices[i].hasMsc);
            EXPECT_TRUE(devices[i].mscMountPoint.empty());
            EXPECT_TRUE(devices[i].mscSysfsPath.empty());
        }
    }
}

// Covers the filters together: the raw scans must keep devices of any maker, while the joined list
// must keep only the maker's own.
TEST(UsbEnumeratorTest, ProductsVendorsAndUnmountedVolumes) {
    UsbFixture fx;
    const auto hub = fx.addHub(1, 3, "1-1");
    // Product 0001: found by its volume alone; its port would not be reported.
    const auto boot = fx.addDevice(hub, 1, "5e3b", "0001", "");
    fx.addVcp(boot, "ttyACM5");
    const auto bootMsc = fx.addMsc(boot, "sdc");
    fx.mount("sdc", "/media/boot");
    // Product 0005 with an unmounted volume.
    const auto drive = fx.addDevice(hub, 2, "5e3b", "0005", "");
    fx.addVcp(drive, "ttyACM1");
    fx.addMsc(drive, "sdd");
    // Another maker's port and volume.
    const auto other = fx.addDevice(hub, 3, "1234", "0005", "X");
    fx.addVcp(other, "ttyACM2");
    fx.addMsc(other, "sde");
    fx.mount("sde", "/media/other");
    fx.addPlainDisk("sda");
    fx.mount("sda", "/");
    fx.addBrokenVcp("ttyACM9");

    const auto ports = OstrelUsbEnumerator::getVirtualComPorts();
    // All four ports are listed whatever their maker, sorted as ttyACM1, ttyACM2, ttyACM5,
    // ttyACM9; hence index 0 is the 0005 drive and index 3 the broken port.
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports[0].hardwareId, "USB VID:PID=5e3b:0005 ");  // empty serial: the text ends in a blank
    const auto& broken = ports[3];
    EXPECT_EQ(broken.port, fx.devPath("ttyACM9"));
    EXPECT_EQ(broken.description, "ttyACM9");
    EXPECT_EQ(broken.hardwareId, "n/a");
    EXPECT_TRUE(broken.locationInfo.empty());
    EXPECT_TRUE(broken.sysfsPath.empty());

    const auto volumes = OstrelUsbEnumerator::getMassStorageDevices();
    ASSERT_EQ(volumes.size(), 2u);  // sdc and sde; sdd is not mounted, sda is not on USB
    EXPECT_EQ(volumes[0].mountPoint, "/media/boot");
    EXPECT_EQ(volumes[1].mountPoint, "/media/other");

    const auto devices = OstrelUsbEnumerator::getOstrelUsbDevices();
    // Only ttyACM1 passes the port filter, and it has no mounted volume to pair with. Of the two
    // leftover volumes, sdc passes by product 0001 and sde fails on its vendor.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].vcpPort, fx.devPath("ttyACM1"));
    EXPECT_FALSE(devices[0].hasMsc);
    EXPECT_FALSE(devices[1].hasVcp);
    EXPECT_TRUE(devices[1].hasMsc);
    EXPECT_EQ(devices[1].mscMountPoint, "/media/boot");
    EXPECT_EQ(devices[1].mscSysfsPath, bootMsc);
    EXPECT_EQ(devices[1].baseLocationPath, fx.path(boot));
    EXPECT_EQ(devices[1].locationInfo, "Port_#0001.Hub_#1003");
}

// Both passes expect two entries, reached differently: two ports take one volume each, or one port
// takes the disk and the partition remains as a volume-only entry.
TEST(UsbEnumeratorTest, DiskAndPartitionAndTwoPortsOfOneDevice) {
    for (bool secondPort : {false, true}) {
        SCOPED_TRACE(secondPort);
        UsbFixture fx;
        const auto hub = fx.addHub(1, 2, "1-4");
        const auto drive = fx.addDevice(hub, 1, "5e3b", "0005", "Z");
        fx.addVcp(drive, "ttyACM10", 0);
        if (secondPort) fx.addVcp(drive, "ttyACM2", 1);
        fx.addMsc(drive, "sdf", true);
        fx.mount("sdf", "/media/disk");
        fx.mount("sdf1", "/media/part");

        const auto devices = OstrelUsbEnumerator::getOstrelUsbDevices();
        ASSERT_EQ(devices.size(), 2u);
        // The disk comes first in glob order and goes with the first port (ttyACM10 sorts before
        // ttyACM2); the partition goes with the second port or is reported alone.
        EXPECT_EQ(devices[0].vcpPort, fx.devPath("ttyACM10"));
        EXPECT_EQ(devices[0].mscMountPoint, "/media/disk");
        EXPECT_EQ(devices[1].hasVcp, secondPort);
        EXPECT_EQ(devices[1].vcpPort, secondPort ? fx.devPath("ttyACM2") : "");
        EXPECT_EQ(devices[1].mscMountPoint, "/media/part");
        // The base path comes from the port in one pass and from the volume in the other, and must
        // be the same device directory in both.
        EXPECT_EQ(devices[1].baseLocationPath, fx.path(drive));
    }
}

// With fewer volumes than ports, the first port in glob order takes the volume and the second is
// still reported, without one.
TEST(UsbEnumeratorTest, TwoPortsOfOneDeviceShareOneVolume) {
    UsbFixture fx;
    const auto hub = fx.addHub(1, 2, "1-4");
    const auto drive = fx.addDevice(hub, 1, "5e3b", "0005", "Z");
    fx.addVcp(drive, "ttyACM0", 0);
    fx.addVcp(drive, "ttyACM1", 1);
    fx.addMsc(drive, "sdf");
    fx.mount("sdf", "/media/disk");
    const auto devices = OstrelUsbEnumerator::getOstrelUsbDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].mscMountPoint, "/media/disk");
    EXPECT_TRUE(devices[1].hasVcp);
    EXPECT_FALSE(devices[1].hasMsc);
}

TEST(UsbEnumeratorTest, NothingAttachedGivesNothing) {
    UsbFixture fx;
    EXPECT_TRUE(OstrelUsbEnumerator::getOstrelUsbDevices().empty());
    std::filesystem::remove(fx.root / "proc/mounts");
    // With no block devices there is no mount point to look up, so the missing table makes no
    // difference.
    EXPECT_TRUE(OstrelUsbEnumerator::getMassStorageDevices().empty());
}

TEST(UsbEnumeratorTest, HelpersFollowTheirRules) {
    EXPECT_EQ(OstrelUsbEnumerator::getBaseLocationPath("/sys/a/b"), "/sys/a");
    EXPECT_EQ(OstrelUsbEnumerator::getBaseLocationPath("/sys"), "/");
    EXPECT_EQ(OstrelUsbEnumerator::getBaseLocationPath("sys"), "sys");
    EXPECT_EQ(dirName(""), "");
    EXPECT_TRUE(OstrelUsbEnumerator::checkProductVendorId("USB VID:PID=5e3b:0005 SNR=1", 0x5E3B, 0x0005));
    // The pattern is built with lower-case hex digits, as sysfs writes them, so upper-case text
    // must not match.
    EXPECT_FALSE(OstrelUsbEnumerator::checkProductVendorId("USB VID:PID=5E3B:0005", 0x5E3B, 0x0005));
    EXPECT_FALSE(OstrelUsbEnumerator::checkProductVendorId("n/a", 0x5E3B, 0x0005));
    EXPECT_TRUE(glob({}).empty());

    UsbFixture fx;
    // Line one mixes two escapes, \040 for a blank and \011 for a tab. The first /dev/y line has
    // no mount point, although a later one does. The field "/trail\04" ends two digits after the
    // backslash, one short of a full escape.
    fx.write("proc/mounts",
             "/dev/x /a\\040b\\011c ext4 rw 0 0\n/dev/y\n/dev/z /trail\\04 ext4\n/dev/y /second vfat\n");
    const auto mounts = fx.path("proc/mounts");
    EXPECT_EQ(mountPointIn(mounts, "/dev/x"), "/a b\tc");
    EXPECT_EQ(mountPointIn(mounts, "/dev/y"), "");      // the first matching line decides
    EXPECT_EQ(mountPointIn(mounts, "/dev/z"), "/trail\\04");  // a cut escape stays as it is
    EXPECT_EQ(mountPointIn(mounts, "/dev/none"), "");

    fx.write("num", "12x\n");
    EXPECT_EQ(usbSysFsGetBusNumber(fx.path("")), 0u);  // missing file
    // There is no dot, so the whole text is parsed, and the trailing letter makes it 0 rather than
    // 12.
    fx.write("devpath", "12x\n");
    EXPECT_EQ(usbSysFsGetUsbHubPortNumber(fx.path("")), 0u);
    // Only the part after the last dot counts, and the carriage return must be gone before it is
    // parsed.
    fx.write("devpath", "1.3.7\r\n");
    EXPECT_EQ(usbSysFsGetUsbHubPortNumber(fx.path("")), 7u);
}

TEST(UsbEnumeratorTest, PortListingAndEnumeratorReadSysfsNumbersAlike) {
    // The same USB device folder must give the same location text to the serial-port listing and to the
    // enumeration, also for texts that are not plain numbers.
    struct Case {
        const char* text;  // the file's content
        uint32_t number;   // what both readers make of it
    };
    UsbFixture fx;
    const std::string hub = fx.path("hub");
    // The device folder lies inside the hub folder because the location text takes bus and device
    // number from the parent directory.
    const std::string device = hub + "/1-2";
    std::filesystem::create_directories(device);
    // Signs, leading blanks and trailing letters must give 0, not a partly parsed number.
    // 4294967295 is the largest 32-bit value; one more must give 0 as well, not a wrapped or
    // clamped result.
    for (const Case& c : {Case{"3\n", 3}, Case{"3\r\n", 3}, Case{"007", 7}, Case{"12x\n", 0}, Case{" 12", 0},
                          Case{"+3", 0}, Case{"-1", 0}, Case{"", 0}, Case{"4294967295", 4294967295u},
                          Case{"4294967296", 0}, Case{"99999999999999999999", 0}}) {
        fx.write("hub/busnum", c.text);
        fx.write("hub/devnum", c.text);
        // The prefix "1." sends the text through the last-dot rule too; for the empty case nothing
        // remains after the dot, which must read as 0.
        fx.write("hub/1-2/devpath", std::string("1.") + c.text);
        EXPECT_EQ(usbSysFsGetBusNumber(hub), c.number) << c.text;
        EXPECT_EQ(serial::usb_sysfs_get_bus_number(hub), c.number) << c.text;
        EXPECT_EQ(usbSysFsGetDevNumber(hub), c.number) << c.text;
        EXPECT_EQ(serial::usb_sysfs_get_dev_number(hub), c.number) << c.text;
        EXPECT_EQ(usbSysFsGetUsbHubPortNumber(device), c.number) << c.text;
        EXPECT_EQ(serial::usb_sysfs_get_usb_hub_port_number(device), c.number) << c.text;
        // Compares the two complete texts with each other, so a difference in padding or layout
        // would show even where the numbers agree.
        EXPECT_EQ(usbSysFsGetLocationInfo(device), serial::usb_sysfs_get_location_info(device)) << c.text;
    }
}

}  // namespace
}  // namespace crv
