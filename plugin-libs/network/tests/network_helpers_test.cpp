// The network helpers without a network: MAC texts, host ranges of a sweep, the echo request and the
// reply test, the bootloader link's test of a datagram's sender, and the ARP helper's text handling and
// its reading of a fixture "/proc/net/arp".

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <fstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/platform_paths.hpp"
#include "common/tests/process_end_guard.hpp"
#include "plugin-libs/network/arp_helper.hpp"
#include "common/inter_process_lock.hpp"
#include "common/process_end.hpp"
#include "plugin-libs/network/bootloader_udp_link.hpp"
#include "plugin-libs/network/kernel_arp_table.hpp"
#include "plugin-libs/network/ip_scanner.hpp"
#include "plugin-libs/network/mac_parser.hpp"
#include "plugin-libs/network/pinger.hpp"

namespace crv {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(MacParser, Texts) {
    const Bytes mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    struct Case {
        const char* text;
        const char* error;  // nullptr: parses to mac
    };
    for (const Case& c : {Case{"00:1a:2b:3c:4d:5e", nullptr}, Case{"00-1A-2B-3C-4D-5E", nullptr},
                          Case{"00:1a-2B:3c-4D:5e", nullptr}, Case{"001a2b3c4d5e", "Invalid MAC string length"},
                          Case{"0:1a:2b:3c:4d:5e", "Invalid MAC string length"},
                          Case{" 00:1a:2b:3c:4d:5e", "Invalid MAC string length"},
                          Case{"", "Invalid MAC string length"}, Case{"00.1a.2b.3c.4d.5e", "invalid separator"},
                          Case{"0g:1a:2b:3c:4d:5e", "Not a hex digit"}, Case{"00:1a:2b:3c:4d:5g", "Not a hex digit"},
                          Case{"00:1a:2 :3c:4d:5e", "Not a hex digit"}, Case{"0g.1a.2b.3c.4d.5e", "Not a hex digit"},
                          Case{"00:1a:2b:3c:4dx5e", "invalid separator"},
                          Case{"00:1a:2b:3c:4d:\xe9\xe9", "Not a hex digit"}}) {
        ResultArrayByte r = MacParser::parseMacAddress(c.text);
        if (c.error == nullptr) {
            EXPECT_FALSE(r.hasError()) << c.text << ": " << r.getError();
            EXPECT_EQ(r.getResult(), mac) << c.text;
        } else {
            EXPECT_EQ(r.getErrorCode(), CrvErrorCode::InvalidArguments) << c.text;
            EXPECT_EQ(r.getError(), c.error) << c.text;
            EXPECT_TRUE(r.getResult().empty());
        }
    }
}

TEST(IpScanner, HostRanges) {
    using boost::asio::ip::make_network_v4;
    struct Case {
        const char* network;
        const char* first;
        unsigned long total;
    };
    for (const Case& c : {Case{"192.168.1.77/24", "192.168.1.1", 254}, Case{"192.168.1.0/24", "192.168.1.1", 254},
                          Case{"10.77.0.1/27", "10.77.0.1", 30}, Case{"10.0.0.8/31", "10.0.0.8", 0},
                          Case{"10.0.0.9/32", "10.0.0.9", 1}, Case{"10.0.0.0/23", "10.0.0.1", 510},
                          Case{"1.2.3.4/0", "0.0.0.1", 4294967294ul}}) {
        const auto range = IpScanner::hostRange(make_network_v4(c.network));
        EXPECT_EQ(range.begin()->to_string(), c.first) << c.network;
        EXPECT_EQ(static_cast<unsigned long>(range.end()->to_uint() - range.begin()->to_uint()), c.total) << c.network;
    }
}

TEST(IpScanner, SlashThirtyOneHasNothingToSweep) {
    IpScanner scanner(spdlog::default_logger());
    int calls = 0;
    const auto found = scanner.ipScan(boost::asio::ip::make_network_v4("10.0.0.8/31"),
                                      [&](auto const&, unsigned long, unsigned long) { return ++calls, false; });
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(calls, 0);
}

TEST(Pinger, EchoRequestAndReplyTest) {
    const Bytes request = icmp::buildEchoRequest(0x1170);
    ASSERT_EQ(request.size(), 21u);
    EXPECT_EQ(request[0], 8);
    EXPECT_EQ(request[4], 0x11);
    EXPECT_EQ(request[5], 0x70);
    EXPECT_EQ(request[6], 0x00);
    EXPECT_EQ(request[7], 0x01);
    EXPECT_EQ(std::string(request.begin() + 8, request.end()), "Corvane ping.");
    EXPECT_EQ(icmp::checksum(request.data(), request.size()), 0);  // a correct checksum sums to zero

    // 70000 & 0xFFFF is 4464 (0x1170).
    EXPECT_EQ(static_cast<uint16_t>(70000u), 4464);

    auto datagram = [](uint8_t versionAndLength, uint8_t type, uint16_t id, size_t options = 0) {
        Bytes d(20 + options, 0);
        d[0] = versionAndLength;
        d[12] = 10, d[13] = 77, d[14] = 0, d[15] = 2;
        Bytes icmpPart = {type, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF), 0, 1};
        d.insert(d.end(), icmpPart.begin(), icmpPart.end());
        return d;
    };
    const Bytes good = datagram(0x45, 0, 0x1170);
    ASSERT_TRUE(icmp::echoReplySource(good.data(), good.size(), 0x1170));
    EXPECT_EQ(icmp::echoReplySource(good.data(), good.size(), 0x1170)->to_string(), "10.77.0.2");
    const Bytes withOptions = datagram(0x46, 0, 0x1170, 4);
    EXPECT_TRUE(icmp::echoReplySource(withOptions.data(), withOptions.size(), 0x1170));
    for (const Bytes& bad : {datagram(0x45, 0, 0x1171), datagram(0x45, 8, 0x1170), datagram(0x45, 3, 0x1170),
                             datagram(0x44, 0, 0x1170), datagram(0x65, 0, 0x1170), datagram(0x46, 0, 0x1170)}) {
        EXPECT_FALSE(icmp::echoReplySource(bad.data(), bad.size(), 0x1170));
    }
    EXPECT_FALSE(icmp::echoReplySource(good.data(), good.size() - 1, 0x1170));

    // Only the target's own reply ends a pinger's exchange.
    const auto target = boost::asio::ip::make_address_v4("10.77.0.2");
    EXPECT_TRUE(icmp::isEchoReplyFrom(good.data(), good.size(), 0x1170, target));
    EXPECT_FALSE(icmp::isEchoReplyFrom(good.data(), good.size(), 0x1170, boost::asio::ip::make_address_v4("10.77.0.3")));
    const Bytes ownRequest = datagram(0x45, 8, 0x1170);
    EXPECT_FALSE(icmp::isEchoReplyFrom(ownRequest.data(), ownRequest.size(), 0x1170, target));
}

// A datagram read on the bootloader's link counts as the drive's answer only when it comes from the drive's
// IPv4 address and port; a sender address that the socket gave short or of another family is a stranger's.
TEST(BootloaderUdpLink, OnlyTheDrivesDatagramIsTaken) {
    using Link = BootloaderUdpLink;
    const uint32_t drive = 0x0A4D0002;
    auto from = [](uint32_t address, uint16_t port, sa_family_t family = AF_INET) {
        sockaddr_in sender{};
        sender.sin_family = family;
        sender.sin_addr.s_addr = htonl(address);
        sender.sin_port = htons(port);
        return sender;
    };
    struct Case {
        const char* name;
        sockaddr_in sender;
        uint32_t senderLength;
        bool fromDrive;
    };
    const Case cases[] = {
        {"the drive", from(drive, Link::PORT), sizeof(sockaddr_in), true},
        {"another address", from(drive + 1, Link::PORT), sizeof(sockaddr_in), false},
        {"another port", from(drive, Link::PORT + 1), sizeof(sockaddr_in), false},
        {"another family", from(drive, Link::PORT, AF_INET6), sizeof(sockaddr_in), false},
        {"a short address", from(drive, Link::PORT), 4, false},
    };
    const Bytes answer = {0x00, 0x08, 0x02, 0x00, 0xA0, 0x85, 0x00, 0x04, 'O', 'K', 'A', 'Y'};
    for (const Case& c : cases) {
        Bytes datagram = answer;
        datagram.resize(64, 0xEE);  // the socket's buffer, larger than the datagram
        const Link::Datagram taken = Link::takeDatagram(Link::MODBUS_TCP, drive, Link::PORT, c.sender, c.senderLength,
                                                        datagram, static_cast<uint32_t>(answer.size()));
        EXPECT_EQ(taken, c.fromDrive ? Link::Datagram::Answer : Link::Datagram::Stray) << c.name;
        EXPECT_EQ(datagram, c.fromDrive ? answer : Bytes{}) << c.name;
    }
    // An empty datagram of the drive: an empty answer or none, by the policy; a count above what the buffer
    // holds never adds bytes.
    const sockaddr_in sender = from(drive, Link::PORT);
    Bytes empty(64);
    EXPECT_EQ(Link::takeDatagram(Link::MODBUS_TCP, drive, Link::PORT, sender, sizeof sender, empty, 0),
              Link::Datagram::Answer);
    EXPECT_TRUE(empty.empty());
    empty.resize(64);
    EXPECT_EQ(Link::takeDatagram(Link::REST, drive, Link::PORT, sender, sizeof sender, empty, 0),
              Link::Datagram::NoAnswer);
    Bytes small = answer;
    EXPECT_EQ(Link::takeDatagram(Link::REST, drive, Link::PORT, sender, sizeof sender, small, 1000),
              Link::Datagram::Answer);
    EXPECT_EQ(small, answer);
}

// A scanner whose pings hold each sub-range's task at its first address until the test lets them go.
class GatedScanner : public IpScanner {
public:
    using IpScanner::IpScanner;
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        gate.notify_all();
    }
    std::mutex mutex;
    std::condition_variable gate;
    size_t started = 0;             // tasks at their first address so far
    bool released = false;
    bool startedBeforeRelease = false;  // a 65th task began while the first 64 were all held

protected:
    void pingAddress(boost::asio::ip::address_v4 address) override {
        if (address.to_ulong() % IpScanner::SUB_RANGE_SIZE != 1) return;  // a sub-range of a /17 begins at .1
        std::unique_lock<std::mutex> lock(mutex);
        if (++started > IpScanner::MAX_TASKS && !released) startedBeforeRelease = true;
        gate.wait_for(lock, std::chrono::seconds(20), [this] { return released; });  // bounded
    }
};

// 128 sub-ranges: the first 64 tasks run at once, and the 65th begins only after one of them has ended.
TEST(IpScanner, AtMost64TasksRunAtOnce) {
    GatedScanner scanner(spdlog::default_logger());
    const boost::asio::ip::network_v4 network(boost::asio::ip::make_address_v4("10.64.0.0"), 17);
    int heldPasses = 0, calls = 0;
    unsigned long lastDone = 0, lastTotal = 0;
    scanner.ipScan(network, [&](std::list<boost::asio::ip::address_v4> const&, unsigned long done, unsigned long total) {
        lastDone = done;
        lastTotal = total;
        bool releaseNow = false;
        {
            std::lock_guard<std::mutex> lock(scanner.mutex);
            // Every launch and collect pass reports; three passes with 64 held tasks and no 65th let them go.
            if (!scanner.released && scanner.started >= IpScanner::MAX_TASKS && ++heldPasses >= 3) releaseNow = true;
            if (!scanner.released && ++calls > 400) releaseNow = true;  // bounded (20 s), should tasks never start
        }
        if (releaseNow) scanner.release();
        return false;
    });
    EXPECT_EQ(heldPasses, 3);
    EXPECT_FALSE(scanner.startedBeforeRelease);
    EXPECT_EQ(scanner.started, 128u);
    EXPECT_EQ(lastTotal, 32766u);
    EXPECT_EQ(lastDone, 32766u);
}

// A scanner whose pings only count; its fifth ping begins the end of the process.
class EndingScanner : public IpScanner {
public:
    explicit EndingScanner(test::ProcessEndGuard& end) : IpScanner(spdlog::default_logger()), end(end) {}
    std::atomic<int> pings{0};

protected:
    void pingAddress(boost::asio::ip::address_v4) override {
        if (++pings == 5) end.begin();
    }

private:
    test::ProcessEndGuard& end;
};

// The end of the process stops a sweep at its next address: a /24 is one sub-range, swept by one task one
// address after the other.
TEST(IpScanner, TheEndOfTheProcessStopsTheSweep) {
    test::ProcessEndGuard end;
    EndingScanner scanner(end);
    const boost::asio::ip::network_v4 network(boost::asio::ip::make_address_v4("10.64.0.0"), 24);
    scanner.ipScan(network, [](std::list<boost::asio::ip::address_v4> const&, unsigned long, unsigned long) {
        return false;
    });
    EXPECT_EQ(scanner.pings.load(), 5);
}

TEST(ArpHelper, TextsAndFields) {
    ArpHelper helper(0xC0A80132, "lo", Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
    EXPECT_EQ(helper.byteIPv4AddressToStringIPv4Address(0xC0A80132), "192.168.1.50");
    EXPECT_EQ(helper.byteIPv4AddressToStringIPv4Address(0), "0.0.0.0");
    EXPECT_EQ(helper.byteMACAddressToString(Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(helper.byteMACAddressToString(Bytes{}), "");
    uint8_t out[6] = {};
    EXPECT_EQ(helper.mac_aton("00:1a:2b:3c:4d:5e", out), 0);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
    EXPECT_EQ(helper.mac_aton("00:1a:2b:3c:4d", out), 1);
    const std::string line = "10.77.0.2     0x1   0x2     02:43:56:00:01:01   *    cvbr0";
    EXPECT_EQ(helper.getField(line, 0), "10.77.0.2");
    EXPECT_EQ(helper.getField(line, 3), "02:43:56:00:01:01");
    EXPECT_EQ(helper.getField(line, 5), "cvbr0");
    EXPECT_EQ(helper.getField(line, 6), "");
    EXPECT_EQ(helper.getField("a\tb c", 0), "a\tb");
}

// The lock folder of one test, the process's own while the test runs.
class TestLockFolder {
public:
    explicit TestLockFolder(std::string const& tag)
        : folder(std::filesystem::temp_directory_path() / (tag + std::to_string(::getpid()))) {
        std::filesystem::create_directories(folder);
        paths::redirect(paths::Location::LockFolder, folder.string());
    }
    ~TestLockFolder() {
        paths::redirect(paths::Location::LockFolder, "");
        std::filesystem::remove_all(folder);
    }
    TestLockFolder(TestLockFolder const&) = delete;
    TestLockFolder& operator=(TestLockFolder const&) = delete;

private:
    std::filesystem::path folder;
};

// The table's inter-process lock, held by another holder, is not waited for once the end of the process has
// begun: its 5000 attempts end at once with the end's stop.
TEST(KernelArpTableLock, TheEndOfTheProcessStopsTheAttempts) {
    TestLockFolder folder("corvane-arp-lock-");
    InterProcessLock other(nullptr);
    ASSERT_EQ(other.acquire(KernelArpTable::LOCK_NAME, 0), 0);
    test::ProcessEndGuard end;
    end.begin();
    InterProcessLock lock(nullptr);
    const ResultVoid stopped = KernelArpTable::lock(lock);
    EXPECT_EQ(stopped.getErrorCode(), CrvErrorCode::OperationAborted) << stopped.getError();
    EXPECT_EQ(stopped.getError(), processEnd::STOPPED_TEXT);
}

#if defined(CORVANE_TEST_HOOKS)
// The end's own restore waits for the lock that another holder keeps: its attempts go on once the end has
// begun (work's attempts give up at once: the test above), until the end's clock reads END_LOCK_WAIT past
// the end's beginning, whenever the restore began and however long each pause took. The end's clock stands
// still here but for the pauses of the lock, which only count and move it on by the case's step.
TEST(KernelArpTableLock, TheEndsRestoreWaitsForTheLockUntilTheEndsBoundByTheClock) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    TestLockFolder folder("corvane-arp-end-lock-");
    Clock::time_point const began = Clock::now();
    struct Case {
        const char* what;
        std::chrono::milliseconds calledAfter;  // from the end's beginning to the restore's call
        std::chrono::milliseconds pause;        // the clock's step at each pause
        size_t lettingGoAt;                     // the pause during which the holder lets go; 0: never
        size_t pauses;
        bool locked;
    };
    for (Case const& c : {Case{"the holder lets go during the third pause", 250ms, 1ms, 3, 3, true},
                          Case{"called as the end began", 0ms, 1ms, 0, 500, false},
                          Case{"called a quarter second after the end began", 250ms, 1ms, 0, 250, false},
                          Case{"pauses that take 2 ms", 0ms, 2ms, 0, 250, false},
                          Case{"pauses of 2 ms, called a quarter second later", 250ms, 2ms, 0, 125, false},
                          Case{"pauses of 3 ms: the last one ends past the bound", 0ms, 3ms, 0, 167, false},
                          Case{"called a millisecond before the bound", 499ms, 1ms, 0, 1, false},
                          Case{"called as the bound ran out: one attempt", 500ms, 1ms, 0, 0, false},
                          Case{"called after the bound: one attempt", 700ms, 1ms, 0, 0, false},
                          Case{"a pause longer than the bound", 0ms, 600ms, 0, 1, false}}) {
        SCOPED_TRACE(c.what);
        auto other = std::make_unique<InterProcessLock>(nullptr);
        ASSERT_EQ(other->acquire(KernelArpTable::LOCK_NAME, 0), 0);
        test::ProcessEndGuard end;  // also gives the steady clock back
        processEnd::setNowForTest(began);
        end.begin();
        Clock::time_point now = began + c.calledAfter;
        processEnd::setNowForTest(now);
        size_t pauses = 0;
        InterProcessLock lock(nullptr, [&](uint64_t usec) {
            EXPECT_EQ(usec, 1000u);
            now += c.pause;
            processEnd::setNowForTest(now);
            // A restore that never stops is let go after a thousand pauses, and fails on its count.
            if (++pauses == c.lettingGoAt || pauses == 1000) other.reset();
        });
        const ResultVoid locked = KernelArpTable::lockAtTheEnd(lock);
        if (c.locked) {
            EXPECT_FALSE(locked.hasError()) << locked.getError();
        } else {
            EXPECT_EQ(locked.getErrorCode(), CrvErrorCode::TimeoutError) << locked.getError();
        }
        EXPECT_EQ(pauses, c.pauses);
    }
}
#endif

// The drive's entries are the lines whose fourth field is its MAC's text exactly, whatever the blanks
// between the fields, in file order, each with the interface it is on.
TEST(ArpHelper, ReadsTheDrivesEntriesFromTheTable) {
    const std::filesystem::path proc =
        std::filesystem::temp_directory_path() / ("corvane-arp-table-" + std::to_string(::getpid()));
    std::filesystem::create_directories(proc / "net");
    paths::redirect(paths::Location::Proc, proc.string());
    const std::string mac = "00:1a:2b:3c:4d:5e";
    {
        std::ofstream table(proc / "net" / "arp");
        table << "IP address       HW type     Flags       HW address            Mask     Device\n"
              << "192.168.1.50     0x1         0x2         00:1a:2b:3c:4d:5e     *        eth0\n"
              << "192.168.1.51     0x1         0x2         00:1A:2B:3C:4D:5E     *        eth0\n"  // upper case
              << "192.168.1.52 0x1 0x2\n"                                                      // three fields
              << "192.168.1.53 0x1 0x2 00:1a:2b:3c:4d:5e\n"                                    // four: counts
              << "not-an-address   0x1         0x2         00:1a:2b:3c:4d:5e     *        eth0\n"
              << "192.168.1.54\t0x1\t0x2\t00:1a:2b:3c:4d:5e\t*\teth0\n"  // a tab separates nothing
              << "10.0.0.7    0x1   0x6   00:1a:2b:3c:4d:5e:ff   *   eth1\n"  // another MAC
              << "10.0.0.8    0x1   0x6   00:1a:2b:3c:4d:5e   *   eth1";        // the last line, unterminated
    }
    ArpHelper helper(0xC0A80132, "lo", Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
    std::vector<ArpHelper::Entry> entries;
    ASSERT_TRUE(helper.collectEntries(entries));
    std::vector<std::string> found;
    for (ArpHelper::Entry const& entry : entries) {
        char text[INET_ADDRSTRLEN] = {};
        in_addr address{entry.addressNetwork};
        found.push_back(std::string(inet_ntop(AF_INET, &address, text, sizeof text)) + " " + entry.interfaceName);
    }
    EXPECT_EQ(found, (std::vector<std::string>{"192.168.1.50 eth0", "192.168.1.53 ", "10.0.0.8 eth1"}));

    // Another MAC matches nothing; a table that cannot be opened is told apart from an empty one.
    helper.setRemoteMacAddress(Bytes{0x02, 0, 0, 0, 0, 1});
    entries.clear();
    ASSERT_TRUE(helper.collectEntries(entries));
    EXPECT_TRUE(entries.empty());
    std::filesystem::remove_all(proc);
    EXPECT_FALSE(helper.collectEntries(entries));
    ResultVoid refused = helper.restoreTcpArpEntry();
    EXPECT_EQ(refused.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(refused.getError(), "restoreTcpArpEntry: Error opening file '" + (proc / "net" / "arp").string() + "'");
    paths::redirect(paths::Location::Proc, "");
}

// A drive whose DeviceId carries no MAC is known by what the host's neighbour table learned of its address:
// only a complete entry of that address on the helper's interface counts.
TEST(ArpHelper, LearnsTheMacOfTheAddressFromTheNeighbourTable) {
    const std::filesystem::path proc =
        std::filesystem::temp_directory_path() / ("corvane-neighbours-" + std::to_string(::getpid()));
    std::filesystem::create_directories(proc / "net");
    paths::redirect(paths::Location::Proc, proc.string());
    {
        std::ofstream table(proc / "net" / "arp");
        table << "IP address       HW type     Flags       HW address            Mask     Device\n"
              << "192.168.1.5      0x1         0x0         00:00:00:00:00:00     *        eth0\n"  // being resolved
              << "192.168.1.50     0x1         0x0         00:00:00:00:00:00     *        eth0\n"
              << "192.168.1.50     0x1         0x2         02:00:00:00:00:07     *        eth1\n"  // another interface
              << "192.168.1.500    0x1         0x2         02:00:00:00:00:08     *        eth0\n"
              << "192.168.1.50     0x1         0x2         00:1a:2b:3c:4d:5e     *        eth0\n"
              << "192.168.1.51     0x1         0x6         02:43:56:00:01:02     *        eth0\n"  // set by hand
              << "192.168.1.52     0x1         0x2         not-a-mac             *        eth0\n";
    }
    struct Case {
        uint32_t address;
        std::string interface;
        Bytes mac;
    };
    for (Case const& c : {Case{0xC0A80132, "eth0", Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
                          Case{0xC0A80133, "eth0", Bytes{0x02, 0x43, 0x56, 0x00, 0x01, 0x02}},
                          Case{0xC0A80132, "eth1", Bytes{0x02, 0, 0, 0, 0, 0x07}}, Case{0xC0A80105, "eth0", Bytes{}},
                          Case{0xC0A80134, "eth0", Bytes{}}, Case{0xC0A80132, "eth2", Bytes{}},
                          Case{0xC0A80135, "eth0", Bytes{}}}) {
        EXPECT_EQ(ArpHelper(c.address, c.interface, Bytes{}).neighbourMac(), c.mac)
            << std::hex << c.address << " on " << c.interface;
    }
    std::filesystem::remove_all(proc);
    EXPECT_TRUE(ArpHelper(0xC0A80132, "eth0", Bytes{}).neighbourMac().empty());
    paths::redirect(paths::Location::Proc, "");
}

TEST(ArpHelper, RefusalsBeforeTheTableIsTouched) {
    struct Case {
        std::string name;
        Bytes mac;
        uint32_t tcp;
        bool restore;
        const char* text;
    };
    const Bytes mac = {0, 1, 2, 3, 4, 5};
    const std::vector<Case> cases = {
        {"lo", {}, 1, false, "setupUdpArpEntries: Remote MAC addres not set!"},
        {"lo", {}, 1, true, "restoreTcpArpEntry: Remote MAC address not set!"},
        {"nosuchif0", mac, 1, false, "setupUdpArpEntries: Network index not set!"},
        {"nosuchif0", mac, 1, true, "restoreTcpArpEntry: Adapter network index not set!"},
        {"lo", mac, 0, true, "restoreTcpArpEntry: TCP IP not set!"},
        {"an-interface-name-too-long", mac, 1, false,
         "setupUdpArpEntries: Interface name 'an-interface-name-too-long' is longer than 15 characters"},
        {"an-interface-name-too-long", mac, 1, true,
         "restoreTcpArpEntry: Interface name 'an-interface-name-too-long' is longer than 15 characters"},
    };
    for (const Case& c : cases) {
        ArpHelper helper(c.tcp, c.name, c.mac);
        ResultVoid r = c.restore ? helper.restoreTcpArpEntry() : helper.setupUdpArpEntries();
        EXPECT_EQ(r.getErrorCode(), CrvErrorCode::InvalidArguments) << c.text;
        EXPECT_EQ(r.getError(), c.text);
        EXPECT_EQ(helper.getUdpIPv4Address(), 0u);
    }
}

}  // namespace
}  // namespace crv
