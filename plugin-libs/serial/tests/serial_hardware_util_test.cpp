// Classification of listed ports: plain serial ports, the maker's virtual COM ports and its USB-CAN
// adapters.

#include <gtest/gtest.h>

#include <regex>

#include "common/logger.hpp"
#include "plugin-libs/serial/list_ports.hpp"
#include "plugin-libs/serial/serial_hardware_util.hpp"
#include "plugin-libs/serial/tests/port_fixture.hpp"
#include "tests/support/log_capture.hpp"

using crv::SerialHardwareUtil;
using serial::PortInfo;

namespace {

// Port name and description are the same for every case, so a different answer can come only from
// the hardware ID.
PortInfo withHardwareId(const std::string& hardwareId) { return PortInfo{"/dev/x", "x", hardwareId, "", ""}; }

// The three answers are kept apart because they overlap: both of the maker's products also count
// as USB, and a converter of another maker is USB and nothing else.
struct Kind {
    bool usb, vcp, kw;
};

Kind classify(const PortInfo& port) {
    // The order of the calls must match usb, vcp, kw, because the struct is filled by position.
    return {SerialHardwareUtil::isVirtualComPort(port), SerialHardwareUtil::isOstrelVirtualComPort(port),
            SerialHardwareUtil::isOstrelKwUsbCanPort(port)};
}

}  // namespace

TEST(SerialHardwareUtil, HardwareIdsTable) {
    // The upper-case "5E3B" row and the lower-case "usb vid:pid" row show that matching is
    // case-sensitive: the first still counts as USB but not as the maker's, the second as nothing
    // at all.
    const struct {
        std::string hardwareId;
        Kind kind;
    } cases[] = {
        {"USB VID:PID=5e3b:0005 SNR=0123ABC", {true, true, false}},
        {"USB VID:PID=5e3b:0005 ", {true, true, false}},
        {"USB VID:PID=5e3b:0006 SNR=KW77", {true, false, true}},
        {"USB VID:PID=0403:6001 SNR=A50285BI", {true, false, false}},
        {"USB VID:PID=5E3B:0005 SNR=1", {true, false, false}},  // upper-case digits are not the maker's
        {"USB VID:PID=5e3b:0007 SNR=1", {true, false, false}},
        {"USB VID:PID=5e3b:00051 SNR=1", {true, true, false}},  // not anchored
        {"n/a", {false, false, false}},
        {"PNP0501", {false, false, false}},
        {"usb vid:pid=5e3b:0005", {false, false, false}},
        {"", {false, false, false}},
    };
    for (const auto& c : cases) {
        const Kind kind = classify(withHardwareId(c.hardwareId));
        // EXPECT lets the remaining rows run after a mismatch, and the streamed ID tells which row
        // failed.
        EXPECT_EQ(kind.usb, c.kind.usb) << c.hardwareId;
        EXPECT_EQ(kind.vcp, c.kind.vcp) << c.hardwareId;
        EXPECT_EQ(kind.kw, c.kind.kw) << c.hardwareId;
    }
}

TEST(SerialHardwareUtil, PatternsAreRegularExpressionsSearchedAnywhere) {
    const PortInfo port = withHardwareId("USB VID:PID=5e3b:0005 SNR=0123ABC");
    // "[0-9]+" takes 0123 and "$" holds because the ID ends in ABC, so anchors written into a
    // pattern are honoured.
    EXPECT_TRUE(SerialHardwareUtil::isRegexInPortInfoHwId(port, "SNR=[0-9]+ABC$"));
    EXPECT_TRUE(SerialHardwareUtil::isRegexInPortInfoHwId(port, "5e3b:000[56]"));
    // SNR does occur in the ID, but "^" ties it to the start, where "USB" stands.
    EXPECT_FALSE(SerialHardwareUtil::isRegexInPortInfoHwId(port, "^SNR"));
    // The unclosed group makes the pattern invalid. The regex exception reaches the caller and is
    // not turned into "no match".
    EXPECT_THROW(SerialHardwareUtil::isRegexInPortInfoHwId(port, "VID:("), std::regex_error);
}

TEST(SerialHardwareUtil, TracesTheHardwareIdOnTheModbusLogger) {
    // ASSERT ends the test here, since the next line dereferences the pointer.
    ASSERT_NE(SerialHardwareUtil::logger, nullptr);
    EXPECT_EQ(SerialHardwareUtil::logger->name(), "corvane_modbus");
    test_support::LogCapture log(cvlog::CORVANE_MODBUS);
    SerialHardwareUtil::isOstrelKwUsbCanPort(withHardwareId("USB VID:PID=5e3b:0006 SNR=9"));
    // The whole captured text is compared, so one classification must log exactly one line; a
    // second trace would fail here.
    EXPECT_EQ(log.str(), "Hardware Info: USB VID:PID=5e3b:0006 SNR=9\n");
}

TEST(SerialHardwareUtil, ListedPortsSplitIntoPlainPortsVirtualComPortsAndCanAdapters) {
    serial_test::PortFixture fixture;
    const std::string usb = "sys/devices/pci0000:00/0000:00:14.0/usb1";
    fixture.hub(usb, "1", "1");
    const struct {
        const char* tty;
        const char* dir;
        const char* vendor;
        const char* product;
    } usbPorts[] = {
        {"ttyACM0", "1-1", "5e3b", "0005"},  // the maker's drive
        {"ttyACM1", "1-2", "5e3b", "0006"},  // the maker's USB-CAN adapter
        {"ttyACM2", "1-3", "5e3b", "0005"},  // a second drive
        {"ttyUSB0", "1-4", "067b", "2303"},  // a converter of another maker
    };
    for (const auto& p : usbPorts) {
        const std::string dir = usb + "/" + p.dir;
        // p.dir + 2 skips the leading "1-", so "1-3" passes "3". Each dir in the table must
        // therefore keep that two-character prefix.
        fixture.usbDevice(dir, p.vendor, p.product, "Maker", "Product", std::string("SN-") + p.tty, p.dir + 2, "1",
                          "9");
        // A ttyUSB port sits one directory deeper than a ttyACM port: "1-4" gives
        // 1-4/1-4:1.0/ttyUSB0, while "1-1" gives only 1-1/1-1:1.0. The rfind with position 0 is a
        // prefix test.
        const std::string tty = std::string(p.tty).rfind("ttyUSB", 0) == 0 ? dir + "/" + p.dir + ":1.0/" + p.tty
                                                                             : dir + "/" + p.dir + ":1.0";
        fixture.directory(tty);
        fixture.ttyDevice(p.tty, tty);
        fixture.device(p.tty);
    }
    fixture.device("ttyS0");  // on-board, no sysfs

    std::vector<std::string> plain, vcps, cans;
    for (const auto& port : serial::list_ports()) {
        // Keeps what follows the last slash. Without a slash, npos + 1 wraps to 0 and the whole
        // name stays.
        const std::string name = port.port.substr(port.port.rfind('/') + 1);
        if (SerialHardwareUtil::isOstrelVirtualComPort(port)) {
            vcps.push_back(name);
        } else if (SerialHardwareUtil::isOstrelKwUsbCanPort(port)) {
            cans.push_back(name);
        } else {
            plain.push_back(name);
        }
    }
    // Vectors compare in order, so the order of the listing is checked as well: ttyS0 is expected
    // before ttyUSB0 although it was added last.
    EXPECT_EQ(vcps, (std::vector<std::string>{"ttyACM0", "ttyACM2"}));
    EXPECT_EQ(cans, (std::vector<std::string>{"ttyACM1"}));
    EXPECT_EQ(plain, (std::vector<std::string>{"ttyS0", "ttyUSB0"}));
}

TEST(SerialHardwareUtil, HeaderOffsetOfEachTransport) {
    // RTU 0, VCP 1, TCP 2, UDP 3
    const std::pair<int, size_t> cases[] = {{0, 0}, {1, 4}, {2, 0}, {3, 0}};
    for (const auto& [transport, offset] : cases) {
        // Casting from plain integers also pins the numeric values of the enumerators; only
        // transport 1 has an offset other than zero.
        EXPECT_EQ(SerialHardwareUtil::getHeaderOffset(static_cast<crv::TransportType>(transport)), offset) << transport;
    }
}
