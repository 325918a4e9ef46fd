// Addresses of the REST plug-in: IPv4 classes, the in-network test and the parser; MAC classes, the parser
// and the text form; the ARP table read from a fixture file; the registry of drives in bootloader
// communication; the request frame of the raw UDP exchange.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/platform_paths.hpp"
#include "restful-api/src/network/arp_table.hpp"
#include "restful-api/src/network/network_device_id.hpp"
#include "restful-api/src/network/network_types.hpp"

namespace crv {
namespace {

using boost::asio::ip::make_network_v4;

// The parser leaves the address in network byte order, so the value can go straight to the calls
// that take raw addresses. A bad literal is reported with its text but does not stop the test,
// which then goes on with 0.
uint32_t ip(const char* text) {
    uint32_t out = 0;
    EXPECT_TRUE(Ipv4::convertStrToIpv4(out, text)) << text;
    return out;
}

TEST(Ipv4Test, Classes) {
    EXPECT_EQ(Ipv4::getIpv4Type(0), Ipv4::TYPE_NONE);
    // This value reads the same in either byte order, unlike the loopback addresses below, which
    // must be passed in network order.
    EXPECT_EQ(Ipv4::getIpv4Type(0xFFFFFFFF), Ipv4::TYPE_BROADCAST);
    EXPECT_EQ(Ipv4::getIpv4Type(ip("127.0.0.1")), Ipv4::TYPE_LOOPBACK);
    EXPECT_EQ(Ipv4::getIpv4Type(ip("127.255.0.7")), Ipv4::TYPE_LOOPBACK);
    EXPECT_EQ(Ipv4::getIpv4Type(ip("10.0.0.1")), Ipv4::TYPE_ORDINARY);
}

TEST(Ipv4Test, InNetworkIncludesBaseAndBroadcast) {
    // The network is built from a host address, and the host bits do not narrow the range: .5/24
    // still spans .0 to .255.
    const auto net = make_network_v4("192.168.1.5/24");
    EXPECT_TRUE(Ipv4::isValidIpv4(ip("192.168.1.0"), net));
    EXPECT_TRUE(Ipv4::isValidIpv4(ip("192.168.1.255"), net));
    EXPECT_FALSE(Ipv4::isValidIpv4(ip("192.168.2.1"), net));
    EXPECT_FALSE(Ipv4::isValidIpv4(ip("192.168.1.7"), make_network_v4("192.168.1.5/32")));
    EXPECT_FALSE(Ipv4::isValidIpv4(ip("192.168.1.7"), make_network_v4("192.168.1.5/0")));
    EXPECT_FALSE(Ipv4::isValidIpv4(ip("0.0.0.7"), make_network_v4("0.0.0.0/24")));
    EXPECT_FALSE(Ipv4::isValidIpv4(ip("127.0.0.2"), make_network_v4("127.0.0.1/8")));
}

TEST(Ipv4Test, Parser) {
    uint32_t out = 0;
    ASSERT_TRUE(Ipv4::convertStrToIpv4(out, "192.168.1.20"));
    // Looking at the first byte in memory pins network order whatever the byte order of the host.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&out)[0], 192);
    // The flag tells which order the number is in: false for network order, true for host order.
    // 0xC0A80114 splits into C0, A8, 01 and 14, which is 192.168.1.20.
    EXPECT_EQ(Ipv4(out, false).asString(), "192.168.1.20");
    EXPECT_EQ(Ipv4(0xC0A80114, true).asString(), "192.168.1.20");
    // A trailing space or newline is tolerated, while a trailing letter is refused in the list
    // below.
    EXPECT_TRUE(Ipv4::convertStrToIpv4(out, "192.168.1.20 "));
    EXPECT_TRUE(Ipv4::convertStrToIpv4(out, "192.168.1.20\n"));
    for (const char* bad : {"192.168.1", "192.168.1.256", "192.168.1.20x", "1..2.3", "1.2.3.-4", "", "a.b.c.d"}) {
        EXPECT_FALSE(Ipv4::convertStrToIpv4(out, bad)) << bad;
        // On the first pass out still holds the address parsed above, so a zero here proves that a
        // failed parse clears the output.
        EXPECT_EQ(out, 0u);
    }
    EXPECT_FALSE(Ipv4::convertStrToIpv4(out, nullptr));
}

TEST(PhysicalAddressTest, ParserClassesAndText) {
    // Hex digits may come in either case; the text form is always upper case with two digits per
    // group.
    PhysicalAddress mac("00:1a:2B:3c:4D:5e");
    ASSERT_EQ(mac.size(), 6u);
    EXPECT_EQ(mac.asString(), "00:1A:2B:3C:4D:5E");
    // Groups may have a single digit, and eight groups are accepted as well as six.
    EXPECT_EQ(PhysicalAddress("1:2:3:4:5:6:7:8").size(), 8u);
    // A closing colon adds no empty seventh group.
    EXPECT_EQ(PhysicalAddress("01:02:03:04:05:06:").size(), 6u);
    // Refused are five and nine groups, dashes, a group above FF, empty text and a stray non-ASCII
    // byte at the end. The constructor signals each of these by staying empty, so callers must
    // test empty().
    for (const char* bad : {"01:02:03:04:05", "1:2:3:4:5:6:7:8:9", "01-02-03-04-05-06", "01:02:03:04:05:100", "",
                            "01:02:03:04:05:06\xC3"}) {
        EXPECT_TRUE(PhysicalAddress(bad).empty()) << bad;
    }
    const uint8_t zero[6] = {};
    const uint8_t ones[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // This is a multicast address, yet it counts as ordinary: the classes single out just the
    // all-zero and all-ones patterns. With a length of 5 the same bytes are invalid.
    const uint8_t multicast[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    EXPECT_EQ(PhysicalAddress::getPhysicalAddressType(zero, 6), PhysicalAddress::TYPE_ALL_ZERO);
    EXPECT_EQ(PhysicalAddress::getPhysicalAddressType(ones, 6), PhysicalAddress::TYPE_ALL_ONES);
    EXPECT_EQ(PhysicalAddress::getPhysicalAddressType(multicast, 6), PhysicalAddress::TYPE_ORDINARY);
    EXPECT_EQ(PhysicalAddress::getPhysicalAddressType(multicast, 5), PhysicalAddress::TYPE_INVALID);
    EXPECT_EQ(PhysicalAddress::getPhysicalAddressType(nullptr, 6), PhysicalAddress::TYPE_INVALID);

    PhysicalAddress assigned;
    // Nine bytes are one more than the longest address the parser takes. Unlike the parser,
    // assign() throws on a bad length, and the object stays empty.
    std::vector<uint8_t> nine(9, 1);
    EXPECT_THROW(assigned.assign(nine.data(), nine.size()), std::invalid_argument);
    EXPECT_TRUE(assigned.empty());
    EXPECT_THROW(assigned.assign(nullptr, 6), std::invalid_argument);
    // A length that no address can have is an error for the comparison too, not merely a mismatch.
    EXPECT_THROW((void)mac.isEqual(nine), std::invalid_argument);
    EXPECT_TRUE(mac.isEqual(std::vector<uint8_t>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
    EXPECT_TRUE(PhysicalAddress().isEqual(PhysicalAddress()));
}

// --- the ARP table from a fixture ----------------------------------------------------------------------

class ArpFixture : public ::testing::Test {
protected:
    // The process id in the folder name keeps test processes that run at the same time from
    // overwriting each other's table.
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() / ("corvane-rest-arp-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder / "net");
        paths::redirect(paths::Location::Proc, folder.string());
    }
    // Tests in one process reuse the same folder name, so the files must go and the redirect must
    // be replaced before the next test sets up.
    void TearDown() override {
        paths::redirect(paths::Location::Proc, "");
        std::filesystem::remove_all(folder);
    }
    // Each call replaces the whole file, and the stream closes on return, so the table is complete
    // before the code under test reads it. An empty argument leaves just the heading line.
    void table(std::string const& lines) {
        std::ofstream out(folder / "net" / "arp");
        out << "IP address       HW type     Flags       HW address            Mask     Device\n" << lines;
    }
    // The name matches the Device column of the fixture rows, and the /24 network contains their
    // 192.168.1.x addresses.
    static NetworkInterface adapter() {
        NetworkInterface a;
        a.name = "eth7";
        a.network = make_network_v4("192.168.1.5/24");
        a.physicalAddress = PhysicalAddress("02:00:00:00:00:05");
        a.index = 3;
        return a;
    }
    std::filesystem::path folder;
};

TEST_F(ArpFixture, ReadsFiltersAndSkipsShortLines) {
    table("192.168.1.7      0x1         0x2         02:00:00:00:00:07     *        eth7\n"
          "192.168.1.8      0x1         0x2         02:00:00:00:00:08     *\n"
          "10.0.0.1         0x1         0x2         02:00:00:00:00:01     *        eth8\n"
          "192.168.1.9      0x1         0x0         00:00:00:00:00:00     *        eth7\n"
          "192.168.1.10 0x1\n"
          "192.168.1.11     0x1         0x2         02:00:00:00:00:11     *        eth7\n");
    // One object carries both the filters and the results; with no filter set, rows of every
    // adapter are returned.
    ArpTable::EnumerateEntries all;
    ASSERT_FALSE(ArpTable::enumerateEntries(all).hasError());
    ASSERT_EQ(all.entries.size(), 3u);  // the 5-field line skipped, the 3-field line ends the reading
    EXPECT_STREQ(all.entries[1].device, "eth8");
    // A row with flags 0 is still listed here; leaving out incomplete entries is up to the look-up
    // by MAC.
    EXPECT_EQ(all.entries[2].flags, 0u);

    ArpTable::EnumerateEntries filtered;
    // Both filters must match. The adapter alone would let through .7 and .9; the MAC narrows that
    // to .7.
    filtered.adapterFilter = "eth7";
    filtered.physicalAddressFilter = PhysicalAddress("02:00:00:00:00:07");
    ASSERT_FALSE(ArpTable::enumerateEntries(filtered).hasError());
    ASSERT_EQ(filtered.entries.size(), 1u);
    EXPECT_EQ(filtered.entries[0].address.asString(), "192.168.1.7");

    table("");
    ArpTable::EnumerateEntries none;
    EXPECT_FALSE(ArpTable::enumerateEntries(none).hasError());
    EXPECT_TRUE(none.entries.empty());
    // A missing table is treated like an empty one, not as a failure.
    std::filesystem::remove(folder / "net" / "arp");
    EXPECT_FALSE(ArpTable::enumerateEntries(none).hasError());
}

TEST_F(ArpFixture, AddressAndMacLookUps) {
    // The rows give one MAC with a single address, one MAC shared by .8 and .18, and one entry
    // whose flags are 0.
    table("192.168.1.7      0x1         0x2         02:00:00:00:00:07     *        eth7\n"
          "192.168.1.8      0x1         0x2         02:00:00:00:00:08     *        eth7\n"
          "192.168.1.18     0x1         0x2         02:00:00:00:00:08     *        eth7\n"
          "192.168.1.20     0x1         0x0         02:00:00:00:00:20     *        eth7\n");
    Ipv4 found;
    EXPECT_FALSE(ArpTable::getIpv4FromPhysicalAddress(found, PhysicalAddress("02:00:00:00:00:07"), adapter()).hasError());
    EXPECT_EQ(found.asString(), "192.168.1.7");
    // Two addresses for one MAC are ambiguous, so the look-up fails instead of picking the first.
    // It also clears the result, which still held .7 from the call before.
    ResultVoid twice = ArpTable::getIpv4FromPhysicalAddress(found, PhysicalAddress("02:00:00:00:00:08"), adapter());
    EXPECT_EQ(twice.getErrorCode(), CrvErrorCode::ResourceNotFound);
    EXPECT_EQ(twice.getError(), "Failed to determine the ip address of the device.");
    EXPECT_EQ(found.getNetworkOrder(), 0u);
    EXPECT_EQ(ArpTable::getIpv4FromPhysicalAddress(found, PhysicalAddress("02:00:00:00:00:20"), adapter()).getErrorCode(),
              CrvErrorCode::ResourceNotFound);  // not completed
    EXPECT_EQ(ArpTable::getIpv4FromPhysicalAddress(found, PhysicalAddress(), adapter()).getError(),
              "Invalid physical address.");

    PhysicalAddress mac;
    // The look-up in this direction accepts the entry with flags 0 that the opposite look-up has
    // just refused.
    EXPECT_FALSE(ArpTable::getPhysicalAddressFromIpv4(mac, Ipv4(ip("192.168.1.20"), false), "eth7").hasError());
    EXPECT_EQ(mac.asString(), "02:00:00:00:00:20");
    EXPECT_EQ(ArpTable::getPhysicalAddressFromIpv4(mac, Ipv4(ip("192.168.1.99"), false), "eth7").getErrorCode(),
              CrvErrorCode::ResourceNotFound);
    EXPECT_EQ(ArpTable::getPhysicalAddressFromIpv4(mac, Ipv4(ip("192.168.1.20"), false), "").getError(),
              "Invalid adapter name.");
    EXPECT_EQ(ArpTable::getPhysicalAddressFromIpv4(mac, Ipv4(), "eth7").getError(), "Invalid IP address.");
}

TEST(ArpTableTest, GenerateIpSkipsTheOwnAndUsedAddresses) {
    Ipv4 out;
    const auto net = make_network_v4("192.168.1.5/24");
    // The search takes the lowest free host address, so .0 is passed over and .1 comes first.
    ASSERT_TRUE(ArpTable::generateIp(out, net, {}));
    EXPECT_EQ(out.asString(), "192.168.1.1");
    std::vector<uint32_t> used = {ip("192.168.1.1"), ip("192.168.1.2"), ip("192.168.1.3"), ip("192.168.1.4")};
    ASSERT_TRUE(ArpTable::generateIp(out, net, used));
    // .1 to .4 are in use and .5 is the host part of the network argument, which leaves .6.
    EXPECT_EQ(out.asString(), "192.168.1.6");
    used.clear();
    // The list is in network order, hence htonl. Hosts 1 to 254 fill the /24, as .0 and .255 are
    // not handed out, so the search must fail and reset the output.
    for (uint32_t h = 1; h <= 254; ++h) used.push_back(htonl(0xC0A80100 | h));
    EXPECT_FALSE(ArpTable::generateIp(out, net, used));
    EXPECT_EQ(out.getNetworkOrder(), 0u);
    // A /31 or /32 leaves no address to give, even with nothing in use.
    EXPECT_FALSE(ArpTable::generateIp(out, make_network_v4("192.168.1.5/31"), {}));
    EXPECT_FALSE(ArpTable::generateIp(out, make_network_v4("192.168.1.5/32"), {}));
}

// --- the UDP link -------------------------------------------------------------------------------------

BusHardwareId busOn(std::string const& name) {
    return BusHardwareId(BUS_HARDWARE_ID_NETWORK, BUS_HARDWARE_ID_PROTOCOL_RESTFULL_API, name, "", name);
}

TEST(NetworkDeviceIdTest, AccessorsReadAndRewriteTheDeviceId) {
    // The numeric device id holds the IPv4 address in host order, 0xC0A80114 for 192.168.1.20.
    DeviceId id(busOn("eth7"), 0xC0A80114, "drive", {}, "");
    // The wrapper works on the caller's object, not on a copy: the setters below are checked
    // through id itself.
    NetworkDeviceId network(id);
    EXPECT_EQ(network.getIp().asString(), "192.168.1.20");
    EXPECT_EQ(network.getNetworkInterfaceName(), "eth7");
    // The MAC is kept as raw bytes in the extra id, hence the size of 6.
    network.setPhysicalAddress(PhysicalAddress("02:00:00:00:00:20"));
    EXPECT_EQ(id.getExtraId().size(), 6u);
    // The address goes in as network order and is stored in host order, with 0x15 for 21. The
    // description must survive the rewrite.
    network.setIp(Ipv4(ip("192.168.1.21"), false));
    EXPECT_EQ(id.getDeviceId(), 0xC0A80115u);
    EXPECT_EQ(id.getDescription(), "drive");
    EXPECT_EQ(network.getIpv4(), ip("192.168.1.21"));
}

TEST(NetworkDeviceIdTest, RegistryCountsReferencesAndForgetsRebootedDrives) {
    NetworkInterface a;
    a.name = "ethR";
    a.network = make_network_v4("192.168.9.5/24");
    a.physicalAddress = PhysicalAddress("02:00:00:00:09:05");
    a.index = 9;
    const PhysicalAddress first("02:00:00:00:09:01");
    const PhysicalAddress second("02:00:00:00:09:02");
    // The registry is static and outlives the test. The counts below rely on it being empty at the
    // start, and the test empties it again at the end.
    ASSERT_FALSE(NetworkDeviceId::referenceBootloaderCommunicationDevice(a, first, Ipv4(ip("192.168.9.1"), false), false).hasError());
    // The same drive again raises the count of its record instead of adding one. The true flag
    // sticks, although the first reference passed false.
    ASSERT_FALSE(NetworkDeviceId::referenceBootloaderCommunicationDevice(a, first, Ipv4(ip("192.168.9.1"), false), true).hasError());
    ASSERT_FALSE(NetworkDeviceId::referenceBootloaderCommunicationDevice(a, second, Ipv4(ip("192.168.9.2"), false), false).hasError());
    auto records = NetworkDeviceId::bootloaderCommunicationDevicesSnapshot();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].referenceCount, 2u);
    EXPECT_TRUE(records[0].arpEntryCreated);

    // Starting from true shows that the call writes the flag. One of two references is dropped, so
    // the record stays, and the default address does not keep it from being found.
    bool created = true;
    EXPECT_FALSE(NetworkDeviceId::dereferenceBootloaderCommunicationDevice(created, a.physicalAddress, first, Ipv4()).hasError());
    EXPECT_FALSE(created);
    EXPECT_EQ(NetworkDeviceId::bootloaderCommunicationDevicesSnapshot().size(), 2u);

    // The second drive reboots: only its record goes; the first drive's link stays.
    DeviceId rebooted(busOn("ethR"), 0xC0A80902, "", second.asByteArray(), "");
    NetworkDeviceId(rebooted).handleDeviceReboot();
    records = NetworkDeviceId::bootloaderCommunicationDevicesSnapshot();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].devicePhysicalAddress.isEqual(first));
    DeviceId again(busOn("ethR"), 0xC0A80902, "", second.asByteArray(), "");
    // The reboot has already removed the record, so there is no communication left to end.
    EXPECT_EQ(NetworkDeviceId(again).endBootloaderCommunication().getErrorCode(), CrvErrorCode::InvalidOperation);

    DeviceId firstId(busOn("ethR"), 0xC0A80901, "", first.asByteArray(), "");
    // The earlier dereference left a count of one, so this call drops the last reference and the
    // record disappears.
    EXPECT_FALSE(NetworkDeviceId(firstId).endBootloaderCommunication().hasError());
    EXPECT_TRUE(NetworkDeviceId::bootloaderCommunicationDevicesSnapshot().empty());

    // Either an empty interface name or a zero address is enough to refuse the id.
    DeviceId unnamed(busOn(""), 0xC0A80901, "", {}, "");
    EXPECT_EQ(NetworkDeviceId(unnamed).endBootloaderCommunication().getError(), "Invalid device id.");
    DeviceId nothing(busOn("ethR"), 0, "", {}, "");
    EXPECT_EQ(NetworkDeviceId(nothing).endBootloaderCommunication().getError(), "Invalid device id.");
}

// Sums 16-bit big-endian words the way a receiver checks a header: all ones when the checksum is right.
uint16_t onesSum(const uint8_t* data, size_t length, uint32_t sum = 0) {
    // The bound i + 1 < length keeps an odd length from reading past the end; the last byte is
    // then added as the high half of a word padded with zero.
    for (size_t i = 0; i + 1 < length; i += 2) sum += (data[i] << 8) | data[i + 1];
    if (length % 2) sum += data[length - 1] << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // The carries above 16 bits have been folded back in by now, for example 0x1FFFE becomes
    // 0xFFFE + 1 = 0xFFFF.
    return static_cast<uint16_t>(sum);
}

TEST(NetworkDeviceIdTest, RequestFrameLayoutAndChecksums) {
    std::vector<uint8_t> frame;
    const uint8_t payload[4] = {1, 2, 3, 4};
    NetworkDeviceId::buildUdpPacket(frame, PhysicalAddress("02:00:00:00:00:05"), Ipv4(ip("192.168.1.5"), false), 0,
                                    PhysicalAddress("02:00:00:00:00:07"), Ipv4(ip("192.168.1.7"), false), 4711,
                                    payload, 4);
    // 14 bytes of Ethernet header, 20 of IPv4, 8 of UDP and 4 of payload, with no padding to the
    // Ethernet minimum.
    ASSERT_EQ(frame.size(), 46u);
    // The destination MAC comes first on the wire, although the source is passed first: byte 5
    // ends the destination, byte 11 the source.
    EXPECT_EQ(frame[0], 0x02);
    EXPECT_EQ(frame[5], 0x07);
    EXPECT_EQ(frame[11], 0x05);
    EXPECT_EQ((frame[12] << 8) | frame[13], 0x0800);
    // Version 4 and a header of five 32-bit words, so there are no options and UDP starts at 14 +
    // 20 = 34.
    EXPECT_EQ(frame[14], 0x45);
    // The IPv4 total length counts 20 + 8 + 4 and leaves out the Ethernet header; the UDP length
    // below is 8 + 4.
    EXPECT_EQ((frame[16] << 8) | frame[17], 32);
    EXPECT_EQ(frame[22], 128);
    EXPECT_EQ(frame[23], 17);
    EXPECT_EQ((frame[36] << 8) | frame[37], 4711);
    EXPECT_EQ((frame[38] << 8) | frame[39], 12);
    // The sum includes the stored checksum, so a correct header gives all ones without computing
    // the checksum a second time.
    EXPECT_EQ(onesSum(frame.data() + 14, 20), 0xFFFF);
    // UDP: pseudo-header (addresses, protocol, length) plus header and payload.
    uint32_t pseudo = onesSum(frame.data() + 26, 8) + 17 + 12;
    // The pseudo-header sum is the starting value, because the UDP checksum also covers the
    // addresses at bytes 26 to 33, the protocol and the length.
    EXPECT_EQ(onesSum(frame.data() + 34, 12, pseudo), 0xFFFF);
    EXPECT_EQ(NetworkDeviceId::calcUdpChecksum(nullptr, 0, nullptr), 0xFFFF);
}

TEST(NetworkDeviceIdTest, EmptyRequestSendsNothing) {
    DeviceId id(busOn("eth7"), 0xC0A80107, "", {}, "");
    // The old content shows that the answer is emptied even when the request is refused.
    std::vector<uint8_t> answer{1, 2};
    // The interface is invalid here too, so the error text pins the order of the checks: request
    // data first, then the interface.
    ResultVoid sent = NetworkDeviceId(id).transactUdpRequest(false, NetworkInterface(), 4711, {}, 100, &answer);
    EXPECT_EQ(sent.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(sent.getError(), "No request data.");
    EXPECT_TRUE(answer.empty());
    ResultVoid invalid = NetworkDeviceId(id).transactUdpRequest(false, NetworkInterface(), 4711, {1}, 100, nullptr);
    EXPECT_EQ(invalid.getError(), "Invalid network interface.");
}

}  // namespace
}  // namespace crv
