// The REST bus hardware without a drive: one instance per bus hardware id, the bus states, argument
// checks that send nothing, the bootloader communication flag, and the factory of the plug-in.

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/bus_hardware_options.hpp"
#include "core/platform/host_services.hpp"
#include "core/platform/tests/private_network.hpp"
#include "restful-api/src/hardware/rest_hardware.hpp"
#include "restful-api/src/plugin/rest_hardware_accessor.hpp"
#include "restful-api/tests/http_peer.hpp"

namespace crv {
namespace {

// The readable name has a default because it does not take part in telling two ids apart; tests
// pass one only to show that.
BusHardwareId busId(std::string const& name, std::string const& readable = "readable") {
    return BusHardwareId(BUS_HARDWARE_ID_NETWORK, BUS_HARDWARE_ID_PROTOCOL_RESTFULL_API, name, "", readable);
}

// Keeps what the hardware reports during a call: a count for bus scans, and the sequence of states
// for transfers, so that a test can also see that nothing was reported. Both callbacks answer
// without an error, so a report never gives the hardware a reason to stop.
class Reports : public CrvScanBusCallback, public CrvDataTransferCallback {
public:
    ResultVoid callback(BusScanInfo, std::vector<DeviceId> const&, int32_t) override {
        ++scanReports;
        return ResultVoid();
    }
    ResultVoid callback(DataTransferInfo info, int32_t) override {
        transfers.push_back(info);
        return ResultVoid();
    }
    int scanReports = 0;
    std::vector<DataTransferInfo> transfers;
};

TEST(RestHardwareTest, OneInstancePerBusHardwareId) {
    auto first = RESTHardware::CreateInstance(busId("cvx0", "one"));
    ASSERT_TRUE(first);
    // The first instance is still alive and only the readable name differs, so the id counts as
    // taken.
    EXPECT_FALSE(RESTHardware::CreateInstance(busId("cvx0", "another name")));
    auto other = RESTHardware::CreateInstance(busId("cvx1"));
    EXPECT_TRUE(other);
    // An id is taken only as long as its instance lives; destroying the instance frees it for the
    // next request.
    first.reset();
    EXPECT_TRUE(RESTHardware::CreateInstance(busId("cvx0")));

    RESTHardwareFactory factory;
    EXPECT_EQ(factory.getBusHardware(), "Network Adapter");
    auto made = factory.createBusHardware(busId("cvx2"));
    ASSERT_TRUE(made);
    // The factory keeps the same rule, and made must still be held here for the second request to
    // be turned down.
    EXPECT_FALSE(factory.createBusHardware(busId("cvx2")));
}

TEST(RestHardwareTest, BusStatesWithoutAnInterface) {
    RESTHardware hardware(busId("cvnone0"));
    ResultVoid opened = hardware.openBus(BusHardwareOptions());
    EXPECT_EQ(opened.getErrorCode(), CrvErrorCode::BusUnavailable);
    EXPECT_EQ(opened.getError(), "The specified network is no longer available.");
    EXPECT_FALSE(hardware.getSelectedNetworkInterface().has_value());
    // Closing a bus that never opened is not an error, so a caller may close after a failed
    // openBus.
    EXPECT_FALSE(hardware.closeBus().hasError());

    Reports reports;
    ResultDeviceIds scanned = hardware.scanDevices({}, &reports);
    EXPECT_EQ(scanned.getErrorCode(), CrvErrorCode::InvalidOperation);
    EXPECT_EQ(scanned.getError(), "No network interface selected.");
    // The scan fails before its first report, so a caller cannot count on a callback for every
    // scan.
    EXPECT_EQ(reports.scanReports, 0);

    // The address is a number with its first octet in the highest byte: 0xC0A80107 is 192.168.1.7.
    DeviceDescriptor device(DeviceId(busId("cvnone0"), 0xC0A80107, ""));
    EXPECT_EQ(hardware.onBeforeDeviceConnection(device).getErrorCode(), CrvErrorCode::InvalidOperation);
    EXPECT_EQ(hardware.sendBootloaderCmd(device, BootloaderCommandBlock(), 10).getErrorCode(),
              CrvErrorCode::InvalidOperation);
    EXPECT_EQ(hardware.sendBootloaderCmdWithoutResponse(device, BootloaderCommandBlock(), 10, false).getErrorCode(),
              CrvErrorCode::InvalidOperation);
    ResultString state = hardware.getDeviceState(device);
    EXPECT_EQ(state.getErrorCode(), CrvErrorCode::GeneralError);
    EXPECT_EQ(state.getError(), "Not yet implemented.");
    EXPECT_EQ(hardware.setDeviceState(device, "OPERATIONAL").getError(), "Not yet implemented.");
}

TEST(RestHardwareTest, ArgumentsAreCheckedBeforeAnythingIsSent) {
    RESTHardware hardware(busId("cvnone1"));
    DeviceDescriptor device(DeviceId(busId("cvnone1"), 0xC0A80107, ""));
    // The value is 1 and the last argument is the bit length; the message quotes the length, 12,
    // not the value.
    ResultVoid bits = hardware.writeNumber(device, 1, OdIndex(0x2500, 1), 12);
    EXPECT_EQ(bits.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(bits.getError(), "12 is not valid bit length.");
    EXPECT_EQ(hardware.writeBytes(device, {}, OdIndex(0x2501, 0)).getError(), "No data passed.");
    // 513 bytes is one more than the limit, the smallest size that has to be refused for its
    // length.
    EXPECT_EQ(hardware.writeBytes(device, std::vector<uint8_t>(513, 1), OdIndex(0x2501, 0)).getError(),
              "Not more than 512 data bytes allowed.");
    Reports reports;
    ResultVoid strix = hardware.strixUpload(device, {}, &reports);
    EXPECT_EQ(strix.getError(), "No data passed.");
    // Init is reported before the data is checked, and the refusal adds no further report: a
    // listener that sees Init may get nothing after it, and has to take the failure from the
    // returned result.
    EXPECT_EQ(reports.transfers, (std::vector<DataTransferInfo>{DataTransferInfo::Init}));

    // A drive without an address is never looked for on this host.
    DeviceDescriptor unaddressed(DeviceId(busId("cvnone1"), 0, ""));
    ResultInt read = hardware.readNumber(unaddressed, OdIndex(0x1000, 0));
    EXPECT_EQ(read.getErrorCode(), CrvErrorCode::CommunicationError);
    EXPECT_EQ(read.getError(), "Missing device IP address.");
}

TEST(RestHardwareTest, WhichWritesAreReadBack) {
    // A write to one of these indexes is not read back, so its success rests on the drive's answer
    // to the write alone.
    for (uint16_t index : {0x1003, 0x1010, 0x1011, 0x1F50, 0x1F51, 0x2800, 0x6040, 0x607A})
        EXPECT_FALSE(RESTHardware::doWorkaroundAndVerify(OdIndex(index, 1))) << std::hex << index;
    for (uint16_t index : {0x1000, 0x2300, 0x2500, 0x6041, 0x1F57})
        EXPECT_TRUE(RESTHardware::doWorkaroundAndVerify(OdIndex(index, 0))) << std::hex << index;
}

TEST(RestHardwareTest, BootloaderCommunicationFlag) {
    RESTHardware hardware(busId("cvnone2"));
    DeviceDescriptor device(DeviceId(busId("cvnone2"), 0xC0A80107, ""));
    device.stateInfo.bootloaderVersion = 0x50000;  // no raw frames, no ARP entry needed
    // Ending without a beginning answers false, since the flag is clear.
    EXPECT_FALSE(hardware.endBootloaderCommunication(device));
    // The interface does not exist here: the beginning fails and the flag stays clear.
    EXPECT_FALSE(hardware.beginBootloaderCommunication(device));
    EXPECT_EQ(device.stateInfo.stateFlags & DeviceStateInfo::STATE_FLAG_BOOTLOADER_ACTIVE, 0u);
    EXPECT_EQ(hardware.getEthernetApiStatus(), 1);
    // The flag is set by hand, because no beginning can succeed without the interface. The failed
    // beginning that follows must leave it set: ending answers true only while the flag is there,
    // as the first call of this test shows.
    device.stateInfo.stateFlags |= DeviceStateInfo::STATE_FLAG_BOOTLOADER_ACTIVE;
    EXPECT_FALSE(hardware.beginBootloaderCommunication(device));
    EXPECT_TRUE(hardware.endBootloaderCommunication(device));  // a failing release still ends it
    EXPECT_EQ(device.stateInfo.stateFlags & DeviceStateInfo::STATE_FLAG_BOOTLOADER_ACTIVE, 0u);
}

TEST(RestHardwareTest, DeviceIdEqualityIgnoresDescriptionsButNotTheMac) {
    const DeviceId a(busId("cvx9", "one"), 7, "first", {}, "");
    const DeviceId b(busId("cvx9", "two"), 7, "second", {}, "");
    // The readable name and the description differ here too, but the pair before shows that these
    // do not count, which leaves the MAC as the reason for the inequality.
    const DeviceId withMac(busId("cvx9"), 7, "", {2, 0, 0, 0, 0, 7}, "");
    EXPECT_TRUE(a.equals(b));
    EXPECT_FALSE(a.equals(withMac));
}

// Number reads and the read-back of a number write against a scripted drive on the loopback address of a
// private network namespace: a 64-bit object with its top bit set comes back as its bits. The bus is open
// on an adapter of the namespace with time-outs that no slow machine reaches, so that every exchange ends
// with the drive's answer.
TEST(RestHardwareTest, NumbersAreTheObjectsBits) {
    platform::registerHostServices();  // the adapters are listed through the host's services
    // The namespace has to be entered before any link is set up, and it has to outlive the peer
    // and the hardware, which is why it is declared ahead of them.
    test::PrivateNetwork network;
    ASSERT_TRUE(network.entered()) << network.reason();
    ASSERT_TRUE(network.ip("link set lo up"));
    const std::string adapter = test::PrivateNetwork::uniqueName("rb");
    ASSERT_TRUE(network.addVethPair(adapter, adapter + "p"));
    ASSERT_TRUE(network.ip("addr add 192.168.78.5/24 dev " + adapter));
    // The peer's handler and the test body both use value, so each access to it takes this lock.
    std::mutex valueMutex;
    std::string value;
    auto setValue = [&](std::string const& text) {
        std::lock_guard<std::mutex> lock(valueMutex);
        value = text;
    };
    // Plays a drive with a single object, whatever index is asked for. A POST stores the text
    // between the first and the last quote of the request: with "1234" the quotes are 5 apart, so
    // 4 characters are taken. This needs a request without quotes ahead of its body. Any other
    // request gets the stored text back in quotes, which is what lets a read-back see the value
    // just written.
    test::HttpPeer peer("127.0.0.1", [&](std::string const& request) {
        std::lock_guard<std::mutex> lock(valueMutex);
        if (request.rfind("POST", 0) == 0) {
            const size_t quote = request.find('"');
            value = request.substr(quote + 1, request.rfind('"') - quote - 1);
            return test::httpAnswer("HTTP/1.0 200 OK", "\r\n");
        }
        return test::httpAnswer("HTTP/1.1 200 OK", "\"" + value + "\"");
    });
    ASSERT_TRUE(peer.ok());
    RESTHardware hardware(busId(adapter));
    BusHardwareOptions options;
    for (const char* name : {"RESTful Connect Timeout", "RESTful Request Timeout", "RESTful Response Timeout"})
        options.addOption(name, "20000");
    ResultVoid opened = hardware.openBus(options);
    ASSERT_FALSE(opened.hasError()) << opened.getError();
    const DeviceDescriptor device(DeviceId(busId(adapter), 0x7F000001, ""));

    // The bits are compared only when converts is true; the zeros in the refused rows are fillers.
    struct Read {
        std::string text;
        bool converts;
        int64_t bits;
    };
    // The rows cover both sides of the sign bit, all bits set, and lower-case digits. The refused
    // texts are one of three digits, one of 17 digits, which is more than 64 bits hold, and one
    // with a character that is no hex digit.
    const Read reads[] = {
        {"FF", true, 0xFF},
        {"7FFFFFFFFFFFFFFF", true, INT64_MAX},
        {"8000000000000000", true, INT64_MIN},
        {"FFFFFFFFFFFFFFFF", true, -1},
        {"fedcba9876543210", true, static_cast<int64_t>(0xFEDCBA9876543210ull)},
        {"800", false, 0},
        {"80000000000000000", false, 0},
        {"G000000000000000", false, 0},
    };
    for (Read const& read : reads) {
        setValue(read.text);
        ResultInt got = hardware.readNumber(device, OdIndex(0x2500, 1));
        if (read.converts) {
            EXPECT_FALSE(got.hasError()) << read.text << ": " << got.getError();
            EXPECT_EQ(got.getResult(), read.bits) << read.text;
        } else {
            // A text that does not convert is an error of its own kind, so a caller can tell it
            // from a drive that answered 0 and from a failed exchange.
            EXPECT_EQ(got.getErrorCode(), CrvErrorCode::ODTypeMismatch) << read.text;
            EXPECT_EQ(got.getError(), "The value cannot be converted to the specified type.") << read.text;
        }
    }

    // The write is read back and compared; with the top bit set both go through.
    for (int64_t written : {INT64_MIN, int64_t{-2}, int64_t{0x1234}}) {
        ResultVoid wrote = hardware.writeNumber(device, written, OdIndex(0x2500, 2), 64);
        EXPECT_FALSE(wrote.hasError()) << written << ": " << wrote.getError();
        // This separate read asks the peer again, so the value is checked against what was stored
        // there and not only against writeNumber's own verdict. For -2 the 64 bits are
        // FFFFFFFFFFFFFFFE.
        EXPECT_EQ(hardware.readNumber(device, OdIndex(0x2500, 2)).getResult(), written);
    }
}

}  // namespace
}  // namespace crv
